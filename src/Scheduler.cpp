// The scheduler: loads the schedule file, expands its rows into dated items,
// and once a second starts the playlists and runs the commands that are due.

#include "Scheduler.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include <json/json.h>

#include "Player.h"
#include "ScheduleEntry.h"
#include "Warnings.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Keeps the rows of the schedule file and the dated items expanded from them, and acts on the
// items whose time has come. ScheduleProc drives it: it notices a new date, a clock jump or a
// requested reload, rebuilds the items if needed, and passes on to CheckScheduledItems, which runs
// commands on threads of their own and hands playlists to the Player. Items sit in a map ordered
// by start time and point into the loaded rows, so both are replaced together. What has run is
// also remembered separately, because that record must outlive a reload. A recursive lock guards
// this state, since the public methods call one another.
Scheduler* scheduler = nullptr;

namespace {
// Items of playlist rows carry this text as their command; comparing with it is how the code below
// tells playlist items from commands.
const std::string START_PLAYLIST = "Start Playlist";

// A pass more than this far from the last one means the clock was changed.
constexpr time_t CLOCK_JUMP_SECONDS = 5;
// Remembered copies older than this are dropped.
constexpr time_t REMEMBER_SECONDS = 172800;
// Odd and even days are counted from this date.
constexpr int PARITY_YEAR = 2013;
constexpr int PARITY_MONTH = 7;
constexpr int PARITY_DAY = 15;
// Odd and even days are scheduled up to this day offset.
constexpr int PARITY_LAST_OFFSET = 35;

// December 24, 2024 gives 20241224. ScheduleProc compares this number with that of the last load
// to notice a new local date.
int LocalDateInt(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// Whole calendar days from the reference date to the local date of `when`;
// daylight-saving changes in between do not shift the count.
long DaysSinceParityReference(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    struct tm reference = {};
    reference.tm_year = PARITY_YEAR - 1900;
    reference.tm_mon = PARITY_MONTH - 1;
    reference.tm_mday = PARITY_DAY;
    reference.tm_hour = 12;
    struct tm today = {};
    today.tm_year = local.tm_year;
    today.tm_mon = local.tm_mon;
    today.tm_mday = local.tm_mday;
    today.tm_hour = 12;
    // Both dates are taken at noon UTC, so the difference is a whole number of 86400-second days.
    // July 16, 2013 gives 1, an odd day.
    return static_cast<long>((timegm(&today) - timegm(&reference)) / 86400);
}

std::string PlaylistFilePath(const ScheduleEntry& entry) {
    // A sequence name is used as it stands, extension included; a playlist name gets ".json"
    // added.
    return entry.sequence ? getNRPMediaDir("/sequences/" + entry.playlist)
                          : getNRPMediaDir("/playlists/" + entry.playlist + ".json");
}

std::string MissingFileWarning(const ScheduleEntry& entry) {
    // The same text is used to add and to remove the warning, so both must be built here; a
    // changed word on one side would leave the warning standing.
    return std::string("Scheduled ") + (entry.sequence ? "Sequence" : "Playlist") + " '" + entry.playlist +
           "' does not exist";
}

int ArgCount(const std::shared_ptr<const Json::Value>& args) {
    // A null pointer and arguments that are not an array both count as none, so callers may index
    // the array whenever the count is above 0.
    return args && args->isArray() ? static_cast<int>(args->size()) : 0;
}

std::string ArgText(const Json::Value& arg) {
    // asString throws on arrays and objects, so nested arguments are written out as JSON text.
    return arg.isString() || arg.isNumeric() || arg.isBool() ? arg.asString() : SaveJsonToString(arg, "");
}

// The same occurrence, as far as a remembered copy can tell.
bool SameOccurrence(const ScheduledItem& a, const ScheduledItem& b) {
    // `entry` is not compared, because remembered copies have none. Of the arguments only the
    // first counts, the playlist name for playlist items; a changed repeat flag therefore leaves
    // the occurrence the same, while a changed end time makes it a new one.
    int count = ArgCount(a.args);
    return a.command == b.command && a.startTime == b.startTime && a.endTime == b.endTime &&
           count == ArgCount(b.args) && (count == 0 || ArgText((*a.args)[0]) == ArgText((*b.args)[0]));
}

Json::Value TimeValue(time_t when) {
    // The cast picks the 64-bit constructor, whatever integer type time_t is on the platform.
    return Json::Value(static_cast<Json::Int64>(when));
}

const char* StopTypeText(int stopType) {
    return stopType == SCHEDULE_STOP_GRACEFUL_LOOP ? "Graceful Loop"
           : stopType == SCHEDULE_STOP_HARD        ? "Hard"
                                                   : "Graceful";
}

// A whole decimal number, blanks around it allowed.
bool ParseWholeNumber(std::string text, int& value) {
    // Trimming has to come before the end pointer is taken, as it changes the text. That is also
    // why the text is passed by value.
    TrimWhiteSpace(text);
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // Reading must stop exactly at the end, so "30s" and "12.5" are refused, and a number too
    // large for an int reports an error. Negative numbers pass.
    return !text.empty() && error == std::errc() && stop == end;
}

// Commands of the scheduler; the command registry owns them.
class ScheduleCommand : public Command {
public:
    ScheduleCommand(const std::string& name, Scheduler* owner) : Command(name), m_scheduler(owner) {}

protected:
    // Not owned. The registry keeps the commands and they call back through this pointer, so the
    // scheduler has to outlive their use.
    Scheduler* m_scheduler;
};

class StartNextItemCommand : public ScheduleCommand {
public:
    explicit StartNextItemCommand(Scheduler* owner) : ScheduleCommand("Start Next Scheduled Item", owner) {}

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // False means that no playlist item is left that has not run; that outcome is reported as
        // an ordinary result, not as an error.
        bool started = m_scheduler->StartNextScheduledItemNow();
        return std::make_unique<Result>(started ? "Next scheduled item started"
                                                : "Unable to start next scheduled item");
    }
};

class ExtendScheduleCommand : public ScheduleCommand {
public:
    explicit ExtendScheduleCommand(Scheduler* owner) : ScheduleCommand("Extend Schedule", owner) {
        // The defaults are texts, as the arguments of run are. A limit of 0 confines the change to
        // the playlist that is playing.
        addArg("Seconds", "Extend for Seconds", "300");
        addArg("Limit", "For schedule events occurring in the next x Seconds", "0");
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        if (args.empty())
            return std::make_unique<ErrorResult>("Command needs at least 1 argument, found 0");
        int seconds = 0;
        int limit = 0;
        if (!ParseWholeNumber(args[0], seconds))
            return std::make_unique<ErrorResult>("Seconds must be a whole number, found '" + args[0] + "'");
        // The limit may be left out and then stays 0.
        if (args.size() > 1 && !ParseWholeNumber(args[1], limit))
            return std::make_unique<ErrorResult>("Limit must be a whole number, found '" + args[1] + "'");

        // The running playlist comes first: if its stop time cannot be adjusted, the schedule is
        // left as it was.
        if (!Player::INSTANCE.AdjustPlaylistStopTime(seconds))
            return std::make_unique<Result>("Error extending Schedule");
        // With 300 seconds and a limit of 3600, the events of the coming hour move back by five
        // minutes too, so they keep their distance from the extended playlist.
        if (limit != 0)
            m_scheduler->SetTimeDelta(seconds, limit);
        return std::make_unique<Result>("Schedule Updated");
    }

private:
    void addArg(const char* name, const char* description, const char* defaultValue) {
        CommandArg arg(name, "int", description);
        // Twelve hours either way, 12 * 3600 = 43200 seconds; a negative number shortens instead
        // of extending.
        arg.min = -43200;
        arg.max = 43200;
        arg.defaultValue = defaultValue;
        arg.adjustable = true;
        args.push_back(arg);
    }
};
}

