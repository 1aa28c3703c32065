#pragma once
// The player facade: every start, stop and question about playlists goes
// through Player::INSTANCE, which owns the top-level playlist and keeps the
// record of the current run.

#include <atomic>
#include <string>

// Playback state of a playlist.
enum PlaylistStatus {
    PLAYLIST_IDLE = 0,
    PLAYLIST_PLAYING = 1,
    PLAYLIST_STOPPING_GRACEFULLY = 2,
    PLAYLIST_STOPPING_AFTER_LOOP = 3,
    PLAYLIST_STOPPING_NOW = 4,
    PLAYLIST_PAUSED = 5,
};

class Player {
public:
    static Player INSTANCE;

    Player();
    ~Player();

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Creates the top-level playlist.
    void Init();

    // A PlaylistStatus value.
    int GetStatus();
    // Non-zero while playing, stopping gracefully or after the loop, or paused.
    int IsPlaying();
    // One main-loop pass over the playing playlist.
    int Process();
    int Cleanup();
    // Remote mode: follows the master's media position.
    void ProcessMedia();

    // Index of the schedule entry that started the playlist, -1 when started by hand.
    int GetScheduleEntry();
    bool WasScheduled();
    std::string GetPlaylistName();
    // 1-based overall position of the playing entry, 0 when idle.
    int GetPosition();

    // The last stop request was made with a non-zero forced argument; cleared
    // when a playlist starts. Read by the main loop after a playlist ends.
    bool WasForceStopped() const { return forceStopped; }

private:
    std::atomic<bool> forceStopped{ false };
};
