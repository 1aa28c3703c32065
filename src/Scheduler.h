#pragma once
// The scheduler: turns the rows of the schedule file into dated occurrences
// and starts scheduled playlists and commands through the player when due.

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}
class ScheduleEntry;

// One dated occurrence of a schedule row.
class ScheduledItem {
public:
    // The same occurrence without its row, kept across schedule loads to
    // remember that it ran.
    ScheduledItem RememberedCopy() const;

    // The row's index among the loaded rows: a lower value is more important.
    int priority = 1;
    // The row it came from (not owned); null in a remembered copy.
    ScheduleEntry* entry = nullptr;
    int entryIndex = -1;
    // Started, run or passed over: needs no further action.
    bool ran = false;
    time_t startTime = 0;
    // End of a playlist's window; the start time for a command.
    time_t endTime = 0;
    // "Start Playlist" for a playlist row, else the row's command.
    std::string command;
    std::shared_ptr<const Json::Value> args;
};

class Scheduler {
public:
    // Loads the schedule and registers the scheduler's commands.
    Scheduler();
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Called on every main-loop pass in player mode; works at most once a second.
    void ScheduleProc();
    // Starts what should be playing now. A non-zero `force` lets occurrences
    // that already ran start again, except those of row `leaveRow` (-1: none).
    void CheckIfShouldBePlayingNow(int force, int leaveRow);

    // Reads the schedule file and rebuilds the rows and their occurrences.
    void LoadScheduleFromFile();
    // The next once-a-second pass loads the schedule again.
    void ReloadScheduleFile() { m_loadRequested = true; }
    // Moves the events of the next `limit` seconds by `delta` seconds, from
    // the next load on.
    void SetTimeDelta(int delta, int limit);

    // The playlist whose window is open now, and its row's repeat flag; empty
    // when none.
    std::string GetPlaylistThatShouldBePlaying(int& repeat);
    std::string GetNextPlaylistName();
    // Start of the next playlist in the user's date and time format, with its days.
    std::string GetNextPlaylistStartStr();
    // Starts the next scheduled playlist now, stopping whatever plays.
    bool StartNextScheduledItemNow();

    // The scheduler's status document.
    Json::Value GetInfo();
    // The rows and the occurrences still to come.
    Json::Value GetSchedule();

    static std::string GetDayTextFromDayIndex(int dayCode);

private:
    void RegisterCommands();
    void AddScheduledItems(ScheduleEntry* entry, int index);
    void ClearScheduledItems();
    void CheckScheduledItems(bool restarted);
    void CheckPlaylistItem(ScheduledItem& item, time_t now, bool restarted);
    void StartPlaylistItem(ScheduledItem& item, bool restarted);
    void RunCommandItem(const ScheduledItem& item);
    void Countdown(time_t now);
    void SetItemRan(ScheduledItem& item, bool ran);
    // The first playlist item that has not run; the caller holds the lock.
    ScheduledItem* GetNextScheduledPlaylist();
    std::string FormatTime(time_t when);

    void SchedulePrint();
    static void DumpScheduledItem(time_t when, const ScheduledItem& item);
    void DumpScheduledItems();

    bool m_disabled = false;
    // Written without the lock by reloads and "Extend Schedule"; read by the next pass.
    std::atomic<bool> m_loadRequested{ true };
    std::atomic<int> m_timeDelta{ 0 };
    std::atomic<time_t> m_timeDeltaLimit{ 0 };
    // Local date (YYYYMMDD) of the last load.
    int m_lastLoadDate = 0;
    // The second of the last once-a-second pass.
    time_t m_lastProcTime = 0;
    // Commands due after this second and not later than now run; those due
    // earlier were passed over.
    time_t m_lastCommandCheck = 0;
    // The second of the last countdown step, so each step fires once.
    time_t m_lastCountdown = 0;

    std::recursive_mutex m_scheduleLock;
    // Items point at rows; both are replaced together on every load.
    std::vector<std::unique_ptr<ScheduleEntry>> m_schedule;
    std::map<time_t, std::vector<ScheduledItem>> m_scheduledItems;
    // Copies of items marked as ran, by start time; outlive loads.
    std::map<time_t, std::vector<ScheduledItem>> m_ranItems;
    // A scheduled playlist pushed aside by a more important one starts again
    // when that one ends.
    int m_forcedNextPlaylist = -1;
};

// The one scheduler, created and deleted by the daemon's main.
extern Scheduler* scheduler;
