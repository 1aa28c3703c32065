// The base of every test pattern: configuration, the channel set, and the
// per-frame copy of the prepared test values.

#include "channeltester/TestPatternBase.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <json/json.h>

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

// A channel number as a channel set writes it: decimal digits only, since
// "-" separates the two ends. Numbers too large for a long long are held to
// it; the range is cut to the buffer later anyway.
bool ChannelNumber(std::string text, long long& number) {
    TrimWhiteSpace(text);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    errno = 0;
    number = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        number = LLONG_MAX;
    return true;
}

// 1-based channel number to 0-based offset; 0 stays 0.
long long Offset(long long channel) {
    return channel >= 1 ? channel - 1 : channel;
}

// The channels of the overlay model of that name, 0-based; false when there
// is no such model.
bool ModelChannels(const std::string& name, long long& first, long long& last) {
    std::lock_guard<std::mutex> models(PixelOverlayManager::INSTANCE.getModelsLock());
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(name);
    if (!model)
        return false;
    first = model->getStartChannel();
    last = first + model->getChannelCount() - 1;
    return true;
}

} // namespace

TestPatternBase::TestPatternBase(const std::string& name)
    : m_name(name), m_testData(new uint8_t[TEST_DATA_SIZE]()) {
    LogExcess(LOG_CHANNELOUT, "TestPatternBase::TestPatternBase()\n");
}

TestPatternBase::~TestPatternBase() {
    LogExcess(LOG_CHANNELOUT, "TestPatternBase::~TestPatternBase()\n");
}

ConfigEntry TestPatternBase::ReadConfig(const Json::Value& config) const {
    return ConfigEntry(config, "Test configuration", m_name, LOG_CHANNELOUT);
}

bool TestPatternBase::Init(const Json::Value& config) {
    ConfigEntry entry = ReadConfig(config);
    int cycleMS = entry.Int("cycleMS");
    std::string channelSet = entry.Text("channelSet");
    if (!entry.valid())
        return false;

    if (cycleMS != m_cycleMS) {
        m_cycleMS = cycleMS;
        m_nextCycleTime = GetTime() + int64_t(m_cycleMS) * 1000;
    }
    if (entry.has("channelSet")) {
        if (channelSet != m_channelSet) {
            m_channelSet = channelSet;
            SetChannelSet(channelSet);
            m_configChanged = true;
        }
    } else if (!m_channelSet.empty()) {
        m_channelSet.clear();
        m_channelRanges.clear();
        m_channelCount = 0;
        m_configChanged = true;
    }
    if ((m_configChanged || !m_isSetUp) && !SetupTest())
        return false;

    m_testEnabled = true;
    DumpConfig();
    return true;
}

void TestPatternBase::SetChannelSet(const std::string& channelSet) {
    // Past the last channel any output sends, a test lights nothing. A model
    // is taken with the channels it covers, held only to the buffer.
    long long limit = 8;
    for (const auto& [start, count] : GetOutputRanges(true))
        limit = std::max(limit, static_cast<long long>(start) + count - 1);

    m_channelRanges.clear();
    m_channelCount = 0;
    // What was left out of the set and why, for one log line.
    std::string notes;
    auto note = [&notes](const std::string& item, const char* why) {
        if (notes.size() < 300)
            notes += (notes.empty() ? "'" : "; '") + item + "' " + why;
    };
    // "," separates items as well as ";": the default channel range the test
    // descriptions offer lists the output ranges that way.
    std::string items = channelSet;
    std::replace(items.begin(), items.end(), ',', ';');
    for (std::string item : split(items, ';')) {
        TrimWhiteSpace(item);
        if (item.empty()) {
            note(item, "is empty");
            continue;
        }
        long long first = 0;
        long long last = 0;
        if (!ModelChannels(item, first, last)) {
            std::vector<std::string> ends = split(item, '-');
            if (ends.size() > 2 || !ChannelNumber(ends[0], first) ||
                (ends.size() == 2 && !ChannelNumber(ends[1], last))) {
                note(item, "is no channel, range of channels or model");
                continue;
            }
            first = Offset(first);
            last = std::min(ends.size() == 2 ? Offset(last) : first, limit);
        }
        if (const char* why = AddRange(first, last))
            note(item, why);
    }
    if (!notes.empty())
        LogWarn(LOG_CHANNELOUT, "Channel set '%s': %s\n", ShortForLog(channelSet).c_str(),
                ShortForLog(notes, 300).c_str());
}

const char* TestPatternBase::AddRange(long long first, long long last) {
    first = std::max(first, 0LL);
    last = std::min(last, static_cast<long long>(NRPD_MAX_CHANNELS) - 1);
    if (last < first)
        return "names no channel that an output sends";
    const char* why = nullptr;
    long long room = NRPD_MAX_CHANNELS - m_channelCount;
    if (last - first + 1 > room) {
        why = "is cut short: the test has all the channels it can hold";
        last = first + room - 1;
        if (last < first)
            return why;
    }
    m_channelRanges.emplace_back(int(first), int(last));
    m_channelCount += int(last - first + 1);
    return why;
}

bool TestPatternBase::SetupTest() {
    m_nextCycleTime = GetTime() + int64_t(m_cycleMS) * 1000;
    m_isSetUp = true;
    return true;
}

void TestPatternBase::FillTriples(const std::function<const uint8_t*(int)>& colorOf) {
    memset(m_testData.get(), 0, m_channelCount);
    for (int offset = 0, triple = 0; offset < m_channelCount; offset += 3, ++triple)
        memcpy(m_testData.get() + offset, colorOf(triple), 3);
}

bool TestPatternBase::OverlayTestData(unsigned char* channelData) {
    if (!m_testEnabled) {
        for (const auto& [first, last] : m_channelRanges)
            memset(channelData + first, 0, last - first + 1);
        return true;
    }
    const uint8_t* values = m_testData.get();
    for (const auto& [first, last] : m_channelRanges) {
        memcpy(channelData + first, values, last - first + 1);
        values += last - first + 1;
    }
    if (GetTime() >= m_nextCycleTime) {
        CycleData();
        m_nextCycleTime = GetTime() + int64_t(m_cycleMS) * 1000;
    }
    return true;
}

void TestPatternBase::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "TestPatternBase::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    cycleMS     : %d\n", m_cycleMS);
    LogDebug(LOG_CHANNELOUT, "    channelSet  : %s\n", m_channelSet.c_str());
    LogDebug(LOG_CHANNELOUT, "    channelCount: %d\n", m_channelCount);
    for (const auto& [first, last] : m_channelRanges)
        LogDebug(LOG_CHANNELOUT, "                : %d-%d\n", first + 1, last + 1);
}

void TestPatternBase::CycleData() {
}
