// Playlists: loading from files (with nested playlists flattened), the entry
// factory, playback with its sections, loops, branches, stops and inserted
// playlists, and the status the player and MQTT ask for.

#include "Playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <shared_mutex>

#include <json/json.h>

#include "Player.h"
#include "Plugins.h"
#include "RegExCache.h"
#include "Sequence.h"
#include "Warnings.h"
#include "commands/Commands.h"
#include "common.h"
#include "fseq/FSEQFile.h"
#include "log.h"
#include "mqtt.h"
#include "settings.h"

#include "PlaylistEntryBase.h"
#include "PlaylistEntryBoth.h"
#include "PlaylistEntryBranch.h"
#include "PlaylistEntryCommand.h"
#include "PlaylistEntryDynamic.h"
#include "PlaylistEntryEffect.h"
#include "PlaylistEntryImage.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntryPause.h"
#include "PlaylistEntryPlugin.h"
#include "PlaylistEntryRemap.h"
#include "PlaylistEntryScript.h"
#include "PlaylistEntrySequence.h"
#include "PlaylistEntryURL.h"

// The playlist whose entries play now. SwitchToInsertedPlaylist points it at an inserted child,
// SetIdle points it back at the parent, and the destructor clears it when it still names the dying
// object. Being atomic covers the pointer, not the object behind it: another thread must hold
// deletionLock shared for as long as it uses what it read.
std::atomic<Playlist*> playlist{ nullptr };

namespace {

// Nested playlists deeper than this are refused, which also ends a playlist
// that includes itself.
constexpr int MAX_SUB_PLAYLIST_DEPTH = 4;

const std::string SECTION_LINE(76, '=');

// Between stopping a playlist and starting the one that replaces it, so what
// the stopped entries started winds down before the next show.
constexpr std::chrono::seconds SWITCH_WAIT(1);

// Entries this thread is starting. A start asked for meanwhile comes from an
// entry's own command (one that starts its own playlist again, say); made at
// once, it would start that entry again inside itself, without end.
thread_local int entriesStarting = 0;

// Start and Play test the count this raises, so a start requested from inside StartPlaying on the
// same thread is postponed to a later pass. Other threads see their own count of 0 and simply wait
// for the playlist's lock.
void StartEntry(PlaylistEntryBase& entry) {
    entriesStarting++;
    entry.StartPlaying();
    entriesStarting--;
}

// Inserted playlists that have ended, deleted at the top of the player's
// next pass: one of them may still be on the call stack when it is queued.
std::vector<Playlist*> PL_CLEANUPS;
// Guards PL_CLEANUPS alone and is held just long enough to change the list, since an ended
// playlist can be queued from one thread while another collects the list.
std::mutex cleanupsLock;
// Held shared while a message is handed to the current playlist and
// exclusively while ended playlists are deleted, so a handler never reaches
// a deleted playlist.
std::shared_mutex deletionLock;

// The search keeps a playlist from being listed twice, which would end in a double delete.
// Ownership passes to the queue here; the object stays usable until DeleteEndedPlaylists takes it
// out.
void QueueForDeletion(Playlist* ended) {
    std::lock_guard<std::mutex> lock(cleanupsLock);
    if (std::find(PL_CLEANUPS.begin(), PL_CLEANUPS.end(), ended) == PL_CLEANUPS.end())
        PL_CLEANUPS.push_back(ended);
}

// The entry kinds the factory makes, by their "type" word.
using EntryMaker = PlaylistEntryBase* (*)(Playlist*);
// Each instantiation has the same plain function type, so one map can hold a maker for every kind.
// The caller owns the result, which still needs Init before it can play.
template <class Kind>
PlaylistEntryBase* NewEntry(Playlist* owner) {
    return new Kind(owner, nullptr);
}
// "playlist" is absent on purpose of the loading scheme: LoadJSONIntoPlaylist expands such
// elements into their entries before the factory is asked. The lookup is exact, so "Pause" with a
// capital is an unknown type.
const std::map<std::string, EntryMaker> ENTRY_KINDS = {
    { "both", NewEntry<PlaylistEntryBoth> },
    { "branch", NewEntry<PlaylistEntryBranch> },
    { "command", NewEntry<PlaylistEntryCommand> },
    { "dynamic", NewEntry<PlaylistEntryDynamic> },
    { "effect", NewEntry<PlaylistEntryEffect> },
    { "image", NewEntry<PlaylistEntryImage> },
    { "media", NewEntry<PlaylistEntryMedia> },
    { "pause", NewEntry<PlaylistEntryPause> },
    { "plugin", NewEntry<PlaylistEntryPlugin> },
    { "remap", NewEntry<PlaylistEntryRemap> },
    { "script", NewEntry<PlaylistEntryScript> },
    { "sequence", NewEntry<PlaylistEntrySequence> },
    { "url", NewEntry<PlaylistEntryURL> },
};

// The section keys of a playlist file, in playing order.
const char* const SECTION_KEYS[] = { "leadIn", "mainPlaylist", "leadOut" };

// Playlist names come from HTTP, MQTT, the command socket and playlist
// files. Only names that stay inside the folder become a path under it: an
// absolute name or one with a ".." component is refused with an error.
bool MediaFolderPath(const char* folder, const std::string& name, const char* extension, std::string& path) {
    // Whole components are compared, so "show..1" passes while "a/../b" is refused. A subfolder
    // such as "xmas/day1" is accepted.
    std::vector<std::string> parts = split(name, '/');
    if (name.empty() || name[0] == '/' || std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        LogErr(LOG_PLAYLIST, "Refusing playlist name '%s': it must name a file inside the %s folder\n", name.c_str(),
               folder);
        return false;
    }
    // Written on success only; after a refusal the caller's string still holds its former value.
    // Folder "playlists", name "xmas" and extension ".json" give "/playlists/xmas.json" below the
    // media directory.
    path = getNRPMediaDir(std::string("/") + folder + "/" + name + extension);
    return true;
}

bool IsRegularFile(const std::string& path) {
    // The overload with an error code answers false for a missing or unreadable path instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The file's modification time, logged; 0 when it cannot be examined.
time_t ModificationTime(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return 0;
    // ctime_r needs at least 26 bytes and ends its text with a newline, which the trim below
    // removes so the log line is not broken in two.
    char text[32];
    std::string when = ctime_r(&info.st_mtime, text) ? text : "";
    TrimWhiteSpace(when);
    LogDebug(LOG_PLAYLIST, "Playlist Last Modified: %s\n", when.c_str());
    return info.st_mtime;
}

// The media file named by a sequence's "mf" headers (the last one decides),
// looked up in the music and videos folders; empty when none is found.
std::string SequenceMediaName(const std::string& sequenceName, const std::string& path) {
    std::string mediaName;
    std::unique_ptr<FSEQFile> file = IsRegularFile(path) ? FSEQFile::openFSEQFile(path) : nullptr;
    if (!file)
        return mediaName;
    for (const FSEQFile::VariableHeader& header : file->variableHeaders) {
        if (header.code[0] != 'm' || header.code[1] != 'f')
            continue;
        // The header data may carry a terminating zero byte; the name stops there, or takes the
        // whole data when there is none.
        std::string named(header.data.begin(), std::find(header.data.begin(), header.data.end(), 0));
        // The sequence may have been made on Windows.
        size_t separator = named.find('/') != std::string::npos ? named.rfind('/') : named.rfind('\\');
        // Only the file name is kept, because the folders are those of the machine that made the
        // sequence: "C:\Music\song.mp3" becomes "song.mp3". When both kinds of slash occur, the
        // cut is made after the last forward slash.
        if (separator != std::string::npos)
            named = named.substr(separator + 1);
        mediaName = sanitizeMediaName(named);
        // A missing media file does not stop the load. If no name remains after the last header,
        // Load builds a "sequence" entry instead of a "both" entry.
        if (mediaName.empty()) {
            std::string warning =
                "fseq \"" + sequenceName + "\" lists a media file of \"" + named + "\" but it can not be found";
            WarningHolder::AddWarningTimeout(warning, 60);
            LogDebug(LOG_PLAYLIST, "%s\n", warning.c_str());
        }
    }
    return mediaName;
}

} // namespace

// Returns the file name as it exists in a media folder, not a path, or an empty string. The given
// name and a copy stripped of unusual characters are tried in music first, then both in videos, so
// a music file wins over a video of the same name.
std::string sanitizeMediaName(std::string mediaName) {
    LogDebug(LOG_PLAYLIST, "Searching for Media File (%s)\n", mediaName.c_str());
    std::string cleaned;
    {
        RegExCache unusual("([^\\w\\s\\d\\-_~,;\\[\\]\\(\\).])");
        // Letters, digits, white space and - _ ~ , ; [ ] ( ) . stay, and everything else is
        // dropped: "Don't Stop!.mp3" becomes "Dont Stop.mp3".
        cleaned = std::regex_replace(mediaName, *unusual.regex, "");
    }
    struct Candidate {
        const char* folder;
        const std::string& name;
        const char* message;
    };
    const Candidate candidates[] = {
        { "/music/", mediaName, "SanitizeMedia: Checking Raw Music (%s)\n" },
        { "/music/", cleaned, "SanitizeMedia: Checking Cleaned Music (%s)\n" },
        { "/videos/", mediaName, "SanitizeMedia: Checking Raw Video (%s)\n" },
        { "/videos/", cleaned, "SanitizeMedia: Checking Clean Video (%s)\n" },
    };
    for (const Candidate& candidate : candidates) {
        std::string path = getNRPMediaDir(candidate.folder + candidate.name);
        LogDebug(LOG_PLAYLIST, candidate.message, path.c_str());
        // A name made up of dropped characters is empty once cleaned, and its path would be the
        // folder itself, so empty candidates are passed over.
        if (!candidate.name.empty() && FileExists(path))
            return candidate.name;
    }
    LogWarn(LOG_PLAYLIST, "SanitizeMedia: Unable to find Media: (%s)\n", mediaName.c_str());
    return "";
}

// A child shares its parent's recursive mutex, so a whole chain of inserted playlists is under one
// lock: parent and child can call each other without a lock order to respect. The shared pointer
// keeps the mutex alive whichever of them is deleted first.
Playlist::Playlist(Playlist* parent)
    : m_parent(parent), m_lock(parent ? parent->m_lock : std::make_shared<std::recursive_mutex>()),
      m_configuration(std::make_unique<Json::Value>()),
      m_playlistInfo(std::make_unique<Json::Value>()) {
    // The false argument sets the idle state without the effects of a real stop: no handing back
    // to the parent and no blanking. The name is still empty, so no preset fires either.
    SetIdle(false);
    SetRepeat(0);

    // The deprecated topics are registered once per client and always reach
    // the playlist that is current when a message arrives, never one that
    // has since been deleted.
    static std::mutex registrationLock;
    static MosquittoClient* registeredWith = nullptr;
    std::lock_guard<std::mutex> lock(registrationLock);
    if (!mqtt) {
        LogDebug(LOG_CONTROL, "Not registered MQTT Callbacks for Playlist. MQTT Not configured. \n");
    } else if (mqtt != registeredWith) {
        // Remembering the client rather than a plain flag lets a newly created client get its
        // callbacks too, while the many playlists made during a show add none.
        registeredWith = mqtt;
        for (const char* topic : { "/playlist/name/set", "/playlist/repeat/set", "/playlist/sectionPosition/set" }) {
            mqtt->AddCallback(topic, [](const std::string& received, const std::string& payload) {
                LogDebug(LOG_CONTROL, "Received deprecated MQTT Topic: '%s' \n", received.c_str());
                // "/playlist/" is 10 characters long, so "/playlist/name/set" is handed on as
                // "name/set", the form MQTTHandler expects. A shorter topic becomes empty and is
                // rejected there for lack of a slash.
                HandleCurrentMQTTMessage(received.size() > 10 ? received.substr(10) : "", payload);
            });
        }
    }
}

Playlist::~Playlist() {
    Cleanup();
    Playlist* self = this;
    // The exchange happens only if the global still names this object; a playlist that was already
    // replaced leaves its successor in place.
    playlist.compare_exchange_strong(self, nullptr);
}

// Takes the whole queue under cleanupsLock, then deletes with deletionLock held exclusively. The
// playlist in `keep` is the one whose pass is running, so it goes back into the queue for a later
// pass.
void Playlist::DeleteEndedPlaylists(Playlist* keep) {
    std::vector<Playlist*> ended;
    {
        std::lock_guard<std::mutex> lock(cleanupsLock);
        ended.swap(PL_CLEANUPS);
        // Ended by another thread after the player picked it for this pass.
        auto kept = std::find(ended.begin(), ended.end(), keep);
        if (keep && kept != ended.end()) {
            ended.erase(kept);
            PL_CLEANUPS.push_back(keep);
        }
    }
    // Leaving early matters because this runs on every pass: the exclusive lock would make the
    // player wait for message handlers with nothing to delete.
    if (ended.empty())
        return;
    // cleanupsLock is already released here. A message handler holding deletionLock shared may
    // stop a playlist and so call QueueForDeletion; if both locks were held, it and this thread
    // would wait for each other.
    std::unique_lock<std::shared_mutex> lock(deletionLock);
    for (Playlist* done : ended)
        delete done;
}

void Playlist::DeleteAll(std::unique_ptr<Playlist> topLevel) {
    // Must finish before the next line, since it takes deletionLock itself and a shared_mutex
    // cannot be locked twice by one thread. Clearing the global before the reset means a later
    // handler finds no playlist rather than a deleted one.
    DeleteEndedPlaylists();
    std::unique_lock<std::shared_mutex> lock(deletionLock);
    playlist = nullptr;
    topLevel.reset();
}

// ---- Loading ---------------------------------------------------------------

int Playlist::Load(const char* name) {
    // Turns a name into a JSON document and hands it to the other Load. Only a refused name gives
    // 0; a file that is missing or does not parse gives 1 and an empty playlist, which Start then
    // reports as 0.
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    if (!name)
        name = "";
    LogDebug(LOG_PLAYLIST, "Playlist::Load(%s)\n", name);
    if (mqtt)
        mqtt->Publish("playlist/name/status", name, false, 1);

    std::string text = name;
    bool isSequence = endsWith(text, ".fseq");
    Json::Value root;
    // The name's ending decides the folder: "intro.fseq" is looked up unchanged in sequences,
    // while "xmas" becomes xmas.json in playlists.
    if (!MediaFolderPath(isSequence ? "sequences" : "playlists", text, isSequence ? "" : ".json", m_filename)) {
        // The refused path was not written, so m_filename still names the previous playlist.
        // Without clearing it, a later check for changes would look at that file.
        m_filename.clear();
        Load(root);
        GetConfigStr();
        return 0;
    }

    if (isSequence && !IsRegularFile(m_filename)) {
        // Nothing to play: the start is refused rather than made and failed.
        LogErr(LOG_PLAYLIST, "Error loading %s\n", m_filename.c_str());
    } else if (isSequence) {
        // The document built here has the same shape as a playlist file, with a single main entry
        // and no repeat, so everything after this treats a lone sequence like any other playlist.
        root["name"] = text;
        root["repeat"] = 0;
        root["loopCount"] = 0;
        std::string mediaName = SequenceMediaName(text, m_filename);
        Json::Value entry;
        if (!mediaName.empty()) {
            entry["type"] = "both";
            entry["mediaName"] = mediaName;
            LogDebug(LOG_PLAYLIST, "Generated an on-the-fly playlist for %s/%s\n", text.c_str(), mediaName.c_str());
        } else {
            entry["type"] = "sequence";
            LogDebug(LOG_PLAYLIST, "Generated an on-the-fly playlist for %s\n", text.c_str());
        }
        entry["enabled"] = 1;
        entry["playOnce"] = 0;
        entry["sequenceName"] = text;
        entry["videoOut"] = "--Default--";
        root["mainPlaylist"].append(entry);
    } else {
        // m_filename has to be set before this call: LoadJSON records the modification time only
        // for the file that m_filename names.
        root = LoadJSON(m_filename.c_str());
    }

    int result = Load(root);
    // Called for its side effect: GetConfig stores the fresh configuration and its time stamp in
    // the members.
    GetConfigStr();
    return result;
}

// Replaces the current contents with those of `root`. The old entries are retired rather than
// destroyed, and afterwards the playlist is loaded but not started: status and state text are left
// to the caller.
int Playlist::Load(const Json::Value& root) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist::Load(JSON)\n");
    Cleanup();

