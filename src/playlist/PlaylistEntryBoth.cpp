// The sequence-and-media entry: a sequence half and a media half made from
// one configuration, started together, ended together when either ends.

#include "PlaylistEntryBoth.h"

#include <chrono>
#include <thread>

#include <json/json.h>

#include "MultiSync.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntrySequence.h"
#include "common.h"
#include "log.h"
#include "mediadetails.h"

// Plays a sequence and a media file as one entry by passing each operation on to two child entries
// built from the same configuration. The sequence half is required, while the media half may be
// dropped in Init or StartPlaying, after which the entry runs on the sequence alone. Init must
// succeed before StartPlaying or Process, which use the sequence half unchecked. The base flags
// describe the pair as a whole, and one recursive lock covers the halves and the saved names.
PlaylistEntryBoth::PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBoth::PlaylistEntryBoth()\n");
    m_type = "both";
}

PlaylistEntryBoth::~PlaylistEntryBoth() {
}

int PlaylistEntryBoth::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBoth::Init()\n");
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_sequenceEntry = std::make_unique<PlaylistEntrySequence>(m_parentPlaylist, this);
    m_mediaEntry = std::make_unique<PlaylistEntryMedia>(m_parentPlaylist, this);
    // A media half that cannot be initialised does not fail the entry; a null pointer from here on
    // means sequence only.
    if (!m_mediaEntry->Init(config))
        m_mediaEntry.reset();
    m_mediaName = m_mediaEntry ? m_mediaEntry->GetMediaName() : "";

    // The media's position drives the frame timing, not the wall clock.
    m_sequenceEntry->SetAdjustTiming(false);
    // Returning before the base Init leaves the common keys unread and the stored configuration
    // empty.
    if (!m_sequenceEntry->Init(config))
        return 0;
    m_sequenceName = m_sequenceEntry->GetSequenceName();
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryBoth::StartPlaying() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBoth::StartPlaying()\n");
    // Marking a refused entry finished, besides returning 0, lets a caller that checks IsFinished
    // move past it.
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // Both halves are prepared before either starts, so the slow work does not fall between the
    // two starts. A media half that fails here is gone for later plays too, until Init builds a
    // new one. The name is read again because preparing may settle on another file.
    if (m_mediaEntry) {
        if (m_mediaEntry->PreparePlay())
            m_mediaName = m_mediaEntry->GetMediaName();
        else
            m_mediaEntry.reset();
    }
    if (!m_mediaEntry)
        LogDebug(LOG_PLAYLIST, "Skipping media playlist entry, likely blacklisted audio: %s\n", m_mediaName.c_str());

    // A failure here is only logged; the sequence's own StartPlaying below decides whether the
    // entry fails.
    if (!m_sequenceEntry->PreparePlay(0))
        LogDebug(LOG_PLAYLIST, "Problems starting sequence: %s\n", m_sequenceName.c_str());

    if (multiSync->sendingEnabled() && m_mediaEntry && m_mediaEntry->GetOpenTime()) {
        // Remote players need time to open the announced media; the media
        // half waits out the last 2 ms itself, after the sequence started.
        int64_t left = PlaylistEntryMedia::m_openStartDelay - (GetTimeMS() - m_mediaEntry->GetOpenTime()) - 2;
        // If the delay were 100 ms and the media had been announced 30 ms ago, the wait would be
        // 100 - 30 - 2 = 68 ms. When preparing the sequence has already used up the delay, the
        // result is below 1 and there is no sleep.
        if (left >= 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }

    // The sequence goes first. If it fails, the prepared media half is stopped but kept, so a
    // later play can use it again.
    if (!m_sequenceEntry->StartPlaying()) {
        LogDebug(LOG_PLAYLIST, "Could not start sequence: %s\n", m_sequenceName.c_str());
        if (m_mediaEntry)
            m_mediaEntry->Stop();
        FinishPlay();
        return 0;
    }
    // Here the media half is discarded, so the next play of this entry runs the sequence alone.
    // The sequence is already running and has to be stopped.
    if (m_mediaEntry && !m_mediaEntry->StartPlaying()) {
        LogDebug(LOG_PLAYLIST, "Could not start media: %s\n", m_mediaName.c_str());
        m_mediaEntry.reset();
        m_sequenceEntry->Stop();
        FinishPlay();
        return 0;
    }
    // Reached only when each remaining half has started, so failed starts are not counted as
    // plays. With debug logging on, the base calls Dump, which takes the lock again; this is one
    // reason it must be recursive.
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryBoth::Process() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    LogExcess(LOG_PLAYLIST, "PlaylistEntryBoth::Process()\n");
    if (m_mediaEntry)
        m_mediaEntry->Process();
    m_sequenceEntry->Process();
    // Whichever half ends first ends the entry.
    if (m_mediaEntry && m_mediaEntry->IsFinished()) {
        // FinishPlay only sets flags, so it does no harm if stopping the sequence makes the next
        // check true in the same pass.
        FinishPlay();
        m_sequenceEntry->Stop();
    }
    if (m_sequenceEntry->IsFinished()) {
        FinishPlay();
        if (m_mediaEntry)
            m_mediaEntry->Stop();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryBoth::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBoth::Stop()\n");
    if (m_mediaEntry)
        m_mediaEntry->Stop();
    // Unlike Process, this checks the sequence half too, so an entry that was never initialised
    // can be stopped.
    if (m_sequenceEntry)
        m_sequenceEntry->Stop();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryBoth::Pause() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_mediaEntry)
        m_mediaEntry->Pause();
    if (m_sequenceEntry)
        m_sequenceEntry->Pause();
}

