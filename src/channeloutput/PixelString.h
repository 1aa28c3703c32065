#pragma once
// One port of a pixel output and the pieces it is made of. Everything a
// frame needs (colour order, grouping, folding, reversal, nulls, brightness,
// gamma, receiver selection) is folded at start into a map from output byte
// to channel and one 256-byte table per virtual string, so that a port's
// frame costs two indexed reads per output byte.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ColorOrder.h"

namespace Json {
class Value;
}

// Pixels of one virtual string, nulls included.
constexpr int MAX_PIXEL_STRING_LENGTH = 1600;
// Map entries that read the spare bytes after the channel buffer: the first
// of them always reads 0, the fifth always 255.
constexpr int PIXEL_DARK_CHANNEL = NRPD_MAX_CHANNELS;
constexpr int PIXEL_FULL_ON_CHANNEL = NRPD_MAX_CHANNELS + 4;

// A run of pixels of one port fed from consecutive channels.
class VirtualString {
public:
    VirtualString();
    // A smart-receiver selection string of type 0 to 3 (any other type
    // sends nothing).
    explicit VirtualString(int receiverType);

    // 1 for selection strings and one-channel orders, else 3, or 4 with white.
    int channelsPerNode() const;

    int startChannel = 0;
    int pixelCount = 0;
    // 0: one node per pixel; n >= 2: n pixels show the same node.
    int groupCount = 0;
    int reverse = 0;
    NRPColorOrder colorOrder = kColorOrderRGB;
    int startNulls = 0;
    int endNulls = 0;
    // 0: straight; n: the string folds every n pixels.
    int zigZag = 0;
    int brightness = 100;
    float gamma = 1.0f;
    std::array<uint8_t, 256> brightnessMap;
    // -1: no white channel; 0: white first in each node; 3: white last.
    int whiteOffset = -1;
    // -1: a normal string; 0 to 3: a selection string.
    int8_t receiverType = -1;
    uint8_t leadGapNodes = 0;
    uint8_t markNodes = 0;
    uint8_t tailGapNodes = 0;
    std::string description;
};

// From this position in the port's output, its data pin goes off (set 0)
// or back on (set 1).
struct GPIOCommand {
    uint32_t port;
    uint32_t offset;
    uint32_t set;
    uint32_t reserved;
};

class PixelString {
public:
    // `smartReceivers` lets Init read "differentialType".
    explicit PixelString(bool smartReceivers = false);

    PixelString(const PixelString&) = delete;
    PixelString& operator=(const PixelString&) = delete;

    // Builds the port from its JSON; false (after an error line) when a
    // virtual string or the receiver setting is invalid.
    bool Init(const Json::Value& config);
    // Fills `vs` from one virtual string's JSON; false after an error line.
    bool ReadVirtualString(const Json::Value& config, VirtualString& vs) const;
    void AddVirtualString(const VirtualString& vs);
    // One dark RGB pixel.
    void AddNullPixelString();
    // Writes the map entries of `vs` from output byte `offset` on.
    void SetupMap(int offset, const VirtualString& vs);
    // Reverses the order of the pixels of `step` map entries each whose first
    // entries are first, first + step, ..., last.
    void FlipPixels(int first, int last, int step);
    void DumpMap(const char* label) const;
    void DumpConfig() const;

    // Adds an overlay model for each string name of the ports that has none
    // yet, while the overlay manager creates models automatically.
    static void AutoCreateOverlayModels(const std::vector<PixelString*>& ports);

    int portNumber = 0;
    // Output bytes per frame.
    int outputChannels = 0;
    // In wire order; its storage never moves after Init, since
    // brightnessMaps points into it.
    std::vector<VirtualString> virtualStrings;
    std::vector<GPIOCommand> gpioCommands;
    // For each output byte, the channel whose value is sent.
    std::vector<int> outputMap;
    // For each output byte, the table of the virtual string it belongs to.
    std::vector<const uint8_t*> brightnessMaps;
    bool smartReceivers;

private:
    // Reads the group's array into the port; false when a string is invalid.
    bool AddGroup(const Json::Value& strings);
    // A selection string's entries and its pin commands from `offset` on.
    void SetupReceiverMap(int offset, const VirtualString& vs);
};
