// The plug-in library nrp-co-Debug: the debug output and its plug-in.

#include "channeloutput/DebugOutput.h"

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"

DebugOutput::DebugOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "DebugOutput::DebugOutput(%u, %u)\n", startChannel, channelCount);
}

DebugOutput::~DebugOutput() {
    LogDebug(LOG_CHANNELOUT, "DebugOutput::~DebugOutput()\n");
}

int DebugOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "DebugOutput::Init()\n");
    // The config is this method's own copy and is not used again, so it can be moved on to the
    // base class.
    return ChannelOutput::Init(std::move(config));
}

int DebugOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "DebugOutput::Close()\n");
    return ChannelOutput::Close();
}

// Writes the whole block to the log as a hex dump and reports all its channels as handled.
int DebugOutput::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "DebugOutput::RawSendData(%p)\n", channelData);
    HexDump("DebugOutput::RawSendData", channelData, m_channelCount, LOG_CHANNELOUT);
    return m_channelCount;
}

void DebugOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    // Both ends are inclusive, hence the -1: a start of 0 with 512 channels asks for 0 to 511.
    addRange(first, first + m_channelCount - 1);
}

void DebugOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "DebugOutput::DumpConfig()\n");
    ChannelOutput::DumpConfig();
}

class DebugPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    DebugPlugin() : NRPPlugins::Plugin("Debug") {}

    // The plug-in keeps no pointer to the new output, so it belongs to the caller.
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new DebugOutput(startChannel, channelCount);
    }
};

// C linkage keeps the name unmangled, so the function can be looked up by name in the loaded
// library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new DebugPlugin();
}
