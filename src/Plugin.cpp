// The plug-in interfaces' base bodies and the plug-in settings file. The
// bodies live here, in the core library, so every plug-in shares one copy.

#include "Plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"

namespace NRPPlugins {

Plugin::Plugin(const std::string& pluginName) : name(pluginName) {
    reloadSettings();
}

Plugin::~Plugin() {
}

void Plugin::multiSyncData(const uint8_t* data, int length) {
}

// Blanks and double quotes at both ends go; the newline counts as a blank.
static std::string trimmed(const char* token) {
    const char* stripped = " \t\r\n\v\f\"";
    std::string text(token);
    size_t first = text.find_first_not_of(stripped);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(stripped) - first + 1);
}

void Plugin::reloadSettings() {
    settings.clear();
    std::string path = getNRPMediaDir("/config/plugin." + name);
    FILE* file = fopen(path.c_str(), "r");
    if (!file)
        return;
    char* line = nullptr;
    size_t capacity = 0;
    // Tokens are runs of text between equals signs: the first is the name,
    // the second (up to the next equals sign or the end of the line) the value.
    while (getline(&line, &capacity, file) != -1) {
        if (strlen(line) < 2)
            continue;
        char* rest = nullptr;
        const char* nameToken = strtok_r(line, "=", &rest);
        if (!nameToken)
            continue;
        std::string key = trimmed(nameToken);
        if (key.empty())
            continue;
        const char* valueToken = strtok_r(nullptr, "=", &rest);
        if (!valueToken) {
            fprintf(stderr, "Error tokenizing value for %s setting\n", key.c_str());
            continue;
        }
        settings[key] = trimmed(valueToken);
    }
    free(line);
    fclose(file);
}

PlaylistEventPlugin::~PlaylistEventPlugin() {
}

void PlaylistEventPlugin::eventCallback(const char* id, const char* impetus) {
}

void PlaylistEventPlugin::mediaCallback(const Json::Value& playlist, const MediaDetails& details) {
}

void PlaylistEventPlugin::playlistCallback(const Json::Value& playlist, const std::string& action,
                                           const std::string& section, int item) {
}

ChannelOutputPlugin::~ChannelOutputPlugin() {
}

ChannelOutput* ChannelOutputPlugin::createChannelOutput(unsigned int startChannel, unsigned int channelCount) {
    return nullptr;
}

ChannelDataPlugin::~ChannelDataPlugin() {
}

void ChannelDataPlugin::modifySequenceData(int32_t ms, uint8_t* seqData) {
}

void ChannelDataPlugin::modifyChannelData(int32_t ms, uint8_t* seqData) {
}

APIProviderPlugin::~APIProviderPlugin() {
}

void APIProviderPlugin::registerApis(httpserver::webserver* server) {
}

void APIProviderPlugin::unregisterApis(httpserver::webserver* server) {
}

void APIProviderPlugin::addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks) {
}

}
