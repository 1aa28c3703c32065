// The entry base: play flags through an entry's life, refusals of disabled
// and played-once entries, the configuration document and "%t" replacement.

#include "playlist/PlaylistEntryBase.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include "playlist/PlaylistEntryPause.h"
#include "playlist/PlaylistEntryPlugin.h"
#include "playlist/PlaylistFixture.h"

namespace {

// Runs pause entries through start, finish and stop, and compares their flags, play count and log
// lines after each step. The tests build entries through MakePause and most read the three state
// flags through Flags, so a change in either affects several tests. One plug-in entry serves as a
// contrast to the refusal rules.
class PlaylistEntryBaseTest : public PlaylistFixture {
protected:
    // A pause entry of 60 s initialised from `config` plus the given keys.
    static std::unique_ptr<PlaylistEntryPause> MakePause(Json::Value config = Json::Value()) {
        // The document is taken by value, so the caller's copy never gains this key. The length
        // far exceeds a test's run, leaving the explicit calls to end the entry.
        config["duration"] = 60;
        auto entry = std::make_unique<PlaylistEntryPause>(nullptr);
        EXPECT_EQ(entry->Init(config), 1);
        return entry;
    }

    static std::vector<int> Flags(PlaylistEntryBase& entry) {
        // The order is started, playing, finished; the expected vectors below rely on it.
        return { entry.IsStarted(), entry.IsPlaying(), entry.IsFinished() };
    }
};

TEST_F(PlaylistEntryBaseTest, FlagsFollowTheEntrysLife) {
    auto entry = MakePause();
    EXPECT_EQ(Flags(*entry), (std::vector<int>{ 0, 0, 0 })) << "fresh";
    EXPECT_EQ(entry->StartPlaying(), 1);
    EXPECT_EQ(Flags(*entry), (std::vector<int>{ 1, 1, 0 })) << "playing";
    entry->FinishPlay();
    EXPECT_EQ(Flags(*entry), (std::vector<int>{ 1, 0, 1 })) << "finished";
    // The entry still counts as finished here. Starting again must clear that flag and add to the
    // play count, giving 2.
    EXPECT_EQ(entry->StartPlaying(), 1);
    EXPECT_EQ(Flags(*entry), (std::vector<int>{ 1, 1, 0 })) << "restarted without a reset";
    EXPECT_EQ(entry->GetPlayCount(), 2);
    EXPECT_EQ(entry->Stop(), 1);
    EXPECT_EQ(Flags(*entry), (std::vector<int>{ 1, 0, 1 }));
    EXPECT_EQ(entry->GetPlaylistIndex(), -1);
}

TEST_F(PlaylistEntryBaseTest, DisabledAndPlayedOnceEntriesAreRefusedAndFinishedAtOnce) {
    Json::Value disabled;
    disabled["enabled"] = 0;
    auto entry = MakePause(disabled);
    EXPECT_EQ(entry->StartPlaying(), 0);
    // A refused start still leaves the entry started and finished, so code polling IsFinished does
    // not wait on it, while the play count stays 0.
    EXPECT_EQ(Flags(*entry), (std::vector<int>{ 1, 0, 1 }));
    EXPECT_EQ(entry->GetPlayCount(), 0);
    EXPECT_EQ(LogCount("pause item disabled"), 1);

    Json::Value once;
    once["playOnce"] = 1;
    entry = MakePause(once);
    EXPECT_EQ(entry->StartPlaying(), 1);
    entry->FinishPlay();
    // The first start already raised the count to 1, which uses up playOnce; the refusal must not
    // raise it further.
    EXPECT_EQ(entry->StartPlaying(), 0);
    EXPECT_EQ(entry->GetPlayCount(), 1);
    EXPECT_EQ(LogCount("pause item exceeds play count"), 1);

    // The plug-in entry does not ask.
    PlaylistEntryPlugin plugin(nullptr);
    EXPECT_EQ(plugin.Init(disabled), 1);
    EXPECT_EQ(plugin.StartPlaying(), 1);
    EXPECT_EQ(plugin.IsPlaying(), 1);
    EXPECT_EQ(plugin.GetType(), "plugin");
}

TEST_F(PlaylistEntryBaseTest, TheConfigurationIsTheEntryJsonWithTheCommonKeysFromTheEntry) {
    Json::Value config;
    config["type"] = "sequence";
    config["note"] = "Intro";
    config["custom"] = "kept";
    // This value and the type above are decoys: the report must give the entry's own state, here 1
    // after a single start.
    config["playCount"] = 99;
    auto entry = MakePause(config);
    entry->StartPlaying();
    Json::Value reported = entry->GetConfig();
    EXPECT_EQ(reported["type"], "pause");
    EXPECT_EQ(reported["note"], "Intro");
    EXPECT_EQ(reported["custom"], "kept");
    EXPECT_EQ(reported["playCount"], 1);
    EXPECT_EQ(reported["isStarted"], 1);
    EXPECT_EQ(reported["isPlaying"], 1);
    EXPECT_EQ(reported["isFinished"], 0);
    EXPECT_EQ(reported["enabled"], 1);
    EXPECT_EQ(reported["deprecated"], 0);
    Json::Value mqtt = entry->GetMqttStatus();
    EXPECT_EQ(mqtt["type"], "pause");
    EXPECT_EQ(mqtt["playOnce"], 0);
    entry->Stop();
}

TEST_F(PlaylistEntryBaseTest, ReplaceMatchesPutsTheTypeForEveryPercentT) {
    auto entry = MakePause();
    // In "%%tt" the first percent sign is followed by another, so it stays; the middle "%t"
    // becomes "pause" and the last "t" remains.
    const std::pair<const char*, const char*> cases[] = {
        { "%t", "pause" },
        { "a %t and %t!", "a pause and pause!" },
        { "no marker %T %", "no marker %T %" },
        { "%%tt", "%pauset" },
        { "", "" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(entry->ReplaceMatches(in), out) << in;
}

} // namespace
