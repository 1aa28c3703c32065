#pragma once
// A playlist entry that waits a number of seconds, and can itself be paused.

#include <cstdint>

#include "PlaylistEntryBase.h"

class PlaylistEntryPause : public PlaylistEntryBase {
public:
    PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryPause() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override { return m_pausedRemaining != 0; }
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

private:
    float m_duration = 0.0f; // seconds
    // Wall-clock milliseconds (GetTimeMS).
    int64_t m_startTime = 0;
    int64_t m_endTime = 0;
    int64_t m_finishTime = 0;
    // What was left of the pause when it was paused; non-zero means paused.
    int64_t m_pausedRemaining = 0;
};
