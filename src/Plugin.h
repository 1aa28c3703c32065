#pragma once
// The plug-in interfaces. A plug-in library exports
//     extern "C" NRPPlugins::Plugin* createPlugin();
// returning a new object derived from NRPPlugins::Plugin (first base) and
// from the capability interfaces it offers. The daemon owns the object,
// deletes it at shutdown and only then closes the library.
//
// Third parties build against this header: keep it small and its classes'
// layouts stable. Every base body lives in nrpcore, out of line, so that each
// has one address across the daemon and every library: the host skips a
// plug-in whose operation is still the base body without calling it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// The interfaces' type information and base bodies must be the daemon's own
// even in a library built with hidden visibility, or a plug-in from it would
// not be recognised as offering its capabilities.
#define NRP_PLUGIN_API __attribute__((visibility("default")))

class ChannelOutput;
class MediaDetails;
namespace Json {
class Value;
}
namespace httpserver {
class webserver;
}

namespace NRPPlugins {

// Every plug-in: a name, and the settings read from the media directory's
// config/plugin.<name> file.
class NRP_PLUGIN_API Plugin {
public:
    explicit Plugin(const std::string& name);
    virtual ~Plugin();

    // Data another player sent this plug-in over MultiSync; ignored by default.
    virtual void multiSyncData(const uint8_t* data, int length);

    // Re-reads the settings file: "name = value" lines, blanks and double
    // quotes around both dropped, the last line for a name winning. A missing
    // file leaves no settings.
    void reloadSettings();

    const std::string& getName() const { return name; }
    const std::map<std::string, std::string>& getSettings() const { return settings; }

protected:
    std::string name;
    std::map<std::string, std::string> settings;
};

// A plug-in told about playlist and media events, on the thread that runs the
// player or media output; the daemon waits for each call.
class NRP_PLUGIN_API PlaylistEventPlugin {
public:
    virtual ~PlaylistEventPlugin();

    // Not called by the daemon.
    virtual void eventCallback(const char* id, const char* impetus);
    // Media starts or stops: `playlist` is the running playlist's description,
    // whose "currentEntry" is the entry that plays.
    virtual void mediaCallback(const Json::Value& playlist, const MediaDetails& details);
    // A playlist changes state: `action` is "start", "playing" or "stop".
    virtual void playlistCallback(const Json::Value& playlist, const std::string& action,
                                  const std::string& section, int item);
};

// A plug-in that makes channel outputs.
class NRP_PLUGIN_API ChannelOutputPlugin {
public:
    virtual ~ChannelOutputPlugin();

    // A new output for the block of `channelCount` channels from the 0-based
    // `startChannel`, owned by the caller; none by default.
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount);
};

// A plug-in that may change every frame in place, on the channel-output
// thread: it must finish well inside one frame.
class NRP_PLUGIN_API ChannelDataPlugin {
public:
    virtual ~ChannelDataPlugin();

    // Right after the frame's sequence data is in the buffer, before effects
    // and overlays.
    virtual void modifySequenceData(int32_t ms, uint8_t* seqData);
    // After the channel tester, just before the output processors.
    virtual void modifyChannelData(int32_t ms, uint8_t* seqData);
};

// A plug-in that adds HTTP resources and main-loop descriptors.
class NRP_PLUGIN_API APIProviderPlugin {
public:
    virtual ~APIProviderPlugin();

    virtual void registerApis(httpserver::webserver* server);
    virtual void unregisterApis(httpserver::webserver* server);
    // The main loop calls each added function with its descriptor when that
    // is readable; true asks for an output frame at once.
    virtual void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
};

}
