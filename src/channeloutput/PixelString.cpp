// Pixel-string ports: reading a port's JSON and folding it into the port's
// output map, brightness tables and data-pin commands.

#include "channeloutput/PixelString.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>

#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

// The arrays of the receiver groups of a port, group g under entry g.
constexpr const char* SMART_RECEIVER_LABELS[] = { "virtualStrings",  "virtualStringsB", "virtualStringsC",
                                                  "virtualStringsD", "virtualStringsE", "virtualStringsF" };
constexpr int RECEIVER_GROUPS = sizeof(SMART_RECEIVER_LABELS) / sizeof(SMART_RECEIVER_LABELS[0]);
// From this "differentialType" on, every group after the first is chosen
// by a type-3 selection string.
constexpr int FIRST_TYPE3_DIFFERENTIAL = 4;
// Its groups are the value less 3.
constexpr int MAX_DIFFERENTIAL_TYPE = RECEIVER_GROUPS + 3;

// For RGB to BGR: which channel of a node goes out first, second and third.
constexpr int ORDER_OFFSETS[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };

// The floor stays above 0 because pow(0, 0) is 1: with an exponent of 0, a channel at 0 would come
// out at full scale instead of dark.
constexpr float MIN_GAMMA = 0.01f;
constexpr float MAX_GAMMA = 50.0f;

// Digits of a "-str-" number: they bound how many strings a model gets.
constexpr size_t MAX_STRING_DIGITS = 4;

// Entry i becomes brightness * 2.55 * (i / 255) ^ gamma, rounded to the nearest integer. With
// brightness 100 and gamma 2, entry 128 is 255 * 0.252, so 64. Brightness and gamma must be
// settled before the call, since later changes to them do not reach the table.
void FillBrightnessMap(VirtualString& vs) {
    // The precision of each step is fixed: float scale and position, double
    // power and product, then float again, so that e.g. 50 % of 255 is 128.
    float scale = vs.brightness * 2.55f;
    for (int i = 0; i < 256; i++) {
        float position = i / 255.0f;
        float v = static_cast<float>(static_cast<double>(scale) *
                                     std::pow(static_cast<double>(position), static_cast<double>(vs.gamma)));
        // The limits come before the narrowing cast, which would otherwise wrap: 256 would turn
        // into 0.
        if (v > 255.0f)
            vs.brightnessMap[i] = 255;
        else if (v < 0.0f)
            vs.brightnessMap[i] = 0;
        else
            vs.brightnessMap[i] = static_cast<uint8_t>(std::lround(v));
    }
}

// Leaves values as they are. The constructor relies on this for selection strings and dark pixels,
// whose 0 and 255 have to reach the wire unchanged.
void IdentityMap(VirtualString& vs) {
    std::iota(vs.brightnessMap.begin(), vs.brightnessMap.end(), 0);
}

// The "gamma" text as a number; text that is none reads as 0.
float ParseGamma(const std::string& text) {
    // strtod takes the leading number and ignores what follows, so "2.2x" reads as 2.2. Text
    // without a number gives 0, which the clamp lifts to 0.01.
    double gamma = std::strtod(text.c_str(), nullptr);
    // strtod accepts "nan", and a NaN would pass through the clamp because its comparisons are
    // false. Infinity needs no such case, as it clamps to 50.
    if (std::isnan(gamma))
        gamma = 0;
    return static_cast<float>(std::clamp(gamma, double(MIN_GAMMA), double(MAX_GAMMA)));
}

bool InvalidConfig(const char* check) {
    LogErr(LOG_CHANNELOUT, "Invalid PixelString Config %s\n", check);
    return false;
}