    // A file whose top level is not an object loads as an empty playlist.
    static const Json::Value NO_PLAYLIST(Json::objectValue);
    // Reading an absent key of a constant JSON object yields null, but indexing a value of another
    // type is an error in JsonCpp, hence the empty object standing in.
    const Json::Value& document = root.isObject() ? root : NO_PLAYLIST;
    if (document.isMember("name"))
        m_name = PlaylistEntryBase::ConfigText(document["name"]);
    if (document.isMember("desc"))
        m_desc = PlaylistEntryBase::ConfigText(document["desc"]);
    m_repeat = PlaylistEntryBase::ConfigInt(document["repeat"]);
    m_loopCount = PlaylistEntryBase::ConfigInt(document["loopCount"]);
    m_subPlaylistDepth = 0;
    *m_playlistInfo = document["playlistInfo"];

    // The order of both arrays must match SECTION_KEYS, as one index walks all three.
    Section* sections[] = { &m_leadIn, &m_mainPlaylist, &m_leadOut };
    const char* headings[] = { "Loading LeadIn:\n", "Loading MainPlaylist:\n", "Loading LeadOut:\n" };
    for (int i = 0; i < 3; i++) {
        if (document.isMember(SECTION_KEYS[i])) {
            LogDebug(LOG_PLAYLIST, "%s", headings[i]);
            LoadJSONIntoPlaylist(*sections[i], document[SECTION_KEYS[i]]);
        }
    }

    // The indexes run on through the sections from 0: with 2 lead-in and 3 main entries, the first
    // lead-out entry is number 5. Shuffling later moves entries but leaves these numbers, so
    // searches compare the index and do not trust the order.
    int index = 0;
    for (Section* section : sections) {
        for (auto& entry : *section)
            entry->SetPlaylistIndex(index++);
    }

