// Compressed blocks: block sizing for writers, the read-ahead queue and thread,
// release of blocks behind playback, waiting for a block that is late, and
// large blocks decompressed through a window of a few frames.

#include "fseq/V2CompressedHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "Warnings.h"
#include "fseq/FSEQTestFiles.h"
#include "support/TestFiles.h"

using namespace fseqtest;

namespace {

const char* const SLOW_STORAGE = "FSEQ Data Block not available - Likely slow storage";

class V2CompressedHandlerTest : public LoggedTest {
protected:
    void TearDown() override {
        WarningHolder::RemoveWarning(SLOW_STORAGE);
        LoggedTest::TearDown();
    }

    static V2CompressedHandler& handlerOf(FSEQFile& file) {
        return dynamic_cast<V2CompressedHandler&>(*dynamic_cast<V2FSEQFile&>(file).handler);
    }

    // 10 frames a block: `frames` of 6554 channels give frames / 10 blocks.
    std::unique_ptr<FSEQFile> openBlocks(uint32_t frames) {
        WriteSpec spec;
        spec.frames = frames;
        spec.channels = 6554;
        EXPECT_TRUE(writeSequence(Path("blocks.fseq"), spec));
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("blocks.fseq"));
        EXPECT_EQ(handlerOf(*file).blockCount(), frames / 10);
        return file;
    }

    // Call with the block lock held.
    static bool loaded(V2CompressedHandler& handler, uint32_t block) {
        auto found = handler.blockMap.find(block);
        return found != handler.blockMap.end() && found->second.data;
    }

    static bool loadedNow(V2CompressedHandler& handler, uint32_t block) {
        std::lock_guard<std::mutex> lock(handler.blockLock);
        return loaded(handler, block);
    }

    // Polls `done` under the block lock until it holds. The read-ahead thread
    // signals loaded blocks but not skipped ones, so there is no one event to
    // wait on; the deadline is generous for a loaded machine.
    static bool readAheadReaches(V2CompressedHandler& handler, const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(handler.blockLock);
                if (done())
                    return true;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int LogCount(const std::string& text) const {
        int count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }
};

TEST_F(V2CompressedHandlerTest, BlockSizingForWriters) {
    struct Case {
        uint32_t frames, channels;
        int limit;
        uint32_t framesPerBlock;
        int maxBlocks;
    };
    const Case cases[] = {
        { 1000, 512, 255, 142, 10 },
        { 100000, 10000, 255, 393, 255 },
        { 25, 16, 255, 25, 4 },
        { 0, 16, 255, 10, 3 },
        { 2970, 65536, 4095, 10, 300 },
        // 65537 x 65536 is just past 4 GB: a 32-bit product would see 64 KB.
        { 65537, 65536, 255, 258, 255 },
        // 100,000 channels for 40 minutes at 20 frames a second.
        { 48000, 100000, 255, 189, 255 },
    };
    for (const Case& c : cases) {
        std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(FSEQFile::MEMORY_FILE, 2, FSEQFile::zstd);
        file->seqNumFrames = c.frames;
        file->seqChannelCount = c.channels;
        V2CompressedHandler& handler = handlerOf(*file);
        EXPECT_EQ(handler.computeMaxBlocks(c.limit), c.maxBlocks) << c.frames << " x " << c.channels;
        EXPECT_EQ(handler.framesPerBlock, c.framesPerBlock) << c.frames << " x " << c.channels;
        // Once fixed it stays, whatever is asked later.
        EXPECT_EQ(handler.computeMaxBlocks(4095), c.maxBlocks);
    }
}

TEST_F(V2CompressedHandlerTest, ReadAheadLoadsTheQueuedBlocksThatExist) {
    std::unique_ptr<FSEQFile> file = openBlocks(30);
    V2CompressedHandler& handler = handlerOf(*file);
    file->prepareRead({}, 0);
    EXPECT_EQ(handler.firstBlock, 0);
    // Done once the queue is empty and the last block taken from it is entered.
    ASSERT_TRUE(readAheadReaches(handler, [&] { return handler.blocksToRead.empty() && handler.blockMap.count(3); }));
    std::lock_guard<std::mutex> lock(handler.blockLock);
    ASSERT_EQ(handler.blockMap.size(), 4u);
    for (uint32_t block : { 0, 1, 2 })
        EXPECT_TRUE(handler.blockMap[block].data) << block;
    // Block 3 was queued but is past the end: entered, never read.
    EXPECT_FALSE(handler.blockMap[3].data);
    EXPECT_FALSE(handler.blockMap[3].failed);
}

TEST_F(V2CompressedHandlerTest, StartingLaterQueuesFromTheStartBlock) {
    std::unique_ptr<FSEQFile> file = openBlocks(100);
    V2CompressedHandler& handler = handlerOf(*file);
    file->prepareRead({}, 57);
    EXPECT_EQ(handler.firstBlock, 5);
    ASSERT_TRUE(readAheadReaches(handler, [&] { return loaded(handler, 5) && loaded(handler, 8); }));
    {
        std::lock_guard<std::mutex> lock(handler.blockLock);
        std::vector<uint32_t> entered;
        for (const auto& [block, data] : handler.blockMap)
            entered.push_back(block);
        EXPECT_EQ(entered, (std::vector<uint32_t>{ 5, 6, 7, 8 }));
    }
    std::unique_ptr<FSEQFile::FrameData> frame = file->getFrame(57);
    ASSERT_TRUE(frame);
    std::vector<uint8_t> buffer(6554);
    frame->readFrame(buffer.data(), 6554);
    EXPECT_EQ(buffer, frameBytes(57, 6554));
}

TEST_F(V2CompressedHandlerTest, LateBlocksWarnOfSlowStorageOnlyFarFromTheStart) {
    std::unique_ptr<FSEQFile> file = openBlocks(100);
    // No read-ahead thread runs: every block is late, and comes back empty
    // after the wait.
    V2CompressedHandler& handler = handlerOf(*file);
    handler.blockWait = std::chrono::milliseconds(30);
    handler.firstBlock = 5;
    uint64_t length = 1;
    EXPECT_EQ(handler.getBlock(8, length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(LogCount("Data block not available when needed"), 0);
    auto warnings = WarningHolder::GetWarnings();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), SLOW_STORAGE), 0);

