#pragma once
// Audio the media tests make and read back: WAV files of noise, whose every
// stretch is unlike any other so a stretch of output tells where in the
// source it came from, and a libvlc instance that plays into a raw file at
// real pace instead of into a sound card.

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "mediaoutput/VLCOut.h"
#include "support/TestFiles.h"

constexpr int TEST_AUDIO_RATE = 8000;

inline std::vector<int16_t> NoiseSamples(size_t count, uint32_t seed = 12345) {
    std::vector<int16_t> samples(count);
    for (int16_t& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(seed >> 16);
    }
    return samples;
}

// 16-bit mono PCM.
inline bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate = TEST_AUDIO_RATE) {
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    return static_cast<bool>(out);
}

inline std::vector<int16_t> ReadRawSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Where `piece` starts in `source`, or -1.
inline long FindSamples(const std::vector<int16_t>& source, const int16_t* piece, size_t count) {
    for (size_t at = 0; at + count <= source.size(); ++at) {
        if (std::equal(piece, piece + count, source.begin() + at))
            return static_cast<long>(at);
    }
    return -1;
}

// The raw file the process's libvlc instance plays into, 16-bit samples,
// each player rewriting it from its start. The first call, before the
// first VLC output, sets the instance up for it.
inline std::string VLCOutputFile() {
    static ScratchDirectory files("nrptest.vlcout.");
    static const std::string file = [] {
        std::string path = files.path("out.raw");
        vlcManager.SetInstanceArguments({ "--no-osd", "--aout=afile", "--audiofile-file=" + path,
                                          "--audiofile-format=s16", "--no-audiofile-wav", "--vout=dummy", "-I",
                                          "dummy" });
        return path;
    }();
    return file;
}
