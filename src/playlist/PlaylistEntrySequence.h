#pragma once
// The "sequence" playlist entry: plays one sequence file through the running
// sequence and keeps the output thread's frame clock on the wall clock.

#include <cstdint>
#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntrySequence : public PlaylistEntryBase {
public:
    PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntrySequence() override;

    int Init(Json::Value& config) override;
    // Opens the file at `startFrame`; false, with an error line, when it cannot.
    bool PreparePlay(int startFrame = 0);
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override { return m_pausedFrame != -1; }
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    const std::string& GetSequenceName() const { return m_sequenceName; }
    // Off for the sequence half of an entry whose media drives the timing.
    void SetAdjustTiming(bool adjust) { m_adjustTiming = adjust; }

private:
    // Elapsed, remaining and total seconds, from the paused frame while paused.
    void AddSeconds(Json::Value& result, bool withTotal);
    void PublishEnded();

    // GetTimeMS of frame 0 of the running sequence.
    int64_t m_startTime = 0;
    bool m_adjustTiming = true;
    bool m_prepared = false;
    int m_duration = 0; // ms, 0 while unknown
    // Frame period in ms taken when the file opened; 0 until then, and every
    // division by it is guarded, so an entry paused or reported before its
    // file opens never divides by zero.
    int m_sequenceStepTime = 0;
    std::string m_sequenceName;
    int m_pausedFrame = -1;
};
