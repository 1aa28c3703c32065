// The player facade over a real playlist: the run record of hand and
// scheduled starts, stop times and their forced stops, calls that follow an
// inserted playlist, the status document and the /player resource.

#include "Player.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "httpserver/http_resource.h"
#include "httpserver/webserver.h"
#include "playlist/PlaylistFixture.h"
#include "support/TestTime.h"

namespace {

// Drives the one global player through starts by hand and by schedule, stops, insertions, shutdown
// and its status output. SetUp() writes playlists made of long pauses, so that a test decides when
// something moves on, mostly by calling Process() itself in place of the main loop. Results are
// read through the player and, for what lies beneath it, through Current(), the playlist now in
// charge, and the fixture's own `top`. The player outlives each test, so a test must leave it
// stopped or in a state that one StopNow() in TearDown() can end.
class PlayerTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        // Playlists that keep playing until stopped.
        for (const char* name : { "first", "second", "insert" }) {
            // Two entries let a test step from position 1 to 2 with NextItem() while the playlist
            // stays alive.
            Json::Value root = Document(Json::Value(), Entries({ Pause(60), Pause(60) }), Json::Value());
            root["name"] = name;
            WritePlaylist(name, root);
        }
        Json::Value repeating = Document(Json::Value(), Entries({ Pause(60) }), Json::Value(), 1);
        repeating["name"] = "repeating";
        WritePlaylist("repeating", repeating);
    }

    void TearDown() override {
        // Stops the player before the fixture goes. One call ends just the playlist now in charge:
        // after an insertion the interrupted one resumes, so a test must have ended the inserted
        // playlist before it gets here.
        player.StopNow();
        PlaylistFixture::TearDown();
    }

    // A scheduled run of "first" whose window ends `secondsLeft` from now.
    void StartScheduled(int stopMethod, int secondsLeft) {
        // One reading of the clock serves start and end, so the window is exactly `secondsLeft`
        // long. A negative value puts the end in the past.
        time_t now = time(nullptr);
        // The 3 is the schedule entry and the 2 the priority that tests read back later. A failed
        // ASSERT leaves just this helper, and the calling test goes on.
        ASSERT_EQ(player.StartScheduledPlaylist("first", 0, 0, 3, 2, now, now + secondsLeft, stopMethod), 1);
    }

    Player& player = Player::INSTANCE;
};

TEST_F(PlayerTest, StartingTheRunningPlaylistAgainKeepsItsRunRecord) {
    ASSERT_EQ(player.StartPlaylist("first", 0, -1, -1, 5), 1);
    PlayerRunRecord first = player.GetRunRecord();
    EXPECT_EQ(first.playlistName, "first");
    EXPECT_EQ(first.priority, 5);
    EXPECT_EQ(first.stopTime, 0);
    EXPECT_FALSE(player.WasScheduled());

    // The argument 1 marks the stop as forced. A graceful stop leaves the long pause unfinished,
    // so the start below meets the same playlist still under way.
    player.StopGracefully(1);
    ASSERT_TRUE(player.WasForceStopped());
    EXPECT_EQ(player.GetRunRecord().forceStoppedPlaylist, "first");
    // Priority 9 is offered but not taken: the record keeps 5, and the start clears the forced
    // mark together with the name stored beside it.
    player.StartPlaylist("first", 0, -1, -1, 9);
    PlayerRunRecord again = player.GetRunRecord();
    EXPECT_EQ(again.priority, 5);
    // Two starts within one second would share a start time anyway; the priority of 5 is what
    // tells a kept record from a rewritten one.
    EXPECT_EQ(again.startTime, first.startTime);
    EXPECT_FALSE(again.forceStopped);
    EXPECT_EQ(again.forceStoppedPlaylist, "");

    // Another name does begin a new record, so this time the 9 is taken.
    player.StartPlaylist("second", 0, -1, -1, 9);
    EXPECT_EQ(player.GetRunRecord().priority, 9);
    EXPECT_EQ(player.GetPlaylistName(), "second");
}