    EXPECT_EQ(handler.getBlock(9, length), nullptr);
    EXPECT_GE(LogCount("Data block not available when needed 9/10.  First block requested: 5."), 1);
    warnings = WarningHolder::GetWarnings();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), SLOW_STORAGE), 1);
    EXPECT_EQ(handler.blocksToRead.front(), 9u);
    EXPECT_EQ(LogCount("Data block 9 of " + Path("blocks.fseq") + " did not arrive within 30 ms"), 1);
    handler.getBlock(9, length);
    EXPECT_EQ(LogCount("did not arrive within"), 2) << "one error line per block";

    // Started at block 0, a late block is not blamed on the storage.
    WarningHolder::RemoveWarning(SLOW_STORAGE);
    handler.firstBlock = 0;
    handler.getBlock(9, length);
    warnings = WarningHolder::GetWarnings();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), SLOW_STORAGE), 0);
}

TEST_F(V2CompressedHandlerTest, BlocksBehindPlaybackAreReleasedAndFetchedAgain) {
    std::unique_ptr<FSEQFile> file = openBlocks(100);
    V2CompressedHandler& handler = handlerOf(*file);
    file->prepareRead({}, 0);
    std::vector<uint8_t> buffer(6554);
    for (uint32_t f = 0; f < 40; ++f)
        ASSERT_TRUE(file->getFrame(f));
    EXPECT_TRUE(loadedNow(handler, 0)) << "block 0 stays";
    EXPECT_FALSE(loadedNow(handler, 1));
    EXPECT_TRUE(loadedNow(handler, 3));

    std::unique_ptr<FSEQFile::FrameData> back = file->getFrame(15);
    ASSERT_TRUE(back);
    back->readFrame(buffer.data(), 6554);
    EXPECT_EQ(buffer, frameBytes(15, 6554));
    EXPECT_EQ(handler.curBlock, 1u);
}

