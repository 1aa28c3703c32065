#pragma once
// A playlist: lead-in, main section and lead-out of entries, loaded from the
// playlists folder (or made up for a sequence file) and played in order,
// repeated, shuffled, paused, stepped, branched and stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}
class PlaylistEntryBase;

class Playlist {
public:
    using Section = std::vector<std::unique_ptr<PlaylistEntryBase>>;

    // A playlist inserted into a running one has that one as its parent,
    // which it never deletes.
    explicit Playlist(Playlist* parent = nullptr);
    ~Playlist();

    Playlist(const Playlist&) = delete;
    Playlist& operator=(const Playlist&) = delete;

    // ---- Loading ----

    // A playlist name from the playlists folder, or a sequence file name
    // ending in ".fseq" played as a one-entry playlist. A name that is
    // absolute or climbs out of its folder is refused (0) and leaves the
    // playlist empty.
    int Load(const char* name);
    // Replaces the whole content with a playlist document; always 1.
    int Load(const Json::Value& root);
    // The parsed file, or null with an error line.
    Json::Value LoadJSON(const char* filename);
    // Appends the entries of `entries` to the section, flattening nested
    // playlists up to the depth limit; always 1.
    int LoadJSONIntoPlaylist(Section& section, const Json::Value& entries);
    // A new initialised entry of the object's "type", or null.
    PlaylistEntryBase* LoadPlaylistEntry(Json::Value entry);
    // A new, uninitialised entry of this playlist of the kind named by
    // `type`, or null for an unknown kind.
    PlaylistEntryBase* MakeEntry(const std::string& type);
    void ReloadIfNeeded();
    // 0, keeping the entries, when the file can no longer be read.
    int ReloadPlaylist();
    int FileHasBeenModified();
    // Drops every entry and forgets the playlist's identity; always 1.
    int Cleanup();
    // 0 while idle, else the number of entries of the three sections.
    int GetSize();
    void Dump();

    // ---- Playback ----

    // Positions are 0-based over the three sections: -1 starts at the
    // beginning, -2 at a random main entry (the beginning when the main
    // section has fewer than three). Repeat -1 keeps the file's repeat.
    // Replacing a running playlist stops it at once and starts the new one
    // in the first pass a second later; so does a start asked for by the
    // command of an entry being started, in the next pass.
    int Play(const char* name, int position, int repeat, int scheduleEntry, int endPosition);
    // Called while an entry is being started (by its own command), the start
    // is made in the next pass instead.
    int Start();
    // One main-loop pass. Deletes the inserted playlists that ended in
    // earlier passes before it does anything else, so it must only be called
    // at the top of the player's pass, never from inside another playlist's.
    int Process();
    int StopGracefully(int forced, int afterCurrentLoop = 0);
    int StopNow(int forced = 0);
    void SetIdle(bool realIdle = true);
    void Pause();
    void Resume();
    void RestartItem();
    void NextItem();
    void PrevItem();
    // 0-based overall position at which the next Start begins.
    void SetPosition(int position);
    void SetRepeat(int repeat);
    void SwitchToLeadOut();
    void SwitchToMainPlaylist();
    void RandomizeMainPlaylist();
    // The named playlist plays once the current entry ends / at once
    // (pausing the current entry), then this one continues.
    void InsertPlaylistAsNext(const std::string& name, int position = 0, int endPosition = -1);
    void InsertPlaylistImmediate(const std::string& name, int position = 0, int endPosition = -1);
    // The started inserted playlist, now the global one; null when none waits
    // or it did not start.
    Playlist* SwitchToInsertedPlaylist(bool replaceThis);
    // Stops the inserted playlists playing in this one's place, and drops one
    // still waiting, without resuming the playlists they interrupted; this
    // one is then the global playlist again, as it was before they came.
    void EndInsertedPlaylists();
    int WillStopAfterCurrent();

    int IsPlaying();
    int getPlaylistStatus() const { return m_status; }

    // ---- Status ----

    Json::Value GetInfo();
    Json::Value GetConfig();
    std::string GetConfigStr();
    Json::Value GetCurrentEntry();
    // 1-based overall position, 0 when idle.
    int GetPosition();
    // Sets the playing-playlist keys of the daemon status document, leaving
    // its other keys alone.
    void GetCurrentStatus(Json::Value& result);
    // {"status", "activePlaylists"}, with the current entry's MQTT status.
    Json::Value GetMqttStatusJSON();

    // ---- Position arithmetic (entries without a length count 0) ----

