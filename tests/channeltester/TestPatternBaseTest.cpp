// Tests of the test patterns: the values each writes over its channels, frame
// after frame, as its steps come due; the channel sets they test; and the
// configurations they cannot work with, refused without writing anywhere.

#include "channeltester/TestPatternBase.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "channeltester/OutputTester.h"
#include "channeltester/RGBChase.h"
#include "channeltester/RGBCycle.h"
#include "channeltester/RGBFill.h"
#include "channeltester/SingleChase.h"
#include "channeltester/TesterFixture.h"
#include "overlays/PixelOverlay.h"

namespace {

std::unique_ptr<TestPatternBase> MakePattern(const std::string& kind) {
    if (kind == "RGBCycle")
        return std::make_unique<TestPatternRGBCycle>();
    if (kind == "RGBChase")
        return std::make_unique<TestPatternRGBChase>();
    if (kind == "RGBFill")
        return std::make_unique<TestPatternRGBFill>();
    if (kind == "SingleChase")
        return std::make_unique<TestPatternSingleChase>();
    return std::make_unique<OutputTester>();
}

class TestPatternTest : public TesterTest {
protected:
    // A pattern of `kind` set up with the configuration; cycleMS 0 makes every
    // frame a step.
    std::unique_ptr<TestPatternBase> Made(const std::string& kind, const std::string& config) {
        std::unique_ptr<TestPatternBase> pattern = MakePattern(kind);
        init = pattern->Init(Config(config));
        return pattern;
    }
    // Channels 1 to `count` after each of `frames` frames.
    std::vector<std::string> Frames(TestPatternBase& pattern, int count, int frames) {
        std::vector<std::string> shown;
        for (int frame = 0; frame < frames; ++frame) {
            pattern.OverlayTestData(buffer.data());
            shown.push_back(Hex(1, count));
        }
        return shown;
    }
    // The channels a fill of 0xAA writes for this channel set.
    std::vector<std::pair<int, int>> FillWrites(const std::string& channelSet) {
        auto fill = Made("RGBFill", R"({"color1": 170, "color2": 170, "color3": 170, "channelSet": ")" + channelSet +
                                        R"("})");
        EXPECT_TRUE(init) << channelSet;
        fill->OverlayTestData(buffer.data());
        return Written();
    }

    bool init = false;
};

using Runs = std::vector<std::pair<int, int>>;

