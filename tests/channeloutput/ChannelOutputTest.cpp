// Tests of the channel-output base class: its configuration (type, channel
// count, the "gpios" pins it drives) and the legacy CSV form.

#include "channeloutput/ChannelOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "support/TestFiles.h"
#include "util/GPIOUtils.h"

namespace {

// Every configPin and setValue made on the board's pins, in order.
std::vector<std::string> pinCalls;

// Fake pin that appends the text of each configPin and setValue call to pinCalls, so a test can
// compare the order of calls as well as their values. The other overrides return fixed answers and
// record nothing.
class RecordingPin : public PinCapabilities {
public:
    explicit RecordingPin(const std::string& pinName) : PinCapabilities(pinName, 0) {}

    // The method is const in the base class, which is why the record lives in a namespace-scope
    // vector and not in a member.
    int configPin(const std::string& mode, bool directionOut) const override {
        pinCalls.push_back(name + " config '" + mode + "' " + (directionOut ? "out" : "in"));
        return 0;
    }
    bool getValue() const override { return false; }
    void setValue(bool value) const override { pinCalls.push_back(name + " set " + (value ? "1" : "0")); }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }
};

// A board with the one pin P9-12.
class RecordingProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    // An unknown name yields NULL_PIN_INSTANCE, which is not a RecordingPin, so nothing reaches
    // pinCalls for it. The cast makes the conditional a base-class reference to the member itself.
    const PinCapabilities& getPinByName(const std::string& name) override {
        return name == pin.name ? static_cast<const PinCapabilities&>(pin) : NULL_PIN_INSTANCE;
    }

private:
    RecordingPin pin{ "P9-12" };
};

// Smallest concrete subclass: the overrides do nothing, so what the tests see comes from the base
// class's Init and ConvertToCSV.
class PlainOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int SendData(unsigned char* channelData) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {}
};

class ChannelOutputTest : public LoggedTest {
protected:
    // The calls are cleared after the provider is installed, so a test starts from an empty
    // record. The old log level is saved before debug is set, because the tests compare messages
    // that a higher threshold could hide.
    void SetUp() override {
        LoggedTest::SetUp();
        PinCapabilities::InitGPIO("test", new RecordingProvider());
        pinCalls.clear();
        savedLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    }
    // The log level is global, so leaving it at debug would change what later tests log.
    void TearDown() override {
        LOG_CHANNELOUT.level = savedLevel;
        PinCapabilities::InitGPIO("test", nullptr);
        LoggedTest::TearDown();
    }