TEST_F(PlayerTest, RepeatMinusOneKeepsTheFilesRepeatAndLogsThePreviousOne) {
    // The second argument is the repeat setting: 1 here, then -1 for the two starts that leave it
    // to the file.
    player.StartPlaylist("repeating", 1, -1, -1, 1);
    player.StartPlaylist("first", -1, -1, -1, 1);
    // The word in the log line describes the playlist being replaced, not the one started: "first"
    // is logged as repeating because the run before it had repeat 1, and "second" as non-repeating
    // because "first" had 0.
    EXPECT_EQ(LogCount("Manually starting repeating playlist 'first'"), 1);
    EXPECT_EQ(player.GetRepeat(), 0) << "the new file's own repeat";
    player.StartPlaylist("second", -1, -1, -1, 1);
    EXPECT_EQ(LogCount("Manually starting non-repeating playlist 'second'"), 1);
}

TEST_F(PlayerTest, TheCleanUpAfterAnEndedRunLeavesAPlaylistStartedSinceAlone) {
    // The main loop saw a playlist end and cleans up after it; another thread
    // has started one in the meantime, playing or waiting to start.
    for (const char* replaced : { "", "second" }) {
        SCOPED_TRACE(replaced);
        // The empty name skips this start, so "first" begins from idle; with "second" running it
        // has to replace a playlist.
        if (*replaced)
            player.StartPlaylist(replaced, 0, -1, -1, 1);
        player.StartPlaylist("first", 0, -1, -1, 1);
        // The clean-up comes after the new start, as it would from a main loop running late. A
        // reset at this point would show as the empty name and position 0 of an idle player.
        player.Cleanup();
        ASSERT_TRUE(PassUntilStarted());
        EXPECT_EQ(player.GetPlaylistName(), "first");
        EXPECT_EQ(player.GetPosition(), 1);
        EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);
        player.StopNow();
    }
}

TEST_F(PlayerTest, OnlyScheduledRunsMoveTheirStopTimeWithinTheLimits) {
    // Nothing runs yet, and after that a run started by hand: both refusals return 0, and the log
    // line tells them apart.
    EXPECT_EQ(player.AdjustPlaylistStopTime(60), 0);
    EXPECT_EQ(LogCount("Tried to extend a running playlist, but there is no playlist running."), 1);
    player.StartPlaylist("first", 0, -1, -1, 1);
    EXPECT_EQ(player.AdjustPlaylistStopTime(60), 0);
    EXPECT_EQ(LogCount("Tried to extend running playlist, but it was manually started."), 1);
    player.StopNow();

    // The logger is a singleton, so this level would outlast the test; it is put back after the
    // loop.
    NRPLogger::INSTANCE.SetLevel("Schedule", LOG_LEVEL_DEBUG);
    StartScheduled(0, 3600);
    EXPECT_TRUE(player.WasScheduled());
    EXPECT_EQ(player.GetScheduleEntry(), 3);
    time_t stopTime = player.GetRunRecord().stopTime;
    // The limits are 12 hours later (43200 seconds) and 3 hours earlier (10800), both included;
    // one second beyond either is refused.
    const std::pair<int, int> cases[] = { { 43200, 1 }, { 43201, 0 }, { -10800, 1 }, { -10801, 0 } };
    for (const auto& [seconds, moved] : cases) {
        EXPECT_EQ(player.AdjustPlaylistStopTime(seconds), moved) << seconds;
        // Moves add up and refusals must change nothing: +43200, no change, -10800, no change,
        // which ends 32400 seconds after the first stop time.
        stopTime += moved ? seconds : 0;
        EXPECT_EQ(player.GetRunRecord().stopTime, stopTime) << seconds;
    }
    NRPLogger::INSTANCE.SetLevel("Schedule", LOG_LEVEL_INFO);
    EXPECT_EQ(LogCount("Extending scheduled playlist 'first' by 43200 seconds"), 1);
    EXPECT_EQ(LogCount("Shortening scheduled playlist 'first' by -10800 seconds"), 1);
}