TEST_F(TestPatternTest, EachPatternWritesItsValuesAndStepsThemFrameByFrame) {
    struct Case {
        const char* kind;
        const char* config;
        int channels;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        { "RGBCycle",
          R"({"colorPattern": "FF000000FF000000FF", "channelSet": "1-6"})",
          6,
          { "FF0000FF0000", "00FF0000FF00", "0000FF0000FF", "FF0000FF0000" } },
        { "RGBChase",
          R"({"colorPattern": "FF000000FF000000FF", "channelSet": "1-9"})",
          9,
          { "FF000000FF000000FF", "0000FFFF000000FF00", "00FF000000FFFF0000", "FF000000FF000000FF" } },
        // Fewer channels than two triples: the chase still moves.
        { "RGBChase", R"({"colorPattern": "FF000000FF000000FF", "channelSet": "1-2"})", 3,
          { "FF0011", "000011", "00FF11", "FF0011" } },
        { "SingleChase",
          R"({"chaseSize": 3, "chaseValue": 255, "channelSet": "1-7"})",
          7,
          { "FF0000FF0000FF", "00FF0000FF0000", "0000FF0000FF00", "FF0000FF0000FF" } },
        // A last single digit is a byte of its own.
        { "RGBCycle", R"({"colorPattern": "FF00F", "channelSet": "1-3"})", 3, { "FF000F", "FF000F" } },
        // Colours missing from the last triple are zero.
        { "RGBChase", R"({"colorPattern": "0102030405", "channelSet": "1-6"})", 6, { "010203040500" } },
        { "RGBFill",
          R"({"color1": 255, "color2": 0, "color3": 0, "channelSet": "1-8"})",
          9,
          { "FF0000FF0000FF0011", "FF0000FF0000FF0011" } },
        // Only the low 8 bits of a value count.
        { "RGBFill", R"({"color1": 257, "color2": -1, "color3": 16, "channelSet": "1-3"})", 3, { "01FF10" } },
        // Switched on, the output tester writes no channels of its own without a channel set.
        { "Outputs", R"({"type": 1})", 2, { "1111", "1111" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.config);
        buffer.assign(NRPD_MAX_CHANNELS, BACKGROUND);
        auto pattern = Made(c.kind, c.config);
        ASSERT_TRUE(init);
        EXPECT_EQ(Frames(*pattern, c.channels, int(c.frames.size())), c.frames);
    }
}

TEST_F(TestPatternTest, AStepComesOnlyWhenTheIntervalHasPassed) {
    auto cycle = Made("RGBCycle", R"({"colorPattern": "FF000000FF00", "channelSet": "1-3", "cycleMS": 60000})");
    ASSERT_TRUE(init);
    EXPECT_EQ(Frames(*cycle, 3, 3), (std::vector<std::string>{ "FF0000", "FF0000", "FF0000" }));

    // The same keys again only switch the output on: the position stays.
    auto chase = Made("SingleChase", R"({"chaseSize": 2, "chaseValue": 9, "channelSet": "1-4"})");
    ASSERT_TRUE(init);
    EXPECT_EQ(Frames(*chase, 4, 2), (std::vector<std::string>{ "09000900", "00090009" }));
    ASSERT_TRUE(chase->Init(Config(R"({"chaseSize": 2, "chaseValue": 9, "channelSet": "1-4"})")));
    EXPECT_EQ(Frames(*chase, 4, 1), (std::vector<std::string>{ "09000900" }));
    // A changed key starts it again.
    ASSERT_TRUE(chase->Init(Config(R"({"chaseSize": 2, "chaseValue": 8, "channelSet": "1-4"})")));
    EXPECT_EQ(Frames(*chase, 4, 1), (std::vector<std::string>{ "08000800" }));
}

TEST_F(TestPatternTest, SwitchedOffAPatternWritesZerosOverItsChannels) {
    auto fill = Made("RGBFill", R"({"color1": 1, "color2": 2, "color3": 3, "channelSet": "2-4;7"})");
    ASSERT_TRUE(init);
    fill->DisableTest();
    fill->OverlayTestData(buffer.data());
    EXPECT_EQ(Hex(1, 8), "1100000011110011");
}

TEST_F(TestPatternTest, TheValuesFollowTheRangesOfTheChannelSetInOrder) {
    // 21 distinct bytes: value i + 1 for test value i.
    auto chase = Made("RGBChase", R"({"colorPattern": "0102030405060708090A0B0C0D0E0F101112131415",
                                      "channelSet": "1-10;21-30"})");
    ASSERT_TRUE(init);
    chase->OverlayTestData(buffer.data());
    EXPECT_EQ(Hex(1, 30), "0102030405060708090A" + std::string(20, '1') + "0B0C0D0E0F1011121314");
}

