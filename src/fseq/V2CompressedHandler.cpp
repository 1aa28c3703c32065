// Compressed version 2 blocks: block lookup and sizing, the read-ahead thread
// that keeps the next blocks in memory, and writing blocks with their index.

#include "fseq/V2CompressedHandler.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <new>

#include "Warnings.h"
#include "log.h"

namespace {

// The index entry the writer appends while it fills in the block lengths.
constexpr uint32_t END_ENTRY_FRAME = 99999999;
// Offset of the block index in a version 2 header.
constexpr uint64_t BLOCK_INDEX_OFFSET = 32;
// Writers start with a short block so that playback can begin at once.
constexpr uint32_t FIRST_BLOCK_FRAMES = 10;
// Blocks queued ahead of the one being played.
constexpr uint32_t READ_AHEAD_BLOCKS = 4;
// Block buffers kept: the current block and those that frames still held by
// the player (a few dozen at most) point into.
constexpr size_t OUTPUT_POOL_SIZE = 3;
constexpr std::chrono::milliseconds IDLE_WAIT{ 25 };
// What the last block is taken to hold at most, which bounds the frame count
// of a file whose header claims more. The compressors' own bounds let 4 bytes
// of zstd stand for 128 KiB, so a damaged header of a small file could claim
// days of frames. Lit blocks of long, wide shows reach some 3,000 to 1; a
// dark tail beyond this ratio in a block over 64 MB only ends the show early.
// Other blocks are bounded by the index and decompressed through a window.
constexpr uint64_t ANY_BLOCK_BYTES = 64 * 1024 * 1024;
constexpr uint64_t MOST_EXPANSION = 8192;

} // namespace

V2CompressedHandler::V2CompressedHandler(V2FSEQFile* owner) : V2Handler(owner) {
    if (file->frameOffsets.size() > 1)
        maxBlocks = uint32_t(file->frameOffsets.size() - 1);
}

V2CompressedHandler::~V2CompressedHandler() {
    {
        // Under the lock, so the thread cannot miss it between its check and its wait.
        std::lock_guard<std::mutex> lock(blockLock);
        readThreadRunning = false;
    }
    blockCond.notify_all();
    if (readThread.joinable())
        readThread.join();
}

// ---------------------------------------------------------------- block arithmetic

uint32_t V2CompressedHandler::blockCount() const {
    return file->frameOffsets.empty() ? 0 : uint32_t(file->frameOffsets.size() - 1);
}

uint32_t V2CompressedHandler::blockForFrame(uint32_t frame) const {
    const auto& offsets = file->frameOffsets;
    uint32_t block = 0;
    // Never past the last block, whatever the index (or a wrapped end entry) says.
    while (block + 2 < offsets.size() && offsets[block + 1].first <= frame)
        ++block;
    return block;
}

uint64_t V2CompressedHandler::blockLength(uint32_t block) const {
    const auto& offsets = file->frameOffsets;
    if (block + 1 >= offsets.size() || offsets[block + 1].second < offsets[block].second)
        return 0;
    return offsets[block + 1].second - offsets[block].second;
}

uint64_t V2CompressedHandler::blockLimit(uint64_t length) const {
    uint64_t smallestBlock = uint64_t(FIRST_BLOCK_FRAMES) * file->seqChannelCount;
    return std::min(decompressedBound(length),
                    std::max({ ANY_BLOCK_BYTES, smallestBlock, length * MOST_EXPANSION }));
}

uint64_t V2CompressedHandler::framesHeld() const {
    uint64_t channels = file->seqChannelCount;
    uint32_t blocks = blockCount();
    if (channels == 0 || blocks == 0)
        return std::numeric_limits<uint64_t>::max();
    uint32_t last = blocks - 1;
    return file->frameOffsets[last].first + (blockLimit(blockLength(last)) + channels - 1) / channels;
}

uint64_t V2CompressedHandler::blockEndFrame(uint32_t block) const {
    if (block + 1 >= blockCount())
        return file->seqNumFrames;
    return std::min<uint64_t>(file->frameOffsets[block + 1].first, file->seqNumFrames);
}

