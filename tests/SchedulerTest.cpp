// Tests of the scheduler on a clock the tests move: expansion of schedule rows
// into items, starting and pushing aside scheduled playlists through the
// player, scheduled commands, the countdown, the commands, status and log.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NRPLocale.h"
#include "Player.h"
#include "ScheduleEntry.h"
#include "Scheduler.h"
#include "Warnings.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "playlist/Playlist.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

// The time that the scheduler reads through scheduleClock once SetUp has installed FakeClock. It
// moves only when Start or PassAt assigns it, so a test decides exactly which seconds the
// scheduler gets to see.
time_t fakeNow = 0;
time_t FakeClock() {
    return fakeNow;
}

// Records the arguments of every run; scheduled commands run on threads of
// their own. Lives for the whole program, so a late run never meets a
// deleted command.
class RecordingCommand : public Command {
public:
    // The name must match the "command" value that CommandRow writes, because that is how a
    // scheduled row finds this recorder.
    RecordingCommand() : Command("SchedulerTestMark") {}

    // Called from the scheduler's command threads while the test thread may be reading, so every
    // access to runs takes runsLock. The notification wakes a WaitFor that is still short of its
    // count.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> lock(runsLock);
        runs.push_back(args.empty() ? "" : args[0]);
        runsChanged.notify_all();
        return std::make_unique<Result>("marked");
    }

    // The runs once `count` have arrived, or after a generous wait.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(runsLock);
        // The wait gives up the lock so that run can append, and checks the count first, so runs
        // that arrived earlier are not missed and WaitFor(0) returns at once. After ten seconds it
        // returns whatever is there, so a command that never ran shows up as a failed comparison
        // instead of a hang.
        runsChanged.wait_for(lock, std::chrono::seconds(10), [&] { return runs.size() >= count; });
        return runs;
    }
    // One recorder serves all tests, so SetUp empties it to keep the runs of an earlier test out
    // of the next one's result.
    void Clear() {
        std::lock_guard<std::mutex> lock(runsLock);
        runs.clear();
    }

private:
    std::mutex runsLock;
    std::condition_variable runsChanged;
    std::vector<std::string> runs;
};

// Created on first use and never deleted, so no destructor runs at program exit either. The
// registry only borrows the object, which is why it must be removed before
// CommandManager::Cleanup.
RecordingCommand& Recorder() {
    static RecordingCommand* recorder = new RecordingCommand();
    return *recorder;
}

