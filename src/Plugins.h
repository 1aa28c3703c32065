#pragma once
// The plug-in host: loads user plug-ins and channel-output plug-ins, owns
// them, passes the daemon's events to them and closes their libraries last.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Json {
class Value;
}
namespace NRPPlugins {
class Plugin;
}
class MediaDetails;
namespace httpserver {
class webserver;
}

class PluginManager {
public:
    static PluginManager INSTANCE;

    // Runs before the channel outputs are set up.
    void init();
    // Loads the plug-ins of the media directory's plugins folder.
    void loadUserPlugins();
    // Deletes every plug-in, last added first, then closes the libraries they came from.
    void Cleanup();
    // Lets plug-ins add their descriptors and callbacks to the main loop's map.
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
    // Let plug-ins add their HTTP resources to the API server, and take them away.
    void registerApis(httpserver::webserver* server);
    void unregisterApis(httpserver::webserver* server);

    // The loaded plug-in called `name`; otherwise the plug-in made by the
    // library "lib" + `libraryName` (or `name` when empty) + ".so", opened by
    // bare file name so the dynamic loader's search path finds it. Null, with
    // an error line, when neither exists.
    NRPPlugins::Plugin* findPlugin(const std::string& name, const std::string& libraryName = "");
    // The plug-in made by the library's createPlugin, or null.
    NRPPlugins::Plugin* loadSHLIBPlugin(const std::string& library);
    // Files a plug-in; the host owns it from now on.
    void addPlugin(NRPPlugins::Plugin* plugin);
    bool hasPlugins() const { return !plugins.empty(); }

    // Playlist events for the plug-ins that follow playlists: `action` is
    // "start", "playing" or "stop"; `info` is the playlist's information.
    void playlistCallback(const Json::Value& info, const std::string& action, const std::string& section,
                          int position);
    void mediaCallback(const Json::Value& info, const MediaDetails& details);
    // Let the channel-data plug-ins change a frame being composed: once the
    // sequence's own data is in, and again after every overlay.
    void modifySequenceData(int mediaMS, uint8_t* channelData);
    void modifyChannelData(int mediaMS, uint8_t* channelData);

private:
    PluginManager() = default;
    ~PluginManager();

    std::vector<NRPPlugins::Plugin*> plugins;
    // One handle per plug-in made from a library, in opening order.
    std::vector<void*> libraryHandles;
};
