// The playlist commands run against the player and a real playlist: which
// texts count as true, the "ifNotRunning" guard, the stop kinds, stepping,
// pausing, starts at an item, inserts, the hand-over to the scheduler, the
// answers to missing arguments, and the argument lists user interfaces read.

#include "commands/PlaylistCommands.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>

#include "Player.h"
#include "ScheduleEntry.h"
#include "Scheduler.h"
#include "playlist/PlaylistFixture.h"
#include "support/TestSchedule.h"
#include "support/TestTime.h"

namespace {

// Runs playlist command objects directly and checks what each answered against what the Player
// then reports. SetUp writes four playlists to disk, Run or Refusal executes a command on one of
// them, and the test reads status, position and repeat from the shared Player::INSTANCE. Many
// answers are the same whether or not the command did something, so log counts show whether a
// start really happened. Time moves on only in the tests that drive passes; the others read the
// state straight after the command. The Player outlives each case, so loops stop it before the
// next one begins.
class PlaylistCommandsTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        // Two playlists that keep playing until stopped.
        for (const char* name : { "first", "second" }) {
            // The entries go in the middle argument, the main section, with the sections before
            // and after it left empty. Positions in the tests therefore count from 1 at the first
            // of these entries.
            Json::Value root = Document(Json::Value(), Entries({ Pause(60), Pause(60) }), Json::Value());
            root["name"] = name;
            WritePlaylist(name, root);
        }
        // Five entries that each take a pass: "long" plays them one by one.
        Json::Value marks = Document(Json::Value(), Marks("I", 5), Json::Value());
        marks["name"] = "marks";
        WritePlaylist("marks", marks);
        // Four entries leave room to step forward twice and back once, and they set the range 1 to
        // 4 that a random start must land in. Item 9 is beyond the end.
        Json::Value longer = Document(Json::Value(), Entries({ Pause(60), Pause(60), Pause(60), Pause(60) }),
                                      Json::Value());
        longer["name"] = "long";
        WritePlaylist("long", longer);
    }

    void TearDown() override {
        // The Player is one instance for the whole process and these playlists do not end by
        // themselves during a test, so it has to be idle before the fixture beneath takes its own
        // state down.
        Player::INSTANCE.StopNow();
        PlaylistFixture::TearDown();
    }

    // For commands that accept their arguments: besides returning the answer, it checks that the
    // result is complete at once, is no error and is plain text. A command expected to refuse goes
    // through Refusal instead.
    static std::string Run(Command& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = command.run(args);
        EXPECT_TRUE(result->isDone());
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->contentType(), "text/plain");
        return result->get();
    }

    // Counts starts by their log line. Restarting the playlist that already plays leaves its name
    // and status as they were, so only this count tells a restart from a skipped start.
    int Starts() const { return LogCount("Manually starting"); }

    // The command's answer when it refuses its arguments.
    static std::string Refusal(Command& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = command.run(args);
        EXPECT_TRUE(result->isError());
        return result->get();
    }

    StartPlaylistCommand start;
    StopPlaylistCommand stopNow;
    StopGracefullyPlaylistCommand stopGracefully;
};

TEST_F(PlaylistCommandsTest, StartPlaylistReadsOnlyTrueAndOneAsRepeat) {
    struct Case {
        std::vector<std::string> args;
        int repeat;
    };
    // The match is exact and case-sensitive: "True", "yes" and even the number "2" give repeat 0,
    // as does leaving the argument out.
    const Case cases[] = {
        { { "first", "1" }, 1 },   { { "first", "true" }, 1 }, { { "first", "yes" }, 0 },
        { { "first", "True" }, 0 }, { { "first", "2" }, 0 },    { { "first" }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(Run(start, c.args), "Playlist Starting");
        EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);
        EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "first");
        EXPECT_EQ(Player::INSTANCE.GetRepeat(), c.repeat);
        // Back to idle, so that the next case's repeat value comes from its own start and not from
        // a run left over.
        Player::INSTANCE.StopNow();
    }
}

TEST_F(PlaylistCommandsTest, StartPlaylistWithoutANameStartsNothing) {
    // This goes through Run because a missing name is not an error result here, only a different
    // answer text. The other starting commands give an error for the same omission.
    EXPECT_EQ(Run(start, {}), "Playlist is a requirement argument");
    EXPECT_EQ(LogCount("Ignoring StartPlaylistCommand as no Playlist was supplied"), 1);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(Starts(), 0);
}

