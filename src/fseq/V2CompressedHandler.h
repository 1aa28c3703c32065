#pragma once
// Version 2 files stored as compressed blocks: the block index arithmetic,
// the read-ahead thread that loads whole blocks ahead of playback, and the
// block framing shared by the zstd and zlib handlers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fseq/V2Handler.h"

class V2CompressedHandler : public V2Handler {
public:
    static constexpr uint32_t NO_BLOCK = 99999;

    explicit V2CompressedHandler(V2FSEQFile* owner);
    // Stops and joins the read-ahead thread.
    ~V2CompressedHandler() override;

    std::unique_ptr<FSEQFile::FrameData> getFrame(uint32_t frame) override;
    int computeMaxBlocks(int limit = 255) override;
    bool addFrame(uint32_t frame, const uint8_t* frameData) override;
    // Ends the last block and fills in the block index.
    bool finalize() override;
    // Queues the start frame's block and the three after it (as far as
    // readAheadBytes allows) and starts the read-ahead thread.
    void prepareRead(uint32_t startFrame) override;
    // The frames before the last block and what the last block can hold.
    uint64_t framesHeld() const override;

    // Blocks of a file being read (the file's block offsets less the end entry).
    uint32_t blockCount() const;
    // The block holding `frame`: the last whose first frame is <= frame.
    uint32_t blockForFrame(uint32_t frame) const;
    uint64_t blockLength(uint32_t block) const;
    // The most bytes the last block, of `length` compressed bytes, is taken
    // to hold: it bounds the frame count of a file whose header claims more.
    uint64_t blockLimit(uint64_t length) const;
    // The compressed bytes of `block`, loading it through the read-ahead
    // thread; null when it could not be read or did not arrive within
    // `blockWait`. The bytes stay valid until block + 2 is fetched. Blocks
    // before block - 1 (but the first) are released, and queued reads of
    // blocks before this one dropped: playback has moved past them.
    const uint8_t* getBlock(uint32_t block, uint64_t& length);

    uint32_t framesPerBlock = 0;
    // writing: frames in the current block; reading: frames of it decompressed
    uint32_t curFrameInBlock = 0;
    uint32_t curBlock = NO_BLOCK;
    uint32_t maxBlocks = 0;

    struct Block {
        std::unique_ptr<uint8_t[]> data;
        uint64_t size = 0;
        // bytes allocated for `data`, which may be more than `size`
        uint64_t capacity = 0;
        // could never be read: it is not asked for again
        bool failed = false;
    };

    std::atomic<bool> readThreadRunning{ false };
    std::thread readThread;
    std::mutex blockLock;
    std::map<uint32_t, Block> blockMap;
    std::deque<uint32_t> blocksToRead;
    std::condition_variable blockCond;
    int firstBlock = 0;
    // The block playback asked for last: queued blocks before it are not read.
    std::atomic<uint32_t> neededFrom{ 0 };
    // Compressed bytes read ahead of the block being played; one block is
    // read ahead whatever its size. Busy shows at the whole channel buffer
    // have blocks of tens of MB, and four of them would be held otherwise.
    uint64_t readAheadBytes = 40 * 1024 * 1024;
    // Called on the read-ahead thread before each block is read.
    std::function<void(uint32_t block)> beforeBlockRead;
    // The longest a frame waits for its block before it comes back empty.
    std::chrono::milliseconds blockWait{ 10000 };
    // Blocks that decompress to more than this are decompressed a few frames
    // at a time through a window of at most half as many bytes, and their
    // frames get bytes of their own: a block of a long show at a million
    // channels or more runs to hundreds of MB.
    uint64_t wholeBlockBytes = 8 * 1024 * 1024;

    // Decompressed bytes the handler keeps: whole-block buffers and the window.
    uint64_t outputBytesHeld() const;
    // Compressed bytes the handler keeps: loaded blocks and spare buffers.
    uint64_t inputBytesHeld();

protected:
    static constexpr uint64_t WRITE_BUFFER_SIZE = 1048576;

    // ---- writing, one compressed unit per block ----
    virtual void beginBlock(uint32_t firstFrame) = 0;
    virtual void compress(const uint8_t* data, uint64_t length) = 0;
    virtual void frameCompressed() = 0;
    virtual void endBlock() = 0;
    // Writes the first `length` bytes of the write buffer.
    void writeOut(uint64_t length);