ScheduledItem ScheduledItem::RememberedCopy() const {
    ScheduledItem copy = *this;
    // The row behind `entry` is destroyed by the next reload, while the copy stays. The arguments
    // are shared, so they remain valid.
    copy.entry = nullptr;
    return copy;
}

Scheduler::Scheduler() {
    RegisterCommands();
    // A disabled scheduler still loads its rows, so the status can show them; the flag is tested
    // where items would be run.
    m_disabled = getSettingInt("DisableScheduler", 0) == 1;
    if (m_disabled && (getNRPmode() & PLAYER_MODE)) {
        WarningHolder::AddWarning("NRP Scheduler is disabled");
        LogWarn(LOG_SCHEDULE, "Scheduler is disabled!\n");
    }
    // A first pass within this same second returns early in ScheduleProc.
    m_lastProcTime = ScheduleNow();
    // Commands due in the second the scheduler starts still run.
    m_lastCommandCheck = m_lastProcTime - 1;
    LoadScheduleFromFile();
}

Scheduler::~Scheduler() {
}

void Scheduler::RegisterCommands() {
    // Nothing here deletes the commands, since ownership goes to the registry with the pointer.
    CommandManager::INSTANCE.addCommand(new StartNextItemCommand(this));
    CommandManager::INSTANCE.addCommand(new ExtendScheduleCommand(this));
}

void Scheduler::SetTimeDelta(int delta, int limit) {
    // Deltas add up, because a reload starts again from the rows' own times: two extensions of 300
    // seconds must shift the events by 600. The limit is replaced and counts from now.
    m_timeDelta += delta;
    m_timeDeltaLimit = ScheduleNow() + limit;
    // Only a request: the items are rebuilt in the next pass of ScheduleProc.
    m_loadRequested = true;
}

// ---- Loading and expansion -------------------------------------------------

