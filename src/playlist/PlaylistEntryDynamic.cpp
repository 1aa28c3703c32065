// The dynamic entry: reads a small playlist document when it starts, builds
// the entries it lists and plays them in its own place, asking its source
// again after the last one when it drains a queue.

#include "PlaylistEntryDynamic.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <json/json.h>

#include "Player.h"
#include "common.h"
#include "log.h"

#include "Playlist.h"

namespace {

// In seconds, for one whole transfer. Transfers run inside the caller's StartPlaying() or Prep(),
// and a plug-in start can make three of them (prepare, load, started), so a silent source may hold
// the caller for several times this long.
constexpr long TIMEOUT = 5;

// A document may be served by anyone who can answer plain HTTP, so it may
// only list what a playlist file could, and nothing that holds further
// documents or playlists.
const std::set<std::string> DOCUMENT_KINDS = { "both",  "command", "effect",   "media", "pause",
                                               "remap", "script",  "sequence", "url" };

// The section keys a document's entries may stand under; the first present wins.
const char* const DOCUMENT_KEYS[] = { "mainPlaylist", "leadIn", "leadOut", "playlistEntries" };

// Keeps the log short when a document is large.
constexpr size_t LOGGED_DOCUMENT = 4096;

// One to five digits. They are passed on as unsigned char because isdigit() is undefined for
// negative values.
bool isPort(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return isdigit(c); });
}

// A host name, IPv4 address or bracketed IPv6 address with an optional
// port: the plug-in host goes into a URL and must not reach its user, path
// or query.
bool isUrlHost(const std::string& host) {
    // For "[::1]:8080" the bracket closes at position 4, the address checked is "::1" and the rest
    // is ":8080". After the bracket only nothing or a colon with a port is accepted.
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        in6_addr address;
        std::string rest = host.substr(close + 1);
        return inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &address) == 1 &&
               (rest.empty() || (rest[0] == ':' && isPort(rest.substr(1))));
    }
    std::string name = host;
    // Everything after the first colon must be a port, so an IPv6 address without brackets is
    // refused here, as its remainder contains further colons.
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        if (!isPort(host.substr(colon + 1)))
            return false;
        name = host.substr(0, colon);
    }
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return isalnum(c) || c == '.' || c == '-';
    });
}

} // namespace

PlaylistEntryDynamic::PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "dynamic";
    LogDebug(LOG_PLAYLIST, "PlaylistEntryDynamic::PlaylistEntryDynamic()\n");
}

// ClearPlaylistEntries() only moves the entries to the retired list; clearing that list is what
// destroys them.
PlaylistEntryDynamic::~PlaylistEntryDynamic() {
    ClearPlaylistEntries();
    m_retiredEntries.clear();
}

// The sub-type decides which key fills m_data: a path, a URL or a plug-in name. The transfer
// handle is created only for the two sources that use HTTP, so it stays null for the others.
int PlaylistEntryDynamic::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryDynamic::Init()\n");
    m_subType = ConfigText(config["subType"]);
    m_drainQueue = ConfigInt(config["drainQueue"]);
    if (config.isMember("pluginHost"))
        m_pluginHost = ConfigText(config["pluginHost"]);
    if (m_subType == "file")
        m_data = ConfigText(config["dataFile"]);
    else if (m_subType == "url")
        m_data = ConfigText(config["url"]);
    else if (m_subType == "plugin")
        m_data = ConfigText(config["pluginName"]);

    if (m_subType == "url" || m_subType == "plugin") {
        // An empty host passes because PluginUrl() then uses the local machine.
        if (m_subType == "plugin" && !m_pluginHost.empty() && !isUrlHost(m_pluginHost)) {
            LogErr(LOG_PLAYLIST, "Refusing plug-in host '%s': it must be a host name or address, with a port or not\n",
                   ShortForLog(m_pluginHost).c_str());
            return 0;
        }
        m_transfer = std::make_unique<PlaylistTransfer>();
        if (!m_transfer->Open())
            return 0;
        // Cookies the source sets are kept for the handle's life and sent back.
        CURLcode status = curl_easy_setopt(m_transfer->Handle(), CURLOPT_COOKIEFILE, "");
        if (status != CURLE_OK) {
            LogErr(LOG_PLAYLIST, "curl_easy_setopt() Error initializing cookie jar: %s\n", curl_easy_strerror(status));
            return 0;
        }
        status = curl_easy_setopt(m_transfer->Handle(), CURLOPT_TIMEOUT, TIMEOUT);
        if (status != CURLE_OK) {
            LogErr(LOG_PLAYLIST, "curl_easy_setopt() Error setting timeout: %s\n", curl_easy_strerror(status));
            return 0;
        }
    }
    return PlaylistEntryBase::Init(config);
}

