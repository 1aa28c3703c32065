#pragma once
// Version 2 blocks compressed with zstd: each block one zstd frame, written
// as frames arrive and decompressed frame by frame as playback reaches them.

#include <cstdint>

#include "fseq/V2CompressedHandler.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

class V2ZSTDCompressionHandler : public V2CompressedHandler {
public:
    explicit V2ZSTDCompressionHandler(V2FSEQFile* owner);
    ~V2ZSTDCompressionHandler() override;

    FSEQFile::CompressionType getCompressionType() override { return FSEQFile::zstd; }
    const char* GetType() const override { return "Compressed ZSTD"; }

    // The level a block starting at `firstFrame` is written with.
    int levelForBlock(uint32_t firstFrame) const;

protected:
    void beginBlock(uint32_t firstFrame) override;
    void compress(const uint8_t* data, uint64_t length) override;
    void frameCompressed() override;
    void endBlock() override;

    void enterBlock(const uint8_t* input, uint64_t length) override;
    void decompressThrough(uint32_t frameInBlock) override;
    uint64_t decompressedBound(uint64_t length) const override;
    void startStream(const uint8_t* input, uint64_t length) override;
    uint64_t streamInto(uint8_t* output, uint64_t size) override;

private:
    // Reports a compressor error; true when `result` is one.
    bool compressFailed(size_t result);
    // Points the decoder at a block's bytes, for the whole-block decoding or
    // for the stream.
    void beginInput(const uint8_t* blockData, uint64_t length, bool streaming);
    // Each marks the block broken, with the reason logged once.
    void decodeFailed(size_t error);
    void endedEarly();

    ZSTD_CCtx_s* compressStream = nullptr;
    ZSTD_DCtx_s* decompressStream = nullptr;
    uint64_t outputPosition = 0;

    const uint8_t* input = nullptr;
    uint64_t inputSize = 0;
    uint64_t inputPosition = 0;
    // set once the current block failed to decompress
    bool blockBroken = false;
};
