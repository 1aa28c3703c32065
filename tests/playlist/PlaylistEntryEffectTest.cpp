// The effect entry: where the effect it starts lands, the entry ending on the
// next pass while the effect runs on (for ever when it repeats), a blocking
// entry's stop, and effects that cannot start ending the entry at once.

#include "playlist/PlaylistEntryEffect.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "support/EffectsFixture.h"

namespace {

using namespace effecttest;

// Drives one entry at a time through Init, StartPlaying, Process and Stop, and checks separately
// what became of the entry and of the effect. Effects live in state outside the entry, so a test
// can finish or drop its entry and still find the effect in runningNames() or in the bytes
// compose() puts into buffer. That state outlasts a loop iteration, which is why loops that start
// an effect end with StopAllEffects() and another compose().
class PlaylistEntryEffectTest : public EffectsFixture {
protected:
    void SetUp() override {
        EffectsFixture::SetUp();
        // Some tests count debug lines, which the logger drops at the info level; TearDown puts
        // the level back.
        NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_DEBUG);
        // Channels 11-16 (1-based), three frames.
        writeEffect("blink", 3, { { 10, 6 } });
    }
    void TearDown() override {
        NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
        EffectsFixture::TearDown();
    }

    static Json::Value Config(const std::string& name) {
        Json::Value config;
        config["type"] = "effect";
        config["effectName"] = name;
        return config;
    }

    static std::unique_ptr<PlaylistEntryEffect> Make(Json::Value config, int expectInit = 1) {
        auto entry = std::make_unique<PlaylistEntryEffect>(nullptr);
        EXPECT_EQ(entry->Init(config), expectInit) << config.toStyledString();
        return entry;
    }
};

TEST_F(PlaylistEntryEffectTest, AnEntryNeedsANameAndReportsItsKeysAsNumbers) {
    // Refused quietly: the message is a debug line, not an error.
    NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
    Make(Json::Value(Json::objectValue), 0);
    EXPECT_EQ(logged("Missing effectName entry"), 0);
    NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_DEBUG);
    Make(Json::Value(Json::objectValue), 0);
    EXPECT_EQ(logged("Missing effectName entry"), 1);

    Json::Value config = Config("blink");
    // The channel goes in as text and repeat as a boolean, yet both must come back as integers:
    // "21" as 21 and true as 1.
    config["startChannel"] = "21";
    config["repeat"] = true;
    config["blocking"] = 0;
    Json::Value reported = Make(config)->GetConfig();
    EXPECT_EQ(reported["effectName"], "blink");
    EXPECT_EQ(reported["startChannel"], 21);
    EXPECT_EQ(reported["repeat"], 1);
    EXPECT_EQ(reported["blocking"], 0);
    EXPECT_EQ(reported["type"], "effect");
}

TEST_F(PlaylistEntryEffectTest, TheStartChannelMovesTheEffectAndZeroLeavesItWhereItsFileSays) {
    struct Case {
        Json::Value startChannel;
        uint32_t firstChannel; // 0-based
    };
    // The key is 1-based and the expectation 0-based, so 101 gives 100 and 1 gives 0. A null value
    // means a config without the key, which like 0 keeps the file's own offset of 10.
    const Case cases[] = { { Json::Value(), 10 }, { 0, 10 }, { 1, 0 }, { 101, 100 } };
    for (const Case& c : cases) {
        Json::Value config = Config("blink");
        if (!c.startChannel.isNull())
            config["startChannel"] = c.startChannel;
        auto entry = Make(config);
        ASSERT_EQ(entry->StartPlaying(), 1);
        compose();
        EXPECT_TRUE(all(c.firstChannel, 6, frameValue(0))) << c.startChannel;
        // Counting over the whole test range shows that the effect moved instead of being drawn
        // twice: with 101, channels 100 to 105 hold the frame value and none may remain at 10 to
        // 15.
        EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + TEST_CHANNELS, frameValue(0)), 6)
            << c.startChannel;
        StopAllEffects();
        compose();
        fill();
    }
}

