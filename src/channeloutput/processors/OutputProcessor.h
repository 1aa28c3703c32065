#pragma once
// Output processors: small transforms of the channel buffer applied to every
// output frame after it is composed and before the outputs see it, loaded
// from the media directory's config/outputprocessors.json.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

class OutputProcessor {
public:
    enum OutputProcessorType {
        UNKNOWN = 0,
        REMAP = 1,
        SET_VALUE = 2,
        BRIGHTNESS = 3,
        COLOR_ORDER = 4,
        HOLD_VALUE = 5,
        THREE_TO_FOUR = 6,
        OVERRIDE_ZERO = 7,
    };

    OutputProcessor() = default;
    virtual ~OutputProcessor();

    // Transforms the whole channel buffer, on the channel-output thread.
    virtual void ProcessData(unsigned char* channelData) const = 0;
    virtual int getType() const;
    // Reports the 0-based inclusive block of channels the processor reads and writes.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) = 0;
    virtual void GetRequiredChannelRange(int& first, int& last);
    // False when ProcessData would read or write outside the channel buffer.
    virtual bool ChannelsInBuffer() const = 0;

    const std::string& getDescription() const { return description; }
    bool isActive() const { return active; }

protected:
    // Reads "desription" (so spelled in the file format) and "active".
    void readCommonSettings(const Json::Value& config);
    // Whether `count` channels from the 0-based `first` lie inside the buffer.
    static bool spanInBuffer(int64_t first, int64_t count);

    std::string description;
    bool active = true;
};

// The ordered list of processors applied to every frame. The remap playlist
// entry adds and removes its own processor while frames are output, so
// every operation takes the list's lock.
class OutputProcessors {
public:
    OutputProcessors() = default;
    ~OutputProcessors();

    OutputProcessors(const OutputProcessors&) = delete;
    OutputProcessors& operator=(const OutputProcessors&) = delete;

    // Every active processor in list order.
    void ProcessData(unsigned char* channelData) const;
    // The list owns `processor` from now on; null is ignored.
    void addProcessor(OutputProcessor* processor);
    // Takes `processor` out of the list; the caller owns it again. False
    // when the list no longer held it (a reload may have deleted it since the
    // caller found it), so the caller must not delete it.
    bool removeProcessor(OutputProcessor* processor);
    void removeAll();
    // A processor from its JSON object, or null (with an error line) for an
    // unknown type, an unreadable value or channels outside the buffer.
    OutputProcessor* create(const Json::Value& config);
    // Adds the processors of the document's "outputProcessors" (an array or
    // a single object), after removing every processor when `clear` is set.
    void loadFromJSON(const Json::Value& config, bool clear = true);
    OutputProcessor* find(const std::function<bool(OutputProcessor*)>& predicate) const;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange);

private:
    mutable std::mutex processorsLock;
    std::list<OutputProcessor*> processors;
};