// Fixture that leaves building the scheduler to Start rather than SetUp, so a test first writes
// its rows and settings. PassAt then drives single passes, while the tests call
// CheckIfShouldBePlayingNow themselves where the main loop would.
class SchedulerTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        scheduleClock = FakeClock;

        for (const char* folder : { "/config", "/playlists", "/sequences" })
            std::filesystem::create_directories(getNRPMediaDir(folder));
        // Rows that name a playlist without a file are dropped with a warning, so the names used
        // by the tests need files before any scheduler loads.
        for (const char* name : { "Evening", "Late", "Manual", "Morning" })
            WritePlaylist(name);
        // Sun-based times such as SunSet depend on the place; these coordinates go with the
        // America/New_York zone of the fixture.
        SetSetting("Latitude", "40.7128");
        SetSetting("Longitude", "-74.0060");
        // Settings outlive a test, so each one starts from known values. The resume settings are
        // reset here only, not in TearDown.
        for (const char* name : { "ScheduleDistance", "DisableScheduler", "restarted", "resumePosition" })
            SetSetting(name, 0);
        SetSetting("resumePlaylist", "");
        // The expected date and time texts rely on these formats. StatusDocuments overwrites
        // DateFormat and leaves it so, hence the assignment before every test.
        SetSetting("DateFormat", "%Y-%m-%d");
        SetSetting("TimeFormat", "%H:%M:%S");
        // The tests count and compare messages logged under "Schedule", so its level is raised for
        // their duration; TearDown sets it to info.
        NRPLogger::INSTANCE.SetLevel("Schedule", LOG_LEVEL_DEBUG);

        // Cleanup comes before the recorder is added, so the shared object is not in the registry
        // while it is being emptied.
        CommandManager::INSTANCE.Cleanup();
        CommandManager::INSTANCE.addCommand(&Recorder());
        Recorder().Clear();
        Player::INSTANCE.Init();
        StopPlayer();
    }

    // Undoes SetUp roughly in reverse: the player stops while the scheduler still exists, the
    // scheduler goes before the commands are cleaned up, and the recorder leaves the registry
    // before Cleanup. The real clock returns once no scheduler is left to read the fake one.
    void TearDown() override {
        StopPlayer();
        schedule.reset();
        CommandManager::INSTANCE.removeCommand(&Recorder());
        CommandManager::INSTANCE.Cleanup();
        std::error_code ignored;
        for (const char* folder : { "/config", "/playlists", "/sequences" })
            std::filesystem::remove_all(getNRPMediaDir(folder), ignored);
        for (const char* name : { "DisableScheduler", "restarted", "ScheduleDistance" })
            SetSetting(name, 0);
        NRPLogger::INSTANCE.SetLevel("Schedule", LOG_LEVEL_INFO);
        scheduleClock = savedClock;
        LoggedTest::TearDown();
    }

    // Stops until the player reports idle, with at most ten tries so that a player which never
    // gets there cannot hang the run. The extra call at the end is made on an idle player too,
    // because it has an effect of its own.
    static void StopPlayer() {
        for (int i = 0; i < 10 && Player::INSTANCE.GetStatus() != PLAYLIST_IDLE; i++)
            Player::INSTANCE.StopNow(0);
        Player::INSTANCE.StopNow(0);  // clears the force-stopped record
    }

    // Ten long pauses: a playlist that plays until it is stopped.
    static void WritePlaylist(const std::string& name) {
        Json::Value root;
        root["name"] = name;
        root["repeat"] = 0;
        root["loopCount"] = 0;
        // Ten entries also give the resume test room: it saves position 4 and expects the player
        // to go on at 5.
        for (int i = 0; i < 10; i++) {
            Json::Value pause;
            pause["type"] = "pause";
            pause["duration"] = 3600;
            root["mainPlaylist"].append(pause);
        }
        // A fatal assertion in a helper returns from the helper alone. The test goes on, already
        // marked as failed, so later failures may only be consequences of this one.
        ASSERT_TRUE(SaveJsonToFile(root, getNRPMediaDir("/playlists/" + name + ".json"), "\t"));
    }

    // An enabled playlist row whose date range, 2013 to 2099, covers every date the tests use, so
    // day and time alone decide. A repeat of 0 means none and 1 means repeat, while larger values
    // such as 1500 cut the window into slots. Stop type 0 is graceful, 1 hard and 2 loop. Tests
    // alter the returned row for special cases.
    static Json::Value Row(const std::string& playlist, int day, const std::string& start, const std::string& end,
                           int repeat = 0, int stopType = 0) {
        Json::Value row;
        row["enabled"] = 1;
        row["playlist"] = playlist;
        row["day"] = day;
        row["startTime"] = start;
        row["endTime"] = end;
        row["repeat"] = repeat;
        row["startDate"] = "2013-01-01";
        row["endDate"] = "2099-12-31";
        row["stopType"] = stopType;
        return row;
    }

    // A command row has no duration, so start and end are the same time. The tag becomes the first
    // argument, which the recorder stores, letting a test tell which row ran.
    static Json::Value CommandRow(int day, const std::string& start, const std::string& tag) {
        Json::Value row = Row("", day, start, start);
        row["command"] = "SchedulerTestMark";
        row["args"].append(tag);
        return row;
    }

    // Replaces the whole file. A scheduler takes it up when Start builds a new one, or when
    // ReloadScheduleFile is followed by a pass. The list is created as an array so that no rows
    // still gives an empty list and not null.
    static void WriteSchedule(const std::vector<Json::Value>& rows) {
        Json::Value list(Json::arrayValue);
        for (const Json::Value& row : rows)
            list.append(row);
        ASSERT_TRUE(SaveJsonToFile(list, getNRPMediaDir("/config/schedule.json"), "\t"));
    }

    // A new scheduler loading the schedule at `now`.
    void Start(time_t now) {
        // Must precede the construction below: the constructor already loads the schedule, as the
        // warnings present right after Start show, and expands it relative to this time.
        fakeNow = now;
        // Each scheduler registers its commands anew; the registry does not
        // delete the ones a new registration replaces.
        schedule.reset();
        // The recorder is taken out around Cleanup and put back afterwards, so emptying the
        // registry touches just the old scheduler's commands and not the shared object.
        CommandManager::INSTANCE.removeCommand(&Recorder());
        CommandManager::INSTANCE.Cleanup();
        CommandManager::INSTANCE.addCommand(&Recorder());
        schedule = std::make_unique<Scheduler>();
    }

    // One main-loop pass at `now`.
    void PassAt(time_t now) {
        // A pass looks at the clock once it has been moved, so jumping several seconds between
        // calls imitates a stalled loop, and jumping an hour imitates a clock that was set.
        fakeNow = now;
        schedule->ScheduleProc();
    }

    // (start, row index, command, first argument) of the items still to run.
    struct Upcoming {
        time_t start;
        time_t end;
        int id;
        std::string command;
        std::string firstArg;
        // Compares all five fields, which lets a test compare whole lists of items, order
        // included.
        bool operator==(const Upcoming&) const = default;
    };
    // Reads the items from the public status document, so the tests see what a client would. A
    // playlist row appears there as the command "Start Playlist" with the playlist name as first
    // argument. While a scheduled playlist runs, its occurrence is the first item.
    std::vector<Upcoming> Items() {
        std::vector<Upcoming> items;
        // Kept in a local variable so that the members the loop refers to live as long as the loop
        // does.
        Json::Value document = schedule->GetSchedule();
        for (const Json::Value& item : document["items"])
            items.push_back({ static_cast<time_t>(item["startTime"].asInt64()),
                              static_cast<time_t>(item["endTime"].asInt64()), item["id"].asInt(),
                              item["command"].asString(), item["args"][0].asString() });
        return items;
    }

    // Matches the complete warning text, not a part of it.
    static bool HasWarning(const std::string& text) {
        auto warnings = WarningHolder::GetWarnings();
        return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    }

    // The status is checked before the record, so an idle player yields no name whatever its run
    // record holds.
    static std::string Playing() {
        return Player::INSTANCE.GetStatus() == PLAYLIST_IDLE ? "" : Player::INSTANCE.GetRunRecord().playlistName;
    }

    // Counts messages that contain the text, each at most once however often the text occurs in
    // it. Including a prefix such as "ERROR: " in the text also checks the level.
    int LogCount(const std::string& text) const {
        int count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }

    // A pointer, so that Start can destroy the scheduler and build another within one test.
    std::unique_ptr<Scheduler> schedule;

private:
    // Member initializers run before SetUp, so this holds the clock that was in place before
    // FakeClock.
    time_t (*savedClock)() = scheduleClock;
    // Lasts as long as the fixture, so localTime and the scheduler agree on the zone. The 2024
    // dates used fall in its summer time.
    TimeZoneOverride zone{ "America/New_York" };
};

// ---- Expansion -----------------------------------------------------------------

