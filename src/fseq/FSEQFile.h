#pragma once
// Sequence files (FSEQ versions 1 and 2 and effect files): one byte per
// channel per frame. Opening reads and checks the whole header; frames are
// then read one at a time, and the same classes write new files.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class V2Handler;

// Frame buffers of one size, handed out again once the frames holding them
// are gone. Frames are made on the reading thread and dropped on the output
// thread; large buffers allocated on one thread and freed on another stay
// resident in the allocator's per-thread arenas, so a show of large frames
// would otherwise grow the daemon block after block.
class FrameBufferPool {
public:
    // Keeps at most `keep` idle buffers: playing on, each frame dropped
    // makes room for the next one read.
    explicit FrameBufferPool(size_t keep = 2);
    // `size` bytes, taken from the idle ones when they have that size; null
    // when memory ran out. Safe on any thread; buffers may outlive the pool.
    std::shared_ptr<uint8_t[]> take(uint64_t size);
    // Idle buffers held, for tests.
    size_t idle() const;

private:
    struct State {
        mutable std::mutex lock;
        std::vector<std::unique_ptr<uint8_t[]>> idle;
        uint64_t size = 0;
        size_t keep = 0;
    };
    std::shared_ptr<State> state;
};

class FSEQFile {
public:
    enum CompressionType {
        none = 0,
        zstd = 1,
        zlib = 2,
    };

    // A (first channel, channel count) pair; channels are 0-based.
    using Range = std::pair<uint32_t, uint32_t>;

    class VariableHeader {
    public:
        char code[2] = { 0, 0 };
        std::vector<uint8_t> data;
    };

    // One frame read from a file, owned by whoever asked for it.
    class FrameData {
    public:
        // Allocates the frame's own bytes.
        FrameData(uint32_t frameNumber, uint32_t byteCount, const std::vector<Range>& frameRanges);
        // Takes bytes that lie in a larger buffer, which stays alive with the frame.
        FrameData(uint32_t frameNumber, uint32_t byteCount, const std::vector<Range>& frameRanges,
                  std::shared_ptr<uint8_t[]> bytes);
        virtual ~FrameData();
        FrameData(const FrameData&) = delete;
        FrameData& operator=(const FrameData&) = delete;

        // Copies the frame's ranges into a channel buffer of `maxChannels`
        // bytes, each at its first channel; other bytes are left as they were.
        virtual bool readFrame(uint8_t* channelData, uint32_t maxChannels) = 0;

        uint32_t frame;
        // bytes held in `data`, range after range
        uint32_t size;
        // Shared with the decompressed block when the frame's ranges lie in it
        // back to back, so a frame is not copied twice; absent when memory ran out.
        std::shared_ptr<uint8_t[]> data;
        std::vector<Range> ranges;
    };

    // The name that makes a writer keep the file in memory.
    static constexpr const char* MEMORY_FILE = "-memory-";
    // Frame period used when a file gives none (or 0).
    static constexpr int DEFAULT_STEP_TIME = 50;

    virtual ~FSEQFile();
    FSEQFile(const FSEQFile&) = delete;
    FSEQFile& operator=(const FSEQFile&) = delete;

    // Opens and checks a file; null (with the reason logged) when it is not
    // a sequence file this reader can play.
    static std::unique_ptr<FSEQFile> openFSEQFile(const std::string& filename);
    // A writer of major version 1 or 2 (anything else is refused); null when
    // the output cannot be opened. MEMORY_FILE keeps the file in memory.
    static std::unique_ptr<FSEQFile> createFSEQFile(const std::string& filename, int version,
                                                    CompressionType compressionType = zstd,
                                                    int compressionLevel = -99);
    // The media file named by a sequence file, empty when none or unreadable.
    static std::string getMediaFilename(const std::string& filename);

    // ---- Reading ----
    // Names the channel ranges the caller wants and the frame it starts at;
    // called once, before the first getFrame.
    virtual void prepareRead(const std::vector<Range>& ranges, uint32_t startFrame = 0) {}
    // Null for a frame at or beyond the frame count.
    virtual std::unique_ptr<FrameData> getFrame(uint32_t frame) = 0;

    // ---- Writing ----
    virtual void enableMinorVersionFeatures(uint8_t minorVersion) {}
    virtual void initializeFromFSEQ(const FSEQFile& source);
    // Each returns false once any write, seek or flush of the output failed,
    // so a writer never reports a truncated file as complete.
    virtual bool writeHeader() = 0;
    virtual bool addFrame(uint32_t frame, const uint8_t* frameData) = 0;
    virtual bool finalize();

    virtual void dumpInfo(bool indent = false);
    // One past the highest channel a frame of this file sets.
    virtual uint32_t getMaxChannel() const = 0;

    int seek(uint64_t offset, int whence);
    uint64_t tell();
    uint64_t read(void* buffer, uint64_t length);
    uint64_t write(const void* buffer, uint64_t length);
    // Tells the kernel the byte range will be read soon.
    void preload(uint64_t offset, uint64_t size);
    void parseVariableHeaders(const std::vector<uint8_t>& header, int offset);
    std::string getMediaFilename() const;