    // A value above 0 shuffles the main section when playback starts from position 0 and after a
    // reload; the value 2 shuffles it again before each repeat.
    m_random = PlaylistEntryBase::ConfigInt(document["random"]);
    m_sectionPosition = 0;
    // A null section marks a playlist that is loaded but not yet started. Play and StopGracefully
    // use it to recognise a start that still waits.
    m_currentSection = nullptr;
    if (WillLog(LOG_LEVEL_DEBUG, LOG_PLAYLIST))
        Dump();
    return 1;
}

Json::Value Playlist::LoadJSON(const char* filename) {
    LogDebug(LOG_PLAYLIST, "Playlist::LoadJSON(%s)\n", filename);
    Json::Value root;
    // Only regular files: a FIFO or a device in the folder would block or
    // feed the parser without end.
    if (!IsRegularFile(filename) || !LoadJsonFromFile(filename, root)) {
        LogErr(LOG_PLAYLIST, "Error loading %s\n", filename);
        return Json::Value();
    }
    // Nested playlists are read through this function too; the comparison keeps their times out of
    // m_fileTime, which belongs to the outer file.
    if (m_filename == filename)
        m_fileTime = ModificationTime(m_filename);
    return root;
}

// Fills one section, calling itself for nested playlists. The nested lead-in, main and lead-out
// entries all land in the section that named the playlist, in that order, and its repeat and
// random settings are not used. An entry that cannot be made is skipped while the others still
// load.
int Playlist::LoadJSONIntoPlaylist(Section& section, const Json::Value& entries) {
    if (!entries.isArray())
        return 1;
    for (const Json::Value& element : entries) {
        if (!element.isObject() || PlaylistEntryBase::ConfigText(element["type"]) != "playlist") {
            if (PlaylistEntryBase* entry = LoadPlaylistEntry(element))
                section.emplace_back(entry);
            continue;
        }
        std::string name = PlaylistEntryBase::ConfigText(element["name"]);
        // The counter holds the nesting level, not a total: it goes up before the check and down
        // again on each path, so many nested playlists may stand side by side. A playlist that
        // includes itself is expanded at levels 1 to 4 and refused at level 5.
        m_subPlaylistDepth++;
        std::string path;
        if (m_subPlaylistDepth > MAX_SUB_PLAYLIST_DEPTH) {
            LogErr(LOG_PLAYLIST,
                   "Error, recursive playlist.  Sub-playlist depth exceeded 5 trying to include '%s'\n",
                   name.c_str());
        } else if (MediaFolderPath("playlists", name, ".json", path)) {
            Json::Value nested = LoadJSON(path.c_str());
            for (const char* key : SECTION_KEYS) {
                if (nested.isObject() && nested.isMember(key))
                    LoadJSONIntoPlaylist(section, nested[key]);
            }
        }
        m_subPlaylistDepth--;
    }
    return 1;
}

PlaylistEntryBase* Playlist::MakeEntry(const std::string& type) {
    // An unknown type gives a null pointer, which callers must test. Otherwise the caller owns the
    // new entry.
    auto kind = ENTRY_KINDS.find(type);
    return kind == ENTRY_KINDS.end() ? nullptr : kind->second(this);
}

PlaylistEntryBase* Playlist::LoadPlaylistEntry(Json::Value entry) {
    std::string type = entry.isObject() ? PlaylistEntryBase::ConfigText(entry["type"]) : "";
    // The entry stays owned here until Init accepts its configuration, so a rejected one is freed
    // on return. The released pointer belongs to the caller, which puts it into a section.
    std::unique_ptr<PlaylistEntryBase> made(MakeEntry(type));
    if (!made) {
        LogErr(LOG_PLAYLIST, "Unknown Playlist Entry Type: %s\n", type.c_str());
        return nullptr;
    }
    if (!made->Init(entry))
        return nullptr;
    return made.release();
}

int Playlist::FileHasBeenModified() {
    // A playlist generated for a sequence has no JSON file behind it; reloading would try to parse
    // the sequence itself.
    if (endsWith(m_filename, ".fseq"))
        return 0;
    // ModificationTime gives 0 for a file that has vanished, which is not newer than the stored
    // time, so playback goes on with the loaded copy.
    return m_fileTime < ModificationTime(m_filename);
}

// Called at the end of a section or on the way to the lead-out, when the finished entry is no
// longer needed. It can replace all three sections, so callers must look at their sizes again
// afterwards.
void Playlist::ReloadIfNeeded() {
    if (!FileHasBeenModified())
        return;
    LogDebug(LOG_PLAYLIST, "Playlist .json file has been modified, reloading playlist\n");
    if (!ReloadPlaylist())
        LogErr(LOG_PLAYLIST, "Error reloading playlist, continuing with existing copy.");
}

int Playlist::ReloadPlaylist() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist::ReloadPlaylist()\n");
    // Load overwrites these three with the file's values or zero, yet the repeat setting may have
    // come from Play or SetRepeat and the show has not restarted. m_loop needs no saving, as
    // loading does not touch it.
    int repeat = m_repeat;
    int loopCount = m_loopCount;
    int64_t startTime = m_startTime;

    // A file that no longer parses must not empty a playing playlist.
    Json::Value root = LoadJSON(m_filename.c_str());
    // The stored file time moves on only when the file parses, so a file caught half written is
    // tried again at the next check.
    if (!root.isObject())
        return 0;
    Load(root);
    if (m_random > 0)
        RandomizeMainPlaylist();
    m_repeat = repeat;
    m_loopCount = loopCount;
    m_startTime = startTime;
    // The old section position means nothing in the new lists. The main section is chosen here
    // whichever one had ended, and the caller then switches on from it.
    m_sectionPosition = 0;
    m_currentSectionStr = "MainPlaylist";
    m_currentSection = &m_mainPlaylist;
    GetConfigStr();
    return 1;
}

// Moves the entries aside instead of destroying them: a load can be requested by a command of the
// very entry that is still running further up the call stack. Process frees them at the top of the
// next pass.
void Playlist::RetireEntries(Section& section) {
    while (!section.empty()) {
        m_retiredEntries.push_back(std::move(section.back()));
        section.pop_back();
    }
}

// Empties the sections and resets the playback fields. It leaves status, file name, random
// setting, loop counter and any waiting insertion alone, so callers must deal with those
// themselves.
int Playlist::Cleanup() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    RetireEntries(m_leadIn);
    RetireEntries(m_mainPlaylist);
    RetireEntries(m_leadOut);
    m_name.clear();
    m_desc.clear();
    m_repeat = 0;
    m_loopCount = 0;
    m_startTime = 0;
    m_sectionPosition = 0;
    m_startPosition = 0;
    m_currentSectionStr = "New";
    m_currentSection = nullptr;
    return 1;
}

int Playlist::GetSize() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    if (m_currentState == "idle")
        return 0;
    return static_cast<int>(m_leadIn.size() + m_mainPlaylist.size() + m_leadOut.size());
}

void Playlist::Dump() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist: %s\n", m_name.c_str());
    LogDebug(LOG_PLAYLIST, "  Description      : %s\n", m_desc.c_str());
    LogDebug(LOG_PLAYLIST, "  Repeat           : %d\n", m_repeat);
    LogDebug(LOG_PLAYLIST, "  Loop Count       : %d\n", m_loopCount);
    LogDebug(LOG_PLAYLIST, "  Current Section  : %s\n", m_currentSectionStr.c_str());
    LogDebug(LOG_PLAYLIST, "  Section Position : %d\n", m_sectionPosition);
    struct Listing {
        const Section& section;
        const char* heading;
        const char* none;
    };
    const Listing listings[] = {
        { m_leadIn, "  Lead In:\n", "  Lead In          : (No Lead In)\n" },
        { m_mainPlaylist, "  Main Playlist:\n", "  Main Playlist    : (No Main Playlist)\n" },
        { m_leadOut, "  Lead Out:\n", "  Lead Out         : (No Lead Out)\n" },
    };
    for (const Listing& listing : listings) {
        LogDebug(LOG_PLAYLIST, "%s", listing.section.empty() ? listing.none : listing.heading);
        for (const auto& entry : listing.section)
            entry->Dump();
    }
}

// ---- Playback --------------------------------------------------------------

int Playlist::IsPlaying() {
    // Read once, so that all four comparisons judge the same value even if another thread changes
    // it. A paused playlist counts as playing; one in the middle of StopNow does not.
    int status = m_status;
    return status == PLAYLIST_PLAYING || status == PLAYLIST_STOPPING_GRACEFULLY ||
           status == PLAYLIST_STOPPING_AFTER_LOOP || status == PLAYLIST_PAUSED;
}

// Null when no section is active or the position lies outside it, such as just past the last
// entry. A reload retires the entry, so the pointer should not be kept from one pass to the next.
PlaylistEntryBase* Playlist::CurrentEntry() {
    if (!m_currentSection || m_sectionPosition < 0 ||
        m_sectionPosition >= static_cast<int>(m_currentSection->size()))
        return nullptr;
    return (*m_currentSection)[m_sectionPosition].get();
}

