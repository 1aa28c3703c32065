// The plug-in library nrp-co-MCP23017: channels switching the outputs of an
// MCP23017 port expander.

#include "channeloutput/MCP23017.h"

#include <algorithm>
#include <string>

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "util/I2CUtils.h"

// Register addresses with IOCON.BANK = 0.
static constexpr int IODIRA = 0x00;
static constexpr int IODIRB = 0x01;
static constexpr int IOCON = 0x0A;
static constexpr int GPIOA = 0x12;
static constexpr int GPIOB = 0x13;
// Sequential addressing off: each write names its register.
static constexpr int IOCON_SEQOP = 0x20;

// The chip's address pins select one of these eight.
static constexpr int FIRST_ADDRESS = 0x20;
static constexpr int LAST_ADDRESS = 0x27;

// "00000101": bit 7 first.
static std::string bitsOf(unsigned byte) {
    std::string bits;
    for (int bit = 7; bit >= 0; bit--)
        bits += (byte >> bit) & 1 ? '1' : '0';
    return bits;
}

MCP23017Output::MCP23017Output(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "MCP23017Output::MCP23017Output(%u, %u)\n", startChannel, channelCount);
}

MCP23017Output::~MCP23017Output() {
    LogDebug(LOG_CHANNELOUT, "MCP23017Output::~MCP23017Output()\n");
}

// The address is checked before the device is opened, and the chip is set up only once it is open.
// Each failure returns 0; SendData relies on the open device, so it must follow a successful Init.
int MCP23017Output::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "MCP23017Output::Init(JSON)\n");
    ConfigEntry entry(config, "co-other.json", "the MCP23017 output", LOG_CHANNELOUT);
    deviceID = entry.Int("deviceID");
    if (!entry.valid())
        return 0;
    if (deviceID < FIRST_ADDRESS || deviceID > LAST_ADDRESS) {
        LogErr(LOG_CHANNELOUT, "Invalid MSCP23017 Address: %X\n", unsigned(deviceID));
        return 0;
    }
    i2c = std::make_unique<I2CUtils>(1, deviceID);
    if (!i2c->isOk()) {
        LogErr(LOG_CHANNELOUT, "Error opening I2C device for MCP23017 output\n");
        return 0;
    }
    // Comes first, so that the addressing mode is settled before the other registers are written.
    i2c->writeByteData(IOCON, IOCON_SEQOP);
    // A 0 bit makes a pin an output. The chip powers up with all pins as inputs, so without these
    // two writes the values from SendData would not drive them.
    i2c->writeByteData(IODIRA, 0);
    i2c->writeByteData(IODIRB, 0);
    return ChannelOutput::Init(std::move(config));
}

int MCP23017Output::Close() {
    LogDebug(LOG_CHANNELOUT, "MCP23017Output::Close()\n");
    return ChannelOutput::Close();
}

// Packs up to 16 channels into one byte for each port and writes both ports every frame, changed
// or not.
int MCP23017Output::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "MCP23017Output::SendData(%p)\n", channelData);
    // The chip has 16 outputs: further channels have no effect.
    int outputs = std::min(m_channelCount, 16);
    // Starting from 0 keeps the outputs low that have no channel when fewer than 16 are
    // configured.
    unsigned bytes[2] = { 0, 0 };
    for (int i = 0; i < outputs; i++) {
        // Any value but 0 switches the output on; there is no dimming. Channels 0 to 7 are bits 0
        // to 7 of port A, 8 to 15 those of port B. With channels 0, 2 and 9 on, the bytes are 0x05
        // and 0x02.
        if (channelData[i])
            bytes[i / 8] |= 1u << (i % 8);
    }
    LogExcess(LOG_CHANNELOUT, "Byte1: 0b%s, Byte2: 0b%s\n", bitsOf(bytes[0]).c_str(), bitsOf(bytes[1]).c_str());
    i2c->writeByteData(GPIOA, bytes[0]);
    i2c->writeByteData(GPIOB, bytes[1]);
    // The full count is returned even when channels past the sixteenth were ignored.
    return m_channelCount;
}

void MCP23017Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The end is inclusive, and the range covers all configured channels, not just the 16 in use.
    addRange(m_startChannel, m_startChannel + m_channelCount - 1);
}

void MCP23017Output::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "MCP23017Output::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    deviceID: %X\n", unsigned(deviceID));
    ChannelOutput::DumpConfig();
}

class MCP23017Plugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    MCP23017Plugin() : NRPPlugins::Plugin("MCP23017") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new MCP23017Output(startChannel, channelCount);
    }
};

// C linkage keeps this name findable in the loaded library; the caller gets a new object on each
// call.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new MCP23017Plugin();
}