    // Set once the header claimed frames the file cannot hold or a frame
    // could not be read in full; what could not be read plays dark.
    bool readFailed() const { return readError; }
    void setReadFailed() { readError = true; }
    // Frames the bytes after the channel-data offset hold, a partial last one
    // included.
    uint64_t uncompressedFramesHeld() const;

    bool writeFailed() const { return writeError; }
    // Records a failed write, seek, flush or compression, logged once a file;
    // every later writeHeader, addFrame and finalize then reports failure.
    void setWriteError(const std::string& reason);
    // The bytes of a file written to memory.
    const std::vector<uint8_t>& memoryBuffer() const { return memBuffer; }

    std::string seqFilename;
    uint64_t uniqueId = 0;
    uint32_t seqNumFrames = 0;
    uint32_t seqChannelCount = 0;
    int seqStepTime = DEFAULT_STEP_TIME;
    int seqVersionMajor = 0;
    int seqVersionMinor = 0;
    std::vector<VariableHeader> variableHeaders;
    uint64_t seqFileSize = 0;
    uint64_t seqChanDataOffset = 0;

protected:
    // A file being read, from its header bytes.
    FSEQFile(const std::string& filename, FILE* file, const std::vector<uint8_t>& header);
    // A file being written: opens it (or memory) at once.
    explicit FSEQFile(const std::string& filename);

    bool isOpen() const { return seqFile != nullptr || writingToMemory; }
    // Cuts a frame count the file cannot hold down to `held`: a damaged
    // header must not make a reader or a converter run through billions of
    // frames that are not there.
    void boundFrameCount(uint64_t held);
    void appendVariableHeaders(std::vector<uint8_t>& header) const;
    uint64_t variableHeadersLength() const;
    // Sets `header` to `size` bytes holding the fields both versions share,
    // with the variable headers at `variableOffset`, and fixes the
    // channel-data offset; false (a write error) when they would not fit.
    bool startHeader(std::vector<uint8_t>& header, uint32_t size, uint64_t variableOffset);
    // Sets `clipped` to the ranges cut to the file's channels, leaving out any
    // that would take a frame past 4 GB; returns the bytes they hold.
    uint32_t clipRanges(const std::vector<Range>& ranges, std::vector<Range>& clipped) const;
    // Pads the header built so far to the channel-data offset (checking that
    // the two agree) and writes it.
    bool writeHeaderBytes(std::vector<uint8_t>& header, const char* version);

    // Room a memory writer takes at once, enough for most headers and blocks.
    static constexpr uint64_t WRITE_MEMORY_RESERVE = 1048576;

    FILE* seqFile = nullptr;
    // set by prepareRead, which getFrame calls itself when nobody did
    bool readPrepared = false;
    bool writingToMemory = false;
    std::vector<uint8_t> memBuffer;
    uint64_t memPosition = 0;
    bool writeError = false;
    bool readError = false;
};

class V1FSEQFile : public FSEQFile {
public:
    V1FSEQFile(const std::string& filename, FILE* file, const std::vector<uint8_t>& header);
    explicit V1FSEQFile(const std::string& filename);

    void prepareRead(const std::vector<Range>& ranges, uint32_t startFrame = 0) override;
    std::unique_ptr<FrameData> getFrame(uint32_t frame) override;
    bool writeHeader() override;
    bool addFrame(uint32_t frame, const uint8_t* frameData) override;
    uint32_t getMaxChannel() const override { return seqChannelCount; }

    std::vector<Range> rangesToRead;
    uint32_t dataBlockSize = 0;
};

class V2FSEQFile : public FSEQFile {
public:
    V2FSEQFile(const std::string& filename, FILE* file, const std::vector<uint8_t>& header);
    V2FSEQFile(const std::string& filename, CompressionType compression, int level);
    ~V2FSEQFile() override;

    void prepareRead(const std::vector<Range>& ranges, uint32_t startFrame = 0) override;
    std::unique_ptr<FrameData> getFrame(uint32_t frame) override;
    void enableMinorVersionFeatures(uint8_t minorVersion) override;
    bool writeHeader() override;
    bool addFrame(uint32_t frame, const uint8_t* frameData) override;
    bool finalize() override;
    void dumpInfo(bool indent = false) override;
    uint32_t getMaxChannel() const override;

    CompressionType compressionType = none;
    int compressionLevel = -99;
    std::vector<Range> sparseRanges;
    std::vector<Range> rangesToRead;
    // (first frame, byte offset) per block, then an end entry
    std::vector<std::pair<uint32_t, uint64_t>> frameOffsets;
    uint32_t dataBlockSize = 0;
    bool allowExtendedBlocks = false;
    // The bytes of frames made whole (not shared with a decompressed block).
    FrameBufferPool framePool;
    std::unique_ptr<V2Handler> handler;

private:
    void createHandler(int compression);
};

// The one kind of frame the readers return: the frame's ranges, uncompressed.
class UncompressedFrameData : public FSEQFile::FrameData {
public:
    using FrameData::FrameData;
    bool readFrame(uint8_t* channelData, uint32_t maxChannels) override;
};
