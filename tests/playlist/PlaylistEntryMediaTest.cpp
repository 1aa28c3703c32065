// The media entry over an output that plays without sound: names it accepts,
// random picks, the video output it asks for, starting, ending, failing,
// pausing and resuming, its reports, the wait it gives remote players, and
// status readers meeting an output that is being closed.

#include "playlist/PlaylistEntryMedia.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "playlist/MediaEntryFixture.h"
#include "support/TestNetNamespace.h"

namespace {

// Plays entries against FakeMedia, which records what was opened, where and when it was started,
// and how many outputs are alive. PlayTo() and EndSong() change what the output reports, and the
// entry acts on that in its next Process(), so tests call them in that order. The FakeMedia
// records and mediaOutputStatus are shared state, not part of an entry. A live count of zero after
// a case shows that the entry deleted its output.
class PlaylistEntryMediaTest : public MediaEntryFixture {
protected:
    std::unique_ptr<PlaylistEntryMedia> MakeEntry(Json::Value config) {
        auto entry = std::make_unique<PlaylistEntryMedia>(nullptr);
        EXPECT_TRUE(entry->Init(config));
        return entry;
    }

    static Json::Value RandomConfig(const std::string& mode) {
        Json::Value config = Entry("media");
        config["fileMode"] = mode;
        return config;
    }