TEST_F(PlaylistEntryEffectTest, TheEntryEndsOnTheNextPassAndTheEffectRunsOn) {
    for (int blocking : { 0, 1 }) {
        Json::Value config = Config("blink");
        config["blocking"] = blocking;
        auto entry = Make(config);
        EXPECT_EQ(entry->StartPlaying(), 1);
        EXPECT_TRUE(entry->IsPlaying());
        EXPECT_EQ(entry->Process(), 1);
        EXPECT_TRUE(entry->IsFinished()) << blocking;
        EXPECT_EQ(runningNames(), std::vector<std::string>{ "blink" });
        compose();
        EXPECT_TRUE(all(10, 6, frameValue(0)));
        StopAllEffects();
        compose();
    }
}

TEST_F(PlaylistEntryEffectTest, OnlyABlockingEntryIsEndedByStopAndNeitherStopsTheEffect) {
    for (int blocking : { 0, 1 }) {
        Json::Value config = Config("blink");
        config["blocking"] = blocking;
        auto entry = Make(config);
        ASSERT_EQ(entry->StartPlaying(), 1);
        EXPECT_EQ(entry->Stop(), 1);
        // The flag doubles as the expected result: after the same Stop() call an entry with
        // blocking 0 is still unfinished and one with 1 is finished.
        EXPECT_EQ(entry->IsFinished(), blocking) << blocking;
        EXPECT_EQ(runningNames(), std::vector<std::string>{ "blink" });
        // After its pass nothing is left for a stop to end.
        entry->Process();
        // The log may already hold such lines from earlier calls and iterations, so the count is
        // compared before and after the second Stop() instead of with a fixed number.
        int stops = logged("PlaylistEntryBase::Stop()");
        entry->Stop();
        EXPECT_EQ(logged("PlaylistEntryBase::Stop()"), stops);
        StopAllEffects();
        compose();
    }
}

TEST_F(PlaylistEntryEffectTest, ARepeatingEffectOutlivesItsEntryAndAPlainOneEndsWithItsFile) {
    for (int repeat : { 0, 1 }) {
        Json::Value config = Config("blink");
        config["repeat"] = repeat;
        {
            // The inner scope destroys the entry before any frame is composed, so whatever appears
            // below is played by the effect alone.
            auto entry = Make(config);
            ASSERT_EQ(entry->StartPlaying(), 1);
            entry->Process();
        }
        std::vector<uint8_t> shown;
        for (int frame = 0; frame < 7; frame++) {
            fill();
            compose();
            shown.push_back(buffer[10]);
        }
        if (repeat) {
            // Seven passes over three frames show the wrap twice: passes 4 and 7 are frame 1
            // again.
            EXPECT_EQ(shown, (std::vector<uint8_t>{ 1, 2, 3, 1, 2, 3, 1 }));
            EXPECT_EQ(runningNames(), std::vector<std::string>{ "blink" });
        } else {
            EXPECT_EQ(std::vector<uint8_t>(shown.begin(), shown.begin() + 3), (std::vector<uint8_t>{ 1, 2, 3 }));
            EXPECT_EQ(IsEffectRunning(), 0);
        }
        StopAllEffects();
        compose();
    }
}

TEST_F(PlaylistEntryEffectTest, AnEffectThatCannotStartEndsTheEntryAtOnce) {
    std::filesystem::create_directories(getNRPMediaDir("/sequences"));
    // The file behind "../sequences/show" exists, so its refusal comes from the name and not from
    // a missing file.
    ASSERT_TRUE(writeFile(sequencePath("show"), FileShape{}));
    Json::Value disabled = Config("blink");
    disabled["enabled"] = 0;
    for (const Json::Value& config : { Config("missing"), Config("../sequences/show"), Config(""), disabled }) {
        // Init accepts all four configs, the empty name included, so the failure first shows in
        // StartPlaying.
        auto entry = Make(config);
        EXPECT_EQ(entry->StartPlaying(), 0) << config.toStyledString();
        EXPECT_TRUE(entry->IsFinished());
        EXPECT_EQ(IsEffectRunning(), 0);
    }
    EXPECT_EQ(logged("Refusing effect name containing '/': ../sequences/show"), 1);
}

} // namespace
