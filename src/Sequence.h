#pragma once
// The running sequence: owner of the one channel buffer in which every output
// frame is composed. Opens a sequence file, reads its frames ahead on a thread
// of its own, hands them to the channel-output thread, pauses, steps and
// seeks; lays bridge data, effects, overlays and the tester over each frame;
// blanks the outputs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channeloutput/ChannelOutput.h"
#include "fseq/FSEQFile.h"

class Sequence {
public:
    // Bridge data held for channels from `start`: one expiry (ms of the
    // GetTimeMS clock) per length in channels.
    class BridgeRangeData {
    public:
        uint32_t start = 0;
        std::map<uint32_t, uint64_t> lengths;
    };

    // 8,388,608 channels and 8 spare bytes that no frame ever fills.
    static constexpr size_t CHANNEL_BUFFER_SIZE = NRPD_MAX_CHANNELS + 8;

    // How many frames the read-ahead queue and the played-frame history hold.
    struct HeldFrames {
        size_t readAhead;
        size_t history;
        bool operator==(const HeldFrames&) const = default;
    };
    // Read-ahead and history together hold at most this many bytes once
    // frames are too large for their full counts (above about 400 KB, some
    // 800 universes). With the other frames the daemon holds (the block
    // handler's few decompressed frames, the outputs' last frame) a million
    // channels then play in less than 64 MB and the whole channel buffer in
    // less than 256 MB.
    static constexpr uint64_t FRAME_BUDGET_BYTES = 24 << 20;
    // 40 read ahead and 21 played frames, or for frames of `frameBytes` that
    // would take more than `budgetBytes` as many as fit in it, never fewer
    // than a few of each, so that seeking, pausing and stepping back work the
    // same with any frame size.
    static HeldFrames heldFrames(uint64_t frameBytes, uint64_t budgetBytes);

    explicit Sequence(uint64_t frameBudgetBytes = FRAME_BUDGET_BYTES);
    ~Sequence();

    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // ---- Files, read-ahead and seeking ----

    // Opens `filename` (a file of the media directory's sequences folder),
    // puts its first frame into the buffer and starts the output thread; the
    // sequence plays once StartSequence() is called. A `startSecond` of 0 or
    // more overrides `startFrame`. 1 when opened (or already opening), else 0.
    int OpenSequenceFile(const std::string& filename, int startFrame = 0, int startSecond = -1);
    // Starts the opened sequence; "SEQUENCE_STARTED" is triggered in any case.
    void StartSequence();
    // Remote following: opens `filename` unless it is the open one, starts it
    // and seeks to `startFrame`.
    void StartSequence(const std::string& filename, int startFrame);
    void CloseSequenceFile();
    void CloseIfOpen(const std::string& filename);
    int IsSequenceRunning();
    int IsSequenceRunning(const std::string& filename);
    int SequenceIsPaused() const { return m_paused; }
    void ToggleSequencePause();
    void SingleStepSequence();
    void SingleStepSequenceBack();
    // Puts the next frame into the buffer; once per frame on the output thread.
    void ReadSequenceData(bool forceSequenceRead = false);
    // Makes `frameNumber` the next frame read.
    void SeekSequenceFile(int frameNumber);
    // The read-ahead thread's body.
    void ReadFramesLoop();
    // Called on the read-ahead thread before each frame is fetched from the
    // file; tests slow the reader with it. Set it before opening a file.
    std::function<void(uint32_t frame)> beforeFetch;

    // The open (or last asked for) sequence's name, empty when none.
    std::string GetSequenceName();
    int GetStepTime() const { return m_seqStepTime; }
    // The open file's last frame number; -1 when it has none.
    int GetLastFrame();

    // ---- Frame processing, blanking and bridge data ----

    // Composes the frame in the buffer: bridge data, plug-ins, effects,
    // video, overlays, the preset control channel, the channel tester, and
    // finally the output processors and every output's PrepData.
    void ProcessSequenceData(int mediaMS, int checkControlChannel = 1);
    void SendSequenceData();
    // Zeroes every channel an output uses (and the bridge data too when asked).
    void BlankSequenceData(bool clearBridge = false);
    // Blanks every output range (and remote players when this one leads) and
    // gets the blank frame onto the outputs.
    void SendBlankingData();
    // Network data for channels `startChannel` (0-based) on, laid over every
    // frame until `expireMS` (GetTimeMS clock).
    void SetBridgeData(const uint8_t* data, int startChannel, int length, uint64_t expireMS);
    // 1 while bridge data is held for at least one channel range, else 0.
    int hasBridgeData();
    // The buffer holds a frame that has been composed already.
    bool isFrameComposed() const { return m_frameComposed; }