// Passes the name along, so it has to be called before Cleanup clears it.
void Playlist::TriggerPreset(const char* preset) {
    CommandManager::INSTANCE.TriggerPreset(preset, { { "PLAYLIST_NAME", m_name } });
}

void Playlist::NotifyPlugins(const char* action) {
    PluginManager::INSTANCE.playlistCallback(GetInfo(), action, m_currentSectionStr, m_sectionPosition);
}

void Playlist::PublishPosition() {
    if (!mqtt)
        return;
    mqtt->Publish("playlist/section/status", m_currentSectionStr, false, 1);
    mqtt->Publish("playlist/sectionPosition/status", m_sectionPosition, false, 1);
}

// Loads and starts a playlist. `position` counts from 0 over all sections, -1 starts at the
// beginning and -2 picks a random main entry; a negative `repeat` keeps the file's setting and an
// `endPosition` of -1 sets no end. The result is 1 when playback started or waits for a later
// pass, and 0 for an empty name or an empty playlist.
int Playlist::Play(const char* name, int position, int repeat, int scheduleEntry, int endPosition) {
    if (!name || !*name)
        return 0;
    LogDebug(LOG_PLAYLIST, "Playlist::Play('%s', %d, %d, %d)\n", name, position, repeat, scheduleEntry);
    std::lock_guard<std::recursive_mutex> lock(*m_lock);

    // Every start reaches the playlist playing at the moment, which may be an
    // inserted one. Starting inside it would only end it and let the
    // interrupted playlist resume: the start replaces the whole show instead.
    if (m_parent && IsPlaying()) {
        // The chain shares one recursive mutex, so the outermost playlist can be driven from here
        // under the lock already held. This playlist is queued when it ends but not yet deleted,
        // so the call can still return through it.
        Playlist* top = this;
        while (top->m_parent)
            top = top->m_parent;
        top->EndInsertedPlaylists();
        return top->Play(name, position, repeat, scheduleEntry, endPosition);
    }

    // A start that already waits keeps its time: the wait counts from the
    // stop of what played before.
    std::optional<std::chrono::steady_clock::time_point> due = m_startDue;
    // A paused playlist is stopped too, so its paused entry does not stay
    // paused behind the new playlist.
    if (IsPlaying()) {
        // The path is the one Load would build for a playlist file. A sequence lives in another
        // folder and so does not match: starting it again goes through the full stop, wait and
        // load.
        std::string path = getNRPMediaDir("/playlists/" + std::string(name) + ".json");
        if (path == m_filename && repeat == m_repeat && m_currentSection && position >= 0) {
            // The same playlist again: restart it in place.
            StopCurrentEntry();
            // Start reads the position from the member, so it has to be set first. Nothing is
            // loaded again on this path.
            SetPosition(position);
            m_status = PLAYLIST_PLAYING;
            Start();
            return 1;
        }
        // With no active section the earlier start is still waiting: there is nothing to stop, and
        // the due time copied above stays in force.
        if (m_currentSection) {
            // What was to be inserted into the replaced playlist goes with it.
            m_insertedPlaylist.clear();
            StopNow(1);
            // The wait is left to the passes: neither this lock nor the
            // caller's thread is held through it.
            due = std::chrono::steady_clock::now() + SWITCH_WAIT;
        }
    }
    // The request comes from a command of an entry that is just starting. Making it due now lets
    // the next pass carry it out, after that entry has returned.
    if (!due && entriesStarting > 0)
        due = std::chrono::steady_clock::now();

    m_scheduleEntry = scheduleEntry;
    Load(name);

    // Only a start from the very beginning is shuffled; a start at a chosen position keeps the
    // file's order, so the position means the entry it names there.
    if (position == 0 && m_random > 0)
        RandomizeMainPlaylist();
    // With 2 lead-in and 5 main entries the result lies between 2 and 6, which skips the lead-in.
    // The value -1 leaves the start position at the 0 that loading has set.
    if (position == -2) {
        // A random main entry; short main sections start at the beginning.
        position = m_mainPlaylist.size() >= 3 ? static_cast<int>(m_leadIn.size() + rand() % m_mainPlaylist.size())
                                              : -1;
    }
    if (position >= 0)
        SetPosition(position);
    if (repeat >= 0)
        SetRepeat(repeat);

    m_endPosition = endPosition;
    m_status = PLAYLIST_PLAYING;
    bool empty = m_leadIn.empty() && m_mainPlaylist.empty() && m_leadOut.empty();
    // A playlist that failed to load goes idle at once rather than after the wait.
    if (due && !empty) {
        // The status is already "playing", so the playlist counts as active while it waits. The
        // started preset is left to StartDeferred, which fires it once the first entry runs.
        DeferStart(*due, true);
        return 1;
    }
    int result = Start();
    if (result == 1)
        TriggerPreset("PLAYLIST_STARTED");
    return result;
}

// Begins playback at m_startPosition with what is loaded, for first starts as well as restarts,
// and counts loops from 0 again. Returns 0 and goes idle when no section has entries.
int Playlist::Start() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist::Start()\n");
    if (m_leadIn.empty() && m_mainPlaylist.empty() && m_leadOut.empty()) {
        SetIdle(true);
        return 0;
    }
    // No announcement is asked for, because Play arranges its own postponed starts before coming
    // here; what arrives is a restart of a playlist already announced.
    if (entriesStarting > 0) {
        DeferStart(std::chrono::steady_clock::now(), false);
        return 1;
    }
    m_startDue.reset();

    // Kept before it is overwritten, since plugins are told "start" when playback begins and
    // "playing" when a playing one is restarted.
    std::string previousState = m_currentState;
    m_status = PLAYLIST_PLAYING;
    m_currentState = "playing";
    m_startTime = GetTime();
    m_loop = 0;
    LogDebug(LOG_PLAYLIST, "%s\n", SECTION_LINE.c_str());

    int leadIn = static_cast<int>(m_leadIn.size());
    int main = static_cast<int>(m_mainPlaylist.size());
    int total = leadIn + main + static_cast<int>(m_leadOut.size());
    // Position 0 is the first entry of the first section that has entries.
    int start = m_startPosition;
    if (start >= total)
        start = m_startPosition = 0;
    start = std::max(start, 0);
    // With 2 lead-in, 3 main and 1 lead-out entry, start 4 is the third main entry (4 - 2 = 2),
    // start 5 is the lead-out entry, and start 6 was set back to 0 above.
    if (start < leadIn) {
        SwitchToSection(m_leadIn, "LeadIn");
        m_sectionPosition = start;
    } else if (start < leadIn + main) {
        SwitchToSection(m_mainPlaylist, "MainPlaylist");
        m_sectionPosition = start - leadIn;
    } else {
        SwitchToSection(m_leadOut, "LeadOut");
        m_sectionPosition = start - leadIn - main;
    }

    NotifyPlugins(previousState != "playing" ? "start" : "playing");
    if (mqtt)
        mqtt->Publish("status", m_currentState, false, 1);
    PublishPosition();

    // The range checks above guarantee an entry here. It starts last, when section, position and
    // status are settled, because its commands may call back into this playlist.
    StartEntry(*CurrentEntry());
    LogDebug(LOG_PLAYLIST, "Exiting Playlist::Start()\n");
    return 1;
}

// Only notes the request; ProcessPass carries it out once the time has come. A later request
// replaces the time and the announcement of an earlier one.
void Playlist::DeferStart(std::chrono::steady_clock::time_point due, bool announce) {
    LogDebug(LOG_PLAYLIST, "Starting '%s' in a later pass\n", m_name.c_str());
    m_startDue = due;
    m_announceStart = announce;
}

int Playlist::StartDeferred() {
    // Copied first, as a command of the entry that Start sets off may postpone another start and
    // overwrite the member.
    bool announce = m_announceStart;
    // The entry whose command asked for a restart still plays.
    StopCurrentEntry();
    int result = Start();
    if (result == 1 && announce)
        TriggerPreset("PLAYLIST_STARTED");
    return result;
}

// Leaves section and position as they are, so the next pass meets the stopped entry and moves on
// from it, unless the caller starts something else.
void Playlist::StopCurrentEntry() {
    PlaylistEntryBase* entry = CurrentEntry();
    if (entry && entry->IsPlaying())
        entry->Stop();
}

int Playlist::Process() {
    {
        std::lock_guard<std::recursive_mutex> lock(*m_lock);
        // At the top of a pass no entry of this playlist is still running on the player's stack,
        // so the retired ones can be destroyed.
        m_retiredEntries.clear();
    }
    // Runs without the playlist's lock: a message handler holds deletionLock shared while it waits
    // for that lock, so waiting for deletionLock with the lock held would block both threads.
    DeleteEndedPlaylists(this);
    // Ended on another thread after the player picked it for this pass: the
    // playlist it handed back to has the next pass.
    if (GetParent() && playlist != this && m_status == PLAYLIST_IDLE)
        return 1;
    return ProcessPass();
}

