// Sequence files: header bytes as written, headers as read (good, odd and
// damaged), channel ranges, round trips of every layout, and damaged data.

#include "fseq/FSEQFile.h"
#include "fseq/V2CompressedHandler.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <tuple>

#include "fseq/FSEQTestFiles.h"
#include "support/TestFiles.h"

using namespace fseqtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ranges = std::vector<FSEQFile::Range>;

namespace {

// Shared helpers for the tests below: searches in the captured log, version 1 headers built by
// hand for files the writer would not produce, and a reader that returns all frames at once. The
// log checks match part of a message, so they hold while the wording around it changes.
class FSEQFileTest : public LoggedTest {
protected:
    bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    // Counts messages and not occurrences: a message that holds the text twice adds one. Tests use
    // it to prove that a fault repeated over many frames is logged once.
    int LogCount(const std::string& text) const {
        int count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }

    // A version 1 header of `offset` bytes with the given channels, frames and step.
    static std::vector<uint8_t> v1Header(uint32_t offset, uint32_t channels, uint32_t frames, uint8_t step = 50) {
        // Bytes not set below stay 0. The offset must be at least 19 for the fields to fit, and it
        // may be below 28 only in tests that want a refused header.
        std::vector<uint8_t> bytes(offset, 0);
        memcpy(bytes.data(), "PSEQ", 4);
        // Two different sizes are stored: the start of the channel data at 4 and the fixed header
        // length of 28 at 8. An offset above 28 leaves the space between them for variable
        // headers.
        putLE(bytes, 4, offset, 2);
        bytes[7] = 1;
        putLE(bytes, 8, 28, 2);
        putLE(bytes, 10, channels, 4);
        putLE(bytes, 14, frames, 4);
        bytes[18] = step;
        return bytes;
    }

    // Every frame read into a zeroed buffer of `channels` bytes.
    static std::vector<std::vector<uint8_t>> readAll(FSEQFile& file, uint32_t channels, const Ranges& ranges) {
        // The ranges have to be set before the first getFrame, as they decide which channels each
        // frame carries.
        file.prepareRead(ranges, 0);
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t f = 0; f < file.seqNumFrames; ++f) {
            std::vector<uint8_t> buffer(channels, 0);
            std::unique_ptr<FSEQFile::FrameData> data = file.getFrame(f);
            // A failed frame is reported but still stored as zeros, so the position in the result
            // stays equal to the frame number. EXPECT is needed because ASSERT cannot be used in a
            // function that returns a value.
            EXPECT_TRUE(data && data->readFrame(buffer.data(), channels)) << "frame " << f;
            frames.push_back(std::move(buffer));
        }
        return frames;
    }
};

// ---------------------------------------------------------------- header bytes as written

TEST_F(FSEQFileTest, Version1HeaderWithoutVariableHeadersIs28Bytes) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 1);
    ASSERT_TRUE(file);
    // Counts and step time are set first because writeHeader puts them into the bytes. Frames
    // follow in order, and finalize ends the file.
    file->seqChannelCount = 4;
    file->seqNumFrames = 2;
    file->seqStepTime = 25;
    ASSERT_TRUE(file->writeHeader());
    const uint8_t frame0[] = { 1, 2, 3, 4 }, frame1[] = { 5, 6, 7, 8 };
    file->addFrame(0, frame0);
    file->addFrame(1, frame1);
    ASSERT_TRUE(file->finalize());
    // The 28 header bytes are followed directly by two frames of 4 bytes, 36 in all. Multi-byte
    // numbers are stored low byte first, so 4 channels read 4, 0, 0, 0.
    EXPECT_THAT(file->memoryBuffer(),
                ElementsAre('P', 'S', 'E', 'Q', 28, 0, 0, 1, 28, 0, 4, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0, 0, 1, 2, 0,
                            0, 1, 2, 3, 4, 5, 6, 7, 8));
}

TEST_F(FSEQFileTest, Version1MediaHeaderIsPaddedToAMultipleOf4) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 1);
    file->seqChannelCount = 1;
    // Variable headers must be in place before writeHeader, since they decide where the channel
    // data starts.
    file->variableHeaders.push_back(variableHeader("mf", "song.mp3"));
    ASSERT_TRUE(file->writeHeader());
    const std::vector<uint8_t>& bytes = file->memoryBuffer();
    // The media entry takes 2 bytes of length, 2 of code, 8 of text and a closing zero: 13. The
    // header then ends at 28 + 13 = 41 and is padded to 44, which is also the data offset stored
    // at 4.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(le(bytes, 4, 2), 44u);
    EXPECT_EQ(le(bytes, 28, 2), 13u);
    // The explicit length of 11 keeps the closing zero in the expected string; without it the
    // literal would be cut there.
    EXPECT_EQ(std::string(bytes.begin() + 30, bytes.begin() + 41), std::string("mfsong.mp3\0", 11));
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 41, bytes.end()), ElementsAre(0, 0, 0));
}

// Checks the stored layout byte by byte, since other programs read it. The channel count in the
// header is the sum of the sparse ranges, here 16, and not the number of channels handed to the
// writer.
TEST_F(FSEQFileTest, Version2SparseZstdHeaderLayout) {
    WriteSpec spec;
    spec.frames = 25;
    spec.channels = 64;
    spec.sparse = { { 256, 16 } };
    spec.channels = 300;
    ASSERT_TRUE(writeSequence(Path("s.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("s.fseq"));
    // 4 index entries and one sparse range: 32 + 32 + 6 = 70, rounded to 72.
    EXPECT_EQ(le(bytes, 8, 2), 70u);
    EXPECT_EQ(le(bytes, 4, 2), 72u);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 2);
    EXPECT_EQ(le(bytes, 10, 4), 16u);
    // The low half of byte 20 holds the compression type. Byte 21 counts the block index entries,
    // spare ones included, and byte 22 the sparse ranges.
    EXPECT_EQ(bytes[20], 0x01);
    EXPECT_EQ(bytes[21], 4);
    EXPECT_EQ(bytes[22], 1);
    // A sparse range is two 3-byte numbers, low byte first: 256 is 0, 1, 0 and 16 is 16, 0, 0. The
    // last two bytes are the padding from 70 to 72.
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 64, bytes.begin() + 72), ElementsAre(0, 1, 0, 16, 0, 0, 0, 0));
    // Blocks of 10 and 15 frames; the two spare entries stay zero.
    EXPECT_EQ(le(bytes, 32, 4), 0u);
    // An index entry is 4 bytes of first frame and 4 bytes of block length, so the second entry
    // starts at 32 + 8 = 40.
    EXPECT_EQ(le(bytes, 40, 4), 10u);
    EXPECT_EQ(le(bytes, 48, 8), 0u);
    EXPECT_EQ(le(bytes, 56, 8), 0u);
    std::vector<IndexEntry> index = blockIndex(bytes);
    // Four entries were reserved but only two are used. The blocks lie back to back, so the second
    // one has to end exactly where the file does.
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1].offset + index[1].length, bytes.size());
}

