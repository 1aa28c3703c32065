// Sequence files: opening and checking headers, reading frames of version 1
// and version 2 files, and writing both versions to disk or memory.

#include "fseq/FSEQFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "common.h"
#include "fseq/V2CompressedHandler.h"
#include "fseq/V2Handler.h"
#include "fseq/V2ZLIBCompressionHandler.h"
#include "fseq/V2ZSTDCompressionHandler.h"
#include "log.h"

namespace {

// Bytes before the first optional part: version 1 variable headers start at 28 and the version 2
// block index at 32. An effect header is 20 bytes in total, with channel data right behind it.
constexpr uint32_t V1_HEADER_SIZE = 28;
constexpr uint32_t V2_HEADER_SIZE = 32;
constexpr uint32_t EFFECT_HEADER_SIZE = 20;
// The channel-data offset is a 16-bit field, so no header can be longer.
constexpr uint64_t MAX_HEADER_SIZE = 0xFFFF;
// The header keeps the number of sparse ranges in one byte.
constexpr uint32_t MAX_SPARSE_RANGES = 255;
// The largest frame the reader takes, 32 times the largest channel buffer a
// player has; a larger channel count is damage, and would make every frame
// read from the file that large.
constexpr uint64_t MAX_FRAME_BYTES = 256 * 1024 * 1024;
// Sparse range starts and counts are stored in three bytes each, so larger values would lose their
// top bits.
constexpr uint32_t MAX_SPARSE_VALUE = 0xFFFFFF;

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order: the bytes E8 03 give 0x03E8, which is 1000. The caller has to know that `count` bytes are
// there.
uint64_t readLE(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Bits that do not fit in `count` bytes are dropped silently, so startHeader checks the data
// offset and writeHeader the sparse ranges before they get here.
void writeLE(uint8_t* bytes, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[i] = uint8_t(value & 0xFF);
        value >>= 8;
    }
}

// Rounds up to a multiple of four: 28 stays 28, 29 becomes 32.
uint64_t roundTo4(uint64_t value) {
    return (value + 3) & ~uint64_t(3);
}

// Codes come from the file: anything unprintable is shown as '?' so a log
// line never carries control bytes.
char printable(uint8_t c) {
    return (c >= 0x20 && c < 0x7F) ? char(c) : '?';
}

// The first letter is enough here, because openFSEQFile has already matched the "SEQ" behind it.
// The empty test matters for a file that gives its header length as 0.
bool isEffectHeader(const std::vector<uint8_t>& header) {
    return !header.empty() && header[0] == 'E';
}

// Why an accepted identifier's header cannot be read safely, or empty. The
// header holds exactly the bytes read from the file.
std::string headerProblem(const std::vector<uint8_t>& header, int major) {
    char text[200];
    bool effect = isEffectHeader(header);
    uint64_t length = header.size();
    // The length comes from the file itself, so it is compared with the fixed part first; the
    // reads at fixed positions below, and those in the constructors, rely on that.
    uint32_t fixed = effect ? EFFECT_HEADER_SIZE : major == 1 ? V1_HEADER_SIZE : V2_HEADER_SIZE;
    if (length < fixed) {
        snprintf(text, sizeof(text), "channel data offset %" PRIu64 " is smaller than the %u-byte version %d header",
                 length, fixed, major);
        return text;
    }
    uint64_t frameBytes = readLE(&header[effect ? 8 : 10], 4);
    if (frameBytes > MAX_FRAME_BYTES) {
        snprintf(text, sizeof(text), "frames of %" PRIu64 " bytes are larger than the %" PRIu64 " this reader takes",
                 frameBytes, MAX_FRAME_BYTES);
        return text;
    }
    // The effect form is refused at 0 bytes per frame, while a version 1 or 2 header with 0
    // channels passes; uncompressedFramesHeld has a case of its own for that.
    if (effect)
        return frameBytes == 0 ? "effect file has 0 bytes per frame" : "";
    if (major == 2) {
        // The block count has twelve bits: the low eight in byte 21 and the high four in the upper
        // half of byte 20. Byte 20 = 0x12 with byte 21 = 0x05 gives 256 + 5 = 261 blocks.
        uint64_t blocks = header[21] + 256 * (header[20] >> 4);
        uint64_t ranges = header[22];
        // 261 blocks and 2 ranges need 32 + 2088 + 12 = 2132 bytes. The V2FSEQFile constructor
        // walks both tables without further bounds checks and depends on this one.
        uint64_t needed = V2_HEADER_SIZE + 8 * blocks + 6 * ranges;
        if (needed > length) {
            snprintf(text, sizeof(text),
                     "%" PRIu64 " block index entries and %" PRIu64 " sparse ranges need %" PRIu64
                     " bytes but the channel data offset is %" PRIu64,
                     blocks, ranges, needed, length);
            return text;
        }
        // A sparse frame is its ranges back to back; any other size is damage
        // (and would size every frame read from the file).
        uint64_t rangeChannels = 0;
        for (uint64_t i = 0; i < ranges; ++i)
            rangeChannels += readLE(&header[V2_HEADER_SIZE + 8 * blocks + 6 * i + 3], 3);
        // Ranges of 100 and 50 channels demand a channel count of 150, wherever they start.
        // Without ranges the count stands on its own.
        uint64_t channels = readLE(&header[10], 4);
        if (ranges > 0 && rangeChannels != channels) {
            snprintf(text, sizeof(text),
                     "sparse ranges hold %" PRIu64 " channels but the channel count is %" PRIu64, rangeChannels,
                     channels);
            return text;
        }
    }
    return "";
}

} // namespace