int V2CompressedHandler::computeMaxBlocks(int limit) {
    if (maxBlocks)
        return int(maxBlocks);
    limit = std::max(limit, 1);
    uint64_t frames = file->seqNumFrames;
    uint64_t dataSize = frames * file->seqChannelCount;
    uint64_t blocks = std::max<uint64_t>(dataSize / 65536, 1);
    blocks = std::min<uint64_t>(blocks, uint64_t(limit));
    uint64_t perBlock = std::max<uint64_t>(frames / blocks, FIRST_BLOCK_FRAMES);
    curFrameInBlock = 0;
    curBlock = 0;
    uint64_t count = frames / perBlock + 1;
    if (count > uint64_t(limit)) {
        // The fewest frames a block that keeps the count within the limit.
        perBlock = std::max(perBlock, frames / uint64_t(limit) + 1);
        count = frames / perBlock + 1;
    }
    framesPerBlock = uint32_t(perBlock);
    // Room for the short first block and for the remainder.
    maxBlocks = uint32_t(std::min<uint64_t>(count + 2, uint64_t(limit)));
    return int(maxBlocks);
}

// ---------------------------------------------------------------- writing

void V2CompressedHandler::writeOut(uint64_t length) {
    if (length)
        file->write(writeBuffer.get(), length);
}

bool V2CompressedHandler::addFrame(uint32_t frame, const uint8_t* frameData) {
    if (!writeBuffer)
        writeBuffer = std::make_unique<uint8_t[]>(WRITE_BUFFER_SIZE);
    if (curFrameInBlock == 0) {
        file->frameOffsets.emplace_back(frame, file->tell());
        beginBlock(frame);
    }
    if (file->sparseRanges.empty()) {
        compress(frameData, file->seqChannelCount);
    } else {
        for (const FSEQFile::Range& range : file->sparseRanges)
            compress(frameData + range.first, range.second);
    }
    frameCompressed();
    ++curFrameInBlock;
    bool firstBlockDone = curBlock == 0 && curFrameInBlock == FIRST_BLOCK_FRAMES;
    bool blockFull = curFrameInBlock >= framesPerBlock && file->frameOffsets.size() < maxBlocks;
    if (firstBlockDone || blockFull)
        endCurrentBlock();
    return !file->writeFailed();
}

void V2CompressedHandler::endCurrentBlock() {
    endBlock();
    curFrameInBlock = 0;
    ++curBlock;
}

bool V2CompressedHandler::finalize() {
    if (curFrameInBlock > 0) {
        uint32_t frames = curFrameInBlock;
        endCurrentBlock();
        if (getCompressionType() == FSEQFile::zstd)
            LogDebug(LOG_SEQUENCE, "  Finalized last block of data.  Frames in block: %d.\n", int(frames));
    }
    uint64_t endOfData = file->tell();
    if (file->seek(BLOCK_INDEX_OFFSET, SEEK_SET) != 0) {
        file->setWriteError("cannot seek to the block index");
        return false;
    }
    std::vector<std::pair<uint32_t, uint64_t>> offsets = file->frameOffsets;
    if (offsets.empty()) {
        LogErr(LOG_SEQUENCE, "Error writing fseq file.  No compressed blocks created.\n");
        offsets.emplace_back(0, file->seqChanDataOffset);
    }
    offsets.emplace_back(END_ENTRY_FRAME, endOfData);
    bool indexFits = true;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        uint64_t length = offsets[i + 1].second - offsets[i].second;
        // The index has 32 bits for a length: a longer block cannot be found again.
        indexFits = indexFits && length <= UINT32_MAX;
        uint8_t entry[8];
        for (int b = 0; b < 4; ++b) {
            entry[b] = uint8_t(offsets[i].first >> (8 * b));
            entry[4 + b] = uint8_t(length >> (8 * b));
        }
        file->write(entry, sizeof(entry));
    }
    if (!indexFits)
        file->setWriteError("a compressed block is longer than the index can hold (4 GB)");
    if (file->seek(endOfData, SEEK_SET) != 0)
        file->setWriteError("cannot seek back to the end of the data");
    return !file->writeFailed();
}

// ---------------------------------------------------------------- read-ahead

