#pragma once
// Version 2 blocks compressed with zlib: each block one zlib stream, written
// as frames arrive and inflated whole when playback enters it, or a frame at
// a time when it is large.

#include <cstdint>
#include <memory>

#include "fseq/V2CompressedHandler.h"

struct z_stream_s;

class V2ZLIBCompressionHandler : public V2CompressedHandler {
public:
    explicit V2ZLIBCompressionHandler(V2FSEQFile* owner);
    ~V2ZLIBCompressionHandler() override;

    FSEQFile::CompressionType getCompressionType() override { return FSEQFile::zlib; }
    const char* GetType() const override { return "Compressed ZLIB"; }

protected:
    void beginBlock(uint32_t firstFrame) override;
    void compress(const uint8_t* data, uint64_t length) override;
    void frameCompressed() override;
    void endBlock() override;

    void enterBlock(const uint8_t* input, uint64_t length) override;
    uint64_t decompressedBound(uint64_t length) const override;
    void startStream(const uint8_t* input, uint64_t length) override;
    uint64_t streamInto(uint8_t* output, uint64_t size) override;

private:
    // Writes the used part of the write buffer and gives the stream all of it again.
    void drainOutput();
    void endDeflate();

    std::unique_ptr<z_stream_s> deflateStream;
    bool deflating = false;

    // Kept from block to block and reset for each.
    std::unique_ptr<z_stream_s> inflateStream;
    bool inflating = false;
    uint64_t inputLeft = 0;
    // Z_OK while the current block inflates; the reason it stopped otherwise.
    int streamState = 0;
};
