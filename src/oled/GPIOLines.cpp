// GPIOLines on libgpiod 1.6's C++ bindings.

#include "oled/GPIOLines.h"

#include <gpiod.hpp>

namespace GPIOLines {
namespace {

// Puts libgpiod objects behind the Line, OutputLines, Chip and Provider interfaces. A caller
// starts at provider(), opens a chip, and gets from it either single lines, which it must still
// request, or a group already requested as outputs. Each wrapper owns its libgpiod object, and
// lines still requested are given back when their wrapper is destroyed. Exceptions from libgpiod
// pass through unchanged.
int eventType(Edge edge) {
    switch (edge) {
    case Edge::Falling:
        return gpiod::line_request::EVENT_FALLING_EDGE;
    case Edge::Rising:
        return gpiod::line_request::EVENT_RISING_EDGE;
    case Edge::Both:
        break;
    }
    return gpiod::line_request::EVENT_BOTH_EDGES;
}

class GpiodLine : public Line {
public:
    explicit GpiodLine(gpiod::line line) : gpioLine(std::move(line)) {}
    ~GpiodLine() override {
        // A line that was never requested has nothing to give back.
        if (gpioLine.is_requested())
            gpioLine.release();
    }

    unsigned offset() const override { return gpioLine.offset(); }
    void requestInput(const std::string& consumer) override {
        gpioLine.request({ consumer, gpiod::line_request::DIRECTION_INPUT, 0 });
    }
    // The level is part of the request, so the line becomes an output already at that value.
    void requestOutput(const std::string& consumer, int value) override {
        gpioLine.request({ consumer, gpiod::line_request::DIRECTION_OUTPUT, 0 }, value);
    }
    void requestEvents(const std::string& consumer, Edge edge) override {
        gpioLine.request({ consumer, eventType(edge), 0 });
    }
    int getValue() override { return gpioLine.get_value(); }
    void setValue(int value) override { gpioLine.set_value(value); }
    int eventDescriptor() override { return gpioLine.event_get_fd(); }
    // Blocks when no event is waiting, so poll eventDescriptor() first.
    int readEvent() override {
        return gpioLine.event_read().event_type == gpiod::line_event::RISING_EDGE ? 1 : 0;
    }
    void release() override { gpioLine.release(); }

private:
    gpiod::line gpioLine;
};

class GpiodOutputLines : public OutputLines {
public:
    explicit GpiodOutputLines(gpiod::line_bulk lines) : bulk(std::move(lines)) {}
    // Needs no is_requested() test: requestOutputs builds this object only after the request has
    // succeeded.
    ~GpiodOutputLines() override { bulk.release(); }

    void setValues(const std::vector<int>& values) override { bulk.set_values(values); }

private:
    gpiod::line_bulk bulk;
};

class GpiodChip : public Chip {
public:
    GpiodChip(const std::string& device, int how) : gpioChip(device, how) {}

    std::string name() const override { return gpioChip.name(); }
    std::string label() const override { return gpioChip.label(); }
    unsigned lineCount() const override { return gpioChip.num_lines(); }
    std::unique_ptr<Line> line(unsigned offset) override {
        return std::make_unique<GpiodLine>(gpioChip.get_line(offset));
    }
    std::unique_ptr<OutputLines> requestOutputs(const std::vector<unsigned>& offsets, const std::string& consumer,
                                                const std::vector<int>& values) override {
        gpiod::line_bulk bulk = gpioChip.get_lines(offsets);
        bulk.request({ consumer, gpiod::line_request::DIRECTION_OUTPUT, 0 }, values);
        return std::make_unique<GpiodOutputLines>(std::move(bulk));
    }

private:
    gpiod::chip gpioChip;
};

class GpiodProvider : public Provider {
public:
    std::unique_ptr<Chip> openByNumber(unsigned number) override {
        // The number travels as text: 1 becomes "1", which OPEN_BY_NUMBER resolves to gpiochip1.
        return std::make_unique<GpiodChip>(std::to_string(number), gpiod::chip::OPEN_BY_NUMBER);
    }
    std::unique_ptr<Chip> openByLookup(const std::string& name) override {
        return std::make_unique<GpiodChip>(name, gpiod::chip::OPEN_LOOKUP);
    }
};

GpiodProvider gpiodProvider;
Provider* current = &gpiodProvider;

} // namespace

Provider& provider() {
    return *current;
}

// Affects later provider() calls only; chips already open stay with their old implementation. The
// replacement must outlive its use here, as only the pointer is kept.
void setProvider(Provider* replacement) {
    current = replacement ? replacement : &gpiodProvider;
}

} // namespace GPIOLines