int PlaylistEntryBoth::IsPaused() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Both halves are paused together, so one answers for the pair; the media half is asked first.
    if (m_mediaEntry)
        return m_mediaEntry->IsPaused();
    return m_sequenceEntry ? m_sequenceEntry->IsPaused() : 0;
}

void PlaylistEntryBoth::Resume() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_mediaEntry)
        m_mediaEntry->Resume();
    if (m_sequenceEntry)
        m_sequenceEntry->Resume();
}

void PlaylistEntryBoth::Dump() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    PlaylistEntryBase::Dump();
    if (m_mediaEntry)
        m_mediaEntry->Dump();
    if (m_sequenceEntry)
        m_sequenceEntry->Dump();
}

std::string PlaylistEntryBoth::GetSequenceName() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_sequenceName;
}

std::string PlaylistEntryBoth::GetMediaName() {
    // The saved name outlives a dropped media half, so this can name a file that is not being
    // played.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_mediaName;
}

Json::Value PlaylistEntryBoth::GetConfig() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Json::Value result = PlaylistEntryBase::GetConfig();
    if (m_sequenceEntry) {
        result["sequence"] = m_sequenceEntry->GetConfig();
        // Without a media half the sequence's configuration is repeated under "media", so both
        // keys are present once Init has made the halves.
        result["media"] = m_mediaEntry ? m_mediaEntry->GetConfig() : result["sequence"];
    }
    return result;
}

Json::Value PlaylistEntryBoth::GetMqttStatus() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    if (m_mediaEntry) {
        uint64_t length = m_mediaEntry->GetLengthInMS();
        uint64_t elapsed = m_mediaEntry->GetElapsedMS();
        // The values are unsigned: with a length of 180000 and 180400 elapsed, a plain subtraction
        // would wrap to a huge number, so the result is held at 0.
        uint64_t remaining = length > elapsed ? length - elapsed : 0;
        result["secondsRemaining"] = static_cast<Json::UInt64>(remaining / 1000);
        result["secondsTotal"] = static_cast<Json::UInt64>(length / 1000);
        result["secondsElapsed"] = static_cast<Json::UInt64>(elapsed / 1000);
        result["mediaName"] = m_mediaEntry->GetMediaName();
    }
    if (m_sequenceEntry) {
        Json::Value sequenceStatus = m_sequenceEntry->GetMqttStatus();
        // These values replace the media half's seconds set above, so the reported times are the
        // sequence's. A key its status lacks is copied as null.
        for (const char* key : { "sequenceName", "secondsRemaining", "secondsTotal", "secondsElapsed" })
            result[key] = sequenceStatus[key];
    }
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}

uint64_t PlaylistEntryBoth::GetLengthInMS() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    uint64_t sequenceLength = m_sequenceEntry ? m_sequenceEntry->GetLengthInMS() : 0;
    uint64_t mediaLength = m_mediaEntry ? m_mediaEntry->GetLengthInMS() : 0;
    // A song may end before its sequence; an unknown one does not shorten it.
    if (mediaLength && mediaLength < sequenceLength)
        return mediaLength;
    return sequenceLength;
}

uint64_t PlaylistEntryBoth::GetElapsedMS() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // While there is a media half its position is the entry's position, even where GetLengthInMS
    // returned the sequence's length.
    if (m_mediaEntry)
        return m_mediaEntry->GetElapsedMS();
    return m_sequenceEntry ? m_sequenceEntry->GetElapsedMS() : 0;
}
