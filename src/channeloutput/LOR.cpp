// The plug-in library nrp-co-LOR: the LOR output and its plug-in.

#include "channeloutput/LOR.h"

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"

namespace {

// 6-byte intensity command: 00, unit, 03, intensity, circuit, 00.
constexpr uint8_t LOR_SET_INTENSITY = 0x03;
// The circuit's position in its unit, 0 to 15, is added to this, giving 80 to 8F.
constexpr uint8_t LOR_FIRST_CIRCUIT = 0x80;
// Unit bytes from F0 up are the protocol's own and are sent as they are.
constexpr int LOR_LAST_NUMBERED_UNIT = 0xEF;

// A brighter channel gives a smaller byte: F0 is off, 01 full.
std::array<uint8_t, 256> intensityMap() {
    // Built once by Init so that SendData only looks values up. Percentages from 1 to 99 give E2
    // down to 1E: value 128 rounds to 50 percent and becomes (114 - 50) * 2 = 128, or 80 in
    // hexadecimal.
    std::array<uint8_t, 256> map{};
    for (int i = 0; i < 256; i++) {
        // Adding 0.5 rounds to the nearest percent, so 0 and 1 both count as off, and 254 and 255
        // both as full.
        int percent = static_cast<int>(i * 100.0 / 255 + 0.5);
        if (percent == 0)
            map[i] = 0xF0;
        else if (percent == 100)
            map[i] = 0x01;
        else
            map[i] = static_cast<uint8_t>((114 - percent) * 2);
    }
    return map;
}

} // namespace

LOROutput::LOROutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
}

LOROutput::~LOROutput() = default;

// Reads the settings, opens the serial port and only then runs the base class's Init. Each failure
// returns 0, and the port isn't opened unless the settings are valid and the device path was
// found.
int LOROutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "LOROutput::Init()\n");
    lorPrivData = std::make_unique<LORPrivData>();
    LORPrivData& lor = *lorPrivData;

    ConfigEntry entry(config, "channeloutputs.json", "the LOR output", LOG_CHANNELOUT);
    std::string device = entry.Text("device", "UNKNOWN");
    lor.speed = entry.Int("speed", lor.speed, 1);
    int firstControllerId = entry.Int("firstControllerId", 1);
    if (!entry.valid())
        return 0;
    LogDebug(LOG_CHANNELOUT, "Using %s for LOR output\n", device.c_str());
    // Controllers are numbered from 1 in the configuration but from 0 in the arithmetic; zero or a
    // negative number leaves the default offset.
    if (firstControllerId > 0)
        lor.controllerOffset = firstControllerId - 1;

    if (!LORDevicePath(device, lor.filename))
        return 0;
    lor.fd = SerialOpenOutputPort(lor.filename, lor.speed, "8N1");
    if (lor.fd < 0)
        return 0;
    lor.maxIntensity = 255;
    lor.intensityMap = intensityMap();
    return ChannelOutput::Init(std::move(config));
}

int LOROutput::Close() {
    LogDebug(LOG_CHANNELOUT, "LOROutput::Close()\n");
    // Null if Init never ran. The settings are kept after closing, so DumpConfig can still print
    // them.
    if (lorPrivData) {
        SerialClose(lorPrivData->fd);
        lorPrivData->fd = -1;
    }
    return ChannelOutput::Close();
}

// Needs a successful Init first, as the settings are used without a check. Only channels that
// differ from the last values are encoded, six bytes each, and all commands leave in one write.
int LOROutput::SendData(unsigned char* channelData) {
    LogDebug(LOG_CHANNELDATA, "LOROutput::SendData()\n");
    LORPrivData& lor = *lorPrivData;
    // Too many channels refuse the whole frame; nothing is sent in part.
    if (m_channelCount > LOR_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "LOR_SendData() tried to send %d bytes when max is %d at %d baud\n", m_channelCount,
               LOR_MAX_CHANNELS, lor.speed);
        return 0;
    }

    lor.frame.clear();
    for (int i = 0; i < m_channelCount; i++) {
        uint8_t value = channelData[i];
        if (value == lor.lastValues[i])
            continue;
        // Sixteen channels share a unit. With offset 0, channel index 20 gives 1, raised to unit 2
        // below, with circuit byte 84. The 64-bit sum can't overflow with a large offset, and the
        // remainder brings it into one byte.
        int unit = static_cast<int>((static_cast<int64_t>(lor.controllerOffset) + i / 16) % 256);
        if (unit <= LOR_LAST_NUMBERED_UNIT)
            unit++;
        lor.frame.insert(lor.frame.end(), { 0x00, static_cast<uint8_t>(unit), LOR_SET_INTENSITY,
                                            lor.intensityMap[value], static_cast<uint8_t>(LOR_FIRST_CIRCUIT + i % 16),
                                            0x00 });
        // Remembered so that the channel costs no bytes in later frames until it changes again.
        lor.lastValues[i] = value;
    }
    // Called even if no channel changed, and before the test for an empty frame, so a heartbeat
    // can go out on its own.
    LORAddHeartbeat(lor.frame, lor.fd, GetTime(), lor.lastHeartbeat);
    if (!lor.frame.empty())
        SerialWriteFrame(lor.fd, lor.frame.data(), lor.frame.size(), lor.filename);
    return m_channelCount;
}

void LOROutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    // Both ends are included: start 1 with 16 channels reports 1 to 16.
    addRange(first, first + m_channelCount - 1);
}

void LOROutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    // The dump may be asked for before Init has created the settings.
    if (!lorPrivData)
        return;
    const LORPrivData& lor = *lorPrivData;
    LogDebug(LOG_CHANNELOUT, "    filename     : %s\n", lor.filename.c_str());
    LogDebug(LOG_CHANNELOUT, "    fd           : %d\n", lor.fd);
    LogDebug(LOG_CHANNELOUT, "    port speed   : %d\n", lor.speed);
    LogDebug(LOG_CHANNELOUT, "    maxIntensity : %d\n", lor.maxIntensity);
    LogDebug(LOG_CHANNELOUT, "    lastHeartbeat: %lld\n", static_cast<long long>(lor.lastHeartbeat));
    LogDebug(LOG_CHANNELOUT, "    controllerOffset: %d\n", lor.controllerOffset);
}

class LORPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    LORPlugin() : NRPPlugins::Plugin("LOR") {}

    // Ownership of the new output passes to the caller.
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new LOROutput(startChannel, channelCount);
    }
};

// Unmangled through C linkage, so the library's entry point can be found by its plain name.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new LORPlugin();
}