// ---------------------------------------------------------------- frames

FrameBufferPool::FrameBufferPool(size_t keep) : state(std::make_shared<State>()) {
    state->keep = keep;
}

// Hands out an idle buffer of the wanted size or allocates one; null when memory runs out. The
// bytes are not cleared and may still hold an earlier frame, so the caller has to fill them.
std::shared_ptr<uint8_t[]> FrameBufferPool::take(uint64_t size) {
    std::unique_ptr<uint8_t[]> bytes;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        // The pool keeps buffers of one size at a time; asking for another size frees the idle
        // ones and makes that size the current one.
        if (state->size != size) {
            state->idle.clear();
            state->size = size;
        }
        if (!state->idle.empty()) {
            bytes = std::move(state->idle.back());
            state->idle.pop_back();
        }
    }
    if (!bytes)
        bytes.reset(new (std::nothrow) uint8_t[size]);
    if (!bytes)
        return nullptr;
    // The deleter holds its own reference to the state, so a buffer may outlive the pool and still
    // be released correctly.
    std::shared_ptr<State> owner = state;
    return std::shared_ptr<uint8_t[]>(bytes.release(), [owner, size](uint8_t* released) {
        // Declared before the lock guard and so destroyed after it: a buffer that is not kept is
        // freed with the mutex already released.
        std::unique_ptr<uint8_t[]> back(released);
        std::lock_guard<std::mutex> lock(owner->lock);
        // A buffer taken at 1000 bytes and released after the pool moved on to 2000 is freed
        // rather than stored, since take hands out idle buffers without checking them one by one.
        if (owner->size == size && owner->idle.size() < owner->keep)
            owner->idle.push_back(std::move(back));
    });
}

size_t FrameBufferPool::idle() const {
    std::lock_guard<std::mutex> lock(state->lock);
    return state->idle.size();
}

FSEQFile::FrameData::FrameData(uint32_t frameNumber, uint32_t byteCount, const std::vector<Range>& frameRanges)
    : frame(frameNumber), size(byteCount), ranges(frameRanges) {
    // A failed allocation leaves `data` null instead of throwing; readFrame then returns false,
    // and code that fills the buffer has to test it first.
    data.reset(new (std::nothrow) uint8_t[byteCount]);
    if (!data)
        LogErr(LOG_SEQUENCE, "Unable to allocate %u bytes for frame %u\n", byteCount, frameNumber);
}

FSEQFile::FrameData::FrameData(uint32_t frameNumber, uint32_t byteCount, const std::vector<Range>& frameRanges,
                               std::shared_ptr<uint8_t[]> bytes)
    : frame(frameNumber), size(byteCount), data(std::move(bytes)), ranges(frameRanges) {}

FSEQFile::FrameData::~FrameData() = default;

// The frame's bytes lie back to back in range order and are spread to their channel positions
// here. With ranges (0,3) and (10,2), bytes 0-2 go to channels 0-2 and bytes 3-4 to channels
// 10-11; channels between the ranges keep what they had.
bool UncompressedFrameData::readFrame(uint8_t* channelData, uint32_t maxChannels) {
    if (!data)
        return false;
    uint64_t position = 0;
    for (const FSEQFile::Range& range : ranges) {
        // A range that would run past the frame's bytes ends the copy. Ranges before it have
        // already been written to the channel buffer by then.
        if (position + range.second > size)
            return false;
        // With 512 channels, a range of 4 starting at 510 copies 2 bytes, and one starting at 512
        // or above copies none.
        if (range.first < maxChannels) {
            uint32_t count = std::min<uint64_t>(range.second, uint64_t(maxChannels) - range.first);
            memcpy(channelData + range.first, data.get() + position, count);
        }
        // Moves on by the full range even when it was clipped or skipped, otherwise the ranges
        // after it would read the wrong bytes.
        position += range.second;
    }
    return true;
}

// ---------------------------------------------------------------- base

FSEQFile::FSEQFile(const std::string& filename, FILE* file, const std::vector<uint8_t>& header)
    : seqFilename(filename), seqFile(file) {
    // The real size is measured because the header's claims are checked against it: the frame
    // count of an effect and the limit set by boundFrameCount both come from it.
    if (fseeko(seqFile, 0, SEEK_END) == 0) {
        off_t end = ftello(seqFile);
        seqFileSize = end > 0 ? uint64_t(end) : 0;
    }
    fseeko(seqFile, 0, SEEK_SET);

    // An effect header carries no frame count or step time. The count follows from the file size:
    // 5140 bytes with 512 channels hold (5140 - 20) / 512 = 10 frames, and an incomplete last
    // frame is dropped.
    if (isEffectHeader(header)) {
        seqChanDataOffset = EFFECT_HEADER_SIZE;
        seqVersionMinor = 0;
        seqVersionMajor = 2;
        seqChannelCount = uint32_t(readLE(&header[8], 4));
        seqStepTime = DEFAULT_STEP_TIME;
        uint64_t frames = seqChannelCount && seqFileSize > EFFECT_HEADER_SIZE
                              ? (seqFileSize - EFFECT_HEADER_SIZE) / seqChannelCount
                              : 0;
        seqNumFrames = uint32_t(std::min<uint64_t>(frames, std::numeric_limits<uint32_t>::max()));
    } else {
        // These fields sit at the same positions in version 1 and version 2 headers.
        seqChanDataOffset = readLE(&header[4], 2);
        seqVersionMinor = header[6];
        seqVersionMajor = header[7];
        seqChannelCount = uint32_t(readLE(&header[10], 4));
        seqNumFrames = uint32_t(readLE(&header[14], 4));
        seqStepTime = header[18];
        // A period of 0 would stop time and divide by zero downstream; such a
        // file plays at the system's default rate.
        if (seqStepTime == 0)
            seqStepTime = DEFAULT_STEP_TIME;
    }
}

