// The single-channel chase.

#include "channeltester/SingleChase.h"

#include <cstring>

#include "common.h"
#include "log.h"

// Lights every chaseSize-th test value at set-up and shifts the row up by one at each step. Init
// stores the settings, the base Init calls SetupTest when they changed, and the base overlay calls
// CycleData when a step is due.
TestPatternSingleChase::TestPatternSingleChase() : TestPatternBase("SingleChase") {
    LogExcess(LOG_CHANNELOUT, "TestPatternSingleChase::TestPatternSingleChase()\n");
}

TestPatternSingleChase::~TestPatternSingleChase() {
    LogExcess(LOG_CHANNELOUT, "TestPatternSingleChase::~TestPatternSingleChase()\n");
}

bool TestPatternSingleChase::Init(const Json::Value& config) {
    ConfigEntry entry = ReadConfig(config);
    m_configChanged = false;
    Update(m_chaseSize, entry.Int("chaseSize"));
    Update(m_chaseValue, uint8_t(entry.Int("chaseValue")));
    return entry.valid() && TestPatternBase::Init(config);
}

bool TestPatternSingleChase::SetupTest() {
    // A lit channel re-enters at the start when the one `chaseSize` further
    // on was lit: that channel must be one of those under test.
    if (m_chaseSize < 1 || m_chaseSize >= m_channelCount) {
        // An empty channel set ends here too, as no size of 1 or more is below a count of 0; a
        // size of 0 would keep the loop below from advancing.
        LogErr(LOG_CHANNELOUT, "%s: a chase size of %d does not fit the %d channels of '%s'\n", m_name.c_str(),
               m_chaseSize, m_channelCount, ShortForLog(m_channelSet).c_str());
        return false;
    }
    memset(m_testData.get(), 0, m_channelCount);
    for (int channel = 0; channel < m_channelCount; channel += m_chaseSize)
        m_testData[channel] = m_chaseValue;
    return TestPatternBase::SetupTest();
}

void TestPatternSingleChase::CycleData() {
    memmove(m_testData.get() + 1, m_testData.get(), m_channelCount - 1);
    // With size 3 over 6 channels, lit 0 and 3 become 1 and 4, then 2 and 5; the next shift lights
    // 3, so 0 lights again.
    m_testData[0] = m_testData[m_chaseSize] == m_chaseValue ? m_chaseValue : 0;
}

void TestPatternSingleChase::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "TestPatternSingleChase::DumpConfig\n");
    LogDebug(LOG_CHANNELOUT, "    chaseSize   : %d\n", m_chaseSize);
    LogDebug(LOG_CHANNELOUT, "    chaseValue  : %d (0x%x)\n", m_chaseValue, m_chaseValue);
    TestPatternBase::DumpConfig();
}