    // Starts the entry and lets its output report `ms` played.
    static void StartAndPlayTo(PlaylistEntryMedia& entry, int ms) {
        // A failed ASSERT in this helper leaves the helper only, so the calling test goes on with
        // an entry that has not started.
        ASSERT_TRUE(entry.StartPlaying());
        PlayTo(ms);
        entry.Process();
    }
};

TEST_F(PlaylistEntryMediaTest, MediaNamesAreFilesOfTheMediaFolders) {
    struct Case {
        const char* name;
        bool accepted;
    };
    // Subfolders and two dots inside a file name are accepted. Refused are an absolute path, a
    // parent step at the start or in the middle, and an empty name.
    const Case cases[] = {
        { "song.mp3", true },
        { "show/song.mp3", true },
        { "my..song.mp3", true },
        { "/etc/passwd", false },
        { "../config/settings", false },
        { "show/../../settings.mp3", false },
        { "", false },
    };
    for (const Case& c : cases) {
        PlaylistEntryMedia entry(nullptr);
        Json::Value config = MediaConfig(c.name);
        EXPECT_EQ(entry.Init(config) != 0, c.accepted) << c.name;
        if (c.accepted)
            EXPECT_EQ(entry.GetMediaName(), c.name);
    }

    PlaylistEntryMedia entry(nullptr);
    Json::Value missing = Entry("media");
    EXPECT_FALSE(entry.Init(missing));
    EXPECT_EQ(LogCount("Missing mediaName entry"), 1);
}

// Every file of the folder plays once before any plays again, the first
// play included: Init takes no pick of its own.
TEST_F(PlaylistEntryMediaTest, RandomAudioPlaysEachFileOnceARound) {
    std::set<std::string> files;
    for (const char* name : { "a.mp3", "b.mp3", "c.mp3" }) {
        Touch(getNRPMediaDir(std::string("/music/") + name));
        files.insert(getNRPMediaDir(std::string("/music/") + name));
    }
    auto entry = MakeEntry(RandomConfig("randomAudio"));
    std::vector<std::string> played;
    // Several rounds, so a lucky pick cannot hide a lost one.
    for (int play = 0; play < 12; play++) {
        ASSERT_TRUE(entry->StartPlaying());
        played.push_back(FakeMedia::opened.back().name);
        EXPECT_EQ(entry->GetMediaName(), played.back());
        entry->Stop();
    }
    // Twelve plays make four rounds, the slices 0-2, 3-5, 6-8 and 9-11. Each slice as a set must
    // equal all three files, so a repeat inside a round fails because the set shrinks.
    for (size_t round = 0; round < played.size(); round += 3)
        EXPECT_EQ(std::set<std::string>(played.begin() + round, played.begin() + round + 3), files) << round / 3;
}

TEST_F(PlaylistEntryMediaTest, RandomVideoWalksSubfoldersWithFullPaths) {
    std::string top = getNRPMediaDir("/videos/a.mp4");
    std::string nested = getNRPMediaDir("/videos/show/b.mp4");
    Touch(top);
    Touch(nested);
    Touch(getNRPMediaDir("/music/song.mp3"));

    auto entry = MakeEntry(RandomConfig("randomVideo"));
    // The subfolder itself is listed too; picked, it plays nothing.
    EXPECT_EQ(entry->GetFileList(), 3);
    std::set<std::string> picked;
    for (int i = 0; i < 3; i++)
        picked.insert(entry->GetNextRandomFile());
    EXPECT_EQ(picked, (std::set<std::string>{ top, nested, getNRPMediaDir("/videos/show") }));
}

TEST_F(PlaylistEntryMediaTest, RandomModesWithoutFilesAreRefused) {
    // An unknown mode such as shuffle is refused with the same message as the two random modes
    // when they find no files.
    for (const char* mode : { "randomAudio", "randomVideo", "shuffle" }) {
        PlaylistEntryMedia entry(nullptr);
        Json::Value config = RandomConfig(mode);
        EXPECT_FALSE(entry.Init(config)) << mode;
        EXPECT_EQ(LogCount(std::string("no files found when trying to play random file in ") + mode + " mode"), 1);
    }
}

TEST_F(PlaylistEntryMediaTest, AsksForTheConfiguredVideoOutput) {
    struct Case {
        const char* videoOut; // null: no key
        const char* setting;
        const char* expected;
    };
    // An absent key and "--Default--" both fall back to the VideoOutput setting, and an empty
    // setting then means "--Disabled--". A named output beats the setting, as Panel does over
    // Matrix. An empty videoOut counts as a choice too: it gives "--Disabled--" even though the
    // setting says Matrix.
    const Case cases[] = {
        { nullptr, "", "--Disabled--" },
        { "--Default--", "", "--Disabled--" },
        { "--Default--", "Matrix", "Matrix" },
        { nullptr, "--HDMI--", "--HDMI--" },
        { "Panel", "Matrix", "Panel" },
        { "", "Matrix", "--Disabled--" },
    };
    for (const Case& c : cases) {
        SetSetting("VideoOutput", c.setting);
        Json::Value config = MediaConfig("clip.mp4");
        if (c.videoOut)
            config["videoOut"] = c.videoOut;
        auto entry = MakeEntry(config);
        ASSERT_TRUE(entry->PreparePlay());
        EXPECT_EQ(FakeMedia::opened.back().videoOutput, c.expected) << (c.videoOut ? c.videoOut : "(none)");
        entry->Stop();
    }
}

TEST_F(PlaylistEntryMediaTest, PlaysUntilTheOutputStopsThenDeletesIt) {
    FakeMedia::lengthSeconds = 125;
    auto entry = MakeEntry(MediaConfig("song.mp3"));
    EXPECT_EQ(entry->GetType(), "media");
    ASSERT_TRUE(entry->StartPlaying());
    EXPECT_EQ(FakeMedia::startedAt, std::vector<int>{ 0 });
    EXPECT_TRUE(entry->IsPlaying());

    PlayTo(61250);
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());
    EXPECT_EQ(entry->GetElapsedMS(), 61250u);
    EXPECT_EQ(entry->GetLengthInMS(), 125000u);
    // GetConfig() splits the length but not the elapsed time: 125 s becomes 2 minutes and 5
    // seconds, while 61250 ms stays 61 whole seconds plus 25 hundredths. GetMqttStatus() reports
    // the length unsplit, as 125.
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(config["mediaFilename"], "song.mp3");
    EXPECT_EQ(config["minutesTotal"], 2);
    EXPECT_EQ(config["secondsTotal"], 5);
    EXPECT_EQ(config["secondsElapsed"], 61);
    EXPECT_EQ(config["subSecondsElapsed"], 25);
    Json::Value mqttStatus = entry->GetMqttStatus();
    EXPECT_EQ(mqttStatus["secondsTotal"], 125);
    EXPECT_EQ(mqttStatus["mediaName"], "song.mp3");