    char* channelData() { return m_seqData.get(); }

    // Read by status reports on any thread.
    std::atomic<int> seqMSDuration{ 0 };
    std::atomic<int> seqMSElapsed{ 0 };
    std::atomic<int> seqMSRemaining{ 0 };
    // 2 while opening, 1 once opened and waiting for StartSequence, else 0.
    std::atomic<int> seqStarting{ 0 };
    std::atomic<float> seqRefreshRate{ 20.0f };

private:
    using FramePtr = std::shared_ptr<FSEQFile::FrameData>;

    // Frames are shared between the queue, the history and m_lastFrameData and
    // freed once none of them holds one; these two keep that in one place.
    // The caller holds m_frameCacheLock.
    void clearCaches();
    void SetLastFrameData(FramePtr frame);
    void setSequenceName(const std::string& name);
    HeldFrames heldFrames() const { return heldFrames(m_frameBytes, m_frameBudget); }
    // Puts `frame` into the buffer and makes it the frame being output.
    void showFrame(const FramePtr& frame);
    // Closes the reader under the file lock; true when one was open.
    bool closeReader();
    // One step back while paused; the caller holds m_frameCacheLock.
    void stepBackLocked();
    // A frame fetched while the read position moved (a seek, a late frame
    // skipped) is still shown when it is ahead of what was shown and behind
    // the new position; the caller holds m_frameCacheLock.
    bool stillWorthShowing(const FSEQFile::FrameData& frame, uint64_t epoch) const;
    void applyBridgeData();

    std::unique_ptr<char[]> m_seqData;

    std::recursive_mutex m_sequenceLock;
    std::mutex m_nameLock;
    std::string m_seqFilename;

    std::mutex m_fileLock;
    std::unique_ptr<FSEQFile> m_seqFile;
    std::atomic<bool> m_seqFileOpen{ false };
    std::atomic<int> m_seqStepTime{ 0 };

    std::atomic<int> m_paused{ 0 };
    std::atomic<int> m_singleStep{ 0 };
    std::atomic<int> m_singleStepBack{ 0 };
    int m_remoteIdleCount = 0;
    std::atomic<int> m_seekCount{ 0 };
    const int m_blankBetweenSequences;

    // Read-ahead: m_frameCacheLock guards the queue, the history, the last
    // frame data and the frame count; m_lastReadFrame is also read without it.
    std::mutex m_frameCacheLock;
    std::condition_variable m_readSignal;
    std::condition_variable m_framesAvailable;
    std::deque<FramePtr> m_frameCache;
    std::deque<FramePtr> m_frameHistory;
    FramePtr m_lastFrameData;
    uint32_t m_numFrames = 0;
    const uint64_t m_frameBudget;
    // Bytes of the frames being read, known from the first one fetched.
    std::atomic<uint32_t> m_frameBytes{ 0 };
    std::atomic<int> m_lastReadFrame{ -1 };
    // Stepped when a file is opened or closed: a frame fetched before belongs to another show.
    uint64_t m_readEpoch = 0;
    // Bytes of frames copied out of shared decompressed blocks.
    FrameBufferPool m_ownBytes;
    std::atomic<bool> m_readDone{ false };
    std::atomic<bool> m_stopReader{ false };
    std::thread m_readThread;

    // Composition.
    std::atomic<bool> m_frameComposed{ false };
    uint8_t m_lastControlValue = 0;
    // The preset control channel (1-based), read at the first composition.
    int m_controlChannel = -1;
    const bool m_prioritizeSequence;

    // Bridge data: the buffer is made by the first SetBridgeData and kept.
    std::mutex m_bridgeLock;
    std::unique_ptr<uint8_t[]> m_bridgeData;
    std::map<uint64_t, BridgeRangeData> m_bridgeRanges;
};

// The read-ahead thread's entry point.
void ReadSequenceDataThread(Sequence* sequence);

// The one sequence, created and deleted by the daemon's main.
extern Sequence* sequence;

// False for an absolute name or one with a ".." part.
bool IsInsideSequencesFolder(const std::string& name);
