// The plug-in library nrp-co-USBRelay: "Bit" and "ICStation" relay boards.

#include "channeloutput/USBRelay.h"

#include <unistd.h>

#include <algorithm>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/serialutil.h"
#include "common.h"
#include "log.h"

// An ICStation board answers the query byte with its kind, and waits for the
// start byte before it takes relay bytes.
static constexpr unsigned char ICSTATION_QUERY = 0x50;
static constexpr unsigned char ICSTATION_START = 0x51;

// The constructor opens nothing. Until Init() succeeds, fd is -1 and relayBytes is empty;
// SendData() relies on Init() having sized that buffer for relayCount.
USBRelayOutput::USBRelayOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "USBRelayOutput::USBRelayOutput(%u, %u)\n", startChannel, channelCount);
}

USBRelayOutput::~USBRelayOutput() {
    LogDebug(LOG_CHANNELOUT, "USBRelayOutput::~USBRelayOutput()\n");
    // Close() sets fd to -1, so a destructor that runs after it does not pass on an old descriptor
    // number, which the system may have given to another file by then.
    SerialClose(fd);
}

int USBRelayOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "USBRelayOutput::Init(JSON)\n");
    ConfigEntry entry(config, "co-other.json", "the USB relay output", LOG_CHANNELOUT);
    std::string subType = entry.Text("subType");
    deviceName = entry.Text("device");
    // For a Bit board this count is final. An ICStation board's own answer can replace it in
    // probeICStation().
    relayCount = entry.Int("channelCount", 0, -1, NRPD_MAX_CHANNELS);
    if (!entry.valid())
        return 0;
    // The match is exact, including case. Any other text leaves relayType at RELAY_TYPE_NONE,
    // which the check below refuses together with an empty device.
    if (subType == "Bit")
        relayType = RELAY_TYPE_BIT;
    else if (subType == "ICStation")
        relayType = RELAY_TYPE_ICSTATION;
    if (deviceName.empty() || relayType == RELAY_TYPE_NONE) {
        LogErr(LOG_CHANNELOUT, "Invalid Config, missing device or invalid type\n");
        return 0;
    }
    std::string path;
    if (!SerialDevicePath(deviceName, path))
        return 0;
    // From here on deviceName holds the path that SerialDevicePath() produced; the open call and
    // the frame writes both use it.
    deviceName = path;

    LogInfo(LOG_CHANNELOUT, "Opening %s for USB Relay output\n", deviceName.c_str());
    fd = SerialOpenOutputPort(deviceName, 9600, "8N1");
    if (fd < 0)
        return 0;
    if (relayType == RELAY_TYPE_ICSTATION)
        probeICStation();
    // Sized only after the probe, because the probe can change relayCount. The division rounds up
    // so that a partly used last byte has room: 8 relays take 1 byte, 10 relays take (10 + 7) / 8
    // = 2.
    relayBytes.resize(relayCount > 0 ? (relayCount + 7) / 8 : 0);
    return ChannelOutput::Init(std::move(config));
}

void USBRelayOutput::probeICStation() {
    // The board needs a moment after the port opens, and another to answer.
    sleep(1);
    SerialWriteFrame(fd, &ICSTATION_QUERY, 1, deviceName);
    usleep(500000);
    unsigned char reply = 0;
    // No answer (0) and a read error (-1) both end up here. The configured relayCount then stays,
    // and a silent board does not make Init() fail.
    if (read(fd, &reply, 1) != 1) {
        LogWarn(LOG_CHANNELOUT, "Did not receive a response byte from ICstation relay, unable to confirm number of "
                                "relays.  Using configuration value from UI\n");
        return;
    }
    // The board's answer wins over the configuration, so SendData() and GetRequiredChannelRanges()
    // follow the real hardware: with a configured count of 4, a reply of 0xAC raises relayCount to
    // 8.
    switch (reply) {
    case 0xAB:
        LogInfo(LOG_CHANNELOUT, "Found a 4-channel ICStation relay module\n");
        relayCount = 4;
        break;
    case 0xAC:
        LogInfo(LOG_CHANNELOUT, "Found a 8-channel ICStation relay module\n");
        relayCount = 8;
        break;
    case 0xAD:
        LogInfo(LOG_CHANNELOUT, "Found a 2-channel ICStation relay module\n");
        relayCount = 2;
        break;
    default:
        LogWarn(LOG_CHANNELOUT,
                "Warning: ICStation USB Relay response of 0x%02x doesn't match known values.  Unable to detect "
                "number of relays.\n",
                reply);
        return;
    }
    SerialWriteFrame(fd, &ICSTATION_START, 1, deviceName);
}

int USBRelayOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "USBRelayOutput::Close()\n");
    SerialClose(fd);
    fd = -1;
    return ChannelOutput::Close();
}

int USBRelayOutput::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "USBRelayOutput::RawSendData(%p)\n", channelData);
    if (relayCount < 1)
        return relayCount;
    // The buffer is reused from frame to frame and the loop only sets bits. Without this clearing,
    // a relay that was on once would stay on.
    std::fill(relayBytes.begin(), relayBytes.end(), 0);
    for (int i = 0; i < relayCount; ++i) {
        // Any nonzero level switches a relay on, and the lowest bit is the first relay of its
        // byte. With 10 relays and channels 0, 3 and 9 nonzero, the bytes are 0x09 and 0x02.
        if (channelData[i])
            relayBytes[i / 8] |= 1 << (i % 8);
    }
    SerialWriteFrame(fd, relayBytes.data(), relayBytes.size(), deviceName);
    return relayCount;
}

void USBRelayOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // A board without relays reads no channels.
    if (relayCount < 1)
        return;
    // Both ends of the range are inclusive: start channel 100 with 8 relays gives 100 to 107.
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + relayCount - 1);
}

void USBRelayOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "USBRelayOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Device Filename   : %s\n", deviceName.c_str());
    LogDebug(LOG_CHANNELOUT, "    fd                : %d\n", fd);
    ChannelOutput::DumpConfig();
}

class USBRelayPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    USBRelayPlugin() : NRPPlugins::Plugin("USBRelay") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new USBRelayOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name in the
// loaded library. The object comes from new, and nothing here deletes it.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new USBRelayPlugin();
}