TEST_F(SchedulerTest, AWeekOfRowsBecomesItemsInTimeAndRowOrder) {
    Json::Value refused = Row("Evening", 7, "18:00:00", "19:00:00");
    // A row without an end date is refused outright and takes no index. That is why the disabled
    // row after it becomes 3 and the Sunday row 4, although they stand at places 4 and 5 of the
    // file.
    refused.removeMember("endDate");
    Json::Value disabled = Row("Evening", 7, "07:00:00", "08:00:00");
    // A disabled row, unlike a refused one, keeps its index and its entry but produces no items.
    disabled["enabled"] = 0;
    WriteSchedule({
        Row("Evening", 8, "18:00:00", "23:00:00"),      // 0: weekdays
        Row("Late", 7, "18:00:00", "19:00:00"),         // 1: same start, after row 0
        CommandRow(6, "12:00:00", "saturday noon"),     // 2
        refused,                                        // dropped
        disabled,                                       // 3
        Row("Morning", 65536 + 16384, "06:00:00", "06:30:00", 1500),  // 4: Sundays, 15-minute slots
    });
    // With a ScheduleDistance of 0 the items end with the current week on Saturday the 15th.
    // Weekdays give three evenings, the everyday row four and the Saturday command one, eight in
    // all; the Sunday row has nothing left in this week.
    Start(localTime(2024, 6, 12, 9));  // Wednesday

    time_t wed = localTime(2024, 6, 12, 18), thu = localTime(2024, 6, 13, 18), fri = localTime(2024, 6, 14, 18),
           sat = localTime(2024, 6, 15, 18);
    std::vector<Upcoming> expected = {
        { wed, localTime(2024, 6, 12, 23), 0, "Start Playlist", "Evening" },
        { wed, localTime(2024, 6, 12, 19), 1, "Start Playlist", "Late" },
        { thu, localTime(2024, 6, 13, 23), 0, "Start Playlist", "Evening" },
        { thu, localTime(2024, 6, 13, 19), 1, "Start Playlist", "Late" },
        { fri, localTime(2024, 6, 14, 23), 0, "Start Playlist", "Evening" },
        { fri, localTime(2024, 6, 14, 19), 1, "Start Playlist", "Late" },
        { localTime(2024, 6, 15, 12), localTime(2024, 6, 15, 12), 2, "SchedulerTestMark", "saturday noon" },
        { sat, localTime(2024, 6, 15, 19), 1, "Start Playlist", "Late" },
    };
    // Order matters here: items are sorted by start time, and those with the same start by row
    // index, so row 0 stands before row 1 at 18:00.
    EXPECT_EQ(Items(), expected);

    Json::Value entries = schedule->GetSchedule()["entries"];
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["dayStr"], "Weekdays");
    EXPECT_EQ(entries[2]["type"], "command");
    EXPECT_EQ(entries[2]["command"], "SchedulerTestMark");
    EXPECT_EQ(entries[3]["enabled"], 0);
    EXPECT_EQ(entries[4]["id"], 4);
    EXPECT_EQ(entries[4]["dayStr"], "Mask: S------");
    // A repeat above 1 is minutes times 100: 1500 stands for 15 minutes, which is 900 seconds.
    EXPECT_EQ(entries[4]["repeatInterval"], 900);

    // A week further on: next week's weekdays, every day of it, its
    // Saturday noon, and next Sunday's two slots of row 4.
    SetSetting("ScheduleDistance", 7);
    Start(localTime(2024, 6, 12, 9));
    std::vector<Upcoming> items = Items();
    // Eight items from before plus fifteen new ones make 23, reaching to Saturday the 22nd.
    EXPECT_EQ(items.size(), expected.size() + 5 + 7 + 1 + 2);
    std::vector<Upcoming> sunday;
    for (const Upcoming& item : items) {
        if (item.id == 4)
            sunday.push_back(item);
    }
    // The half hour from 06:00 to 06:30 holds two slots of 900 seconds. Each ends one second
    // before the next quarter, so at 06:15:00 just the second slot is open.
    EXPECT_EQ(sunday, (std::vector<Upcoming>{
                          { localTime(2024, 6, 16, 6, 0), localTime(2024, 6, 16, 6, 14, 59), 4, "Start Playlist", "Morning" },
                          { localTime(2024, 6, 16, 6, 15), localTime(2024, 6, 16, 6, 29, 59), 4, "Start Playlist", "Morning" },
                      }));
}

TEST_F(SchedulerTest, SaturdayNightIsStillOnEarlySunday) {
    // An end time earlier than the start belongs to the next day. At 01:00 on Sunday a new week
    // has begun, yet Saturday's window, 22:00 to 02:00, is still open, so expansion has to look
    // back past the start of the week.
    WriteSchedule({ Row("Late", 6, "22:00:00", "02:00:00"), Row("Evening", 5, "22:00:00", "02:00:00") });
    Start(localTime(2024, 6, 16, 1));  // Sunday 01:00
    std::vector<Upcoming> items = Items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front(), (Upcoming{ localTime(2024, 6, 15, 22), localTime(2024, 6, 16, 2), 0, "Start Playlist", "Late" }));
    // Friday's window closed on Saturday; only the coming Friday's is left.
    for (const Upcoming& item : items) {
        if (item.firstArg == "Evening") {
            EXPECT_EQ(item.start, localTime(2024, 6, 21, 22));
        }
    }
}