TEST_F(PlayerTest, AStopTimeReachedStopsByTheStopMethodForcedOnlyWhenShortened) {
    struct Case {
        int stopMethod;
        bool shortened;
        int status;
    };
    // The stop method picks the status and the shortening alone picks the forced mark: method 0
    // ends in the same graceful stop in both rows, but just the shortened one counts as forced.
    const Case cases[] = {
        { 0, false, PLAYLIST_STOPPING_GRACEFULLY }, { 0, true, PLAYLIST_STOPPING_GRACEFULLY },
        { 2, true, PLAYLIST_STOPPING_AFTER_LOOP },  { 1, false, PLAYLIST_IDLE },
        { 1, true, PLAYLIST_IDLE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stopMethod) + (c.shortened ? " shortened" : ""));
        if (c.shortened) {
            StartScheduled(c.stopMethod, 3600);
            // 3600 - 3601 leaves the stop time one second in the past, the same as the -1 of the
            // other branch, and is well within the limit of 10800.
            ASSERT_EQ(player.AdjustPlaylistStopTime(-3601), 1);
        } else {
            StartScheduled(c.stopMethod, -1);
        }
        EXPECT_FALSE(player.WasForceStopped()) << "a start clears the mark";
        // The stop time is looked at once a second.
        EXPECT_TRUE(eventually([&] {
            player.Process();
            return player.GetStatus() != PLAYLIST_PLAYING;
        }));
        EXPECT_EQ(player.GetStatus(), c.status);
        EXPECT_EQ(player.WasForceStopped(), c.shortened);
        // Graceful and after-loop stops are still under way here. Without a hard stop the next row
        // would start "first" while it is still running, and a running playlist keeps its old
        // record.
        player.StopNow();
    }
}

TEST_F(PlayerTest, TheLastSecondsBeforeTheStopTimeAreCountedDown) {
    // Method 1 is the one the log calls 'Hard Stop'. Five seconds leave room for the warning to
    // appear before the stop itself.
    StartScheduled(1, 5);
    EXPECT_TRUE(eventually([&] {
        player.Process();
        return LogCount("Playlist 'first' will switch to 'Hard Stop' in ") > 0;
    }));
    // The warning must come while the playlist still plays, so the loop above ends at its first
    // line.
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);
}

TEST_F(PlayerTest, CallsReachTheInsertedPlaylistWhileItPlays) {
    player.StartPlaylist("first", 0, -1, -1, 1);
    player.InsertPlaylistImmediate("insert", -1, -1);
    player.Process();
    // The inserted playlist is an object of its own, and the interrupted one stays in `top`,
    // paused. The calls below mean nothing unless this holds, hence the ASSERT.
    ASSERT_NE(Current(), top.get());
    EXPECT_EQ(player.GetPlaylistName(), "insert");
    EXPECT_EQ(top->getPlaylistStatus(), PLAYLIST_PAUSED);
    player.NextItem();
    // Position 2 belongs to "insert"; the paused "first" has not left its first entry.
    EXPECT_EQ(player.GetPosition(), 2);
    player.Pause();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PAUSED);
    player.Resume();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);

    // Stopping the inserted playlist hands back to the interrupted one.
    player.StopNow();
    EXPECT_EQ(Current(), top.get());
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);
    EXPECT_EQ(player.GetPlaylistName(), "first");
}