TEST_F(PlaylistCommandsTest, IfNotRunningSkipsOnlyThePlaylistThatPlays) {
    Run(start, { "first" });
    ASSERT_EQ(Starts(), 1);
    // The arguments are name, repeat and the guard. The answer stays "Playlist Starting" although
    // nothing starts, so the count that remains at 1 is the real check.
    EXPECT_EQ(Run(start, { "first", "false", "true" }), "Playlist Starting");
    EXPECT_EQ(Starts(), 1) << "the same playlist is left alone";
    Run(start, { "first", "false", "yes" });
    EXPECT_EQ(Starts(), 2) << "the guard is off unless true";
    // The guard is on, but it compares names: "second" is not what plays, so it replaces "first"
    // and the count goes from 2 to 3.
    Run(start, { "second", "false", "1" });
    EXPECT_EQ(Starts(), 3);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "second");
}

TEST_F(PlaylistCommandsTest, StopsNowOrGracefullyAndMarksTheStopAsByHand) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        { {}, PLAYLIST_STOPPING_GRACEFULLY },
        { { "false" }, PLAYLIST_STOPPING_GRACEFULLY },
        { { "true" }, PLAYLIST_STOPPING_AFTER_LOOP },
        { { "1" }, PLAYLIST_STOPPING_AFTER_LOOP },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Run(start, { "first" });
        EXPECT_EQ(Run(stopGracefully, c.args), "Stopping");
        // No pass runs between the command and this line, so the playlist is still in its stopping
        // state and the two kinds of stop can be told apart.
        EXPECT_EQ(Player::INSTANCE.GetStatus(), c.status);
        EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
        // Stopping now takes no arguments; a surplus one changes neither the answer nor the
        // effect. It also ends a stop that is still pending.
        EXPECT_EQ(Run(stopNow, { "ignored" }), "Stopped");
        EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
        EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
    }
}

TEST_F(PlaylistCommandsTest, StepPauseAndResumeTheCurrentPlaylist) {
    NextPlaylistCommand next;
    PrevPlaylistCommand prev;
    RestartPlaylistCommand restart;
    PlaylistPauseCommand pause;
    PlaylistResumeCommand resume;
    // The run starts at position 1, so two steps forward give 2 and then 3, and one step back
    // gives 2. Restart begins the current entry again, not the playlist, and so stays at 2.
    Run(start, { "long" });
    EXPECT_EQ(Run(next, { "ignored" }), "Next Item Playing");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);
    EXPECT_EQ(Run(next, {}), "Next Item Playing");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 3);
    EXPECT_EQ(Run(prev, {}), "Prev Item Playing");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);
    EXPECT_EQ(Run(restart, {}), "Restarting");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);
    // Pause and resume both answer "Playlist Inserted", so only the status read afterwards tells
    // which of them took effect.
    EXPECT_EQ(Run(pause, {}), "Playlist Inserted");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PAUSED);
    EXPECT_EQ(Run(next, {}), "Next Item Playing");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2) << "a paused playlist does not step";
    EXPECT_EQ(Run(resume, {}), "Playlist Inserted");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);

    Player::INSTANCE.StopNow();
    EXPECT_EQ(Run(next, {}), "Next Item Playing") << "nothing plays: the same answer";
    EXPECT_EQ(Run(pause, {}), "Playlist Inserted");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
}

TEST_F(PlaylistCommandsTest, ToggleStopsThePlayingPlaylistByTheStopTypeOrStartsTheNamedOne) {
    TogglePlaylistCommand toggle;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The third argument is the stop type, matched with its case: "Now" stops at once, while "now"
    // is not recognised and falls back to the graceful stop, as a missing type does.
    const Case cases[] = {
        { { "first" }, PLAYLIST_STOPPING_GRACEFULLY },
        { { "first", "false", "Gracefully" }, PLAYLIST_STOPPING_GRACEFULLY },
        { { "first", "false", "now" }, PLAYLIST_STOPPING_GRACEFULLY },
        { { "first", "false", "Now" }, PLAYLIST_IDLE },
        { { "first", "false", "After Loop" }, PLAYLIST_STOPPING_AFTER_LOOP },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "(none)");
        Run(start, { "first" });
        EXPECT_EQ(Run(toggle, c.args), "Playlist Stopping");
        EXPECT_EQ(Player::INSTANCE.GetStatus(), c.status);
        EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
        // Most cases leave the playlist stopping, not stopped; this clears it so that the next
        // case toggles a freshly started one.
        Player::INSTANCE.StopNow();
    }

    Run(start, { "first" });
    // Toggle stops only the playlist it names. With "first" playing, naming "second" is a start,
    // and the second argument is then read as repeat.
    EXPECT_EQ(Run(toggle, { "second", "1" }), "Playlist Starting");
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "second");
    EXPECT_EQ(Player::INSTANCE.GetRepeat(), 1);
    Player::INSTANCE.StopNow();
    EXPECT_EQ(Run(toggle, { "first" }), "Playlist Starting");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);
}

