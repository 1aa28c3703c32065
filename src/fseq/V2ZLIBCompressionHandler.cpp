// zlib blocks: one deflate stream per block when writing; when reading, one
// inflate of the whole block as playback enters it, or for large blocks a
// frame at a time through the window.

#include "fseq/V2ZLIBCompressionHandler.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cinttypes>
#include <string>

#include "log.h"

namespace {

// Output is written once less than this is free, so a frame's output fits.
constexpr uint64_t MIN_FREE_OUTPUT = 0x1F000;
// Deflate expands at most about 1032 to 1.
constexpr uint64_t MAX_EXPANSION = 1032;

} // namespace

// Neither zlib stream is created here: beginBlock makes the deflate one and startStream the
// inflate one, so a handler that only reads never allocates a compressor.
V2ZLIBCompressionHandler::V2ZLIBCompressionHandler(V2FSEQFile* owner) : V2CompressedHandler(owner) {}

V2ZLIBCompressionHandler::~V2ZLIBCompressionHandler() {
    endDeflate();
    if (inflating)
        inflateEnd(inflateStream.get());
}

// The flag makes this harmless to repeat; both beginBlock and the destructor rely on it to free
// the previous block's state.
void V2ZLIBCompressionHandler::endDeflate() {
    if (deflating)
        deflateEnd(deflateStream.get());
    deflating = false;
}

void V2ZLIBCompressionHandler::drainOutput() {
    // What is used is the buffer less what is free: with 100,000 bytes free, 948,576 are written.
    writeOut(WRITE_BUFFER_SIZE - deflateStream->avail_out);
    deflateStream->next_out = writeBuffer.get();
    deflateStream->avail_out = uInt(WRITE_BUFFER_SIZE);
}

void V2ZLIBCompressionHandler::beginBlock(uint32_t firstFrame) {
    if (!deflateStream)
        deflateStream = std::make_unique<z_stream>();
    endDeflate();
    *deflateStream = z_stream{};
    int level = file->compressionLevel;
    // Levels outside 0 to 9 become 1, including zlib's own -1 for its default.
    if (level < 0 || level > 9)
        level = 1;
    int result = deflateInit(deflateStream.get(), level);
    if (result != Z_OK) {
        // Deflating stays false after this, so the other writing calls do nothing for the block
        // and the error is left on the file.
        file->setWriteError("zlib deflateInit failed: " + std::to_string(result));
        return;
    }
    deflating = true;
    deflateStream->next_out = writeBuffer.get();
    deflateStream->avail_out = uInt(WRITE_BUFFER_SIZE);
}

void V2ZLIBCompressionHandler::compress(const uint8_t* data, uint64_t length) {
    if (!deflating)
        return;
    while (length > 0) {
        uInt chunk = uInt(std::min<uint64_t>(length, UINT_MAX));
        deflateStream->next_in = const_cast<Bytef*>(data);
        deflateStream->avail_in = chunk;
        // Z_BUF_ERROR only means no progress was possible in this call, so it does not end the
        // loop; a full buffer is drained and deflate goes on with the remaining input.
        while (deflateStream->avail_in > 0) {
            int result = deflate(deflateStream.get(), Z_NO_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR) {
                file->setWriteError("zlib deflate failed: " + std::to_string(result));
                return;
            }
            if (deflateStream->avail_out == 0)
                drainOutput();
        }
        data += chunk;
        length -= chunk;
    }
}

// Drains once more than 921,600 of the 1,048,576 bytes are used, which leaves the next frame room
// without a write in its middle.
void V2ZLIBCompressionHandler::frameCompressed() {
    if (deflating && deflateStream->avail_out < MIN_FREE_OUTPUT)
        drainOutput();
}

// Z_FINISH is repeated until zlib reports the stream's end, since the pending output may exceed
// the free space; each pass empties the buffer, the last one writing the tail. The deflate state
// itself is freed later, by the next beginBlock or the destructor.
void V2ZLIBCompressionHandler::endBlock() {
    if (!deflating)
        return;
    int result;
    do {
        result = deflate(deflateStream.get(), Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            file->setWriteError("zlib deflate failed: " + std::to_string(result));
            break;
        }
        drainOutput();
    } while (result != Z_STREAM_END);
}

