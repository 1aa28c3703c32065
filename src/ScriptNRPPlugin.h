#pragma once
// A user plug-in served by a callbacks script instead of compiled code: the
// daemon runs the script through the installation's event script when media
// starts or stops, when a playlist changes state, and as it starts and stops.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Plugin.h"

class ScriptNRPPlugin : public NRPPlugins::Plugin, public NRPPlugins::PlaylistEventPlugin {
public:
    // `answer` is the script's comma-separated list of callback types:
    // "media", "playlist" and "lifecycle" are run here, any other word (blanks
    // are not trimmed) is kept for the host. A lifecycle script runs with
    // "startup" before the constructor returns.
    ScriptNRPPlugin(const std::string& name, const std::string& callbacksScript, const std::string& answer);
    // Runs the lifecycle script with "shutdown" first.
    ~ScriptNRPPlugin() override;

    void mediaCallback(const Json::Value& playlist, const MediaDetails& details) override;
    void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                          int item) override;
    void lifecycleCallback(const std::string& event);

    // The host is stopping: a callback script still running at `deadline`
    // is ended, and so is any started later.
    void EndScriptsBy(std::chrono::steady_clock::time_point deadline) { stopBy = deadline; }

    bool hasScriptCallbacks() const { return hasMedia || hasPlaylist || hasLifecycle; }
    const std::vector<std::string>& otherCallbackTypes() const { return otherTypes; }

    // What the media callback hands the script: the entry's type, its
    // sequence and media file names, and every tag and property that is set
    // (numbers as decimal text).
    static Json::Value MediaDocument(const Json::Value& playlist, const MediaDetails& details);
    // The playlist description with "Action", "Section" and "Item" set.
    static Json::Value PlaylistDocument(const Json::Value& playlist, const std::string& action,
                                        const std::string& section, int item);

private:
    // Runs the event script with the callbacks script, "--type", `kind` and
    // `arguments`, and waits for it until `deadline` (and the host's stop) at
    // most. `title` and `data` are for the log.
    void runScript(const char* kind, const char* title, const std::vector<std::string>& arguments,
                   const std::string& data, std::chrono::steady_clock::time_point deadline);

    std::string callbacksScript;
    bool hasMedia = false;
    bool hasPlaylist = false;
    bool hasLifecycle = false;
    std::vector<std::string> otherTypes;
    std::atomic<std::chrono::steady_clock::time_point> stopBy{ std::chrono::steady_clock::time_point::max() };
};