    // ---- reading ----
    // Starts decompressing a block into blockOutput (blockOutputSize bytes).
    virtual void enterBlock(const uint8_t* input, uint64_t length) = 0;
    // Makes sure the block's frames up to `frameInBlock` are decompressed.
    virtual void decompressThrough(uint32_t frameInBlock) {}
    // The most a block of `length` compressed bytes can expand to.
    virtual uint64_t decompressedBound(uint64_t length) const = 0;
    // A block too large to decompress whole: starts its stream from the
    // beginning (again, after a seek back past the window).
    virtual void startStream(const uint8_t* input, uint64_t length) = 0;
    // The next bytes of the stream, up to `size`; fewer (with the reason
    // logged) when the block is damaged or ends early.
    virtual uint64_t streamInto(uint8_t* output, uint64_t size) = 0;
    // Marks the file as not read in full and logs a block's first problem;
    // later ones of the same block are dropped.
    void blockError(uint32_t block, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::unique_ptr<uint8_t[]> writeBuffer;

    // The current block decompressed; frames may share it (see FrameData).
    std::shared_ptr<uint8_t[]> blockOutput;
    uint64_t blockOutputSize = 0;
    // bytes of the block decompressed so far (into blockOutput or the window)
    uint64_t blockOutputValid = 0;

private:
    struct OutputBuffer {
        std::shared_ptr<uint8_t[]> bytes;
        uint64_t capacity = 0;
    };

    // A buffer of at least `size` bytes that no frame holds any more; null
    // when memory runs out.
    std::shared_ptr<uint8_t[]> takeOutputBuffer(uint64_t size);

    void readThreadMain();
    // Reads `block` into `data`; false when it could not be read, or when
    // playback moved past it while it was read (`stale` is then set).
    bool loadBlock(uint32_t index, uint8_t* data, uint64_t offset, uint64_t size, bool& stale);
    // The blocks a read-ahead from `block` queues: those after it up to
    // `last`, as far as readAheadBytes allows.
    uint32_t readAheadEnd(uint32_t block, uint32_t last) const;
    // Buffers for compressed blocks: a block's buffer goes back to the spares
    // when it is released and serves a later block, so that blocks of one
    // size, read on one thread and released on another, are not allocated
    // and freed over and over. The caller holds blockLock.
    void releaseBlock(Block& block);
    std::unique_ptr<uint8_t[]> takeSpare(uint64_t size, uint64_t& capacity);
    void logReadDiagnostic(uint32_t block, uint64_t maximum);
    uint64_t blockEndFrame(uint32_t block) const;
    // Before the first block, past the last, or in a block that failed: zeros.
    std::unique_ptr<FSEQFile::FrameData> buildFrame(uint32_t frame, const uint8_t* source, uint64_t validBytes);
    // Advises and queues the blocks after the one just entered.
    void readAhead(uint32_t block);
    // Sizes the window for a block of `frames` frames; false when memory ran out.
    bool prepareWindow(uint64_t frames);
    void releaseWindow();
    void restartStream();
    std::unique_ptr<FSEQFile::FrameData> windowFrame(uint32_t frame, uint32_t frameInBlock);
    // Whole frames are streamed straight into buffers of their own (see lent).
    std::unique_ptr<FSEQFile::FrameData> lentFrame(uint32_t frame, uint32_t frameInBlock);
    // The frame's bytes are the whole frame as the block holds it.
    bool readsWholeFrames() const;
    void endCurrentBlock();

    std::set<uint32_t> blocksWithErrors;
    struct Spare {
        std::unique_ptr<uint8_t[]> data;
        uint64_t capacity = 0;
    };
    std::vector<Spare> spareInputs;
    // the last block getFrame entered, and the last one queued for reading
    uint32_t lastBlockEntered = 0;
    uint32_t readAheadThrough = 0;
    // Block buffers kept for reuse, so entering a block allocates nothing.
    std::vector<OutputBuffer> outputPool;

    // The current block goes through the window rather than blockOutput.
    bool windowed = false;
    const uint8_t* blockInput = nullptr;
    uint64_t blockInputLength = 0;
    // Frame n of the block is in slot n % windowFrames while it is one of
    // the last windowFrames decompressed.
    std::unique_ptr<uint8_t[]> window;
    uint64_t windowCapacity = 0;
    uint32_t windowFrames = 0;
    // With whole frames the window is a ring of frame buffers instead: the
    // frame asked for is decompressed into a buffer that becomes the frame's
    // own, which saves copying every frame out of the window once more. The
    // ring keeps frames decompressed on the way to it (`kept`) and only
    // follows those handed out (`lent`), so the window holds no copy of a
    // frame the player holds.
    struct Slot {
        std::shared_ptr<uint8_t[]> kept;
        std::weak_ptr<uint8_t[]> lent;
    };
    bool lending = false;
    std::vector<Slot> slots;
};