TEST_F(SchedulerTest, OddAndEvenDaysCountCalendarDays) {
    // Day code 14 is for odd days and 15 for even ones, so row index 0 collects the odd dates
    // below and index 1 the even ones.
    WriteSchedule({ Row("Evening", 14, "18:00:00", "19:00:00"), Row("Late", 15, "18:00:00", "19:00:00") });
    // 2024-06-12 is day 3985 after 2013-07-15, an odd day. At 00:30 in
    // summer time it is still less than 3985 * 86400 s after that standard
    // time midnight, so counting seconds would call it even.
    Start(localTime(2024, 6, 12, 0, 30));
    std::vector<time_t> odd, even;
    for (const Upcoming& item : Items())
        (item.id == 0 ? odd : even).push_back(item.start);
    ASSERT_FALSE(odd.empty());
    ASSERT_FALSE(even.empty());
    EXPECT_EQ(odd.front(), localTime(2024, 6, 12, 18));
    // Consecutive odd days are two calendar days apart, from the 12th to the 14th, with the even
    // 13th between them.
    EXPECT_EQ(odd[1], localTime(2024, 6, 14, 18));
    EXPECT_EQ(even.front(), localTime(2024, 6, 13, 18));
    // Up to day offset 35 from this week's Sunday, the 9th: 14 July.
    EXPECT_EQ(odd.back(), localTime(2024, 7, 14, 18));
    EXPECT_EQ(even.back(), localTime(2024, 7, 13, 18));

    // The day after the reference date counts as 1 and is odd, and the 17th counts as 2 and is
    // even.
    Start(localTime(2013, 7, 16, 9));
    std::vector<Upcoming> items = Items();
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].start, localTime(2013, 7, 16, 18));
    EXPECT_EQ(items[0].id, 0);
    EXPECT_EQ(items[1].start, localTime(2013, 7, 17, 18));
    EXPECT_EQ(items[1].id, 1);
}

TEST_F(SchedulerTest, MissingPlaylistWarnsUntilItsFileAppears) {
    Json::Value sequenceRow = Row("Show.fseq", 7, "20:00:00", "21:00:00");
    // With this flag the name is looked up as a file in the sequences folder instead of as a
    // playlist.
    sequenceRow["sequence"] = true;
    WriteSchedule({ Row("Ghost", 7, "18:00:00", "19:00:00"), sequenceRow });
    Start(localTime(2024, 6, 12, 9));

    EXPECT_TRUE(HasWarning("Scheduled Playlist 'Ghost' does not exist"));
    EXPECT_TRUE(HasWarning("Scheduled Sequence 'Show.fseq' does not exist"));
    EXPECT_EQ(LogCount("ERROR: Scheduled Playlist 'Ghost' does not exist"), 1);
    EXPECT_EQ(LogCount("ERROR: Scheduled Sequence 'Show.fseq' does not exist"), 1);
    // Both rows are left out entirely: they give neither items nor entries, so rows after them
    // would have lower indexes.
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(schedule->GetSchedule()["entries"].size(), 0u);

    WritePlaylist("Ghost");
    // An empty file is enough, because the scheduler checks that the sequence exists and not what
    // is in it.
    std::ofstream(getNRPMediaDir("/sequences/Show.fseq")) << "";
    schedule->ReloadScheduleFile();
    PassAt(fakeNow + 1);
    EXPECT_FALSE(HasWarning("Scheduled Playlist 'Ghost' does not exist"));
    EXPECT_FALSE(HasWarning("Scheduled Sequence 'Show.fseq' does not exist"));
    // Two everyday rows on the four days from Wednesday to Saturday.
    EXPECT_EQ(Items().size(), 8u);
}

TEST_F(SchedulerTest, MissingOrMalformedScheduleFileGivesNoItems) {
    // SetUp creates the config folder but no schedule file, so this first start covers the missing
    // file.
    Start(localTime(2024, 6, 12, 9));
    EXPECT_TRUE(Items().empty());
    // Well-formed JSON of the wrong shape: an object where a list of rows is expected.
    std::ofstream(getNRPMediaDir("/config/schedule.json")) << "{ \"not\": \"a list\" }";
    Start(localTime(2024, 6, 12, 9));
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(schedule->GetInfo()["nextPlaylist"]["playlistName"], "No playlist scheduled.");
}

// ---- Playlists -----------------------------------------------------------------

TEST_F(SchedulerTest, DuePlaylistStartsWithItsWindowAndRunsOnce) {
    WriteSchedule({ Row("Evening", 7, "18:00:00", "23:00:00", 1, 2) });
    // Starts one second early so that 18:00:00 is reached by a pass, the ordinary way a playlist
    // becomes due.
    Start(localTime(2024, 6, 12, 17, 59, 59));
    PassAt(localTime(2024, 6, 12, 17, 59, 59) + 1);
    ASSERT_EQ(Playing(), "Evening");

    PlayerRunRecord record = Player::INSTANCE.GetRunRecord();
    EXPECT_EQ(record.scheduledStartTime, localTime(2024, 6, 12, 18));
    EXPECT_EQ(record.scheduledEndTime, localTime(2024, 6, 12, 23));
    EXPECT_EQ(record.stopTime, localTime(2024, 6, 12, 23));
    EXPECT_EQ(record.stopMethod, 2);
    // The priority is the row's index, and lower numbers win; the next test relies on this with
    // row 1 against rows 2 and 3.
    EXPECT_EQ(record.priority, 0);
    EXPECT_EQ(Player::INSTANCE.GetScheduleEntry(), 0);
    EXPECT_EQ(Player::INSTANCE.GetRepeat(), 1);

    // Starts at a value that no row uses, so the check below proves that the call filled it in.
    int repeat = -1;
    EXPECT_EQ(schedule->GetPlaylistThatShouldBePlaying(repeat), "Evening");
    EXPECT_EQ(repeat, 1);

    // Later passes and a reload find the occurrence already ran.
    PassAt(localTime(2024, 6, 12, 18, 0, 1));
    schedule->ReloadScheduleFile();
    PassAt(localTime(2024, 6, 12, 18, 0, 2));
    EXPECT_EQ(LogCount("Starting Scheduled Playlist:"), 1);
    EXPECT_EQ(LogCount("Marking playlist item as already ran:"), 1);
    // The running occurrence comes first; the item itself is done.
    std::vector<Upcoming> items = Items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].start, localTime(2024, 6, 12, 18));
    EXPECT_EQ(items[0].firstArg, "Evening");
    for (size_t i = 1; i < items.size(); i++)
        EXPECT_NE(items[i].start, localTime(2024, 6, 12, 18));
}

