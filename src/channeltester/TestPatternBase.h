#pragma once
// The base of every test pattern: the interval between steps, the channels
// under test and a buffer of test values prepared in advance, copied over
// those channels on every output frame. Each pattern only decides what goes
// into that buffer when it is reset and at each step.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channeloutput/ChannelOutput.h"

namespace Json {
class Value;
}
class ConfigEntry;

class TestPatternBase {
public:
    // One test value per channel of the channel buffer, and spare bytes for a
    // last colour triple that reaches past the channels under test and for
    // the single chase's look at the byte after them.
    static constexpr int TEST_DATA_SIZE = NRPD_MAX_CHANNELS + 4;

    explicit TestPatternBase(const std::string& name = "basePattern");
    virtual ~TestPatternBase();

    TestPatternBase(const TestPatternBase&) = delete;
    TestPatternBase& operator=(const TestPatternBase&) = delete;

    // Reads a JSON test configuration, resets the pattern when it changed in
    // a way that needs it and switches the output on. False, with a log line
    // saying why, when the pattern cannot work with it.
    virtual bool Init(const Json::Value& config);
    // Writes the test values (zeros while switched off) over the channels
    // under test and steps the pattern when a step is due; once per frame.
    virtual bool OverlayTestData(unsigned char* channelData);

    const std::string& GetName() const { return m_name; }
    // From the next frame on, zeros go over the channels under test.
    void DisableTest() { m_testEnabled = false; }

protected:
    // Refills the test values from the configuration; false, with a log
    // line, when the pattern cannot work with it.
    virtual bool SetupTest();
    virtual void DumpConfig();
    // One step of the pattern.
    virtual void CycleData();

    // Every member Init reads its keys through this, so a key of the wrong
    // type is refused the same way for every pattern.
    ConfigEntry ReadConfig(const Json::Value& config) const;
    // Stores a changed value and notes that the pattern needs a reset.
    template <typename T>
    void Update(T& member, const T& value) {
        if (member != value) {
            member = value;
            m_configChanged = true;
        }
    }
    // Zeroes the values of the channels under test, then writes whole colour
    // triples from the start while a triple starts below the channel count;
    // `colorOf(k)` gives the three bytes of triple k.
    void FillTriples(const std::function<const uint8_t*(int)>& colorOf);

    std::string m_name;
    bool m_testEnabled = false;
    std::unique_ptr<uint8_t[]> m_testData;
    int64_t m_nextCycleTime = 0;
    int m_cycleMS = 0;
    std::string m_channelSet;
    int m_channelCount = 0;
    bool m_configChanged = false;
    std::vector<std::pair<int, int>> m_channelRanges;

private:
    void SetChannelSet(const std::string& channelSet);
    // Appends first-last (0-based, inclusive), cut to the channel buffer and
    // to what the test values can hold. Why it was cut or left out, else null.
    const char* AddRange(long long first, long long last);

    // Set once a reset has succeeded: a pattern never runs on values that no
    // reset checked, even when its first configuration changed nothing.
    bool m_isSetUp = false;
};
