#pragma once
// A playlist entry that plays a sequence and its media together; the media
// is the clock the sequence follows.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryMedia;
class PlaylistEntrySequence;

class PlaylistEntryBoth : public PlaylistEntryBase {
public:
    PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryBoth() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override;
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    std::string GetSequenceName();
    // The media that plays, or played last; empty when the entry has none.
    std::string GetMediaName();

private:
    std::string m_sequenceName;
    std::string m_mediaName;
    // Null when its Init failed or its media could not be opened.
    std::unique_ptr<PlaylistEntryMedia> m_mediaEntry;
    std::unique_ptr<PlaylistEntrySequence> m_sequenceEntry;
    // Held around every forwarded call, so status readers never meet a half
    // being deleted.
    std::recursive_mutex m_lock;
};
