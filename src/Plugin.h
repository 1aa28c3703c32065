#pragma once
// The plug-in interfaces. A plug-in library exports
//     extern "C" NRPPlugins::Plugin* createPlugin();
// returning a new object derived from NRPPlugins::Plugin (first base) and
// from the capability interfaces it offers. The daemon owns the object,
// deletes it at shutdown and only then closes the library.
//
// Third parties build against this header: keep it small and its classes'
// layouts stable.

#include <cstdint>
#include <map>
#include <string>

class ChannelOutput;

namespace NRPPlugins {

// Every plug-in: a name, and the settings read from the media directory's
// config/plugin.<name> file.
class Plugin {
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

// A plug-in that makes channel outputs.
class ChannelOutputPlugin {
public:
    virtual ~ChannelOutputPlugin();

    // A new output for the block of `channelCount` channels from the 0-based
    // `startChannel`, owned by the caller; none by default.
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount);
};

}
