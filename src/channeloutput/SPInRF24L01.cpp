// The plug-in library nrp-co-SPInRF24L01: the radio link's settings and
// packets.

#include "channeloutput/SPInRF24L01.h"

#include <json/json.h>

#include <algorithm>

#include "Plugin.h"
#include "common.h"
#include "log.h"

namespace {
constexpr int PACKET_SIZE = 30;
constexpr int HIGHEST_CHANNEL = 125;
// Channels whose carriers lie in the band the FCC restricts.
constexpr int FIRST_RESTRICTED = 84;
constexpr int LAST_RESTRICTED = 100;
} // namespace

SPInRF24L01Output::SPInRF24L01Output(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
}

SPInRF24L01Output::~SPInRF24L01Output() = default;

// Checks the settings before storing them. A refused one returns 0 with radioSettings unset, and
// DumpConfig then leaves out the radio lines.
int SPInRF24L01Output::Init(Json::Value config) {
    ConfigEntry entry(config, "co-other.json", "the nRF24L01 output", LOG_CHANNELOUT);
    int speedSetting = entry.Int("speed", 0);
    bool hasChannel = entry.has("channel");
    int channel = entry.Int("channel", -1);
    if (!entry.valid())
        return 0;
    int speed;
    // The setting is not the stored code: 0 and 1 stand for themselves, but 2 is stored as 7, the
    // value DumpConfig compares with.
    switch (speedSetting) {
    case 0:
        speed = 0;
        break;
    case 1:
        speed = 1;
        break;
    case 2:
        speed = 7;
        break;
    default:
        LogErr(LOG_CHANNELOUT, "Invalid nRF speed '%d'\n", speedSetting);
        return 0;
    }
    // There is no default channel: a missing one is refused like one out of range and logged as
    // -1.
    if (!hasChannel || channel < 0 || channel > HIGHEST_CHANNEL) {
        LogErr(LOG_CHANNELOUT, "Invalid channel '%d'\n", hasChannel ? channel : -1);
        return 0;
    }
    // Only a warning, and both limits count: channels 84 to 100, or 2484 to 2500 MHz, are still
    // accepted.
    if (channel >= FIRST_RESTRICTED && channel <= LAST_RESTRICTED)
        LogWarn(LOG_CHANNELOUT, "FCC RESTRICTED FREQUENCY RANGE OF %dMHz\n", 2400 + channel);
    radioSettings = std::make_unique<RadioSettings>(RadioSettings{ speed, channel });
    return ChannelOutput::Init(std::move(config));
}

int SPInRF24L01Output::Close() {
    LogDebug(LOG_CHANNELOUT, "SPInRF24L01Output::Close\n");
    return ChannelOutput::Close();
}

// 70 channels make packets of 30, 30 and 10 bytes. With a count of 0 or less the loop does not run
// and the result is 0.
int SPInRF24L01Output::SendData(unsigned char* channelData) {
    for (int packet = 0, offset = 0; offset < m_channelCount; packet++, offset += PACKET_SIZE) {
        int size = std::min(PACKET_SIZE, m_channelCount - offset);
        LogDebug(LOG_CHANNELOUT, "Shipping off packet %d (offset: %d/%d, size: %d)\n", packet, offset,
                 m_channelCount, size);
    }
    return std::max(m_channelCount, 0);
}

void SPInRF24L01Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Both ends of the range are inclusive: start 0 with 512 channels reports 0 to 511.
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelCount - 1);
}

void SPInRF24L01Output::DumpConfig() {
    ChannelOutput::DumpConfig();
    if (!radioSettings)
        return;
    const char* rate = radioSettings->speed == 7 ? "2MBPS" : radioSettings->speed == 1 ? "1MBPS" : "250KBPS";
    LogDebug(LOG_CHANNELOUT, "    speed   : %s\n", rate);
    LogDebug(LOG_CHANNELOUT, "    channel : %d\n", radioSettings->channel);
}

class SPInRF24L01Plugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    SPInRF24L01Plugin() : NRPPlugins::Plugin("SPInRF24L01") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new SPInRF24L01Output(startChannel, channelCount);
    }
};

// C linkage keeps the symbol's name unmangled, so it can be looked up by name in the loaded
// library. The new object is handed over as a raw pointer, and nothing here deletes it.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new SPInRF24L01Plugin();
}