void Scheduler::LoadScheduleFromFile() {
    std::string path = getNRPMediaDir("/config/schedule.json");
    LogDebug(LOG_SCHEDULE, "Loading Schedule from %s\n", path.c_str());
    // Cleared before the file is read, so a request that arrives during the load causes another
    // one.
    m_loadRequested = false;
    m_lastLoadDate = LocalDateInt(ScheduleNow());

    // ScheduleProc already holds this lock when it calls, which the recursive mutex permits.
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    // Items point into the rows, so they go first.
    ClearScheduledItems();
    m_schedule.clear();

    Json::Value rows;
    if (LoadJsonFromFile(path, rows) && rows.isArray()) {
        for (const Json::Value& row : rows) {
            // Rows that are skipped below take no place in the list. The indexes used as ids and
            // priorities therefore count the kept rows, not the lines of the file.
            auto entry = std::make_unique<ScheduleEntry>();
            if (!entry->LoadFromJson(row))
                continue;
            if (!entry->playlist.empty()) {
                std::string warning = MissingFileWarning(*entry);
                // A disabled row stays in the list even when its file is gone, so it can still be
                // displayed.
                if (entry->enabled && !FileExists(PlaylistFilePath(*entry))) {
                    LogErr(LOG_SCHEDULE, "ERROR: Scheduled %s '%s' does not exist\n",
                           entry->sequence ? "Sequence" : "Playlist", entry->playlist.c_str());
                    WarningHolder::AddWarning(warning);
                    continue;
                }
                WarningHolder::RemoveWarning(warning);
            }
            m_schedule.push_back(std::move(entry));
        }
    } else if (!rows.isNull()) {
        LogErr(LOG_SCHEDULE, "Schedule file %s does not hold a list of entries\n", path.c_str());
    }

    // The position in the list is also the priority, and a smaller number is more important.
    for (size_t i = 0; i < m_schedule.size(); i++)
        AddScheduledItems(m_schedule[i].get(), static_cast<int>(i));

    SchedulePrint();
    if (WillLog(LOG_LEVEL_EXCESS, LOG_SCHEDULE))
        DumpScheduledItems();
}

void Scheduler::AddScheduledItems(ScheduleEntry* entry, int index) {
    if (!entry->enabled)
        return;
    if (!entry->playlist.empty()) {
        // The file may have gone since the row was read.
        std::string warning = MissingFileWarning(*entry);
        if (!FileExists(PlaylistFilePath(*entry))) {
            WarningHolder::AddWarning(warning);
            // Switched off in memory only; the next reload reads the flag from the file again.
            entry->enabled = false;
            return;
        }
        WarningHolder::RemoveWarning(warning);
    }

    time_t now = ScheduleNow();
    struct tm today;
    localtime_r(&now, &today);
    int weekday = today.tm_wday;
    // Offsets count from this week's Sunday, as pushStartEndTimes expects.
    std::vector<int> dayOffsets;
    if (entry->dayIndex == SCHEDULE_ODD_DAY || entry->dayIndex == SCHEDULE_EVEN_DAY) {
        bool todayOdd = DaysSinceParityReference(now) % 2 != 0;
        int first = weekday;
        // On a Wednesday (3) with an odd count, an odd row gets 3, 5, 7 and so on up to 35. An
        // even row gets 2 for yesterday, then 4, 6 and on to 34.
        if (todayOdd != (entry->dayIndex == SCHEDULE_ODD_DAY)) {
            // Yesterday had the row's parity; its window may still be open.
            dayOffsets.push_back(weekday - 1);
            first = weekday + 1;
        }
        for (int offset = first; offset <= PARITY_LAST_OFFSET; offset += 2)
            dayOffsets.push_back(offset);
    } else {
        int mask = DayMaskForCode(entry->dayIndex);
        // Saturday's window may run into Sunday, the first day of the week.
        if (weekday == 0 && (mask & SCHEDULE_SATURDAY_BIT))
            dayOffsets.push_back(-1);
        // In days, though whole weeks are added: 0 covers the current week, and 7 or 10 the next
        // one as well. Days of this week that are already over are dropped by pushStartEndTimes.
        int distance = getSettingInt("ScheduleDistance", 0);
        for (int week = 0; week <= distance; week += 7) {
            for (int day = 0; day < 7; day++) {
                if (mask & DayBit(day))
                    dayOffsets.push_back(week + day);
            }
        }
    }

    // pushStartEndTimes clears this copy once the limit has passed; storing it back below ends the
    // shift for later loads too.
    int delta = m_timeDelta;
    for (int offset : dayOffsets)
        entry->pushStartEndTimes(offset, delta, m_timeDeltaLimit);
    m_timeDelta = delta;

    for (const auto& [start, end] : entry->startEndTimes) {
        // pushStartEndTimes checked the start of the window. Its repeat slots and shifted starts
        // are checked here one by one, since a slot after midnight may fall beyond the row's last
        // date.
        if (!DateInRange(start, entry->startDate, entry->endDate))
            continue;
        ScheduledItem item;
        item.priority = index;
        item.entryIndex = index;
        item.entry = entry;
        item.startTime = start;
        // A command is a single moment, so its end equals its start. Playlist items get their real
        // end below.
        item.endTime = start;
        if (entry->playlist.empty()) {
            item.command = entry->command;
            item.args = entry->args;
        } else {
            item.command = START_PLAYLIST;
            item.endTime = end;
            // Name, repeat flag and a further flag, as texts. StartPlaylistItem reads the row
            // itself; the list serves comparison, status and log.
            auto args = std::make_shared<Json::Value>(Json::arrayValue);
            args->append(entry->playlist);
            args->append(entry->repeat ? "true" : "false");
            args->append("false");
            item.args = args;
            // Only playlist items are looked up among the remembered copies. Commands are kept
            // from running twice by m_lastCommandCheck instead.
            auto copies = m_ranItems.find(start);
            if (copies != m_ranItems.end()) {
                for (const ScheduledItem& copy : copies->second) {
                    if (SameOccurrence(copy, item)) {
                        item.ran = true;
                        LogDebug(LOG_SCHEDULE, "Marking playlist item as already ran:\n");
                        DumpScheduledItem(start, item);
                        break;
                    }
                }
            }
        }
        // Items with the same start keep the order of their rows, so the more important one is
        // looked at first.
        m_scheduledItems[start].push_back(item);
    }
}