// The first failed check of a virtual string with pixels, or null.
const char* FirstFailedCheck(const VirtualString& vs) {
    // The order matters: each null count is bounded before the three lengths are added, and the
    // caller has bounded pixelCount, so the sum is at most 4800 and cannot overflow.
    if (vs.startChannel < 0)
        return "vs.startChannel < 0";
    if (vs.startChannel > NRPD_MAX_CHANNELS)
        return "vs.startChannel > NRPD_MAX_CHANNELS";
    if (vs.startNulls < 0)
        return "vs.startNulls < 0";
    if (vs.startNulls > MAX_PIXEL_STRING_LENGTH)
        return "vs.startNulls > MAX_PIXEL_STRING_LENGTH";
    if (vs.endNulls < 0)
        return "vs.endNulls < 0";
    if (vs.endNulls > MAX_PIXEL_STRING_LENGTH)
        return "vs.endNulls > MAX_PIXEL_STRING_LENGTH";
    if (vs.startNulls + vs.pixelCount + vs.endNulls > MAX_PIXEL_STRING_LENGTH)
        return "(vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH";
    if (vs.reverse < 0)
        return "vs.reverse < 0";
    if (vs.reverse > 1)
        return "vs.reverse > 1";
    if (vs.groupCount < 0)
        return "vs.groupCount < 0";
    if (vs.groupCount > vs.pixelCount)
        return "vs.groupCount > vs.pixelCount";
    if (vs.zigZag > vs.pixelCount)
        return "vs.zigZag > vs.pixelCount";
    if (vs.zigZag < 0)
        return "vs.zigZag < 0";
    return nullptr;
}