TEST_F(SchedulerTest, MoreImportantRowPushesAsideAndTheOtherComesBack) {
    // Position in the list is importance. Evening, row 1, may interrupt Late, row 2, while
    // Morning, row 3, has to wait for it.
    WriteSchedule({
        Row("Manual", 7, "23:00:00", "23:30:00"),         // 0: unrelated
        Row("Evening", 7, "19:00:00", "19:30:00", 0, 1),  // 1: hard stop
        Row("Late", 7, "18:00:00", "21:00:00"),           // 2: graceful
        Row("Morning", 7, "20:00:00", "20:30:00"),        // 3
    });
    Start(localTime(2024, 6, 12, 18));
    // Nothing starts during construction. This check picks up a window that is already open, as
    // after a start of the daemon.
    schedule->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(Playing(), "Late");

    PassAt(localTime(2024, 6, 12, 19));
    ASSERT_EQ(Playing(), "Evening");
    EXPECT_EQ(Player::INSTANCE.GetRunRecord().priority, 1);

    // Evening ends: the main loop asks again, and Late's window is still open.
    Player::INSTANCE.StopNow(0);
    PassAt(localTime(2024, 6, 12, 19, 15));
    // At 19:15 Evening's own window is open as well, until 19:30, but it does not repeat and has
    // already run. Late, which was pushed aside before it finished, is the one to play.
    schedule->CheckIfShouldBePlayingNow(0, -1);
    EXPECT_EQ(Playing(), "Late");

    // A less important row waits while Late plays, and starts once it ends.
    PassAt(localTime(2024, 6, 12, 20));
    EXPECT_EQ(Playing(), "Late");
    Player::INSTANCE.StopNow(0);
    // Morning was due at 20:00:00 and held back. It starts on the first pass after the player is
    // free, while its window is still open.
    PassAt(localTime(2024, 6, 12, 20, 0, 1));
    EXPECT_EQ(Playing(), "Morning");
}

TEST_F(SchedulerTest, PlaylistStartedByHandGivesWayAtOnce) {
    WriteSchedule({ Row("Evening", 7, "18:00:00", "19:00:00") });
    Start(localTime(2024, 6, 12, 17, 59));
    // Goes straight to the playlist and past the scheduler, so the player does not count it as
    // scheduled, and row order does not protect it.
    ASSERT_TRUE(playlist.load()->Play("Manual", 0, 0, -1, -1));
    PassAt(localTime(2024, 6, 12, 17, 59, 59));
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);
    EXPECT_FALSE(Player::INSTANCE.WasScheduled());

    PassAt(localTime(2024, 6, 12, 18));
    EXPECT_EQ(Playing(), "Evening");
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
}

TEST_F(SchedulerTest, OccurrenceTheUserStoppedDoesNotComeBack) {
    WriteSchedule({ Row("Evening", 7, "18:00:00", "19:00:00", 1) });
    Start(localTime(2024, 6, 12, 18, 10));
    schedule->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(Playing(), "Evening");

    // The argument 1 makes this a forced stop, which the player records. StopNow(0), used
    // elsewhere to stand for a playlist that ended, leaves no such record.
    Player::INSTANCE.StopNow(1);
    // What the main loop does after a forced stop, and what a forced check does.
    schedule->CheckIfShouldBePlayingNow(1, Player::INSTANCE.GetScheduleEntry());
    EXPECT_EQ(Playing(), "");
    schedule->CheckIfShouldBePlayingNow(1, -1);
    EXPECT_EQ(Playing(), "");
    PassAt(localTime(2024, 6, 12, 18, 11));
    EXPECT_EQ(Playing(), "");

    // A playlist that ends by itself comes back: the row repeats.
    StopPlayer();
    schedule->CheckIfShouldBePlayingNow(0, -1);
    EXPECT_EQ(Playing(), "Evening");
}

TEST_F(SchedulerTest, RestartedDaemonResumesAtTheSavedPosition) {
    WriteSchedule({ Row("Evening", 7, "18:00:00", "23:00:00") });
    // Resuming takes the restart flag together with a saved playlist that matches the one whose
    // window is open; all three settings are in place before the scheduler is built.
    SetSetting("restarted", 1);
    SetSetting("resumePlaylist", "Evening");
    SetSetting("resumePosition", 4);
    Start(localTime(2024, 6, 12, 20));
    schedule->CheckIfShouldBePlayingNow(0, -1);

    ASSERT_EQ(Playing(), "Evening");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 5);
    // The saved position is used up once it has been applied, so a later start of the playlist
    // begins normally. The fallbacks differ from the expected values, so a removed setting would
    // not pass for a reset one.
    EXPECT_EQ(getSetting("resumePlaylist", "x"), "");
    EXPECT_EQ(getSettingInt("resumePosition", -1), 0);
}

// ---- Commands and countdown ------------------------------------------------------

TEST_F(SchedulerTest, CommandRunsOnceWhenTheDaemonRunsThroughItsSecond) {
    WriteSchedule({ CommandRow(7, "18:00:00", "six") });
    Start(localTime(2024, 6, 12, 17, 59, 58));
    PassAt(localTime(2024, 6, 12, 17, 59, 59));
    PassAt(localTime(2024, 6, 12, 18));
    // A check and a reload right after the command's second must not run it again.
    schedule->CheckIfShouldBePlayingNow(0, -1);
    schedule->ReloadScheduleFile();
    PassAt(localTime(2024, 6, 12, 18, 0, 1));
    // The command runs on its own thread, so the test waits for it before comparing.
    EXPECT_EQ(Recorder().WaitFor(1), std::vector<std::string>{ "six" });
    EXPECT_EQ(LogCount("Running scheduled item:"), 1);
}

TEST_F(SchedulerTest, CommandDueDuringAStallStillRuns) {
    WriteSchedule({ CommandRow(7, "18:00:00", "stalled") });
    Start(localTime(2024, 6, 12, 17, 59, 58));
    PassAt(localTime(2024, 6, 12, 17, 59, 58) + 1);
    PassAt(localTime(2024, 6, 12, 18, 0, 3));  // the loop slept through 18:00:00
    EXPECT_EQ(Recorder().WaitFor(1), std::vector<std::string>{ "stalled" });
}

