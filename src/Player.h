#pragma once
// The player facade: every start, stop and question about playlists goes
// through Player::INSTANCE, which owns the top-level playlist and keeps the
// record of the current run.

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "httpserver/http_resource.h"

class Playlist;
namespace Json {
class Value;
}

// Playback state of a playlist.
enum PlaylistStatus {
    PLAYLIST_IDLE = 0,
    PLAYLIST_PLAYING = 1,
    PLAYLIST_STOPPING_GRACEFULLY = 2,
    PLAYLIST_STOPPING_AFTER_LOOP = 3,
    PLAYLIST_STOPPING_NOW = 4,
    PLAYLIST_PAUSED = 5,
};

// What the current (or last) run of a playlist was started with and how it
// is to end; kept until the next start overwrites it.
struct PlayerRunRecord {
    // The name passed to the start.
    std::string playlistName;
    // The scheduled window ("origStartTime", "origStopTime").
    time_t scheduledStartTime = 0;
    time_t scheduledEndTime = 0;
    time_t startTime = 0;
    // When the run is to stop, 0 for never; moved by AdjustPlaylistStopTime.
    time_t stopTime = 0;
    int stopMethod = 0;
    int priority = 0;
    // The last stop request was made with a non-zero forced argument.
    bool forceStopped = false;
    std::string forceStoppedPlaylist;
};

// Also the HTTP resource "/player", which answers with GetStatusJSON.
class Player : public httpserver::http_resource {
public:
    static Player INSTANCE;

    Player();
    ~Player() override;

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Creates the top-level playlist.
    void Init();
    // Stops whatever plays, inserted playlists included, and deletes every
    // playlist, while the media, overlays, effects and outputs their entries
    // use still exist; afterwards the player answers as idle.
    void Shutdown();

    // A PlaylistStatus value.
    int GetStatus();
    // Non-zero while playing, stopping gracefully or after the loop, or paused.
    int IsPlaying();
    // One main-loop pass over the playing playlist.
    int Process();
    // Empties the playlist once it is idle; one that plays again is left alone.
    int Cleanup();
    // Remote mode: follows the master's media position.
    void ProcessMedia();

    // Index of the schedule entry that started the playlist, -1 when started by hand.
    int GetScheduleEntry();
    bool WasScheduled();
    std::string GetPlaylistName();
    // 1-based overall position of the playing entry, 0 when idle.
    int GetPosition();

    int GetRepeat();
    time_t GetFileTime();

    // Forwarded to the current playlist.
    int Load(const std::string& name);
    int Start();
    void RestartItem();
    void NextItem();
    void PrevItem();
    void Pause();
    void Resume();
    void InsertPlaylistAsNext(const std::string& name, int startPosition, int endPosition);
    void InsertPlaylistImmediate(const std::string& name, int startPosition, int endPosition);
    Json::Value GetInfo();
    Json::Value GetConfig();
    int FindPosForMS(uint64_t& ms);
    void GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName);

    // A start by the scheduler, for the window from `scheduledStartTime` to
    // `scheduledEndTime`, ended by `stopMethod` (0 graceful, 1 hard, 2
    // graceful after the current loop).
    int StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry,
                               int priority, time_t scheduledStartTime, time_t scheduledEndTime, int stopMethod);
    // A start by hand (MQTT, commands): replaces whatever plays. Repeat -1
    // keeps the playlist's own setting; end position -1 for none.
    int StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition, int priority);
    int StopNow(int forced = 0);
    int StopGracefully(int forced = 0, int afterCurrentLoop = 0);
    // Moves the stop time of a scheduled run; 1 when it moved.
    int AdjustPlaylistStopTime(int seconds);
    int GetStopMethod();

    // {"status", "activePlaylists"}, what MQTT publishes as "playlist_details".
    Json::Value GetMqttStatusJSON();
    // Fills the playing-playlist keys of the daemon status document.
    void GetCurrentStatus(Json::Value& result);
    // The sequence and time keys of the daemon status document, for a sequence
    // played `elapsed` seconds with `remaining` left; no media file plays.
    static void AddPlayingTimes(Json::Value& result, const std::string& sequenceName, int elapsed, int remaining);
    // {"playlists": [info + run record]}, what a GET of /player answers.
    Json::Value GetStatusJSON();

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& request) override;

    // A copy: the record is written and read on different threads.
    PlayerRunRecord GetRunRecord();
    // The last stop request was made with a non-zero forced argument; cleared
    // when a playlist starts. Read by the main loop after a playlist ends.
    bool WasForceStopped();
    // Lets the scheduler start again a run that was stopped by hand.
    void ClearForceStopped();

private:
    // Notes a stop request, and whether it was forced, in the run record.
    void RecordStop(int forced);

    std::unique_ptr<Playlist> m_topPlaylist;
    std::mutex m_recordLock;
    PlayerRunRecord m_record;
    // The second in which Process last looked at the stop time.
    time_t m_lastCountdownSecond;
};
