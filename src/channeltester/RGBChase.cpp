// The colour chase.

#include "channeltester/RGBChase.h"

#include <cstring>

#include "common.h"
#include "log.h"

TestPatternRGBChase::TestPatternRGBChase() : TestPatternColors("RGBChase") {
    LogExcess(LOG_CHANNELOUT, "TestPatternRGBChase::TestPatternRGBChase()\n");
}

TestPatternRGBChase::~TestPatternRGBChase() {
    LogExcess(LOG_CHANNELOUT, "TestPatternRGBChase::~TestPatternRGBChase()\n");
}

bool TestPatternRGBChase::SetupTest() {
    if (m_channelCount == 0) {
        LogErr(LOG_CHANNELOUT, "%s: the channel set '%s' names no channel to chase over\n", m_name.c_str(),
               ShortForLog(m_channelSet).c_str());
        return false;
    }
    if (!ParseColors())
        return false;
    // A step moves all but the first triple's worth of values: it needs two
    // triples at least, which the spare bytes of the test values hold.
    if (m_channelCount <= 5)
        m_channelCount = 6;
    FillTriples([this](int triple) { return ColorAt(triple % m_colorCount * 3); });
    return TestPatternBase::SetupTest();
}

void TestPatternRGBChase::CycleData() {
    memmove(m_testData.get() + 3, m_testData.get(), m_channelCount - 3);
    m_patternOffset -= 3;
    if (m_patternOffset < 0)
        m_patternOffset = int(m_colors.size()) - 3;
    memcpy(m_testData.get(), ColorAt(m_patternOffset), 3);
}