// Together with the stall test this brackets how far a pass looks back: a gap of 4 seconds between
// passes still runs the command, one of 3594 seconds does not. The exact limit lies between and is
// not fixed by these tests.
TEST_F(SchedulerTest, CommandPassedOverByALateStartOrAClockJumpDoesNotRun) {
    WriteSchedule({ CommandRow(7, "18:00:00", "late"), CommandRow(7, "18:30:00", "jumped") });
    // The scheduler did not exist at 18:00:00, so although it is just five seconds late, the
    // command is not made up for.
    Start(localTime(2024, 6, 12, 18, 0, 5));
    schedule->CheckIfShouldBePlayingNow(0, -1);
    PassAt(localTime(2024, 6, 12, 18, 0, 6));
    // The clock is set forward over the second command.
    PassAt(localTime(2024, 6, 12, 19));
    PassAt(localTime(2024, 6, 12, 19, 0, 1));
    EXPECT_EQ(LogCount("Running scheduled item:"), 0);
    // WaitFor(0) does not wait and sees just the runs already recorded; the log count above is the
    // firmer check, since it does not depend on a thread.
    EXPECT_TRUE(Recorder().WaitFor(0).empty());
    for (const Upcoming& item : Items())
        EXPECT_GT(item.start, localTime(2024, 6, 12, 19));
}

TEST_F(SchedulerTest, CountdownBeforeAPlaylistStarts) {
    WriteSchedule({ Row("Evening", 7, "18:00:00", "19:00:00") });
    Start(localTime(2024, 6, 12, 17, 57, 58));
    // Runs through 121 seconds, from 121 left down to 1. The first pass shows that nothing is
    // announced before 120, and stopping short of 18:00 keeps the start itself out of the log.
    for (time_t now = localTime(2024, 6, 12, 17, 57, 59); now < localTime(2024, 6, 12, 18); now++) {
        PassAt(now);
        schedule->CheckIfShouldBePlayingNow(0, -1);  // a second check in the same second adds nothing
    }
    std::vector<std::string> countdown;
    for (const std::string& message : LogMessages()) {
        // Takes messages that begin with the text, in log order, so both a missing and a repeated
        // announcement break the comparison.
        if (message.find("Scheduled Item running in ") == 0)
            countdown.push_back(message);
    }
    std::vector<std::string> expected;
    for (int seconds : { 120, 60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 })
        expected.push_back("Scheduled Item running in " + std::to_string(seconds) +
                           (seconds == 1 ? " second:" : " seconds:"));
    EXPECT_EQ(countdown, expected);
}

TEST_F(SchedulerTest, StartNextScheduledItemCommand) {
    WriteSchedule({ Row("Evening", 7, "20:00:00", "21:00:00") });
    Start(localTime(2024, 6, 12, 18));
    auto result = CommandManager::INSTANCE.run("Start Next Scheduled Item", std::vector<std::string>{});
    EXPECT_EQ(result->get(), "Next scheduled item started");
    EXPECT_EQ(result->contentType(), "text/plain");
    ASSERT_EQ(Playing(), "Evening");
    PlayerRunRecord record = Player::INSTANCE.GetRunRecord();
    // The window is stretched to the present: it begins at 18:00, when the command was given, and
    // keeps the item's own end at 21:00.
    EXPECT_EQ(record.scheduledStartTime, localTime(2024, 6, 12, 18));
    EXPECT_EQ(record.scheduledEndTime, localTime(2024, 6, 12, 21));

    // When its time comes the item is found already playing.
    PassAt(localTime(2024, 6, 12, 20));
    EXPECT_EQ(LogCount("Starting Scheduled Playlist:"), 0);
    EXPECT_EQ(Playing(), "Evening");

    // With no rows there is no next item, and the command answers with its failure text.
    WriteSchedule({});
    Start(localTime(2024, 6, 12, 18));
    EXPECT_EQ(CommandManager::INSTANCE.run("Start Next Scheduled Item", std::vector<std::string>{})->get(),
              "Unable to start next scheduled item");
}

TEST_F(SchedulerTest, ExtendScheduleCommand) {
    WriteSchedule({ Row("Evening", 7, "18:00:00", "19:00:00"), Row("Late", 7, "18:30:00", "18:45:00") });
    Start(localTime(2024, 6, 12, 17));
    auto run = [](std::vector<std::string> args) { return CommandManager::INSTANCE.run("Extend Schedule", args); };

    auto noArgs = run({});
    EXPECT_TRUE(noArgs->isError());
    EXPECT_EQ(noArgs->get(), "Command needs at least 1 argument, found 0");
    // An argument that is not a number is an error of the command, unlike the refusals below,
    // which are ordinary results with a failure text.
    EXPECT_TRUE(run({ "ten" })->isError());
    EXPECT_EQ(run({ "600" })->get(), "Error extending Schedule");  // nothing plays

    PassAt(localTime(2024, 6, 12, 18));
    ASSERT_EQ(Playing(), "Evening");
    // One second more than the twelve hours, 43200 seconds, that are allowed.
    EXPECT_EQ(run({ "43201" })->get(), "Error extending Schedule");
    // A limit of 0 moves the end of the running playlist alone: 19:00 plus 600 seconds is 19:10,
    // while Late stays at 18:30.
    EXPECT_EQ(run({ "600", "0" })->get(), "Schedule Updated");
    EXPECT_EQ(Player::INSTANCE.GetRunRecord().stopTime, localTime(2024, 6, 12, 19, 10));
    std::vector<Upcoming> items = Items();
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[1],
              (Upcoming{ localTime(2024, 6, 12, 18, 30), localTime(2024, 6, 12, 18, 45), 1, "Start Playlist", "Late" }));

    // With a limit, the events of the next hour move too, from the next load.
    EXPECT_EQ(run({ "600", "3600" })->get(), "Schedule Updated");
    PassAt(localTime(2024, 6, 12, 18, 0, 1));
    items = Items();
    ASSERT_FALSE(items.empty());
    // The running occurrence, ending at its stop time.
    EXPECT_EQ(items[0].start, localTime(2024, 6, 12, 18));
    EXPECT_EQ(items[0].end, localTime(2024, 6, 12, 19, 20));
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[1],
              (Upcoming{ localTime(2024, 6, 12, 18, 40), localTime(2024, 6, 12, 18, 55), 1, "Start Playlist", "Late" }));
    EXPECT_EQ(Playing(), "Evening");

    Json::Value description = CommandManager::INSTANCE.getDescriptions();
    // Without this flag the test would pass when the command is absent from the list, since the
    // loop would then check nothing.
    bool described = false;
    for (const Json::Value& command : description) {
        if (command["name"] != "Extend Schedule")
            continue;
        described = true;
        ASSERT_EQ(command["args"].size(), 2u);
        EXPECT_EQ(command["args"][0]["name"], "Seconds");
        EXPECT_EQ(command["args"][0]["default"], "300");
        EXPECT_EQ(command["args"][1]["name"], "Limit");
        EXPECT_EQ(command["args"][1]["max"], 43200);
        EXPECT_EQ(command["args"][1]["adjustable"], true);
    }
    EXPECT_TRUE(described);
}

