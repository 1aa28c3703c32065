// The plug-in host. Channel-output plug-ins are loaded from shared libraries
// on request of the output set-up; user plug-ins come from the media
// directory's plugins folder, each asked through its callbacks script what it
// offers.

#include "Plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <json/json.h>

#include "Plugin.h"
#include "PluginOverrides.h"
#include "ScriptNRPPlugin.h"
#include "commands/ScriptCommand.h"
#include "common.h"
#include "log.h"
#include "mediadetails.h"
#include "scripts.h"
#include "settings.h"

namespace {
// Events wait here while a plug-in is slow; a plug-in that falls this far
// behind loses the newest ones rather than growing the queue without end.
constexpr size_t MAX_WAITING_EVENTS = 256;
// How long the host's stop lets the waiting events be delivered, then ends
// the callback scripts still running.
constexpr std::chrono::seconds STOP_WAIT(5);
}

// Delivers the playlist and media events, in the order they were reported,
// on a thread of its own that holds no lock of the daemon's while it calls a
// plug-in. Started by the first event, ended by Stop.
class PluginManager::EventThread {
public:
    ~EventThread() { Stop(ScriptClock::now()); }

    void Post(std::function<void()> delivery) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping)
            return;
        if (m_waiting.size() >= MAX_WAITING_EVENTS) {
            LogLimited(LOG_LEVEL_WARN, LOG_PLUGIN, "Plug-ins are %zu events behind; dropping a playlist event\n",
                       m_waiting.size());
            return;
        }
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Run(); });
                m_running = true;
            } catch (const std::system_error& error) {
                LogLimited(LOG_LEVEL_ERROR, LOG_PLUGIN, "Plug-in events are not delivered: %s\n",
                           threadErrorText(error));
                return;
            }
        }
        m_waiting.push_back(std::move(delivery));
        m_wake.notify_all();
    }

    void WaitUntilDelivered() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_idle.wait(lock, [this] { return !m_running || (m_waiting.empty() && !m_busy); });
    }

    // Delivers what waits until `deadline`, drops the rest and ends the thread;
    // a later event starts it again.
    void Stop(ScriptClock::time_point deadline) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
            m_deadline = deadline;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_waiting.empty())
            LogWarn(LOG_PLUGIN, "Stopping with %zu playlist or media events not delivered to plug-ins\n",
                    m_waiting.size());
        m_waiting.clear();
        m_stopping = false;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            if (m_waiting.empty() || (m_stopping && ScriptClock::now() >= m_deadline))
                break;
            std::function<void()> delivery = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_busy = true;
            lock.unlock();
            try {
                delivery();
            } catch (const std::exception& error) {
                LogErr(LOG_PLUGIN, "A plug-in failed to take a playlist event: %s\n", error.what());
            } catch (...) {
                LogErr(LOG_PLUGIN, "A plug-in failed to take a playlist event\n");
            }
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
        m_running = false;
        m_idle.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_waiting;
    std::thread m_thread;
    bool m_running = false;
    bool m_busy = false;
    bool m_stopping = false;
    ScriptClock::time_point m_deadline;
};

PluginManager PluginManager::INSTANCE;

extern "C" {
typedef NRPPlugins::Plugin* (*CreatePluginFunction)();
}

using NRPPlugins::overrides;

PluginManager::PluginManager() : events(std::make_unique<EventThread>()) {
}

PluginManager::~PluginManager() {
    Cleanup();
}

void PluginManager::init() {
}

void PluginManager::loadUserPlugins() {
    std::string folder = getNRPMediaDir("/plugins");
    DIR* directory = opendir(folder.c_str());
    if (!directory) {
        LogWarn(LOG_PLUGIN, "Couldn't open the directory %s: (%d): %s\n", folder.c_str(), errno, strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0)
            continue;
        // A link may lead anywhere; its owner says it leads to a plug-in by
        // placing ".linkOK" there.
        if (!S_ISDIR(info.st_mode) && !FileExists(path + "/.linkOK"))
            continue;
        names.push_back(name);
    }
    closedir(directory);
    for (const std::string& name : names) {
        if (!loadedUserPlugins.count(name))
            loadUserPlugin(name);
    }
}