    // The entry learns of the end in the following Process(), which finishes it and deletes the
    // output.
    EndSong();
    entry->Process();
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_EQ(FakeMedia::live, 0);
    EXPECT_EQ(entry->GetElapsedMS(), 0u);
}

TEST_F(PlaylistEntryMediaTest, MediaThatCannotPlayFinishesTheEntry) {
    struct Case {
        const char* name;
        bool startSucceeds;
        const char* logged;
    };
    // The first two fail before any output can start, so their startSucceeds value plays no part.
    // The third gets an output whose start fails, and that output must be deleted as well.
    const Case cases[] = {
        { "noextension", true, "Unable to determine extension of media file noextension" },
        { "gone.mp3", true, "No Media Output handler for gone.mp3" },
        { "broken.mp3", false, "Could not start media broken.mp3" },
    };
    FakeMedia::missing.insert("gone.mp3");
    for (const Case& c : cases) {
        FakeMedia::startSucceeds = c.startSucceeds;
        auto entry = MakeEntry(MediaConfig(c.name));
        EXPECT_FALSE(entry->StartPlaying()) << c.name;
        EXPECT_TRUE(entry->IsFinished()) << c.name;
        EXPECT_EQ(LogCount(c.logged), 1) << c.name;
        EXPECT_EQ(FakeMedia::live, 0) << c.name;
    }
}

TEST_F(PlaylistEntryMediaTest, PausedEntryReportsTheSavedStatusAndResumesThere) {
    FakeMedia::lengthSeconds = 200;
    auto entry = MakeEntry(MediaConfig("song.mp3"));
    // The position of 12340 ms is reported as 12 seconds and 34 hundredths, and the length of 200
    // s as 3 minutes and 20 seconds.
    StartAndPlayTo(*entry, 12340);

    entry->Pause();
    EXPECT_TRUE(entry->IsPaused());
    EXPECT_EQ(FakeMedia::live, 0) << "the output is closed while paused";
    // Whatever plays meanwhile does not change what the paused entry reports.
    mediaOutputStatus = MediaOutputStatus();
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(config["status"], MEDIAOUTPUTSTATUS_PLAYING);
    EXPECT_EQ(config["secondsElapsed"], 12);
    EXPECT_EQ(config["subSecondsElapsed"], 34);
    EXPECT_EQ(config["minutesTotal"], 3);
    EXPECT_EQ(config["secondsTotal"], 20);
    EXPECT_EQ(entry->GetMqttStatus()["secondsTotal"], 200);
    EXPECT_EQ(entry->GetElapsedMS(), 12340u);

    entry->Resume();
    EXPECT_FALSE(entry->IsPaused());
    // Resuming starts an output again at the saved position, so the list holds 0 from the first
    // play and 12340 from the resume.
    EXPECT_EQ(FakeMedia::startedAt, (std::vector<int>{ 0, 12340 }));
    EXPECT_EQ(mediaOutputStatus.secondsElapsed, 12);
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());
    entry->Stop();
    EXPECT_EQ(FakeMedia::live, 0);
}

TEST_F(PlaylistEntryMediaTest, OnlyItsOwnChildProcessEndingEndsTheEntry) {
    auto entry = MakeEntry(MediaConfig("song.mp3"));
    ASSERT_TRUE(entry->StartPlaying());
    ASSERT_NE(FakeMedia::current, nullptr);
    // The child process id is set by hand; 4243 then plays a foreign child, which must leave the
    // entry playing.
    FakeMedia::current->m_childPID = 4242;

    EXPECT_FALSE(entry->HandleSigChild(4243));
    EXPECT_TRUE(entry->IsPlaying());
    EXPECT_TRUE(entry->HandleSigChild(4242));
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_EQ(FakeMedia::live, 0);
    EXPECT_FALSE(entry->HandleSigChild(4242)) << "nothing is left to end";
}