TEST_F(PlaylistCommandsTest, StartAtItemReadsA1BasedItem) {
    StartPlaylistAtCommand startAt;
    struct Case {
        const char* item;
        int position;
    };
    // Item 3 is passed on as start position 2 and reported as position 3. "none" holds no number
    // and begins at 1 like "0"; " +2x" is read up to the first character that is no digit, giving
    // 2; 9 lies past the four entries and also begins at 1.
    const Case cases[] = { { "3", 3 }, { "1", 1 }, { "0", 1 }, { "none", 1 }, { " +2x", 2 }, { "9", 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(Run(startAt, { "long", c.item }), "Playlist Starting");
        EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "long");
        EXPECT_EQ(Player::INSTANCE.GetPosition(), c.position);
        Player::INSTANCE.StopNow();
    }

    // The playlist that plays restarts at the item; the guard leaves it alone.
    Run(startAt, { "long", "2" });
    Run(startAt, { "long", "4", "false" });
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 4);
    // Item 1 is asked for while position 4 plays, so a guard that failed would show as position 1.
    Run(startAt, { "long", "1", "false", "true" });
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 4);

    // Item -1 is start position -2: a random main entry.
    Player::INSTANCE.StopNow();
    Run(startAt, { "long", "-1" });
    // The logged values after the name are the start position and the repeat. The entry is picked
    // at random, so the log is checked instead of the position.
    EXPECT_EQ(LogCount("Playlist::Play('long', -2, 0, -1)"), 1);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);
}

TEST_F(PlaylistCommandsTest, ItemNumbersBeyondAnIntAnswerAnErrorAndStartNothing) {
    StartPlaylistAtCommand startAt;
    InsertPlaylistCommand insertNext;
    InsertPlaylistImmediate insertNow;
    // The range for arguments passed on unshifted, which may use the whole int range. The item of
    // a start is reduced by one first, so its messages spell out a narrower range.
    const std::string anyInt = " is not a whole number from -2147483648 to 2147483647";
    struct Case {
        // A reference, so that commands of different classes share one table; the command objects
        // above must outlive it.
        Command& command;
        std::vector<std::string> args;
        std::string answer;
    };
    // The values would look harmless if they wrapped: 4294967298 is 2^32 + 2 and would become end
    // item 2, and -2147483649 would become 2147483647. The item with 23 digits does not fit 64
    // bits either.
    const Case cases[] = {
        // One less than the item is the start position, so the item's lowest is one above INT_MIN.
        { startAt, { "long", "2147483648" }, "Invalid argument item: '2147483648' is not a whole number from "
                                             "-2147483647 to 2147483647" },
        { startAt, { "long", "-2147483648" }, "Invalid argument item: '-2147483648' is not a whole number from "
                                              "-2147483647 to 2147483647" },
        { startAt, { "long", "99999999999999999999999" }, "Invalid argument item: '99999999999999999999999' is not a "
                                                          "whole number from -2147483647 to 2147483647" },
        { insertNext, { "marks", "1", "4294967298" }, "Invalid argument endItem: '4294967298'" + anyInt },
        { insertNow, { "marks", "-2147483649" }, "Invalid argument startItem: '-2147483649'" + anyInt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(Refusal(c.command, c.args), c.answer);
    }
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(Starts(), 0);
}

TEST_F(PlaylistCommandsTest, StartAtRandomItemStartsSomewhereInTheMainSection) {
    StartPlaylistAtRandomCommand startAtRandom;
    EXPECT_EQ(Run(startAtRandom, { "long", "true" }), "Playlist Starting");
    EXPECT_EQ(LogCount("Playlist::Play('long', -2, 1, -1)"), 1);
    EXPECT_GE(Player::INSTANCE.GetPosition(), 1);
    EXPECT_LE(Player::INSTANCE.GetPosition(), 4);
    // The guard is the third argument here, as this command has no item. The answer is unchanged,
    // and only the log count that stays at 1 shows that no second start took place.
    EXPECT_EQ(Run(startAtRandom, { "long", "true", "1" }), "Playlist Starting");
    EXPECT_EQ(LogCount("Playlist::Play('long', -2, 1, -1)"), 1) << "already running";
}

TEST_F(PlaylistCommandsTest, StartAtItemHandsTheScheduledPlaylistToTheScheduler) {
    NoonSchedule schedule("first", true);

    StartPlaylistAtCommand startAt;
    Run(start, { "second" });
    // Not the schedule's repeat: an ordinary start at the item.
    Run(startAt, { "first", "2", "false" });
    ASSERT_TRUE(PassUntilStarted());
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);
    EXPECT_FALSE(Player::INSTANCE.WasScheduled());

    // The schedule's playlist and repeat: the scheduler starts it, from its
    // beginning, as its scheduled run, although the user stopped it before.
    Run(start, { "second" });
    Player::INSTANCE.StopNow(1);
    // With name and repeat both matching the schedule, the scheduler takes over and the item is
    // dropped: 2 is asked for, yet the position below is 1. The end time is the schedule's, 13:00.
    EXPECT_EQ(Run(startAt, { "first", "2", "true" }), "Playlist Starting");
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "first");
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
    EXPECT_EQ(Player::INSTANCE.GetRunRecord().scheduledEndTime, localTime(2024, 6, 12, 13));

    // Stops the scheduled run while the schedule object still exists, since that object is
    // destroyed only when the test returns.
    Player::INSTANCE.StopNow();
}

