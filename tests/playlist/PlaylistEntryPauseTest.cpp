// The pause entry: its length from "duration", ending by itself, keeping the
// time left while paused, and never reporting a negative remainder.

#include "playlist/PlaylistEntryPause.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <thread>

#include "playlist/PlaylistFixture.h"

namespace {

// Builds pause entries without a parent playlist and drives them by hand through StartPlaying,
// Process, Pause and Resume, reading the outcome from the state calls and GetConfig. Time is the
// real clock, so tests that need an end use a few milliseconds and tests that need a running pause
// use 60 seconds. The last test runs a pause inside the fixture's playlist, where Pass does the
// processing and a mark entry shows when the playlist has moved on.
class PlaylistEntryPauseTest : public PlaylistFixture {
protected:
    // Init's result is not checked here, so an entry with an unusable duration is still returned
    // and its length can be read.
    static std::unique_ptr<PlaylistEntryPause> MakePause(const Json::Value& duration) {
        Json::Value config = Entry("pause");
        config["duration"] = duration;
        auto entry = std::make_unique<PlaylistEntryPause>(nullptr);
        entry->Init(config);
        return entry;
    }

    static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_F(PlaylistEntryPauseTest, TheLengthComesFromTheDuration) {
    struct Case {
        Json::Value duration;
        uint64_t length;
    };
    // Seconds become milliseconds, 2.5 giving 2500, and a numeric string counts as a number. Null,
    // negative, non-numeric and array values all give 0.
    const Case cases[] = {
        { 2.5, 2500 },        { 60, 60000 },         { "1.5", 1500 },         { Json::Value(), 0 },
        { -5, 0 },            { "soon", 0 },         { Json::Value(Json::arrayValue), 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakePause(c.duration)->GetLengthInMS(), c.length) << c.duration.toStyledString();
}

TEST_F(PlaylistEntryPauseTest, APauseEndsByItselfOnTheFirstPassAfterItsEnd) {
    auto none = MakePause(Json::Value());
    none->StartPlaying();
    none->Process();
    EXPECT_TRUE(none->IsFinished()) << "no duration is no wait";
    EXPECT_EQ(none->GetElapsedMS(), 0u);

    auto shortPause = MakePause(0.05);
    shortPause->StartPlaying();
    // Ten milliseconds more than the 50 ms pause, so the entry is due before Process is called.
    Sleep(60);
    EXPECT_GE(shortPause->GetElapsedMS(), 50u);
    shortPause->Process();
    EXPECT_TRUE(shortPause->IsFinished());
    Json::Value config = shortPause->GetConfig();
    // The finish is noticed by Process, so it may come later than the planned end but not before
    // it.
    EXPECT_GE(config["finishTime"].asUInt64(), config["endTime"].asUInt64());

    auto longPause = MakePause(60);
    longPause->StartPlaying();
    longPause->Process();
    EXPECT_TRUE(longPause->IsPlaying());
    // The value is read as whole seconds, so 59.5 plus or minus 0.5 accepts exactly 59 and 60.
    EXPECT_NEAR(longPause->GetConfig()["remaining"].asInt(), 59.5, 0.5);
    longPause->Stop();
    EXPECT_TRUE(longPause->IsFinished());
    EXPECT_EQ(longPause->GetConfig()["remaining"].asInt(), 0);
}

TEST_F(PlaylistEntryPauseTest, PausingKeepsTheTimeLeft) {
    auto entry = MakePause(60);
    entry->StartPlaying();
    Json::Value before = entry->GetConfig();
    entry->Pause();
    EXPECT_TRUE(entry->IsPaused());
    Sleep(100);
    Json::Value paused = entry->GetConfig();
    // The reported window moves with the clock while paused.
    EXPECT_GE(paused["startTime"].asInt64() - before["startTime"].asInt64(), 90);
    // Start and end shift together, so the window keeps its full 60000 ms.
    EXPECT_EQ(paused["endTime"].asInt64() - paused["startTime"].asInt64(), 60000);
    EXPECT_NEAR(paused["remaining"].asInt(), 59.5, 0.5);
    entry->Resume();
    EXPECT_FALSE(entry->IsPaused());
    // Resuming leaves the end later by the time spent paused; 90 rather than 100 leaves some
    // tolerance.
    EXPECT_GE(entry->GetConfig()["endTime"].asInt64() - before["endTime"].asInt64(), 90);
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());
}

TEST_F(PlaylistEntryPauseTest, APauseThatIsDueReportsNothingLeftAndCannotBePaused) {
    auto entry = MakePause(0.001);
    entry->StartPlaying();
    // The 1 ms pause is now overdue but still unfinished, because Process has not run yet.
    Sleep(20);
    EXPECT_EQ(entry->GetConfig()["remaining"].asInt64(), 0) << "never a negative remainder";
    entry->Pause();
    EXPECT_FALSE(entry->IsPaused());
    entry->Process();
    EXPECT_TRUE(entry->IsFinished());
}

TEST_F(PlaylistEntryPauseTest, PausingAPlaylistPausesItsPauseEntry) {
    WritePlaylist("wait", Document(Json::Value(), Entries({ Pause(0.05), Mark("after") }), Json::Value()));
    ASSERT_EQ(top->Play("wait", 0, -1, -1, -1), 1);
    top->Pause();
    EXPECT_EQ(top->getPlaylistStatus(), 5);
    // Twice the length of the pause, so a pause that kept running would be over and this pass
    // would reach the mark.
    Sleep(100);
    Pass();
    EXPECT_TRUE(Marked().empty()) << "a paused entry is not processed";
    top->Resume();
    EXPECT_EQ(top->getPlaylistStatus(), 1);
    // Gives up after 200 rounds of 5 ms, about a second, so a pause that never ends fails the test
    // instead of hanging it.
    for (int i = 0; i < 200 && Marked().empty(); i++) {
        Pass();
        Sleep(5);
    }
    EXPECT_EQ(Marked(), std::vector<std::string>{ "after" });
    RunUntilIdle();
}

} // namespace