constexpr size_t MAX_LIST_ANSWER = 4096;

// The callbacks script's answer to "--list", asked through the event script;
// empty when it could not be asked.
static std::string askCallbackTypes(const std::string& callbacksScript) {
    std::string eventScript = getNRPDDir("/scripts/eventScript");
    SpawnOptions options;
    options.program = eventScript;
    options.errorFd = STDERR_FILENO;
    int error = 0;
    std::string answer;
    // The answer is a short list of words; a script that prints on is
    // drained, not kept.
    if (!readProgramOutput({ "eventScript", callbacksScript, "--list" }, options, answer, MAX_LIST_ANSWER, error)) {
        if (processNotMade(error))
            LogErr(LOG_PLUGIN, "Failed to fork\n");
        else if (error == EMFILE || error == ENFILE)
            LogErr(LOG_PLUGIN, "Failed to make pipe\n");
        else
            LogErr(LOG_PLUGIN, "We failed to exec our callbacks query!  %s  %s %s --list\n", eventScript.c_str(),
                   "eventScript", callbacksScript.c_str());
        return "";
    }
    TrimWhiteSpace(answer);
    LogExcess(LOG_PLUGIN, "Callback output: (%s)\n", answer.c_str());
    return answer;
}

NRPPlugins::Plugin* PluginManager::loadUserPlugin(const std::string& name) {
    LogDebug(LOG_PLUGIN, "Found Plugin: (%s)\n", name.c_str());
    std::string folder = getNRPMediaDir("/plugins/" + name);
    std::string callbacksScript;
    if (FileExists(folder + "/callbacks")) {
        printf("Found callback with no extension");
        callbacksScript = folder + "/callbacks";
    } else {
        for (const char* extension : { ".sh", ".pl", ".py" }) {
            if (FileExists(folder + "/callbacks" + extension)) {
                callbacksScript = folder + "/callbacks" + extension;
                break;
            }
        }
    }
    LoadPluginCommands(name);
    if (callbacksScript.empty()) {
        LogExcess(LOG_PLUGIN, "No callbacks supported by plugin: '%s'\n", name.c_str());
        return nullptr;
    }
    LogDebug(LOG_PLUGIN, "Processing Callbacks (%s) for plugin: '%s'\n", callbacksScript.c_str(), name.c_str());
    auto* scripted = new ScriptNRPPlugin(name, callbacksScript, askCallbackTypes(callbacksScript));
    if (scripted->hasScriptCallbacks()) {
        loadedUserPlugins.insert(name);
        addPlugin(scripted);
        return scripted;
    }
    std::string library;
    for (const std::string& type : scripted->otherCallbackTypes()) {
        if (type.compare(0, 3, "c++") == 0) {
            library = folder + "/" + (type.size() > 3 && type[3] == ':' ? type.substr(4) : "lib" + name + ".so");
            break;
        }
    }
    delete scripted;
    if (library.empty())
        return nullptr;
    loadedUserPlugins.insert(name);
    return loadSHLIBPlugin(library);
}

void PluginManager::Cleanup() {
    ScriptClock::time_point deadline = ScriptClock::now() + STOP_WAIT;
    for (NRPPlugins::Plugin* plugin : plugins) {
        if (auto* scripted = dynamic_cast<ScriptNRPPlugin*>(plugin))
            scripted->EndScriptsBy(deadline);
    }
    events->Stop(deadline);
    while (!plugins.empty()) {
        delete plugins.back();
        plugins.pop_back();
    }
    playlistPlugins.clear();
    outputPlugins.clear();
    dataPlugins.clear();
    apiPlugins.clear();
    for (void* handle : libraryHandles)
        dlclose(handle);
    libraryHandles.clear();
    loadedUserPlugins.clear();
}

void PluginManager::addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks) {
    for (NRPPlugins::APIProviderPlugin* plugin : apiPlugins) {
        if (overrides(plugin, &NRPPlugins::APIProviderPlugin::addControlCallbacks))
            plugin->addControlCallbacks(callbacks);
    }
}

