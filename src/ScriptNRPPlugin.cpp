// The script plug-in. Each callback runs in a child process that the calling
// thread waits for, which keeps its events in order; the host calls the media
// and playlist callbacks from its own event thread, so no player or media
// code waits for them. Every wait has a bound.

#include "ScriptNRPPlugin.h"

#include <unistd.h>

#include <cstring>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "mediadetails.h"
#include "scripts.h"
#include "settings.h"

namespace {
// A media or playlist callback longer than this holds up the ones after it
// too long; it is ended.
constexpr std::chrono::seconds CALLBACK_LIMIT(30);
// What the "shutdown" lifecycle script gets while the daemon stops.
constexpr std::chrono::seconds SHUTDOWN_LIMIT(5);
}

ScriptNRPPlugin::ScriptNRPPlugin(const std::string& pluginName, const std::string& script, const std::string& answer)
    : NRPPlugins::Plugin(pluginName), callbacksScript(script) {
    // Blanks count as part of a word, so "media, playlist" names the media
    // callback and a type " playlist" that nothing runs.
    size_t start = 0;
    while (start < answer.size()) {
        size_t comma = answer.find(',', start);
        std::string word = answer.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? answer.size() : comma + 1;
        if (word == "media") {
            LogDebug(LOG_PLUGIN, "Plugin %s supports media callback.\n", name.c_str());
            hasMedia = true;
        } else if (word == "playlist") {
            LogDebug(LOG_PLUGIN, "Plugin %s supports playlist callback.\n", name.c_str());
            hasPlaylist = true;
        } else if (word == "lifecycle") {
            hasLifecycle = true;
        } else {
            otherTypes.push_back(word);
        }
    }
    lifecycleCallback("startup");
}

ScriptNRPPlugin::~ScriptNRPPlugin() {
    // The callbacks' stop limit has passed by now; "shutdown" has its own.
    stopBy = ScriptClock::time_point::max();
    if (hasLifecycle)
        runScript("lifecycle", "Lifecycle", { "shutdown" }, "shutdown", ScriptClock::now() + SHUTDOWN_LIMIT);
}

void ScriptNRPPlugin::mediaCallback(const Json::Value& playlist, const MediaDetails& details) {
    if (!hasMedia)
        return;
    std::string data = SaveJsonToString(MediaDocument(playlist, details), "");
    runScript("media", "Media", { "--data", data }, data, ScriptClock::now() + CALLBACK_LIMIT);
}

void ScriptNRPPlugin::playlistCallback(const Json::Value& playlist, const std::string& action,
                                       const std::string& section, int item) {
    if (!hasPlaylist)
        return;
    std::string data = SaveJsonToString(PlaylistDocument(playlist, action, section, item), "");
    runScript("playlist", "Playlist", { "--data", data }, data, ScriptClock::now() + CALLBACK_LIMIT);
}

void ScriptNRPPlugin::lifecycleCallback(const std::string& event) {
    // The daemon's start waits for "startup" as long as it runs.
    if (hasLifecycle)
        runScript("lifecycle", "Lifecycle", { event }, event, ScriptClock::time_point::max());
}

void ScriptNRPPlugin::runScript(const char* kind, const char* title, const std::vector<std::string>& arguments,
                                const std::string& data, std::chrono::steady_clock::time_point deadline) {
    // Everything is prepared and logged here: the child only executes.
    std::vector<std::string> command = { "eventScript", callbacksScript, "--type", kind };
    command.insert(command.end(), arguments.begin(), arguments.end());
    LogDebug(LOG_PLUGIN, "Child process, calling %s callback for %s : %s\n", name.c_str(), kind,
             callbacksScript.c_str());
    LogDebug(LOG_PLUGIN, "%s plugin data: %s\n", title, data.c_str());
    SpawnOptions options;
    options.program = getNRPDDir("/scripts/eventScript");
    options.outputFd = STDOUT_FILENO;
    options.errorFd = STDERR_FILENO;
    // So that ending a script that overstays also ends what it started.
    options.ownGroup = true;
    int error = 0;
    int child = startProgram(command, options, error);
    if (child < 0) {
        // Either way the show goes on without this callback.
        if (processNotMade(error))
            LogErr(LOG_PLUGIN, "Failed to fork\n");
        else
            LogErr(LOG_PLUGIN, "We failed to exec our %s callback!\n", kind);
        return;
    }
    LogExcess(LOG_PLUGIN, "%s parent process, resuming work.\n", title);
    WaitForScript(child, callbacksScript + " (" + kind + ")", deadline, &stopBy);
}

// Descriptions come from playlist files and peers: a member of the wrong
// shape reads as absent rather than throwing.
static const Json::Value& member(const Json::Value& object, const char* key) {
    static const Json::Value absent;
    if (!object.isObject())
        return absent;
    const Json::Value* found = object.find(key, key + strlen(key));
    return found ? *found : absent;
}

static std::string text(const Json::Value& value) {
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : "";
}

Json::Value ScriptNRPPlugin::MediaDocument(const Json::Value& playlist, const MediaDetails& details) {
    const Json::Value& entry = member(playlist, "currentEntry");
    const Json::Value& type = member(entry, "type");
    bool both = type.isString() && type.asString() == "both";
    Json::Value document(Json::objectValue);
    document["type"] = type;
    document["Sequence"] = both ? text(member(member(entry, "sequence"), "sequenceName")) : "";
    document["Media"] = both ? text(member(member(entry, "media"), "mediaFilename"))
                             : text(member(entry, "mediaFilename"));
    const std::pair<const char*, const std::string&> texts[] = {
        { "title", details.title },     { "artist", details.artist }, { "album", details.album },
        { "comment", details.comment }, { "genre", details.genre },
    };
    for (const auto& [key, value] : texts) {
        if (!value.empty())
            document[key] = value;
    }
    const std::pair<const char*, int> numbers[] = {
        { "year", details.year },       { "track", details.track },     { "length", details.length },
        { "seconds", details.seconds }, { "minutes", details.minutes }, { "bitrate", details.bitrate },
        { "sampleRate", details.sampleRate }, { "channels", details.channels },
    };
    for (const auto& [key, value] : numbers) {
        if (value != 0)
            document[key] = std::to_string(value);
    }
    return document;
}

Json::Value ScriptNRPPlugin::PlaylistDocument(const Json::Value& playlist, const std::string& action,
                                              const std::string& section, int item) {
    Json::Value document = playlist.isObject() ? playlist : Json::Value(Json::objectValue);
    document["Action"] = action;
    document["Section"] = section;
    document["Item"] = item;
    return document;
}
