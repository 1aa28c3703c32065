// zstd blocks: one zstd frame per block, compressed range by range as frames
// are added, decompressed lazily up to the frame playback asks for: into the
// whole block, or for large blocks a frame at a time through the window.

#include "fseq/V2ZSTDCompressionHandler.h"

// The buffer-less decoding calls decode one zstd block at a time straight
// into the block buffer; the streaming calls would copy every byte once more.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <string>

#include "log.h"

namespace {

// Output is written once it passes this, so one buffer serves every block.
constexpr uint64_t WRITE_THRESHOLD = 921600;
// Libraries up to 1.3.5 take no negative (fast) levels.
constexpr unsigned FIRST_FAST_LEVEL_VERSION = 10305;
// Each zstd block holds at most 128 KiB and takes at least 4 bytes on disk.
constexpr uint64_t MAX_EXPANSION = 131072 / 4;

} // namespace

V2ZSTDCompressionHandler::V2ZSTDCompressionHandler(V2FSEQFile* owner) : V2CompressedHandler(owner) {
    LogDebug(LOG_SEQUENCE, "  Prepared to read/write a ZSTD compress fseq file.\n");
}

V2ZSTDCompressionHandler::~V2ZSTDCompressionHandler() {
    ZSTD_freeCStream(compressStream);
    ZSTD_freeDCtx(decompressStream);
}

int V2ZSTDCompressionHandler::levelForBlock(uint32_t firstFrame) const {
    int level = file->compressionLevel;
    if (level == -99 || level < -25 || level > 25)
        level = 1;
    bool fastLevels = ZSTD_versionNumber() > FIRST_FAST_LEVEL_VERSION;
    // The first block is made as fast as possible: playback starts with it.
    if (firstFrame == 0 && fastLevels)
        level = -10;
    if (!fastLevels && level < 0)
        level = 0;
    return level;
}

bool V2ZSTDCompressionHandler::compressFailed(size_t result) {
    if (!ZSTD_isError(result))
        return false;
    file->setWriteError(std::string("zstd compression failed: ") + ZSTD_getErrorName(result));
    return true;
}

void V2ZSTDCompressionHandler::beginBlock(uint32_t firstFrame) {
    if (!compressStream)
        compressStream = ZSTD_createCStream();
    if (!compressStream) {
        file->setWriteError("cannot create a zstd compression stream");
        return;
    }
    compressFailed(ZSTD_initCStream(compressStream, levelForBlock(firstFrame)));
    outputPosition = 0;
}

void V2ZSTDCompressionHandler::compress(const uint8_t* data, uint64_t length) {
    if (!compressStream)
        return;
    ZSTD_inBuffer in = { data, length, 0 };
    while (in.pos < in.size) {
        ZSTD_outBuffer out = { writeBuffer.get(), WRITE_BUFFER_SIZE, outputPosition };
        size_t result = ZSTD_compressStream(compressStream, &out, &in);
        outputPosition = out.pos;
        if (compressFailed(result))
            return;
        if (in.pos < in.size) {
            writeOut(outputPosition);
            outputPosition = 0;
        }
    }
}

void V2ZSTDCompressionHandler::frameCompressed() {
    if (outputPosition > WRITE_THRESHOLD) {
        writeOut(outputPosition);
        outputPosition = 0;
    }
}

void V2ZSTDCompressionHandler::endBlock() {
    if (!compressStream)
        return;
    size_t remaining;
    do {
        ZSTD_outBuffer out = { writeBuffer.get(), WRITE_BUFFER_SIZE, outputPosition };
        remaining = ZSTD_endStream(compressStream, &out);
        outputPosition = out.pos;
        if (compressFailed(remaining))
            break;
        if (remaining) {
            writeOut(outputPosition);
            outputPosition = 0;
        }
    } while (remaining);
    writeOut(outputPosition);
    outputPosition = 0;
}

uint64_t V2ZSTDCompressionHandler::decompressedBound(uint64_t length) const {
    return length * MAX_EXPANSION + 131072;
}

void V2ZSTDCompressionHandler::decodeFailed(size_t error) {
    blockError(curBlock, "Error decompressing block %u of %s: %s; its later frames play dark\n", curBlock,
               file->seqFilename.c_str(), ZSTD_getErrorName(error));
    blockBroken = true;
}

void V2ZSTDCompressionHandler::endedEarly() {
    blockError(curBlock, "Block %u of %s ends before its last frame; its later frames play dark\n", curBlock,
               file->seqFilename.c_str());
    blockBroken = true;
}

void V2ZSTDCompressionHandler::beginInput(const uint8_t* blockData, uint64_t length, bool streaming) {
    input = blockData;
    inputSize = length;
    inputPosition = 0;
    blockBroken = false;
    if (!decompressStream)
        decompressStream = ZSTD_createDCtx();
    bool started = false;
    if (decompressStream) {
        size_t result = streaming ? ZSTD_DCtx_reset(decompressStream, ZSTD_reset_session_only)
                                  : ZSTD_decompressBegin(decompressStream);
        started = !ZSTD_isError(result);
    }
    if (!started) {
        blockError(curBlock, "Cannot start decompressing block %u of %s; its frames play dark\n", curBlock,
                   file->seqFilename.c_str());
        blockBroken = true;
    }
}

void V2ZSTDCompressionHandler::enterBlock(const uint8_t* blockData, uint64_t length) {
    beginInput(blockData, length, false);
}

void V2ZSTDCompressionHandler::startStream(const uint8_t* blockData, uint64_t length) {
    beginInput(blockData, length, true);
}

uint64_t V2ZSTDCompressionHandler::streamInto(uint8_t* output, uint64_t size) {
    // Unlike the whole-block decoding the stream keeps its own history, so
    // the output can be a frame-sized slot that is overwritten later.
    ZSTD_outBuffer out = { output, size, 0 };
    while (!blockBroken && out.pos < out.size) {
        ZSTD_inBuffer in = { input, inputSize, inputPosition };
        size_t before = out.pos;
        size_t result = ZSTD_decompressStream(decompressStream, &out, &in);
        bool progressed = in.pos != inputPosition || out.pos != before;
        inputPosition = in.pos;
        if (ZSTD_isError(result))
            decodeFailed(result);
        else if (out.pos < out.size && (result == 0 || !progressed))
            endedEarly();
    }
    return out.pos;
}

void V2ZSTDCompressionHandler::decompressThrough(uint32_t frameInBlock) {
    if (blockBroken || !blockOutput)
        return;
    uint64_t limit = std::min<uint64_t>(uint64_t(frameInBlock + 1) * file->seqChannelCount, blockOutputSize);
    // Whole zstd blocks (128 KiB at most) are decoded until the frame is out.
    while (blockOutputValid < limit) {
        size_t needed = ZSTD_nextSrcSizeToDecompress(decompressStream);
        if (needed == 0 || needed > inputSize - inputPosition) {
            endedEarly();
            return;
        }
        size_t produced =
            ZSTD_decompressContinue(decompressStream, blockOutput.get() + blockOutputValid,
                                    blockOutputSize - blockOutputValid, input + inputPosition, needed);
        if (ZSTD_isError(produced)) {
            decodeFailed(produced);
            return;
        }
        inputPosition += needed;
        blockOutputValid += produced;
    }
}