void Scheduler::ClearScheduledItems() {
    m_scheduledItems.clear();
}

// ---- Running items -----------------------------------------------------------

void Scheduler::ScheduleProc() {
    time_t now = ScheduleNow();
    // The schedule works in whole seconds, so further calls within one second have nothing to do.
    if (now == m_lastProcTime)
        return;

    bool clockJumped = now - m_lastProcTime > CLOCK_JUMP_SECONDS || m_lastProcTime - now > CLOCK_JUMP_SECONDS;
    // A new date needs a reload because the day offsets, the sun times and the holiday dates all
    // depend on today.
    if (clockJumped || m_lastLoadDate != LocalDateInt(now)) {
        m_loadRequested = true;
        std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
        // The map is ordered by start time, so everything before the bound can be cut off in one
        // step.
        m_ranItems.erase(m_ranItems.begin(), m_ranItems.lower_bound(now - REMEMBER_SECONDS));
        // A stalled loop catches up on the commands it slept through; a clock
        // set forward or back does not run those of the time it skipped.
        if (clockJumped)
            m_lastCommandCheck = now - 1;
    }
    m_lastProcTime = now;

    // Held across reload and check, so that nobody sees the items half rebuilt.
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    if (m_loadRequested)
        LoadScheduleFromFile();
    // False: an ordinary pass does not resume a playlist at a saved position.
    CheckScheduledItems(false);
}

void Scheduler::CheckScheduledItems(bool restarted) {
    if (m_disabled)
        return;
    time_t now = ScheduleNow();
    // The old mark is kept before it is moved. Commands that start after it and up to now are due:
    // with a last check at 12:00:00 and now at 12:00:02, those of 12:00:01 and 12:00:02 run and
    // one of 12:00:00 does not.
    time_t commandsAfter = m_lastCommandCheck;
    m_lastCommandCheck = now;

    // The map is ordered, so the first start in the future ends the walk. Marking items changes
    // m_ranItems, not this map, so the iterators stay valid. The lock must be held by the caller.
    for (auto it = m_scheduledItems.begin(); it != m_scheduledItems.end() && it->first <= now; ++it) {
        for (ScheduledItem& item : it->second) {
            if (item.ran)
                continue;
            if (item.command == START_PLAYLIST) {
                CheckPlaylistItem(item, now, restarted);
                continue;
            }
            if (item.startTime > commandsAfter)
                RunCommandItem(item);
            // A command that was due before the last check is marked as well, without being run.
            // After a reload this keeps the day's earlier commands from firing again.
            SetItemRan(item, true);
        }
    }
    Countdown(now);
}

void Scheduler::RunCommandItem(const ScheduledItem& item) {
    LogDebug(LOG_SCHEDULE, "Running scheduled item:\n");
    DumpScheduledItem(item.startTime, item);
    // Everything the thread needs is copied into this value, because a reload may destroy the item
    // and its row while the command is still running.
    Json::Value command;
    command["command"] = item.command;
    command["args"] = item.args ? *item.args : Json::Value();
    command["multisyncCommand"] = item.entry && item.entry->multisyncCommand;
    command["multisyncHosts"] = item.entry ? item.entry->multisyncHosts : "";
    // A command may take long; the scheduler does not wait for it.
    std::thread([command]() {
        // An exception that left the thread's function would end the whole process.
        try {
            CommandManager::INSTANCE.run(command);
        } catch (const std::exception& e) {
            LogErr(LOG_SCHEDULE, "Scheduled command '%s' failed: %s\n", command["command"].asCString(), e.what());
        }
    }).detach();
}