FSEQFile::FSEQFile(const std::string& filename) : seqFilename(filename) {
    if (filename == MEMORY_FILE) {
        writingToMemory = true;
        memBuffer.reserve(WRITE_MEMORY_RESERVE);
    } else {
        seqFile = fopen(filename.c_str(), "wb");
        // A constructor cannot return the failure, so createFSEQFile asks isOpen afterwards and
        // gives the object up.
        if (!seqFile)
            LogErr(LOG_SEQUENCE, "Error creating FSEQ file (%s): %s\n", filename.c_str(), strerror(errno));
    }
}

// The object owns the stream from construction on; openFSEQFile closes it by hand only on the
// paths that fail before that.
FSEQFile::~FSEQFile() {
    if (seqFile)
        fclose(seqFile);
}

// Reads in two steps: eight bytes that tell the kind, version and header length, then the whole
// header from the start again. An object is built only after the header has passed its checks; on
// failure the stream is closed and null returned.
std::unique_ptr<FSEQFile> FSEQFile::openFSEQFile(const std::string& filename) {
    FILE* file = fopen(filename.c_str(), "rb");
    if (!file) {
        LogErr(LOG_SEQUENCE, "Error pre-reading FSEQ file (%s), fopen returned NULL\n", filename.c_str());
        return nullptr;
    }
    fseeko(file, 0, SEEK_SET);
    uint8_t peek[8] = {};
    size_t count = fread(peek, 1, sizeof(peek), file);
    // Hints to the kernel that the file will be read front to back and its first megabyte soon.
    // The results are ignored because reading works without them.
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(fileno(file), 0, 1048576, POSIX_FADV_WILLNEED);

    if (count < sizeof(peek)) {
        LogErr(LOG_SEQUENCE, "Error pre-reading FSEQ file (%s) header, required %d bytes but read %d\n",
               filename.c_str(), int(sizeof(peek)), int(count));
        HexDump("File hader peek", peek, int(count), LOG_GENERAL);
        fclose(file);
        return nullptr;
    }
    bool knownFirst = peek[0] == 'P' || peek[0] == 'F' || peek[0] == 'E';
    if (!knownFirst || memcmp(peek + 1, "SEQ", 3) != 0) {
        LogErr(LOG_SEQUENCE, "Error pre-reading FSEQ file (%s) header, invalid identifier\n", filename.c_str());
        HexDump("File header peek", peek, int(sizeof(peek)), LOG_GENERAL);
        fclose(file);
        return nullptr;
    }

    // An effect file has other fields where the length and version would be, so both are fixed
    // here: 20 bytes, treated as version 2.0.
    bool effect = peek[0] == 'E';
    uint32_t length = effect ? EFFECT_HEADER_SIZE : uint32_t(readLE(peek + 4, 2));
    int major = effect ? 2 : peek[7];
    int minor = effect ? 0 : peek[6];

    // The length is a 16-bit value, so at most 65535 bytes are allocated. A length of 0 gives an
    // empty header, which gets past the read check and is turned down by headerProblem.
    std::vector<uint8_t> header(length);
    fseeko(file, 0, SEEK_SET);
    count = fread(header.data(), 1, length, file);
    if (count < length) {
        LogErr(LOG_SEQUENCE, "Error reading FSEQ file (%s) header, length is %d bytes but read %d\n",
               filename.c_str(), int(length), int(count));
        HexDump("File header", header.data(), int(count), LOG_GENERAL);
        fclose(file);
        return nullptr;
    }
    // Has to come before headerProblem, which takes a version other than 1 to be version 2.
    if (major != 1 && major != 2) {
        LogErr(LOG_SEQUENCE, "Error opening FSEQ file (%s), unknown version %d.%d\n", filename.c_str(), major,
               minor);
        HexDump("File header", header.data(), int(length), LOG_GENERAL);
        fclose(file);
        return nullptr;
    }
    std::string problem = headerProblem(header, major);
    if (!problem.empty()) {
        LogErr(LOG_SEQUENCE, "Error reading FSEQ file (%s) header, %s\n", filename.c_str(), problem.c_str());
        HexDump("File header", header.data(), int(length), LOG_GENERAL);
        fclose(file);
        return nullptr;
    }

    std::unique_ptr<FSEQFile> sequence;
    if (major == 1)
        sequence = std::make_unique<V1FSEQFile>(filename, file, header);
    else
        sequence = std::make_unique<V2FSEQFile>(filename, file, header);
    sequence->dumpInfo(false);
    return sequence;
}

std::unique_ptr<FSEQFile> FSEQFile::createFSEQFile(const std::string& filename, int version,
                                                   CompressionType compressionType, int compressionLevel) {
    std::unique_ptr<FSEQFile> sequence;
    if (version == 1) {
        sequence = std::make_unique<V1FSEQFile>(filename);
    } else if (version == 2) {
        sequence = std::make_unique<V2FSEQFile>(filename, compressionType, compressionLevel);
    } else {
        LogErr(LOG_SEQUENCE, "Error creating FSEQ file (%s), unknown version %d\n", filename.c_str(), version);
        return nullptr;
    }
    if (!sequence->isOpen())
        return nullptr;
    return sequence;
}

