// The sequence entry: opens, starts, pauses, resumes and closes its sequence
// file in the one running sequence, and reports and publishes its progress.

#include "PlaylistEntrySequence.h"

#include <json/json.h>

#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "fseq/FSEQFile.h"
#include "log.h"
#include "mqtt.h"
#include "settings.h"

namespace {

// Both topics are filled when the entry starts and emptied together by PublishEnded, so an empty
// text means that no sequence is playing.
constexpr const char* STATUS_TOPIC = "playlist/sequence/status";
constexpr const char* TOTAL_TOPIC = "playlist/sequence/secondsTotal";

void Publish(const char* topic, const std::string& text) {
    if (mqtt)
        mqtt->Publish(topic, text, false, 1);
}

} // namespace

PlaylistEntrySequence::PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntrySequence::PlaylistEntrySequence()\n");
    m_type = "sequence";
}

PlaylistEntrySequence::~PlaylistEntrySequence() {
}

int PlaylistEntrySequence::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntrySequence::Init()\n");
    if (!config.isMember("sequenceName")) {
        LogErr(LOG_PLAYLIST, "Missing sequenceName entry\n");
        return 0;
    }
    m_sequenceName = ConfigText(config["sequenceName"]);
    // The name is later appended to the sequences folder to form a path, so one leading out of
    // that folder is refused before the entry can be used.
    if (!IsInsideSequencesFolder(m_sequenceName)) {
        LogErr(LOG_PLAYLIST, "Refusing sequence %s: only files inside the sequences folder are played\n",
               m_sequenceName.c_str());
        return 0;
    }
    m_pausedFrame = -1;
    return PlaylistEntryBase::Init(config);
}

// Opens the file at the given frame without starting it. The m_prepared flag then keeps
// StartPlaying from opening it again at frame 0, which would lose the chosen start frame. On
// failure the flag, duration and step time keep their former values.
bool PlaylistEntrySequence::PreparePlay(int startFrame) {
    if (!sequence || sequence->OpenSequenceFile(m_sequenceName, startFrame, -1) < 1) {
        LogErr(LOG_PLAYLIST, "Error opening sequence %s\n", m_sequenceName.c_str());
        return false;
    }
    m_prepared = true;
    m_duration = sequence->seqMSDuration;
    m_sequenceStepTime = sequence->GetStepTime();
    return true;
}

int PlaylistEntrySequence::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntrySequence::StartPlaying()\n");
    if (!CanPlay()) {
        // Cleared so that a later start opens the file afresh instead of relying on this
        // preparation.
        m_prepared = false;
        FinishPlay();
        return 0;
    }
    // A file that fails to open ends the entry at the next Process, since
    // no sequence runs.
    if (!m_prepared)
        PreparePlay(0);
    m_pausedFrame = -1;
    ResetChannelOutputFrameNumber();
    if (sequence)
        sequence->StartSequence();
    m_startTime = GetTimeMS();
    LogDebug(LOG_PLAYLIST, "Started Sequence, ID: %s\n", m_sequenceName.c_str());

    Publish(STATUS_TOPIC, m_sequenceName);
    // Whole seconds, rounded down: 90500 ms is published as 90, while an unknown duration of 0
    // gives an empty text.
    Publish(TOTAL_TOPIC, m_duration >= 1 ? std::to_string(m_duration / 1000) : "");
    return PlaylistEntryBase::StartPlaying();
}

// The entry ends when the shared sequence is no longer running. Pause closes that sequence, so
// this must not be called while the entry is paused, or it would finish instead of waiting for
// Resume.
int PlaylistEntrySequence::Process() {
    if (sequence && sequence->IsSequenceRunning()) {
        if (m_adjustTiming && m_sequenceStepTime > 0) {
            // The frame that should be showing by the clock: 1000 ms after the start, with 25 ms
            // steps, it is frame 40. The step time is checked first to avoid dividing by zero.
            int64_t frame = (GetTimeMS() - m_startTime) / m_sequenceStepTime;
            CalculateNewChannelOutputDelayForFrame(static_cast<int>(frame));
        }
        return PlaylistEntryBase::Process();
    }
    FinishPlay();
    m_prepared = false;
    PublishEnded();
    return PlaylistEntryBase::Process();
}

