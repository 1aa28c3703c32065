// Tests of the debug output, loaded from its plug-in library nrp-co-Debug the
// way the set-up loads it: what it reports and what it shows of each frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "Plugin.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"
#include "common.h"
#include "log.h"
#include "support/TestFiles.h"

namespace {

// Looks the plug-in up anew for each test and lets debug messages through, because the tests judge
// the output mainly by what it logs.
class DebugOutputTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The level belongs to a logger shared with other tests, so it is kept here and put back
        // in TearDown.
        savedLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
        // The cast gives null both when no plug-in is found and when it is not a channel output
        // plug-in. The assertion then keeps the test body from running with a null pointer.
        plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("Debug", "nrp-co-Debug"));
        ASSERT_TRUE(plugin) << LogText();
    }
    void TearDown() override {
        LOG_CHANNELOUT.level = savedLevel;
        // The outputs are local to the test bodies, so they are already destroyed when the plug-in
        // that made them is cleaned up.
        PluginManager::INSTANCE.Cleanup();
        LoggedTest::TearDown();
    }

    // The messages logged from `from` on.
    std::vector<std::string> messagesFrom(size_t from) const {
        // The limit keeps the start iterator inside the list: with 5 messages and a start of 8 the
        // result is empty.
        auto messages = LogMessages();
        return std::vector<std::string>(messages.begin() + std::min(from, messages.size()), messages.end());
    }

    NRPPlugins::ChannelOutputPlugin* plugin = nullptr;
    int savedLevel = LOG_LEVEL_INFO;
};

TEST_F(DebugOutputTest, ShowsEachFrameOfItsBlockInTheLog) {
    // The constructor takes a zero-based start and the JSON a one-based one, so 100 here and 101
    // below mean the same channel.
    std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(100, 16));
    ASSERT_EQ(output->Init(LoadJsonFromString(R"({"type": "Debug", "startChannel": 101, "channelCount": 16})")), 1);
    std::vector<std::string> setUp = {
        "DebugOutput::DebugOutput(100, 16)", "DebugOutput::Init()",           "ChannelOutput::Init(JSON)",
        "DebugOutput::DumpConfig()",         "ChannelOutput::DumpConfig()",   "    Output Type      : Debug",
        "    Start Channel    : 101",        "    Channel Count    : 16",
    };
    EXPECT_EQ(LogMessages(), setUp);

    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // Both ends are inclusive: 16 channels from 100 end at 115.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 100, 115 } }));

    // The filler makes a wrong offset visible, as ee would then appear in the dump. SendData gets
    // a pointer already moved to the output's first channel.
    std::vector<unsigned char> buffer(200, 0xEE);
    for (int i = 0; i < 16; ++i)
        buffer[100 + i] = 'A' + i;
    size_t before = LogMessages().size();
    EXPECT_EQ(output->SendData(buffer.data() + 100), 16);
    std::vector<std::string> frame = {
        "DebugOutput::RawSendData: (16 bytes)",
        "000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50    ABCDEFGHIJKLMNOP",
    };
    EXPECT_EQ(messagesFrom(before), frame);

    before = LogMessages().size();
    EXPECT_EQ(output->Close(), 1);
    // Destroying the output here puts the destructor messages into the comparison, derived class
    // before base class.
    output.reset();
    std::vector<std::string> closing = { "DebugOutput::Close()", "ChannelOutput::Close()",
                                         "DebugOutput::~DebugOutput()", "ChannelOutput::~ChannelOutput()" };
    EXPECT_EQ(messagesFrom(before), closing);
}

TEST_F(DebugOutputTest, WithoutChannelsReportsAnEmptyRangeAndDumpsNothing) {
    std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(50, 0));
    ASSERT_EQ(output->Init(LoadJsonFromString(R"({"type": "Debug"})")), 1);
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // The last channel is start plus count minus one, 50 + 0 - 1 = 49, so an end below the start
    // stands for an empty range.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 50, 49 } }));
    unsigned char buffer[64] = {};
    size_t before = LogMessages().size();
    // Nothing is sent, yet the heading with the byte count is still logged, without any dump row
    // after it.
    EXPECT_EQ(output->SendData(buffer + 50), 0);
    EXPECT_EQ(messagesFrom(before), std::vector<std::string>{ "DebugOutput::RawSendData: (0 bytes)" });
    output->Close();
}

}
