#pragma once
// What the channel tester's tests share: two probe outputs that can show
// test images of their own, "Probe" on channels 1-256 and "Other" on
// 257-512 (loaded from a temporary installation root, like every output), a
// channel buffer of exactly the channel count so that a write outside it is
// caught, and ways to read channels back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "Plugins.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/ChannelTester.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/ProbeEvents.h"
#include "support/TestFiles.h"

class TesterTest : public LoggedTest {
protected:
    // What the buffer holds where no test wrote.
    static constexpr uint8_t BACKGROUND = 0x11;

    void SetUp() override {
        LoggedTest::SetUp();
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        std::ofstream(ConfigPath()) << R"({"channelOutputs": [
            {"type": "TestProbe", "enabled": 1, "name": "Probe", "startChannel": 1, "channelCount": 256,
             "testing": true},
            {"type": "TestProbe", "enabled": 1, "name": "Other", "startChannel": 257, "channelCount": 256,
             "testing": true}]})";
        SetSetting("PresetControlChannel", 0);
        InitializeChannelOutputs();
        TakeProbeEvents();
        savedLevel = LOG_CHANNELOUT.level;
        buffer.assign(NRPD_MAX_CHANNELS, BACKGROUND);
    }
    void TearDown() override {
        ChannelTester::INSTANCE.SetupTest(Config(R"({"enabled": 0})"));
        LOG_CHANNELOUT.level = savedLevel;
        CloseChannelOutputs();
        PluginManager::INSTANCE.Cleanup();
        std::filesystem::remove(ConfigPath());
        LoggedTest::TearDown();
    }

    static std::string ConfigPath() { return getNRPMediaDir("/config/channeloutputs.json"); }
    static Json::Value Config(const std::string& text) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(text, config)) << text;
        return config;
    }

    // Channels first to first + count - 1 (1-based) as upper-case hex.
    std::string Hex(int first, int count) const {
        std::string text;
        for (int channel = first - 1; channel < first - 1 + count; ++channel) {
            char byte[3];
            snprintf(byte, sizeof(byte), "%02X", buffer[channel]);
            text += byte;
        }
        return text;
    }
    // The runs of channels (1-based, inclusive) that differ from the background.
    std::vector<std::pair<int, int>> Written() const {
        std::vector<std::pair<int, int>> runs;
        for (int channel = 0; channel < NRPD_MAX_CHANNELS; ++channel) {
            if (buffer[channel] == BACKGROUND)
                continue;
            if (!runs.empty() && runs.back().second == channel)
                runs.back().second = channel + 1;
            else
                runs.emplace_back(channel + 1, channel + 1);
        }
        return runs;
    }

    bool Logged(const std::string& message) const {
        for (const std::string& line : LogMessages()) {
            if (line == message)
                return true;
        }
        return false;
    }
    int CountLogged(const std::string& message) const {
        int count = 0;
        for (const std::string& line : LogMessages())
            count += line == message;
        return count;
    }

    std::vector<uint8_t> buffer;
    int savedLevel = LOG_LEVEL_INFO;
};