// Opens and checks the whole file just for its name entry. An empty result can mean that the file
// did not open or that it names no media.
std::string FSEQFile::getMediaFilename(const std::string& filename) {
    std::unique_ptr<FSEQFile> sequence = openFSEQFile(filename);
    return sequence ? sequence->getMediaFilename() : std::string();
}

std::string FSEQFile::getMediaFilename() const {
    for (const VariableHeader& header : variableHeaders) {
        if (header.code[0] == 'm' && header.code[1] == 'f') {
            // The text ends at its first zero byte, or at the end of the data when there is none.
            auto end = std::find(header.data.begin(), header.data.end(), 0);
            return std::string(header.data.begin(), end);
        }
    }
    return "";
}

int FSEQFile::seek(uint64_t offset, int whence) {
    // In memory a seek may go beyond the end of the buffer; the next write grows it to fit.
    if (writingToMemory) {
        if (whence == SEEK_SET)
            memPosition = offset;
        else if (whence == SEEK_CUR)
            memPosition += offset;
        else if (whence == SEEK_END)
            memPosition = memBuffer.size();
        return 0;
    }
    // Checked before the cast, as an offset too large for off_t would turn into a different
    // position.
    if (!seqFile || offset > uint64_t(std::numeric_limits<off_t>::max()))
        return -1;
    return fseeko(seqFile, off_t(offset), whence) == 0 ? 0 : -1;
}

uint64_t FSEQFile::tell() {
    if (writingToMemory)
        return memPosition;
    off_t position = seqFile ? ftello(seqFile) : -1;
    // A position of 0 and a failed ftello look the same to the caller.
    return position > 0 ? uint64_t(position) : 0;
}

uint64_t FSEQFile::read(void* buffer, uint64_t length) {
    if (!seqFile || length == 0)
        return 0;
    return fread(buffer, 1, length, seqFile);
}

uint64_t FSEQFile::write(const void* buffer, uint64_t length) {
    // Writes at the current position, over existing bytes or past the end. With 32 bytes held and
    // the position at 40, writing 8 grows the buffer to 48 and leaves zeros in bytes 32-39.
    if (writingToMemory) {
        if (memBuffer.size() < memPosition + length)
            memBuffer.resize(memPosition + length);
        memcpy(memBuffer.data() + memPosition, buffer, length);
        memPosition += length;
        return length;
    }
    if (!seqFile || length == 0)
        return 0;
    // A short write is recorded in `writeError`, which is why callers such as writeHeaderBytes can
    // ignore the returned count and test the flag at the end.
    uint64_t written = fwrite(buffer, 1, length, seqFile);
    if (written < length)
        setWriteError(std::string("write failed: ") + strerror(errno));
    return written;
}

// Logs the first failure only, so a full disk does not add a line for every frame that follows.
void FSEQFile::setWriteError(const std::string& reason) {
    if (!writeError)
        LogErr(LOG_SEQUENCE, "Error writing FSEQ file (%s): %s\n", seqFilename.c_str(), reason.c_str());
    writeError = true;
}

uint64_t FSEQFile::uncompressedFramesHeld() const {
    // Frames of no channels take no room: nothing bounds their number.
    if (seqChannelCount == 0)
        return std::numeric_limits<uint64_t>::max();
    uint64_t data = seqFileSize > seqChanDataOffset ? seqFileSize - seqChanDataOffset : 0;
    // Rounds up, so a cut-off last frame still counts: 1000 bytes of data at 300 channels give 4
    // frames.
    return (data + seqChannelCount - 1) / seqChannelCount;
}

// Lowers a frame count that the file cannot back up, so that getFrame refuses frames past the
// data. A file claiming 5000 frames with room for 1200 still opens and plays those 1200, with
// `readError` set.
void FSEQFile::boundFrameCount(uint64_t held) {
    if (seqNumFrames <= held)
        return;
    LogErr(LOG_SEQUENCE, "FSEQ file (%s) claims %u frames but holds at most %" PRIu64 "; only those are read\n",
           seqFilename.c_str(), seqNumFrames, held);
    seqNumFrames = uint32_t(held);
    readError = true;
}

void FSEQFile::preload(uint64_t offset, uint64_t size) {
    if (!seqFile)
        return;
    if (posix_fadvise(fileno(seqFile), off_t(offset), off_t(size), POSIX_FADV_WILLNEED) != 0)
        LogErr(LOG_SEQUENCE, "Could not advise kernel %d  size: %d\n", int(offset), int(size));
}

