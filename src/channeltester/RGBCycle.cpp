// The colour cycle.

#include "channeltester/RGBCycle.h"

#include "log.h"

// Fills all triples with the first colour at set-up and refills them with the next one whenever
// the base calls CycleData.
TestPatternRGBCycle::TestPatternRGBCycle() : TestPatternColors("RGBCycle") {
    LogExcess(LOG_CHANNELOUT, "TestPatternRGBCycle::TestPatternRGBCycle()\n");
}

TestPatternRGBCycle::~TestPatternRGBCycle() {
    LogExcess(LOG_CHANNELOUT, "TestPatternRGBCycle::~TestPatternRGBCycle()\n");
}

bool TestPatternRGBCycle::SetupTest() {
    if (!ParseColors())
        return false;
    FillTriples([this](int) { return ColorAt(0); });
    return TestPatternBase::SetupTest();
}

void TestPatternRGBCycle::CycleData() {
    // Offsets count bytes: nine bytes of colours give 0, 3, 6, then 0 again.
    m_patternOffset += 3;
    if (m_patternOffset >= int(m_colors.size()))
        m_patternOffset = 0;
    FillTriples([this](int) { return ColorAt(m_patternOffset); });
}