TEST_F(FSEQFileTest, BlockCountAbove255UsesTheHighNibble) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 2, FSEQFile::zstd);
    // Counts above 255 do not fit byte 21 and need this feature, which the header records as minor
    // version 1.
    file->enableMinorVersionFeatures(1);
    // 2970 frames of 65536 channels: 10 frames a block, 298 blocks, 300 entries.
    file->seqChannelCount = 65536;
    file->seqNumFrames = 2970;
    ASSERT_TRUE(file->writeHeader());
    const std::vector<uint8_t>& bytes = file->memoryBuffer();
    EXPECT_EQ(bytes[6], 1);
    // 300 is 0x12C: the 1 goes into the high half of byte 20, above compression type 1, and 0x2C
    // into byte 21. The data offset is 32 + 8 * 300 = 2432. Only the header is written, so no
    // frames are needed.
    EXPECT_EQ(bytes[20], 0x11);
    EXPECT_EQ(bytes[21], 0x2C);
    EXPECT_EQ(le(bytes, 4, 2), 32u + 8 * 300);
}

TEST_F(FSEQFileTest, UniqueIdComesFromTheClockUnlessSet) {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::unique_ptr<FSEQFile> fresh = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 2, FSEQFile::none);
    fresh->writeHeader();
    // The id is a count of microseconds at byte 24, so 60e6 allows one minute between taking the
    // time and writing the header. Values of this size are still exact in a double.
    EXPECT_NEAR(double(le(fresh->memoryBuffer(), 24, 8)), double(now), 60e6);

    std::unique_ptr<FSEQFile> copied = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 2, FSEQFile::none);
    // Eight different bytes make a wrong byte order or a cut value show up. The id must be set
    // before writeHeader, which keeps it instead of taking the clock.
    copied->uniqueId = 0x0102030405060708ULL;
    copied->writeHeader();
    EXPECT_EQ(le(copied->memoryBuffer(), 24, 8), 0x0102030405060708ULL);
}

TEST_F(FSEQFileTest, UnknownWriterVersionIsRefused) {
    EXPECT_FALSE(FSEQFile::createFSEQFile(Path("x.fseq"), 3));
    EXPECT_TRUE(LogHas("Error creating FSEQ file (" + Path("x.fseq") + "), unknown version 3"));
    // A known version also yields no object when the file cannot be created, so callers need only
    // one null check for both failures.
    EXPECT_FALSE(FSEQFile::createFSEQFile(Path("missing/x.fseq"), 2));
}

// With 300 channels, the range at 500 lies wholly outside and is dropped, while 280 to 319 is cut
// to 20 channels. Touching ranges are kept apart, as 0 to 99 and 100 to 149 show. The stored frame
// is then 100 + 50 + 20 = 170 bytes, which the file size confirms over three frames.
TEST_F(FSEQFileTest, SparseRangesOutsideTheChannelsAreCutOrDropped) {
    WriteSpec spec;
    spec.compression = FSEQFile::none;
    spec.frames = 3;
    spec.channels = 300;
    spec.sparse = { { 0, 100 }, { 100, 50 }, { 500, 10 }, { 280, 40 } };
    ASSERT_TRUE(writeSequence(Path("cut.fseq"), spec));
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("cut.fseq"));
    ASSERT_TRUE(file);
    auto* v2 = dynamic_cast<V2FSEQFile*>(file.get());
    EXPECT_EQ(v2->sparseRanges, (Ranges{ { 0, 100 }, { 100, 50 }, { 280, 20 } }));
    EXPECT_EQ(file->seqChannelCount, 170u);
    EXPECT_EQ(file->seqFileSize, file->seqChanDataOffset + 3 * 170);
}

// The first block is short, with 10 frames. The next ones take 142 each, so they start at 10, 152,
// 294 and so on, and the last holds the remaining 138 of 1000.
TEST_F(FSEQFileTest, CompressedBlocksFollowTheBlockSizing) {
    WriteSpec spec;
    spec.frames = 1000;
    spec.channels = 512;
    ASSERT_TRUE(writeSequence(Path("b.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("b.fseq"));
    EXPECT_EQ(bytes[21], 10);
    std::vector<uint32_t> firsts;
    for (const IndexEntry& entry : blockIndex(bytes))
        firsts.push_back(entry.firstFrame);
    EXPECT_THAT(firsts, ElementsAre(0, 10, 152, 294, 436, 578, 720, 862));
    // Ten entries were reserved before the real number of blocks was known. Entries 8 and 9, at
    // bytes 96 and 104, stay zero so that a reader can tell they are unused.
    EXPECT_EQ(le(bytes, 32 + 8 * 8, 8), 0u);
    EXPECT_EQ(le(bytes, 32 + 8 * 9, 8), 0u);
}

// Even without frames the index keeps one entry of zeros, and the file ends at its data offset
// with no data after the header.
TEST_F(FSEQFileTest, CompressedWriterWithoutFramesWritesOneEmptyEntry) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 2, FSEQFile::zlib);
    file->seqChannelCount = 8;
    ASSERT_TRUE(file->writeHeader());
    file->finalize();
    EXPECT_TRUE(LogHas("Error writing fseq file.  No compressed blocks created."));
    const std::vector<uint8_t>& bytes = file->memoryBuffer();
    EXPECT_EQ(bytes.size(), le(bytes, 4, 2));
    EXPECT_EQ(le(bytes, 32, 8), 0u);
}

TEST_F(FSEQFileTest, MemoryWriterHoldsExactlyTheFileBytes) {
    for (auto compression : { FSEQFile::none, FSEQFile::zstd, FSEQFile::zlib }) {
        std::string path = Path("disk.fseq");
        WriteSpec spec;
        spec.compression = compression;
        spec.frames = 40;
        spec.headers = { variableHeader("mf", "a.mp3") };
        std::unique_ptr<FSEQFile> memory = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 2, compression);
        std::unique_ptr<FSEQFile> disk = FSEQFile::createFSEQFile(path, 2, compression);
        for (FSEQFile* file : { memory.get(), disk.get() }) {
            file->seqNumFrames = spec.frames;
            file->seqChannelCount = spec.channels;
            // Left unset, the id would come from the clock and the two files could differ in those
            // bytes.
            file->uniqueId = 42;
            file->variableHeaders = spec.headers;
            file->writeHeader();
            // The vector from frameBytes lives only until the end of the statement, so addFrame
            // has to be done with the bytes when it returns.
            for (uint32_t f = 0; f < spec.frames; ++f)
                file->addFrame(f, frameBytes(f, spec.channels).data());
            ASSERT_TRUE(file->finalize());
        }
        // Destroying the writer closes the file, so that the bytes read back below are complete.
        // The memory writer must stay alive, because the buffer compared belongs to it.
        disk.reset();
        EXPECT_EQ(memory->memoryBuffer(), fileBytes(path)) << "compression " << compression;
    }
}

