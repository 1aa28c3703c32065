#pragma once
// The base of every playlist entry kind: the flags and keys all kinds share,
// and the operations through which a playlist drives any entry.

#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}
class Playlist;

class PlaylistEntryBase {
public:
    // Where a playlist goes after a branch entry (GetNextBranchType).
    enum BranchType {
        BRANCH_NONE = 0,
        BRANCH_INDEX = 1,
        BRANCH_OFFSET = 2,
        BRANCH_PLAYLIST = 3,
    };

    // Either pointer may be null; neither is owned.
    PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    virtual ~PlaylistEntryBase();

    PlaylistEntryBase(const PlaylistEntryBase&) = delete;
    PlaylistEntryBase& operator=(const PlaylistEntryBase&) = delete;

    // Reads the common keys and keeps a copy of the object; non-zero on
    // success. A kind reads its own keys first and returns 0 without calling
    // this when they are unusable.
    virtual int Init(Json::Value& config);
    // Counts the play and marks the entry started and playing.
    virtual int StartPlaying();
    virtual int IsStarted() { return m_isStarted; }
    virtual int IsPlaying() { return m_isStarted && m_isPlaying; }
    virtual int IsFinished() { return m_isStarted && !m_isPlaying && m_isFinished; }
    virtual int Prep();
    // Once per playlist pass while the entry plays and is not paused.
    virtual int Process();
    virtual int Stop();
    virtual void Pause() {}
    virtual int IsPaused() { return 0; }
    virtual void Resume() {}
    virtual int HandleSigChild(int pid);
    virtual void Dump();
    // The entry's JSON with the common keys set from the entry's state.
    virtual Json::Value GetConfig();
    virtual Json::Value GetMqttStatus();
    // Every "%t" replaced by the type text.
    virtual std::string ReplaceMatches(std::string text);
    // 0 means the entry has no length.
    virtual uint64_t GetLengthInMS() { return 0; }
    virtual uint64_t GetElapsedMS() { return 0; }

    // Where the playlist continues once this entry has finished; only
    // branch entries choose.
    virtual int GetNextBranchType() { return BRANCH_NONE; }
    virtual std::string GetNextSection() { return ""; }
    virtual int GetNextItem() { return 0; }
    virtual std::string GetNextData() { return ""; }

    // False, with a debug line, for a disabled entry or a play-once entry
    // that has played.
    int CanPlay();
    void FinishPlay();

    const std::string& GetType() const { return m_type; }
    const std::string& GetNote() const { return m_note; }
    int GetPlayCount() const { return m_playCount; }
    int GetPlaylistIndex() const { return m_playlistIndex; }
    void SetPlaylistIndex(int index) { m_playlistIndex = index; }
    Playlist* GetPlaylist() const { return m_parentPlaylist; }
    PlaylistEntryBase* GetParent() const { return m_parent; }

    // Values of hand-written playlist files, read without throwing: a number,
    // a boolean or a decimal text gives its number (0 for other text), null
    // or a missing key gives `fallback`; anything but a plain value reads as
    // `fallback` or empty.
    static int ConfigInt(const Json::Value& value, int fallback = 0);
    static double ConfigNumber(const Json::Value& value, double fallback = 0.0);
    static std::string ConfigText(const Json::Value& value);

protected:
    std::string m_type = "base";
    std::string m_note;
    int m_enabled = 1;
    int m_isStarted = 0;
    int m_isPlaying = 0;
    int m_isFinished = 0;
    int m_playOnce = 0;
    int m_playCount = 0;
    int m_isPrepped = 0;
    int m_deprecated = 0;
    // Position over the whole playlist (lead-in, main, lead-out), -1 outside any section.
    int m_playlistIndex = -1;
    // The JSON object the entry was initialised from.
    std::unique_ptr<Json::Value> m_config;
    PlaylistEntryBase* m_parent;
    Playlist* m_parentPlaylist;
};
