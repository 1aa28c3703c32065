#pragma once
// How a version 2 sequence file stores its frames: the handler family behind
// V2FSEQFile, and the handler for uncompressed frames.

#include <cstdint>
#include <memory>

#include "fseq/FSEQFile.h"

class V2Handler {
public:
    explicit V2Handler(V2FSEQFile* owner);
    virtual ~V2Handler();
    V2Handler(const V2Handler&) = delete;
    V2Handler& operator=(const V2Handler&) = delete;

    virtual FSEQFile::CompressionType getCompressionType() = 0;
    // A frame below the file's frame count, owned by the caller.
    virtual std::unique_ptr<FSEQFile::FrameData> getFrame(uint32_t frame) = 0;
    // The number of block-index entries a file being written needs.
    virtual int computeMaxBlocks(int limit = 255) { return 0; }
    // False once a write of the output failed.
    virtual bool addFrame(uint32_t frame, const uint8_t* frameData) = 0;
    virtual bool finalize() { return !file->writeFailed(); }
    virtual const char* GetType() const = 0;
    virtual void prepareRead(uint32_t startFrame) {}
    // The most frames the file's data can hold, whatever its header claims.
    virtual uint64_t framesHeld() const { return file->uncompressedFramesHeld(); }

    V2FSEQFile* file;
    uint64_t seqChanDataOffset;

protected:
    // A frame object of the file's prepared size and ranges.
    std::unique_ptr<FSEQFile::FrameData> newFrame(uint32_t frame) const;
};

class V2NoneCompressionHandler : public V2Handler {
public:
    using V2Handler::V2Handler;

    FSEQFile::CompressionType getCompressionType() override { return FSEQFile::none; }
    std::unique_ptr<FSEQFile::FrameData> getFrame(uint32_t frame) override;
    bool addFrame(uint32_t frame, const uint8_t* frameData) override;
    const char* GetType() const override { return "No Compression"; }
    void prepareRead(uint32_t startFrame) override;
};
