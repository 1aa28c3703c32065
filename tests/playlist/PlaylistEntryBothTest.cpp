// The sequence-and-media entry over an output that plays without sound and
// the real running sequence: its length, either half ending first, media that
// cannot play, pause and resume, what the playlist reports about it, and the
// open delay a leading player gives its remotes.

#include "playlist/PlaylistEntryBoth.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <thread>

#include "mediadetails.h"
#include "playlist/MediaEntryFixture.h"
#include "support/TestMedia.h"
#include "support/TestNetNamespace.h"

namespace {

// Drives one sequence-and-media entry by hand: build it from a config, start it, then call Process
// until one half has ended and the entry stops the other. The sequence is the global one and runs
// in real time, while the media half is a FakeMedia output whose position and end the tests set
// through PlayTo and EndSong. Sequence files and the FakeMedia settings have to be in place before
// the entry starts. The last tests go through a whole playlist and through a leading player that
// announces its media to remotes.
class PlaylistEntryBothTest : public MediaEntryFixture {
protected:
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A
    // refused config therefore marks the test failed but still hands back the entry.
    std::unique_ptr<PlaylistEntryBoth> MakeEntry(Json::Value config) {
        auto entry = std::make_unique<PlaylistEntryBoth>(nullptr);
        EXPECT_TRUE(entry->Init(config));
        return entry;
    }

    // Passes until the entry finishes; false when it did not in time.
    static bool ProcessUntilFinished(PlaylistEntryBoth& entry) {
        // Process comes before the check because the entry notices an ended half while processing.
        // The wait is needed because the sequence plays its frames in real time.
        return eventually([&] {
            entry.Process();
            return entry.IsFinished() != 0;
        });
    }
};

// The sequence lasts 1200 frames of 50 ms, so 60000 ms. The 58 s song is shorter and gives 58000,
// the 62 s song is longer and leaves 60000, and a song of unknown length must not count as zero,
// which would win as the shorter half.
TEST_F(PlaylistEntryBothTest, TheShorterKnownHalfGivesTheLength) {
    // 60 s of 50 ms frames.
    WriteSequence("show.fseq", 1200, 50);
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/music/short.wav"), 58));
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/music/long.wav"), 62));
    struct Case {
        const char* media;
        uint64_t length;
    };
    const Case cases[] = {
        { "short.wav", 58000 },
        { "long.wav", 60000 },
        { "unknown.mp3", 60000 }, // nothing tells its length
    };
    for (const Case& c : cases) {
        auto entry = MakeEntry(BothConfig("show.fseq", c.media));
        EXPECT_EQ(entry->GetLengthInMS(), c.length) << c.media;
    }
}

// The sequence has 400 frames of 25 ms, so 10 s, and is still far from its end when EndSong is
// called. The finish can then come only from the song.
TEST_F(PlaylistEntryBothTest, TheSongEndingFirstEndsBoth) {
    WriteSequence("show.fseq", 400, 25);
    auto entry = MakeEntry(BothConfig("show.fseq", "song.mp3"));
    ASSERT_TRUE(entry->StartPlaying());
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    // One start, at position 0 ms; a resumed song would show its offset here.
    EXPECT_EQ(FakeMedia::startedAt, std::vector<int>{ 0 });
    // A pass with both halves running must leave the entry playing, which ties the finish below to
    // EndSong.
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());

    EndSong();
    entry->Process();
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_FALSE(sequence->IsSequenceRunning()) << "the sequence is stopped with the song";
    // No output object may remain once the entry has finished, even though nobody called Stop.
    EXPECT_EQ(FakeMedia::live, 0);
}

// Ten frames of 25 ms end after 250 ms. EndSong is not called, so the song is still running when
// the sequence runs out and the entry has to stop it.
TEST_F(PlaylistEntryBothTest, TheSequenceEndingFirstEndsBoth) {
    WriteSequence("short.fseq", 10, 25);
    auto entry = MakeEntry(BothConfig("short.fseq", "song.mp3"));
    ASSERT_TRUE(entry->StartPlaying());
    ASSERT_TRUE(ProcessUntilFinished(*entry));
    EXPECT_EQ(FakeMedia::live, 0) << "the song is stopped with the sequence";
    EXPECT_EQ(mediaOutputStatus.status, MEDIAOUTPUTSTATUS_IDLE);
}

