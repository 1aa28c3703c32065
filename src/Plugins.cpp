// The plug-in host. Channel-output plug-ins are loaded from shared libraries
// on request; user plug-ins from the plugins folder are not loaded yet.

#include "Plugins.h"

#include <dlfcn.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"

PluginManager PluginManager::INSTANCE;

extern "C" {
typedef NRPPlugins::Plugin* (*CreatePluginFunction)();
}

PluginManager::~PluginManager() {
    Cleanup();
}

void PluginManager::init() {
}

void PluginManager::loadUserPlugins() {
}

void PluginManager::Cleanup() {
    while (!plugins.empty()) {
        delete plugins.back();
        plugins.pop_back();
    }
    for (void* handle : libraryHandles)
        dlclose(handle);
    libraryHandles.clear();
}

void PluginManager::addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks) {
}

void PluginManager::registerApis(httpserver::webserver* server) {
}

void PluginManager::unregisterApis(httpserver::webserver* server) {
}

void PluginManager::playlistCallback(const Json::Value& info, const std::string& action, const std::string& section,
                                     int position) {
}

void PluginManager::mediaCallback(const Json::Value& info, const MediaDetails& details) {
}

void PluginManager::modifySequenceData(int mediaMS, uint8_t* channelData) {
}

void PluginManager::multiSyncData(const std::string& name, const uint8_t* data, int length) {
    for (NRPPlugins::Plugin* plugin : plugins) {
        if (plugin->getName() == name)
            plugin->multiSyncData(data, length);
    }
}

void PluginManager::modifyChannelData(int mediaMS, uint8_t* channelData) {
}

void PluginManager::addPlugin(NRPPlugins::Plugin* plugin) {
    plugins.push_back(plugin);
}

NRPPlugins::Plugin* PluginManager::loadSHLIBPlugin(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW);
    if (!handle)
        return nullptr;
    auto create = reinterpret_cast<CreatePluginFunction>(dlsym(handle, "createPlugin"));
    if (!create) {
        LogErr(LOG_PLUGIN, "Failed to find  createPlugin() function in shlib %s\n", library.c_str());
        dlclose(handle);
        return nullptr;
    }
    NRPPlugins::Plugin* plugin = create();
    if (!plugin) {
        LogErr(LOG_PLUGIN, "Failed to create plugin from shlib %s\n", library.c_str());
        dlclose(handle);
        return nullptr;
    }
    libraryHandles.push_back(handle);
    addPlugin(plugin);
    return plugin;
}

// The folder nrpcore was loaded from, where an installation keeps its
// channel-output plug-ins; empty when the loader cannot say.
static std::string coreLibraryFolder() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&coreLibraryFolder), &info) || !info.dli_fname)
        return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

NRPPlugins::Plugin* PluginManager::findPlugin(const std::string& name, const std::string& libraryName) {
    for (NRPPlugins::Plugin* plugin : plugins) {
        if (plugin->getName() == name)
            return plugin;
    }
    std::string library = "lib" + (libraryName.empty() ? name : libraryName) + ".so";
    // The installation's own plug-ins lie beside nrpcore and come first. That
    // folder is searched here rather than through a run path of nrpcore: a
    // dlopen wrapped by another library (a sanitizer's, for one) counts as
    // that library's call and never sees nrpcore's run path. Any other
    // library is opened by bare name from the loader's search path.
    std::string besideCore = coreLibraryFolder() + "/" + library;
    bool bare = library.find('/') != std::string::npos || !FileExists(besideCore);
    if (NRPPlugins::Plugin* plugin = loadSHLIBPlugin(bare ? library : besideCore))
        return plugin;
    const char* error = dlerror();
    LogErr(LOG_PLUGIN, "Failed to load plugin: %s     Error: %s\n", library.c_str(), error ? error : "none");
    return nullptr;
}
