#pragma once
// An overlay model: a named block of consecutive channels seen as a grid of
// RGB pixels. Its channel values live in a POSIX shared-memory block that
// other processes may read, and it may own a second shared-memory object, the
// overlay buffer, through which writers hand it whole RGB frames.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Json {
class Value;
}
class ConfigEntry;

enum class PixelOverlayState : uint8_t {
    Disabled = 0,
    Enabled = 1,
    Transparent = 2,
    TransparentRGB = 3,
};

// The state a number (its low 8 bits) or a text names; texts that name none
// are Disabled.
PixelOverlayState PixelOverlayStateFromNumber(int value);
PixelOverlayState PixelOverlayStateFromText(const std::string& text);

class PixelOverlayModel;

// One live animation bound to one model; the model owns it.
class RunningEffect {
public:
    explicit RunningEffect(PixelOverlayModel* model) : model(model) {}
    virtual ~RunningEffect() = default;

    // Above 0: update again after that many ms; below 0: once more on the
    // next output frame; 0: finished, the model deletes the effect.
    virtual int32_t update() { return 0; }
    virtual const std::string& name() const = 0;

    PixelOverlayModel* const model;
};

class PixelOverlayModel {
public:
    // "No channel" in the node map.
    static constexpr uint32_t NO_CHANNEL = 0x800000;
    // Channels of the channel buffer no model may reach past.
    static constexpr int64_t CHANNEL_BUFFER_SIZE = 8388608;
    // Bytes of the overlay buffer's header: width, height, flags.
    static constexpr size_t OVERLAY_BUFFER_HEADER = 12;

    // A model whose channels would not lie inside the channel buffer logs an
    // error and is left without a data block: isValid() is false and the
    // manager drops it.
    explicit PixelOverlayModel(const Json::Value& config);
    virtual ~PixelOverlayModel();

    bool isValid() const { return m_data != nullptr; }

    // What the model a configuration makes holds: the pixels of its grid,
    // each three entries of the node map, and the channels of its data block.
    struct Footprint {
        std::string name;
        // False, after the log lines that say why, when no model is made.
        bool valid = false;
        int64_t nodes = 0;
        int64_t channels = 0;
    };
    // Of the model the configuration would make, found without making it
    // (no shared memory, no node map).
    static Footprint FootprintOf(const Json::Value& config);

    PixelOverlayModel(const PixelOverlayModel&) = delete;
    PixelOverlayModel& operator=(const PixelOverlayModel&) = delete;

    virtual void setState(PixelOverlayState state);
    // Copies the model over the channel buffer under its state's rule; on the
    // channel-output thread.
    virtual void doOverlay(uint8_t* channels);
    // A whole grid of width × height × 3 bytes, rows from the top.
    virtual void setData(const uint8_t* rgb);
    // A w × h region at (x, y), written under `state`'s rule; a region that
    // does not lie inside the grid is refused with an error line.
    virtual void setData(const uint8_t* rgb, int x, int y, int w, int h, PixelOverlayState state);

    const std::string& getName() const { return m_name; }
    const std::string& getType() const { return m_type; }
    int getWidth() const { return m_width; }
    int getHeight() const { return m_height; }
    PixelOverlayState getState() const { return m_state.load(); }
    int getStartChannel() const { return m_startChannel; }
    int getChannelCount() const { return m_channelCount; }
    int getChannelsPerNode() const { return m_channelsPerNode; }
    // Width × height × 3 entries: the data-block offset of each pixel's
    // red, green and blue channel, or NO_CHANNEL.
    const std::vector<uint32_t>& getNodeMap() const { return m_nodeMap; }
    // The model's channel values, getChannelCount() bytes.
    uint8_t* getData() { return m_data; }

    void toJson(Json::Value& out) const;
    // Appends the values in node-map order, or (rle) runs of count, r, g, b.
    void getDataJson(Json::Value& out, bool rle) const;
    bool needRefresh() const;
    bool overlayBufferIsDirty() const;

    // Pixels outside the grid are ignored.
    void setPixelValue(int x, int y, int r, int g, int b);
    void fillData(int r, int g, int b);
    void clearData();
    // Nearest-sample scaling of a w × h RGB image onto the grid.
    void setScaledData(const uint8_t* rgb, int w, int h);
    void setBufferIsDirty(bool dirty = true) { m_dirty = dirty; }

    // The overlay buffer is mapped on first use of any of these.
    uint8_t* getOverlayBuffer();
    void clearOverlayBuffer();
    void fillOverlayBuffer(int r, int g, int b);
    void setOverlayPixelValue(int x, int y, int r, int g, int b);
    void getOverlayPixelValue(int x, int y, int& r, int& g, int& b);
    void setOverlayBufferDirty(bool dirty = true);
    void setOverlayBufferScaledData(const uint8_t* rgb, int w, int h);
    // Hands the buffer's pixels to setData and clears the waiting bit.
    void flushOverlayBuffer();
    // Through the overlay buffer when it is mapped, else on the data block.
    void clear();
    void fill(int r, int g, int b);