void Scheduler::CheckPlaylistItem(ScheduledItem& item, time_t now, bool restarted) {
    LogDebug(LOG_SCHEDULE, "Checking scheduled 'Start Playlist'\n");
    DumpScheduledItem(item.startTime, item);
    // Items in m_scheduledItems have their row set; remembered copies do not and must not be
    // passed in.
    const ScheduleEntry& entry = *item.entry;

    // The window is over, so the item is marked without having played.
    if (item.endTime <= now) {
        SetItemRan(item, true);
        return;
    }
    Player& player = Player::INSTANCE;
    PlayerRunRecord record = player.GetRunRecord();
    // Both start time and name must match, so a stop by the user holds for this occurrence and a
    // later one of the same row starts normally.
    if (record.forceStopped && item.startTime == record.scheduledStartTime &&
        record.forceStoppedPlaylist == entry.playlist) {
        // The user stopped this very occurrence.
        SetItemRan(item, true);
        return;
    }

    int status = player.GetStatus();
    if (status == PLAYLIST_PLAYING) {
        bool scheduled = player.WasScheduled();
        // The playlist is already running as this item would run it, for instance after a reload
        // or an early start. Either end may match, because an extension changes the stop time
        // while the scheduled end can stay. Marking the item keeps the playlist from being
        // restarted.
        if (record.playlistName == entry.playlist && scheduled && (player.GetRepeat() != 0) == entry.repeat &&
            (item.endTime == record.scheduledEndTime || item.endTime == record.stopTime) &&
            record.stopMethod == entry.stopType) {
            SetItemRan(item, true);
            return;
        }
        if (scheduled) {
            // With row 2 playing, an item of row 3 waits and one of row 0 takes over. The waiting
            // item is not marked, so it is tried again in later passes until its window ends.
            if (item.priority >= record.priority)
                return;  // waits for the more important playlist to end
            auto running = m_scheduledItems.find(record.scheduledStartTime);
            if (running != m_scheduledItems.end()) {
                for (ScheduledItem& pushed : running->second) {
                    if (pushed.command == START_PLAYLIST && pushed.entry &&
                        pushed.entry->playlist == record.playlistName) {
                        // The interrupted playlist becomes due again. While the more important one
                        // plays it waits by the priority test above, and it can return if its
                        // window is still open afterwards.
                        SetItemRan(pushed, false);
                        m_forcedNextPlaylist = pushed.entryIndex;
                    }
                }
            }
            // 1 when the stop time lies before the scheduled end, otherwise 0. The outgoing
            // playlist is stopped by its own stop type, not by that of the new item.
            int forced = record.stopTime < record.scheduledEndTime ? 1 : 0;
            if (record.stopMethod == SCHEDULE_STOP_GRACEFUL)
                player.StopGracefully(forced, 0);
            else if (record.stopMethod == SCHEDULE_STOP_GRACEFUL_LOOP)
                player.StopGracefully(forced, 1);
            else
                player.StopNow(forced);
        } else {
            // A playlist started by hand gives way at once.
            for (int attempt = 0; attempt < 100 && player.GetStatus() != PLAYLIST_IDLE; attempt++)
                player.StopNow(1);
        }
        StartPlaylistItem(item, restarted);
    } else if (status == PLAYLIST_IDLE) {
        StartPlaylistItem(item, restarted);
    }
    // Stopping or paused: the item waits for the next pass.
}

void Scheduler::StartPlaylistItem(ScheduledItem& item, bool restarted) {
    LogDebug(LOG_SCHEDULE, "Starting Scheduled Playlist:\n");
    DumpScheduledItem(item.startTime, item);
    const ScheduleEntry& entry = *item.entry;
    int position = 0;
    // The saved position applies only after a restart and only to the playlist it was saved for.
    // Both settings are cleared at once so that a later start begins at the top.
    if (restarted && getSetting("resumePlaylist", "") == entry.playlist) {
        position = getSettingInt("resumePosition", 0);
        SetSetting("resumePlaylist", "");
        SetSetting("resumePosition", 0);
    }
    // The row index is passed twice because it serves as both entry number and priority.
    Player::INSTANCE.StartScheduledPlaylist(entry.playlist, position, entry.repeat ? 1 : 0, item.entryIndex,
                                            item.entryIndex, item.startTime, item.endTime, entry.stopType);
    // Marked as soon as the start is requested; otherwise the next pass would take the item for
    // one still waiting.
    SetItemRan(item, true);
}

void Scheduler::Countdown(time_t now) {
    // Strictly later than now: items that start this second were handled just before the call.
    auto next = m_scheduledItems.upper_bound(now);
    // CheckIfShouldBePlayingNow can lead here in the same second as a regular pass; the remembered
    // time prevents a second announcement.
    if (next == m_scheduledItems.end() || now == m_lastCountdown)
        return;
    int seconds = static_cast<int>(next->first - now);
    // Announced at each of the last ten seconds, then at 20 to 60 in tens, at 120 to 300 in
    // minutes, and beyond that every five minutes: 3600 is a step, 3599 is not.
    bool step = seconds <= 10 || (seconds <= 60 && seconds % 10 == 0) || (seconds <= 300 && seconds % 60 == 0) ||
                seconds % 300 == 0;
    if (!step)
        return;
    m_lastCountdown = now;

    const std::vector<ScheduledItem>& items = next->second;
    LogDebug(LOG_SCHEDULE, "Scheduled Item%s running in %d second%s:\n", items.size() > 1 ? "s" : "", seconds,
             seconds == 1 ? "" : "s");
    for (const ScheduledItem& item : items) {
        // The preset name has room for three digits, so 60 seconds gives PLAYLIST_START_TMINUS_060
        // and starts 1000 or more seconds away are only logged.
        if (item.command == START_PLAYLIST && seconds < 1000) {
            char preset[40];
            snprintf(preset, sizeof(preset), "PLAYLIST_START_TMINUS_%03d", seconds);
            CommandManager::INSTANCE.TriggerPreset(preset, { { "PLAYLIST_NAME", item.entry->playlist } });
        }
        DumpScheduledItem(next->first, item);
    }
}

