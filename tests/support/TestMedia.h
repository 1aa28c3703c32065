#pragma once
// Media files the tests make for themselves with ffmpeg (silence of a given
// length with the tags asked for, or anything ffmpeg's arguments describe),
// and the raw samples ffmpeg itself decodes a file to, for comparing a
// player's output with.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common.h"

// Silent stereo audio at 44.1 kHz, `seconds` long, encoded by the file's
// extension; each tag becomes "-metadata key=value". True when ffmpeg made it.
inline bool makeSilentMedia(const std::string& path, int seconds,
                            const std::map<std::string, std::string>& tags = {}) {
    std::vector<std::string> args = { "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "anullsrc=r=44100:cl=stereo", "-t", std::to_string(seconds) };
    for (const auto& [key, value] : tags) {
        args.push_back("-metadata");
        args.push_back(key + "=" + value);
    }
    // ffmpeg keeps an MP3's comment in an ID3v2 frame that readers do not
    // take as the comment; the ID3v1 tag carries it too.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".mp3") == 0)
        args.insert(args.end(), { "-write_id3v1", "1" });
    // A low rate keeps long files quick to make.
    args.insert(args.end(), { "-b:a", "32k", path });
    int status = runProgram(args);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