void PluginManager::registerApis(httpserver::webserver* server) {
    for (NRPPlugins::APIProviderPlugin* plugin : apiPlugins) {
        if (overrides(plugin, &NRPPlugins::APIProviderPlugin::registerApis))
            plugin->registerApis(server);
    }
}

void PluginManager::unregisterApis(httpserver::webserver* server) {
    for (NRPPlugins::APIProviderPlugin* plugin : apiPlugins) {
        if (overrides(plugin, &NRPPlugins::APIProviderPlugin::unregisterApis))
            plugin->unregisterApis(server);
    }
}

void PluginManager::Post(std::function<void()> delivery) {
    // Without plug-ins that follow playlists there is nothing to deliver, and
    // no thread to start.
    if (!playlistPlugins.empty())
        events->Post(std::move(delivery));
}

void PluginManager::playlistCallback(const Json::Value& info, const std::string& action, const std::string& section,
                                     int position) {
    Post([this, info, action, section, position] {
        for (NRPPlugins::PlaylistEventPlugin* plugin : playlistPlugins)
            plugin->playlistCallback(info, action, section, position);
    });
}

void PluginManager::mediaCallback(const Json::Value& info, const MediaDetails& details) {
    // A copy: the details of what plays now change with the next media.
    Post([this, info, details] {
        for (NRPPlugins::PlaylistEventPlugin* plugin : playlistPlugins)
            plugin->mediaCallback(info, details);
    });
}

void PluginManager::WaitForEvents() {
    events->WaitUntilDelivered();
}

void PluginManager::modifySequenceData(int mediaMS, uint8_t* channelData) {
    for (NRPPlugins::ChannelDataPlugin* plugin : dataPlugins) {
        if (overrides(plugin, &NRPPlugins::ChannelDataPlugin::modifySequenceData))
            plugin->modifySequenceData(mediaMS, channelData);
    }
}

void PluginManager::modifyChannelData(int mediaMS, uint8_t* channelData) {
    for (NRPPlugins::ChannelDataPlugin* plugin : dataPlugins) {
        if (overrides(plugin, &NRPPlugins::ChannelDataPlugin::modifyChannelData))
            plugin->modifyChannelData(mediaMS, channelData);
    }
}

void PluginManager::multiSyncData(const std::string& name, const uint8_t* data, int length) {
    for (NRPPlugins::Plugin* plugin : plugins) {
        if (plugin->getName() == name && overrides(plugin, &NRPPlugins::Plugin::multiSyncData))
            plugin->multiSyncData(data, length);
    }
}

void PluginManager::addPlugin(NRPPlugins::Plugin* plugin) {
    plugins.push_back(plugin);
    if (auto* part = dynamic_cast<NRPPlugins::PlaylistEventPlugin*>(plugin))
        playlistPlugins.push_back(part);
    if (auto* part = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(plugin))
        outputPlugins.push_back(part);
    if (auto* part = dynamic_cast<NRPPlugins::ChannelDataPlugin*>(plugin))
        dataPlugins.push_back(part);
    if (auto* part = dynamic_cast<NRPPlugins::APIProviderPlugin*>(plugin))
        apiPlugins.push_back(part);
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
    auto loaded = [&]() -> NRPPlugins::Plugin* {
        for (NRPPlugins::Plugin* plugin : plugins) {
            if (plugin->getName() == name)
                return plugin;
        }
        return nullptr;
    };
    if (NRPPlugins::Plugin* plugin = loaded())
        return plugin;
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
    // The loader's complaint is about the library, not the user plug-in.
    const char* loaderError = dlerror();
    std::string error = loaderError ? loaderError : "none";
    if (!name.empty() && name.find('/') == std::string::npos && !loadedUserPlugins.count(name) &&
        DirectoryExists(getNRPMediaDir("/plugins/" + name)))
        loadUserPlugin(name);
    if (NRPPlugins::Plugin* plugin = loaded())
        return plugin;
    LogErr(LOG_PLUGIN, "Failed to load plugin: %s     Error: %s\n", library.c_str(), error.c_str());
    return nullptr;
}