// An inserted playlist that takes over in a pass was started by its Play and
// gets its first pass here, through ProcessPass: the clean-up queue may hold
// playlists whose passes are still on the stack.
int Playlist::ProcessPass() {
    // One pass runs the current entry, then decides what follows. While the entry is unfinished
    // the pass ends early. After that come, in this order, a graceful stop, the end position, a
    // waiting insertion, the entry's own branch, and finally the next entry or the end of the
    // section. The order is the priority: a graceful stop before the lead-out overrules a branch,
    // for example.
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    // Returning 1 while the time has not come keeps the player calling.
    if (m_startDue)
        return std::chrono::steady_clock::now() < *m_startDue ? 1 : StartDeferred();
    PlaylistEntryBase* entry = CurrentEntry();
    if (!entry) {
        LogErr(LOG_PLAYLIST, "Section position %d is outside of section %s\n", m_sectionPosition,
               m_currentSectionStr.c_str());
        StopNow(0);
        return 0;
    }

    // An immediate insertion pauses the entry, and that may happen during its own Process, so the
    // pause is tested again afterwards.
    if (!entry->IsPaused() && entry->IsPlaying())
        entry->Process();

    if (entry->IsPaused()) {
        // The false argument makes the new playlist a child of this one, whose paused entry still
        // has to be resumed and finished.
        if (Playlist* child = SwitchToInsertedPlaylist(false))
            return child->ProcessPass();
    }

    if (!entry->IsFinished())
        return 1;

    LogDebug(LOG_PLAYLIST, "Playlist entry finished\n");
    if (WillLog(LOG_LEVEL_DEBUG, LOG_PLAYLIST))
        entry->Dump();
    LogDebug(LOG_PLAYLIST, "%s\n", SECTION_LINE.c_str());

    // Taken before any reload, which sets the current section to the main one. A graceful stop
    // during the lead-out changes nothing here: its remaining entries play out.
    bool beforeLeadOut = m_currentSection == &m_leadIn || m_currentSection == &m_mainPlaylist;
    if (m_status == PLAYLIST_STOPPING_GRACEFULLY && beforeLeadOut) {
        ReloadIfNeeded();
        if (m_leadOut.empty()) {
            SetIdle(true);
        } else {
            LogDebug(LOG_PLAYLIST, "Stopping Gracefully\n");
            SwitchToLeadOut();
        }
        return 1;
    }

    // GetPosition counts from 1 and the end position from 0, so an end position of 2 stops once
    // the third entry has finished (2 < 3). A waiting insertion still gets its turn first.
    if (m_endPosition != -1 && m_endPosition < GetPosition()) {
        if (Playlist* child = SwitchToInsertedPlaylist(true))
            return child->ProcessPass();
        LogDebug(LOG_PLAYLIST, "Stopping after end position\n");
        SetIdle(true);
        return 1;
    }

    // The position is not advanced before the switch. When the inserted playlist has ended, the
    // next pass finds the same finished entry, with no insertion left, and goes on to what follows
    // it. If nothing would follow, a playlist that has a parent is replaced instead.
    if (Playlist* child = SwitchToInsertedPlaylist(WillStopAfterCurrent()))
        return child->ProcessPass();

    int size = static_cast<int>(m_currentSection->size());
    int position = m_sectionPosition;
    int item = entry->GetNextItem();
    switch (entry->GetNextBranchType()) {
    case PlaylistEntryBase::BRANCH_INDEX: {
        // With a section named, an item outside it falls back to its first entry, and a name other
        // than leadIn or leadOut means the main section. Without one, -1 means the following entry
        // and any other item outside the section ends it.
        std::string next = entry->GetNextSection();
        if (!next.empty()) {
            LogDebug(LOG_PLAYLIST, "Attempting Switch to %s section.\n", next.c_str());
            if (next == "leadIn")
                SwitchToSection(m_leadIn, "LeadIn");
            else if (next == "leadOut")
                SwitchToSection(m_leadOut, "LeadOut");
            else
                SwitchToSection(m_mainPlaylist, "MainPlaylist");
            // The size must be that of the section just entered. If that section is empty,
            // position 0 equals its size and EndOfSection decides what comes next.
            size = static_cast<int>(m_currentSection->size());
            position = (item >= 0 && item < size) ? item : 0;
        } else if (item == -1) {
            position++;
        } else {
            position = (item >= 0 && item < size) ? item : size;
        }
        break;
    }
    // In a section of 5 at position 3, an offset of -2 leads to 1, -9 is held at 0, and +4 is held
    // at 5, which ends the section.
    case PlaylistEntryBase::BRANCH_OFFSET:
        position += item;
        LogDebug(LOG_PLAYLIST, "Attempting Offset Branch to section position %d\n", position);
        if (position < 0) {
            LogDebug(LOG_PLAYLIST, "New position negative, branching to first position in section\n");
            position = 0;
        } else if (position > size) {
            position = size;
            LogDebug(LOG_PLAYLIST, "Offset outside current section, ending section\n");
        }
        break;
    case PlaylistEntryBase::BRANCH_PLAYLIST: {
        std::string next = entry->GetNextData();
        if (!next.empty())
            InsertPlaylistImmediate(next, 0, -1);
        position++;
        break;
    }
    default:
        position++;
        break;
    }

    // Stored before the entry starts, so that its commands and the status calls already see the
    // new position.
    m_sectionPosition = position;
    if (position < size)
        StartEntry(*(*m_currentSection)[position]);
    else if (!EndOfSection())
        return 1;

    NotifyPlugins("playing");
    PublishPosition();
    return 1;
}

// Chooses what follows the last entry of a section: the next section with entries, another loop,
// or idle. It returns false only for a stop requested after the loop, when the pass ends without
// telling plugins that something plays.
bool Playlist::EndOfSection() {
    if (m_currentSection == &m_leadIn) {
        LogDebug(LOG_PLAYLIST, "At end of leadIn.\n");
        ReloadIfNeeded();
        if (!m_mainPlaylist.empty())
            SwitchToMainPlaylist();
        else if (!m_leadOut.empty())
            SwitchToLeadOut();
        else {
            LogDebug(LOG_PLAYLIST, "No more playlist entries, switching to idle.\n");
            SetIdle(true);
        }
        return true;
    }

    if (m_currentSection == &m_mainPlaylist) {
        // Counts completed rounds of the main section, the final one included.
        m_loop++;
        LogDebug(LOG_PLAYLIST, "mainPlaylist loop now: %d\n", m_loop);
        // A reload may also change the sections, so they are looked at after it.
        ReloadIfNeeded();
        // A loop count of 0 sets no limit. With a count of 3 the section repeats while m_loop is 1
        // or 2 and ends when it reaches 3. When no repeat is due, a stop after the loop needs no
        // special care: the code below plays the lead-out or goes idle anyway.
        if (m_repeat && !(m_loopCount && m_loop >= m_loopCount) && !m_mainPlaylist.empty()) {
            if (m_status == PLAYLIST_STOPPING_AFTER_LOOP) {
                if (m_leadOut.empty()) {
                    LogDebug(LOG_PLAYLIST, "Stopping Gracefully after loop. Empty leadOut, setting to Idle state\n");
                    SetIdle(true);
                } else {
                    LogDebug(LOG_PLAYLIST, "Stopping Gracefully after loop\n");
                    SwitchToLeadOut();
                }
                return false;
            }
            if (m_loopCount)
                LogDebug(LOG_PLAYLIST, "mainPlaylist repeating for another loop, %d <= %d\n", m_loop, m_loopCount);
            else
                LogDebug(LOG_PLAYLIST, "mainPlaylist repeating for another loop, loopCount == 0\n");
            // Done before the position is reset and the front entry started, so the new round
            // begins with the entry the shuffle put first.
            if (m_random == 2)
                RandomizeMainPlaylist();
            m_sectionPosition = 0;
            StartEntry(*m_mainPlaylist.front());
            return true;
        }
        if (!m_leadOut.empty()) {
            SwitchToLeadOut();
        } else {
            LogDebug(LOG_PLAYLIST, "No more playlist entries, switching to idle.\n");
            SetIdle(true);
        }
        return true;
    }

    LogDebug(LOG_PLAYLIST, "No more playlist entries, switching to idle.\n");
    SetIdle(true);
    return true;
}

// Only moves the bookkeeping to the first position; starting an entry is left to the caller, as
// Start and the branches may want another position.
void Playlist::SwitchToSection(Section& section, const char* name) {
    m_currentSectionStr = name;
    m_currentSection = &section;
    m_sectionPosition = 0;
}

// The section must not be empty, since its front entry is started without a test; callers check
// that first.
void Playlist::StartSection(Section& section, const char* name) {
    SwitchToSection(section, name);
    StartEntry(*section.front());
}

void Playlist::SwitchToMainPlaylist() {
    LogDebug(LOG_PLAYLIST, "Switching to MainPlaylist\n");
    StartSection(m_mainPlaylist, "MainPlaylist");
}

void Playlist::SwitchToLeadOut() {
    LogDebug(LOG_PLAYLIST, "Switching to LeadOut\n");
    StartSection(m_leadOut, "LeadOut");
}