void V2CompressedHandler::prepareRead(uint32_t startFrame) {
    uint32_t block = blockForFrame(startFrame);
    LogDebug(LOG_SEQUENCE, "Preparing to read starting frame:  %d    block: %d\n", int(startFrame), int(block));
    uint32_t through = readAheadEnd(block, block + READ_AHEAD_BLOCKS - 1);
    {
        std::lock_guard<std::mutex> lock(blockLock);
        for (uint32_t i = block; i <= through; ++i)
            blocksToRead.push_back(i);
        firstBlock = int(block);
        neededFrom = block;
        lastBlockEntered = block;
        readAheadThrough = through;
    }
    if (!readThreadRunning.exchange(true))
        readThread = std::thread(&V2CompressedHandler::readThreadMain, this);
    blockCond.notify_all();
}

uint32_t V2CompressedHandler::readAheadEnd(uint32_t block, uint32_t last) const {
    uint32_t through = block;
    uint64_t bytes = 0;
    while (through < last) {
        bytes += blockLength(through + 1);
        if (through > block && bytes > readAheadBytes)
            break;
        ++through;
    }
    return through;
}

void V2CompressedHandler::logReadDiagnostic(uint32_t block, uint64_t maximum) {
    const auto& offsets = file->frameOffsets;
    LogWarn(LOG_SEQUENCE, "Serious problem reading sequence data\n");
    LogWarn(LOG_SEQUENCE, "    Block: %d / %d\n", int(block), int(offsets.size()));
    LogWarn(LOG_SEQUENCE, "    Offset: %" PRIu64 "\n", offsets[block].second);
    LogWarn(LOG_SEQUENCE, "    Offset+1: %" PRIu64 "\n", offsets[block + 1].second);
    LogWarn(LOG_SEQUENCE, "    Size: %" PRIu64 "\n", blockLength(block));
    LogWarn(LOG_SEQUENCE, "    Max: %" PRIu64 "\n", maximum);
    for (size_t i = 0; i < offsets.size(); ++i)
        LogWarn(LOG_SEQUENCE, "        Block %d:    Offset: %" PRIu64 "    Size: %" PRIu64 "\n", int(i),
                offsets[i].second, blockLength(uint32_t(i)));
}

void V2CompressedHandler::releaseBlock(Block& block) {
    if (!block.data)
        return;
    // Playing on, one block is released as each is entered and one is read
    // ahead: a single spare serves the read.
    constexpr size_t SPARES = 1;
    if (spareInputs.size() < SPARES) {
        spareInputs.push_back({ std::move(block.data), block.capacity });
    } else {
        auto smallest = std::min_element(spareInputs.begin(), spareInputs.end(),
                                         [](const Spare& a, const Spare& b) { return a.capacity < b.capacity; });
        if (smallest->capacity < block.capacity)
            *smallest = { std::move(block.data), block.capacity };
    }
    block.data.reset();
    block.capacity = 0;
}

std::unique_ptr<uint8_t[]> V2CompressedHandler::takeSpare(uint64_t size, uint64_t& capacity) {
    for (auto spare = spareInputs.begin(); spare != spareInputs.end(); ++spare) {
        if (spare->capacity >= size) {
            std::unique_ptr<uint8_t[]> data = std::move(spare->data);
            capacity = spare->capacity;
            spareInputs.erase(spare);
            return data;
        }
    }
    capacity = 0;
    return nullptr;
}

uint64_t V2CompressedHandler::inputBytesHeld() {
    std::lock_guard<std::mutex> lock(blockLock);
    uint64_t held = 0;
    for (const auto& [index, block] : blockMap)
        held += block.data ? block.capacity : 0;
    for (const Spare& spare : spareInputs)
        held += spare.capacity;
    return held;
}

bool V2CompressedHandler::loadBlock(uint32_t index, uint8_t* data, uint64_t offset, uint64_t size, bool& stale) {
    // Read a piece at a time, so that a block playback skipped past is given
    // up early rather than keeping the block it needs waiting.
    constexpr uint64_t PIECE = 4 * 1024 * 1024;
    stale = false;
    if (file->seek(offset, SEEK_SET) != 0)
        return false;
    for (uint64_t done = 0; done < size;) {
        if (index < neededFrom) {
            stale = true;
            return false;
        }
        uint64_t piece = std::min(PIECE, size - done);
        if (file->read(data + done, piece) != piece)
            return false;
        done += piece;
    }
    return true;
}