int PlaylistEntrySequence::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntrySequence::Stop()\n");
    if (sequence)
        sequence->CloseSequenceFile();
    m_prepared = false;
    PublishEnded();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntrySequence::Pause() {
    if (!sequence)
        return;
    int stepTime = sequence->GetStepTime();
    // Must be read before the file is closed. The division rounds down, so 1010 ms at 25 ms a step
    // gives frame 40 and playback resumes at the start of that frame. Without a step time it
    // resumes from frame 0.
    m_pausedFrame = stepTime > 0 ? sequence->seqMSElapsed / stepTime : 0;
    sequence->CloseSequenceFile();
    // The outputs go dark even when the sequence closes without blanking.
    sequence->SendBlankingData();
    m_prepared = false;
}

void PlaylistEntrySequence::Resume() {
    if (m_pausedFrame < 0 || !sequence)
        return;
    PreparePlay(m_pausedFrame);
    sequence->StartSequence();
    // The timing correction carries on from the paused frame.
    m_startTime = GetTimeMS() - static_cast<int64_t>(m_pausedFrame) * sequence->GetStepTime();
    LogDebug(LOG_PLAYLIST, "Started Sequence, ID: %s\n", m_sequenceName.c_str());
    m_pausedFrame = -1;
    // The total needs no new message, as Pause left both topics untouched.
    Publish(STATUS_TOPIC, m_sequenceName);
}

void PlaylistEntrySequence::PublishEnded() {
    Publish(STATUS_TOPIC, "");
    Publish(TOTAL_TOPIC, "");
}

// Uses the duration already known from playing or from an earlier call, and otherwise works it out
// from the file without disturbing the running sequence. A result of 0 is not remembered as known,
// so the next call looks at the file again.
uint64_t PlaylistEntrySequence::GetLengthInMS() {
    if (m_duration)
        return static_cast<uint64_t>(m_duration);
    std::string path = getNRPMediaDir("/sequences/" + m_sequenceName);
    if (!FileExists(path))
        return 0;
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
    if (!file)
        return 0;
    int64_t length = static_cast<int64_t>(file->seqNumFrames) * file->seqStepTime;
    // The product is computed in 64 bits and kept only if it fits the int member, about 24.8 days;
    // anything longer counts as unknown.
    m_duration = length > 0 && length <= INT32_MAX ? static_cast<int>(length) : 0;
    return static_cast<uint64_t>(m_duration);
}

uint64_t PlaylistEntrySequence::GetElapsedMS() {
    // The sequence object is shared, so its progress is reported only while this entry has it
    // open. During a pause this gives 0, whereas AddSeconds still reports the paused position.
    if (!m_prepared || !sequence)
        return 0;
    int elapsed = sequence->seqMSElapsed;
    return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

void PlaylistEntrySequence::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Sequence Filename: %s\n", m_sequenceName.c_str());
}

void PlaylistEntrySequence::AddSeconds(Json::Value& result, bool withTotal) {
    result["sequenceName"] = m_sequenceName;
    int64_t elapsed = 0;
    int64_t remaining = 0;
    int64_t total = 0;
    if (IsPaused()) {
        // The file is closed during a pause, so the figures come from the remembered frame. Frame
        // 50 at 25 ms in a 90000 ms sequence gives 1250 ms elapsed and 88750 ms remaining.
        int64_t pausedMS = static_cast<int64_t>(m_pausedFrame) * m_sequenceStepTime;
        elapsed = pausedMS;
        remaining = m_duration - pausedMS;
        total = m_duration;
    } else if (sequence) {
        elapsed = sequence->seqMSElapsed;
        remaining = sequence->seqMSRemaining;
        total = sequence->seqMSDuration;
    }
    // Each value is rounded down by itself, so the parts may fall a second short of the total:
    // 1250 and 88750 ms become 1 and 88 seconds, out of 90.
    result["secondsElapsed"] = static_cast<Json::Int64>(elapsed / 1000);
    result["secondsRemaining"] = static_cast<Json::Int64>(remaining / 1000);
    if (withTotal)
        result["secondsTotal"] = static_cast<Json::Int64>(total / 1000);
}

Json::Value PlaylistEntrySequence::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    AddSeconds(result, false);
    return result;
}

Json::Value PlaylistEntrySequence::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    AddSeconds(result, true);
    return result;
}