// Each entry is a two-byte length that includes its own four-byte prefix, a two-character code and
// the data. A length of 10 means 6 data bytes, with the next entry 10 bytes further on.
void FSEQFile::parseVariableHeaders(const std::vector<uint8_t>& header, int offset) {
    uint64_t end = header.size();
    uint64_t position = offset;
    // An entry needs at least one byte after its prefix, so the up to three zero bytes that pad a
    // header to a multiple of four end the loop quietly.
    while (position + 4 < end) {
        int length = int(readLE(&header[position], 2));
        char c0 = printable(header[position + 2]);
        char c1 = printable(header[position + 3]);
        int dataLength = length - 4;
        if (dataLength <= 0) {
            LogErr(LOG_SEQUENCE, "VariableHeader has 0 length data: %c%c\n", c0, c1);
            // Lengths 0 to 4 hold no data. Stepping over the prefix, not by the stored length,
            // keeps a length of 0 from looping forever.
            position += 4;
            continue;
        }
        if (position + 4 + dataLength > end) {
            LogErr(LOG_SEQUENCE,
                   "VariableHeader '%c%c' has out of bounds data length: %d bytes, max length: %d bytes\n", c0, c1,
                   int(position + 4 + dataLength), int(end));
            // With a wrong length the start of the next entry is unknown, so parsing stops;
            // entries already stored are kept.
            break;
        }
        VariableHeader variable;
        variable.code[0] = char(header[position + 2]);
        variable.code[1] = char(header[position + 3]);
        variable.data.assign(header.begin() + position + 4, header.begin() + position + 4 + dataLength);
        bool isText = (c0 == 'm' && c1 == 'f') || (c0 == 's' && c1 == 'p');
        if (!isText)
            LogDebug(LOG_SEQUENCE, "Unrecognized VariableHeader code: %c%c, length: %d bytes\n", c0, c1, dataLength);
        else if (variable.data.back() != 0)
            LogErr(LOG_SEQUENCE, "VariableHeader %c%c data is not NULL terminated!\n", c0, c1);
        // Entries with an unrecognized code are stored too, so a copy made through
        // initializeFromFSEQ carries them along.
        variableHeaders.push_back(std::move(variable));
        LogDebug(LOG_SEQUENCE, "Read VariableHeader: %c%c, length: %d bytes\n", c0, c1, dataLength);
        position += length;
    }
}

void FSEQFile::dumpInfo(bool indent) {
    const char* ind = indent ? "    " : "";
    LogDebug(LOG_SEQUENCE, "%sSequence File Information\n", ind);
    LogDebug(LOG_SEQUENCE, "%sseqFilename           : %s\n", ind, seqFilename.c_str());
    LogDebug(LOG_SEQUENCE, "%sseqVersion            : %d.%d\n", ind, seqVersionMajor, seqVersionMinor);
    LogDebug(LOG_SEQUENCE, "%sseqChanDataOffset     : %d\n", ind, int(seqChanDataOffset));
    LogDebug(LOG_SEQUENCE, "%sseqChannelCount       : %d\n", ind, int(seqChannelCount));
    LogDebug(LOG_SEQUENCE, "%sseqNumPeriods         : %d\n", ind, int(seqNumFrames));
    LogDebug(LOG_SEQUENCE, "%sseqStepTime           : %dms\n", ind, seqStepTime);
}

// ---------------------------------------------------------------- writing, shared

void FSEQFile::initializeFromFSEQ(const FSEQFile& source) {
    // Takes over the content but not the version, which stays that of the file being written. A
    // copied id other than 0 also keeps version 2's writeHeader from making a new one. Has to run
    // before writeHeader, which puts these values in the file.
    seqNumFrames = source.seqNumFrames;
    seqChannelCount = source.seqChannelCount;
    seqStepTime = source.seqStepTime;
    variableHeaders = source.variableHeaders;
    uniqueId = source.uniqueId;
    // A sparse source is copied as full frames wide enough for its ranges.
    if (source.seqVersionMajor >= 2)
        seqChannelCount = std::max(seqChannelCount, source.getMaxChannel());
}

uint64_t FSEQFile::variableHeadersLength() const {
    uint64_t length = 0;
    // Has to count exactly what appendVariableHeaders writes, as the channel data offset is
    // computed from it before the entries are appended.
    for (const VariableHeader& header : variableHeaders)
        length += 4 + header.data.size();
    return length;
}

void FSEQFile::appendVariableHeaders(std::vector<uint8_t>& header) const {
    for (const VariableHeader& variable : variableHeaders) {
        // The stored length includes the four prefix bytes. It fits two bytes because startHeader
        // has already refused headers above 65535 bytes in total.
        uint64_t length = variable.data.size() + 4;
        header.insert(header.end(), { uint8_t(length & 0xFF), uint8_t(length >> 8), uint8_t(variable.code[0]),
                                      uint8_t(variable.code[1]) });
        header.insert(header.end(), variable.data.begin(), variable.data.end());
    }
}

// Cuts the ranges to the file's channels and returns their summed length, the size of one packed
// frame. With 1000 channels, (900,200) becomes (900,100) and (1000,5) is dropped. Overlapping
// ranges are counted separately, as each gets its own bytes.
uint32_t FSEQFile::clipRanges(const std::vector<Range>& ranges, std::vector<Range>& clipped) const {
    clipped.clear();
    uint64_t total = 0;
    for (const Range& range : ranges) {
        if (range.first >= seqChannelCount)
            continue;
        uint32_t count = std::min(range.second, seqChannelCount - range.first);
        if (total + count > std::numeric_limits<uint32_t>::max()) {
            LogErr(LOG_SEQUENCE, "Channel ranges of %s exceed 4 GB a frame; range at %u left out\n",
                   seqFilename.c_str(), range.first);
            continue;
        }
        clipped.emplace_back(range.first, count);
        total += count;
    }
    return uint32_t(total);
}