// On Linux /dev/full opens like any file but fails each write for lack of space. The error
// therefore has to be noticed while writing, and passed on by both writers, not found at creation.
TEST_F(FSEQFileTest, WriteFailuresAreReported) {
    for (int version : { 1, 2 }) {
        WriteSpec spec;
        spec.version = version;
        spec.frames = 200;
        spec.channels = 20000;
        EXPECT_FALSE(writeSequence("/dev/full", spec)) << "version " << version;
    }
    EXPECT_TRUE(LogHas("Error writing FSEQ file (/dev/full):"));
}

// ---------------------------------------------------------------- headers as read

struct RefusedHeader {
    // Serves as the file name too, so the path in the log tells which case a message belongs to.
    const char* name;
    std::vector<uint8_t> bytes;
    // Part of the message expected for this header; it pins the reason and not just the refusal.
    const char* logged;
};

// Works on a copy, so one good header can be the base of many damaged ones. Offsets are not
// checked and must lie inside the bytes given.
std::vector<uint8_t> withBytes(std::vector<uint8_t> bytes, std::initializer_list<std::pair<size_t, uint8_t>> set) {
    for (auto [offset, value] : set)
        bytes[offset] = value;
    return bytes;
}

TEST_F(FSEQFileTest, DamagedOrForeignHeadersAreRefused) {
    // A complete file of one 4-channel frame: 28 header bytes and 4 of data. Cases built on it
    // fail only through the bytes they change.
    std::vector<uint8_t> v1 = v1Header(28, 4, 1);
    v1.resize(32, 0);
    // A version 2 base without channels or frames, whose data offset of 64 leaves 32 bytes after
    // the fixed header. Five index entries need 32 + 5 * 8 = 72 and are refused; two entries and
    // three ranges need 32 + 16 + 18 = 66.
    std::vector<uint8_t> v2(64, 0);
    memcpy(v2.data(), "PSEQ", 4);
    v2[4] = 64;
    v2[7] = 2;
    // Only the identifier is set, so the bytes per frame read as 0. That value has to be refused,
    // as the number of frames is found by dividing by it.
    std::vector<uint8_t> effect(30, 0);
    memcpy(effect.data(), "ESEQ", 4);
    const std::vector<RefusedHeader> cases = {
        { "short", { 'P', 'S', 'E', 'Q', 28, 0, 0 }, "header, required 8 bytes but read 7" },
        { "identifier", withBytes(v1, { { 0, 'X' } }), "header, invalid identifier" },
        { "identifier tail", withBytes(v1, { { 2, 'A' } }), "header, invalid identifier" },
        { "version", withBytes(v1, { { 7, 3 } }), "unknown version 3.0" },
        { "version 0", withBytes(v1, { { 4, 0 }, { 7, 0 } }), "unknown version 0.0" },
        { "v1 offset", withBytes(v1, { { 4, 20 } }), "channel data offset 20 is smaller than the 28-byte version 1" },
        { "v2 offset", withBytes(v2, { { 4, 24 } }), "channel data offset 24 is smaller than the 32-byte version 2" },
        { "v2 index", withBytes(v2, { { 21, 5 } }), "5 block index entries and 0 sparse ranges need 72 bytes" },
        { "v2 index nibble", withBytes(v2, { { 20, 0x11 } }), "256 block index entries and 0 sparse ranges" },
        { "v2 ranges", withBytes(v2, { { 21, 2 }, { 22, 3 } }), "need 66 bytes but the channel data offset is 64" },
        { "header past end", withBytes(v2, { { 4, 200 } }), "header, length is 200 bytes but read 64" },
        { "sparse count", withBytes(v2, { { 8, 38 }, { 10, 7 }, { 22, 1 }, { 35, 6 } }),
          "sparse ranges hold 6 channels but the channel count is 7" },
        { "effect stride", effect, "effect file has 0 bytes per frame" },
        { "frame size", withBytes(v1, { { 13, 0x20 } }), "frames of 536870916 bytes are larger than the 268435456" },
    };
    // Each header must give no file, a message with its path, and its own reason. The frame size
    // case sets the top byte of the channel count: 0x20000000 + 4 = 536870916, above the limit of
    // 256 MB.
    for (const RefusedHeader& c : cases) {
        std::string path = Path(c.name);
        writeBytes(path, c.bytes);
        EXPECT_FALSE(FSEQFile::openFSEQFile(path)) << c.name;
        EXPECT_TRUE(LogHas("FSEQ file (" + path)) << c.name;
        EXPECT_TRUE(LogHas(c.logged)) << c.name;
    }
    EXPECT_FALSE(FSEQFile::openFSEQFile(Path("none.fseq")));
    EXPECT_TRUE(LogHas("Error pre-reading FSEQ file (" + Path("none.fseq") + "), fopen returned NULL"));
    EXPECT_EQ(FSEQFile::getMediaFilename(Path("none.fseq")), "");
}

// Seven bytes are one short of the 8 needed to tell the version. Besides the refusal, the log then
// holds a line with the size and a hex dump, where 1c is the 28 of the data offset.
TEST_F(FSEQFileTest, ShortFileDumpsWhatItRead) {
    writeBytes(Path("seven"), { 'P', 'S', 'E', 'Q', 28, 0, 0 });
    EXPECT_FALSE(FSEQFile::openFSEQFile(Path("seven")));
    std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 3u);
    // Compared letter by letter, so the spelling has to stay the same as in the logger.
    EXPECT_EQ(messages[1], "File hader peek: (7 bytes)");
    EXPECT_THAT(messages[2], testing::StartsWith("000000: 50 53 45 51 1c 00 00 "));
}

