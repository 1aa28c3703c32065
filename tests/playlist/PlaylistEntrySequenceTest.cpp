// The sequence entry played through the running sequence and the real output
// thread: start and end, pause and resume at the paused frame, the length
// read from the file, and entries whose file never opened.

#include "playlist/PlaylistEntrySequence.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "fseq/FSEQTestFiles.h"
#include "playlist/PlaylistFixture.h"
#include "support/DebugShow.h"
#include "support/TestTime.h"

namespace {

// Plays sequence entries through the global sequence object while the show started in SetUp drives
// the output. A typical test writes a file, starts the entry, waits for sequence->seqMSElapsed to
// advance and calls Process so that the entry catches up with the sequence. Entry state and
// sequence state are checked side by side, because the entry reports on playback that runs outside
// it. The last test plays a file by name through the playlist instead. This channel count is
// shared by the show and the files written for it.
constexpr uint32_t CHANNELS = 64;

class PlaylistEntrySequenceTest : public PlaylistFixture {
protected:
    // The output log is quietened before the show starts, and TearDown stops the show before
    // restoring the level and taking down the fixture.
    void SetUp() override {
        PlaylistFixture::SetUp();
        savedOutLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_WARN;
        StartDebugShow(CHANNELS);
    }

    void TearDown() override {
        StopDebugShow();
        LOG_CHANNELOUT.level = savedOutLevel;
        PlaylistFixture::TearDown();
    }

    // The playing time is frames times stepTime in milliseconds; 20 frames of 25 ms make 500 ms.
    static void WriteSequence(const std::string& name, uint32_t frames, int stepTime) {
        WriteShowSequence(name, frames, stepTime, CHANNELS);
    }

    static std::unique_ptr<PlaylistEntrySequence> MakeEntry(const std::string& name) {
        Json::Value config = Entry("sequence");
        config["sequenceName"] = name;
        auto entry = std::make_unique<PlaylistEntrySequence>(nullptr);
        EXPECT_TRUE(entry->Init(config));
        return entry;
    }

    int savedOutLevel = LOG_LEVEL_INFO;
};

TEST_F(PlaylistEntrySequenceTest, AnEntryWithoutASequenceNameIsRefused) {
    PlaylistEntrySequence entry(nullptr);
    Json::Value config = Entry("sequence");
    EXPECT_FALSE(entry.Init(config));
    EXPECT_EQ(LogCount("Missing sequenceName entry"), 1);

    // Through the factory the playlist drops it and keeps the others.
    WritePlaylist("seq", Document(Json::Value(), Entries({ config, Mark("after") }), Json::Value()));
    // Loading must succeed even though one of the two entries is dropped.
    ASSERT_TRUE(top->Load("seq"));
    EXPECT_EQ(Notes(top->GetMainPlaylist()), std::vector<std::string>{ "after" });
}

TEST_F(PlaylistEntrySequenceTest, PlaysTheFileToItsEndAndReportsItsProgress) {
    WriteSequence("show.fseq", 20, 25);
    auto entry = MakeEntry("show.fseq");
    EXPECT_EQ(entry->GetType(), "sequence");
    ASSERT_TRUE(entry->StartPlaying());
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    EXPECT_EQ(entry->GetLengthInMS(), 500u);
    Json::Value status = entry->GetMqttStatus();
    EXPECT_EQ(status["sequenceName"], "show.fseq");
    // Whole seconds only, so 500 ms is reported as 0.
    EXPECT_EQ(status["secondsTotal"], 0);

    // The entry learns of the end in Process, so each poll has to call it; waiting alone would not
    // finish it.
    ASSERT_TRUE(eventually([&] {
        entry->Process();
        return entry->IsFinished();
    }));
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(entry->GetElapsedMS(), 0u) << "no longer prepared";
}

TEST_F(PlaylistEntrySequenceTest, ResumesAtThePausedFrame) {
    // 400 frames of 50 ms make 20 seconds, far longer than the test needs, so the file does not
    // end by itself.
    WriteSequence("long.fseq", 400, 50);
    auto entry = MakeEntry("long.fseq");
    ASSERT_TRUE(entry->StartPlaying());
    // Waits for a full second so that the paused frame is clearly not the first one and
    // secondsElapsed is at least 1.
    ASSERT_TRUE(eventually([] { return sequence->seqMSElapsed >= 1000; }));
    entry->Process();

    entry->Pause();
    ASSERT_TRUE(entry->IsPaused());
    EXPECT_FALSE(sequence->IsSequenceRunning());
    Json::Value paused = entry->GetConfig();
    int elapsed = paused["secondsElapsed"].asInt();
    EXPECT_GE(elapsed, 1);
    EXPECT_LT(elapsed, 20);
    // From the paused frame and the step time taken at open, not from the
    // closed sequence, which reports nothing any more.
    // Each part truncates on its own: 19 or 20 of the 20 seconds.
    int reported = paused["secondsElapsed"].asInt() + paused["secondsRemaining"].asInt();
    // Paused at 1000 ms the parts are 1 and 19, together 20. Paused at 1050 ms they are 1 and 18,
    // cut from 18.95, together 19.
    EXPECT_GE(reported, 19);
    EXPECT_LE(reported, 20);
    EXPECT_EQ(entry->GetMqttStatus()["secondsTotal"], 20);
    // Nothing is running during the pause, so this is 0 although GetConfig still gives the paused
    // position.
    EXPECT_EQ(entry->GetElapsedMS(), 0u);

    entry->Resume();
    EXPECT_FALSE(entry->IsPaused());
    EXPECT_TRUE(sequence->IsSequenceRunning("long.fseq"));
    // The elapsed value was cut to whole seconds, so it serves as a lower bound for the position
    // after reopening.
    EXPECT_GE(sequence->seqMSElapsed, elapsed * 1000) << "reopened at the paused frame";
    EXPECT_GE(entry->GetElapsedMS(), uint64_t(elapsed) * 1000);
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());