TEST_F(PlaylistCommandsTest, InsertsPlayTheChosenItemsOfAnotherPlaylist) {
    InsertPlaylistCommand insertNext;
    InsertPlaylistImmediate insertNow;

    // Items 2 to 4 after the current entry, then the rest of "first".
    Json::Value root = Document(Json::Value(), Entries({ Mark("A1"), Mark("A2") }), Json::Value());
    WritePlaylist("outer", root);
    Run(start, { "outer" });
    EXPECT_EQ(Run(insertNext, { "marks", "2", "4" }), "Playlist Inserted");
    RunUntilIdle();
    EXPECT_EQ(Marked(), (std::vector<std::string>{ "A1", "I2", "I3", "I4", "A2" }));

    // Only a name: the whole playlist, pausing the current entry meanwhile.
    Marked().clear();
    Run(start, { "first" });
    EXPECT_EQ(Run(insertNow, { "marks" }), "Playlist Inserted");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PAUSED);
    // Waits for the insert to take over from the outer playlist; without this the next loop could
    // end at once, before anything was inserted. The limit of 20 passes keeps an insert that never
    // comes from holding the test here.
    for (int pass = 0; pass < 20 && Current() == top.get(); pass++)
        Pass();
    while (Current() != top.get())
        Pass();
    EXPECT_EQ(Marked(), (std::vector<std::string>{ "I1", "I2", "I3", "I4", "I5" }));
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "first");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);

    // Idle: the insert plays at once from its start item; the guard skips
    // the playlist that plays.
    Player::INSTANCE.StopNow();
    Marked().clear();
    // Start item 4 with end item 0 sets no upper end, so I4 and I5 both play.
    Run(insertNow, { "marks", "4", "0" });
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 4);
    // "marks" is what plays, so the guard drops both inserts. Had either gone through, I1 would
    // appear among the marks below.
    Run(insertNext, { "marks", "1", "1", "true" });
    Run(insertNow, { "marks", "1", "1", "true" });
    RunUntilIdle();
    EXPECT_EQ(Marked(), (std::vector<std::string>{ "I4", "I5" }));
}

TEST_F(PlaylistCommandsTest, CommandsWithoutTheirRequiredArgumentsAreRefused) {
    TogglePlaylistCommand toggle;
    StartPlaylistAtCommand startAt;
    StartPlaylistAtRandomCommand startAtRandom;
    InsertPlaylistCommand insertNext;
    InsertPlaylistImmediate insertNow;
    EXPECT_EQ(Refusal(toggle, {}), "Missing argument: name");
    EXPECT_EQ(Refusal(startAt, {}), "Missing argument: name");
    // Arguments are checked in order: with a name given, the complaint moves on to the item.
    EXPECT_EQ(Refusal(startAt, { "first" }), "Missing argument: item");
    EXPECT_EQ(Refusal(startAtRandom, {}), "Missing argument: name");
    EXPECT_EQ(Refusal(insertNext, {}), "Missing argument: name");
    EXPECT_EQ(Refusal(insertNow, {}), "Missing argument: name");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(Starts(), 0);
}