void Scheduler::SetItemRan(ScheduledItem& item, bool ran) {
    // The state is kept twice: in the item, which a reload discards, and in a copy under the same
    // start time, which survives it.
    item.ran = ran;
    bool found = false;
    std::vector<ScheduledItem>& copies = m_ranItems[item.startTime];
    for (ScheduledItem& copy : copies) {
        if (SameOccurrence(copy, item)) {
            copy.ran = ran;
            found = true;
        }
    }
    // An existing copy was updated above, so marking an item repeatedly does not pile up copies.
    if (!found)
        copies.push_back(item.RememberedCopy());
}

void Scheduler::CheckIfShouldBePlayingNow(int force, int leaveRow) {
    if (m_disabled)
        return;
    LogDebug(LOG_SCHEDULE, "CheckIfShouldBePlayingNow(%d, %d)\n", force, leaveRow);

    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    time_t now = ScheduleNow();
    // Read once before the walk, so the items are judged by the same player state.
    int status = Player::INSTANCE.GetStatus();
    std::string playing = Player::INSTANCE.GetRunRecord().playlistName;
    for (auto it = m_scheduledItems.begin(); it != m_scheduledItems.end() && it->first <= now; ++it) {
        LogExcess(LOG_SCHEDULE, "Checking scheduled items:\n");
        if (WillLog(LOG_LEVEL_EXCESS, LOG_SCHEDULE)) {
            for (const ScheduledItem& item : it->second)
                DumpScheduledItem(it->first, item);
        }
        for (ScheduledItem& item : it->second) {
            if (item.command != START_PLAYLIST)
                continue;
            if (item.endTime <= now) {
                LogExcess(LOG_SCHEDULE, "End time is in the past, skipping item\n");
                continue;
            }
            // Items that already ran become due again when the caller forces it, when their row
            // loops, or when their row was the one pushed aside by a more important playlist.
            bool reset = force != 0 || item.entry->repeat;
            if (item.entryIndex == m_forcedNextPlaylist) {
                LogExcess(LOG_SCHEDULE, "This item entry index == m_forcedNextPlaylist\n");
                reset = true;
            }
            // The playlist that is playing now keeps its flag, so it is not started over.
            if (status != PLAYLIST_IDLE && playing == item.entry->playlist)
                continue;
            // `leaveRow` exempts one row from the reset. Indexes start at 0, so a negative number
            // exempts none.
            if (reset && item.entryIndex != leaveRow) {
                item.ran = false;
                LogExcess(LOG_SCHEDULE, "Item run status reset\n");
            }
        }
    }
    LogExcess(LOG_SCHEDULE, "Done checking list, proceeding to call CheckScheduledItems()\n");
    // Only here can a start resume at a saved position, and only while the "restarted" setting is
    // 1.
    CheckScheduledItems(getSettingInt("restarted", 0) == 1);
}

// ---- Questions and commands ------------------------------------------------

std::string Scheduler::GetPlaylistThatShouldBePlaying(int& repeat) {
    if (m_disabled)
        return "";
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    time_t now = ScheduleNow();
    for (auto it = m_scheduledItems.begin(); it != m_scheduledItems.end() && it->first <= now; ++it) {
        for (const ScheduledItem& item : it->second) {
            // The first open window in order of start time is the answer, and rows that start
            // together are taken in row order. Whether the item ran does not matter.
            if (item.command == START_PLAYLIST && item.endTime > now) {
                repeat = item.entry->repeat ? 1 : 0;
                return item.entry->playlist;
            }
        }
    }
    repeat = 0;
    return "";
}

ScheduledItem* Scheduler::GetNextScheduledPlaylist() {
    // The walk begins at the oldest item, so one that is due but still waiting counts as next. The
    // pointer leads into m_scheduledItems: the caller must hold the lock and drop the pointer
    // before a reload.
    for (auto& [start, items] : m_scheduledItems) {
        for (ScheduledItem& item : items) {
            if (!item.ran && item.command == START_PLAYLIST)
                return &item;
        }
    }
    return nullptr;
}

std::string Scheduler::GetNextPlaylistName() {
    // These texts are for display; a caller cannot tell them from a playlist name by type.
    if (m_disabled)
        return "Scheduler is disabled.";
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    ScheduledItem* next = GetNextScheduledPlaylist();
    return next ? next->entry->playlist : "No playlist scheduled.";
}

std::string Scheduler::FormatTime(time_t when) {
    std::string format = getSetting("DateFormat", "") + " @ " + getSetting("TimeFormat", "");
    struct tm local;
    localtime_r(&when, &local);
    // Formats are the user's: a result that does not fit gives an empty text.
    char text[256];
    // strftime returns 0 when the result does not fit and leaves the buffer's content undefined,
    // so the string is built from the length and not from a terminator.
    size_t length = strftime(text, sizeof(text), format.c_str(), &local);
    return std::string(text, length);
}

std::string Scheduler::GetNextPlaylistStartStr() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    ScheduledItem* next = GetNextScheduledPlaylist();
    if (!next)
        return "";
    // The day text describes the row's whole day set, such as "Weekdays", not the weekday of this
    // start.
    return FormatTime(next->startTime) + " - (" + GetDayTextFromDayIndex(next->entry->dayIndex) + ")";
}

