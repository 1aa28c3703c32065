// The player facade. Runs, stops and the record of the current run go
// through here to the playlist that the global `playlist` designates.

#include "Player.h"

#include <ctime>
#include <vector>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/Playlist.h"

// Gives the rest of the program one entry point for starting, stopping and querying playlists.
// Most calls go through OnCurrent to whichever playlist is current at that moment, with a fallback
// result when there is none. Beside that, a run record guarded by m_recordLock holds the name,
// times, stop method and forced-stop mark of the run; the start methods fill it before they call
// Play. Process, called repeatedly, compares the record's stop time with the clock, stops the
// playlist when it is due and then lets the playlist do its own work. Init has to come first,
// since it creates the top playlist and points the global at it.
Player Player::INSTANCE;

namespace {
// Hard stops end a playlist at once; the bound only keeps a playlist that
// never reports idle from hanging its caller.
constexpr int MAX_STOP_ATTEMPTS = 100;

// Runs `call` on the playlist that the global pointer designates at this
// moment (an inserted child while one plays); `idle` when there is none. An
// ended child is not deleted while the call runs.
template <class Result, class Call>
Result OnCurrent(Result idle, Call call) {
    // Taken before the pointer is read; in the other order an inserted child could be deleted
    // between the read and the call.
    auto keepAlive = Playlist::HoldOffDeletion();
    // Read once into a local, so the null test and the call use the same playlist even if the
    // global changes in between.
    Playlist* current = playlist;
    return current ? call(*current) : idle;
}

// The form for calls without a result: with no current playlist, nothing happens and the caller is
// not told.
template <class Call>
void OnCurrent(Call call) {
    auto keepAlive = Playlist::HoldOffDeletion();
    if (Playlist* current = playlist)
        call(*current);
}

const char* StopMethodText(int stopMethod) {
    switch (stopMethod) {
    case 0:
        return "Stopping Gracefully";
    case 1:
        return "Hard Stop";
    case 2:
        return "Stopping Gracefully After Loop";
    default:
        return "";
    }
}
}

// Starting from the present second means the countdown in Process is first looked at when the
// clock has moved on.
Player::Player() : m_lastCountdownSecond(time(nullptr)) {
}

Player::~Player() {
}

// A repeated call keeps the existing top playlist but points the global back at it.
void Player::Init() {
    if (!m_topPlaylist)
        m_topPlaylist = std::make_unique<Playlist>();
    playlist = m_topPlaylist.get();
}

// Works from the inside out: inserted playlists end first, then the top one is stopped if it is
// not idle, and only then is it given up for deletion. Without a previous Init there is nothing to
// do.
void Player::Shutdown() {
    if (!m_topPlaylist)
        return;
    m_topPlaylist->EndInsertedPlaylists();
    if (m_topPlaylist->getPlaylistStatus() != PLAYLIST_IDLE)
        m_topPlaylist->StopNow(0);
    Playlist::DeleteAll(std::move(m_topPlaylist));
}

int Player::GetStatus() {
    return OnCurrent(static_cast<int>(PLAYLIST_IDLE), [](Playlist& p) { return p.getPlaylistStatus(); });
}

int Player::IsPlaying() {
    return OnCurrent(0, [](Playlist& p) { return p.IsPlaying(); });
}

int Player::Process() {
    time_t now = time(nullptr);
    // The loop may pass here many times a second; comparing with the last handled second limits
    // the countdown and stop check to one run per second.
    if (GetStatus() == PLAYLIST_PLAYING && now != m_lastCountdownSecond) {
        PlayerRunRecord record = GetRunRecord();
        // A stop time of 0 means no planned end, which is what StartPlaylist records for a manual
        // start.
        if (record.stopTime != 0) {
            m_lastCountdownSecond = now;
            if (now < record.stopTime) {
                int left = static_cast<int>(record.stopTime - now);
                // The log lines get denser towards the end: every 300 seconds above 300, every 60
                // down to above 60, every 10 down to above 10, then each second. So 900, 240 and
                // 50 are logged, while 250 and 45 are not.
                if ((left > 300 && left % 300 == 0) || (left > 60 && left <= 300 && left % 60 == 0) ||
                    (left > 10 && left <= 60 && left % 10 == 0) || left <= 10) {
                    LogDebug(LOG_PLAYLIST, "Playlist '%s' will switch to '%s' in %d second%s\n",
                             record.playlistName.c_str(), StopMethodText(record.stopMethod), left,
                             left == 1 ? "" : "s");
                }
            } else {
                // Forced when the run was shortened: the scheduler then leaves this occurrence alone.
                int forced = record.stopTime < record.scheduledEndTime ? 1 : 0;
                // Forced example: with a scheduled end of 1000 and a stop time shortened to 940,
                // forced is 1; extended to 1060, it is 0. Methods 0 and 2 stop gracefully, 2 after
                // the current loop; every other value falls to the hard stop.
                if (record.stopMethod == 0 || record.stopMethod == 2) {
                    StopGracefully(forced, record.stopMethod == 2 ? 1 : 0);
                } else {
                    // Status and stop each look up the current playlist afresh, so if ending an
                    // inserted child makes its parent current, the next round stops the parent.
                    for (int i = 0; i < MAX_STOP_ATTEMPTS && GetStatus() != PLAYLIST_IDLE; i++)
                        StopNow(forced);
                }
            }
        }
    }
    // Not through OnCurrent: the pass deletes ended inserted playlists, and
    // only this thread does so, so the pointer read here stays valid.
    Playlist* current = playlist;
    return current ? current->Process() : 0;
}