// A skip ahead on slow storage: the read-ahead drops the blocks queued behind
// the one playback needs (and gives up the one it is reading), reads that
// one next, and holds nothing behind it.
TEST_F(V2CompressedHandlerTest, AfterASkipTheBlockNeededIsReadNextAndNothingBehindIsKept) {
    std::unique_ptr<FSEQFile> file = openBlocks(100);
    V2CompressedHandler& handler = handlerOf(*file);
    std::mutex readLock;
    std::vector<uint32_t> read;
    handler.beforeBlockRead = [&](uint32_t block) {
        {
            std::lock_guard<std::mutex> lock(readLock);
            read.push_back(block);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    file->prepareRead({}, 0);
    ASSERT_TRUE(file->getFrame(0));
    size_t before;
    {
        std::lock_guard<std::mutex> lock(readLock);
        before = read.size();
    }
    std::unique_ptr<FSEQFile::FrameData> ahead = file->getFrame(85);
    ASSERT_TRUE(ahead);
    std::vector<uint8_t> buffer(6554);
    ahead->readFrame(buffer.data(), 6554);
    EXPECT_EQ(buffer, frameBytes(85, 6554));
    ASSERT_TRUE(readAheadReaches(handler, [&] { return loaded(handler, 9); }));
    {
        std::lock_guard<std::mutex> lock(readLock);
        // Only a read already under way as the skip came may start before block 8.
        auto since = read.begin() + std::ptrdiff_t(before);
        auto skip = std::find(since, read.end(), 8u);
        ASSERT_NE(skip, read.end());
        EXPECT_LE(skip - since, 1) << "blocks read before the one needed";
        EXPECT_TRUE(std::all_of(skip, read.end(), [](uint32_t block) { return block >= 8; }))
            << "a block behind playback was read after the skip";
    }
    for (uint32_t block = 1; block < 8; ++block)
        EXPECT_FALSE(loadedNow(handler, block)) << block;
}

// What the handler holds of a show stays within its byte budget however far
// it plays: one block read ahead when the budget allows no more, the block
// before the current one, the first block and a spare buffer.
TEST_F(V2CompressedHandlerTest, CompressedBlocksHeldStayWithinTheReadAheadBudget) {
    std::unique_ptr<FSEQFile> file = openBlocks(100);
    V2CompressedHandler& handler = handlerOf(*file);
    handler.readAheadBytes = 1;
    file->prepareRead({}, 0);
    uint64_t largest = 0;
    for (uint32_t block = 0; block < handler.blockCount(); ++block)
        largest = std::max(largest, handler.blockLength(block));
    for (uint32_t f = 0; f < 100; ++f) {
        ASSERT_TRUE(file->getFrame(f));
        if (f % 10 != 0)
            continue;
        uint32_t current = f / 10;
        std::lock_guard<std::mutex> lock(handler.blockLock);
        for (const auto& [block, held] : handler.blockMap) {
            if (held.data)
                EXPECT_TRUE(block == 0 || (block + 1 >= current && block <= current + 1))
                    << "block " << block << " held while playing block " << current;
        }
        EXPECT_LE(std::count_if(handler.blocksToRead.begin(), handler.blocksToRead.end(),
                                [&](uint32_t queued) { return queued > current + 1; }),
                  0);
    }
    EXPECT_LE(handler.inputBytesHeld(), 5 * largest);
}

TEST_F(V2CompressedHandlerTest, FramesKeepTheirBytesWhileHeld) {
    // Frames of one range share the decompressed block; frames of several are
    // copied. Either way a frame held on to must survive later blocks reusing
    // buffers, as the player keeps a history of frames.
    const std::vector<FSEQFile::Range> layouts[] = { { { 0, 6554 } }, { { 10, 100 }, { 3000, 50 } } };
    for (const auto& ranges : layouts) {
        std::unique_ptr<FSEQFile> file = openBlocks(100);
        file->prepareRead(ranges, 0);
        std::vector<std::unique_ptr<FSEQFile::FrameData>> held;
        for (uint32_t f = 0; f < 100; ++f) {
            held.push_back(file->getFrame(f));
            // Letting some go lets their blocks' buffers be reused.
            if (f % 3 == 1)
                held.back().reset();
        }
        for (uint32_t f = 0; f < 100; ++f) {
            if (!held[f])
                continue;
            std::vector<uint8_t> buffer(6554, 0), expected(6554, 0);
            std::vector<uint8_t> full = frameBytes(f, 6554);
            for (auto [first, count] : ranges)
                std::copy_n(full.begin() + first, count, expected.begin() + first);
            ASSERT_TRUE(held[f]->readFrame(buffer.data(), 6554));
            ASSERT_EQ(buffer, expected) << "frame " << f << " of " << ranges.size() << " ranges";
        }
    }
}

// ---------------------------------------------------------------- the window

// The frame a reader asking for `ranges` of frame f sees in a zeroed buffer.
std::vector<uint8_t> expectedFrame(uint32_t f, uint32_t channels, const std::vector<FSEQFile::Range>& ranges) {
    std::vector<uint8_t> full = frameBytes(f, channels);
    if (ranges.empty())
        return full;
    std::vector<uint8_t> expected(channels, 0);
    for (auto [first, count] : ranges)
        std::copy_n(full.begin() + first, count, expected.begin() + first);
    return expected;
}

struct WindowCase {
    const char* name;
    FSEQFile::CompressionType compression;
    std::vector<FSEQFile::Range> sparse;
    std::vector<FSEQFile::Range> ranges;
};

void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowTest : public V2CompressedHandlerTest, public ::testing::WithParamInterface<WindowCase> {
protected:
    static constexpr uint32_t CHANNELS = 6554;

    // 100 frames in blocks of 10, read through a window of 2 frames.
    std::unique_ptr<FSEQFile> openWindowed() {
        WriteSpec spec;
        spec.compression = GetParam().compression;
        spec.frames = 100;
        spec.channels = CHANNELS;
        spec.sparse = GetParam().sparse;
        EXPECT_TRUE(writeSequence(Path("w.fseq"), spec));
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("w.fseq"));
        // A sparse file stores only its ranges: its frames are smaller.
        handlerOf(*file).wholeBlockBytes = 4 * file->seqChannelCount;
        file->prepareRead(GetParam().ranges, 0);
        return file;
    }

    std::vector<FSEQFile::Range> wanted() const {
        return GetParam().sparse.empty() ? GetParam().ranges : GetParam().sparse;
    }
};

TEST_P(WindowTest, FramesInAnyOrderAreTheBytesWritten) {
    // In order; the same frame twice; back inside the window and behind it
    // (the block starts over); forward within a block and across blocks;
    // back across blocks, to block 0 and to the last frame.
    const std::vector<uint32_t> orders[] = {
        {},
        { 3, 3, 4, 2, 7, 1, 8, 9, 10, 15, 11, 19, 25, 14, 0, 99, 98, 90, 5 },
    };
    std::vector<uint32_t> inOrder(100);
    for (uint32_t f = 0; f < 100; ++f)
        inOrder[f] = f;
    for (const std::vector<uint32_t>& given : orders) {
        const std::vector<uint32_t>& order = given.empty() ? inOrder : given;
        std::unique_ptr<FSEQFile> file = openWindowed();
        for (uint32_t f : order) {
            std::unique_ptr<FSEQFile::FrameData> frame = file->getFrame(f);
            std::vector<uint8_t> buffer(CHANNELS, 0);
            ASSERT_TRUE(frame && frame->readFrame(buffer.data(), CHANNELS)) << "frame " << f;
            ASSERT_EQ(buffer, expectedFrame(f, CHANNELS, wanted())) << "frame " << f << " of " << order.size();
        }
        EXPECT_FALSE(file->readFailed());
        EXPECT_EQ(LogCount("rror"), 0) << LogText();
    }
}

TEST_P(WindowTest, HeldFramesHaveTheirOwnBytesAndTheWindowStaysSmall) {
    std::unique_ptr<FSEQFile> file = openWindowed();
    V2CompressedHandler& handler = handlerOf(*file);
    // Held the way the player holds its read-ahead and history.
    std::vector<std::unique_ptr<FSEQFile::FrameData>> held;
    for (uint32_t f = 0; f < 100; ++f) {
        held.push_back(file->getFrame(f));
        ASSERT_TRUE(held.back() && held.back()->data);
        EXPECT_EQ(held.back()->data.use_count(), 1) << "frame " << f << " shares a buffer";
        ASSERT_LE(handler.outputBytesHeld(), 2u * file->seqChannelCount) << "frame " << f;
    }
    for (uint32_t f = 0; f < 100; ++f) {
        std::vector<uint8_t> buffer(CHANNELS, 0);
        ASSERT_TRUE(held[f]->readFrame(buffer.data(), CHANNELS));
        ASSERT_EQ(buffer, expectedFrame(f, CHANNELS, wanted())) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WindowTest,
    ::testing::Values(WindowCase{ "zstd", FSEQFile::zstd, {}, {} },
                      WindowCase{ "zlib", FSEQFile::zlib, {}, {} },
                      WindowCase{ "zstdRanges", FSEQFile::zstd, {}, { { 10, 100 }, { 3000, 50 } } },
                      WindowCase{ "zlibOneRange", FSEQFile::zlib, {}, { { 500, 6000 } } },
                      WindowCase{ "zstdSparse", FSEQFile::zstd, { { 6000, 554 }, { 0, 1000 } }, {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(V2CompressedHandlerTest, SmallBlocksAreSharedWholeAndLargeOnesGoThroughTheWindow) {
    // A million channels make blocks of 10 MB or more: read a few frames at
    // a time. Blocks of small frames stay whole, shared by their frames.
    struct Case {
        uint32_t channels;
        bool windowed;
    };
    for (Case c : { Case{ 6554, false }, Case{ 1 << 20, true } }) {
        WriteSpec spec;
        spec.frames = 20;
        spec.channels = c.channels;
        ASSERT_TRUE(writeSequence(Path("m.fseq"), spec));
        std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("m.fseq"));
        V2CompressedHandler& handler = handlerOf(*file);
        file->prepareRead({}, 0);
        std::vector<uint8_t> buffer(c.channels);
        for (uint32_t f : { 0u, 1u, 12u, 19u }) {
            std::unique_ptr<FSEQFile::FrameData> frame = file->getFrame(f);
            ASSERT_TRUE(frame && frame->readFrame(buffer.data(), c.channels));
            ASSERT_EQ(buffer, frameBytes(f, c.channels)) << c.channels << " channels, frame " << f;
            EXPECT_EQ(frame->data.use_count() == 1, c.windowed) << c.channels << " channels, frame " << f;
            if (c.windowed)
                EXPECT_LE(handler.outputBytesHeld(), handler.wholeBlockBytes / 2);
            else
                EXPECT_GE(handler.outputBytesHeld(), 10u * c.channels);
        }
    }
}

// Whole frames of a large block are decompressed straight into the bytes each
// frame keeps: the window holds no copy of a frame handed out, a frame asked
// for again while held shares those bytes, and frames passed over on the way
// to a later one stay in the window until asked for.
TEST_F(V2CompressedHandlerTest, WholeFramesOfALargeBlockGoStraightIntoTheirOwnBytes) {
    WriteSpec spec;
    spec.frames = 20;
    spec.channels = 1 << 20;
    ASSERT_TRUE(writeSequence(Path("m.fseq"), spec));
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(Path("m.fseq"));
    V2CompressedHandler& handler = handlerOf(*file);
    file->prepareRead({}, 0);
    std::vector<uint8_t> buffer(spec.channels);
    auto expectFrame = [&](const std::unique_ptr<FSEQFile::FrameData>& frame, uint32_t f) {
        ASSERT_TRUE(frame && frame->readFrame(buffer.data(), spec.channels)) << "frame " << f;
        ASSERT_EQ(buffer, frameBytes(f, spec.channels)) << "frame " << f;
    };
    std::vector<std::unique_ptr<FSEQFile::FrameData>> held;
    for (uint32_t f = 0; f < 4; ++f) {
        held.push_back(file->getFrame(f));
        expectFrame(held.back(), f);
        EXPECT_EQ(handler.outputBytesHeld(), 0u) << "frame " << f;
    }
    std::unique_ptr<FSEQFile::FrameData> again = file->getFrame(3);
    expectFrame(again, 3);
    EXPECT_EQ(again->data.get(), held[3]->data.get());

    std::unique_ptr<FSEQFile::FrameData> later = file->getFrame(6);
    expectFrame(later, 6);
    EXPECT_EQ(handler.outputBytesHeld(), 2u * spec.channels);
    std::unique_ptr<FSEQFile::FrameData> passed = file->getFrame(4);
    expectFrame(passed, 4);
    EXPECT_EQ(passed->data.use_count(), 1);
    EXPECT_EQ(handler.outputBytesHeld(), 1u * spec.channels);
    // Dropped, and asked for again: the block starts over.
    passed.reset();
    expectFrame(file->getFrame(4), 4);
    EXPECT_FALSE(file->readFailed());
}

} // namespace