// Marks the playlist so that ProcessPass or EndOfSection ends it at the next suitable point.
// `forced` has no influence here beyond being logged and passed on to the parent.
int Playlist::StopGracefully(int forced, int afterCurrentLoop) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist::StopGracefully(%d, %d)\n", forced, afterCurrentLoop);
    // Nothing plays, so nothing is to stop or to announce.
    if (m_status == PLAYLIST_IDLE)
        return 1;
    // A playlist still waiting to start has nothing to finish: it does not start.
    if (m_startDue && !m_currentSection) {
        SetIdle(true);
        return 1;
    }
    // The restart an entry asked for is called off; that entry finishes instead.
    m_startDue.reset();
    // The playing playlist itself was paused, and a paused entry would not reach its end, so it
    // runs on first.
    if (m_status == PLAYLIST_PAUSED && playlist == this)
        Resume();

    int stopping = afterCurrentLoop ? PLAYLIST_STOPPING_AFTER_LOOP : PLAYLIST_STOPPING_GRACEFULLY;
    TriggerPreset(afterCurrentLoop ? "PLAYLIST_STOPPING_AFTER_LOOP" : "PLAYLIST_STOPPING_GRACEFULLY");
    m_currentState = afterCurrentLoop ? "stoppingAfterLoop" : "stoppingGracefully";
    // A paused playlist (a parent whose inserted playlist plays) keeps the
    // request for when it resumes: its paused entry must still be resumed.
    if (m_status == PLAYLIST_PAUSED)
        m_statusBeforePause = stopping;
    else
        m_status = stopping;

    // Ending an inserted playlist alone would let the interrupted one continue, so the request
    // travels up the whole chain.
    if (m_parent)
        m_parent->StopGracefully(forced, afterCurrentLoop);
    return 1;
}

// Stops the current entry at once and goes idle without playing the lead-out. For an inserted
// playlist, SetIdle then hands back to its parent.
int Playlist::StopNow(int forced) {
    LogDebug(LOG_PLAYLIST, "Playlist::StopNow(%d)\n", forced);
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lock(*m_lock);
        name = m_name;
    }
    // Fired before the stop takes the lock: a preset's commands may wait for
    // threads that need this playlist.
    if (m_status != PLAYLIST_IDLE)
        CommandManager::INSTANCE.TriggerPreset("PLAYLIST_STOPPING_NOW", { { "PLAYLIST_NAME", name } });

    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    // From here on IsPlaying is false, so a Pause or Resume that arrives while the entry stops
    // does nothing.
    m_status = PLAYLIST_STOPPING_NOW;
    StopCurrentEntry();
    SetIdle(true);
    return 1;
}

// The common end of every stop. `realIdle` is false when a new object merely sets its fields.
// Otherwise an inserted playlist hands back to its parent, and one without a parent blanks the
// output.
void Playlist::SetIdle(bool realIdle) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    // Comes before Cleanup because the preset carries the name. An empty name means nothing was
    // loaded, so there is no stop to announce.
    if (!m_name.empty())
        TriggerPreset("PLAYLIST_STOPPED");
    m_status = PLAYLIST_IDLE;
    m_currentState = "idle";
    m_startDue.reset();
    Cleanup();
    NotifyPlugins("stop");

    if (m_parent && realIdle) {
        // Only the playlist playing in its parent's place hands back, and only
        // once. One that never started lets its paused parent continue.
        if (playlist == this) {
            playlist = m_parent;
            QueueForDeletion(this);
        }
        // EndInsertedPlaylists clears m_resumeParent when the parent is about to be stopped as
        // well; resuming its entry would only make it play for a moment.
        if (playlist == m_parent && m_resumeParent)
            m_parent->Resume();
        // The show goes on in the parent, so the idle messages below would be wrong. They are
        // published when the parent is idle too.
        if (m_parent->getPlaylistStatus() != PLAYLIST_IDLE)
            return;
    } else if (realIdle && sequence) {
        sequence->SendBlankingData();
    }

    if (mqtt) {
        mqtt->Publish("status", "idle", false, 1);
        mqtt->Publish("playlist/name/status", "", false, 1);
        mqtt->Publish("playlist/section/status", "", false, 1);
        mqtt->Publish("playlist/sectionPosition/status", 0, false, 1);
        mqtt->Publish("playlist/repeat/status", 0, false, 1);
    }
}

// Pauses the current entry and, if that worked, the playlist. InsertPlaylistImmediate uses it to
// make room for another playlist.
void Playlist::Pause() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist::Pause called on %s\n", m_filename.c_str());
    PlaylistEntryBase* entry = CurrentEntry();
    // Pausing twice would lose the time the entry kept at the first pause.
    if (!IsPlaying() || !entry || !entry->IsPlaying() || entry->IsPaused())
        return;
    entry->Pause();
    // The entry is asked again because it may not have paused; the status must then stay as it
    // was, or Resume would act on an entry that still plays.
    if (entry->IsPaused()) {
        m_statusBeforePause = m_status;
        m_status = PLAYLIST_PAUSED;
    }
}

void Playlist::Resume() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "Playlist::Resume called on %s\n", m_filename.c_str());
    if (!IsPlaying() || m_status != PLAYLIST_PAUSED)
        return;
    if (PlaylistEntryBase* entry = CurrentEntry())
        entry->Resume();
    // Restores a graceful stop that was pending before the pause or was requested during it, which
    // a fixed "playing" would lose.
    m_status = m_statusBeforePause;
    if (mqtt)
        mqtt->Publish("playlist/name/status", m_name, false, 1);
}

// `target` counts from 1, as GetPosition does, while the start position counts from 0: target 4
// sets 3. A target below 1 only stops the entry, and the next pass carries on from there.
void Playlist::RestartAt(int target) {
    StopCurrentEntry();
    if (target < 1)
        return;
    m_startPosition = target - 1;
    Start();
}

void Playlist::RestartItem() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "RestartItem called for '%s'\n", m_name.c_str());
    if (m_currentState == "idle" || m_status != PLAYLIST_PLAYING)
        return;
    RestartAt(GetPosition());
}

// Works out the target from the numbering that runs through all sections and restarts there.
// Paused or stopping playlists are left alone, since a restart would set them back to plain
// playing.
void Playlist::NextItem() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "NextItem called for '%s'\n", m_name.c_str());
    if (m_currentState == "idle" || m_status != PLAYLIST_PLAYING)
        return;
    int p = GetPosition();
    int leadIn = static_cast<int>(m_leadIn.size());
    int main = static_cast<int>(m_mainPlaylist.size());
    int leadOut = static_cast<int>(m_leadOut.size());
    // 0 lets the stopped entry end its section in the next pass.
    int target = 0;
    if (m_currentSection == &m_leadIn) {
        if (p < leadIn || main || leadOut)
            target = p + 1;
    } else if (m_currentSection == &m_mainPlaylist) {
        // With 2 lead-in, 3 main and 1 lead-out entry, the last main entry is number 5. With
        // repeat on the target is 3, the first main entry; with repeat off it is 6, the lead-out.
        if (p < leadIn + main)
            target = p + 1;
        else if (m_repeat)
            target = leadIn + 1;
        else if (leadOut)
            target = p + 1;
    } else if (p < leadIn + main + leadOut) {
        target = p + 1;
    }
    RestartAt(target);
}

// The mirror of NextItem. When there is nowhere to go back to, the target stays the current entry,
// which is then restarted.
void Playlist::PrevItem() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    LogDebug(LOG_PLAYLIST, "PrevItem called for '%s'\n", m_name.c_str());
    if (m_currentState == "idle" || m_status != PLAYLIST_PLAYING)
        return;
    int p = GetPosition();
    int leadIn = static_cast<int>(m_leadIn.size());
    int main = static_cast<int>(m_mainPlaylist.size());
    int target = p;
    // In the lead-in and lead-out it is a plain step back, so the first lead-out entry leads to
    // the last main one. The first main entry wraps to the last one when repeating and otherwise
    // goes back into the lead-in: with 2 lead-in and 3 main entries, number 3 leads to 5 or to 2.
    if (m_currentSection != &m_mainPlaylist) {
        if (p >= 2)
            target = p - 1;
    } else if (p > leadIn + 1) {
        target = p - 1;
    } else if (m_repeat) {
        target = leadIn + main;
    } else if (leadIn) {
        target = leadIn;
    }
    RestartAt(target);
}

// Takes effect at the next Start and does not move what plays now. The value counts from 0 and is
// not checked here; Start brings it into range.
void Playlist::SetPosition(int position) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    m_startPosition = position;
    if (mqtt)
        mqtt->Publish("playlist/position/status", position, false, 1);
}

// Looked at when the main section ends, so a change during playback decides whether the present
// loop is followed by another.
void Playlist::SetRepeat(int repeat) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    m_repeat = repeat;
    if (mqtt)
        mqtt->Publish("playlist/repeat/status", repeat, false, 1);
}

// Draws entries at random from the old list into the new one until one is left, which goes last.
// The entries keep the indexes they got when loaded.
void Playlist::RandomizeMainPlaylist() {
    if (!m_random || m_mainPlaylist.empty())
        return;
    Section remaining = std::move(m_mainPlaylist);
    // A moved-from vector has no guaranteed contents, so it is emptied before being filled again.
    m_mainPlaylist.clear();
    // The entry that ended the previous pass never starts the next one.
    PlaylistEntryBase* previousLast = remaining.back().get();
    bool firstDraw = true;
    // At least two entries remain inside the loop, so the redraw can always find one other than
    // the previous last. With two entries the order therefore stays as it was.
    while (remaining.size() > 1) {
        size_t index = rand() % remaining.size();
        while (firstDraw && remaining[index].get() == previousLast)
            index = rand() % remaining.size();
        firstDraw = false;
        m_mainPlaylist.push_back(std::move(remaining[index]));
        remaining.erase(remaining.begin() + index);
    }
    m_mainPlaylist.push_back(std::move(remaining.front()));
}