bool Scheduler::StartNextScheduledItemNow() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    ScheduledItem* next = GetNextScheduledPlaylist();
    if (!next)
        return false;
    Player& player = Player::INSTANCE;
    // A playlist started by hand is stopped too, since anything but idle counts.
    if (player.GetStatus() != PLAYLIST_IDLE) {
        LogDebug(LOG_SCHEDULE, "Force-Stopping running playlist\n");
        player.StopNow(1);
    }
    LogDebug(LOG_SCHEDULE, "Force-Starting next scheduled playlist now:\n");
    DumpScheduledItem(next->startTime, *next);
    // The start passed on is the present moment, while the end, repeat flag and stop type are the
    // item's own. CheckPlaylistItem compares just these, which is how it recognizes the playlist
    // later.
    const ScheduleEntry& entry = *next->entry;
    // The item stays not ran: when its start comes it is found already playing.
    player.StartScheduledPlaylist(entry.playlist, 0, entry.repeat ? 1 : 0, next->entryIndex, next->entryIndex,
                                  ScheduleNow(), next->endTime, entry.stopType);
    return true;
}

Json::Value Scheduler::GetInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    Json::Value info;
    info["enabled"] = m_disabled ? 0 : 1;

    Json::Value next;
    next["playlistName"] = GetNextPlaylistName();
    next["scheduledStartTime"] = 0;
    next["scheduledStartTimeStr"] = GetNextPlaylistStartStr();
    info["nextPlaylist"] = next;

    Player& player = Player::INSTANCE;
    int status = player.GetStatus();
    // States other than these three, such as paused, are reported as idle and without a current
    // playlist.
    bool running = status == PLAYLIST_PLAYING || status == PLAYLIST_STOPPING_GRACEFULLY ||
                   status == PLAYLIST_STOPPING_AFTER_LOOP;
    if (!running) {
        info["status"] = "idle";
        return info;
    }
    bool scheduled = player.WasScheduled();
    info["status"] = scheduled ? "playing" : "manual";
    PlayerRunRecord record = player.GetRunRecord();
    Json::Value current;
    current["playlistName"] = record.playlistName;
    // A playlist started by hand has no scheduled times, so it is described by its name alone.
    if (scheduled) {
        time_t now = ScheduleNow();
        const std::pair<const char*, time_t> times[] = {
            { "currentTime", now },
            { "scheduledStartTime", record.scheduledStartTime },
            { "actualStartTime", record.startTime },
            { "scheduledEndTime", record.scheduledEndTime },
            { "actualEndTime", record.stopTime },
        };
        // Each moment is given twice: as a number, and under the key with "Str" added as formatted
        // text.
        for (const auto& [key, when] : times) {
            current[key] = TimeValue(when);
            current[std::string(key) + "Str"] = FormatTime(when);
        }
        // Turns negative if the playlist runs past its stop time.
        current["secondsRemaining"] = TimeValue(record.stopTime - now);
        current["stopType"] = record.stopMethod;
        current["stopTypeStr"] = StopTypeText(record.stopMethod);
    }
    info["currentPlaylist"] = current;
    return info;
}

Json::Value Scheduler::GetSchedule() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    Json::Value schedule;
    schedule["enabled"] = m_disabled ? 0 : 1;

    Json::Value entries(Json::arrayValue);
    for (size_t i = 0; i < m_schedule.size(); i++) {
        const ScheduleEntry& entry = *m_schedule[i];
        Json::Value row = entry.GetJson();
        // The same index appears as "id" in the items below, which ties an occurrence to its row.
        row["id"] = static_cast<int>(i);
        row["type"] = entry.playlist.empty() ? "command" : "playlist";
        row["dayStr"] = GetDayTextFromDayIndex(entry.dayIndex);
        entries.append(row);
    }
    schedule["entries"] = entries;

    Json::Value items(Json::arrayValue);
    Player& player = Player::INSTANCE;
    // A started item is marked as ran and skipped by the loop below, so the running playlist is
    // added from the player's record, with its current stop time as the end.
    if (player.GetStatus() != PLAYLIST_IDLE && player.WasScheduled()) {
        PlayerRunRecord record = player.GetRunRecord();
        Json::Value running;
        running["priority"] = record.priority;
        running["id"] = player.GetScheduleEntry();
        running["startTimeStr"] = FormatTime(record.scheduledStartTime);
        running["startTime"] = TimeValue(record.scheduledStartTime);
        running["endTimeStr"] = FormatTime(record.stopTime);
        running["endTime"] = TimeValue(record.stopTime);
        running["command"] = START_PLAYLIST;
        // Appending to a null JSON value turns it into an array.
        running["args"].append(record.playlistName);
        items.append(running);
    }
    for (const auto& [start, list] : m_scheduledItems) {
        for (const ScheduledItem& item : list) {
            if (item.ran)
                continue;
            Json::Value upcoming;
            upcoming["priority"] = item.priority;
            upcoming["id"] = item.entryIndex;
            upcoming["startTimeStr"] = FormatTime(item.startTime);
            upcoming["startTime"] = TimeValue(item.startTime);
            upcoming["endTimeStr"] = FormatTime(item.endTime);
            upcoming["endTime"] = TimeValue(item.endTime);
            upcoming["command"] = item.command;
            upcoming["args"] = item.args ? *item.args : Json::Value();
            upcoming["multisyncCommand"] = item.entry->multisyncCommand;
            upcoming["multisyncHosts"] = item.entry->multisyncHosts;
            items.append(upcoming);
        }
    }
    schedule["items"] = items;
    return schedule;
}

