// The effect commands run against the effects unit with real effect files:
// what a start with only a name plays, which texts count as true, how the
// start channel reads, the "ifNotRunning" guard, error answers for missing
// arguments and failed starts, the stops, blanking, and the argument lists
// user interfaces read. Runs from a temporary installation root (rooted_tests).

#include "commands/EffectCommands.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "support/EffectsFixture.h"

namespace {

using namespace effecttest;

class EffectCommandsTest : public EffectsFixture {
protected:
    void SetUp() override {
        EffectsFixture::SetUp();
        writeEffect("five", 5, { { 10, 4 } });
        FileShape song;
        song.frames = 5;
        song.channels = 16;
        ASSERT_TRUE(writeFile(sequencePath("song"), song));
    }

    // The answer text of a command that succeeded.
    static std::string Run(Command& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = command.run(args);
        EXPECT_TRUE(result->isDone());
        EXPECT_FALSE(result->isError()) << result->get();
        EXPECT_EQ(result->contentType(), "text/plain");
        return result->get();
    }

    // The error text of a command that failed.
    static std::string Fail(Command& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = command.run(args);
        EXPECT_TRUE(result->isError()) << result->get();
        EXPECT_EQ(result->contentType(), "text/plain");
        return result->get();
    }

    // Composes a frame past the end of "five": true when it is still running.
    bool loops() {
        for (int i = 0; i < 6; i++)
            compose();
        return !runningNames().empty();
    }

    StartEffectCommand start;
    StartFSEQAsEffectCommand startFSEQ;
    StopEffectCommand stop;
    StopFSEQAsEffectCommand stopFSEQ;
    StopAllEffectsCommand stopAll;
    AllLightsOffCommand allOff;
};

TEST_F(EffectCommandsTest, EffectStartWithOnlyANamePlaysOnceAtTheFilesChannels) {
    EXPECT_EQ(Run(start, { "five" }), "Effect Started");
    EXPECT_EQ(runningNames(), std::vector<std::string>{ "five" });
    compose();
    EXPECT_TRUE(all(10, 4, frameValue(0)));
    EXPECT_FALSE(loops()) << "although the description shows true as the loop default";
    EXPECT_TRUE(all(10, 4, 0));
}

TEST_F(EffectCommandsTest, OnlyTrueAndOneAreTrue) {
    struct Case {
        std::string text;
        bool loop;
    };
    const Case cases[] = { { "true", true }, { "1", true },  { "True", false },
                           { "yes", false }, { "2", false }, { "", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Run(start, { "five", "0", c.text }), "Effect Started");
        EXPECT_EQ(loops(), c.loop);
        StopAllEffects();
        compose();

        EXPECT_EQ(Run(startFSEQ, { "song", c.text }), "Effect Started");
        EXPECT_EQ(loops(), c.loop);
        StopAllEffects();
        compose();
    }
}

TEST_F(EffectCommandsTest, TheStartChannelReadsAsTheCLibraryReadsADecimal) {
    struct Case {
        std::string text;
        uint32_t modelAt;
    };
    const Case cases[] = { { "101", 100 }, { "  +101xyz", 100 }, { "abc", 10 }, { "", 10 }, { "0", 10 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fill();
        EXPECT_EQ(Run(start, { "five", c.text }), "Effect Started");
        compose();
        EXPECT_TRUE(all(c.modelAt, 4, frameValue(0)));
        StopAllEffects();
        compose();
    }
    EXPECT_EQ(Fail(start, { "five", "-3" }), "Effect Start Failed");
    // 2^32 + 101 must not wrap round to channel 101.
    EXPECT_EQ(Fail(start, { "five", "4294967397" }),
              "Invalid argument startChannel: '4294967397' is not a whole number from -2147483648 to 2147483647");
    EXPECT_TRUE(runningNames().empty());
}

TEST_F(EffectCommandsTest, IfNotRunningSkipsOnlyAnEffectOfExactlyThatName) {
    Run(start, { "five", "0", "true" });
    int level = LOG_COMMAND.level;
    LOG_COMMAND.level = LOG_LEVEL_DEBUG;
    EXPECT_EQ(Run(start, { "five", "0", "true", "false", "true" }), "Effect NOT Started");
    LOG_COMMAND.level = level;
    EXPECT_EQ(logged("Effect Already running, configured not to start it again"), 1);
    EXPECT_EQ(runningNames().size(), 1u);

    writeEffect("FIVE", 5, { { 20, 4 } });
    EXPECT_EQ(Run(start, { "FIVE", "0", "true", "false", "true" }), "Effect Started") << "names differ in case";
    EXPECT_EQ(Run(start, { "five", "0", "true", "false", "false" }), "Effect Started");
    EXPECT_EQ(runningNames(), (std::vector<std::string>{ "five", "FIVE", "five" }));
}

TEST_F(EffectCommandsTest, FailuresAnswerErrors) {
    for (Command* command : std::vector<Command*>{ &start, &startFSEQ, &stop, &stopFSEQ }) {
        SCOPED_TRACE(command->name);
        EXPECT_EQ(Fail(*command, {}), "Not found");
    }
    EXPECT_EQ(Fail(start, { "missing" }), "Effect Start Failed");
    EXPECT_EQ(Fail(start, { "../effects/five" }), "Effect Start Failed");
    EXPECT_EQ(Fail(startFSEQ, { "missing" }), "Effect Start Failed");
    EXPECT_EQ(Fail(startFSEQ, { "../sequences/song" }), "Effect Start Failed");
    EXPECT_TRUE(runningNames().empty());
}

TEST_F(EffectCommandsTest, StopsTakeNamesAndPatternsAndAnswerStoppedEvenWhenNothingRan) {
    for (const char* name : { "five", "song" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Run(start, { "five", "0", "true" }), "Effect Started");
        EXPECT_EQ(Run(startFSEQ, { "song", "true" }), "Effect Started");
        Command& command = std::string(name) == "song" ? static_cast<Command&>(stopFSEQ) : stop;
        EXPECT_EQ(Run(command, { name }), "Effect Stopped");
        EXPECT_EQ(runningNames().size(), 1u);
        EXPECT_NE(runningNames()[0], name);
        StopAllEffects();
        compose();
    }
    EXPECT_EQ(Run(stop, { "nothing" }), "Effect Stopped");

    Run(start, { "five", "0", "true" });
    Run(start, { "five", "0", "true" });
    Run(startFSEQ, { "song", "true" });
    EXPECT_EQ(Run(stop, { "f*,s?ng" }), "Effect Stopped");
    EXPECT_TRUE(runningNames().empty());

    Run(start, { "five", "0", "true" });
    Run(startFSEQ, { "song", "true" });
    EXPECT_EQ(Run(stopAll, {}), "Effects Stopped");
    EXPECT_TRUE(runningNames().empty());
}

TEST_F(EffectCommandsTest, AllLightsOffBlanksTheChannelsOfTheOutputs) {
    std::string config = getNRPMediaDir("/config/co-other.json");
    std::filesystem::create_directories(getNRPMediaDir("/config"));
    std::ofstream(config) << R"({"channelOutputs": [{"type": "Debug", "enabled": 1, "startChannel": 1,
                                "channelCount": 64}]})";
    InitializeChannelOutputs();
    char* channels = sequence->channelData();
    memset(channels, UNTOUCHED, 100);

    EXPECT_EQ(Run(allOff, {}), "All Lights Off");
    EXPECT_TRUE(std::all_of(channels, channels + 64, [](char c) { return c == 0; }));
    EXPECT_EQ(uint8_t(channels[64]), UNTOUCHED) << "channels no output sends are left alone";

    Sequence* kept = sequence;
    sequence = nullptr;
    EXPECT_EQ(Fail(allOff, {}), "No channel data to blank yet");
    sequence = kept;
    CloseChannelOutputs();
    PluginManager::INSTANCE.Cleanup();
    std::filesystem::remove(config);
}