// ---- Status and log ------------------------------------------------------------------

TEST_F(SchedulerTest, StatusDocuments) {
    WriteSchedule({ Row("Evening", 8, "18:00:00", "19:00:00", 0, 1), CommandRow(7, "12:00:00", "noon") });
    Start(localTime(2024, 6, 12, 9));

    Json::Value info = schedule->GetInfo();
    EXPECT_EQ(info["enabled"], 1);
    EXPECT_EQ(info["status"], "idle");
    // The noon command comes earlier, but the next playlist skips command rows.
    EXPECT_EQ(info["nextPlaylist"]["playlistName"], "Evening");
    EXPECT_EQ(info["nextPlaylist"]["scheduledStartTime"], 0);
    EXPECT_EQ(info["nextPlaylist"]["scheduledStartTimeStr"], "2024-06-12 @ 18:00:00 - (Weekdays)");
    EXPECT_FALSE(info.isMember("currentPlaylist"));

    Json::Value items = schedule->GetSchedule()["items"];
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0]["command"], "SchedulerTestMark");
    EXPECT_EQ(items[0]["startTimeStr"], "2024-06-12 @ 12:00:00");
    EXPECT_EQ(items[0]["multisyncCommand"], false);
    // Arguments are texts in this document, so the flag is compared with a string and not with a
    // boolean.
    EXPECT_EQ(items[1]["args"][1], "false");

    PassAt(localTime(2024, 6, 12, 18, 0, 30));
    info = schedule->GetInfo();
    EXPECT_EQ(info["status"], "playing");
    Json::Value current = info["currentPlaylist"];
    EXPECT_EQ(current["playlistName"], "Evening");
    EXPECT_EQ(current["currentTime"].asInt64(), localTime(2024, 6, 12, 18, 0, 30));
    EXPECT_EQ(current["scheduledStartTimeStr"], "2024-06-12 @ 18:00:00");
    EXPECT_EQ(current["actualEndTime"].asInt64(), localTime(2024, 6, 12, 19));
    // From 18:00:30 to 19:00:00 there are 3600 - 30 = 3570 seconds.
    EXPECT_EQ(current["secondsRemaining"], 3570);
    EXPECT_EQ(current["stopType"], 1);
    EXPECT_EQ(current["stopTypeStr"], "Hard");
    // Today's occurrence is running, so the next one is Thursday's.
    EXPECT_EQ(info["nextPlaylist"]["scheduledStartTimeStr"], "2024-06-13 @ 18:00:00 - (Weekdays)");

    Json::Value running = schedule->GetSchedule()["items"][0];
    EXPECT_EQ(running["command"], "Start Playlist");
    EXPECT_EQ(running["args"][0], "Evening");
    EXPECT_EQ(running["endTime"].asInt64(), localTime(2024, 6, 12, 19));

    // A user format that does not fit gives an empty text, never garbage.
    SetSetting("DateFormat", std::string(300, 'x'));
    // The date and time part is dropped as a whole, while the day text after it remains.
    EXPECT_EQ(schedule->GetNextPlaylistStartStr(), " - (Weekdays)");
    EXPECT_EQ(schedule->GetInfo()["currentPlaylist"]["currentTimeStr"], "");

    StopPlayer();
    // A playlist started by hand has no window, so its status carries the name but none of the
    // time fields.
    ASSERT_TRUE(playlist.load()->Play("Manual", 0, 0, -1, -1));
    info = schedule->GetInfo();
    EXPECT_EQ(info["status"], "manual");
    EXPECT_TRUE(info["currentPlaylist"].isMember("playlistName"));
    EXPECT_FALSE(info["currentPlaylist"].isMember("currentTime"));
}

TEST_F(SchedulerTest, DisabledSchedulerDoesNothingAndSaysSo) {
    // Set before Start, since the setting has to be known when the warning is raised.
    SetSetting("DisableScheduler", 1);
    WriteSchedule({ Row("Evening", 7, "18:00:00", "19:00:00"), CommandRow(7, "18:00:00", "never") });
    Start(localTime(2024, 6, 12, 17, 59, 59));
    PassAt(localTime(2024, 6, 12, 18));
    // Even a forced check starts nothing while the scheduler is disabled.
    schedule->CheckIfShouldBePlayingNow(1, -1);
    EXPECT_EQ(Playing(), "");
    EXPECT_EQ(LogCount("Running scheduled item:"), 0);
    EXPECT_TRUE(HasWarning("NRP Scheduler is disabled"));
    EXPECT_EQ(schedule->GetInfo()["enabled"], 0);
    EXPECT_EQ(schedule->GetNextPlaylistName(), "Scheduler is disabled.");
    EXPECT_EQ(LogCount("WARNING: Scheduler is currently disabled"), 1);
    // Warnings are held globally and outlive the scheduler, so this one is removed to keep it out
    // of later tests.
    WarningHolder::RemoveWarning("NRP Scheduler is disabled");
}