// Files may start with "FSEQ" as well as "PSEQ". Only the first byte is changed, and the frames
// must still be found at the same offset.
TEST_F(FSEQFileTest, OlderIdentifierAndZeroStepTimeAreAccepted) {
    std::vector<uint8_t> bytes = v1Header(28, 4, 2, 0);
    bytes[0] = 'F';
    bytes.insert(bytes.end(), { 1, 2, 3, 4, 5, 6, 7, 8 });
    writeBytes(Path("old.fseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("old.fseq"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->seqVersionMajor, 1);
    // A period of 0 plays at the default 20 frames a second.
    EXPECT_EQ(file->seqStepTime, 50);
    EXPECT_EQ(readAll(*file, 4, { { 0, 4 } })[1], (std::vector<uint8_t>{ 5, 6, 7, 8 }));
}

// An effect file has a 20-byte header and no frame count. The count comes from the size: 450 bytes
// of data at 150 a frame make 3 frames. With no step time stored, 50 ms is used.
TEST_F(FSEQFileTest, EffectFileReadsAsOneSparseRange) {
    std::vector<uint8_t> bytes(20 + 3 * 150, 0);
    memcpy(bytes.data(), "ESEQ", 4);
    putLE(bytes, 8, 150, 4);
    // The start channel counts from 1, so 11 becomes a range from 10. With 150 channels it ends at
    // 160, the value getMaxChannel returns.
    putLE(bytes, 12, 11, 4);
    putLE(bytes, 16, 150, 4);
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 150; ++c)
            bytes[20 + 150 * f + c] = uint8_t(f * 150 + c);
    writeBytes(Path("e.eseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("e.eseq"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->seqNumFrames, 3u);
    EXPECT_EQ(file->seqStepTime, 50);
    EXPECT_EQ(file->seqChanDataOffset, 20u);
    EXPECT_EQ(dynamic_cast<V2FSEQFile&>(*file).sparseRanges, (Ranges{ { 10, 150 } }));
    EXPECT_EQ(file->getMaxChannel(), 160u);
    std::vector<std::vector<uint8_t>> frames = readAll(*file, 200, {});
    // Channel 9 lies before the range and stays 0. Data byte 300, the first of frame 2, lands on
    // channel 10; as a byte it is 300 - 256 = 44.
    EXPECT_EQ(frames[2][9], 0);
    EXPECT_EQ(frames[2][10], uint8_t(300));
    EXPECT_EQ(frames[2][159], uint8_t(449));
}

// Byte 20 is changed on a file written without compression, so the fallback to plain reading gives
// the right frames. The unknown type is logged but does not refuse the file.
TEST_F(FSEQFileTest, UnknownCompressionTypeReadsUncompressed) {
    WriteSpec spec;
    spec.compression = FSEQFile::none;
    spec.frames = 3;
    spec.channels = 8;
    ASSERT_TRUE(writeSequence(Path("c.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("c.fseq"));
    bytes[20] = 0x03;
    writeBytes(Path("c.fseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("c.fseq"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(LogHas("Unknown compression type: 3"));
    EXPECT_EQ(readAll(*file, 8, {})[2], frameBytes(2, 8));
}

TEST_F(FSEQFileTest, EmptyIndexEntriesAreSkipped) {
    WriteSpec spec;
    spec.frames = 25;
    ASSERT_TRUE(writeSequence(Path("z.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("z.fseq"));
    // Entries: (0, a), (10, b), -, - becomes (0, a), (5, 0), (10, b).
    std::vector<uint8_t> entries(bytes.begin() + 32, bytes.begin() + 48);
    // The first block's entry keeps its place. The new middle entry claims to start at frame 5
    // with a length of 0, and the old second entry moves on to byte 48; it was copied beforehand
    // because this step overwrites it.
    putLE(bytes, 40, 5, 4);
    putLE(bytes, 44, 0, 4);
    std::copy(entries.begin() + 8, entries.end(), bytes.begin() + 48);
    writeBytes(Path("z.fseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("z.fseq"));
    auto& v2 = dynamic_cast<V2FSEQFile&>(*file);
    uint64_t start = le(bytes, 4, 2);
    // Two real blocks and one closing entry remain. Block offsets are not stored but summed from
    // the lengths, so the second block starts where the first ends.
    ASSERT_EQ(v2.frameOffsets.size(), 3u);
    EXPECT_EQ(v2.frameOffsets[0], std::make_pair(0u, start));
    EXPECT_EQ(v2.frameOffsets[1], std::make_pair(10u, start + le(bytes, 36, 4)));
    // The closing entry holds the frame count plus 2 and the file size, which gives the last block
    // an end without a special case.
    EXPECT_EQ(v2.frameOffsets[2], std::make_pair(27u, uint64_t(bytes.size())));
    // Frames 5 to 9 are the ones that matter here: they still belong to the first block, as the
    // empty entry must not take them.
    std::vector<std::vector<uint8_t>> frames = readAll(*file, spec.channels, {});
    for (uint32_t f = 0; f < spec.frames; ++f)
        EXPECT_EQ(frames[f], frameBytes(f, spec.channels)) << "frame " << f;
}

TEST_F(FSEQFileTest, VariableHeadersStayInsideTheHeader) {
    // At 28: a 4-byte header with no data, an "mf" whose text has no end, and
    // one whose length runs past the header.
    std::vector<uint8_t> bytes = v1Header(48, 1, 1);
    // The lengths include the 4 bytes of length and code, so a 4 means no data. The third header
    // starts at 40 and claims 40 bytes, which would end at 80 in a header of 48.
    const uint8_t headers[] = { 4, 0, 'x', 'y', 8, 0, 'm', 'f', 'a', '.', 'm', 'p', 40, 0, 's', 'p' };
    std::copy(std::begin(headers), std::end(headers), bytes.begin() + 28);
    bytes.push_back(7);
    writeBytes(Path("v.fseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("v.fseq"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(LogHas("VariableHeader has 0 length data: xy"));
    EXPECT_TRUE(LogHas("VariableHeader mf data is not NULL terminated!"));
    EXPECT_TRUE(LogHas("VariableHeader 'sp' has out of bounds data length: 80 bytes, max length: 48 bytes"));
    // Only the "mf" entry is kept. Its text is used up to its given length although no zero ends
    // it, so a reader must not rely on one.
    ASSERT_EQ(file->variableHeaders.size(), 1u);
    EXPECT_EQ(file->getMediaFilename(), "a.mp");
}

TEST_F(FSEQFileTest, HeaderPositionMismatchIsLoggedAndReadingGoesOn) {
    WriteSpec spec;
    spec.compression = FSEQFile::none;
    spec.frames = 2;
    spec.channels = 4;
    spec.headers = { variableHeader("mf", "x.mp3") };
    ASSERT_TRUE(writeSequence(Path("p.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("p.fseq"));
    // The true fixed part is 32 bytes long, as there is no index and no sparse range. The variable
    // headers really start there, so the reader has to go on from 32; jumping to 40 would land
    // inside the media name.
    bytes[8] = 40;
    writeBytes(Path("p.fseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("p.fseq"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(LogHas("Read position (32) does not match expected header size 40!"));
    EXPECT_EQ(file->getMediaFilename(), "x.mp3");
    EXPECT_EQ(FSEQFile::getMediaFilename(Path("p.fseq")), "x.mp3");
}

// ---------------------------------------------------------------- ranges

TEST_F(FSEQFileTest, PreparedRangesAreCutToTheFile) {
    // The version, the sparse ranges stored in the file, the ranges asked for, and what
    // prepareRead should make of them; size is the number of bytes read for a frame.
    struct Case {
        int version;
        std::vector<FSEQFile::Range> sparse;
        Ranges asked;
        Ranges read;
        uint32_t size;
    };
    // The file has 150 channels: a range from 100 with 100 channels is cut to 50, and one that
    // starts at 200 is dropped. In version 2, if nothing is left or nothing was asked, all
    // channels are read. Sparse files ignore the request and read all their stored ranges, 20 + 30
    // = 50 bytes.
    const std::vector<Case> cases = {
        { 1, {}, { { 0, 100 }, { 200, 50 } }, { { 0, 100 } }, 100 },
        { 1, {}, { { 100, 100 } }, { { 100, 50 } }, 50 },
        { 2, {}, { { 0, 100 }, { 200, 50 } }, { { 0, 100 } }, 100 },
        { 2, {}, { { 150, 10 }, { 400, 1 } }, { { 0, 150 } }, 150 },
        { 2, {}, {}, { { 0, 150 } }, 150 },
        { 2, { { 10, 20 }, { 60, 30 } }, { { 0, 5 } }, { { 10, 20 }, { 60, 30 } }, 50 },
    };
    for (const Case& c : cases) {
        WriteSpec spec;
        spec.version = c.version;
        spec.compression = FSEQFile::none;
        spec.frames = 2;
        spec.channels = 150;
        spec.sparse = c.sparse;
        ASSERT_TRUE(writeSequence(Path("r.fseq"), spec));
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("r.fseq"));
        file->prepareRead(c.asked, 0);
        if (auto* v1 = dynamic_cast<V1FSEQFile*>(file.get())) {
            EXPECT_EQ(v1->rangesToRead, c.read);
            EXPECT_EQ(v1->dataBlockSize, c.size);
        } else {
            auto& v2 = dynamic_cast<V2FSEQFile&>(*file);
            EXPECT_EQ(v2.rangesToRead, c.read);
            EXPECT_EQ(v2.dataBlockSize, c.size);
        }
    }
}

TEST_F(FSEQFileTest, ReadFrameCopiesOnlyWhatFitsTheBuffer) {
    // The data bytes belong to the ranges one after the other: 1 and 2 go to channels 2 and 3,
    // while 3 and 4 belong to 9 and 10. Channel 10 is outside a buffer of 10, so the 4 is skipped,
    // as is the whole range at 20. Leaving channels out this way still counts as success.
    UncompressedFrameData frame(0, 6, { { 2, 2 }, { 9, 2 }, { 20, 2 } });
    for (int i = 0; i < 6; ++i)
        frame.data[i] = uint8_t(i + 1);
    std::vector<uint8_t> buffer(10, 0xEE);
    EXPECT_TRUE(frame.readFrame(buffer.data(), 10));
    EXPECT_THAT(buffer, ElementsAre(0xEE, 0xEE, 1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 3));

    // Ranges that claim more bytes than the frame holds stop the copy.
    UncompressedFrameData shortFrame(0, 3, { { 0, 2 }, { 4, 2 } });
    memset(shortFrame.data.get(), 9, 3);
    std::vector<uint8_t> other(8, 0);
    // Two bytes fill the first range, which leaves one for a range of two. That range is not
    // copied even in part, so channel 4 stays 0, and the result says that the frame was short.
    EXPECT_FALSE(shortFrame.readFrame(other.data(), 8));
    EXPECT_THAT(other, ElementsAre(9, 9, 0, 0, 0, 0, 0, 0));
}

// Twelve frames are numbered 0 to 11, so 12 is the first one past the end. No prepareRead comes
// first, so each reader also has to serve a frame without one.
TEST_F(FSEQFileTest, FramesPastTheEndAreNull) {
    for (auto [version, compression] : { std::pair{ 1, FSEQFile::none }, std::pair{ 2, FSEQFile::none },
                                         std::pair{ 2, FSEQFile::zstd }, std::pair{ 2, FSEQFile::zlib } }) {
        WriteSpec spec;
        spec.version = version;
        spec.compression = compression;
        spec.frames = 12;
        ASSERT_TRUE(writeSequence(Path("n.fseq"), spec));
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("n.fseq"));
        EXPECT_TRUE(file->getFrame(11));
        EXPECT_FALSE(file->getFrame(12));
    }
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    int version;
    FSEQFile::CompressionType compression;
    // Nonzero turns on the minor version features, which show in the header of version 2 files
    // only.
    uint8_t minor;
    Ranges sparse;
};

class FSEQRoundTripTest : public FSEQFileTest, public ::testing::WithParamInterface<RoundTrip> {};

// Writes 700 frames in the given layout and reads them all back. The file stores 3000 channels,
// but 4000 are asked for and compared, so the test also proves that nothing is written past the
// file's last channel or between sparse ranges.
TEST_P(FSEQRoundTripTest, EveryFrameReadsBackAsWritten) {
    const RoundTrip& trip = GetParam();
    WriteSpec spec;
    spec.version = trip.version;
    spec.compression = trip.compression;
    spec.minorFeatures = trip.minor;
    spec.frames = 700;
    spec.channels = 3000;
    spec.stepTime = 25;
    spec.sparse = trip.sparse;
    // Two text headers and one with raw bytes. The last is written without a closing zero and must
    // come back as exactly two bytes.
    spec.headers = { variableHeader("mf", "music/show.mp3"), variableHeader("sp", "nrp test writer"),
                     variableHeader("zz", std::string("\x01\x02", 2), false) };
    ASSERT_TRUE(writeSequence(Path("t.fseq"), spec));

    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("t.fseq"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->seqVersionMajor, trip.version);
    EXPECT_EQ(file->seqVersionMinor, trip.version == 2 && trip.minor ? 1 : 0);
    EXPECT_EQ(file->seqNumFrames, 700u);
    EXPECT_EQ(file->seqStepTime, 25);
    EXPECT_EQ(file->getMediaFilename(), "music/show.mp3");
    ASSERT_EQ(file->variableHeaders.size(), 3u);
    EXPECT_EQ(file->variableHeaders[2].data, (std::vector<uint8_t>{ 1, 2 }));
    if (auto* v2 = dynamic_cast<V2FSEQFile*>(file.get())) {
        EXPECT_EQ(v2->compressionType, trip.compression);
        EXPECT_EQ(v2->sparseRanges, trip.sparse);
    }

    std::vector<std::vector<uint8_t>> frames = readAll(*file, 4000, { { 0, 4000 } });
    for (uint32_t f = 0; f < spec.frames; ++f) {
        std::vector<uint8_t> expected(4000, 0);
        std::vector<uint8_t> full = frameBytes(f, spec.channels);
        // A sparse file gives back only the channels it stored, at their original places; the rest
        // of the expected frame stays 0.
        Ranges wanted = trip.sparse.empty() ? Ranges{ { 0, spec.channels } } : trip.sparse;
        for (auto [first, count] : wanted)
            std::copy(full.begin() + first, full.begin() + first + count, expected.begin() + first);
        ASSERT_EQ(frames[f], expected) << "frame " << f;
    }
    // Leaving out the first letter makes the search cover "Error" as well as "error".
    EXPECT_THAT(LogText(), testing::Not(HasSubstr("rror")));
    EXPECT_FALSE(file->readFailed());
}

// Covers both versions and all three compressions, with and without sparse ranges. The last layout
// lists its ranges out of order and includes channel 2999, the last one, so the order of the file
// has to be kept.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FSEQRoundTripTest,
    ::testing::Values(RoundTrip{ "v1", 1, FSEQFile::none, 0, {} },
                      RoundTrip{ "v2none", 2, FSEQFile::none, 0, {} },
                      RoundTrip{ "v2zstd", 2, FSEQFile::zstd, 0, {} },
                      RoundTrip{ "v2zlib", 2, FSEQFile::zlib, 0, {} },
                      RoundTrip{ "v2zstdExtended", 2, FSEQFile::zstd, 1, {} },
                      RoundTrip{ "v2noneSparse", 2, FSEQFile::none, 0, { { 5, 100 }, { 2000, 700 } } },
                      RoundTrip{ "v2zstdSparse", 2, FSEQFile::zstd, 0, { { 0, 10 }, { 1500, 1500 } } },
                      RoundTrip{ "v2zlibSparse", 2, FSEQFile::zlib, 1, { { 2999, 1 }, { 7, 3 } } }),
    [](const auto& info) { return std::string(info.param.name); });

// The source stores only 50 channels, but they belong at 150 to 199. A version 1 file cannot store
// ranges, so the copy needs a count of 150 + 50 = 200 to keep them in place. The id and the
// variable headers are carried over as well.
TEST_F(FSEQFileTest, ConversionThroughAnotherFileKeepsSparseChannels) {
    WriteSpec spec;
    spec.frames = 30;
    spec.channels = 200;
    spec.sparse = { { 150, 50 } };
    ASSERT_TRUE(writeSequence(Path("src.fseq"), spec));
    std::unique_ptr<FSEQFile> source = FSEQFile::openFSEQFile(Path("src.fseq"));
    std::unique_ptr<FSEQFile> copy = FSEQFile::createFSEQFile(Path("copy.fseq"), 1);
    copy->initializeFromFSEQ(*source);
    EXPECT_EQ(copy->seqChannelCount, 200u);
    EXPECT_EQ(copy->uniqueId, source->uniqueId);
    EXPECT_EQ(copy->variableHeaders.size(), source->variableHeaders.size());
}

// ---------------------------------------------------------------- large and damaged files

TEST_F(FSEQFileTest, FrameOffsetsPast4GBAreComputedIn64Bits) {
    // 100,000 channels x 48,000 frames: the last frame starts beyond 4 GB. The
    // file is sparse on disk, with only that frame written.
    for (int version : { 1, 2 }) {
        const uint32_t channels = 100000, frames = 48000;
        std::vector<uint8_t> header;
        if (version == 1) {
            header = v1Header(28, channels, frames);
        } else {
            // A bare version 2 header: the type byte is left 0 for uncompressed data, and there is
            // no index and no range, so the frames start at 32.
            header.assign(32, 0);
            memcpy(header.data(), "PSEQ", 4);
            header[4] = 32;
            header[7] = 2;
            header[8] = 32;
            putLE(header, 10, channels, 4);
            putLE(header, 14, frames, 4);
            header[18] = 50;
        }
        std::string path = Path("big.fseq");
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // The factor has to be widened before the multiplication. For version 1 the result is 28 +
        // 47999 * 100000 = 4799900028, which would wrap in 32 bits.
        uint64_t last = header.size() + uint64_t(frames - 1) * channels;
        const char marker[] = "last frame";
        ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), ssize_t(header.size()));
        ASSERT_EQ(pwrite(fd, marker, sizeof(marker), off_t(last)), ssize_t(sizeof(marker)));
        // Extends the file to its full size without using disk space for the gap. The marker ends
        // only 11 bytes into the last frame, and a file that stops there would be taken as
        // truncated.
        ASSERT_EQ(ftruncate(fd, off_t(header.size() + uint64_t(frames) * channels)), 0);
        close(fd);

        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
        ASSERT_TRUE(file);
        // Asking for 16 channels is enough for the 11 bytes of the marker with its closing zero.
        // The rest of the buffer is zero in the file too.
        file->prepareRead({ { 0, 16 } }, frames - 1);
        std::unique_ptr<FSEQFile::FrameData> data = file->getFrame(frames - 1);
        ASSERT_TRUE(data);
        char read[16] = {};
        EXPECT_TRUE(data->readFrame(reinterpret_cast<uint8_t*>(read), sizeof(read)));
        EXPECT_STREQ(read, marker) << "version " << version;
        unlink(path.c_str());
    }
}

TEST_F(FSEQFileTest, TruncatedUncompressedFilesEndWithTheirLastPartialFrame) {
    for (int version : { 1, 2 }) {
        WriteSpec spec;
        spec.version = version;
        spec.compression = FSEQFile::none;
        spec.frames = 10;
        spec.channels = 100;
        ASSERT_TRUE(writeSequence(Path("cut.fseq"), spec));
        std::vector<uint8_t> bytes = fileBytes(Path("cut.fseq"));
        bytes.resize(bytes.size() - 250);
        writeBytes(Path("cut.fseq"), bytes);
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("cut.fseq"));
        // 750 bytes of data: frames 0 to 6 whole, half of frame 7, dark after it.
        ASSERT_EQ(file->seqNumFrames, 8u) << "version " << version;
        // The shortage is known from the file size alone, so the flag is set on opening, before a
        // frame has been read.
        EXPECT_TRUE(file->readFailed());
        std::vector<std::vector<uint8_t>> frames = readAll(*file, 100, { { 0, 100 } });
        EXPECT_EQ(frames[6], frameBytes(6, 100));
        std::vector<uint8_t> half(100, 0);
        // Taking only the start of the temporary vector and a count avoids mixing the start of one
        // temporary with the end of another.
        std::copy_n(frameBytes(7, 100).begin(), 50, half.begin());
        EXPECT_EQ(frames[7], half);
    }
    EXPECT_TRUE(LogHas("claims 10 frames but holds at most 8; only those are read"));
    EXPECT_TRUE(LogHas("Needed to read 100 but read 50"));
}

// Bytes the test program holds allocated. The sanitizers keep a heap of their
// own, which mallinfo2 does not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

uint64_t heapInUse() {
    // The symbol is declared weak, so its address is null unless a sanitizer is linked in. Calling
    // it without this test would crash an ordinary build.
    if (__sanitizer_get_current_allocated_bytes)
        return __sanitizer_get_current_allocated_bytes();
    struct mallinfo2 info = mallinfo2();
    // glibc counts large blocks, which it maps directly, apart from the ordinary heap. A buffer of
    // the size this guards against would appear only in the second figure.
    return info.uordblks + info.hblkhd;
}

TEST_F(FSEQFileTest, FrameCountsBeyondTheDataAreCutToWhatTheFileHolds) {
    // 150 frames of noise (76 KB) whose header claims 4,294,967,295 frames.
    // A compressed file's last block is taken to run to that count: sized
    // from the claim, its buffer took gigabytes.
    const std::pair<int, FSEQFile::CompressionType> layouts[] = {
        { 1, FSEQFile::none }, { 2, FSEQFile::none }, { 2, FSEQFile::zstd }, { 2, FSEQFile::zlib }
    };
    // Far above what 76 KB of data need, yet far below a buffer sized from the claimed count:
    // 4294967295 frames of 512 channels would be about 2 TB.
    const uint64_t mostHeap = 256 * 1024 * 1024;
    for (auto [version, compression] : layouts) {
        std::string name = "v" + std::to_string(version) + "-" + std::to_string(compression);
        std::string path = Path(name + ".fseq");
        WriteSpec spec;
        spec.version = version;
        spec.compression = compression;
        spec.frames = 150;
        spec.channels = 512;
        // Noise hardly compresses, so the compressed files keep a size close to their data.
        spec.content = noiseBytes;
        ASSERT_TRUE(writeSequence(path, spec));
        std::vector<uint8_t> bytes = fileBytes(path);
        // The frame count is the 4-byte number at 14 in both versions. The data itself is left
        // unchanged.
        putLE(bytes, 14, 0xFFFFFFFF, 4);
        writeBytes(path, bytes);

        uint64_t heapBefore = heapInUse();
        // The larger of the two is used because the heap may have shrunk since; the unsigned
        // difference would then wrap to a huge number.
        auto heapGrowth = [heapBefore] { return std::max(heapInUse(), heapBefore) - heapBefore; };
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
        ASSERT_TRUE(file) << name;
        EXPECT_TRUE(file->readFailed()) << name;
        EXPECT_TRUE(LogHas("FSEQ file (" + path + ") claims 4294967295 frames but holds at most")) << name;
        // Past the data: dark, from a buffer no larger than the block can be.
        std::unique_ptr<FSEQFile::FrameData> past = file->getFrame(150);
        EXPECT_LT(heapGrowth(), mostHeap) << name;
        // Drops this frame before the reads below, so that its buffer does not count in the second
        // measurement.
        past.reset();

        // Uncompressed, exactly the frames there are; compressed, what the
        // last block could expand to at the most ratio the reader takes
        // (some million frames of 512 channels).
        bool bounded = compression == FSEQFile::none ? file->seqNumFrames == 150 : file->seqNumFrames < 2000000;
        EXPECT_TRUE(bounded) << name << " claims " << file->seqNumFrames << " frames";
        if (!bounded)
            continue;
        std::vector<uint8_t> buffer(512);
        // The frames with data, a few dark ones after them, and the last.
        std::vector<uint32_t> frames(std::min<uint32_t>(160, file->seqNumFrames));
        std::iota(frames.begin(), frames.end(), 0);
        // For uncompressed files this is frame 149 again; for compressed ones it lies far past the
        // data, at the end of the last block's assumed length.
        frames.push_back(file->seqNumFrames - 1);
        for (uint32_t f : frames) {
            std::unique_ptr<FSEQFile::FrameData> frame = file->getFrame(f);
            ASSERT_TRUE(frame && frame->readFrame(buffer.data(), 512)) << name << " frame " << f;
            // All 150 frames written must be intact. Later ones are zeros, although they are
            // inside the count the reader settled on.
            ASSERT_EQ(buffer, f < 150 ? noiseBytes(f, 512) : std::vector<uint8_t>(512, 0)) << name << " frame " << f;
        }
        EXPECT_LT(heapGrowth(), mostHeap) << name;
    }
}

struct Damage {
    const char* name;
    FSEQFile::CompressionType compression;
    // changes the file bytes given the block index
    void (*apply)(std::vector<uint8_t>& bytes, const std::vector<IndexEntry>& index);
    // the damaged blocks, counted from the end when negative
    int firstDamaged;
    int lastDamaged;
    // Has to appear in exactly one log message, however many frames the damage spoils.
    const char* logged;
};

// GoogleTest calls this to show the parameter; without it a failure would print the raw bytes of
// the struct.
void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

// Each damage with the blocks decompressed whole and through a window.
class FSEQDamageTest : public FSEQFileTest, public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

// Damages a good file and reads it from start to end. Frames of undamaged blocks must be exact.
// Inside the damaged ones each channel is either right or 0, since what was decompressed before
// the fault may still be shown.
TEST_P(FSEQDamageTest, BadBlocksPlayDarkWithOneErrorLine) {
    const auto& [damage, windowed] = GetParam();
    WriteSpec spec;
    spec.compression = damage.compression;
    spec.frames = 400;
    spec.channels = 2000;
    ASSERT_TRUE(writeSequence(Path("d.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("d.fseq"));
    std::vector<IndexEntry> index = blockIndex(bytes);
    // With four blocks or more, block 2 has an undamaged neighbour on both sides, so the test sees
    // whether reading recovers after it.
    ASSERT_GE(index.size(), 4u);
    damage.apply(bytes, index);
    writeBytes(Path("d.fseq"), bytes);
    int blocks = int(index.size());
    // With 8 blocks, -1 becomes 7, the last one. The number of blocks is known only once the file
    // is written.
    int firstDamaged = damage.firstDamaged < 0 ? blocks + damage.firstDamaged : damage.firstDamaged;
    int lastDamaged = damage.lastDamaged < 0 ? blocks + damage.lastDamaged : damage.lastDamaged;

    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("d.fseq"));
    ASSERT_TRUE(file);
    auto& handler = dynamic_cast<V2CompressedHandler&>(*dynamic_cast<V2FSEQFile&>(*file).handler);
    // A limit of 0 bytes lets no block count as small enough to be decompressed whole. It has to
    // be set before readAll starts loading blocks.
    if (windowed)
        handler.wholeBlockBytes = 0;
    // A block that never loads must not hold playback for its full wait: one
    // long enough that only waiting it out reaches the bound, never a loaded
    // machine.
    handler.blockWait = std::chrono::seconds(120);
    std::vector<std::vector<uint8_t>> frames = readAll(*file, spec.channels, {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    int darkFrames = 0;
    for (uint32_t f = 0; f < spec.frames; ++f) {
        std::vector<uint8_t> expected = frameBytes(f, spec.channels);
        int block = 0;
        // Finds the last block that starts at or before the frame. The test on the count comes
        // first, so the index is not read past its end.
        while (block + 1 < blocks && index[block + 1].firstFrame <= f)
            ++block;
        if (block < firstDamaged || block > lastDamaged) {
            ASSERT_EQ(frames[f], expected) << "frame " << f;
            continue;
        }
        // Damaged frames hold the true value or 0 on every channel, never garbage.
        for (uint32_t c = 0; c < spec.channels; ++c)
            ASSERT_TRUE(frames[f][c] == expected[c] || frames[f][c] == 0) << "frame " << f << " channel " << c;
        darkFrames += frames[f] != expected;
    }
    // Without this the test would also pass if the damage had no effect, as true values are
    // accepted in damaged blocks.
    EXPECT_GT(darkFrames, 0);
    EXPECT_TRUE(file->readFailed());
    EXPECT_EQ(LogCount(damage.logged), 1) << LogText();
}

// Flipping all the bits is sure to change the byte, whatever it was, and spoils the start of the
// compressed data while its length stays the same.
void corruptFirstByteOfBlock2(std::vector<uint8_t>& bytes, const std::vector<IndexEntry>& index) {
    bytes[index[2].offset] ^= 0xFF;
}

// The index still gives the full length, so the last block is found but runs out of data halfway.
void cutLastBlockInHalf(std::vector<uint8_t>& bytes, const std::vector<IndexEntry>& index) {
    bytes.resize(index.back().offset + index.back().length / 2);
}

// Byte 44 is the length of entry 1. Later offsets are summed from the lengths, so block 2 and all
// after it seem to lie past the end of the file. Block 1 still starts at the right place, but its
// end is wrong, so it counts as damaged too while the error names block 2.
void indexRunsPastTheEnd(std::vector<uint8_t>& bytes, const std::vector<IndexEntry>&) {
    putLE(bytes, 44, 0x70000000, 4);
}

// Six kinds of damage, each read in both ways, make twelve tests. The two compressions report
// corrupt data in different words, but share the messages for missing data.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FSEQDamageTest,
    ::testing::Combine(::testing::Values(
        Damage{ "zstdCorruptBlock", FSEQFile::zstd, corruptFirstByteOfBlock2, 2, 2, "Error decompressing block 2 of" },
        Damage{ "zlibCorruptBlock", FSEQFile::zlib, corruptFirstByteOfBlock2, 2, 2, "Error inflating block 2 of" },
        Damage{ "zstdTruncatedFile", FSEQFile::zstd, cutLastBlockInHalf, -1, -1, "ends before its last frame" },
        Damage{ "zlibTruncatedFile", FSEQFile::zlib, cutLastBlockInHalf, -1, -1, "ends before its last frame" },
        Damage{ "zstdIndexPastTheEnd", FSEQFile::zstd, indexRunsPastTheEnd, 1, -1, "Unable to read block 2 of" },
        Damage{ "zlibIndexPastTheEnd", FSEQFile::zlib, indexRunsPastTheEnd, 1, -1, "Unable to read block 2 of" }),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Windowed" : "Whole");
    });

TEST_F(FSEQFileTest, FramesBeforeTheFirstBlockPlayDark) {
    WriteSpec spec;
    spec.frames = 30;
    ASSERT_TRUE(writeSequence(Path("f.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("f.fseq"));
    // Moves the start of the first block from frame 0 to 5, so frames 0 to 4 belong to no block.
    // They have to come back as zeros, not as null.
    putLE(bytes, 32, 5, 4);
    writeBytes(Path("f.fseq"), bytes);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("f.fseq"));
    std::vector<std::vector<uint8_t>> frames = readAll(*file, spec.channels, {});
    for (uint32_t f = 0; f < 5; ++f)
        EXPECT_EQ(frames[f], std::vector<uint8_t>(spec.channels, 0)) << "frame " << f;
    EXPECT_EQ(frames[20], frameBytes(20, spec.channels));
    // Five frames are affected but the message must come only once, or a long gap would flood the
    // log.
    EXPECT_EQ(LogCount("lies in no block of its index"), 1);
    EXPECT_TRUE(file->readFailed());
}

} // namespace

// Frame buffers come back to the pool when the last frame holding one goes,
// on whatever thread, and serve the next frame of that size.
TEST(FrameBufferPoolTest, BuffersAreHandedOutAgainUpToTheIdleLimit) {
    // Keeps at most two buffers that are not in use; the number handed out at one time is not
    // limited by this.
    FrameBufferPool pool(2);
    std::shared_ptr<uint8_t[]> first = pool.take(1000);
    ASSERT_TRUE(first);
    uint8_t* bytes = first.get();
    // Moving the only reference into the thread makes the buffer return to the pool from there.
    // The join guarantees that this has happened before the count is read.
    std::thread([dropped = std::move(first)]() mutable { dropped.reset(); }).join();
    EXPECT_EQ(pool.idle(), 1u);
    std::shared_ptr<uint8_t[]> again = pool.take(1000);
    // The same address proves that the buffer was used again and not allocated anew. The old
    // pointer is only compared here, not read through.
    EXPECT_EQ(again.get(), bytes);
    EXPECT_EQ(pool.idle(), 0u);

    std::vector<std::shared_ptr<uint8_t[]>> many;
    for (int i = 0; i < 5; i++)
        many.push_back(pool.take(1000));
    // Five buffers come back at once, but only two are kept and the other three are freed.
    many.clear();
    EXPECT_EQ(pool.idle(), 2u) << "no more idle buffers than the limit";
    // Another size drops the idle ones, and a buffer of the old size is not kept.
    std::shared_ptr<uint8_t[]> other = pool.take(2000);
    EXPECT_EQ(pool.idle(), 0u);
    // This buffer holds 1000 bytes while the pool now serves 2000. Keeping it would hand out a
    // buffer that is too small, so it is freed and the idle count stays 0.
    again.reset();
    EXPECT_EQ(pool.idle(), 0u);
    other.reset();
    EXPECT_EQ(pool.idle(), 1u);
}

// A buffer can outlive its pool: a frame held by the player after its file closed.
TEST(FrameBufferPoolTest, ABufferOutlivesItsPool) {
    // Declared outside the block, so it is still held when the pool is destroyed at the closing
    // brace.
    std::shared_ptr<uint8_t[]> kept;
    {
        FrameBufferPool pool;
        kept = pool.take(64);
        memset(kept.get(), 7, 64);
    }
    // The bytes must still be readable now that the pool is gone. The reset after it is part of
    // the test as well: returning the buffer must then free it without touching the destroyed
    // pool.
    EXPECT_EQ(kept[63], 7);
    kept.reset();
}
