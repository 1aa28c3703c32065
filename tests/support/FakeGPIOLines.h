/*
 * Keeps gpio chips in memory and hands out chip, line and output-group handles that all work on
 * the same shared chip state. Opening a chip or a line claims nothing; a request does, and a
 * claimed line is refused to others until it is given back. An edge event travels twice: its value
 * goes into the line's queue, and one byte goes into a pipe so that a poll on the descriptor
 * wakes. Refused requests throw std::system_error with an errno code. Nothing here locks, so
 * callers on several threads need their own ordering.
 */
#pragma once
// Scripted gpio chips for the front panel's tests (no gpio chip exists on a
// build machine): a test adds chips, sets input values, queues edge events
// and reads back what was requested and written. Installed as the provider
// for the fixture's life.

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "oled/GPIOLines.h"

class FakeGPIOLines : public GPIOLines::Provider {
public:
    // None marks a free line; single outputs and group outputs both count as Output.
    enum class Request { None, Input, Output, Events };

    // Belongs to the chip, not to a handle, so value and queued events outlast a release and a new
    // request.
    struct LineState {
        Request request = Request::None;
        std::string consumer;
        // Only recorded for tests to read: pushEvent() queues rising and falling events whatever
        // is set here.
        GPIOLines::Edge edge = GPIOLines::Edge::Both;
        int value = 0;
        // Values of queued edge events (1 rising, 0 falling).
        std::deque<int> events;
        // Each request of the line fails while this is set.
        bool failRequest = false;
        // Read end, then write end; -1 means closed. Open only while the line is requested for
        // events.
        int pipe[2] = { -1, -1 };
    };

    struct ChipState {
        std::string name;
        std::string label;
        std::vector<LineState> lines;
        // Every write to requested outputs, in order: offset to value for a
        // single line, all of a group's lines for a group write.
        std::vector<std::map<unsigned, int>> writes;
    };

    FakeGPIOLines() { GPIOLines::setProvider(this); }
    ~FakeGPIOLines() override {
        // Unregistered first, so no chip can be opened through this object while it is torn down.
        // A handle that lives on may still release its line, as closePipe() leaves -1 behind.
        GPIOLines::setProvider(nullptr);
        for (auto& chip : chips)
            for (auto& line : chip->lines)
                closePipe(line);
    }
    // A copy would share the chip states, and its destructor would unregister the provider and
    // close pipes still in use.
    FakeGPIOLines(const FakeGPIOLines&) = delete;
    FakeGPIOLines& operator=(const FakeGPIOLines&) = delete;

    // Adds gpiochip<number of chips so far> with its name and label.
    ChipState& addChip(const std::string& name, const std::string& label, unsigned lineCount) {
        // Held by pointer, so references returned earlier stay valid when a later chip makes the
        // vector grow.
        auto chip = std::make_shared<ChipState>();
        chip->name = name;
        chip->label = label;
        chip->lines.resize(lineCount);
        chips.push_back(std::move(chip));
        return *chips.back();
    }
    ChipState& chip(size_t number) { return *chips.at(number); }
    size_t chipCount() const { return chips.size(); }

    // Queues an edge event on a line requested for events; its value becomes `value`.
    void pushEvent(ChipState& chip, unsigned offset, int value) {
        LineState& line = chip.lines.at(offset);
        // The value and the queue are updated before the byte is written, so whoever the pipe
        // wakes finds the event. Without a pipe the event just waits for requestEvents().
        line.value = value;
        line.events.push_back(value);
        if (line.pipe[1] >= 0)
            (void)!::write(line.pipe[1], "e", 1);
    }

    std::unique_ptr<GPIOLines::Chip> openByNumber(unsigned number) override {
        if (number >= chips.size())
            throw std::system_error(ENOENT, std::generic_category(), "no gpiochip" + std::to_string(number));
        return std::make_unique<Chip>(chips[number]);
    }
    std::unique_ptr<GPIOLines::Chip> openByLookup(const std::string& name) override {
        // The lowest chip number wins over the kind of match: "1" finds chip 0 if that is its
        // label, before chip 1 by number.
        for (size_t i = 0; i < chips.size(); i++)
            if (chips[i]->name == name || chips[i]->label == name || name == std::to_string(i) ||
                name == "/dev/gpiochip" + std::to_string(i))
                return std::make_unique<Chip>(chips[i]);
        throw std::system_error(ENOENT, std::generic_category(), "no gpio chip " + name);
    }

private:
    static void closePipe(LineState& line) {
        for (int& end : line.pipe)
            if (end >= 0) {
                ::close(end);
                // Through the reference this resets the stored descriptor, so a second call closes
                // nothing.
                end = -1;
            }
    }
    // Both checks throw before anything is changed, so a refused request leaves the line as it
    // was.
    static void claim(LineState& line, Request request, const std::string& consumer) {
        if (line.failRequest)
            throw std::system_error(EBUSY, std::generic_category(), "line request refused");
        if (line.request != Request::None)
            throw std::system_error(EBUSY, std::generic_category(), "line already requested");
        line.request = request;
        line.consumer = consumer;
    }