// Queues a playlist to play once the current entry has finished, or plays it directly when nothing
// is running.
void Playlist::InsertPlaylistAsNext(const std::string& name, int position, int endPosition) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    if (m_status == PLAYLIST_IDLE) {
        Play(name.c_str(), position, 0, m_scheduleEntry, endPosition);
        return;
    }
    // There is one slot, so a second request before the first has started replaces it.
    m_insertedPlaylist = name;
    m_insertedPlaylistPosition = position;
    m_insertedPlaylistEndPosition = endPosition;
}

// The insertion is the same as for the next entry; the pause is what makes ProcessPass switch in
// its next pass. If the entry could not be paused, the playlist waits for the entry to finish.
void Playlist::InsertPlaylistImmediate(const std::string& name, int position, int endPosition) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    if (m_status != PLAYLIST_IDLE)
        Pause();
    InsertPlaylistAsNext(name, position, endPosition);
}

// Starts the waiting playlist and makes it current, or returns null when none waits or it cannot
// play. The caller gives the returned child its first pass.
Playlist* Playlist::SwitchToInsertedPlaylist(bool replaceThis) {
    if (m_insertedPlaylist.empty())
        return nullptr;
    std::string name = m_insertedPlaylist;
    // Emptied before the attempt, so a playlist that fails to load is not tried again on every
    // pass.
    m_insertedPlaylist.clear();
    // A playlist without a parent is not replaced even when it is about to end: the child takes it
    // as its parent and hands back to it.
    bool replacing = replaceThis && m_parent;
    auto* child = new Playlist(replacing ? m_parent : this);
    if (!child->Play(name.c_str(), m_insertedPlaylistPosition, 0, m_scheduleEntry, m_insertedPlaylistEndPosition)) {
        // It did not become the current playlist, so SetIdle has not queued it, and deleting it
        // here frees it exactly once.
        delete child;
        return nullptr;
    }
    // Only a child that plays takes this one's place; until then this one
    // stays the playlist its parent hands back to.
    if (replacing) {
        // The child serves the parent now. Without the link, nothing that still happens to this
        // playlist can hand back a second time.
        m_parent = nullptr;
        QueueForDeletion(this);
    }
    LogDebug(LOG_PLAYLIST, "Switching to inserted playlist '%s'\n", name.c_str());
    playlist = child;
    return child;
}

// Stops every playlist inserted below this one. If this one was interrupted by a second playlist
// and that by a third, the third stops and hands over to the second, which stops and hands over to
// this one, and the loop ends.
void Playlist::EndInsertedPlaylists() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    m_insertedPlaylist.clear();
    // Innermost first: each one that stops hands the global playlist to the
    // one it interrupted, which is then the next to stop, until this one.
    for (Playlist* current = playlist; current && current != this; current = playlist) {
        // The current playlist must descend from this one; a playlist of another chain is left
        // playing.
        bool ours = false;
        for (Playlist* ancestor = current->m_parent; ancestor && !ours; ancestor = ancestor->m_parent)
            ours = ancestor == this;
        if (!ours)
            return;
        current->m_resumeParent = false;
        current->m_insertedPlaylist.clear();
        current->StopNow(1);
        // Stopping hands over, so the loop always moves outwards.
        if (playlist == current)
            return;
    }
}

// Tells whether nothing would follow the current entry, so an inserted playlist may take this
// one's place. A repeating main section counts as going on, whatever the loop count says, and the
// lead-out ends with its last entry.
int Playlist::WillStopAfterCurrent() {
    if (!m_currentSection)
        return 1;
    if (m_sectionPosition + 1 < static_cast<int>(m_currentSection->size()))
        return 0;
    if (m_currentSection == &m_leadIn)
        return m_mainPlaylist.empty() && m_leadOut.empty();
    if (m_currentSection == &m_mainPlaylist)
        return m_repeat ? 0 : m_leadOut.empty();
    return 1;
}

// ---- Status ----------------------------------------------------------------

int Playlist::GetPosition() {
    // The position counts from 1 through all sections, and 0 means idle. With 2 lead-in entries,
    // the second main entry is 2 + 1 + 1 = 4. A start position is one less than this number.
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    if (m_currentState == "idle")
        return 0;
    if (m_currentSection == &m_leadIn)
        return m_sectionPosition + 1;
    if (m_currentSection == &m_mainPlaylist)
        return static_cast<int>(m_leadIn.size()) + m_sectionPosition + 1;
    if (m_currentSection == &m_leadOut)
        return static_cast<int>(m_leadIn.size() + m_mainPlaylist.size()) + m_sectionPosition + 1;
    return 0;
}

// Fills the same keys whether idle or playing, so readers need not test for them. The repeat mode
// is the text "0" when idle and a number while playing.
void Playlist::GetCurrentStatus(Json::Value& result) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    Json::Value& current = result["current_playlist"];
    PlaylistEntryBase* entry = CurrentEntry();
    if (m_currentState == "idle" || !m_currentSection || !entry) {
        result["repeat_mode"] = "0";
        current["description"] = "";
        current["playlist"] = "";
        current["type"] = "";
        current["count"] = "0";
        current["index"] = "0";
        result["current_sequence"] = "";
        result["current_song"] = "";
        result["seconds_played"] = "0";
        result["seconds_remaining"] = "0";
        result["time_elapsed"] = "00:00";
        result["time_remaining"] = "00:00";
        return;
    }

    result["repeat_mode"] = m_repeat;
    current["description"] = m_desc;
    current["count"] = std::to_string(GetSize());
    current["index"] = std::to_string(GetPosition());

    std::string name = m_name;
    // Folders and the extension are cut off for display: "shows/xmas.json" becomes "xmas". A
    // sequence keeps its ending, so "intro.fseq" stays as it is.
    size_t separator = name.find_last_of("/\\");
    if (separator != std::string::npos)
        name = name.substr(separator + 1);
    size_t dot = name.rfind('.');
    if (!endsWith(name, ".fseq") && dot != std::string::npos)
        name = name.substr(0, dot);
    current["playlist"] = name;
    // A dynamic entry reports the entry it plays in its place (documents never nest).
    auto* dynamicEntry = dynamic_cast<PlaylistEntryDynamic*>(entry);
    if (dynamicEntry && dynamicEntry->GetCurrentEntry())
        entry = dynamicEntry->GetCurrentEntry();
    current["type"] = entry->GetType();

    uint64_t elapsedMS = entry->GetElapsedMS();
    uint64_t lengthMS = entry->GetLengthInMS();
    int elapsed = static_cast<int>(elapsedMS / 1000);
    // An entry that overran its length has nothing left, not a wrapped-around lot.
    int remaining = static_cast<int>((lengthMS > elapsedMS ? lengthMS - elapsedMS : 0) / 1000);
    std::string sequenceName;
    std::string songName;
    // The entry's kind decides which names are reported: a sequence, a song, or both. Other kinds
    // leave the names empty and use the times computed above.
    if (auto* sequenceEntry = dynamic_cast<PlaylistEntrySequence*>(entry)) {
        sequenceName = sequenceEntry->GetSequenceName();
        // The sequence player's own clock replaces the entry's times when it exists.
        if (sequence) {
            elapsed = sequence->seqMSElapsed / 1000;
            remaining = sequence->seqMSRemaining / 1000;
        }
    } else if (auto* mediaEntry = dynamic_cast<PlaylistEntryMedia*>(entry)) {
        songName = mediaEntry->GetMediaName();
    } else if (auto* bothEntry = dynamic_cast<PlaylistEntryBoth*>(entry)) {
        sequenceName = bothEntry->GetSequenceName();
        songName = bothEntry->GetMediaName();
    }
    // A script's name is reported in the place of the sequence name, since the result has no field
    // of its own for it.
    if (auto* scriptEntry = dynamic_cast<PlaylistEntryScript*>(entry))
        sequenceName = scriptEntry->GetScriptName();
    Player::AddPlayingTimes(result, sequenceName, elapsed, remaining);
    result["current_song"] = songName;
}

// The array holds this playlist alone; the ones it interrupted are not listed. It is empty when
// idle.
Json::Value Playlist::GetMqttStatusJSON() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    Json::Value result;
    result["status"] = m_currentState;
    result["activePlaylists"] = Json::Value(Json::arrayValue);
    if (m_currentState == "idle")
        return result;
    Json::Value active;
    active["name"] = m_name;
    active["repeat"] = m_repeat;
    active["description"] = m_desc;
    active["currentItems"] = Json::Value(Json::arrayValue);
    if (PlaylistEntryBase* entry = CurrentEntry())
        active["currentItems"].append(entry->GetMqttStatus());
    result["activePlaylists"].append(active);
    return result;
}

// ---- Position arithmetic ---------------------------------------------------