    // Compares whole messages; to match a part of one, search LogText() instead.
    bool logged(const std::string& message) const {
        auto messages = LogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    int savedLevel = LOG_LEVEL_INFO;
};

TEST_F(ChannelOutputTest, InitWithoutBaseTakesTheTypeAndDumpsTheConfiguration) {
    // The start is zero-based, so 99 is dumped as 100. The count comes from the constructor too:
    // the dump shows 0 for -1, not the 5 in the JSON.
    PlainOutput output(99, static_cast<unsigned int>(-1));
    EXPECT_EQ(output.Init(LoadJsonFromString(R"({"type": "Probe", "channelCount": 5})")), 1);
    std::vector<std::string> expected = {
        "ChannelOutput::Init(JSON)",          "ChannelOutput::DumpConfig()", "    Output Type      : Probe",
        "    Start Channel    : 100",         // shown 1-based
        "    Channel Count    : 0",           // -1 means none
    };
    // The whole log is compared, so one extra or reordered line fails the test.
    EXPECT_EQ(LogMessages(), expected);
    EXPECT_TRUE(pinCalls.empty());
}

// One "gpios" entry, the pin calls it must cause in order, and the message it must log; a null
// error means no "Invalid pin" line may appear.
struct GpioCase {
    const char* gpio;
    std::vector<std::string> calls;
    const char* error;
};

TEST_F(ChannelOutputTest, GpiosAreConfiguredAndMistakesOnlyLogged) {
    // The order of checks shows in the calls: a bad value is found after the pin is configured, so
    // the config call remains, while a bad direction leaves the pin untouched.
    const GpioCase cases[] = {
        { R"({"pin": "P9-12", "mode": "gpio", "direction": "out", "value": 1})",
          { "P9-12 config 'gpio' out", "P9-12 set 1" }, nullptr },
        { R"({"pin": "P9-12", "mode": "gpio_pd", "direction": "in", "value": 0})",
          { "P9-12 config 'gpio_pd' in", "P9-12 set 0" }, nullptr },
        { R"({"pin": "P9-12", "mode": "gpio_pu", "direction": "in"})", { "P9-12 config 'gpio_pu' in" }, nullptr },
        { R"({"pin": "P9-12", "mode": "gpio", "direction": "out", "value": 2})", { "P9-12 config 'gpio' out" },
          "Invalid pin value of '2' on GPIO pin P9-12" },
        { R"({"pin": "P9-12", "mode": "gpio", "direction": "out", "value": "high"})", { "P9-12 config 'gpio' out" },
          "Invalid pin value of 'high' on GPIO pin P9-12" },
        { R"({"pin": "P9-12", "mode": "gpio", "direction": "up", "value": 1})", {},
          "Invalid pin direction of 'up' on GPIO pin P9-12" },
        // Other modes are set as outputs; direction and value do not count.
        { R"({"pin": "P9-12", "mode": "pwm", "direction": "in", "value": 1})", { "P9-12 config 'pwm' out" }, nullptr },
        { R"({"pin": "P9-12", "mode": ""})", { "P9-12 config '' out" }, nullptr },
        { R"({"pin": "P9-12", "direction": "out", "value": 1})", {}, nullptr },
        // A pin the board does not have does nothing at all.
        { R"({"pin": "P0-99", "mode": "gpio", "direction": "out", "value": 1})", {}, nullptr },
    };
    for (const GpioCase& c : cases) {
        SCOPED_TRACE(c.gpio);
        pinCalls.clear();
        // The log is pointed elsewhere before its file is removed, then back, so LogText() holds
        // this case alone. Otherwise the "Invalid pin" line of the value 2 case would fail the
        // "pwm" case, which expects none.
        SetLogFile("");
        std::remove(LogPath().c_str());
        SetLogFile(LogPath().c_str());
        Json::Value config = LoadJsonFromString(R"({"type": "Probe", "base": {"gpios": []}})");
        config["base"]["gpios"].append(LoadJsonFromString(c.gpio));
        PlainOutput output(0, 10);
        // Init still returns 1 for a faulty entry.
        EXPECT_EQ(output.Init(config), 1);
        EXPECT_EQ(pinCalls, c.calls);
        if (c.error) {
            EXPECT_TRUE(logged(c.error)) << LogText();
        }
        // Works both ways: a case with an error must log "Invalid pin", and a case without one
        // must not.
        EXPECT_EQ(LogText().find("Invalid pin") != std::string::npos, c.error != nullptr) << LogText();
    }
}

TEST_F(ChannelOutputTest, GpiosOfSeveralPinsAreAllApplied) {
    PlainOutput output(0, 1);
    output.Init(LoadJsonFromString(R"({"type": "Probe", "base": {"gpios": [
        {"pin": "P9-12", "mode": "gpio", "direction": "out", "value": 0},
        {"pin": "P9-12", "mode": "gpio", "direction": "sideways"},
        {"pin": "P9-12", "mode": "gpio", "direction": "out", "value": 1}]}})"));
    // Three entries give four calls: the "sideways" entry in the middle adds none and does not
    // stop the one after it.
    std::vector<std::string> expected = { "P9-12 config 'gpio' out", "P9-12 set 0", "P9-12 config 'gpio' out",
                                          "P9-12 set 1" };
    EXPECT_EQ(pinCalls, expected);
}

TEST(ChannelOutputCSVTest, LegacyLineListsTheMainKeysThenEveryMember) {
    // The line is enabled, type, start channel, channel count, then the members sorted by name as
    // key=value pairs joined by semicolons. A missing "enabled" becomes 0, a missing start or
    // count becomes 1, and a configuration without a type, or one that is not an object, gives an
    // empty string.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"type": "X", "enabled": 1})", "1,X,1,1,enabled=1;type=X" },
        { R"({"type": "Y", "startChannel": 5, "channelCount": 10, "zone": [1, 2]})",
          "0,Y,5,10,channelCount=10;startChannel=5;type=Y;zone=[1,2]" },
        { R"({"enabled": 1})", "" },
        { "[1, 2]", "" },
    };
    for (const auto& [json, csv] : cases) {
        SCOPED_TRACE(json);
        Json::Value config = LoadJsonFromString(json);
        PlainOutput output(0, 1);
        EXPECT_EQ(output.ConvertToCSV(config), csv);
        // The free function must give the same line as the member.
        EXPECT_EQ(ChannelOutputJSON2CSV(config), csv);
    }
}

}