// "-str-" followed by a decimal number of at most MAX_STRING_DIGITS digits:
// the index of the string in the name before it (numbers count from 1; 0 is
// taken as 1). -1 for any other name, which is then a name of its own.
int StringNumber(const std::string& name, std::string& baseName) {
    // "Arch-str-3" sets baseName to "Arch" and returns 2. When the result is -1, baseName is left
    // untouched, so the caller has to use the full name.
    static const std::string MARK = "-str-";
    size_t at = name.find(MARK);
    if (at == std::string::npos)
        return -1;
    std::string digits = name.substr(at + MARK.size());
    // These tests also protect the stoi below: it sees one to four digits, so it can neither throw
    // nor overflow.
    if (digits.empty() || digits.size() > MAX_STRING_DIGITS ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    int number = std::stoi(digits);
    baseName = name.substr(0, at);
    return number > 0 ? number - 1 : 0;
}

// A case-sensitive search anywhere in the name: "Vertical" matches through "Vert", while "VERT"
// matches none of the words. AutoCreateOverlayModels turns a match into orientation "V".
bool NamesVerticalModel(const std::string& name) {
    for (const char* word : { "Tree", "TREE", "tree", "Vert", "vert" }) {
        if (name.find(word) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

VirtualString::VirtualString() {
    IdentityMap(*this);
}

// The lengths are in nodes of one byte each. Type 0 sends 18 + 18 = 36 of them, type 1 sends 18 +
// 36 + 18 = 72, type 2 sends 90, and type 3 is a lead gap of 15 with no mark.
VirtualString::VirtualString(int type) : VirtualString() {
    receiverType = static_cast<int8_t>(type);
    switch (type) {
    case 0:
        markNodes = 18;
        tailGapNodes = 18;
        break;
    case 1:
        leadGapNodes = 18;
        markNodes = 36;
        tailGapNodes = 18;
        break;
    case 2:
        leadGapNodes = 18;
        markNodes = 54;
        tailGapNodes = 18;
        break;
    case 3:
        leadGapNodes = 15;
        break;
    default:
        break;
    }
    // With the total in pixelCount, AddVirtualString and Init can size a selection string by the
    // same formula as a normal one.
    pixelCount = leadGapNodes + markNodes + tailGapNodes;
}

int VirtualString::channelsPerNode() const {
    if (receiverType >= 0 || colorOrder == kColorOrderW)
        return 1;
    return whiteOffset == -1 ? 3 : 4;
}

PixelString::PixelString(bool smartReceivers) : smartReceivers(smartReceivers) {
}

// Reads the fields first, asks once whether they were valid, then checks ranges and finally
// normalises. On false, `vs` may be partly filled and should be dropped, as AddGroup does.
bool PixelString::ReadVirtualString(const Json::Value& config, VirtualString& vs) const {
    ConfigEntry entry(config, "pixel port " + std::to_string(portNumber), "a virtual string", LOG_CHANNELOUT);
    vs.startChannel = entry.Int("startChannel");
    vs.pixelCount = entry.Int("pixelCount");
    vs.groupCount = entry.Int("groupCount");
    vs.reverse = entry.Int("reverse");
    vs.startNulls = entry.Int("nullNodes");
    if (entry.has("description"))
        vs.description = entry.Text("description");
    if (entry.has("endNulls"))
        vs.endNulls = entry.Int("endNulls");
    vs.zigZag = entry.Int("zigZag");
    vs.brightness = entry.Int("brightness");
    std::string gamma = entry.Text("gamma");
    std::string order = entry.Text("colorOrder");
    if (!entry.valid())
        return false;

    // An out-of-range brightness does not reject the string but falls back to full: both -1 and
    // 150 give 100. 0 is in range and is kept.
    if (vs.brightness < 0 || vs.brightness > 100)
        vs.brightness = 100;
    vs.gamma = ParseGamma(gamma);

    if (vs.pixelCount < 0)
        return InvalidConfig("vs.pixelCount < 0");
    if (vs.pixelCount > MAX_PIXEL_STRING_LENGTH)
        return InvalidConfig("vs.pixelCount > MAX_PIXEL_STRING_LENGTH");
    // This has to come before FirstFailedCheck, which would refuse a placeholder with groupCount 1
    // for exceeding its 0 pixels. The description is kept, and the string still takes a place in
    // the port's list.
    if (vs.pixelCount == 0) {
        // A placeholder: whatever else it says, it sends nothing.
        vs.colorOrder = kColorOrderRGB;
        vs.groupCount = 1;
        vs.reverse = 0;
        vs.startNulls = 0;
        vs.endNulls = 0;
        vs.zigZag = 0;
        vs.startChannel = 0;
        IdentityMap(vs);
        return true;
    }
    if (const char* failed = FirstFailedCheck(vs))
        return InvalidConfig(failed);

    // Splits the white channel from the colour order: "WRGB" gives whiteOffset 0 and "RGB", "RGBW"
    // gives whiteOffset 3 and "RGB". A single letter, whichever it is, selects the one-channel
    // order.
    if (order.size() == 4) {
        vs.whiteOffset = order[0] == 'W' ? 0 : 3;
        order = order[0] == 'W' ? order.substr(1) : order.substr(0, 3);
    } else if (order.size() == 1) {
        order = "W";
    }
    vs.colorOrder = ColorOrderFromString(order);

    // Groups of one pixel are the same as no grouping, so SetupMap only has to tell 0 from the
    // rest.
    if (vs.groupCount == 1)
        vs.groupCount = 0;
    // Folding every pixel, or only at the very end, moves nothing: a one-pixel segment flips onto
    // itself, and a single segment has no second one to flip.
    if (vs.zigZag == 1 || vs.zigZag == vs.pixelCount)
        vs.zigZag = 0;
    FillBrightnessMap(vs);
    return true;
}

// Keeps outputChannels equal to the bytes of all strings in the list, which Init relies on to size
// the maps. 2 start nulls and 50 RGBW pixels add 52 * 4 = 208.
void PixelString::AddVirtualString(const VirtualString& vs) {
    outputChannels += (vs.startNulls + vs.pixelCount + vs.endNulls) * vs.channelsPerNode();
    virtualStrings.push_back(vs);
}

// The default RGB order makes this three bytes. The start channel already lies past the buffer, so
// SetupMap maps all three to the dark channel.
void PixelString::AddNullPixelString() {
    VirtualString vs;
    vs.startChannel = PIXEL_DARK_CHANNEL;
    vs.pixelCount = 1;
    AddVirtualString(vs);
}

bool PixelString::AddGroup(const Json::Value& strings) {
    for (const Json::Value& element : strings) {
        VirtualString vs;
        if (!ReadVirtualString(element, vs))
            return false;
        AddVirtualString(vs);
    }
    return true;
}

// Collects the strings of all receiver groups in wire order first and builds the maps only
// afterwards, because brightnessMaps holds pointers into virtualStrings and adding a string could
// move its storage.
bool PixelString::Init(const Json::Value& config) {
    ConfigEntry port(config, "pixel output", "a port", LOG_CHANNELOUT);
    portNumber = port.Int("portNumber");
    outputChannels = 0;
    virtualStrings.clear();
    gpioCommands.clear();

    int differential = smartReceivers ? port.Int("differentialType") : 0;
    if (!port.valid())
        return false;
    if (differential < 0)
        return InvalidConfig("differentialType < 0");
    // Each receiver group needs an array name of its own.
    if (differential > MAX_DIFFERENTIAL_TYPE)
        return InvalidConfig("differentialType > 9");
    if (differential == 0)
        smartReceivers = false;
    // Types 1 to 3 give as many groups, 4 gives one, 5 gives two and 9 gives six. Type 0, a plain
    // port, is read as one group.
    int groups = differential < FIRST_TYPE3_DIFFERENTIAL ? std::max(differential, 1) : differential - 3;
    // Below type 4, group g is selected by a type-g string; from 4 on, by type 3.
    auto selectionType = [&](int group) { return differential < FIRST_TYPE3_DIFFERENTIAL ? group : 3; };

    // Only types 1 to 3 send a selection string ahead of the first group. From type 4 on, the
    // first group's data starts the output directly.
    if (differential >= 1 && differential < FIRST_TYPE3_DIFFERENTIAL)
        AddVirtualString(VirtualString(selectionType(0)));
    int before = outputChannels;
    if (!AddGroup(port.Array(SMART_RECEIVER_LABELS[0])))
        return false;
    // Data is judged by bytes, not by the number of strings, so a group holding only zero-pixel
    // placeholders counts as empty. `before` is taken after the selection string, which therefore
    // does not count either.
    bool hasData = outputChannels != before;
    if (differential >= 1 && !hasData)
        AddNullPixelString();

    // Each later group is its selection string followed by its data. An empty group in the middle
    // keeps its selection string and gets one dark pixel; an empty last group is taken back whole.
    // With type 3 and data in the first group only, the second group still sends 72 + 3 bytes and
    // the third nothing.
    for (int group = 1; group < groups; group++) {
        size_t stringsBefore = virtualStrings.size();
        int channelsBefore = outputChannels;
        AddVirtualString(VirtualString(selectionType(group)));
        before = outputChannels;
        if (!AddGroup(port.Array(SMART_RECEIVER_LABELS[group])))
            return false;
        if (outputChannels != before) {
            hasData = true;
        } else if (group == groups - 1) {
            // Removes the selection string together with any placeholders read after it, so the
            // byte count has to go back to its earlier value as well.
            virtualStrings.resize(stringsBefore);
            outputChannels = channelsBefore;
        } else {
            AddNullPixelString();
        }
    }
    // The arrays were read after the first check, so the entry is asked again.
    if (!port.valid())
        return false;

    // Without data the selection strings go too, before SetupMap could add pin commands for them.
    // The one default string left has no pixels, so the port sends 0 bytes.
    if (!hasData) {
        virtualStrings.clear();
        outputChannels = 0;
        virtualStrings.emplace_back();
    }

    // Starting from dark is what makes the nulls dark: SetupMap writes only the entries of the
    // pixels, never those of the nulls around them.
    outputMap.assign(outputChannels, PIXEL_DARK_CHANNEL);
    brightnessMaps.assign(outputChannels, nullptr);
    int offset = 0;
    for (const VirtualString& vs : virtualStrings) {
        int perNode = vs.channelsPerNode();
        int length = (vs.startNulls + vs.pixelCount + vs.endNulls) * perNode;
        // The map starts behind the start nulls, while the table below covers the nulls too. With
        // 2 start nulls in RGB, the first pixel is written at offset + 6.
        SetupMap(offset + vs.startNulls * perNode, vs);
        std::fill_n(brightnessMaps.begin() + offset, length, vs.brightnessMap.data());
        offset += length;
    }
    // Added last, at the end of the output, so the pin goes off once all bytes are out and the
    // commands stay in ascending order of offset.
    if (outputChannels > 0)
        gpioCommands.push_back({ uint32_t(portNumber), uint32_t(outputChannels), 0, 0 });
    return true;
}

// Works in three passes over the string's own entries: straight order with grouping and colour
// order, then the folds, then the reversal of the folded result. Swapping the last two would
// change the picture whenever the last segment is a short one.
void PixelString::SetupMap(int offset, const VirtualString& vs) {
    if (vs.receiverType >= 0) {
        SetupReceiverMap(offset, vs);
        return;
    }
    if (vs.pixelCount <= 0)
        return;

    int perNode = vs.channelsPerNode();
    // The enum value of the order is the row, so the table must keep the enum's sequence. The
    // one-channel order has no row; the one picked for it is not used.
    const int* order = ORDER_OFFSETS[vs.colorOrder == kColorOrderW ? 0 : vs.colorOrder];
    int p = offset;
    int firstPastBuffer = -1;
    // A string may start as late as the last channel, but what lies past the
    // channel buffer is no channel of the show: those bytes are sent dark.
    auto put = [&](int channel) {
        // Only the first channel past the buffer is remembered, so a string gets a single log line
        // however many of its bytes are affected.
        if (channel >= NRPD_MAX_CHANNELS) {
            if (firstPastBuffer < 0)
                firstPastBuffer = channel;
            channel = PIXEL_DARK_CHANNEL;
        }
        outputMap[p++] = channel;
    };
    for (int i = 0; i < vs.pixelCount; i++) {
        // With groupCount 3, pixels 0 to 2 show node 0 and pixels 3 to 5 node 1. Only channels are
        // shared; each pixel still has its own map entries.
        int node = vs.groupCount ? i / vs.groupCount : i;
        int base = vs.startChannel + perNode * node;
        if (vs.colorOrder == kColorOrderW) {
            put(base);
            continue;
        }
        // With white first, the colours start one channel later. For base 100 and the row { 1, 0,
        // 2 }, the bytes come from channels 100, 102, 101 and 103.
        int colour = vs.whiteOffset == 0 ? base + 1 : base;
        if (vs.whiteOffset == 0)
            put(base);
        for (int k = 0; k < 3; k++)
            put(colour + order[k]);
        if (vs.whiteOffset == 3)
            put(base + 3);
    }
    if (firstPastBuffer >= 0)
        LogErr(LOG_CHANNELOUT,
               "Port %d: a virtual string at channel %d reaches channel %d, past the last channel %d; those "
               "pixels stay dark\n",
               portNumber, vs.startChannel + 1, firstPastBuffer + 1, NRPD_MAX_CHANNELS);
    DumpMap("BEFORE ZIGZAG");

    int length = vs.pixelCount * perNode;
    if (vs.zigZag > 0) {
        int segment = vs.zigZag * perNode;
        // Flips every second segment, starting with the second. For 10 RGB pixels and zigZag 4,
        // the segment is 12 entries and only pixels 4 to 7 are flipped. The loop condition leaves
        // a shorter last segment as it is.
        for (int start = offset + segment; start + segment <= offset + length; start += 2 * segment)
            FlipPixels(start, start + segment - perNode, perNode);
        DumpMap("AFTER ZIGZAG");
    }
    if (vs.reverse == 1 && vs.pixelCount > 1) {
        FlipPixels(offset, offset + length - perNode, perNode);
        DumpMap("AFTER REVERSE");
    }
}

// Type 1 at offset 0 gives pin off at 0, on at 18, off at 54 and on at 72, with the full-on mark
// in bytes 18 to 53. A gap of 0 nodes adds no commands, so type 0 starts with its mark.
void PixelString::SetupReceiverMap(int offset, const VirtualString& vs) {
    int p = offset;
    // The pin is off while the gap's bytes go out, so the receivers see a
    // pause rather than data.
    auto gap = [&](int nodes) {
        if (nodes == 0)
            return;
        gpioCommands.push_back({ uint32_t(portNumber), uint32_t(p), 0, 0 });
        std::fill_n(outputMap.begin() + p, nodes, PIXEL_DARK_CHANNEL);
        p += nodes;
        gpioCommands.push_back({ uint32_t(portNumber), uint32_t(p), 1, 0 });
    };
    gap(vs.leadGapNodes);
    std::fill_n(outputMap.begin() + p, vs.markNodes, PIXEL_FULL_ON_CHANNEL);
    p += vs.markNodes;
    gap(vs.tailGapNodes);
}

// Swaps whole pixels from both ends inwards, so the byte order within a pixel survives. first 12,
// last 21 and step 3 are 4 pixels: 12 swaps with 21 and 15 with 18. With an odd number the middle
// pixel stays.
void PixelString::FlipPixels(int first, int last, int step) {
    int pixels = (last - first + step) / step;
    for (int j = 0; j < pixels / 2; j++) {
        auto low = outputMap.begin() + first + j * step;
        std::swap_ranges(low, low + step, outputMap.begin() + last - j * step);
    }
}

void PixelString::DumpMap(const char* label) const {
    // Asked once up front, so that the walk over the whole map is skipped when nothing would be
    // logged.
    if (!WillLog(LOG_LEVEL_EXCESS, LOG_CHANNELOUT))
        return;
    LogExcess(LOG_CHANNELOUT, "OutputMap: %s\n", label);
    for (size_t i = 0; i < outputMap.size(); i++)
        LogExcess(LOG_CHANNELOUT, "map[%d] = %d\n", static_cast<int>(i), outputMap[i]);
}

void PixelString::DumpConfig() const {
    LogDebug(LOG_CHANNELOUT, "        port number      : %d\n", portNumber);
    int number = 0;
    for (const VirtualString& vs : virtualStrings) {
        // Selection strings are skipped without using up a number.
        if (vs.receiverType != -1)
            continue;
        LogDebug(LOG_CHANNELOUT, "        --- Virtual String #%d ---\n", ++number);
        LogDebug(LOG_CHANNELOUT, "        description   : %s\n", vs.description.c_str());
        LogDebug(LOG_CHANNELOUT, "        start channel : %d\n", vs.startChannel);
        LogDebug(LOG_CHANNELOUT, "        pixel count   : %d\n", vs.pixelCount);
        LogDebug(LOG_CHANNELOUT, "        group count   : %d\n", vs.groupCount);
        LogDebug(LOG_CHANNELOUT, "        reverse       : %d\n", vs.reverse);
        LogDebug(LOG_CHANNELOUT, "        color order   : %s\n", ColorOrderToString(vs.colorOrder).c_str());
        LogDebug(LOG_CHANNELOUT, "        start nulls   : %d\n", vs.startNulls);
        LogDebug(LOG_CHANNELOUT, "        end nulls     : %d\n", vs.endNulls);
        LogDebug(LOG_CHANNELOUT, "        zig zag       : %d\n", vs.zigZag);
        LogDebug(LOG_CHANNELOUT, "        brightness    : %d\n", vs.brightness);
        LogDebug(LOG_CHANNELOUT, "        gamma         : %.3f\n", vs.gamma);
    }
}

void PixelString::AutoCreateOverlayModels(const std::vector<PixelString*>& ports) {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    if (!manager.isAutoCreate())
        return;
    // The strings of each name by their place in it; a "-str-" number may
    // leave places empty, which count towards the model's strings only.
    struct Strings {
        std::map<int, const VirtualString*> at;
        int count = 0;
    };
    std::map<std::string, Strings> byName;
    for (size_t k = 0; k < ports.size(); k++) {
        const std::vector<VirtualString>& strings = ports[k]->virtualStrings;
        for (size_t j = 0; j < strings.size(); j++) {
            std::string name = strings[j].description;
            if (name.empty()) {
                // Port and string numbers count from 1: "String-2", or "String-2-3" when the port
                // has several strings. Selection strings have no description, so they are counted
                // and named here as well and sorted out in the loop below.
                name = "String-" + std::to_string(k + 1);
                if (strings.size() > 1)
                    name += "-" + std::to_string(j + 1);
            }
            std::string baseName;
            int place = StringNumber(name, baseName);
            Strings& list = byName[place < 0 ? name : baseName];
            // A name without a number goes to the next free place, so strings sharing a
            // description join one model. "Arch-str-1" and "Arch-str-3" fill places 0 and 2 and
            // give a count of 3.
            if (place < 0)
                place = list.count;
            list.at[place] = &strings[j];
            list.count = std::max(list.count, place + 1);
        }
    }

    for (const auto& [name, list] : byName) {
        if (manager.getModel(name))
            continue;
        // Each list gets a string as soon as it is created, so neither end is missing.
        const VirtualString& first = *list.at.begin()->second;
        const VirtualString& last = *list.at.rbegin()->second;
        // The range runs from the lowest start channel of any string to the end of the string in
        // the highest place. RGB strings of 50 pixels at channels 0 and 150 give 300 channels.
        int start = NRPD_MAX_CHANNELS;
        for (const auto& entry : list.at)
            start = std::min(start, entry.second->startChannel);
        // Channels past the buffer (dark pixels among them) belong to no model.
        int count = std::min(last.startChannel + last.pixelCount * last.channelsPerNode(), int(NRPD_MAX_CHANNELS)) -
                    start;
        // Placeholders and dark pixels come out with a count of 0. Selection strings have a
        // length, so they need the test on receiverType.
        if (count <= 0 || first.receiverType != -1)
            continue;
        manager.addAutoOverlayModel(name, start, count, first.channelsPerNode(), NamesVerticalModel(name) ? "V" : "H",
                                    "BL", list.count, 1);
    }
}