TEST_F(PlayerTest, AStartWhileAnInsertedPlaylistPlaysReplacesTheWholeShow) {
    // By hand, and by the scheduler, whose start takes the same way.
    for (bool scheduled : { false, true }) {
        SCOPED_TRACE(scheduled ? "scheduled" : "by hand");
        ASSERT_EQ(player.StartPlaylist("first", 0, -1, -1, 1), 1);
        player.InsertPlaylistImmediate("insert", -1, -1);
        player.Process();
        ASSERT_EQ(player.GetPlaylistName(), "insert");
        // A second insertion still waiting goes with the show it was meant for.
        player.InsertPlaylistAsNext("first", -1, -1);

        time_t now = time(nullptr);
        // Both branches start the same playlist, so the checks below hold for either; just
        // WasScheduled() differs.
        int started = scheduled ? player.StartScheduledPlaylist("second", 0, 0, 4, 1, now, now + 600, 0)
                                : player.StartPlaylist("second", 0, -1, -1, 1);
        EXPECT_EQ(started, 1);
        EXPECT_EQ(Current(), top.get()) << "the inserted playlist has ended";
        EXPECT_NE(top->getPlaylistStatus(), PLAYLIST_PAUSED) << "the interrupted playlist did not resume";
        // The new playlist may need some passes before it plays, so its name is not looked at
        // until `top` reports that state.
        ASSERT_TRUE(eventually([&] {
            player.Process();
            return top->GetCurrentState() == "playing";
        }));
        EXPECT_EQ(player.GetPlaylistName(), "second");
        EXPECT_EQ(player.GetRunRecord().playlistName, "second");
        EXPECT_EQ(player.WasScheduled(), scheduled);
        // Its entries play on; nothing inserted takes over after the first.
        top->NextItem();
        player.Process();
        EXPECT_EQ(Current(), top.get());
        EXPECT_EQ(player.GetPlaylistName(), "second");
        EXPECT_EQ(player.GetPosition(), 2);
        player.StopNow();
    }
}

