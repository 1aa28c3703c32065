// The pause entry: waits its duration, measured on the wall clock, and keeps
// what is left of it while the playlist is paused.

#include "PlaylistEntryPause.h"

#include <json/json.h>

#include "common.h"
#include "log.h"

// A year: far beyond any show, and small enough that milliseconds fit every
// integer this entry computes with.
static constexpr double MAX_DURATION_SECONDS = 366.0 * 24 * 3600;

PlaylistEntryPause::PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryPause::PlaylistEntryPause()\n");
    m_type = "pause";
}

PlaylistEntryPause::~PlaylistEntryPause() {
}

int PlaylistEntryPause::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryPause::Init()\n");
    double duration = ConfigNumber(config["duration"]);
    // Negative, infinite or not-a-number durations would overflow the
    // millisecond arithmetic; they mean no pause at all.
    if (!(duration >= 0.0))
        duration = 0.0;
    m_duration = static_cast<float>(duration < MAX_DURATION_SECONDS ? duration : MAX_DURATION_SECONDS);
    m_endTime = 0;
    m_finishTime = 0;
    m_pausedRemaining = 0;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryPause::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryPause::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_pausedRemaining = 0;
    m_startTime = GetTimeMS();
    m_endTime = m_startTime + static_cast<int64_t>(static_cast<double>(m_duration) * 1000.0);
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryPause::Process() {
    if (m_isStarted && m_isPlaying && !m_isFinished) {
        int64_t now = GetTimeMS();
        if (now >= m_endTime) {
            m_finishTime = now;
            FinishPlay();
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryPause::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryPause::Stop()\n");
    m_finishTime = GetTimeMS();
    FinishPlay();
    m_pausedRemaining = 0;
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryPause::Pause() {
    // A pause already due has nothing left to keep: it stays unpaused and
    // ends on the next pass.
    int64_t remaining = m_endTime - GetTimeMS();
    m_pausedRemaining = remaining > 0 ? remaining : 0;
}

void PlaylistEntryPause::Resume() {
    m_endTime = GetTimeMS() + m_pausedRemaining;
    m_pausedRemaining = 0;
}

uint64_t PlaylistEntryPause::GetLengthInMS() {
    return static_cast<uint64_t>(static_cast<double>(m_duration) * 1000.0);
}

uint64_t PlaylistEntryPause::GetElapsedMS() {
    if (!m_isStarted || !m_isPlaying)
        return 0;
    int64_t elapsed = GetTimeMS() - m_startTime;
    return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

void PlaylistEntryPause::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Duration:    %f\n", m_duration);
    LogDebug(LOG_PLAYLIST, "Cur Time:    %lld\n", static_cast<long long>(GetTimeMS()));
    LogDebug(LOG_PLAYLIST, "Start Time:  %lld\n", static_cast<long long>(m_startTime));
    LogDebug(LOG_PLAYLIST, "End Time:    %lld\n", static_cast<long long>(m_endTime));
    LogDebug(LOG_PLAYLIST, "Finish Time: %lld\n", static_cast<long long>(m_finishTime));
}

Json::Value PlaylistEntryPause::GetConfig() {
    int64_t now = GetTimeMS();
    if (IsPaused()) {
        // While paused the window moves with the clock.
        m_endTime = now + m_pausedRemaining;
        m_startTime = m_endTime - static_cast<int64_t>(static_cast<double>(m_duration) * 1000.0);
    }
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["duration"] = m_duration;
    result["startTime"] = static_cast<Json::UInt64>(m_startTime);
    result["endTime"] = static_cast<Json::UInt64>(m_endTime);
    result["finishTime"] = static_cast<Json::UInt64>(m_finishTime);
    // An entry past its end but not yet processed has nothing left, not a
    // negative remainder.
    int64_t remaining = (m_isStarted && m_isPlaying) ? (m_endTime - now) / 1000 : 0;
    result["remaining"] = static_cast<Json::Int64>(remaining > 0 ? remaining : 0);
    return result;
}