uint64_t V2ZLIBCompressionHandler::decompressedBound(uint64_t length) const {
    // 1000 compressed bytes give 1,097,536; the constant part leaves slack for very small blocks.
    return length * MAX_EXPANSION + 65536;
}

// The input is not copied, so the block's bytes must stay valid until the last streamInto call for
// it.
void V2ZLIBCompressionHandler::startStream(const uint8_t* input, uint64_t length) {
    if (!inflateStream)
        inflateStream = std::make_unique<z_stream>();
    int result = Z_OK;
    if (inflating) {
        result = inflateReset(inflateStream.get());
    } else {
        *inflateStream = z_stream{};
        result = inflateInit(inflateStream.get());
        inflating = result == Z_OK;
    }
    // Any failure to start is stored as a state other than Z_OK, which makes streamInto return 0
    // until the next start.
    streamState = result == Z_OK ? Z_OK : Z_STREAM_ERROR;
    if (result != Z_OK)
        blockError(curBlock, "Cannot start inflating block %u of %s; its frames play dark\n", curBlock,
                   file->seqFilename.c_str());
    inflateStream->next_in = const_cast<Bytef*>(input);
    inputLeft = length;
}

uint64_t V2ZLIBCompressionHandler::streamInto(uint8_t* output, uint64_t size) {
    if (!inflateStream || streamState != Z_OK)
        return 0;
    z_stream& stream = *inflateStream;
    // Fed in pieces only because zlib counts in 32 bits.
    uint64_t outputLeft = size;
    stream.next_out = output;
    int result = Z_OK;
    while (result == Z_OK && outputLeft > 0) {
        uInt inChunk = uInt(std::min<uint64_t>(inputLeft, UINT_MAX));
        uInt outChunk = uInt(std::min<uint64_t>(outputLeft, UINT_MAX));
        stream.avail_in = inChunk;
        stream.avail_out = outChunk;
        result = inflate(&stream, Z_SYNC_FLUSH);
        inputLeft -= inChunk - stream.avail_in;
        outputLeft -= outChunk - stream.avail_out;
        // A call that moved neither input nor output would repeat forever, so it is turned into an
        // error that ends the loop.
        if (result == Z_OK && inChunk == stream.avail_in && outChunk == stream.avail_out)
            result = Z_BUF_ERROR;
    }
    // A stream may end exactly as the output fills, which is a full result; the state stays Z_OK,
    // and only a further request finds the end and logs it.
    if (outputLeft == 0 && (result == Z_OK || result == Z_STREAM_END))
        return size;
    streamState = result;
    if (result == Z_STREAM_END || result == Z_BUF_ERROR) {
        blockError(curBlock, "Block %u of %s ends before its last frame; its later frames play dark\n", curBlock,
                   file->seqFilename.c_str());
    } else {
        std::string reason = stream.msg ? stream.msg : "zlib error " + std::to_string(result);
        blockError(curBlock, "Error inflating block %u of %s: %s; its frames play dark\n", curBlock,
                   file->seqFilename.c_str(), reason.c_str());
    }
    return size - outputLeft;
}

// Inflates everything at once, so decompressThrough needs no override. A block that merely ends
// early keeps the bytes it produced, and blockOutputValid tells how far they reach.
void V2ZLIBCompressionHandler::enterBlock(const uint8_t* input, uint64_t length) {
    startStream(input, length);
    blockOutputValid = streamInto(blockOutput.get(), blockOutputSize);
    // Output of a whole block that turned out damaged is not trusted: it all
    // plays dark. Through the window earlier frames have already played.
    if (streamState != Z_OK && streamState != Z_STREAM_END && streamState != Z_BUF_ERROR)
        blockOutputValid = 0;
}