std::string Scheduler::GetDayTextFromDayIndex(int dayCode) {
    static const char* const TEXTS[] = {
        "Sunday",      "Monday",   "Tuesday",     "Wednesday", "Thursday",   "Friday",  "Saturday", "Everyday",
        "Weekdays",    "Weekends", "Mon/Wed/Fri", "Tues-Thurs", "Sun-Thurs", "Fri/Sat", "Odd Days", "Even Days",
    };
    // The texts follow the order of the day codes; a new code needs its text at the same position.
    if (dayCode >= 0 && dayCode <= SCHEDULE_EVEN_DAY)
        return TEXTS[dayCode];
    // Other codes are valid only with the mask flag set. DayMaskForCode does not ask for the flag.
    if (dayCode < 0 || !(dayCode & SCHEDULE_DAY_MASK))
        return "Error";
    std::string text = "Mask: ";
    const char letters[] = "SMTWTFS";
    // 0x12A00 has the bits of Monday, Wednesday and Friday and gives "Mask: -M-W-F-".
    for (int day = 0; day < 7; day++)
        text += (dayCode & DayBit(day)) ? letters[day] : '-';
    return text;
}

// ---- Log output ----------------------------------------------------------------

void Scheduler::SchedulePrint() {
    if (m_disabled)
        LogInfo(LOG_SCHEDULE, "WARNING: Scheduler is currently disabled\n");
    LogInfo(LOG_SCHEDULE,
            "Current Schedule: (Status: '+' = Enabled, '-' = Disabled, '!' = Outside Date Range, '*' = Repeat, "
            "Stop (G)raceful/(L)oop/(H)ard\n");
    LogInfo(LOG_SCHEDULE, "Stat Start & End Dates       Days          Start & End Times   Playlist/Command\n");
    LogInfo(LOG_SCHEDULE, "---- ----------------------- ------------- ------------------- "
                          "---------------------------------------------\n");
    time_t now = ScheduleNow();
    for (const auto& entry : m_schedule) {
        bool isPlaylist = !entry->playlist.empty();
        char stopLetter = entry->stopType == SCHEDULE_STOP_HARD           ? 'H'
                          : entry->stopType == SCHEDULE_STOP_GRACEFUL_LOOP ? 'L'
                                                                          : 'G';
        // The packed dates are taken apart again: 20241224 gives 2024, then 2412 ... 24 by way of
        // 202412 % 100 = 12, and 24. A yearly date shows the year 0000. The day column is 13 wide,
        // just enough for a mask text.
        LogInfo(LOG_SCHEDULE, "%c%c%c%c %04d-%02d-%02d - %04d-%02d-%02d %-13.13s %-8.8s %c %-8.8s %s\n",
                entry->enabled ? '+' : '-', DateInRange(now, entry->startDate, entry->endDate) ? ' ' : '!',
                entry->repeat ? '*' : ' ', stopLetter, entry->startDate / 10000, entry->startDate / 100 % 100,
                entry->startDate % 100, entry->endDate / 10000, entry->endDate / 100 % 100, entry->endDate % 100,
                GetDayTextFromDayIndex(entry->dayIndex).c_str(), entry->startTimeStr.c_str(), isPlaylist ? '-' : ' ',
                isPlaylist ? entry->endTimeStr.c_str() : "",
                isPlaylist ? entry->playlist.c_str() : entry->command.c_str());
    }
    LogDebug(LOG_SCHEDULE, "//////////////////////////////////////////////////\n");
}

void Scheduler::DumpScheduledItem(time_t when, const ScheduledItem& item) {
    // Tested first, so that no text is built when it would not be logged; waiting items come
    // through here in each pass.
    if (!WillLog(LOG_LEVEL_DEBUG, LOG_SCHEDULE))
        return;
    char timeText[64];
    std::string whenText = ctime_r(&when, timeText) ? timeText : "";
    // ctime_r ends its text with a newline, which would break the log line in two.
    if (!whenText.empty() && whenText.back() == '\n')
        whenText.pop_back();
    std::string args;
    // The count also covers a null pointer, so the loop may dereference `args`.
    if (ArgCount(item.args) > 0) {
        for (const Json::Value& arg : *item.args)
            args += "\"" + ArgText(arg) + "\" ";
    }
    LogDebug(LOG_SCHEDULE, "%s: %2d '%s' - '%s'\n", whenText.c_str(), item.priority, item.command.c_str(),
             args.c_str());
}

void Scheduler::DumpScheduledItems() {
    LogDebug(LOG_SCHEDULE, "DumpScheduledItems()\n");
    for (const auto& [start, items] : m_scheduledItems) {
        for (const ScheduledItem& item : items)
            DumpScheduledItem(start, item);
    }
}
