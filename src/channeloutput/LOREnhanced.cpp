// The plug-in library nrp-co-LOREnhanced: the LOR enhanced output and its
// plug-in.

#include "channeloutput/LOREnhanced.h"

#include <algorithm>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/LOR.h"
#include "channeloutput/serialutil.h"
#include "common.h"
#include "log.h"

namespace {

constexpr uint8_t PIXEL_DATA = 0x8E;
// A unit takes at most 170 pixels.
constexpr long long MAX_UNIT_CHANNELS = 510;
constexpr int MAX_UNIT_ID = 240;
// Fields of a packet: a skip of up to 30 channels is one byte 20 + n; a
// longer one is 3F and the count, at most FF. A run of up to 30 values is
// announced by one byte n; a longer one by 1F and the count, at most FF.
constexpr uint8_t SHORT_SKIP = 0x20;
constexpr uint8_t LONG_SKIP = 0x3F;
constexpr uint8_t LONG_RUN = 0x1F;
// Both short forms stop at 30 because the next code up is taken: a run of 30 is 1E, just under
// LONG_RUN, and a skip of 30 is 20 + 1E = 3E, just under LONG_SKIP.
constexpr long long SHORT_FIELD_MAX = 30;
constexpr long long FIELD_MAX = 255;

// 0 would read as a control byte on the wire.
uint8_t intensity(uint8_t value) {
    // Values 0 and 1 therefore look the same on a unit.
    return value == 0 ? 1 : value;
}

} // namespace

LOREnhancedOutput::LOREnhancedOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
}

LOREnhancedOutput::~LOREnhancedOutput() = default;

// All settings are read before the port is opened, so a bad entry leaves no open port behind. Each
// failure returns 0. The private data exists from the first step on, even when a later one fails.
int LOREnhancedOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "LOREnhancedOutput::Init()\n");
    lorEnhancedPrivData = std::make_unique<LOREnhancedPrivData>();
    LOREnhancedPrivData& lor = *lorEnhancedPrivData;

    const std::string file = "channeloutputs.json";
    ConfigEntry entry(config, file, "the LOR enhanced output", LOG_CHANNELOUT);
    std::string device = entry.Text("device", "UNKNOWN");
    lor.speed = entry.Int("speed", lor.speed, 1);
    const Json::Value& units = entry.Array("units");
    if (!entry.valid())
        return 0;
    LogDebug(LOG_CHANNELOUT, "Using %s for LOR output\n", device.c_str());
    for (Json::ArrayIndex i = 0; i < units.size(); i++) {
        ConfigEntry element(units[i], file, "LOR enhanced unit " + std::to_string(i + 1), LOG_CHANNELOUT);
        LOREnhancedOutputUnit unit;
        unit.unitId = element.Int("unitId", unit.unitId);
        unit.numOfPixels = element.Int("numOfPixels", unit.numOfPixels);
        unit.lorStartPixel = element.Int("lorStartPixel", unit.lorStartPixel);
        unit.startAddr = element.Int("nrpStartAddr", unit.startAddr);
        // One unit with an invalid field fails the whole output. Numbers that merely lie out of
        // range are not judged here: addPacket skips just that unit, with an error line in each
        // frame.
        if (!element.valid())
            return 0;
        lor.units.push_back(unit);
    }

    // An entry without a device arrives here as "UNKNOWN", which LORDevicePath refuses.
    if (!LORDevicePath(device, lor.filename))
        return 0;
    lor.fd = SerialOpenOutputPort(lor.filename, lor.speed, "8N1");
    if (lor.fd < 0)
        return 0;
    // The config is given away here, so everything read from it has to be done with by now.
    return ChannelOutput::Init(std::move(config));
}

// Before Init there is no private data and only the base class closes. Resetting fd to -1 also
// stops LORAddHeartbeat, which wants an open port.
int LOREnhancedOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "LOREnhancedOutput::Close()\n");
    if (lorEnhancedPrivData) {
        SerialClose(lorEnhancedPrivData->fd);
        lorEnhancedPrivData->fd = -1;
    }
    return ChannelOutput::Close();
}

