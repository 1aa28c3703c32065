#pragma once
// The plug-in host: loads user plug-ins and channel-output plug-ins, owns
// them, passes the daemon's events to them and closes their libraries last.

#include <functional>
#include <map>

class PluginManager {
public:
    static PluginManager INSTANCE;

    // Runs before the channel outputs are set up.
    void init();
    // Loads the plug-ins of the media directory's plugins folder.
    void loadUserPlugins();
    // Deletes every plug-in, then closes the libraries they came from.
    void Cleanup();
    // Lets plug-ins add their descriptors and callbacks to the main loop's map.
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);

private:
    PluginManager() = default;
    ~PluginManager();
};