void V2CompressedHandler::readThreadMain() {
    // A block is never longer than all the file's frames compressed at the
    // worst ratio the compressors allow; a longer index entry is damage.
    uint64_t rawSize = uint64_t(file->seqNumFrames) * file->seqChannelCount;
    uint64_t maximum = rawSize + rawSize / 256 + 1024;

    while (readThreadRunning) {
        std::unique_lock<std::mutex> lock(blockLock);
        if (blocksToRead.empty()) {
            if (readThreadRunning)
                blockCond.wait_for(lock, IDLE_WAIT);
            continue;
        }
        uint32_t index = blocksToRead.front();
        blocksToRead.pop_front();
        Block& block = blockMap[index];
        // Playback has moved past a block queued before a skip.
        if (block.data || block.failed || index >= blockCount() || index < neededFrom)
            continue;

        uint64_t offset = file->frameOffsets[index].second;
        uint64_t size = blockLength(index);
        if (size > maximum) {
            logReadDiagnostic(index, maximum);
            size = maximum;
        }
        // A block running past the end of the file cannot be read whole: it
        // is given up before memory is taken for it.
        uint64_t available = offset < file->seqFileSize ? file->seqFileSize - offset : 0;
        bool readable = size > 0 && size <= available;
        uint64_t capacity = 0;
        std::unique_ptr<uint8_t[]> data = readable ? takeSpare(size, capacity) : nullptr;
        lock.unlock();

        if (beforeBlockRead)
            beforeBlockRead(index);
        if (readable && !data) {
            data.reset(new (std::nothrow) uint8_t[size]);
            capacity = size;
            if (!data)
                logReadDiagnostic(index, maximum);
        }
        bool stale = false;
        bool loaded = data && loadBlock(index, data.get(), offset, size, stale);
        if (!loaded && !stale)
            LogErr(LOG_SEQUENCE,
                   "Unable to read block %u of %s: %" PRIu64 " bytes at offset %" PRIu64 "; its frames play dark\n",
                   index, file->seqFilename.c_str(), size, offset);

        lock.lock();
        if (loaded && index < neededFrom)
            stale = true;
        if (loaded && !stale) {
            block.data = std::move(data);
            block.size = size;
            block.capacity = capacity;
        } else {
            if (data) {
                Block unused;
                unused.data = std::move(data);
                unused.capacity = capacity;
                releaseBlock(unused);
            }
            // A stale block may be asked for again after a seek back.
            block.failed = !stale;
        }
        blockCond.notify_all();
    }
}

