// The fill.

#include "channeltester/RGBFill.h"

#include "common.h"
#include "log.h"

// Takes three byte values from the configuration and repeats them over the test values at set-up;
// with no CycleData of its own, the base then copies the same values on each frame.
TestPatternRGBFill::TestPatternRGBFill() : TestPatternBase("RGBFill") {
    LogExcess(LOG_CHANNELOUT, "TestPatternRGBFill::TestPatternRGBFill()\n");
}

TestPatternRGBFill::~TestPatternRGBFill() {
    LogExcess(LOG_CHANNELOUT, "TestPatternRGBFill::~TestPatternRGBFill()\n");
}

bool TestPatternRGBFill::Init(const Json::Value& config) {
    ConfigEntry entry = ReadConfig(config);
    // Cleared before the Update calls, which only ever set it; the base Init, run last, refills
    // the values when a colour or the channel set changed.
    m_configChanged = false;
    Update(m_color1, uint8_t(entry.Int("color1")));
    Update(m_color2, uint8_t(entry.Int("color2")));
    Update(m_color3, uint8_t(entry.Int("color3")));
    return entry.valid() && TestPatternBase::Init(config);
}

bool TestPatternRGBFill::SetupTest() {
    const uint8_t color[3] = { m_color1, m_color2, m_color3 };
    FillTriples([&color](int) { return color; });
    return TestPatternBase::SetupTest();
}

void TestPatternRGBFill::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "TestPatternRGBFill::DumpConfig\n");
    LogDebug(LOG_CHANNELOUT, "    color1 : %02x\n", m_color1);
    LogDebug(LOG_CHANNELOUT, "    color2 : %02x\n", m_color2);
    LogDebug(LOG_CHANNELOUT, "    color3 : %02x\n", m_color3);
    TestPatternBase::DumpConfig();
}