    // The playlist index of the entry holding `ms` milliseconds into the
    // playlist, `ms` then being the offset into that entry; -1 and 0 ms past
    // the end.
    int FindPosForMS(uint64_t& ms);
    // Milliseconds from the playlist's start to now, with the current
    // entry's index and the offset into it (-1 and 0 while idle).
    uint64_t GetCurrentPosInMS(int& position, uint64_t& offset);
    uint64_t GetCurrentPosInMS();
    // Milliseconds before the entry with that index (all of them when none has it).
    uint64_t GetPosStartInMS(int position);
    // The sequence and media files of the entry with that index; unchanged
    // for other kinds or an unknown index.
    void GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName);
    std::string ReplaceMatches(std::string text);

    bool MQTTHandler(std::string topic, std::string payload);
    // Hands a control message to whichever playlist is current when it
    // arrives, under its lock; that playlist cannot be deleted meanwhile.
    static bool HandleCurrentMQTTMessage(const std::string& topic, const std::string& payload);
    // Deletes the inserted playlists that have ended (done by Process, and
    // by whoever deletes the top-level playlist); called without any
    // playlist's lock held. `keep`, when ended, waits for the next call: it
    // is the playlist whose pass is about to run.
    static void DeleteEndedPlaylists(Playlist* keep = nullptr);
    // Deletes the top-level playlist at shutdown, with the inserted ones that
    // ended, once no reader of `playlist` holds it any more.
    static void DeleteAll(std::unique_ptr<Playlist> topLevel);
    // While the returned lock is held, no ended inserted playlist is deleted,
    // so a playlist read from `playlist` meanwhile stays alive. Never held
    // around Process, which deletes them.
    static std::shared_lock<std::shared_mutex> HoldOffDeletion();

    // ---- Fields others read ----

    // Copies taken under the lock, for readers on other threads.
    Playlist* GetParent() { return Locked(m_parent); }
    std::string GetFilename() { return Locked(m_filename); }
    std::string GetName() { return Locked(m_name); }
    int GetRepeat() { return Locked(m_repeat); }
    int GetLoop() { return Locked(m_loop); }
    int GetLoopCount() { return Locked(m_loopCount); }
    int GetRandom() { return Locked(m_random); }
    int GetScheduleEntry() { return Locked(m_scheduleEntry); }
    time_t GetFileTime() { return Locked(m_fileTime); }
    std::string GetCurrentState() { return Locked(m_currentState); }
    std::string GetCurrentSection() { return Locked(m_currentSectionStr); }
    int GetSectionPosition() { return Locked(m_sectionPosition); }
    // The sections themselves: only while holding GetLock().
    std::recursive_mutex& GetLock() { return *m_lock; }
    const Section& GetLeadIn() const { return m_leadIn; }
    const Section& GetMainPlaylist() const { return m_mainPlaylist; }
    const Section& GetLeadOut() const { return m_leadOut; }

private:
    template <class T>
    T Locked(const T& field) {
        std::lock_guard<std::recursive_mutex> lock(*m_lock);
        return field;
    }

    // The pass without the deletion of ended playlists; inserted playlists
    // started inside a pass are processed through it.
    int ProcessPass();
    // A start that is to be made by the first pass from `due` on;
    // `announce` fires the started preset once it is made.
    void DeferStart(std::chrono::steady_clock::time_point due, bool announce);
    // Makes the deferred start.
    int StartDeferred();
    void StopCurrentEntry();
    // The current entry, or null when the section position is outside.
    PlaylistEntryBase* CurrentEntry();
    // The entry with that playlist index, or null.
    PlaylistEntryBase* EntryAt(int position);
    void SwitchToSection(Section& section, const char* name);
    // Begins the section at position 0 with its first entry.
    void StartSection(Section& section, const char* name);
    // Ends the current section: the next one, another loop or idle. False
    // when the pass ends without its closing notifications.
    bool EndOfSection();
    void NotifyPlugins(const char* action);
    void PublishPosition();
    void TriggerPreset(const char* preset);
    // Moves the entries out of the sections; they are deleted at the start
    // of the next pass, as one of them may be running the command that
    // replaced them.
    void RetireEntries(Section& section);
    // Sets the start position from a 1-based target and restarts there.
    void RestartAt(int target);

    // A PlaylistStatus value; read without the lock.
    std::atomic<int> m_status{ 0 };
    // The status a Resume returns to, so a pause keeps a stop request.
    int m_statusBeforePause = 1;
    Playlist* m_parent;
    // An inserted playlist shares its parent's lock: calls between the two go
    // both ways (a parent starts and processes its child, a child resumes or
    // stops its parent), which two locks could deadlock.
    std::shared_ptr<std::recursive_mutex> m_lock;
    std::string m_filename;
    std::string m_name;
    std::string m_desc;
    int m_repeat = 0;
    int m_loop = 0;
    int m_loopCount = 0;
    int m_random = 0;
    int m_blankBetweenSequences = 0;
    int m_blankBetweenIterations = 0;
    int m_blankAtEnd = 1;
    int64_t m_startTime = 0; // microseconds
    int m_subPlaylistDepth = 0;
    int m_scheduleEntry = -1;
    int m_endPosition = -1;
    time_t m_fileTime = 0;
    std::unique_ptr<Json::Value> m_configuration;
    time_t m_configTime = 0;
    std::unique_ptr<Json::Value> m_playlistInfo;
    std::string m_currentState = "idle";
    std::string m_currentSectionStr = "New";
    int m_sectionPosition = 0;
    int m_startPosition = 0;
    // When the deferred start is due; none while no start waits.
    std::optional<std::chrono::steady_clock::time_point> m_startDue;
    bool m_announceStart = false;
    std::string m_insertedPlaylist;
    int m_insertedPlaylistPosition = 0;
    int m_insertedPlaylistEndPosition = -1;
    // An inserted playlist that ends resumes the one it interrupted, unless
    // it was ended to make way for a new start.
    bool m_resumeParent = true;
    Section m_leadIn;
    Section m_mainPlaylist;
    Section m_leadOut;
    Section* m_currentSection = nullptr;
    Section m_retiredEntries;
};

// The playlist the player drives: the top-level one, or the inserted
// playlist playing in its place. It changes hands on the main loop while
// HTTP and MQTT threads read it; read it once per use.
extern std::atomic<Playlist*> playlist;

// The name of a file of the music or videos folder for a media name (raw or
// with unusual characters dropped), or empty.
std::string sanitizeMediaName(std::string mediaName);