    entry->Stop();
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

TEST_F(PlaylistEntrySequenceTest, AFileThatNeverOpenedDividesByNothingAndEnds) {
    auto entry = MakeEntry("missing.fseq");
    EXPECT_FALSE(entry->PreparePlay(0));
    EXPECT_EQ(LogCount("Error opening sequence missing.fseq"), 1);

    // Reports, pause and resume before any file opened: no step time yet.
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(config["secondsElapsed"], 0);
    entry->Pause();
    EXPECT_EQ(entry->GetConfig()["secondsRemaining"], 0);
    // With no file opened there is no paused frame to return to, and the call must still get
    // through without dividing by a zero step time.
    entry->Resume();

    entry->StartPlaying();
    EXPECT_TRUE(entry->IsPlaying()) << "the start steps still run";
    // No sequence is running, so the first pass ends the entry and the playlist would not get
    // stuck on it.
    entry->Process();
    EXPECT_TRUE(entry->IsFinished());
}

TEST_F(PlaylistEntrySequenceTest, TheLengthIsLookedForUntilTheFileAppears) {
    auto entry = MakeEntry("later.fseq");
    EXPECT_EQ(entry->GetLengthInMS(), 0u);
    WriteText(getNRPMediaDir("/sequences/later.fseq"), "not a sequence");
    // A file that cannot be read as a sequence also gives 0, and that 0 must not be kept: once a
    // valid file replaces it, the length becomes 40 * 50 = 2000.
    EXPECT_EQ(entry->GetLengthInMS(), 0u);
    WriteSequence("later.fseq", 40, 50);
    EXPECT_EQ(entry->GetLengthInMS(), 2000u);
}

TEST_F(PlaylistEntrySequenceTest, ASequencePlayedAsAPlaylistReportsItsFileAndTheSequencesTime) {
    WriteSequence("long.fseq", 400, 50);
    // No playlist of this name is written; the sequence file itself is what gets played.
    ASSERT_EQ(top->Play("long.fseq", 0, 0, -1, -1), 1);
    ASSERT_TRUE(eventually([] { return sequence->seqMSElapsed >= 1000; }));

    Json::Value status;
    top->GetCurrentStatus(status);
    EXPECT_EQ(status["current_playlist"]["playlist"], "long.fseq") << "the extension stays";
    EXPECT_EQ(status["current_playlist"]["type"], "sequence");
    EXPECT_EQ(status["current_sequence"], "long.fseq");
    EXPECT_EQ(status["current_song"], "");
    int elapsed = std::stoi(status["seconds_elapsed"].asString());
    int remaining = std::stoi(status["seconds_remaining"].asString());
    EXPECT_GE(elapsed, 1);
    // Leaves up to two seconds for truncation of both values, a little more than the paused entry
    // is allowed above.
    EXPECT_GE(elapsed + remaining, 18);
    EXPECT_LE(elapsed + remaining, 20);

    Json::Value item = top->GetMqttStatusJSON()["activePlaylists"][0]["currentItems"][0];
    EXPECT_EQ(item["sequenceName"], "long.fseq");
    EXPECT_EQ(item["secondsTotal"], 20);

    std::string sequenceName;
    std::string mediaName;
    top->GetFilenamesForPos(0, sequenceName, mediaName);
    EXPECT_EQ(sequenceName, "long.fseq");
    EXPECT_EQ(mediaName, "");
    uint64_t ms = 12345;
    // The only entry is at position 0, and the offset of 12345 ms lies within its 20 seconds, so
    // it comes back unchanged.
    EXPECT_EQ(top->FindPosForMS(ms), 0);
    EXPECT_EQ(ms, 12345u);
    top->StopNow(1);
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

} // namespace
