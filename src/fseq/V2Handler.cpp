// The version 2 handler base and the handler of uncompressed frames, which
// reads each frame straight from its place in the file.

#include "fseq/V2Handler.h"

#include <cstring>

#include "log.h"

// Serves frames as objects whose bytes come from the file's frame pool, and for uncompressed data
// fills them by seeking to the frame number times the channel count past the channel data. Sparse
// files are read with one call per frame, other files range by range, packed one after another. A
// failed read marks the file and still returns the frame. The channel data offset is copied at
// construction, so later changes to the owner's value are not seen here.
V2Handler::V2Handler(V2FSEQFile* owner) : file(owner), seqChanDataOffset(owner->seqChanDataOffset) {}

V2Handler::~V2Handler() = default;

// When the pool has no memory the frame still comes back, but without bytes, so data must be
// tested before it is filled.
std::unique_ptr<FSEQFile::FrameData> V2Handler::newFrame(uint32_t frame) const {
    std::shared_ptr<uint8_t[]> bytes = file->framePool.take(file->dataBlockSize);
    if (!bytes)
        LogErr(LOG_SEQUENCE, "Unable to allocate %u bytes for frame %u\n", file->dataBlockSize, frame);
    return std::make_unique<UncompressedFrameData>(frame, file->dataBlockSize, file->rangesToRead, std::move(bytes));
}

std::unique_ptr<FSEQFile::FrameData> V2NoneCompressionHandler::getFrame(uint32_t frame) {
    // The cast widens before multiplying: frame 5000 of 1,000,000 channels starts 5,000,000,000
    // bytes in, past 32 bits.
    uint64_t offset = seqChanDataOffset + uint64_t(frame) * file->seqChannelCount;
    std::unique_ptr<FSEQFile::FrameData> data = newFrame(frame);
    if (!data->data)
        return data;
    // Whatever a failed read leaves out stays dark rather than random.
    memset(data->data.get(), 0, data->size);
    if (file->seek(offset, SEEK_SET) != 0) {
        LogErr(LOG_SEQUENCE, "Failed to seek to proper offset for channel data! %llu\n", (unsigned long long)offset);
        file->setReadFailed();
        return data;
    }
    if (!file->sparseRanges.empty()) {
        uint64_t count = file->read(data->data.get(), data->size);
        if (count < data->size) {
            LogErr(LOG_SEQUENCE, "Failed to read channel data!   Needed to read %d but read %d\n", int(data->size),
                   int(count));
            file->setReadFailed();
        }
        return data;
    }
    uint8_t* destination = data->data.get();
    for (const FSEQFile::Range& range : file->rangesToRead) {
        if (range.first >= file->seqChannelCount)
            continue;
        uint64_t count = 0;
        if (file->seek(offset + range.first, SEEK_SET) == 0)
            count = file->read(destination, range.second);
        if (count < range.second) {
            LogErr(LOG_SEQUENCE, "Failed to read channel data!   Needed to read %d but read %d\n", int(range.second),
                   int(count));
            file->setReadFailed();
        }
        // Moves on by the whole range even after a short read, so the ranges that follow keep
        // their place and the gap stays zero.
        destination += range.second;
    }
    return data;
}

void V2NoneCompressionHandler::prepareRead(uint32_t startFrame) {
    // Reading the first frame now gets its bytes into the page cache.
    if (startFrame < file->seqNumFrames)
        getFrame(startFrame);
}

// The frame number is not stored or used for seeking: frames must arrive in order for getFrame to
// find them by position.
bool V2NoneCompressionHandler::addFrame(uint32_t frame, const uint8_t* frameData) {
    if (file->sparseRanges.empty()) {
        file->write(frameData, file->seqChannelCount);
    } else {
        for (const FSEQFile::Range& range : file->sparseRanges)
            file->write(frameData + range.first, range.second);
    }
    return !file->writeFailed();
}