// Stopping, pausing or reaching the end deletes the output outside the
// entry's lock and after the entry forgot it, so a status reader neither
// waits for the deletion nor reaches the output being deleted.
TEST_F(PlaylistEntryMediaTest, StatusReadersNeverMeetAnOutputBeingDeleted) {
    const std::map<std::string, std::function<void(PlaylistEntryMedia&)>> closers = {
        { "Stop", [](PlaylistEntryMedia& e) { e.Stop(); } },
        { "Pause", [](PlaylistEntryMedia& e) { e.Pause(); } },
        { "end of the song",
          [](PlaylistEntryMedia& e) {
              EndSong();
              e.Process();
          } },
    };
    for (const auto& [how, close] : closers) {
        auto entry = MakeEntry(MediaConfig("song.mp3"));
        StartAndPlayTo(*entry, 5000);

        // The first promise tells the test that the deletion has begun, and the second holds it
        // there until the reader has had its chance. The hook may run once per iteration, since a
        // second set_value() on the same promise throws.
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        FakeMedia::onDelete = [&] {
            entered.set_value();
            released.wait();
        };
        std::thread closer([&] { close(*entry); });
        entered.get_future().wait();

        auto reader = std::async(std::launch::async, [&] {
            Json::Value config = entry->GetConfig();
            return std::make_pair(entry->GetElapsedMS(), config["mediaFilename"].asString());
        });
        // The time limit turns a reader blocked by the deletion into a false value instead of a
        // hang.
        bool answered = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The closer is released and joined before anything is asserted. An ASSERT leaving earlier
        // would destroy a joinable thread, which ends the program.
        release.set_value();
        closer.join();
        // The hook holds references to this iteration's promise and future, so it must not outlive
        // them.
        FakeMedia::onDelete = nullptr;
        ASSERT_TRUE(answered) << how << ": the reader waited for the deletion";
        auto [elapsed, name] = reader.get();
        EXPECT_EQ(name, "song.mp3") << how;
        // A paused entry keeps its saved position, while a stopped or ended one has no output left
        // to ask and reports 0.
        if (how != "Pause")
            EXPECT_EQ(elapsed, 0u) << how << ": the output was still reachable";
        EXPECT_EQ(FakeMedia::live, 0) << how;
    }
}

// A player that leads announces the media, gives the remote players
// "openStartDelay" to open it, then starts it and tells them so.
using PlaylistEntryMediaSyncTest = LeadingPlayerTest<PlaylistEntryMediaTest>;

TEST_F(PlaylistEntryMediaSyncTest, AStartWaitsForTheRestOfTheOpenDelay) {
    PlaylistEntryMedia::m_openStartDelay = 1000;
    auto entry = MakeEntry(MediaConfig("song.mp3"));
    ASSERT_TRUE(entry->PreparePlay());
    int64_t opened = entry->GetOpenTime();
    // With the open at 0 ms, StartPlaying() is called at about 900 and should start at about 1000,
    // some 100 ms after the call. If the sleep runs long, the delay is already over and both
    // bounds below still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    int64_t called = GetTimeMS();
    ASSERT_TRUE(entry->StartPlaying());
    int64_t started = FakeMedia::startTimes.at(0);
    EXPECT_GE(started - opened, 1000);
    // The 900 ms already gone count: it waits the rest, while waiting the
    // whole delay again could never start sooner than this bound.
    EXPECT_LT(started - called, 1000);
    entry->Stop();
    // Each packet goes out once and in this order, so StartPlaying() after PreparePlay() must not
    // announce the media a second time.
    EXPECT_EQ(packets.calls, (std::vector<std::string>{ "open song.mp3", "start song.mp3", "stop song.mp3" }));
}

// This test uses the plain fixture, not the leading one, so the same PreparePlay() and
// StartPlaying() sequence has to ignore the open delay.
TEST_F(PlaylistEntryMediaTest, WithoutLeadingAStartDoesNotWait) {
    // A delay no loaded machine comes near: waiting it out is the only way
    // to reach the bound.
    PlaylistEntryMedia::m_openStartDelay = 20000;
    auto entry = MakeEntry(MediaConfig("song.mp3"));
    ASSERT_TRUE(entry->PreparePlay());
    int64_t opened = entry->GetOpenTime();
    ASSERT_TRUE(entry->StartPlaying());
    EXPECT_LT(FakeMedia::startTimes.at(0) - opened, 20000);
}

} // namespace