// Reads the document, starts its first entry and then tells the source about it. Process() calls
// this again to drain a queue, so each call must be able to replace the list of the previous one.
int PlaylistEntryDynamic::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryDynamic::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // Skipped when Prep() has already run for this start, so that a plug-in is not asked to
    // prepare the same item twice.
    if (!m_isPrepped && !Prep()) {
        FinishPlay();
        return 0;
    }

    bool read = false;
    if (m_subType == "command")
        read = ReadFromCommand();
    else if (m_subType == "file")
        read = ReadFromFile();
    else if (m_subType == "plugin")
        read = ReadFromPlugin();
    else if (m_subType == "url")
        read = ReadFromURL(m_data);
    PlaylistEntryBase* first = GetCurrentEntry();
    // Both are checked: a read that fails before ReadFromString() clears the list, such as a
    // failed transfer, leaves the previous entries in place, and `first` would then point to an
    // entry that has already played.
    if (!read || !first) {
        FinishPlay();
        return 0;
    }

    // The preparation is used up; the next start has to prepare its own item.
    m_isPrepped = 0;
    first->StartPlaying();
    // Sent after the first entry was started. The answer is not checked, so a plug-in that misses
    // this notice does not stop the playing.
    Started();
    return PlaylistEntryBase::StartPlaying();
}

// For a plug-in the source is asked to prepare first; if that request fails, the base class is not
// called and StartPlaying() gives up.
int PlaylistEntryDynamic::Prep() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryDynamic::Prep()\n");
    if (m_subType == "plugin" && !PrepPlugin())
        return 0;
    return PlaylistEntryBase::Prep();
}

// Each pass runs the current entry and, once it is no longer playing, does one of three things:
// starts the next entry, asks the source again, or finishes.
int PlaylistEntryDynamic::Process() {
    // Entries replaced during an earlier pass are destroyed here, when no call on them is under
    // way from this method. Draining swaps the list while `current` still points into the old one,
    // so destroying them at once would leave that pointer dangling.
    m_retiredEntries.clear();
    PlaylistEntryBase* current = GetCurrentEntry();
    if (!current)
        return 0;
    if (current->IsPlaying() && !current->IsPaused())
        current->Process();
    // An entry that never got to play counts as done, so it cannot hold the
    // playlist up.
    if (current->IsPlaying())
        return 1;

    // Without a playlist the entry behaves as if one were playing normally. On either gentle stop
    // the current entry has played to its end, and the rest of the list and the queue are dropped.
    int status = m_parentPlaylist ? m_parentPlaylist->getPlaylistStatus() : PLAYLIST_PLAYING;
    if (status == PLAYLIST_STOPPING_GRACEFULLY || status == PLAYLIST_STOPPING_AFTER_LOOP) {
        FinishPlay();
        return 1;
    }
    // The size is cast to int because m_currentEntry is signed and can be -1; compared unsigned,
    // that would turn into a huge number.
    if (m_currentEntry + 1 < static_cast<int>(m_entries.size())) {
        m_currentEntry++;
        m_entries[m_currentEntry]->StartPlaying();
        return 1;
    }
    // With draining on, the source is read anew and a fresh list replaces this one. When the
    // source has nothing more, StartPlaying() calls FinishPlay() itself, which ends the cycle.
    if (m_drainQueue)
        StartPlaying();
    else
        FinishPlay();
    return 1;
}

