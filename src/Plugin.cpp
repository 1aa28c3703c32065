// The plug-in interfaces' base bodies and the plug-in settings file. The
// bodies live here, in the core library, so every plug-in shares one copy.

#include "Plugin.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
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
static std::string trimmed(const std::string& text) {
    const char* stripped = " \t\r\n\v\f\"";
    size_t first = text.find_first_not_of(stripped);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(stripped) - first + 1);
}

void Plugin::reloadSettings() {
    settings.clear();
    std::string contents;
    // A regular file of bounded size only: a FIFO planted there would stall
    // the daemon's start.
    if (!ReadFileContents(getNRPMediaDir("/config/plugin." + name), contents))
        return;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        end = end == std::string::npos ? contents.size() : end + 1;
        // A line with its newline: shorter than 2, it cannot hold a setting.
        std::string line = contents.substr(start, end - start);
        start = end;
        if (line.size() < 2)
            continue;
        // Tokens are runs of text between equals signs: the first is the name,
        // the second (up to the next equals sign or the end of the line) the value.
        std::vector<std::string> tokens;
        for (const std::string& piece : split(line, '=')) {
            if (!piece.empty())
                tokens.push_back(piece);
        }
        if (tokens.empty())
            continue;
        std::string key = trimmed(tokens[0]);
        if (key.empty())
            continue;
        if (tokens.size() < 2) {
            fprintf(stderr, "Error tokenizing value for %s setting\n", key.c_str());
            continue;
        }
        settings[key] = trimmed(tokens[1]);
    }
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