const uint8_t* V2CompressedHandler::getBlock(uint32_t index, uint64_t& length) {
    std::unique_lock<std::mutex> lock(blockLock);
    auto deadline = std::chrono::steady_clock::now() + blockWait;
    neededFrom = index;
    // Reads queued for blocks before this one are dropped, and blocks held
    // away from it released (the first stays, as a show starts over there):
    // after a skip the reader reads what playback needs next, and holds only that.
    std::erase_if(blocksToRead, [index](uint32_t queued) { return queued < index; });
    for (auto& [held, block] : blockMap) {
        if (held != 0 && (held + 1 < index || held > index + READ_AHEAD_BLOCKS))
            releaseBlock(block);
    }
    Block& block = blockMap[index];
    bool timedOut = false;
    while (!block.data && !block.failed && !timedOut) {
        if (firstBlock != 0 && int64_t(index) > int64_t(firstBlock) + 3) {
            WarningHolder::AddWarningTimeout("FSEQ Data Block not available - Likely slow storage", 90);
            LogWarn(LOG_SEQUENCE,
                    "Data block not available when needed %d/%d.  First block requested: %d.   Likely slow "
                    "storage.\n",
                    int(index), int(maxBlocks), firstBlock);
            LogWarn(LOG_SEQUENCE, "Blocks: %d     First: %d\n", int(blocksToRead.size()),
                    blocksToRead.empty() ? -1 : int(blocksToRead.front()));
        }
        blocksToRead.push_front(index);
        blockCond.notify_all();
        timedOut = blockCond.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    if (!block.data) {
        // A failed block was reported by the read-ahead thread.
        if (!block.failed)
            blockError(index, "Data block %u of %s did not arrive within %lld ms; its frames play dark\n", index,
                       file->seqFilename.c_str(), (long long)blockWait.count());
        length = 0;
        return nullptr;
    }
    length = block.size;
    return block.data.get();
}

void V2CompressedHandler::readAhead(uint32_t block) {
    uint32_t blocks = blockCount();
    // Moving back (a seek) starts the look-ahead afresh: the blocks after
    // this one may have been released since they were last queued.
    if (block < lastBlockEntered)
        readAheadThrough = block;
    lastBlockEntered = block;
    if (block + 1 >= blocks)
        return;
    const auto& offsets = file->frameOffsets;
    // Blocks advised and queued when an earlier block was entered need
    // neither again: mostly only the fourth one ahead is new.
    uint32_t first = std::max(block + 1, readAheadThrough + 1);
    uint32_t last = readAheadEnd(block, std::min(block + READ_AHEAD_BLOCKS, blocks - 1));
    if (first > last)
        return;
    for (uint32_t i = first; i <= last; ++i) {
        uint32_t endEntry = std::min(i + 2, blocks);
        if (offsets[endEntry].second > offsets[i].second)
            file->preload(offsets[i].second, offsets[endEntry].second - offsets[i].second);
    }
    {
        std::lock_guard<std::mutex> lock(blockLock);
        for (uint32_t i = first; i <= last; ++i)
            blocksToRead.push_back(i);
    }
    readAheadThrough = last;
    blockCond.notify_all();
}

// ---------------------------------------------------------------- reading frames

void V2CompressedHandler::blockError(uint32_t block, const char* format, ...) {
    file->setReadFailed();
    if (!blocksWithErrors.insert(block).second || !WillLog(LOG_LEVEL_ERROR, LOG_SEQUENCE))
        return;
    va_list args;
    va_start(args, format);
    char message[512];
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    LogErr(LOG_SEQUENCE, "%s", message);
}

std::shared_ptr<uint8_t[]> V2CompressedHandler::takeOutputBuffer(uint64_t size) {
    OutputBuffer* reusable = nullptr;
    for (OutputBuffer& buffer : outputPool) {
        // Only this thread makes new frames from a buffer, so one held by the
        // pool alone stays free. The fence orders the last frame's reads of it,
        // on whatever thread dropped that frame, before the writes to come.
        if (buffer.bytes.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            if (buffer.capacity >= size)
                return buffer.bytes;
            reusable = &buffer;
        }
    }
    std::shared_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes)
        return nullptr;
    if (reusable)
        *reusable = { bytes, size };
    else if (outputPool.size() < OUTPUT_POOL_SIZE)
        outputPool.push_back({ bytes, size });
    return bytes;
}

std::unique_ptr<FSEQFile::FrameData> V2CompressedHandler::buildFrame(uint32_t frame, const uint8_t* source,
                                                                     uint64_t validBytes) {
    uint32_t channels = file->seqChannelCount;
    const std::vector<FSEQFile::Range>& ranges = file->rangesToRead;
    // A frame whose bytes lie back to back in the block shares the block.
    uint64_t from = 0, count = 0;
    if (!file->sparseRanges.empty()) {
        count = channels;
    } else if (ranges.size() == 1 && ranges[0].first < channels) {
        from = ranges[0].first;
        count = std::min(ranges[0].second, channels - ranges[0].first);
    }
    if (blockOutput && source && count == file->dataBlockSize && from + count <= validBytes) {
        std::shared_ptr<uint8_t[]> shared(blockOutput, const_cast<uint8_t*>(source) + from);
        return std::make_unique<UncompressedFrameData>(frame, file->dataBlockSize, ranges, std::move(shared));
    }

    std::unique_ptr<FSEQFile::FrameData> data = newFrame(frame);
    if (!data->data)
        return data;
    uint8_t* destination = data->data.get();
    uint8_t* end = destination + data->size;
    // Bytes the block could not provide are zero, never stale or random.
    auto copy = [&](uint64_t from, uint64_t count) {
        count = std::min<uint64_t>(count, end - destination);
        uint64_t have = from < validBytes ? std::min(count, validBytes - from) : 0;
        if (have)
            memcpy(destination, source + from, have);
        memset(destination + have, 0, count - have);
        destination += count;
    };
    if (!file->sparseRanges.empty()) {
        copy(0, channels);
    } else {
        for (const FSEQFile::Range& range : ranges) {
            if (range.first < channels)
                copy(range.first, std::min(range.second, channels - range.first));
        }
    }
    memset(destination, 0, end - destination);
    return data;
}