TEST_F(PlayerTest, ShutdownStopsAndDeletesEveryPlaylistAndLeavesThePlayerIdle) {
    player.Init();
    // Shutdown() deletes the playlists it finds. Were this the fixture's, `top` would go on owning
    // a deleted object.
    ASSERT_NE(Current(), top.get()) << "the player's own playlist is the global one";
    ASSERT_EQ(player.StartPlaylist("first", 0, -1, -1, 1), 1);
    player.InsertPlaylistImmediate("insert", -1, -1);
    player.Process();
    ASSERT_EQ(player.GetPlaylistName(), "insert");

    player.Shutdown();
    // With no current playlist at all, the calls below must still answer: idle, an empty name, and
    // 0 from a start or a pass.
    EXPECT_EQ(Current(), nullptr);
    EXPECT_EQ(player.GetStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(player.GetPlaylistName(), "");
    EXPECT_EQ(player.StartPlaylist("first", 0, -1, -1, 1), 0) << "nothing is left to play";
    EXPECT_EQ(player.Process(), 0);

    // The fixture's playlist again, and one for the player for later tests.
    player.Init();
    playlist = top.get();
}

TEST_F(PlayerTest, TheStatusDocumentHasOnePlaylistWithTheRunRecord) {
    Json::Value idle = player.GetStatusJSON();
    ASSERT_EQ(idle["playlists"].size(), 1u);
    EXPECT_EQ(idle["playlists"][0]["currentState"], "idle");
    EXPECT_EQ(idle["playlists"][0]["status"], PLAYLIST_IDLE);
    EXPECT_EQ(idle["playlists"][0]["position"], 0);
    EXPECT_EQ(idle["playlists"][0]["name"], "");

    StartScheduled(2, 600);
    // The record is copied after the start, and the document's times are compared with it rather
    // than with a second reading of the clock.
    PlayerRunRecord record = player.GetRunRecord();
    Json::Value playing = player.GetStatusJSON()["playlists"][0];
    EXPECT_EQ(playing["name"], "first");
    EXPECT_EQ(playing["status"], PLAYLIST_PLAYING);
    EXPECT_EQ(playing["scheduled"], true);
    EXPECT_EQ(playing["position"], 1);
    EXPECT_EQ(playing["details"]["mainPlaylist"].size(), 2u);
    EXPECT_GT(playing["lastModified"].asUInt64(), 0u);
    // The "orig" times are those of the schedule, while startTime and stopTime belong to the run
    // and are the ones an adjustment moves.
    EXPECT_EQ(playing["origStartTime"].asInt64(), record.scheduledStartTime);
    EXPECT_EQ(playing["origStopTime"].asInt64(), record.scheduledEndTime);
    EXPECT_EQ(playing["startTime"].asInt64(), record.startTime);
    EXPECT_EQ(playing["stopTime"].asInt64(), record.stopTime);
    // Both numbers are 2 but come from different places: the method was passed to
    // StartScheduled(), the priority is fixed inside it.
    EXPECT_EQ(playing["stopMethod"], 2);
    EXPECT_EQ(playing["priority"], 2);
}

TEST_F(PlayerTest, ThePlayerResourceAnswersOnlyItsStatusPaths) {
    httpserver::webserver server(httpserver::create_webserver(0));
    // The last argument registers the resource for the paths below /player as well, so it is the
    // resource that must turn down /player/other.
    ASSERT_TRUE(server.register_resource("/player", &player, true));
    player.StartPlaylist("first", 0, -1, -1, 1);

    struct Case {
        const char* method;
        const char* path;
        int code;
    };
    // A trailing slash is accepted, a further part after /status is not, and a method other than
    // GET gets 404 even on a path that GET can read.
    const Case cases[] = {
        { "GET", "/player", 200 },          { "GET", "/player/status", 200 }, { "GET", "/player/", 200 },
        { "GET", "/player/status/x", 404 }, { "GET", "/player/other", 404 },  { "POST", "/player", 404 },
        { "PUT", "/player", 404 },          { "POST", "/player/status", 404 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto response = server.answer(httpserver::http_request(c.method, c.path));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->get_response_code(), c.code);
        if (c.code == 404) {
            EXPECT_EQ(response->get_content(), "Not Found");
            EXPECT_EQ(response->get_content_type(), "text/plain");
            continue;
        }
        EXPECT_EQ(response->get_content_type(), "application/json");
        // rfind() with position 0 can match at the start alone, so this asks whether the text
        // begins with the given piece.
        EXPECT_EQ(response->get_content().rfind("{\n  \"playlists\"", 0), 0u) << "two-space indentation";
        Json::Value document;
        ASSERT_TRUE(LoadJsonFromString(response->get_content(), document));
        EXPECT_EQ(document["playlists"][0]["name"], "first");
    }
}

TEST_F(PlayerTest, StatusReadersOnOtherThreadsWhileInsertedPlaylistsComeAndGo) {
    // What HTTP and MQTT threads read while the main loop plays; under the
    // address sanitizer a reader reaching a deleted playlist fails the test.
    WritePlaylist("show", Document(Json::Value(), Marks("M", 3), Json::Value(), 1));
    WritePlaylist("short", Document(Json::Value(), Marks("I", 2), Json::Value()));
    // Repeat 1 starts the three-entry show over, so that it does not run out during the 300
    // passes.
    player.StartPlaylist("show", 1, -1, -1, 1);
    std::atomic<bool> done{ false };
    // The lambda refers to `done` on this stack, so the thread must be joined before the test
    // returns.
    std::thread reader([this, &done] {
        while (!done) {
            Json::Value status;
            player.GetCurrentStatus(status);
            player.GetStatusJSON();
            player.GetMqttStatusJSON();
            player.GetRunRecord();
            // The reader also inserts, so playlists are made and end during its own reads.
            player.InsertPlaylistAsNext("short", -1, -1);
        }
    });
    for (int pass = 0; pass < 300; pass++)
        player.Process();
    done = true;
    reader.join();
    // The reader has ended, so no new insertion can arrive. Each StopNow() ends one inserted
    // playlist, and the call after the loop stops the show itself.
    while (Current() != top.get())
        player.StopNow();
    player.StopNow();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_IDLE);
    // Shows that the passes really played entries while the reader was at work.
    EXPECT_GT(Marked().size(), 50u);
}

} // namespace
