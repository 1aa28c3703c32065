#pragma once
// A zstd sequence's blocks decompressed by libzstd alone, with none of the
// reader's work: what the file format itself costs to play.

#include <cstdint>
#include <string>
#include <vector>

struct ZSTD_DCtx_s;

struct ZstdBlock {
    std::vector<uint8_t> compressed;
    uint32_t frames = 0;
    uint64_t rawSize = 0;
};

// The blocks of the version 2 zstd sequence at `path`, read through its block
// index, up to the one holding frame `lastFrame` (all of them by default).
std::vector<ZstdBlock> loadZstdBlocks(const std::string& path, uint32_t lastFrame = UINT32_MAX);

// Decompresses whole blocks into one buffer it keeps, so passes after the
// first pay no page faults for it.
class ZstdBlockDecoder {
public:
    ZstdBlockDecoder();
    ~ZstdBlockDecoder();
    ZstdBlockDecoder(const ZstdBlockDecoder&) = delete;
    ZstdBlockDecoder& operator=(const ZstdBlockDecoder&) = delete;

    // Seconds taken to decompress every block; adds a byte of each to
    // `checksum` so the work cannot be left out.
    double decompress(const std::vector<ZstdBlock>& blocks, uint64_t& checksum);

private:
    ZSTD_DCtx_s* context;
    std::vector<uint8_t> output;
};