// The entry stops with the entry it plays: left playing, it would start the
// next one on the following pass.
int PlaylistEntryDynamic::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryDynamic::Stop()\n");
    if (PlaylistEntryBase* current = GetCurrentEntry()) {
        current->Stop();
        FinishPlay();
        return 1;
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryDynamic::Dump() {
    LogDebug(LOG_PLAYLIST, "SubType    : %s\n", m_subType.c_str());
    LogDebug(LOG_PLAYLIST, "Data       : %s\n", urlForLog(m_data).c_str());
    LogDebug(LOG_PLAYLIST, "Drain Queue: %d\n", m_drainQueue);
    LogDebug(LOG_PLAYLIST, "Plugin Host: %s\n", m_pluginHost.c_str());
}

// The source is reported as "data" and also under the key that Init() reads for its sub-type.
// "dynamic" holds the current entry's configuration whether or not that entry is still playing.
Json::Value PlaylistEntryDynamic::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["subType"] = m_subType;
    result["data"] = m_data;
    if (m_subType == "file") {
        result["dataFile"] = m_data;
    } else if (m_subType == "plugin") {
        result["pluginName"] = m_data;
        result["pluginHost"] = m_pluginHost;
    } else if (m_subType == "url") {
        result["url"] = m_data;
    }
    result["drainQueue"] = m_drainQueue;
    if (PlaylistEntryBase* current = GetCurrentEntry())
        result["dynamic"] = current->GetConfig();
    return result;
}

// Null before the first successful read and after a list was refused. The entry stays owned by
// this object, so callers must not delete it.
PlaylistEntryBase* PlaylistEntryDynamic::GetCurrentEntry() {
    if (m_currentEntry < 0 || m_currentEntry >= static_cast<int>(m_entries.size()))
        return nullptr;
    return m_entries[m_currentEntry].get();
}

// Moves the entries aside instead of destroying them, because this can run below Process() while
// it still holds a pointer to one. The index is reset so that GetCurrentEntry() returns null until
// a new list is complete.
void PlaylistEntryDynamic::ClearPlaylistEntries() {
    while (!m_entries.empty()) {
        m_retiredEntries.push_back(std::move(m_entries.back()));
        m_entries.pop_back();
    }
    m_currentEntry = -1;
}

bool PlaylistEntryDynamic::ReadFromFile() {
    LogDebug(LOG_PLAYLIST, "ReadFromFile: %s\n", m_data.c_str());
    if (!FileExists(m_data)) {
        LogErr(LOG_PLAYLIST, "Filename %s does not exist\n", m_data.c_str());
        return false;
    }
    std::string text;
    if (!ReadFileContents(m_data, text))
        return false;
    return ReadFromString(text);
}

bool PlaylistEntryDynamic::ReadFromURL(const std::string& url) {
    LogDebug(LOG_PLAYLIST, "ReadFromURL: %s\n", urlForLog(url).c_str());
    if (!m_transfer) {
        LogErr(LOG_PLAYLIST, "m_curl is null\n");
        return false;
    }
    if (!m_transfer->SetUrl(url))
        return false;
    // The transfer completes before this returns, so Answer() holds the reply to this request.
    CURLcode status = static_cast<CURLcode>(m_transfer->Perform());
    if (status != CURLE_OK) {
        LogErr(LOG_PLAYLIST, "curl_easy_perform() failed: %s\n", curl_easy_strerror(status));
        return false;
    }
    return ReadFromString(m_transfer->Answer());
}

bool PlaylistEntryDynamic::ReadFromPlugin() {
    LogDebug(LOG_PLAYLIST, "ReadFromPlugin: %s\n", m_data.c_str());
    return ReadFromURL(PluginUrl("loadNextItem"));
}

bool PlaylistEntryDynamic::ReadFromCommand() {
    LogDebug(LOG_PLAYLIST, "ReadFromCommand: %s\n", m_data.c_str());
    return false;
}