// A packet is 00, the unit ID, 8E, the skip fields, the runs and a closing 00. A start pixel of 11
// with 20 pixels gives a skip of 30 as 3E, then 1F 3C and 60 values, 67 bytes in all. The range
// checks come before the first append, so a refused unit leaves the frame untouched.
void LOREnhancedOutput::addPacket(const LOREnhancedOutputUnit& unit, const unsigned char* channelData) {
    // In 64 bits: the configured numbers may be anything an int holds.
    const long long start = unit.lorStartPixel;
    const long long channels = 3LL * unit.numOfPixels;
    // The last channel used on the unit, skipped ones included. Start 151 with 20 pixels gives 450
    // + 60 = 510 and just fits; 21 pixels give 513 and are refused.
    const long long last = 3 * (start - 1) + channels;
    if (start < 0 || 3 * start > MAX_UNIT_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "Invalid LOR Start Pixel. Unit %d, Start Pixel %d\n", unit.unitId, unit.lorStartPixel);
        return;
    }
    if (last > MAX_UNIT_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "More than 510 Channels, ie 170 pixels, per unit. Unit %d, Total channels: %lld\n",
               unit.unitId, last);
        return;
    }
    // The unit's data must lie inside the output's block.
    if (unit.startAddr < 1) {
        LogErr(LOG_CHANNELOUT, "Invalid NRP Start Address. Unit %d, Start Address %d\n", unit.unitId, unit.startAddr);
        return;
    }
    // For a start pixel of 0, `last` comes out 3 below `channels`; taking the larger keeps the
    // reads below inside the block. The address counts from 1, hence the - 1.
    if (std::max(last, channels) + unit.startAddr - 1 > m_channelCount) {
        LogErr(LOG_CHANNELOUT, "Invalid NRP Channel Range. Unit %d\n", unit.unitId);
        return;
    }
    if (unit.unitId < 1 || unit.unitId > MAX_UNIT_ID) {
        LogErr(LOG_CHANNELOUT, "Invalid Unit ID. Unit %d\n", unit.unitId);
        return;
    }

    std::vector<uint8_t>& frame = lorEnhancedPrivData->frame;
    // An index and not an iterator, because the inserts below may move the frame's storage.
    const size_t begin = frame.size();
    frame.insert(frame.end(), { 0x00, static_cast<uint8_t>(unit.unitId), PIXEL_DATA });
    long long skip = 3 * (start - 1);
    if (skip > 0) {
        // Start pixel 101 skips 300 channels: 3F FF, then 3F 2D for the other 45. The strict
        // comparison leaves 1 to 255 for the last field, so a count of 0 never goes out.
        for (; skip > FIELD_MAX; skip -= FIELD_MAX)
            frame.insert(frame.end(), { LONG_SKIP, static_cast<uint8_t>(FIELD_MAX) });
        if (skip > SHORT_FIELD_MAX)
            frame.insert(frame.end(), { LONG_SKIP, static_cast<uint8_t>(skip) });
        else
            frame.push_back(static_cast<uint8_t>(SHORT_SKIP + skip));
    }
    const unsigned char* data = channelData + unit.startAddr - 1;
    // 90 pixels are 270 values: 1F FF with 255 of them, then 0F with 15. A full unit of 170 pixels
    // takes two runs of 255, and 3 + 2 * 257 + 1 = 518 bytes, exactly the longest packet.
    for (long long left = channels; left > 0;) {
        long long run = std::min(left, FIELD_MAX);
        if (run > SHORT_FIELD_MAX)
            frame.push_back(LONG_RUN);
        frame.push_back(static_cast<uint8_t>(run));
        std::transform(data, data + run, std::back_inserter(frame), intensity);
        data += run;
        left -= run;
    }
    frame.push_back(0x00);

    // A unit starting at pixel 0 passes the checks above with one pixel
    // more than its packet holds.
    if (frame.size() - begin > LOR_ENHANCED_MAX_PACKET) {
        LogErr(LOG_CHANNELOUT, "LOR packet of %zu bytes is longer than %zu. Unit %d\n", frame.size() - begin,
               LOR_ENHANCED_MAX_PACKET, unit.unitId);
        // Takes back this unit's bytes only; packets appended before it stay. Start 0 with 171
        // pixels ends here: 513 values in three runs make 522 bytes.
        frame.resize(begin);
    }
}

// Needs a successful Init, as the private data is used unchecked. The packets and the heartbeat
// are gathered in one buffer and go out in a single write, whose outcome does not change the
// returned count.
int LOREnhancedOutput::SendData(unsigned char* channelData) {
    LogDebug(LOG_CHANNELDATA, "LOREnhancedOutput::SendData()\n");
    LOREnhancedPrivData& lor = *lorEnhancedPrivData;
    lor.frame.clear();
    for (const LOREnhancedOutputUnit& unit : lor.units)
        addPacket(unit, channelData);
    // Added after the packets, so it closes the frame. When no unit gave a packet it may be the
    // whole frame, and when it is not due either, nothing is written.
    LORAddHeartbeat(lor.frame, lor.fd, GetTime(), lor.lastHeartbeat);
    if (!lor.frame.empty())
        SerialWriteFrame(lor.fd, lor.frame.data(), lor.frame.size(), lor.filename);
    return m_channelCount;
}

void LOREnhancedOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    // Both ends are inclusive: 50 channels from 100 are 100 to 149.
    addRange(first, first + m_channelCount - 1);
}

void LOREnhancedOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    if (!lorEnhancedPrivData)
        return;
    const LOREnhancedPrivData& lor = *lorEnhancedPrivData;
    LogDebug(LOG_CHANNELOUT, "    filename     : %s\n", lor.filename.c_str());
    LogDebug(LOG_CHANNELOUT, "    fd           : %d\n", lor.fd);
    LogDebug(LOG_CHANNELOUT, "    port speed   : %d\n", lor.speed);
    LogDebug(LOG_CHANNELOUT, "    lastHeartbeat: %lld\n", static_cast<long long>(lor.lastHeartbeat));
    for (const LOREnhancedOutputUnit& unit : lor.units) {
        LogDebug(LOG_CHANNELOUT, "    Unit Id     : %d\n", unit.unitId);
        LogDebug(LOG_CHANNELOUT, "      Pixels    : %d\n", unit.numOfPixels);
        LogDebug(LOG_CHANNELOUT, "      Lor Start : %d\n", unit.lorStartPixel);
        LogDebug(LOG_CHANNELOUT, "      NRP Start : %d\n", unit.startAddr);
    }
}

class LOREnhancedPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    LOREnhancedPlugin() : NRPPlugins::Plugin("LOREnhanced") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new LOREnhancedOutput(startChannel, channelCount);
    }
};

// C linkage keeps the name unmangled, so that it can be looked up in the loaded library. The
// object is new on each call and no pointer to it is kept here.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new LOREnhancedPlugin();
}