TEST_F(TestPatternTest, ChannelSetsAreHeldToTheOutputsAndTheBuffer) {
    // The outputs send channels 1-512.
    struct Case {
        const char* channelSet;
        Runs written;
    };
    const Case cases[] = {
        { "5", { { 5, 5 } } },
        { "0", { { 1, 1 } } },
        { "0-3", { { 1, 3 } } },
        { "500-600", { { 500, 512 } } },
        { " 2 - 4 ;7", { { 2, 4 }, { 7, 7 } } },
        // "," separates items too, as the outputs' ranges are listed.
        { "1-3,10-11", { { 1, 3 }, { 10, 11 } } },
        { "1-99999999999999999999999", { { 1, 512 } } },
        // Nothing of these lies inside the outputs: no channel, and no write
        // outside the buffer.
        { "-5", {} },
        { "9000000", {} },
        { "8388609", {} },
        { "600-700", {} },
        { "10-5", {} },
        { "1-2-3", {} },
        { "abc", {} },
        { "", {} },
        // Empty items are skipped, the rest kept.
        { "1;;3;", { { 1, 1 }, { 3, 3 } } },
        { ";;", {} },
        { "x;4-5", { { 4, 5 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("channel set '") + c.channelSet + "'");
        buffer.assign(NRPD_MAX_CHANNELS, BACKGROUND);
        EXPECT_EQ(FillWrites(c.channelSet), c.written);
    }
    EXPECT_TRUE(Logged("Channel set '600-700': '600-700' names no channel that an output sends"));
    EXPECT_TRUE(Logged("Channel set 'x;4-5': 'x' is no channel, range of channels or model"));
    EXPECT_TRUE(Logged("Channel set '1;;3;': '' is empty"));
}

TEST_F(TestPatternTest, AModelNameTestsTheModelsChannelsPastTheOutputs) {
    // Channels 601-609, beyond the 512 the outputs send.
    std::string name = "tester-model-" + std::to_string(getpid());
    Json::Value model = Config(R"({"Type": "Channel", "StartChannel": 601, "ChannelCount": 9, "StringCount": 1,
                                   "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"})");
    model["Name"] = name;
    PixelOverlayManager::INSTANCE.addModel(model);
    ASSERT_NE(PixelOverlayManager::INSTANCE.getModel(name), nullptr);

    EXPECT_EQ(FillWrites(name + ";3"), (Runs{ { 3, 3 }, { 601, 609 } }));

    // Without the model file the manager forgets every model again.
    PixelOverlayManager::INSTANCE.loadModelMap();
    ASSERT_EQ(PixelOverlayManager::INSTANCE.getModel(name), nullptr);
}

TEST_F(TestPatternTest, ChannelSetsLongerThanTheBufferAreCutShort) {
    // 16,400 times 512 channels is more than the buffer holds.
    std::string channelSet;
    for (int i = 0; i < 16400; ++i)
        channelSet += "1-512;";
    auto fill = Made("RGBFill", R"({"color1": 170, "color2": 170, "color3": 170, "channelSet": ")" + channelSet + R"("})");
    ASSERT_TRUE(init);
    fill->OverlayTestData(buffer.data());
    EXPECT_EQ(Written(), (Runs{ { 1, 512 } }));
    EXPECT_NE(LogText().find("'1-512' is cut short: the test has all the channels it can hold"), std::string::npos);
}

TEST_F(TestPatternTest, PatternsThatCannotWorkFailInit) {
    struct Case {
        const char* kind;
        const char* config;
    };
    const Case cases[] = {
        { "RGBCycle", R"({"colorPattern": "", "channelSet": "1-6"})" },
        { "RGBCycle", R"({"channelSet": "1-6"})" },
        { "RGBCycle", R"({"colorPattern": "FF00GG", "channelSet": "1-6"})" },
        { "RGBChase", R"({"colorPattern": "", "channelSet": "1-6"})" },
        { "RGBChase", R"({"colorPattern": "FF0000"})" },
        { "RGBChase", R"({"colorPattern": "FF0000", "channelSet": "9000000"})" },
        { "SingleChase", R"({"chaseSize": 0, "chaseValue": 255, "channelSet": "1-7"})" },
        { "SingleChase", R"({"chaseSize": -3, "chaseValue": 255, "channelSet": "1-7"})" },
        { "SingleChase", R"({"chaseSize": 7, "chaseValue": 255, "channelSet": "1-7"})" },
        { "SingleChase", R"({"chaseSize": 2147483647, "chaseValue": 255, "channelSet": "1-7"})" },
        { "SingleChase", R"({"chaseSize": 1, "chaseValue": 255})" },
        { "SingleChase", R"({"chaseValue": 255, "channelSet": "1-7"})" },
        // Keys of the wrong type.
        { "RGBFill", R"({"color1": "red", "channelSet": "1-3"})" },
        { "RGBFill", R"({"color1": 1, "cycleMS": [1], "channelSet": "1-3"})" },
        { "RGBCycle", R"({"colorPattern": {"r": 1}, "channelSet": "1-3"})" },
        { "Outputs", R"({"type": 1.5})" },
        { "RGBFill", R"(["not", "an", "object"])" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.config);
        auto pattern = Made(c.kind, c.config);
        EXPECT_FALSE(init);
    }
    EXPECT_TRUE(Logged("SingleChase: a chase size of 7 does not fit the 7 channels of '1-7'"));
    EXPECT_TRUE(Logged("RGBCycle: colour pattern 'FF00GG' holds 'G', not a hexadecimal digit"));
    EXPECT_TRUE(Logged("RGBChase: the channel set '' names no channel to chase over"));
}

TEST_F(TestPatternTest, IntervalsAtTheEndsOfTheirRangeNeitherOverflowNorStall) {
    struct Case {
        const char* cycleMS;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        { "2147483647", { "FF0000", "FF0000" } },
        { "-2147483648", { "FF0000", "00FF00" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycleMS);
        auto cycle = Made("RGBCycle", std::string(R"({"colorPattern": "FF000000FF00", "channelSet": "1-3", )") +
                                          R"("cycleMS": )" + c.cycleMS + "}");
        ASSERT_TRUE(init);
        EXPECT_EQ(Frames(*cycle, 3, 2), c.frames);
    }
}

} // namespace
