// zstd blocks: checked with the zstd library's one-shot decoder, the levels
// they are written with, and decompression that goes only as far as the frame
// asked for.

#include "fseq/V2ZSTDCompressionHandler.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include "fseq/FSEQTestFiles.h"
#include "support/TestFiles.h"

using namespace fseqtest;

namespace {

class V2ZSTDCompressionHandlerTest : public LoggedTest {};

// The frames of `first`..`end` compressed the way a block is: one zstd frame
// fed a frame at a time.
std::vector<uint8_t> referenceBlock(int level, uint32_t first, uint32_t end, uint32_t channels) {
    ZSTD_CStream* stream = ZSTD_createCStream();
    ZSTD_initCStream(stream, level);
    std::vector<uint8_t> out(ZSTD_compressBound((end - first) * channels) + 1024);
    ZSTD_outBuffer output = { out.data(), out.size(), 0 };
    for (uint32_t f = first; f < end; ++f) {
        std::vector<uint8_t> frame = frameBytes(f, channels);
        ZSTD_inBuffer input = { frame.data(), frame.size(), 0 };
        while (input.pos < input.size)
            ZSTD_compressStream(stream, &output, &input);
    }
    while (ZSTD_endStream(stream, &output) != 0) {
    }
    ZSTD_freeCStream(stream);
    out.resize(output.pos);
    return out;
}

TEST_F(V2ZSTDCompressionHandlerTest, BlocksAreWholeZstdFrames) {
    WriteSpec spec;
    spec.frames = 300;
    spec.channels = 1500;
    spec.sparse = { { 1000, 500 }, { 10, 90 } };
    ASSERT_TRUE(writeSequence(Path("s.fseq"), spec));
    std::vector<uint8_t> bytes = fileBytes(Path("s.fseq"));
    std::vector<IndexEntry> index = blockIndex(bytes);
    ASSERT_GT(index.size(), 2u);
    for (size_t b = 0; b < index.size(); ++b) {
        std::vector<uint8_t> block = blockBytes(bytes, index[b]);
        uint32_t end = b + 1 < index.size() ? index[b + 1].firstFrame : spec.frames;
        std::vector<uint8_t> expected = blockFrames(index[b].firstFrame, end, spec.channels, spec.sparse);
        // Exactly one frame, and (with a byte of room to spare) exactly the block's frames.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(block.data(), block.size()), block.size()) << "block " << b;
        std::vector<uint8_t> raw(expected.size() + 1);
        size_t size = ZSTD_decompress(raw.data(), raw.size(), block.data(), block.size());
        ASSERT_FALSE(ZSTD_isError(size)) << "block " << b << ": " << ZSTD_getErrorName(size);
        raw.resize(size);
        EXPECT_EQ(raw, expected) << "block " << b;
    }
}

TEST_F(V2ZSTDCompressionHandlerTest, LevelsAsWritten) {
    // The first block is always made at the fastest level; the rest at the
    // level asked for, with anything outside -25..25 (and -99) meaning 1.
    const std::pair<int, int> cases[] = { { -99, 1 }, { 30, 1 }, { -30, 1 }, { -5, -5 }, { 3, 3 }, { 19, 19 } };
    for (auto [asked, used] : cases) {
        WriteSpec spec;
        spec.level = asked;
        spec.frames = 25;
        spec.channels = 4096;
        ASSERT_TRUE(writeSequence(Path("l.fseq"), spec));
        std::vector<uint8_t> bytes = fileBytes(Path("l.fseq"));
        std::vector<IndexEntry> index = blockIndex(bytes);
        ASSERT_EQ(index.size(), 2u);
        EXPECT_EQ(blockBytes(bytes, index[0]), referenceBlock(-10, 0, 10, 4096)) << "level " << asked;
        EXPECT_EQ(blockBytes(bytes, index[1]), referenceBlock(used, 10, 25, 4096)) << "level " << asked;
    }
}

TEST_F(V2ZSTDCompressionHandlerTest, FramesAreDecompressedOnlyAsFarAsAskedFor) {
    WriteSpec spec;
    spec.frames = 40;
    spec.channels = 6554;
    ASSERT_TRUE(writeSequence(Path("z.fseq"), spec));
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("z.fseq"));
    auto& handler = dynamic_cast<V2ZSTDCompressionHandler&>(*dynamic_cast<V2FSEQFile&>(*file).handler);
    file->prepareRead({ { 0, 6554 } }, 10);
    std::vector<uint8_t> buffer(6554);
    // Frames 10, 11 and 12 each take the block one frame further (decoding
    // goes by zstd blocks of at most 128 KiB); frame 11 again takes nothing.
    const std::pair<uint32_t, uint32_t> steps[] = { { 10, 1 }, { 11, 2 }, { 12, 3 }, { 11, 3 } };
    for (auto [f, decompressed] : steps) {
        std::unique_ptr<FSEQFile::FrameData> frame = file->getFrame(f);
        ASSERT_TRUE(frame && frame->readFrame(buffer.data(), 6554));
        EXPECT_EQ(buffer, frameBytes(f, 6554)) << "frame " << f;
        EXPECT_EQ(handler.curFrameInBlock, decompressed) << "after frame " << f;
    }
    // Skipping ahead inside the block decompresses up to the frame asked for.
    ASSERT_TRUE(file->getFrame(17));
    EXPECT_EQ(handler.curFrameInBlock, 8u);
}

} // namespace