// Accepts a document as a whole or not at all: one entry that is unknown or fails its Init()
// discards those built before it.
bool PlaylistEntryDynamic::ReadFromString(const std::string& text) {
    LogDebug(LOG_PLAYLIST, "ReadFromString(): String:\n%s\n", ShortForLog(text, LOGGED_DOCUMENT).c_str());
    if (text.empty()) {
        LogDebug(LOG_PLAYLIST, "Empty string in ReadFromString()\n");
        return false;
    }
    Json::Value root;
    if (!LoadJsonFromString(text, root) || !root.isObject()) {
        LogErr(LOG_PLAYLIST, "Error parsing JSON: %s\n", ShortForLog(text).c_str());
        return false;
    }

    // Cleared only after the text has parsed to an object, so empty or broken text leaves the
    // previous entries where they were.
    ClearPlaylistEntries();
    const Json::Value* list = nullptr;
    for (const char* key : DOCUMENT_KEYS) {
        if (root.isMember(key)) {
            // The choice rests on presence alone: an empty "mainPlaylist" still wins over a filled
            // "leadIn", and the document then fails for having no entries.
            list = &root[key];
            break;
        }
    }
    if (!list)
        return false;
    if (!list->isArray()) {
        LogErr(LOG_PLAYLIST, "Error, playlist entries in dynamic data are not a list\n");
        return false;
    }

    for (const Json::Value& element : *list) {
        std::string type = element.isObject() ? ConfigText(element["type"]) : "";
        std::unique_ptr<PlaylistEntryBase> entry;
        // The kind is checked before MakeEntry() is called, so a kind outside the set is never
        // built. An element that is not an object has an empty type and is refused the same way.
        if (DOCUMENT_KINDS.count(type) && m_parentPlaylist)
            entry.reset(m_parentPlaylist->MakeEntry(type));
        if (!entry) {
            LogErr(LOG_PLAYLIST, "Invalid Playlist Entry Type: %s\n", ShortForLog(type).c_str());
            ClearPlaylistEntries();
            return false;
        }
        // Init() takes a changeable reference while the document is read as const, so each entry
        // gets its own copy.
        Json::Value config = element;
        if (!entry->Init(config)) {
            LogErr(LOG_PLAYLIST, "Error initializing %s Playlist Entry\n", type.c_str());
            ClearPlaylistEntries();
            return false;
        }
        m_entries.push_back(std::move(entry));
    }
    if (m_entries.empty()) {
        LogErr(LOG_PLAYLIST, "Error, no valid playlistEntries in dynamic data!\n");
        return false;
    }
    // Set only once every entry is built and initialized, so a current entry never belongs to a
    // half-read list.
    m_currentEntry = 0;
    return true;
}

std::string PlaylistEntryDynamic::PluginUrl(const char* command) {
    // The plug-in name stays one query value whatever it holds.
    std::string name;
    // Escaping turns a name like "a&b=c" into "a%26b%3Dc", so it cannot add parameters of its own.
    // The buffer belongs to curl and must go back through curl_free(). The command is inserted as
    // it is, since the callers pass fixed words.
    if (char* escaped = curl_easy_escape(nullptr, m_data.c_str(), static_cast<int>(m_data.size()))) {
        name = escaped;
        curl_free(escaped);
    }
    return "http://" + (m_pluginHost.empty() ? std::string("127.0.0.1") : m_pluginHost) +
           "/plugin.php?plugin=" + name + "&page=playlistCallback.php&nopage=1&command=" + command;
}

// Only the success of the transfer counts here; unlike for "loadNextItem", the answer's text is
// not read.
bool PlaylistEntryDynamic::RequestPluginStep(const char* command) {
    if (!m_transfer) {
        LogErr(LOG_PLAYLIST, "m_curl is null\n");
        return false;
    }
    if (!m_transfer->SetUrl(PluginUrl(command)))
        return false;
    CURLcode status = static_cast<CURLcode>(m_transfer->Perform());
    if (status != CURLE_OK) {
        LogErr(LOG_PLAYLIST, "curl_easy_perform returned an error: %d\n", status);
        return false;
    }
    return true;
}

bool PlaylistEntryDynamic::PrepPlugin() {
    LogDebug(LOG_PLAYLIST, "URL: %s\n", PluginUrl("prepNextItem").c_str());
    return RequestPluginStep("prepNextItem");
}

bool PlaylistEntryDynamic::StartedPlugin() {
    return RequestPluginStep("startedNextItem");
}

// Only a plug-in is told that its item started; the other sources count as successful without a
// request.
bool PlaylistEntryDynamic::Started() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryDynamic::Started()\n");
    if (m_subType == "plugin")
        return StartedPlugin();
    return true;
}