std::unique_ptr<FSEQFile::FrameData> V2CompressedHandler::getFrame(uint32_t frame) {
    const auto& offsets = file->frameOffsets;
    uint64_t channels = file->seqChannelCount;
    bool inCurrent = curBlock < blockCount() && frame >= offsets[curBlock].first && frame < blockEndFrame(curBlock);
    if (!inCurrent) {
        uint32_t block = blockForFrame(frame);
        if (block >= blockCount() || frame < offsets[block].first || frame >= blockEndFrame(block)) {
            blockError(block, "Frame %u of %s lies in no block of its index; it plays dark\n", frame,
                       file->seqFilename.c_str());
            return buildFrame(frame, nullptr, 0);
        }
        uint64_t length = 0;
        const uint8_t* input = getBlock(block, length);
        if (!input) {
            // The read-ahead thread or getBlock has said why.
            file->setReadFailed();
            curBlock = NO_BLOCK;
            return buildFrame(frame, nullptr, 0);
        }
        curBlock = block;
        curFrameInBlock = 0;
        blockInput = input;
        blockInputLength = length;
        readAhead(block);

        uint64_t frames = blockEndFrame(block) - offsets[block].first;
        uint64_t needed = frames * channels;
        // The last block's frames were bounded when the file was opened;
        // large blocks stream through the window and never take `needed` at once.
        blockOutputSize = needed;
        blockOutput.reset();
        blockOutputValid = 0;
        windowed = needed > wholeBlockBytes;
        lending = windowed && readsWholeFrames();
        bool allocated;
        if (windowed) {
            // Only one of the window and the whole-block buffers is in use at
            // a time; the other would sit idle.
            outputPool.clear();
            allocated = prepareWindow(frames);
        } else {
            releaseWindow();
            blockOutput = takeOutputBuffer(blockOutputSize);
            allocated = blockOutput != nullptr;
        }
        if (!allocated) {
            blockOutputSize = 0;
            blockError(block, "Unable to allocate %" PRIu64 " bytes for block %u of %s; its frames play dark\n",
                       windowed ? uint64_t(windowFrames) * channels : needed, block, file->seqFilename.c_str());
        }
        if (windowed)
            startStream(input, length);
        else
            enterBlock(input, length);
    }
    uint32_t frameInBlock = frame - offsets[curBlock].first;
    if (windowed)
        return windowFrame(frame, frameInBlock);
    if (frameInBlock >= curFrameInBlock) {
        decompressThrough(frameInBlock);
        curFrameInBlock = frameInBlock + 1;
    }
    uint64_t start = frameInBlock * channels;
    uint64_t valid = blockOutputValid > start ? blockOutputValid - start : 0;
    return buildFrame(frame, blockOutput.get() + (valid ? start : 0), valid);
}

// ---------------------------------------------------------------- the window

uint64_t V2CompressedHandler::outputBytesHeld() const {
    uint64_t held = windowCapacity;
    for (const OutputBuffer& buffer : outputPool)
        held += buffer.capacity;
    for (const Slot& slot : slots)
        held += slot.kept ? file->seqChannelCount : 0;
    return held;
}

bool V2CompressedHandler::prepareWindow(uint64_t frames) {
    uint64_t channels = std::max<uint64_t>(file->seqChannelCount, 1);
    // Enough to serve a frame asked for again or a short step back without
    // starting the block over, and always less than a block held whole.
    windowFrames = uint32_t(std::clamp<uint64_t>(wholeBlockBytes / 2 / channels, 1, std::max<uint64_t>(frames, 1)));
    uint64_t size = windowFrames * channels;
    slots.clear();
    if (lending) {
        releaseWindow();
        slots.resize(windowFrames);
        return true;
    }
    if (windowCapacity < size) {
        // The old window goes first, so the two are never held at once.
        releaseWindow();
        window.reset(new (std::nothrow) uint8_t[size]);
        if (!window)
            return false;
        windowCapacity = size;
    }
    return true;
}

