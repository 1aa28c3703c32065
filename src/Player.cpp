// The player facade. Runs, stops and the record of the current run go
// through here to the playlist that the global `playlist` designates.

#include "Player.h"

#include <ctime>

#include <json/json.h>

#include "log.h"
#include "playlist/Playlist.h"

Player Player::INSTANCE;

namespace {
// Hard stops end a playlist at once; the bound only keeps a playlist that
// never reports idle from hanging its caller.
constexpr int MAX_STOP_ATTEMPTS = 100;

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

Player::Player() : m_lastCountdownSecond(time(nullptr)) {
}

Player::~Player() {
}

void Player::Init() {
    if (!m_topPlaylist)
        m_topPlaylist = std::make_unique<Playlist>();
    playlist = m_topPlaylist.get();
}

int Player::GetStatus() {
    Playlist* current = playlist;
    return current ? current->getPlaylistStatus() : PLAYLIST_IDLE;
}

int Player::IsPlaying() {
    Playlist* current = playlist;
    return current ? current->IsPlaying() : 0;
}

int Player::Process() {
    time_t now = time(nullptr);
    if (GetStatus() == PLAYLIST_PLAYING && now != m_lastCountdownSecond) {
        PlayerRunRecord record = GetRunRecord();
        if (record.stopTime != 0) {
            m_lastCountdownSecond = now;
            if (now < record.stopTime) {
                int left = static_cast<int>(record.stopTime - now);
                if ((left > 300 && left % 300 == 0) || (left > 60 && left <= 300 && left % 60 == 0) ||
                    (left > 10 && left <= 60 && left % 10 == 0) || left <= 10) {
                    LogDebug(LOG_PLAYLIST, "Playlist '%s' will switch to '%s' in %d second%s\n",
                             record.playlistName.c_str(), StopMethodText(record.stopMethod), left,
                             left == 1 ? "" : "s");
                }
            } else {
                // Forced when the run was shortened: the scheduler then leaves this occurrence alone.
                int forced = record.stopTime < record.scheduledEndTime ? 1 : 0;
                if (record.stopMethod == 0 || record.stopMethod == 2) {
                    StopGracefully(forced, record.stopMethod == 2 ? 1 : 0);
                } else {
                    for (int i = 0; i < MAX_STOP_ATTEMPTS && GetStatus() != PLAYLIST_IDLE; i++)
                        StopNow(forced);
                }
            }
        }
    }
    Playlist* current = playlist;
    return current ? current->Process() : 0;
}

int Player::Cleanup() {
    Playlist* current = playlist;
    return current ? current->Cleanup() : 1;
}

void Player::ProcessMedia() {
}

int Player::GetScheduleEntry() {
    Playlist* current = playlist;
    return current ? current->GetScheduleEntry() : -1;
}

bool Player::WasScheduled() {
    return GetScheduleEntry() != -1;
}

std::string Player::GetPlaylistName() {
    Playlist* current = playlist;
    return current ? current->GetName() : "";
}

int Player::GetPosition() {
    Playlist* current = playlist;
    return current ? current->GetPosition() : 0;
}

int Player::GetRepeat() {
    Playlist* current = playlist;
    return current ? current->GetRepeat() : 0;
}

int Player::StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry,
                                   int priority, time_t scheduledStartTime, time_t scheduledEndTime,
                                   int stopMethod) {
    time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_recordLock);
        m_record = PlayerRunRecord();
        m_record.playlistName = name;
        m_record.scheduledStartTime = scheduledStartTime;
        m_record.scheduledEndTime = scheduledEndTime;
        m_record.startTime = now;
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

    Playlist* current = playlist;
    return current ? current->Play(name.c_str(), startPosition, repeat, scheduleEntry, -1) : 0;
}

void Player::StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition, int priority) {
    {
        std::lock_guard<std::mutex> lock(m_recordLock);
        if (GetStatus() == PLAYLIST_IDLE || m_record.playlistName != name) {
            m_record = PlayerRunRecord();
            m_record.playlistName = name;
            m_record.startTime = time(nullptr);
            m_record.priority = priority;
        }
        m_record.forceStopped = false;
        m_record.forceStoppedPlaylist.clear();
    }
    LogDebug(LOG_PLAYLIST, "Manually starting %srepeating playlist '%s'\n", repeat > 0 ? "" : "non-", name.c_str());
    Playlist* current = playlist;
    if (current)
        current->Play(name.c_str(), startPosition, repeat, -1, endPosition);
}

Json::Value Player::GetMqttStatusJSON() {
    Json::Value result;
    Playlist* current = playlist;
    Json::Value info = current ? current->GetInfo() : Json::Value();
    std::string state = info.get("currentState", "idle").asString();
    result["status"] = state;
    result["activePlaylists"] = Json::Value(Json::arrayValue);
    if (state != "idle") {
        Json::Value active;
        active["name"] = info["name"];
        active["repeat"] = info["repeat"];
        active["description"] = info["desc"];
        active["currentItems"] = Json::Value(Json::arrayValue);
        result["activePlaylists"].append(active);
    }
    return result;
}

void Player::RecordStop(int forced) {
    std::lock_guard<std::mutex> lock(m_recordLock);
    m_record.forceStopped = forced != 0;
    m_record.forceStoppedPlaylist = forced ? m_record.playlistName : "";
}

int Player::StopNow(int forced) {
    RecordStop(forced);
    Playlist* current = playlist;
    return current ? current->StopNow(forced) : 1;
}

int Player::StopGracefully(int forced, int afterCurrentLoop) {
    RecordStop(forced);
    Playlist* current = playlist;
    return current ? current->StopGracefully(forced, afterCurrentLoop) : 1;
}

int Player::AdjustPlaylistStopTime(int seconds) {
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
    if (seconds < -10800 || seconds > 43200)
        return 0;

    std::lock_guard<std::mutex> lock(m_recordLock);
    LogDebug(LOG_SCHEDULE, "%s scheduled playlist '%s' by %d seconds\n", seconds < 0 ? "Shortening" : "Extending",
             m_record.playlistName.c_str(), seconds);
    m_record.stopTime += seconds;
    char text[64];
    time_t stopTime = m_record.stopTime;
    LogDebug(LOG_SCHEDULE, "New end time is now: %s", ctime_r(&stopTime, text) ? text : "\n");
    return 1;
}

int Player::GetStopMethod() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_record.stopMethod;
}

PlayerRunRecord Player::GetRunRecord() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_record;
}

bool Player::WasForceStopped() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_record.forceStopped;
}