    // False when no effect of that name exists, else what the effect's
    // apply answers.
    bool applyEffect(const std::string& autoEnable, const std::string& effectName,
                     const std::vector<std::string>& args);
    // Replaces (and deletes) the running effect; `effect` may be null.
    void setRunningEffect(RunningEffect* effect, int32_t firstUpdateMs);
    // The same for the effect `choose` answers when given the running one
    // (or null); it runs under the effect lock, so it may change and answer
    // the running effect without meeting its update.
    void setRunningEffect(const std::function<RunningEffect*(RunningEffect* running)>& choose,
                          int32_t firstUpdateMs);
    // Runs the effect's update; deletes the effect when it answers 0. With a
    // generation other than ANY_EFFECT, only the effect that was running when
    // effectGeneration() gave that value is updated (0 otherwise), so an
    // update scheduled for a replaced effect never runs the new one.
    static constexpr uint64_t ANY_EFFECT = UINT64_MAX;
    int32_t updateRunningEffects(uint64_t generation = ANY_EFFECT);
    // Changes whenever an effect is set or replaced.
    uint64_t effectGeneration() const { return m_effectGeneration.load(); }
    bool isEffectRunning();
    // The running effect's name; empty when none runs.
    std::string runningEffectName();

    // A sub-model's region drawn into this model; Disabled removes it.
    void setChildState(const std::string& name, PixelOverlayState state, int x, int y, int w, int h);
    // True when the model has at least one child region.
    bool flushChildren(uint8_t* channels);
    bool hasChildRegions();

    // Writes the current pixels as an image under the media directory's
    // "images" folder; a name that is no plain image file name is refused
    // and nothing written. False, with a log line, only when an image that
    // was to be written could not be (a full disk, a folder not writable).
    bool saveOverlayAsImage(const std::string& fileName);

protected:
    struct ChildRegion {
        std::string name;
        PixelOverlayState state;
        int x, y, width, height;
    };

    // Copies the channels of pixels (x, y) of the rectangle from the data
    // block to `destination` at the same offsets under `state`'s rule; the
    // rectangle is clipped to the grid.
    void copyPixels(uint8_t* destination, PixelOverlayState state, int x, int y, int w, int h) const;

    // The configuration as built, with the changes construction makes.
    std::unique_ptr<Json::Value> m_config;
    std::string m_name;
    std::string m_type;
    int m_width = 1;
    int m_height = 1;
    std::atomic<PixelOverlayState> m_state{ PixelOverlayState::Disabled };
    int m_startChannel = 0;
    int m_channelCount = 0;
    int m_channelsPerNode = 3;
    std::vector<uint32_t> m_nodeMap;
    uint8_t* m_data = nullptr;
    bool m_dataIsShared = false;
    volatile bool m_dirty = false;
    // Width, height, flags, pixels; null until first use. The output thread
    // reads the pointer while another thread may map the buffer.
    std::atomic<uint8_t*> m_overlayBuffer{ nullptr };
    size_t m_overlayBufferSize = 0;
    bool m_overlayBufferIsShared = false;
    std::mutex m_overlayBufferLock;

    std::mutex m_effectLock;
    std::unique_ptr<RunningEffect> m_runningEffect;
    std::atomic<uint64_t> m_effectGeneration{ 0 };

    // Sub-models change the regions from their callers' threads while the
    // output thread copies them; never held while the manager is called.
    std::mutex m_childLock;
    std::vector<ChildRegion> m_children;
private:
    struct SizeOnly {};
    // The grid and channels alone, for FootprintOf.
    PixelOverlayModel(const Json::Value& config, SizeOnly);
    // Name, type and grid from the configuration; false, logged, when the
    // model is left out.
    bool readConfig(bool withMap);
    // False when the configuration gives no grid inside the channel buffer.
    // Without `withMap` only the grid's size and the channels are found.
    bool buildGrid(ConfigEntry& entry, bool withMap);
    bool buildCustomMap(const std::string& data, bool withMap);
    void buildLinearMap(bool vertical, bool top, bool left, int strands);
    // The data-block offset of colour `component` of node `node`, or NO_CHANNEL.
    uint32_t nodeChannel(int64_t node, int component) const;
    // The flags word of the overlay buffer; null while it is not mapped.
    uint32_t* overlayFlags() const;
    // Calls `store`(x, y, source offset) for every grid pixel with its
    // nearest sample of a w × h image.
    template <typename Store>
    void forScaledPixels(int w, int h, Store store) const;
};
