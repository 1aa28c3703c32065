// zlib blocks: checked with zlib itself, and the levels they are written with.

#include "fseq/V2ZLIBCompressionHandler.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "fseq/FSEQTestFiles.h"
#include "support/TestFiles.h"

using namespace fseqtest;

namespace {

// Writes sequences with zlib blocks, cuts the blocks out of the file's raw bytes by its index, and
// checks them with zlib's own calls, so the project's reader takes no part. One test inflates each
// block and compares it with the frames written; the other compares a block byte for byte with
// what compress2 makes at the level expected.
class V2ZLIBCompressionHandlerTest : public LoggedTest {};

TEST_F(V2ZLIBCompressionHandlerTest, BlocksAreWholeZlibStreams) {
    WriteSpec spec;
    spec.compression = FSEQFile::zlib;
    spec.frames = 300;
    spec.channels = 1500;
    ASSERT_TRUE(writeSequence(Path("z.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("z.fseq"));
    std::vector<IndexEntry> index = blockIndex(bytes);
    ASSERT_GT(index.size(), 2u);
    for (size_t b = 0; b < index.size(); ++b) {
        // An index entry gives just the block's first frame, so a block ends where the next one
        // starts, and the last one at frame 300.
        uint32_t end = b + 1 < index.size() ? index[b + 1].firstFrame : spec.frames;
        std::vector<uint8_t> expected = blockFrames(index[b].firstFrame, end, spec.channels);
        // One byte more than the block holds proves the stream ends where it should.
        std::vector<uint8_t> out(expected.size() + 1);
        uLongf outLength = out.size();
        std::vector<uint8_t> block = blockBytes(bytes, index[b]);
        ASSERT_EQ(uncompress(out.data(), &outLength, block.data(), block.size()), Z_OK) << "block " << b;
        out.resize(outLength);
        EXPECT_EQ(out, expected) << "block " << b;
    }
}

TEST_F(V2ZLIBCompressionHandlerTest, LevelsAsWritten) {
    // Pairs of level asked for and level used. -1 is zlib's own code for its default level, yet
    // here it must give 1.
    const std::pair<int, int> cases[] = { { 12, 1 }, { -1, 1 }, { -99, 1 }, { 9, 9 }, { 5, 5 } };
    for (auto [asked, used] : cases) {
        WriteSpec spec;
        spec.compression = FSEQFile::zlib;
        spec.level = asked;
        spec.frames = 25;
        spec.channels = 4096;
        ASSERT_TRUE(writeSequence(Path("l.fseq"), spec));
        std::vector<uint8_t> bytes = fileBytes(Path("l.fseq"));
        std::vector<IndexEntry> index = blockIndex(bytes);
        ASSERT_EQ(index.size(), 2u);
        // Block 0 takes frames 0 to 9, so this one holds the other 15.
        std::vector<uint8_t> raw = blockFrames(10, 25, 4096);
        std::vector<uint8_t> reference(compressBound(raw.size()));
        uLongf referenceLength = reference.size();
        ASSERT_EQ(compress2(reference.data(), &referenceLength, raw.data(), raw.size(), used), Z_OK);
        reference.resize(referenceLength);
        EXPECT_EQ(blockBytes(bytes, index[1]), reference) << "level " << asked;
    }
}

} // namespace