PlaylistEntryBase* Playlist::EntryAt(int position) {
    // Searches by the stored index instead of computing a section and offset, because a shuffled
    // main section is no longer in index order.
    for (const Section* section : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (const auto& entry : *section) {
            if (entry->GetPlaylistIndex() == position)
                return entry.get();
        }
    }
    return nullptr;
}

// Finds the entry playing at a time from the start and reduces `ms` to the offset inside it. With
// lengths 10000, 0 and 5000, a time of 12000 gives index 2 and leaves 2000. Entries without a
// length are skipped, and a time on a boundary belongs to the later entry.
int Playlist::FindPosForMS(uint64_t& ms) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    for (const Section* section : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (const auto& entry : *section) {
            uint64_t length = entry->GetLengthInMS();
            if (length == 0)
                continue;
            if (ms < length)
                return entry->GetPlaylistIndex();
            ms -= length;
        }
    }
    // The time lies beyond the last entry, so the offset is cleared as well and -1 tells the
    // caller that no entry matches.
    ms = 0;
    return -1;
}

namespace {
// Adds up the first `count` entries; a count beyond the section stops at its end.
uint64_t SectionLengthInMS(const Playlist::Section& section, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count && i < section.size(); i++)
        total += section[i]->GetLengthInMS();
    return total;
}
}

// Time from the start of the playlist to now, with the current entry's index and offset as extra
// results. With a lead-in of 5000 and main entries of 10000 and 20000, being 3000 into the second
// gives 10000 + 3000 + 5000 = 18000. Completed loops are not counted. When idle the results are 0,
// -1 and 0.
uint64_t Playlist::GetCurrentPosInMS(int& position, uint64_t& offset) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    position = -1;
    offset = 0;
    PlaylistEntryBase* entry = CurrentEntry();
    if (m_currentState == "idle" || !m_currentSection || !entry)
        return 0;
    uint64_t total = SectionLengthInMS(*m_currentSection, static_cast<size_t>(m_sectionPosition));
    position = entry->GetPlaylistIndex();
    offset = entry->GetElapsedMS();
    total += offset;
    if (m_currentSection == &m_leadIn)
        return total;
    total += SectionLengthInMS(m_leadIn, m_leadIn.size());
    if (m_currentSection == &m_leadOut)
        total += SectionLengthInMS(m_mainPlaylist, m_mainPlaylist.size());
    return total;
}

uint64_t Playlist::GetCurrentPosInMS() {
    int position;
    uint64_t offset;
    return GetCurrentPosInMS(position, offset);
}

// The reverse of FindPosForMS: adds the lengths of the entries before the one with this index. An
// index that does not exist gives the length of the whole playlist.
uint64_t Playlist::GetPosStartInMS(int position) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    uint64_t total = 0;
    for (const Section* section : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (const auto& entry : *section) {
            if (entry->GetPlaylistIndex() == position)
                return total;
            total += entry->GetLengthInMS();
        }
    }
    return total;
}

// Sets only the names that the entry has, so callers should pass in empty strings. An unknown
// position gives a null entry, every cast then fails, and nothing is changed.
void Playlist::GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    PlaylistEntryBase* entry = EntryAt(position);
    if (auto* sequenceEntry = dynamic_cast<PlaylistEntrySequence*>(entry)) {
        sequenceName = sequenceEntry->GetSequenceName();
    } else if (auto* mediaEntry = dynamic_cast<PlaylistEntryMedia*>(entry)) {
        mediaName = mediaEntry->GetMediaName();
    } else if (auto* bothEntry = dynamic_cast<PlaylistEntryBoth*>(entry)) {
        sequenceName = bothEntry->GetSequenceName();
        mediaName = bothEntry->GetMediaName();
    }
}

std::string Playlist::ReplaceMatches(std::string text) {
    LogDebug(LOG_PLAYLIST, "In: '%s'\n", text.c_str());
    LogDebug(LOG_PLAYLIST, "Out: '%s'\n", text.c_str());
    return text;
}

Json::Value Playlist::GetCurrentEntry() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    PlaylistEntryBase* entry = CurrentEntry();
    if (m_currentState == "idle" || !entry)
        return Json::Value();
    return entry->GetConfig();
}

// A snapshot for plugins and status calls, without the lists of entries. When idle the settings
// read as empty or 0, although some members still hold values from the last playlist.
Json::Value Playlist::GetInfo() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    Json::Value result;
    bool idle = m_currentState == "idle";
    result["currentState"] = m_currentState;
    result["name"] = idle ? "" : m_name;
    result["desc"] = idle ? "" : m_desc;
    result["repeat"] = idle ? 0 : m_repeat;
    result["loop"] = idle ? 0 : m_loop;
    result["loopCount"] = idle ? 0 : m_loopCount;
    result["random"] = idle ? 0 : m_random;
    result["blankBetweenSequences"] = idle ? 0 : m_blankBetweenSequences;
    result["blankBetweenIterations"] = idle ? 0 : m_blankBetweenIterations;
    result["blankAtEnd"] = idle ? 0 : m_blankAtEnd;
    result["size"] = GetSize();
    result["currentEntry"] = GetCurrentEntry();
    return result;
}

// GetInfo plus the entries of each section that has some, in the layout of a playlist file. Each
// call also refreshes the stored copy and its time stamp.
Json::Value Playlist::GetConfig() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    Json::Value result = GetInfo();
    const Section* sections[] = { &m_leadIn, &m_mainPlaylist, &m_leadOut };
    for (int i = 0; i < 3; i++) {
        if (sections[i]->empty())
            continue;
        Json::Value& entries = result[SECTION_KEYS[i]];
        for (const auto& entry : *sections[i])
            entries.append(entry->GetConfig());
    }
    time_t now = time(nullptr);
    result["configTime"] = static_cast<Json::UInt64>(now);
    // Overwrites the value from GetInfo, which is 0 while idle, with the one that was loaded.
    result["random"] = m_random;
    result["playlistInfo"] = *m_playlistInfo;
    *m_configuration = result;
    m_configTime = now;
    return result;
}

std::string Playlist::GetConfigStr() {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    return SaveJsonToString(GetConfig(), "");
}

// Expects the part of the topic after "playlist/" and returns whether it was understood.
// HandleCurrentMQTTMessage calls it with the playlist's lock held.
bool Playlist::MQTTHandler(std::string topic, std::string payload) {
    LogDebug(LOG_PLAYLIST, "Playlist::MQTTHandler('%s', '%s') while playing '%s'\n", topic.c_str(), payload.c_str(),
             m_name.c_str());
    size_t slash = topic.find('/');
    if (slash == std::string::npos) {
        LogWarn(LOG_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return false;
    }
    // Keeps the first slash, so "ALLPLAYLISTS/stop/now" gives "/stop/now". The commands below
    // compare this rest, while the deprecated ones compare the whole topic.
    std::string rest = topic.substr(slash);
    // Text that is no number becomes 0, which for the repeat command turns repeating off and for
    // the start position means the beginning.
    int number = static_cast<int>(strtol(payload.c_str(), nullptr, 10));

    if (topic == "ALLPLAYLISTS/stop/now" || rest == "/stop/now")
        StopNow(1);
    else if (topic == "ALLPLAYLISTS/stop/graceful" || rest == "/stop/graceful")
        StopGracefully(1, 0);
    else if (topic == "ALLPLAYLISTS/stop/afterloop" || rest == "/stop/afterloop")
        StopGracefully(1, 1);
    else if (rest == "/next")
        NextItem();
    else if (rest == "/prev")
        PrevItem();
    else if (rest == "/repeat")
        SetRepeat(number);
    else if (rest == "/startPosition")
        SetPosition(number);
    else if (topic == "name/set") {
        LogInfo(LOG_CONTROL, "playlist/%s is deprecated and will be removed in a future release\n", topic.c_str());
        Play(payload.c_str(), GetSectionPosition(), m_repeat, -1, -1);
    } else if (topic == "repeat/set") {
        LogInfo(LOG_PLAYLIST, "playlist/%s is deprecated and will be removed in a future release\n", topic.c_str());
        SetRepeat(number);
    } else if (topic == "sectionPosition/set") {
        LogInfo(LOG_PLAYLIST, "playlist/%s is deprecated and will be removed in a future release\n", topic.c_str());
        SetPosition(number);
    } else {
        LogWarn(LOG_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return false;
    }
    return true;
}

// The caller must keep the returned lock for as long as it uses a playlist taken from the global.
// It must not delete playlists itself meanwhile, as that needs the same mutex exclusively.
std::shared_lock<std::shared_mutex> Playlist::HoldOffDeletion() {
    return std::shared_lock<std::shared_mutex>(deletionLock);
}

bool Playlist::HandleCurrentMQTTMessage(const std::string& topic, const std::string& payload) {
    // Taken before the global is read, so the playlist found cannot be deleted before its lock is
    // held. Being declared first, it is also released last, after the playlist's own mutex has
    // been unlocked.
    auto noDeletion = HoldOffDeletion();
    Playlist* current = playlist;
    if (!current)
        return false;
    std::lock_guard<std::recursive_mutex> lock(*current->m_lock);
    return current->MQTTHandler(topic, payload);
}
