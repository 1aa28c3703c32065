#pragma once
// The plug-in host: loads user plug-ins and channel-output plug-ins, owns
// them, passes the daemon's events to them and closes their libraries last.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Json {
class Value;
}
namespace NRPPlugins {
class Plugin;
class PlaylistEventPlugin;
class ChannelOutputPlugin;
class ChannelDataPlugin;
class APIProviderPlugin;
}
class MediaDetails;
namespace httpserver {
class webserver;
}

// The dispatchers call every plug-in filed under the interface, in the order
// added; all but the playlist and media ones skip a plug-in that keeps the
// interface's base body for the operation. Playlist and media events are
// handed to the host's event thread, which delivers them in order: whoever
// reports them (often while holding the playlist's lock) never waits for a
// plug-in, or for the script it runs.
class PluginManager {
public:
    static PluginManager INSTANCE;

    // Runs before the channel outputs are set up; there is nothing to prepare.
    void init();
    // Loads every plug-in directory of the media directory's plugins folder
    // not loaded yet. Entries starting with a dot are skipped, and so is
    // anything but a directory unless it holds a file ".linkOK".
    void loadUserPlugins();
    // Loads the plug-in directory `name`: its commands, then what its
    // callbacks script answers to "--list" through the event script: "media",
    // "playlist" and "lifecycle" make a script plug-in; otherwise a word
    // starting with "c++" loads lib<name>.so from the directory, or the file
    // named after "c++:". The plug-in added, or null.
    NRPPlugins::Plugin* loadUserPlugin(const std::string& name);
    // Delivers the playlist and media events still waiting for a few seconds
    // at most (a callback script still running then is ended), deletes every
    // plug-in, last added first, then closes the libraries they came from;
    // afterwards nothing is dispatched to any plug-in.
    void Cleanup();
    // Lets plug-ins add their descriptors and callbacks to the main loop's map.
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
    // Let plug-ins add their HTTP resources to the API server, and take them away.
    void registerApis(httpserver::webserver* server);
    void unregisterApis(httpserver::webserver* server);

    // The loaded plug-in called `name`; otherwise the plug-in made by the
    // library "lib" + `libraryName` (or `name` when empty) + ".so", opened by
    // bare file name so the dynamic loader's search path finds it; otherwise
    // the user plug-in directory `name`. Null, with an error line, when none
    // makes it. A library whose plug-in carries another name is opened again
    // on every call.
    NRPPlugins::Plugin* findPlugin(const std::string& name, const std::string& libraryName = "");
    // The plug-in made by the library's createPlugin, or null.
    NRPPlugins::Plugin* loadSHLIBPlugin(const std::string& library);
    // Files a plug-in under each capability interface it implements; the
    // host owns it from now on.
    void addPlugin(NRPPlugins::Plugin* plugin);
    bool hasPlugins() const { return !plugins.empty(); }

    // Playlist events for the plug-ins that follow playlists: `action` is
    // "start", "playing" or "stop"; `info` is the playlist's information.
    void playlistCallback(const Json::Value& info, const std::string& action, const std::string& section,
                          int position);
    void mediaCallback(const Json::Value& info, const MediaDetails& details);
    // Returns once every playlist and media event reported so far has been
    // delivered.
    void WaitForEvents();
    // Let the channel-data plug-ins change a frame being composed: once the
    // sequence's own data is in, and again after the channel tester.
    void modifySequenceData(int mediaMS, uint8_t* channelData);
    // Data another player sent over MultiSync, for every plug-in called `name`.
    void multiSyncData(const std::string& name, const uint8_t* data, int length);
    void modifyChannelData(int mediaMS, uint8_t* channelData);

private:
    class EventThread;

    PluginManager();
    ~PluginManager();

    // Queues a delivery to the playlist-event plug-ins.
    void Post(std::function<void()> delivery);

    // The plug-in (owned) and its capability parts, in the order added.
    std::vector<NRPPlugins::Plugin*> plugins;
    std::vector<NRPPlugins::PlaylistEventPlugin*> playlistPlugins;
    std::vector<NRPPlugins::ChannelOutputPlugin*> outputPlugins;
    std::vector<NRPPlugins::ChannelDataPlugin*> dataPlugins;
    std::vector<NRPPlugins::APIProviderPlugin*> apiPlugins;
    // One handle per plug-in made from a library, in opening order.
    std::vector<void*> libraryHandles;
    // Plug-in directories already loaded, so none is loaded twice.
    std::set<std::string> loadedUserPlugins;
    std::unique_ptr<EventThread> events;
};
