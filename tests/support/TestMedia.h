#pragma once
// Media the tests make with ffmpeg at run time, and the raw samples ffmpeg
// itself decodes a file to, for comparing a player's output with.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs ffmpeg with `args` (inputs, filters, codec) writing `path`.
inline bool makeMedia(const std::string& path, const std::string& args) {
    std::string command = "ffmpeg -nostdin -loglevel error -y " + args + " '" + path + "'";
    return std::system(command.c_str()) == 0;
}

inline std::vector<uint8_t> fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The file decoded to interleaved raw samples (`format` as ffmpeg names it,
// e.g. "s16le") at `rate` with `channels`; empty when ffmpeg fails.
inline std::vector<uint8_t> decodedSamples(const std::string& path, const std::string& format, int rate,
                                           int channels) {
    std::string raw = path + "." + format + ".raw";
    std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + path + "' -f " + format + " -ar " +
                          std::to_string(rate) + " -ac " + std::to_string(channels) + " '" + raw + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    return fileContents(raw);
}