    class Line : public GPIOLines::Line {
    public:
        Line(std::shared_ptr<ChipState> chip, unsigned offset) : chipState(std::move(chip)), lineOffset(offset) {}
        // Several handles may exist for one line; only the one that claimed it may free it.
        ~Line() override {
            if (owned)
                release();
        }
        unsigned offset() const override { return lineOffset; }
        void requestInput(const std::string& consumer) override { take(Request::Input, consumer); }
        void requestOutput(const std::string& consumer, int value) override {
            // Claims before setting the value, so a refusal leaves the old value. The starting
            // value is not added to `writes`.
            take(Request::Output, consumer);
            state().value = value;
        }
        void requestEvents(const std::string& consumer, GPIOLines::Edge edge) override {
            take(Request::Events, consumer);
            state().edge = edge;
            // Non-blocking, so neither end can hang a test. If this throws, the line is already
            // owned and the destructor gives it back.
            if (pipe2(state().pipe, O_CLOEXEC | O_NONBLOCK) != 0)
                throw std::system_error(errno, std::generic_category(), "pipe");
            // Catches up on events queued before the request, or left from an earlier one, so that
            // the pipe holds one byte for each.
            for (size_t i = 0; i < state().events.size(); i++)
                (void)!::write(state().pipe[1], "e", 1);
        }
        int getValue() override {
            requireRequest();
            return state().value;
        }
        void setValue(int value) override {
            requireRequest();
            state().value = value;
            chipState->writes.push_back({ { lineOffset, value } });
        }
        int eventDescriptor() override {
            requireRequest();
            // Still -1 when the line was requested as plain input or output.
            return state().pipe[0];
        }
        int readEvent() override {
            requireRequest();
            if (state().events.empty())
                throw std::system_error(EAGAIN, std::generic_category(), "no event waiting");
            // Takes one byte for each event, so the descriptor stays readable just as long as
            // events are left. The line's value is untouched: after pushes of 1 and 0, getValue()
            // gives 0 while the first event read is 1.
            char mark;
            (void)!::read(state().pipe[0], &mark, 1);
            int value = state().events.front();
            state().events.pop_front();
            return value;
        }
        // Throws if this handle holds no request, which is why the destructor checks `owned`
        // first. Queued events are kept.
        void release() override {
            requireRequest();
            closePipe(state());
            state().request = Request::None;
            owned = false;
        }

    private:
        LineState& state() { return chipState->lines.at(lineOffset); }
        void take(Request request, const std::string& consumer) {
            claim(state(), request, consumer);
            // Reached only when claim() did not throw, so a refused handle never frees another's
            // line.
            owned = true;
        }
        void requireRequest() {
            if (!owned)
                throw std::system_error(EPERM, std::generic_category(), "line not requested");
        }
        std::shared_ptr<ChipState> chipState;
        unsigned lineOffset;
        bool owned = false;
    };

    class Outputs : public GPIOLines::OutputLines {
    public:
        Outputs(std::shared_ptr<ChipState> chip, std::vector<unsigned> offsets)
            : chipState(std::move(chip)), lineOffsets(std::move(offsets)) {}
        // Built only after requestOutputs() has claimed the lines, so all of them are this group's
        // to free.
        ~Outputs() override {
            for (unsigned offset : lineOffsets)
                chipState->lines.at(offset).request = Request::None;
        }
        void setValues(const std::vector<int>& values) override {
            // Checked before any line changes, so a wrong count writes nothing.
            if (values.size() != lineOffsets.size())
                throw std::invalid_argument("one value per line");
            std::map<unsigned, int> write;
            for (size_t i = 0; i < values.size(); i++) {
                chipState->lines.at(lineOffsets[i]).value = values[i];
                write[lineOffsets[i]] = values[i];
            }
            chipState->writes.push_back(write);
        }

    private:
        std::shared_ptr<ChipState> chipState;
        std::vector<unsigned> lineOffsets;
    };

    class Chip : public GPIOLines::Chip {
    public:
        explicit Chip(std::shared_ptr<ChipState> chip) : chipState(std::move(chip)) {}
        std::string name() const override { return chipState->name; }
        std::string label() const override { return chipState->label; }
        unsigned lineCount() const override { return chipState->lines.size(); }
        std::unique_ptr<GPIOLines::Line> line(unsigned offset) override {
            if (offset >= chipState->lines.size())
                throw std::out_of_range("no line " + std::to_string(offset));
            // Makes an unclaimed handle even if another one holds the line; the conflict shows at
            // the request.
            return std::make_unique<Line>(chipState, offset);
        }
        std::unique_ptr<GPIOLines::OutputLines> requestOutputs(const std::vector<unsigned>& offsets,
                                                              const std::string& consumer,
                                                              const std::vector<int>& values) override {
            if (values.size() != offsets.size())
                throw std::invalid_argument("one value per line");
            for (unsigned offset : offsets)
                if (offset >= chipState->lines.size())
                    throw std::out_of_range("no line " + std::to_string(offset));
            // All or none: a refused line leaves the others free.
            for (unsigned offset : offsets) {
                // claim() runs on a throwaway copy with just the two fields it checks, so a busy
                // line throws here before the loop below marks real ones.
                LineState trial = {};
                trial.failRequest = chipState->lines[offset].failRequest;
                trial.request = chipState->lines[offset].request;
                claim(trial, Request::Output, consumer);
            }
            for (size_t i = 0; i < offsets.size(); i++) {
                claim(chipState->lines[offsets[i]], Request::Output, consumer);
                // Starting values are set directly and, as with a single line, do not show up in
                // `writes`.
                chipState->lines[offsets[i]].value = values[i];
            }
            return std::make_unique<Outputs>(chipState, offsets);
        }

    private:
        std::shared_ptr<ChipState> chipState;
    };

    // Shared with what was opened from them: a driver may hold its lines
    // past the fixture (in statics), and gives them back to a live state.
    std::vector<std::shared_ptr<ChipState>> chips;
};