// Fixes the data offset and fills the fields both versions share, in memory only. `variableOffset`
// is where the variable headers will start: at 28 with one entry of 6 data bytes, the offset is 28
// + 10 = 38, rounded up to 40.
bool FSEQFile::startHeader(std::vector<uint8_t>& header, uint32_t size, uint64_t variableOffset) {
    uint64_t offset = roundTo4(variableOffset + variableHeadersLength());
    if (offset > MAX_HEADER_SIZE) {
        setWriteError("variable headers need a " + std::to_string(offset) + "-byte header, more than 65535");
        return false;
    }
    seqChanDataOffset = offset;

    header.assign(size, 0);
    memcpy(header.data(), "PSEQ", 4);
    writeLE(&header[4], offset, 2);
    header[6] = uint8_t(seqVersionMinor);
    header[7] = uint8_t(seqVersionMajor);
    writeLE(&header[8], variableOffset, 2);
    writeLE(&header[10], seqChannelCount, 4);
    writeLE(&header[14], seqNumFrames, 4);
    header[18] = uint8_t(seqStepTime);
    return true;
}

bool FSEQFile::writeHeaderBytes(std::vector<uint8_t>& header, const char* version) {
    uint64_t endOfHeaders = header.size();
    // Pads with zeros up to the data offset, so that the first frame written next lands where the
    // header says.
    header.resize(seqChanDataOffset, 0);
    if (roundTo4(endOfHeaders) != seqChanDataOffset)
        LogErr(LOG_SEQUENCE,
               "Final write position (%d, roundTo4 = %d) does not match channel data offset (%d)! This means the "
               "header size failed to compute an accurate buffer size.\n",
               int(endOfHeaders), int(roundTo4(endOfHeaders)), int(seqChanDataOffset));
    write(header.data(), header.size());
    LogDebug(LOG_SEQUENCE, "Setup for writing %s FSEQ\n", version);
    dumpInfo(true);
    return !writeError;
}

bool FSEQFile::finalize() {
    // fwrite may only have filled the stream's buffer, so an error such as a full disk can first
    // show up in this flush.
    if (seqFile && (fflush(seqFile) != 0 || ferror(seqFile)))
        setWriteError(std::string("flush failed: ") + strerror(errno));
    return !writeError;
}

// ---------------------------------------------------------------- version 1

V1FSEQFile::V1FSEQFile(const std::string& filename, FILE* file, const std::vector<uint8_t>& header)
    : FSEQFile(filename, file, header) {
    parseVariableHeaders(header, V1_HEADER_SIZE);
    // The base constructor has to have measured the file by now. Lowering the count here covers a
    // file that was cut short.
    boundFrameCount(uncompressedFramesHeld());
    struct stat status;
    // The id of a version 1 file is its modification time in seconds, so it changes when the file
    // is saved again in a later second.
    if (fstat(fileno(seqFile), &status) == 0)
        uniqueId = uint64_t(status.st_mtime);
}

V1FSEQFile::V1FSEQFile(const std::string& filename) : FSEQFile(filename) {
    seqVersionMajor = 1;
    seqVersionMinor = 0;
}

void V1FSEQFile::prepareRead(const std::vector<Range>& ranges, uint32_t startFrame) {
    // Set before getFrame is called below; otherwise getFrame would call prepareRead again without
    // end.
    readPrepared = true;
    dataBlockSize = clipRanges(ranges, rangesToRead);
    // Reading the first frame now gets its bytes into the page cache.
    getFrame(startFrame);
}

std::unique_ptr<FSEQFile::FrameData> V1FSEQFile::getFrame(uint32_t frame) {
    // Null means that there is no such frame. OverlayEffects relies on it to end an effect or
    // start its loop over.
    if (frame >= seqNumFrames)
        return nullptr;
    if (!readPrepared)
        prepareRead({ { 0, seqChannelCount } }, frame);

    // The product needs 64 bits: frame 100000 at 50000 channels starts 5,000,000,000 bytes into
    // the data.
    uint64_t offset = seqChanDataOffset + uint64_t(frame) * seqChannelCount;
    auto data = std::make_unique<UncompressedFrameData>(frame, dataBlockSize, rangesToRead);
    // Returns the frame without bytes rather than null, so that the caller does not take a lack of
    // memory for the end of the file.
    if (!data->data)
        return data;
    // Bytes that a failed or short read leaves out stay 0 instead of holding whatever was in
    // memory.
    memset(data->data.get(), 0, dataBlockSize);
    if (seek(offset, SEEK_SET) != 0) {
        LogErr(LOG_SEQUENCE, "Failed to seek to proper offset for channel data for frame %d! %llu\n", int(frame),
               (unsigned long long)offset);
        setReadFailed();
        return data;
    }
    uint8_t* destination = data->data.get();
    for (const Range& range : rangesToRead) {
        uint64_t count = 0;
        if (seek(offset + range.first, SEEK_SET) == 0)
            count = read(destination, range.second);
        if (count < range.second) {
            LogErr(LOG_SEQUENCE, "Failed to read channel data for frame %d!   Needed to read %d but read %d\n",
                   int(frame), int(range.second), int(count));
            setReadFailed();
        }
        // Advances by the full range even after a short read, so the next range still lands where
        // readFrame looks for it.
        destination += range.second;
    }
    return data;
}

bool V1FSEQFile::writeHeader() {
    std::vector<uint8_t> header;
    // Version 1 has nothing between the fixed part and the variable headers, so both arguments are
    // the same.
    if (!startHeader(header, V1_HEADER_SIZE, V1_HEADER_SIZE))
        return false;
    header[24] = 1;
    header[25] = 2;
    appendVariableHeaders(header);
    return writeHeaderBytes(header, "v1");
}

bool V1FSEQFile::addFrame(uint32_t frame, const uint8_t* frameData) {
    // The frame number is not used: frames go out at the current position, so they have to be
    // added in order, starting with 0. `frameData` must hold `seqChannelCount` bytes.
    write(frameData, seqChannelCount);
    return !writeError;
}