// Returns 1 without cleaning up when there is no playlist or it is not idle.
int Player::Cleanup() {
    return OnCurrent(1, [](Playlist& p) {
        // The main loop cleans up after a playlist it saw end; one that
        // another thread has started since is left alone.
        std::lock_guard<std::recursive_mutex> lock(p.GetLock());
        return p.getPlaylistStatus() == PLAYLIST_IDLE ? p.Cleanup() : 1;
    });
}

void Player::ProcessMedia() {
    // Held across both the test and the call, so a thread that takes the same lock cannot replace
    // or remove the output in between.
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    if (mediaOutput)
        mediaOutput->Process();
}

// -1 stands for no schedule entry: StartPlaylist passes it to Play for manual runs, and it is also
// the answer when there is no playlist. WasScheduled relies on this.
int Player::GetScheduleEntry() {
    return OnCurrent(-1, [](Playlist& p) { return p.GetScheduleEntry(); });
}

bool Player::WasScheduled() {
    return GetScheduleEntry() != -1;
}

// While an inserted playlist plays this is the child's name, whereas the run record keeps the name
// that was given at the start.
std::string Player::GetPlaylistName() {
    return OnCurrent(std::string(), [](Playlist& p) { return p.GetName(); });
}

int Player::GetPosition() {
    return OnCurrent(0, [](Playlist& p) { return p.GetPosition(); });
}

int Player::GetRepeat() {
    return OnCurrent(0, [](Playlist& p) { return p.GetRepeat(); });
}

time_t Player::GetFileTime() {
    return OnCurrent(static_cast<time_t>(0), [](Playlist& p) { return p.GetFileTime(); });
}

int Player::Load(const std::string& name) {
    return OnCurrent(0, [&](Playlist& p) { return p.Load(name.c_str()); });
}

int Player::Start() {
    return OnCurrent(0, [](Playlist& p) { return p.Start(); });
}

// Like the other item and pause controls below, this acts on the inserted child while one plays,
// not on its parent.
void Player::RestartItem() {
    OnCurrent([](Playlist& p) { p.RestartItem(); });
}

void Player::NextItem() {
    OnCurrent([](Playlist& p) { p.NextItem(); });
}

void Player::PrevItem() {
    OnCurrent([](Playlist& p) { p.PrevItem(); });
}

void Player::Pause() {
    OnCurrent([](Playlist& p) { p.Pause(); });
}

void Player::Resume() {
    OnCurrent([](Playlist& p) { p.Resume(); });
}

void Player::InsertPlaylistAsNext(const std::string& name, int startPosition, int endPosition) {
    OnCurrent([&](Playlist& p) { p.InsertPlaylistAsNext(name, startPosition, endPosition); });
}

void Player::InsertPlaylistImmediate(const std::string& name, int startPosition, int endPosition) {
    OnCurrent([&](Playlist& p) { p.InsertPlaylistImmediate(name, startPosition, endPosition); });
}

Json::Value Player::GetInfo() {
    return OnCurrent(Json::Value(), [](Playlist& p) { return p.GetInfo(); });
}

Json::Value Player::GetConfig() {
    return OnCurrent(Json::Value(), [](Playlist& p) { return p.GetConfig(); });
}

// Without a playlist the result is -1 and ms keeps the caller's value.
int Player::FindPosForMS(uint64_t& ms) {
    return OnCurrent(-1, [&](Playlist& p) { return p.FindPosForMS(ms); });
}

// Both strings stay as the caller passed them when there is no playlist, so set them beforehand if
// that case matters.
void Player::GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName) {
    OnCurrent([&](Playlist& p) { p.GetFilenamesForPos(position, sequenceName, mediaName); });
}

