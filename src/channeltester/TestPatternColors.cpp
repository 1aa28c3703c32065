// The colour list shared by the colour cycle and the colour chase.

#include "channeltester/TestPatternColors.h"

#include <cctype>

#include <json/json.h>

#include "common.h"
#include "log.h"

// Turns hexadecimal text into the byte list that the colour patterns step through. Init stores the
// text and the base Init then calls the derived SetupTest, which has to call ParseColors before it
// uses ColorAt, because the list is empty until then.
TestPatternColors::TestPatternColors(const std::string& name) : TestPatternBase(name) {
}

bool TestPatternColors::Init(const Json::Value& config) {
    ConfigEntry entry = ReadConfig(config);
    m_configChanged = false;
    Update(m_colorPattern, entry.Text("colorPattern"));
    return entry.valid() && TestPatternBase::Init(config);
}

bool TestPatternColors::ParseColors() {
    m_colors.clear();
    if (m_colorPattern.empty()) {
        LogErr(LOG_CHANNELOUT, "%s: the colour pattern is empty\n", m_name.c_str());
        return false;
    }
    // Checked first because std::stoi throws on text without a leading number and silently stops
    // at a bad second character.
    for (char digit : m_colorPattern) {
        if (!isxdigit(static_cast<unsigned char>(digit))) {
            LogErr(LOG_CHANNELOUT, "%s: colour pattern '%s' holds '%c', not a hexadecimal digit\n", m_name.c_str(),
                   ShortForLog(m_colorPattern).c_str(), digit);
            return false;
        }
    }
    // Two digits a byte; a last single digit is a byte of its own.
    for (size_t i = 0; i < m_colorPattern.size(); i += 2)
        m_colors.push_back(uint8_t(std::stoi(m_colorPattern.substr(i, 2), nullptr, 16)));
    // Pads the last colour with zeros: seven digits make 4 bytes, and (4 + 2) / 3 * 3 = 6 gives
    // two triples.
    m_colors.resize((m_colors.size() + 2) / 3 * 3, 0);
    m_colorCount = int(m_colors.size() / 3);
    m_patternOffset = 0;
    return true;
}

void TestPatternColors::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "TestPattern%s::DumpConfig\n", m_name.c_str());
    LogDebug(LOG_CHANNELOUT, "    colorPattern    : %s\n", m_colorPattern.c_str());
    LogDebug(LOG_CHANNELOUT, "    colorPatternSize: %d\n", m_colorCount);
    TestPatternBase::DumpConfig();
}