// ---------------------------------------------------------------- version 2

V2FSEQFile::V2FSEQFile(const std::string& filename, FILE* file, const std::vector<uint8_t>& header)
    : FSEQFile(filename, file, header) {
    if (seqVersionMinor > 1)
        LogErr(LOG_SEQUENCE, "Unknown minor version: %d.  FSEQ may not load properly.\n", seqVersionMinor);

    if (isEffectHeader(header)) {
        compressionType = none;
        // The start channel in the file counts from 1: a stored 1 becomes 0, and a stored 0 is
        // taken as 0 as well. The constructor returns early because the header ends at byte 20 and
        // the fields read below do not exist in it.
        uint32_t first = uint32_t(readLE(&header[12], 4));
        sparseRanges.emplace_back(first ? first - 1 : 0, uint32_t(readLE(&header[16], 4)));
        createHandler(compressionType);
        return;
    }

    int compression = header[20] & 0x0F;
    if (compression == zstd || compression == zlib) {
        compressionType = CompressionType(compression);
    } else {
        if (compression != none)
            LogErr(LOG_SEQUENCE, "Unknown compression type: %d\n", int(header[20]));
        // An unknown type is logged and the file is then read as uncompressed.
        compressionType = none;
    }

    uint32_t blocks = header[21] + 256 * (header[20] >> 4);
    // The index stores lengths, so the offsets are added up: data at 1000 with blocks of 400 and
    // 300 bytes puts them at 1000 and 1400. Entries of length 0 are slots that writeHeader
    // reserved and nobody filled, and they are skipped.
    uint64_t offset = seqChanDataOffset;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t firstFrame = uint32_t(readLE(&header[32 + 8 * i], 4));
        uint32_t length = uint32_t(readLE(&header[36 + 8 * i], 4));
        if (length > 0) {
            frameOffsets.emplace_back(firstFrame, offset);
            offset += length;
        }
        if (i == 0)
            preload(seqChanDataOffset, length);
    }
    if (compressionType == none) {
        frameOffsets.emplace_back(0, seqChanDataOffset);
    } else if (frameOffsets.empty()) {
        LogErr(LOG_SEQUENCE, "FSEQ file corrupt: did not load any block references from header.\n");
        frameOffsets.emplace_back(0, seqChanDataOffset);
    }
    // The end entry closes the last block at the file size, under a frame number that lies beyond
    // the last real frame.
    frameOffsets.emplace_back(seqNumFrames + 2, seqFileSize);

    // The ranges follow the whole index, unused slots included, so the position comes from
    // `blocks` and not from the size of `frameOffsets`.
    uint64_t position = V2_HEADER_SIZE + 8 * uint64_t(blocks);
    for (int i = 0; i < header[22]; ++i) {
        sparseRanges.emplace_back(uint32_t(readLE(&header[position], 3)), uint32_t(readLE(&header[position + 3], 3)));
        position += 6;
    }
    uint64_t expected = readLE(&header[8], 2);
    // A mismatch is only logged; the variable headers are still read from the computed position.
    if (position != expected)
        LogErr(LOG_SEQUENCE, "Read position (%d) does not match expected header size %d!\n", int(position),
               int(expected));
    uniqueId = readLE(&header[24], 8);
    parseVariableHeaders(header, int(position));
    createHandler(compressionType);
    // The handler is asked how many frames the file can hold, so it has to exist before the count
    // is limited.
    boundFrameCount(handler->framesHeld());
    // The end entry goes with the frame count that is read.
    frameOffsets.back().first = seqNumFrames + 2;
}

V2FSEQFile::V2FSEQFile(const std::string& filename, CompressionType compression, int level)
    : FSEQFile(filename), compressionType(compression), compressionLevel(level) {
    seqVersionMajor = 2;
    seqVersionMinor = 0;
    // Created right away, since writeHeader, addFrame and finalize use the handler without testing
    // for null.
    createHandler(compression);
}

// The handler reads through this file's stream: it goes first.
V2FSEQFile::~V2FSEQFile() {
    handler.reset();
}

void V2FSEQFile::createHandler(int compression) {
    switch (compression) {
    case zstd:
        handler = std::make_unique<V2ZSTDCompressionHandler>(this);
        break;
    case zlib:
        handler = std::make_unique<V2ZLIBCompressionHandler>(this);
        break;
    case none:
        handler = std::make_unique<V2NoneCompressionHandler>(this);
        break;
    default:
        if (!handler) {
            LogDebug(LOG_SEQUENCE, "Creating a default none compression handler. %d\n", compression);
            handler = std::make_unique<V2NoneCompressionHandler>(this);
        }
        break;
    }
}

uint32_t V2FSEQFile::getMaxChannel() const {
    // The channel count of a sparse file is the sum of its ranges, not its highest channel: one
    // range (5000,100) has a count of 100 but reaches channel 5100. The sum is made in 64 bits and
    // capped so that it cannot wrap.
    uint64_t highest = seqChannelCount;
    for (const Range& range : sparseRanges)
        highest = std::max<uint64_t>(highest, uint64_t(range.first) + range.second);
    return uint32_t(std::min<uint64_t>(highest, std::numeric_limits<uint32_t>::max()));
}

