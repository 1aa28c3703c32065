#pragma once
// Sequence files the fseq tests make for themselves: frame contents that are
// easy to check, files written through the writer, and the block index read
// back from the bytes on disk.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fseq/FSEQFile.h"

namespace fseqtest {

// Channel c of frame f: runs and ramps that compress, different in every frame.
inline uint8_t channelValue(uint32_t frame, uint32_t channel) {
    return uint8_t((channel / 7) % 3 == 0 ? 0 : (channel * 3 + frame * 11) & 0xFF);
}

inline std::vector<uint8_t> frameBytes(uint32_t frame, uint32_t channels) {
    std::vector<uint8_t> bytes(channels);
    for (uint32_t c = 0; c < channels; ++c)
        bytes[c] = channelValue(frame, c);
    return bytes;
}

// Bytes no compressor can shrink, so blocks are as long as their frames.
inline std::vector<uint8_t> noiseBytes(uint32_t frame, uint32_t channels) {
    std::vector<uint8_t> bytes(channels);
    uint32_t state = frame * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = uint8_t(state);
    }
    return bytes;
}

inline std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint64_t le(const std::vector<uint8_t>& bytes, size_t offset, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

inline void putLE(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

struct WriteSpec {
    int version = 2;
    FSEQFile::CompressionType compression = FSEQFile::zstd;
    int level = -99;
    uint32_t frames = 25;
    uint32_t channels = 64;
    int stepTime = 50;
    uint8_t minorFeatures = 0;
    std::vector<FSEQFile::Range> sparse;
    std::vector<FSEQFile::VariableHeader> headers;
    std::vector<uint8_t> (*content)(uint32_t frame, uint32_t channels) = frameBytes;
};

inline FSEQFile::VariableHeader variableHeader(const char* code, const std::string& text, bool terminate = true) {
    FSEQFile::VariableHeader header;
    header.code[0] = code[0];
    header.code[1] = code[1];
    header.data.assign(text.begin(), text.end());
    if (terminate)
        header.data.push_back(0);
    return header;
}

// Writes frames of spec.content through the writer; false when any step failed.
inline bool writeSequence(const std::string& path, const WriteSpec& spec) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, spec.version, spec.compression, spec.level);
    if (!file)
        return false;
    file->enableMinorVersionFeatures(spec.minorFeatures);
    file->seqNumFrames = spec.frames;
    file->seqChannelCount = spec.channels;
    file->seqStepTime = spec.stepTime;
    file->variableHeaders = spec.headers;
    if (auto* v2 = dynamic_cast<V2FSEQFile*>(file.get()))
        v2->sparseRanges = spec.sparse;
    bool ok = file->writeHeader();
    for (uint32_t f = 0; f < spec.frames; ++f)
        ok = file->addFrame(f, spec.content(f, spec.channels).data()) && ok;
    return file->finalize() && ok;
}

struct IndexEntry {
    uint32_t firstFrame;
    uint32_t length;
    uint64_t offset; // where the block starts in the file
};

// The non-empty block-index entries of a version 2 file's bytes.
inline std::vector<IndexEntry> blockIndex(const std::vector<uint8_t>& bytes) {
    std::vector<IndexEntry> entries;
    uint32_t count = bytes[21] + 256 * (bytes[20] >> 4);
    uint64_t offset = le(bytes, 4, 2);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = uint32_t(le(bytes, 36 + 8 * i, 4));
        if (length) {
            entries.push_back({ uint32_t(le(bytes, 32 + 8 * i, 4)), length, offset });
            offset += length;
        }
    }
    return entries;
}

// One block as the file holds it, compressed.
inline std::vector<uint8_t> blockBytes(const std::vector<uint8_t>& file, const IndexEntry& entry) {
    return std::vector<uint8_t>(file.begin() + entry.offset, file.begin() + entry.offset + entry.length);
}

// Frames `first`..`end` one after the other, as a block holds them before
// compression: whole, or only their sparse ranges when there are any.
inline std::vector<uint8_t> blockFrames(uint32_t first, uint32_t end, uint32_t channels,
                                        const std::vector<FSEQFile::Range>& sparse = {}) {
    std::vector<uint8_t> raw;
    for (uint32_t f = first; f < end; ++f) {
        std::vector<uint8_t> frame = frameBytes(f, channels);
        if (sparse.empty())
            raw.insert(raw.end(), frame.begin(), frame.end());
        for (const FSEQFile::Range& range : sparse)
            raw.insert(raw.end(), frame.begin() + range.first, frame.begin() + range.first + range.second);
    }
    return raw;
}

} // namespace fseqtest
