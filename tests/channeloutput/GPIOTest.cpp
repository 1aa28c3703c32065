// The GPIO pin output: what it does to its pin at start and for each channel
// value in every mode, on a recording pin table and on a header pin of the
// simulated board.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "Plugin.h"
#include "Plugins.h"
#include "channeloutput/GPIO.h"
#include "channeloutput/GPIO595.h"
#include "channeloutput/MCP23017.h"
#include "channeloutput/PCA9685.h"
#include "channeloutput/RecordingPins.h"
#include "common.h"
#include "support/SimulatedBoard.h"
#include "util/BBBUtils.h"

namespace {

// Checks a single-pin output by the calls it makes on a recording pin table, then by the files and
// register words it leaves on a simulated BeagleBone, and last checks that plug-in libraries
// create the expected output classes. In the recording tests, start builds the output from a JSON
// entry and runs Init, SendData is fed channel values, and the recorded calls are compared in
// order. The record grows until forget is called, so a test clears it between the start-up calls
// and those of the frames.
constexpr int PIN = 17;
constexpr int PWM_PIN = 18;

class GPIOOutputTest : public RecordingPinsTest {
protected:
    void SetUp() override {
        RecordingPinsTest::SetUp();
        // Both pins exist in the table, but only those in the second list can do PWM, which is
        // what makes a PWM entry for pin 17 fail.
        pins = &usePins({ PIN, PWM_PIN }, { PWM_PIN });
    }
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        RecordingPinsTest::TearDown();
    }

    // The first channel is 4, so a range that wrongly began at 0 would show. Assigning the new
    // output destroys the one from an earlier call before Init runs.
    int start(const std::string& config, unsigned channelCount = 1) {
        output = std::make_unique<GPIOOutput>(4, channelCount);
        return output->Init(LoadJsonFromString(config));
    }

    RecordingPinTable* pins = nullptr;
    std::unique_ptr<GPIOOutput> output;
};