void V2FSEQFile::prepareRead(const std::vector<Range>& ranges, uint32_t startFrame) {
    readPrepared = true;
    if (!sparseRanges.empty()) {
        // A sparse frame is always read whole.
        rangesToRead = sparseRanges;
        // The caller's ranges are ignored here. For a version 2 header, headerProblem has already
        // made sure that the count equals the sum of the ranges.
        dataBlockSize = seqChannelCount;
    } else {
        dataBlockSize = clipRanges(ranges, rangesToRead);
        // Nothing usable was asked for, either no ranges or only ones past the last channel, so
        // the whole frame is read instead.
        if (dataBlockSize == 0) {
            rangesToRead.clear();
            rangesToRead.emplace_back(0, getMaxChannel());
            dataBlockSize = getMaxChannel();
        }
    }
    if (handler)
        handler->prepareRead(startFrame);
}

std::unique_ptr<FSEQFile::FrameData> V2FSEQFile::getFrame(uint32_t frame) {
    if (!readPrepared)
        prepareRead({ { 0, getMaxChannel() } }, frame);
    if (frame >= seqNumFrames || !handler)
        return nullptr;
    // Exceptions from the handler stop here and become null, which a caller cannot tell from the
    // end of the file except by the log.
    try {
        return handler->getFrame(frame);
    } catch (const std::exception&) {
        LogErr(LOG_SEQUENCE, "Error getting frame from handler %s.\n", handler->GetType());
        return nullptr;
    }
}

// Minor version 1 allows up to 4095 blocks instead of 255. Has to be set before writeHeader, which
// reserves the block index by it.
void V2FSEQFile::enableMinorVersionFeatures(uint8_t minorVersion) {
    seqVersionMinor = minorVersion ? 1 : 0;
    allowExtendedBlocks = minorVersion != 0;
}

bool V2FSEQFile::writeHeader() {
    // Ranges are cut against the full channel count, which is then replaced by their sum: 1000
    // channels with (0,100) and (900,200) keep 100 + 100, so the count becomes 200. A second call
    // would cut against that 200, so the header is to be written once. If no range survives, the
    // file holds full frames.
    if (!sparseRanges.empty()) {
        std::vector<Range> kept;
        uint64_t total = 0;
        for (const Range& range : sparseRanges) {
            if (range.first >= seqChannelCount)
                continue;
            uint32_t count = std::min(range.second, seqChannelCount - range.first);
            kept.emplace_back(range.first, count);
            total += count;
        }
        sparseRanges = kept;
        if (!sparseRanges.empty())
            seqChannelCount = uint32_t(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
    }
    bool rangesFit = sparseRanges.size() <= MAX_SPARSE_RANGES;
    for (const Range& range : sparseRanges)
        rangesFit = rangesFit && range.first <= MAX_SPARSE_VALUE && range.second <= MAX_SPARSE_VALUE;
    if (!rangesFit) {
        setWriteError(std::to_string(sparseRanges.size()) +
                      " sparse ranges do not fit the header (at most 255, with starts and counts below 16777216)");
        return false;
    }

    // Asks for the most blocks the handler may need, as the index sits in front of the data and
    // cannot grow once frames are written. The limits are the largest eight-bit and twelve-bit
    // counts.
    uint32_t blocks = uint32_t(handler->computeMaxBlocks(allowExtendedBlocks ? 4095 : 255)) & 0xFFF;
    uint64_t variableOffset = V2_HEADER_SIZE + 8 * uint64_t(blocks) + 6 * sparseRanges.size();
    std::vector<uint8_t> header;
    if (!startHeader(header, V2_HEADER_SIZE, variableOffset))
        return false;
    // 300 blocks are 0x12C: the 1 goes to the upper half of byte 20, beside the compression type,
    // and 0x2C to byte 21.
    header[20] = uint8_t((handler->getCompressionType() & 0x0F) | ((blocks >> 8) << 4));
    header[21] = uint8_t(blocks & 0xFF);
    header[22] = uint8_t(sparseRanges.size());
    if (uniqueId == 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        // Microseconds since 1970, so files written at different moments get different ids.
        uniqueId = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_usec);
    }
    writeLE(&header[24], uniqueId, 8);
    // The block index is filled in by finalize.
    header.resize(V2_HEADER_SIZE + 8 * uint64_t(blocks), 0);
    // The order of index, ranges and variable headers has to match the sum in `variableOffset`,
    // because the reader finds the ranges by that layout.
    for (const Range& range : sparseRanges) {
        uint8_t entry[6];
        writeLE(entry, range.first, 3);
        writeLE(entry + 3, range.second, 3);
        header.insert(header.end(), entry, entry + 6);
    }
    appendVariableHeaders(header);
    return writeHeaderBytes(header, "v2");
}

bool V2FSEQFile::addFrame(uint32_t frame, const uint8_t* frameData) {
    return handler->addFrame(frame, frameData) && !writeError;
}

bool V2FSEQFile::finalize() {
    // The handler goes first because it may still have data to write, which the base class then
    // flushes. The result is kept in a variable so that the flush happens even when the handler
    // fails.
    bool handlerDone = handler->finalize();
    return FSEQFile::finalize() && handlerDone;
}

void V2FSEQFile::dumpInfo(bool indent) {
    FSEQFile::dumpInfo(indent);
    const char* ind = indent ? "    " : "";
    LogDebug(LOG_SEQUENCE, "%sSequence File Information\n", ind);
    LogDebug(LOG_SEQUENCE, "%scompressionType       : %d\n", ind, int(compressionType));
    LogDebug(LOG_SEQUENCE, "%snumBlocks             : %d\n", ind, handler ? handler->computeMaxBlocks(255) : 0);
    LogDebug(LOG_SEQUENCE, "%snumRanges             : %d\n", ind, int(sparseRanges.size()));
}