void Player::GetCurrentStatus(Json::Value& result) {
    OnCurrent([&](Playlist& p) { p.GetCurrentStatus(result); });
}

// The seconds go out as strings, not numbers: 75 elapsed becomes "75", under both seconds_played
// and seconds_elapsed.
void Player::AddPlayingTimes(Json::Value& result, const std::string& sequenceName, int elapsed, int remaining) {
    result["current_sequence"] = sequenceName;
    result["current_song"] = "";
    result["seconds_played"] = std::to_string(elapsed);
    result["seconds_elapsed"] = std::to_string(elapsed);
    result["seconds_remaining"] = std::to_string(remaining);
    result["time_elapsed"] = secondsToTime(elapsed);
    result["time_remaining"] = secondsToTime(remaining);
}

Json::Value Player::GetMqttStatusJSON() {
    Json::Value idle;
    idle["status"] = "idle";
    // An explicit array value, so that the idle document shows an empty list rather than null.
    idle["activePlaylists"] = Json::Value(Json::arrayValue);
    return OnCurrent(idle, [](Playlist& p) { return p.GetMqttStatusJSON(); });
}

Json::Value Player::GetStatusJSON() {
    // The record is copied and its lock released before the playlist's lock is taken, so the two
    // are not held together here.
    PlayerRunRecord record = GetRunRecord();
    Json::Value entry = OnCurrent(Json::Value(), [](Playlist& p) {
        // One lock over every read, so the document describes one moment.
        std::lock_guard<std::recursive_mutex> lock(p.GetLock());
        Json::Value info = p.GetInfo();
        info["details"] = p.GetConfig();
        info["status"] = p.getPlaylistStatus();
        info["scheduled"] = p.GetScheduleEntry() != -1;
        info["position"] = p.GetPosition();
        info["lastModified"] = static_cast<Json::UInt64>(p.GetFileTime());
        return info;
    });
    // Null only when there was no playlist, since the call above always fills in fields. These
    // defaults keep the main keys present for clients.
    if (entry.isNull()) {
        entry["currentState"] = "idle";
        entry["status"] = static_cast<int>(PLAYLIST_IDLE);
        entry["scheduled"] = false;
        entry["position"] = 0;
    }
    entry["origStartTime"] = static_cast<Json::UInt64>(record.scheduledStartTime);
    entry["origStopTime"] = static_cast<Json::UInt64>(record.scheduledEndTime);
    entry["startTime"] = static_cast<Json::UInt64>(record.startTime);
    entry["stopTime"] = static_cast<Json::UInt64>(record.stopTime);
    entry["stopMethod"] = record.stopMethod;
    entry["priority"] = record.priority;
    Json::Value result;
    result["playlists"].append(entry);
    return result;
}

std::shared_ptr<httpserver::http_response> Player::render_GET(const httpserver::http_request& request) {
    const std::vector<std::string>& pieces = request.get_path_pieces();
    // Answers a path of one piece, or of two when the second is "status", with the same document;
    // everything else is not found.
    if (pieces.size() == 1 || (pieces.size() == 2 && pieces[1] == "status"))
        return std::make_shared<httpserver::string_response>(SaveJsonToString(GetStatusJSON(), "  "), 200,
                                                             "application/json");
    return httpserver::not_found_response();
}

std::shared_ptr<httpserver::http_response> Player::render_POST(const httpserver::http_request&) {
    return httpserver::not_found_response();
}

std::shared_ptr<httpserver::http_response> Player::render_PUT(const httpserver::http_request&) {
    return httpserver::not_found_response();
}

int Player::StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry,
                                   int priority, time_t scheduledStartTime, time_t scheduledEndTime,
                                   int stopMethod) {
    time_t now = time(nullptr);
    {
        // The braces release the record lock before Play is called below, so playlist code does
        // not run while it is held.
        std::lock_guard<std::mutex> lock(m_recordLock);
        m_record = PlayerRunRecord();
        m_record.playlistName = name;
        m_record.scheduledStartTime = scheduledStartTime;
        m_record.scheduledEndTime = scheduledEndTime;
        m_record.startTime = now;
        // Starts equal to the scheduled end. AdjustPlaylistStopTime later moves only this field,
        // and the difference between the two tells Process whether the run was shortened.
        m_record.stopTime = scheduledEndTime;
        m_record.stopMethod = stopMethod;
        m_record.priority = priority;
    }
    const char* methodText = stopMethod == 0   ? "Graceful Stop"
                             : stopMethod == 1 ? "Hard Stop"
                             : stopMethod == 2 ? "Graceful Stop After Loop"
                                               : "";
    LogInfo(LOG_PLAYLIST, "Starting %srepeating playlist '%s' with scheduled '%s' in %d seconds\n",
            repeat ? "" : "non-", name.c_str(), methodText, static_cast<int>(scheduledEndTime - now));

    return OnCurrent(0, [&](Playlist& p) { return p.Play(name.c_str(), startPosition, repeat, scheduleEntry, -1); });
}