TEST_F(GPIOOutputTest, EachModeStartsOffAndDrivesThePinFromTheChannel) {
    struct Case {
        const char* config;
        std::vector<PinCall> start;
        // For channel values 0, 1 and 255.
        std::vector<PinCall> sends;
    };
    // PWM values are the channel times 100 on a scale of 25500: channel 1 gives 100 and 255 gives
    // 25500. Inverted they are taken from 25500, so channel 1 gives 25400 and the off state at
    // start is 25500. Without PWM any non-zero channel is on, so 1 and 255 set the same level.
    const Case cases[] = {
        { R"({"gpio": 17})",
          { { PIN, "config gpio out" }, { PIN, "set", 0 } },
          { { PIN, "set", 0 }, { PIN, "set", 1 }, { PIN, "set", 1 } } },
        { R"({"gpio": 17, "invert": 1})",
          { { PIN, "config gpio out" }, { PIN, "set", 1 } },
          { { PIN, "set", 1 }, { PIN, "set", 0 }, { PIN, "set", 0 } } },
        { R"({"gpio": 18, "pwm": 1})",
          { { PWM_PIN, "setupPWM", 25500 }, { PWM_PIN, "pwm", 0 } },
          { { PWM_PIN, "pwm", 0 }, { PWM_PIN, "pwm", 100 }, { PWM_PIN, "pwm", 25500 } } },
        { R"({"gpio": 18, "pwm": 1, "invert": 1})",
          { { PWM_PIN, "setupPWM", 25500 }, { PWM_PIN, "pwm", 25500 } },
          { { PWM_PIN, "pwm", 25500 }, { PWM_PIN, "pwm", 25400 }, { PWM_PIN, "pwm", 0 } } },
        // The older key alone still selects PWM.
        { R"({"gpio": 18, "softPWM": 1})",
          { { PWM_PIN, "setupPWM", 25500 }, { PWM_PIN, "pwm", 0 } },
          { { PWM_PIN, "pwm", 0 }, { PWM_PIN, "pwm", 100 }, { PWM_PIN, "pwm", 25500 } } },
        // The newer key wins, whatever the order in the entry.
        { R"({"pwm": 0, "gpio": 18, "softPWM": 1})",
          { { PWM_PIN, "config gpio out" }, { PWM_PIN, "set", 0 } },
          { { PWM_PIN, "set", 0 }, { PWM_PIN, "set", 1 }, { PWM_PIN, "set", 1 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        pins->forget();
        ASSERT_EQ(start(c.config), 1) << LogText();
        EXPECT_EQ(pins->calls(), c.start);
        pins->forget();
        for (unsigned char value : { 0, 1, 255 }) {
            unsigned char channel = value;
            EXPECT_EQ(output->SendData(&channel), 1);
        }
        EXPECT_EQ(pins->calls(), c.sends);
        output->Close();
    }
}

TEST_F(GPIOOutputTest, ReadsOnlyItsFirstChannelWhateverTheCount) {
    ASSERT_EQ(start(R"({"gpio": 17})", 3), 1) << LogText();
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // The range counts channels of the whole frame and stays at one channel despite the count of
    // 3. SendData still returns that count.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 4, 4 } }));

    pins->forget();
    // The pointer handed to SendData is at the output's own first channel. Only that one is 0, so
    // a pin set to 1 would mean a later channel had been read.
    std::vector<unsigned char> frame = { 0, 255, 255 };
    EXPECT_EQ(output->SendData(frame.data()), 3);
    EXPECT_EQ(pins->calls(), (std::vector<PinCall>{ { PIN, "set", 0 } }));
}

TEST_F(GPIOOutputTest, RefusesEntriesWithoutAUsablePinAndTouchesNothing) {
    struct Case {
        const char* config;
        const char* message;
    };
    const Case cases[] = {
        { R"({"gpio": 99})", "GPIO Pin not configured" },
        // No "gpio" is GPIO 0, which this board lacks.
        { R"({})", "GPIO Pin not configured" },
        { R"({"gpio": 17, "pwm": 1})", "GPIO Pin does now support PWM" },
        { R"({"gpio": "seventeen"})",
          R"(co-other.json: the GPIO output "gpio" is "seventeen", not a whole number; skipping it)" },
        { R"({"gpio": -17})", R"(co-other.json: the GPIO output "gpio" is -17, outside 0 to 2147483647; skipping it)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(start(c.config), 0);
        EXPECT_TRUE(logged(c.message)) << LogText();
        // The record is not cleared between cases, so it has to stay empty through all of them: an
        // entry is refused before its pin is configured or set.
        EXPECT_EQ(pins->calls(), std::vector<PinCall>{});
    }
}

// The board's own pin table, given back when the test ends.
class GPIOOutputBoardTest : public LoggedTest {
protected:
    // Resetting the pins here rather than at the end of the test body makes it happen even when an
    // ASSERT leaves the test early.
    void TearDown() override {
        PinCapabilities::InitGPIO("NRPD", nullptr);
        LoggedTest::TearDown();
    }
};

TEST_F(GPIOOutputBoardTest, AHeaderPinIsMultiplexedAsGPIOAndSwitchedThroughItsBankRegisters) {
    SimulatedBoard board;
    ASSERT_TRUE(board.makeMemory());
    // Device-tree strings end in a NUL byte, which is added by hand here. The board's files are
    // written before the pin provider is made.
    board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
    // P9-12 is GPIO 60, bit 28 of bank 1; the kernel has exported it.
    board.write("/sys/class/gpio/gpio60/direction", "");
    board.write("/sys/devices/platform/ocp/ocp:P9_12_pinmux/state", "");
    // GPIO 60 is 1 * 32 + 28, hence bank 1, whose registers start at 0x4804C000. Offset 0x190
    // clears and 0x194 sets the output bits written as 1, leaving the bank's other pins alone.
    const off_t clearWord = 0x4804C000 + 0x190;
    const off_t setWord = 0x4804C000 + 0x194;
    const uint32_t bit = 1u << 28;
    PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());

    GPIOOutput output(0, 1);
    ASSERT_EQ(output.Init(LoadJsonFromString(R"({"gpio": 60})")), 1);
    EXPECT_EQ(board.read("/sys/devices/platform/ocp/ocp:P9_12_pinmux/state"), "gpio\n");
    EXPECT_EQ(board.read("/sys/class/gpio/gpio60/direction"), "out\n");
    // Off at start.
    EXPECT_EQ(board.memoryWord(clearWord), bit);
    EXPECT_EQ(board.memoryWord(setWord), 0u);

    // The simulated words keep what was last written, unlike the real registers' effect on a pin.
    // Zeroing the clear word lets the next check show that switching on writes the set word alone.
    board.setMemoryWord(clearWord, 0);
    unsigned char channel = 200;
    output.SendData(&channel);
    EXPECT_EQ(board.memoryWord(setWord), bit);
    EXPECT_EQ(board.memoryWord(clearWord), 0u);
    channel = 0;
    output.SendData(&channel);
    EXPECT_EQ(board.memoryWord(clearWord), bit);
    output.Close();
}

TEST(PinAndChipOutputPluginsTest, EachLibraryMakesItsOutput) {
    struct Case {
        const char* type;
        bool (*isItsOutput)(ChannelOutput*);
    };
    const Case cases[] = {
        { "GPIO", [](ChannelOutput* o) { return dynamic_cast<GPIOOutput*>(o) != nullptr; } },
        { "GPIO595", [](ChannelOutput* o) { return dynamic_cast<GPIO595Output*>(o) != nullptr; } },
        { "MCP23017", [](ChannelOutput* o) { return dynamic_cast<MCP23017Output*>(o) != nullptr; } },
        { "PCA9685", [](ChannelOutput* o) { return dynamic_cast<PCA9685Output*>(o) != nullptr; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The cast gives null both for a library that was not found and for a plug-in that makes
        // no channel outputs, so the one check covers both.
        auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin(c.type, std::string("nrp-co-") + c.type));
        ASSERT_NE(plugin, nullptr);
        // The test owns the created output, which is destroyed at the end of each round and so
        // before Cleanup. Init is not called, since only the class matters, and a null output
        // fails the cast in isItsOutput.
        std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(0, 16));
        EXPECT_TRUE(c.isItsOutput(output.get()));
    }
    PluginManager::INSTANCE.Cleanup();
}

} // namespace