// The output for gone.mp3 fails, yet StartPlaying still succeeds, because the sequence half alone
// is enough. The entry then ends with the 300 ms sequence of 12 frames.
TEST_F(PlaylistEntryBothTest, MissingMediaLeavesTheSequenceToPlayAlone) {
    WriteSequence("show.fseq", 12, 25);
    // Has to be registered before the entry starts, since that is when the output is opened.
    FakeMedia::missing.insert("gone.mp3");
    auto entry = MakeEntry(BothConfig("show.fseq", "gone.mp3"));
    ASSERT_TRUE(entry->StartPlaying());
    EXPECT_EQ(LogCount("Skipping media playlist entry, likely blacklisted audio: gone.mp3"), 1);
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    EXPECT_EQ(FakeMedia::startedAt.size(), 0u);
    // The name stays the configured one although nothing of it plays.
    EXPECT_EQ(entry->GetMediaName(), "gone.mp3");
    ASSERT_TRUE(ProcessUntilFinished(*entry));
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

TEST_F(PlaylistEntryBothTest, AMediaFileThatIsNotThereIsSkippedByTheRealOutputsToo) {
    WriteSequence("show.fseq", 12, 25);
    // Swaps the fake outputs for the real factory, so the missing file is found out by a look in
    // the media folders and not through FakeMedia::missing. The result must be the same: two log
    // lines, and the sequence plays on.
    PlaylistEntryMedia::m_outputFactory = PlaylistEntryMedia::CreateOutput;
    auto entry = MakeEntry(BothConfig("show.fseq", "gone.mp3"));
    ASSERT_TRUE(entry->StartPlaying()) << LogText();
    EXPECT_EQ(LogCount("Media file gone.mp3 not found in the music or videos folder"), 1) << LogText();
    EXPECT_EQ(LogCount("Skipping media playlist entry, likely blacklisted audio: gone.mp3"), 1) << LogText();
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    ASSERT_TRUE(ProcessUntilFinished(*entry));
}

// Covers an entry whose media choice comes up empty. Its config then reports the sequence under
// "media" as well as under "sequence", and its length is that of the sequence, 40 frames of 25 ms
// or 1000 ms.
TEST_F(PlaylistEntryBothTest, WithoutAMediaHalfTheSequenceStandsInForIt) {
    WriteSequence("show.fseq", 40, 25);
    // A random mode with nothing to pick leaves no media half.
    Json::Value config = Entry("both");
    config["sequenceName"] = "show.fseq";
    config["fileMode"] = "randomAudio";
    auto entry = MakeEntry(config);
    EXPECT_EQ(entry->GetMediaName(), "");
    ASSERT_TRUE(entry->StartPlaying());
    Json::Value reported = entry->GetConfig();
    EXPECT_EQ(reported["media"]["sequenceName"], "show.fseq");
    EXPECT_EQ(reported["sequence"]["sequenceName"], "show.fseq");
    EXPECT_EQ(entry->GetLengthInMS(), 1000u);
    entry->Stop();
    EXPECT_TRUE(entry->IsFinished());

    // Without a sequence name there is no entry at all.
    PlaylistEntryBoth noSequence(nullptr);
    // A media config relabelled as "both" has a song but no sequenceName. Init is called directly
    // here because MakeEntry expects it to succeed.
    Json::Value mediaOnly = MediaConfig("song.mp3");
    mediaOnly["type"] = "both";
    EXPECT_FALSE(noSequence.Init(mediaOnly));
}

// Pausing stops the sequence and drops the media output; resuming opens a new output at the
// remembered position. Both halves are 20 s long, 400 frames of 50 ms and a 20 s song, so neither
// ends during the test.
TEST_F(PlaylistEntryBothTest, PausesAndResumesBothHalves) {
    WriteSequence("show.fseq", 400, 50);
    FakeMedia::lengthSeconds = 20;
    auto entry = MakeEntry(BothConfig("show.fseq", "song.mp3"));
    ASSERT_TRUE(entry->StartPlaying());
    // Lets the real sequence get under way first, so the pause happens in the middle of it and not
    // at frame 0.
    ASSERT_TRUE(eventually([] { return sequence->seqMSElapsed >= 500; }));
    // Puts the song at 1230 ms, a position the sequence does not share, so the values below show
    // which half they come from.
    PlayTo(1230);
    entry->Process();

    entry->Pause();
    EXPECT_TRUE(entry->IsPaused());
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(FakeMedia::live, 0);
    // Clears the global media status, so the elapsed time reported next can come only from what
    // the entry kept when it paused.
    mediaOutputStatus = MediaOutputStatus();
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(config["media"]["secondsElapsed"], 1);
    // 1230 ms splits into 1 whole second and 23 hundredths.
    EXPECT_EQ(config["media"]["subSecondsElapsed"], 23);
    EXPECT_EQ(entry->GetElapsedMS(), 1230u);

    entry->Resume();
    EXPECT_FALSE(entry->IsPaused());
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    // The second start carries the paused position of 1230 ms; a 0 here would mean the song began
    // again from the top.
    EXPECT_EQ(FakeMedia::startedAt, (std::vector<int>{ 0, 1230 }));
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());
    entry->Stop();
    EXPECT_EQ(FakeMedia::live, 0);
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

TEST_F(PlaylistEntryBothTest, MqttStatusTakesTheSequencesSecondsAndTheSongsTags) {
    // 400 frames of 50 ms make 20 s, well apart from the song's 125 s, so secondsTotal shows which
    // half it was taken from.
    WriteSequence("show.fseq", 400, 50);
    FakeMedia::lengthSeconds = 125;
    auto entry = MakeEntry(BothConfig("show.fseq", "song.mp3"));
    ASSERT_TRUE(entry->StartPlaying());
    MediaDetails::INSTANCE.title = "Carol";
    MediaDetails::INSTANCE.artist = "Choir";
    Json::Value status = entry->GetMqttStatus();
    // The tags live in a global shared with other tests. They are cleared as soon as the status is
    // built, which already holds its own values.
    MediaDetails::INSTANCE.Clear();
    EXPECT_EQ(status["type"], "both");
    EXPECT_EQ(status["mediaName"], "song.mp3");
    EXPECT_EQ(status["sequenceName"], "show.fseq");
    EXPECT_EQ(status["secondsTotal"], 20) << "the sequence's, not the song's 125";
    EXPECT_EQ(status["mediaTitle"], "Carol");
    EXPECT_EQ(status["mediaArtist"], "Choir");
    entry->Stop();
}

// What the playlist says about a playing entry of each media kind.
TEST_F(PlaylistEntryBothTest, ThePlaylistNamesTheSongAndTheSequence) {
    // 4000 frames of 50 ms last 200 s, longer than the 125 s song, so the remaining time of the
    // second entry tells the song's length from the sequence's.
    WriteSequence("show.fseq", 4000, 50);
    FakeMedia::lengthSeconds = 125;
    Json::Value media = MediaConfig("song.mp3");
    Json::Value both = BothConfig("show.fseq", "tune.mp3");
    WritePlaylist("songs", Document(Json::Value(), Entries({ media, both }), Json::Value()));
    ASSERT_TRUE(top->Load("songs"));

    // The starting text shows whether the call writes to a name at all: a media entry sets the
    // media name and leaves the sequence name as it was.
    std::string sequenceName = "unchanged";
    std::string mediaName = "unchanged";
    top->GetFilenamesForPos(0, sequenceName, mediaName);
    EXPECT_EQ(sequenceName, "unchanged");
    EXPECT_EQ(mediaName, "song.mp3");
    top->GetFilenamesForPos(1, sequenceName, mediaName);
    EXPECT_EQ(sequenceName, "show.fseq");
    EXPECT_EQ(mediaName, "tune.mp3");

    ASSERT_TRUE(top->Play("songs", 0, 0, -1, -1));
    PassUntilStarted();
    // At 61 s of 125 s there are 64 s left, shown as 01:04. The status gives these numbers as
    // text.
    PlayTo(61000);
    Json::Value status;
    top->GetCurrentStatus(status);
    EXPECT_EQ(status["current_playlist"]["type"], "media");
    EXPECT_EQ(status["current_song"], "song.mp3");
    EXPECT_EQ(status["current_sequence"], "");
    EXPECT_EQ(status["seconds_elapsed"], "61");
    EXPECT_EQ(status["seconds_remaining"], "64");
    EXPECT_EQ(status["time_remaining"], "01:04");

    EndSong();
    // Moving on takes several passes. The wait ends when a second output has been opened and the
    // sequence runs, so the status below belongs to the second entry.
    ASSERT_TRUE(eventually([&] {
        Pass();
        return FakeMedia::opened.size() == 2 && sequence->IsSequenceRunning("show.fseq");
    }));
    top->GetCurrentStatus(status);
    EXPECT_EQ(status["current_playlist"]["type"], "both");
    EXPECT_EQ(status["current_song"], "tune.mp3");
    EXPECT_EQ(status["current_sequence"], "show.fseq");
    // The new song is still at its start, so its full 125 s remain, which is 2:05. The sequence
    // would have given 200 s.
    EXPECT_EQ(status["time_remaining"], "02:05");
    top->StopNow(1);
    EXPECT_EQ(FakeMedia::live, 0);
}

using PlaylistEntryBothSyncTest = LeadingPlayerTest<PlaylistEntryBothTest>;

// The media is announced before the sequence opens, and both start once the
// remotes had the whole delay to open it.
TEST_F(PlaylistEntryBothSyncTest, BothHalvesStartAfterTheOpenDelay) {
    // In milliseconds, and read when the entry starts, so it is set before StartPlaying.
    PlaylistEntryMedia::m_openStartDelay = 400;
    WriteSequence("show.fseq", 400, 25);
    auto entry = MakeEntry(BothConfig("show.fseq", "song.mp3"));
    // Taken before the call because the delay passes inside StartPlaying: the song has already
    // started once that returns.
    int64_t called = GetTimeMS();
    ASSERT_TRUE(entry->StartPlaying());
    ASSERT_EQ(FakeMedia::startTimes.size(), 1u);
    EXPECT_GE(FakeMedia::startTimes[0] - called, 400);
    // The open packet has to come before the start packet, or the remotes would have no time to
    // load the song.
    EXPECT_EQ(packets.calls, (std::vector<std::string>{ "open song.mp3", "start song.mp3" }));
    entry->Stop();
    EXPECT_EQ(packets.calls.back(), "stop song.mp3");
}

} // namespace