TEST_F(SchedulerTest, ScheduleTableInTheLog) {
    // The bits for Monday, 8192, Wednesday, 2048, and Friday, 512, on top of the mask flag 65536.
    // Disabled and dated in 2000, the row shows both the '-' and the '!' marks.
    Json::Value command = CommandRow(65536 + 8192 + 2048 + 512, "12:00:00", "x");
    command["command"] = "Volume Set";
    command["enabled"] = 0;
    command["startDate"] = "2000-01-01";
    command["endDate"] = "2000-12-31";
    command["stopType"] = 1;
    // The table prints the name SunSet and not a computed time. Holiday dates are printed with
    // year 0000 because they recur, and June lies outside them, which gives the '!' mark.
    Json::Value sequence = Row("Holiday.fseq", 14, "SunSet", "23:30:00", 0, 2);
    sequence["sequence"] = true;
    sequence["startDate"] = "Thanksgiving";
    sequence["endDate"] = "Christmas";
    // Values the table has to cope with: an unknown day code prints as "Error", stop type 9 as
    // graceful, and a start date without dashes as 2019-01-01.
    Json::Value odd = Row("Morning", 20000, "06:00:00", "07:00:00", 0, 9);
    odd["startDate"] = "20240101";
    // Without its file this row would be dropped from the table, as the Ghost row is.
    std::ofstream(getNRPMediaDir("/sequences/Holiday.fseq")) << "";
    Json::Value evening = Row("Evening", 8, "18:00:00", "23:00:00", 1);
    evening["startDate"] = "2024-01-01";
    evening["endDate"] = "2024-12-31";
    WriteSchedule({ evening, command, Row("Ghost", 7, "18:00:00", "19:00:00"), sequence, odd });

    // Holiday names come from the locale.
    std::filesystem::create_directories(Path("locale"));
    std::ofstream(Path("locale/Global.json"))
        << R"({ "holidays": [
                { "shortName": "Christmas", "month": 12, "day": 25 },
                { "shortName": "Thanksgiving", "calc": { "type": "head", "month": 11, "week": 4, "dow": 4 } } ] })";
    std::string savedDirectory = LocaleHolder::localeDirectory;
    LocaleHolder::localeDirectory = Path("locale/");
    // Cleared on both sides of Start, so the scheduler reads the holidays written here and later
    // users do not keep them.
    LocaleHolder::ClearCache();
    SetSetting("Locale", "");
    Start(localTime(2024, 6, 12, 9));
    LocaleHolder::localeDirectory = savedDirectory;
    LocaleHolder::ClearCache();
    std::vector<std::string> messages = LogMessages();
    auto header = std::find(messages.begin(), messages.end(),
                            "Current Schedule: (Status: '+' = Enabled, '-' = Disabled, '!' = Outside Date Range, "
                            "'*' = Repeat, Stop (G)raceful/(L)oop/(H)ard");
    ASSERT_NE(header, messages.end()) << LogText();
    // Eight messages: the title, the column heads, the rule, four rows and the closing line. Five
    // rows were written, but Ghost has no playlist file.
    std::vector<std::string> table(header, std::min(header + 8, messages.end()));
    EXPECT_EQ(table, (std::vector<std::string>{
                         "Current Schedule: (Status: '+' = Enabled, '-' = Disabled, '!' = Outside Date Range, "
                         "'*' = Repeat, Stop (G)raceful/(L)oop/(H)ard",
                         "Stat Start & End Dates       Days          Start & End Times   Playlist/Command",
                         "---- ----------------------- ------------- ------------------- "
                         "---------------------------------------------",
                         "+ *G 2024-01-01 - 2024-12-31 Weekdays      18:00:00 - 23:00:00 Evening",
                         "-! H 2000-01-01 - 2000-12-31 Mask: -M-W-F- 12:00:00            Volume Set",
                         "+! L 0000-11-28 - 0000-12-25 Odd Days      SunSet   - 23:30:00 Holiday.fseq",
                         "+  G 2019-01-01 - 2099-12-31 Error         06:00:00 - 07:00:00 Morning",
                         "//////////////////////////////////////////////////",
                     }));
}

// The day text comes from a static function, so no scheduler or fixture is needed. Codes from
// 65536 up are masks: Sunday is 16384 and each following day half of that, down to 256 for
// Saturday. 65536 alone therefore names no day, and all seven bits add up to 32512. -1 must give
// "Error" although its bits include the mask flag.
TEST(SchedulerDayTextTest, DayCodesHaveTheirTexts) {
    const std::pair<int, const char*> cases[] = {
        { 0, "Sunday" },       { 6, "Saturday" },    { 7, "Everyday" },       { 8, "Weekdays" },
        { 9, "Weekends" },     { 10, "Mon/Wed/Fri" }, { 11, "Tues-Thurs" },   { 12, "Sun-Thurs" },
        { 13, "Fri/Sat" },     { 14, "Odd Days" },    { 15, "Even Days" },    { 16, "Error" },
        { 65536 + 10752, "Mask: -M-W-F-" },           { 65536 + 32512, "Mask: SMTWTFS" },
        { 65536, "Mask: -------" },                   { -1, "Error" },
    };
    // The code is added to the failure message, because the text alone, such as "Error", would not
    // tell which case failed.
    for (const auto& [code, text] : cases)
        EXPECT_EQ(Scheduler::GetDayTextFromDayIndex(code), text) << code;
}

}  // namespace