void V2CompressedHandler::releaseWindow() {
    window.reset();
    windowCapacity = 0;
    slots.clear();
}

void V2CompressedHandler::restartStream() {
    for (Slot& slot : slots)
        slot = {};
    startStream(blockInput, blockInputLength);
    curFrameInBlock = 0;
    blockOutputValid = 0;
}

std::unique_ptr<FSEQFile::FrameData> V2CompressedHandler::windowFrame(uint32_t frame, uint32_t frameInBlock) {
    uint64_t channels = file->seqChannelCount;
    if ((!window && !lending) || blockOutputSize == 0)
        return buildFrame(frame, nullptr, 0);
    // Behind the window: the stream only runs forward.
    if (uint64_t(frameInBlock) + windowFrames < curFrameInBlock)
        restartStream();
    if (lending)
        return lentFrame(frame, frameInBlock);
    for (; curFrameInBlock <= frameInBlock; ++curFrameInBlock) {
        uint64_t start = uint64_t(curFrameInBlock) * channels;
        // Once the stream fell short every later frame is dark.
        if (blockOutputValid == start && start < blockOutputSize) {
            uint8_t* slot = window.get() + uint64_t(curFrameInBlock % windowFrames) * channels;
            blockOutputValid += streamInto(slot, std::min(channels, blockOutputSize - start));
        }
    }
    uint64_t start = uint64_t(frameInBlock) * channels;
    uint64_t valid = blockOutputValid > start ? std::min(channels, blockOutputValid - start) : 0;
    return buildFrame(frame, window.get() + uint64_t(frameInBlock % windowFrames) * channels, valid);
}

bool V2CompressedHandler::readsWholeFrames() const {
    uint32_t channels = file->seqChannelCount;
    if (file->dataBlockSize != channels)
        return false;
    if (!file->sparseRanges.empty())
        return true;
    const std::vector<FSEQFile::Range>& ranges = file->rangesToRead;
    return ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second >= channels;
}

std::unique_ptr<FSEQFile::FrameData> V2CompressedHandler::lentFrame(uint32_t frame, uint32_t frameInBlock) {
    uint64_t channels = file->seqChannelCount;
    auto frameOf = [&](std::shared_ptr<uint8_t[]> bytes) {
        return std::make_unique<UncompressedFrameData>(frame, file->dataBlockSize, file->rangesToRead,
                                                       std::move(bytes));
    };
    if (frameInBlock < curFrameInBlock) {
        // Asked for again: from the ring, or shared with the frame it went to
        // while that one is still held; else the block starts over.
        Slot& slot = slots[frameInBlock % windowFrames];
        std::shared_ptr<uint8_t[]> bytes = slot.kept ? std::move(slot.kept) : slot.lent.lock();
        slot.kept.reset();
        if (bytes) {
            slot.lent = bytes;
            return frameOf(std::move(bytes));
        }
        restartStream();
    }
    std::shared_ptr<uint8_t[]> bytes;
    for (; curFrameInBlock <= frameInBlock; ++curFrameInBlock) {
        Slot& slot = slots[curFrameInBlock % windowFrames];
        slot = {};
        bytes = file->framePool.take(channels);
        if (!bytes) {
            LogErr(LOG_SEQUENCE, "Unable to allocate %" PRIu64 " bytes for frame %u\n", channels, frame);
            // The stream cannot go on past a frame it could not keep.
            restartStream();
            return frameOf(nullptr);
        }
        uint64_t start = uint64_t(curFrameInBlock) * channels;
        uint64_t got = 0;
        // Once the stream fell short every later frame is dark.
        if (blockOutputValid == start && start < blockOutputSize) {
            got = streamInto(bytes.get(), std::min(channels, blockOutputSize - start));
            blockOutputValid += got;
        }
        memset(bytes.get() + got, 0, channels - got);
        if (curFrameInBlock < frameInBlock)
            slot.kept = std::move(bytes);
        else
            slot.lent = bytes;
    }
    return frameOf(std::move(bytes));
}