TEST_F(PlaylistCommandsTest, AStartThatCannotHappenIsAnErrorNamingThePlaylist) {
    StartPlaylistAtCommand startAt;
    StartPlaylistAtRandomCommand startAtRandom;
    TogglePlaylistCommand toggle;
    EXPECT_EQ(Refusal(start, { "nosuch" }), "Playlist 'nosuch' not found or has nothing to play");
    EXPECT_EQ(Refusal(start, { "nosuch.fseq" }), "Playlist 'nosuch.fseq' not found or has nothing to play");
    EXPECT_EQ(Refusal(startAt, { "nosuch", "2" }), "Playlist 'nosuch' not found or has nothing to play");
    EXPECT_EQ(Refusal(startAtRandom, { "nosuch" }), "Playlist 'nosuch' not found or has nothing to play");
    // The Player is idle, so toggle takes its starting branch and fails in the same way as the
    // plain start.
    EXPECT_EQ(Refusal(toggle, { "nosuch" }), "Playlist 'nosuch' not found or has nothing to play");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
    // One failed load for each of the five attempts, as a lower bound because an attempt may log
    // more than one such line.
    EXPECT_GE(LogCount("Error loading"), 5);
}

TEST_F(PlaylistCommandsTest, DescribesTheArgumentsUserInterfacesAsk) {
    Json::Value description = start.getDescription();
    EXPECT_EQ(description["name"], "Start Playlist");
    EXPECT_FALSE(description.isMember("description"));
    ASSERT_EQ(description["args"].size(), 3u);
    EXPECT_EQ(description["args"][0]["contentListUrl"], "api/playlists/playable");
    EXPECT_FALSE(description["args"][0]["optional"].asBool());
    for (int i : { 1, 2 }) {
        EXPECT_EQ(description["args"][i]["type"], "bool");
        EXPECT_TRUE(description["args"][i]["optional"].asBool());
        // Defaults are described as text, so this compares with the string "false", not with a
        // JSON boolean.
        EXPECT_EQ(description["args"][i]["default"], "false");
    }
    EXPECT_EQ(description["args"][2]["description"], "If Not Running");

    Json::Value loop = stopGracefully.getDescription()["args"][0];
    EXPECT_EQ(loop["name"], "loop");
    EXPECT_EQ(loop["description"], "After Loop");
    // The description calls the argument required, although the command itself also runs without
    // it and then stops gracefully.
    EXPECT_FALSE(loop["optional"].asBool());
    EXPECT_FALSE(loop.isMember("default"));
    EXPECT_FALSE(stopNow.getDescription().isMember("args"));

    Json::Value insertNow = InsertPlaylistImmediate().getDescription();
    EXPECT_EQ(insertNow["description"],
              "If possible, pauses the currently running playlist and then runs the new playlist.  When complete, "
              "resumes the original playlist where it was paused.");
    // The two inserts describe their start item differently: this one begins at 0, the other at
    // -1. Their end items default to "0" and "-1" in the same way.
    EXPECT_EQ(insertNow["args"][1]["min"], 0);
    EXPECT_EQ(insertNow["args"][1]["max"], 100);
    EXPECT_EQ(insertNow["args"][2]["default"], "0");
    Json::Value insertNext = InsertPlaylistCommand().getDescription();
    EXPECT_EQ(insertNext["args"][1]["min"], -1);
    EXPECT_EQ(insertNext["args"][2]["default"], "-1");
    EXPECT_EQ(insertNext["args"].size(), 4u);
    Json::Value stop = TogglePlaylistCommand().getDescription()["args"][2];
    EXPECT_EQ(stop["contents"].size(), 3u);
    EXPECT_EQ(stop["default"], "Gracefully");
    EXPECT_FALSE(stop["optional"].asBool());
    // This holds the whole argument list, so index 0 is the name and index 1 the item.
    Json::Value item = StartPlaylistAtCommand().getDescription()["args"];
    EXPECT_EQ(item[0]["contentListUrl"], "api/playlists");
    EXPECT_EQ(item[1]["type"], "int");
    // The lowest item offered is 1, although the command also accepts 0 and the random start -1.
    EXPECT_EQ(item[1]["min"], 1);
    EXPECT_FALSE(item[1].isMember("default"));
    EXPECT_FALSE(PlaylistPauseCommand().getDescription().isMember("args"));
}

} // namespace
