// The output tester.

#include "channeltester/OutputTester.h"

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"

// Hands the channel buffer to the outputs so that they draw test images, then lets the base write
// its channel set and decide when CycleData advances the count; a new count therefore reaches the
// outputs one frame later.
OutputTester::OutputTester() {
    LogExcess(LOG_CHANNELOUT, "OutputTester::OutputTester()\n");
}

OutputTester::~OutputTester() {
    LogExcess(LOG_CHANNELOUT, "OutputTester::~OutputTester()\n");
}

bool OutputTester::Init(const Json::Value& config) {
    ConfigEntry entry = ReadConfig(config);
    // Emptied on each Init so that a new configuration replaces the earlier choice instead of
    // adding to it.
    m_outputTypes.clear();
    m_testType = entry.Int("type");
    std::string outputs = entry.Text("outputs");
    if (!outputs.empty() && outputs != "--ALL--")
        m_outputTypes.insert(outputs);
    return entry.valid() && TestPatternBase::Init(config);
}

bool OutputTester::OverlayTestData(unsigned char* channelData) {
    if (m_testEnabled)
        OverlayOutputTestData(m_outputTypes, channelData, m_cycleCount, m_testType);
    return TestPatternBase::OverlayTestData(channelData);
}

void OutputTester::CycleData() {
    m_cycleCount++;
}

void OutputTester::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "OutputTester::DumpConfig\n");
    LogDebug(LOG_CHANNELOUT, "    testType     : %d\n", m_testType);
    TestPatternBase::DumpConfig();
}