TEST_F(EffectCommandsTest, DescriptionsListTheArgumentsUserInterfacesEdit) {
    Json::Value expected;
    ASSERT_TRUE(LoadJsonFromString(R"([
        {"name": "Effect Start", "args": [
            {"name": "effect", "type": "string", "description": "Effect Name", "optional": false,
             "contentListUrl": "api/effects", "allowBlanks": false},
            {"name": "startChannel", "type": "int", "description": "Start Channel", "optional": false},
            {"name": "loop", "type": "bool", "description": "Loop Effect", "optional": false, "default": "true"},
            {"name": "bg", "type": "bool", "description": "Background", "optional": false},
            {"name": "ifNotRunning", "type": "bool", "description": "If Not Running", "optional": true,
             "default": "false"}]},
        {"name": "FSEQ Effect Start", "args": [
            {"name": "effect", "type": "string", "description": "FSEQ Name", "optional": false,
             "contentListUrl": "api/sequence", "allowBlanks": false},
            {"name": "loop", "type": "bool", "description": "Loop Effect", "optional": false, "default": "true"},
            {"name": "bg", "type": "bool", "description": "Background", "optional": false}]},
        {"name": "Effect Stop", "description": "Stop the specified effect.", "args": [
            {"name": "effect", "type": "datalist", "description": "Effect Name", "optional": false,
             "contentListUrl": "api/effects/ALL", "allowBlanks": false}]},
        {"name": "FSEQ Effect Stop", "args": [
            {"name": "effect", "type": "string", "description": "FSEQ Name", "optional": false,
             "contentListUrl": "api/sequence", "allowBlanks": false}]},
        {"name": "Effects Stop", "description": "Stop all running effects."},
        {"name": "All Lights Off", "description": "Turn all lights off."}
    ])",
                                   expected));
    Json::Value described(Json::arrayValue);
    for (Command* command : std::vector<Command*>{ &start, &startFSEQ, &stop, &stopFSEQ, &stopAll, &allOff })
        described.append(command->getDescription());
    EXPECT_EQ(described, expected) << described.toStyledString();
}

} // namespace
