// Tests of the nRF24L01 radio output, loaded from its plug-in library: the
// radio settings it takes and the packets it cuts each frame into.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/PluginOutputTest.h"

namespace {

using SPInRF24L01Test = PluginOutputTest;

std::string config(const std::string& settings, int channels = 10) {
    return R"({"type": "SPInRF24L01", "channelCount": )" + std::to_string(channels) + (settings.empty() ? "" : ", ") +
           settings + "}";
}

// Channels 0-125 only; those in the FCC's restricted range are accepted
// with a warning naming the carrier.
TEST_F(SPInRF24L01Test, RadioSettingsAreChecked) {
    struct Case {
        const char* settings;
        int result;
        const char* message;
    };
    const Case cases[] = {
        { R"("channel": 90)", 1, "FCC RESTRICTED FREQUENCY RANGE OF 2490MHz" },
        { R"("channel": 84)", 1, "FCC RESTRICTED FREQUENCY RANGE OF 2484MHz" },
        { R"("channel": 126)", 0, "Invalid channel '126'" },
        { R"("channel": -1)", 0, "Invalid channel '-1'" },
        { R"("speed": 1)", 0, "Invalid channel '-1'" },
        { R"("channel": 5, "speed": 3)", 0, "Invalid nRF speed '3'" },
        { R"("channel": "five")", 0, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(start("SPInRF24L01", config(c.settings)), c.result);
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << LogText();
        }
    }
    EXPECT_FALSE(logged("FCC RESTRICTED FREQUENCY RANGE OF 2483MHz"));
}

// The data rate shows in the configuration dump.
TEST_F(SPInRF24L01Test, SpeedSettingGivesTheDataRate) {
    const std::pair<const char*, const char*> cases[] = {
        { "", "    speed   : 250KBPS" },
        { R"("speed": 0,)", "    speed   : 250KBPS" },
        { R"("speed": 1,)", "    speed   : 1MBPS" },
        { R"("speed": 2,)", "    speed   : 2MBPS" },
    };
    for (const auto& [speed, line] : cases) {
        SCOPED_TRACE(speed);
        ASSERT_EQ(start("SPInRF24L01", config(std::string(speed) + R"( "channel": 7)")), 1);
        output->DumpConfig();
        EXPECT_EQ(LogMessages().back(), "    channel : 7");
        EXPECT_TRUE(logged(line));
    }
}

// Each frame is cut into 30-byte packets, the last one shorter.
TEST_F(SPInRF24L01Test, FramesAreCutIntoPackets) {
    const std::pair<int, std::vector<std::string>> cases[] = {
        { 65,
          { "Shipping off packet 0 (offset: 0/65, size: 30)", "Shipping off packet 1 (offset: 30/65, size: 30)",
            "Shipping off packet 2 (offset: 60/65, size: 5)" } },
        { 60, { "Shipping off packet 0 (offset: 0/60, size: 30)", "Shipping off packet 1 (offset: 30/60, size: 30)" } },
        { 0, {} },
    };
    for (const auto& [channels, packets] : cases) {
        SCOPED_TRACE(channels);
        ASSERT_EQ(start("SPInRF24L01", config(R"("channel": 7)", channels)), 1);
        std::vector<uint8_t> frame(size_t(channels) + 1, 0x33);
        size_t before = LogMessages().size();
        EXPECT_EQ(output->SendData(frame.data()), channels);
        std::vector<std::string> messages = LogMessages();
        EXPECT_EQ(std::vector<std::string>(messages.begin() + long(before), messages.end()), packets);
    }
}

} // namespace