int Player::StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition, int priority) {
    // A repeat of -1 stands for the playlist's own setting. It is resolved here for the log text
    // only; Play still receives -1.
    int shownRepeat = repeat == -1 ? GetRepeat() : repeat;
    // Asked before the record lock is taken, so that no playlist call is made while holding it.
    int status = GetStatus();
    {
        std::lock_guard<std::mutex> lock(m_recordLock);
        // Starting the playlist that already runs keeps its run record.
        if (status == PLAYLIST_IDLE || m_record.playlistName != name) {
            m_record.playlistName = name;
            m_record.priority = priority;
            m_record.startTime = time(nullptr);
            // Zero switches off the timed stop in Process, so a manual run goes on until something
            // else ends it.
            m_record.stopTime = 0;
            m_record.scheduledEndTime = 0;
            m_record.stopMethod = 0;
        }
        // Cleared even when the rest of the record is kept: a manual start cancels the mark of an
        // earlier forced stop.
        m_record.forceStopped = false;
        m_record.forceStoppedPlaylist.clear();
    }
    LogDebug(LOG_PLAYLIST, "Manually starting %srepeating playlist '%s'\n", shownRepeat ? "" : "non-",
             name.c_str());
    return OnCurrent(0, [&](Playlist& p) { return p.Play(name.c_str(), startPosition, repeat, -1, endPosition); });
}

// An unforced stop also writes here, and so wipes the mark and name left by an earlier forced one.
void Player::RecordStop(int forced) {
    std::lock_guard<std::mutex> lock(m_recordLock);
    m_record.forceStopped = forced != 0;
    m_record.forceStoppedPlaylist = forced ? m_record.playlistName : "";
}

int Player::StopNow(int forced) {
    // Recorded before the playlist is stopped, so code that reacts to the stop already finds the
    // mark. With no playlist the result is 1, as nothing is left to stop.
    RecordStop(forced);
    return OnCurrent(1, [&](Playlist& p) { return p.StopNow(forced); });
}

int Player::StopGracefully(int forced, int afterCurrentLoop) {
    RecordStop(forced);
    return OnCurrent(1, [&](Playlist& p) { return p.StopGracefully(forced, afterCurrentLoop); });
}

int Player::AdjustPlaylistStopTime(int seconds) {
    // A graceful stop under way still counts as running here, so the stop time can be changed
    // during it as well.
    int status = GetStatus();
    if (status != PLAYLIST_PLAYING && status != PLAYLIST_STOPPING_GRACEFULLY &&
        status != PLAYLIST_STOPPING_AFTER_LOOP) {
        LogInfo(LOG_SCHEDULE, "Tried to extend a running playlist, but there is no playlist running.\n");
        return 0;
    }
    if (!WasScheduled()) {
        LogInfo(LOG_SCHEDULE, "Tried to extend running playlist, but it was manually started.\n");
        return 0;
    }
    // The accepted range runs from 3 hours shorter (-10800) to 12 hours longer (43200); a value
    // outside it returns 0 and changes nothing.
    if (seconds < -10800 || seconds > 43200)
        return 0;

    // Held to the end, because the log call reads the name's characters straight from the record.
    std::lock_guard<std::mutex> lock(m_recordLock);
    LogDebug(LOG_SCHEDULE, "%s scheduled playlist '%s' by %d seconds\n", seconds < 0 ? "Shortening" : "Extending",
             m_record.playlistName.c_str(), seconds);
    // Calls add up: two of 300 move the end by 600 seconds. The scheduled end stays as it was for
    // the comparison in Process.
    m_record.stopTime += seconds;
    char text[64];
    time_t stopTime = m_record.stopTime;
    // The text from ctime_r already ends in a newline, which is why the format has none and the
    // fallback is a bare one.
    LogDebug(LOG_SCHEDULE, "New end time is now: %s", ctime_r(&stopTime, text) ? text : "\n");
    return 1;
}

int Player::GetStopMethod() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_record.stopMethod;
}

// Hands out a copy, so callers can read several fields that belong together without holding the
// lock.
PlayerRunRecord Player::GetRunRecord() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_record;
}

bool Player::WasForceStopped() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_record.forceStopped;
}

// Resets only the forced-stop mark and its playlist name; the times and stop method of the run
// remain.
void Player::ClearForceStopped() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    m_record.forceStopped = false;
    m_record.forceStoppedPlaylist.clear();
}
