// The running sequence: opening and closing sequence files, the read-ahead
// thread, handing frames to the output thread, pausing, stepping and seeking,
// and composing each output frame from the file's data, bridge data, effects,
// overlays, the preset control channel and the channel tester; blanking.

#include "Sequence.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "MultiSync.h"
#include "Player.h"
#include "Plugins.h"
#include "Warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "commands/Commands.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

Sequence* sequence = nullptr;

namespace {

using namespace std::chrono_literals;

// Slow storage and decompression stay off the output thread: this many
// frames wait read ahead, and this many played ones are kept for stepping back.
constexpr size_t READ_AHEAD_FRAMES = 40;
constexpr size_t HISTORY_FRAMES = 21;
// However large the frames: enough read ahead that a player following its
// master skips four frames (the output thread's FrameSkip) without reading
// again, and the frame shown with the two before it for stepping back.
constexpr size_t READ_AHEAD_FLOOR = 5;
constexpr size_t HISTORY_FLOOR = 3;
constexpr auto READER_IDLE_WAIT = 25ms;
// How long opening waits for the first frames to be read ahead: the show's
// clock starts after it, so its first frames go out on time rather than
// being skipped while the first blocks load. Storage slower than this only
// delays the start.
constexpr auto OPEN_READ_AHEAD_WAIT = 2s;
constexpr int64_t SLOW_FETCH_MS = 20;
// A frame that cannot be fetched is tried this often, each wait longer than
// the last, then skipped; after this many skipped frames in a row the
// sequence ends instead.
constexpr int FRAME_FETCH_ATTEMPTS = 3;
constexpr int MAX_UNREADABLE_FRAMES = 10;
// A remote player waits this many idle reads for its master before blanking.
constexpr int REMOTE_IDLE_READS = 6;
constexpr int REMOTE_SEEK_WARNING_COUNT = 6;
constexpr uint32_t REMOTE_SEEK_WARNING_FRAMES = 99;

int clampToInt(int64_t value) {
    return int(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

bool fetchFailed(const std::shared_ptr<FSEQFile::FrameData>& frame) {
    return !frame || (frame->size > 0 && !frame->data);
}

size_t framesWithin(uint64_t budgetBytes, uint64_t frameBytes, size_t most, size_t least) {
    uint64_t fit = frameBytes ? budgetBytes / frameBytes : most;
    return size_t(std::clamp<uint64_t>(fit, least, most));
}

// A frame read from a compressed block may share the whole decompressed block,
// which then stays in memory as long as the frame does: a few held frames
// would keep several blocks. Such a frame gets bytes of its own from `pool`;
// when memory is short it keeps sharing.
void takeOwnBytes(FSEQFile::FrameData& frame, FrameBufferPool& pool) {
    if (frame.data.use_count() < 2)
        return;
    std::shared_ptr<uint8_t[]> own = pool.take(frame.size);
    if (!own)
        return;
    memcpy(own.get(), frame.data.get(), frame.size);
    frame.data = std::move(own);
}

} // namespace

// Names arrive over HTTP, MQTT, the command socket, the network and fetched
// playlist documents: none may lead out of the sequences folder.
bool IsInsideSequencesFolder(const std::string& name) {
    if (name[0] == '/')
        return false;
    for (const std::string& part : split(name, '/')) {
        if (part == "..")
            return false;
    }
    return true;
}

void ReadSequenceDataThread(Sequence* sequence) {
    sequence->ReadFramesLoop();
}

Sequence::HeldFrames Sequence::heldFrames(uint64_t frameBytes, uint64_t budgetBytes) {
    // The budget is shared in the proportion of the full counts.
    uint64_t readAheadBytes = budgetBytes / (READ_AHEAD_FRAMES + HISTORY_FRAMES) * READ_AHEAD_FRAMES;
    return { framesWithin(readAheadBytes, frameBytes, READ_AHEAD_FRAMES, READ_AHEAD_FLOOR),
             framesWithin(budgetBytes - readAheadBytes, frameBytes, HISTORY_FRAMES, HISTORY_FLOOR) };
}

Sequence::Sequence(uint64_t frameBudgetBytes)
    : m_seqData(new char[CHANNEL_BUFFER_SIZE]()), m_blankBetweenSequences(getSettingInt("blankBetweenSequences", 0)),
      m_frameBudget(frameBudgetBytes),
      m_prioritizeSequence(getSetting("bridgeDataPriority", "Prioritize Bridge") == "Prioritize Sequence") {
}

Sequence::~Sequence() {
    {
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        m_stopReader = true;
    }
    m_readSignal.notify_all();
    if (m_readThread.joinable())
        m_readThread.join();
    {
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        SetLastFrameData(nullptr);
        clearCaches();
    }
    closeReader();
}

// ---------------------------------------------------------------- frames

void Sequence::clearCaches() {
    m_frameCache.clear();
    m_frameHistory.clear();
}

void Sequence::SetLastFrameData(FramePtr frame) {
    m_lastFrameData = std::move(frame);
}

void Sequence::setSequenceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_nameLock);
    m_seqFilename = name;
}

std::string Sequence::GetSequenceName() {
    std::lock_guard<std::mutex> lock(m_nameLock);
    return m_seqFilename;
}

bool Sequence::closeReader() {
    std::lock_guard<std::mutex> file(m_fileLock);
    m_seqFileOpen = false;
    bool wasOpen = m_seqFile != nullptr;
    m_seqFile.reset();
    return wasOpen;
}

void Sequence::showFrame(const FramePtr& frame) {
    frame->readFrame(reinterpret_cast<uint8_t*>(m_seqData.get()), NRPD_MAX_CHANNELS);
    SetChannelOutputFrameNumber(int(frame->frame));
    seqMSElapsed = clampToInt(int64_t(frame->frame) * m_seqStepTime);
    seqMSRemaining = seqMSDuration - seqMSElapsed;
    m_frameComposed = false;
}

// ---------------------------------------------------------------- files

int Sequence::OpenSequenceFile(const std::string& filename, int startFrame, int startSecond) {
    LogDebug(LOG_SEQUENCE, "OpenSequenceFile(%s, %d, %d)\n", filename.c_str(), startFrame, startSecond);
    if (filename.empty()) {
        LogErr(LOG_SEQUENCE, "Empty Sequence Filename!\n");
        return 0;
    }
    if (!IsInsideSequencesFolder(filename)) {
        LogErr(LOG_SEQUENCE, "Refusing sequence %s: only files inside the sequences folder are played\n",
               filename.c_str());
        return 0;
    }

    std::unique_lock<std::recursive_mutex> lock(m_sequenceLock);
    if (seqStarting != 0 && GetSequenceName() == filename)
        return 1;
    if (IsSequenceRunning())
        CloseSequenceFile();
    closeReader();

    seqStarting = 2;
    m_readDone = false;
    m_lastReadFrame = startFrame > 0 ? startFrame - 1 : -1;
    {
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        clearCaches();
        ++m_readEpoch;
    }
    m_paused = 0;
    seqMSDuration = 0;
    seqMSElapsed = 0;
    seqMSRemaining = 0;
    SetChannelOutputFrameNumber(m_lastReadFrame + 1);
    if (!m_readThread.joinable())
        m_readThread = std::thread(ReadSequenceDataThread, this);

    setSequenceName(filename);
    std::string path = getNRPMediaDir("/sequences/" + filename);
    bool remote = getNRPmode() == REMOTE_MODE;
    if (remote)
        CheckForHostSpecificFile(getSetting("HostName"), path);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (remote)
            LogDebug(LOG_SEQUENCE, "Sequence file %s does not exist\n", path.c_str());
        else
            LogErr(LOG_SEQUENCE, "Sequence file %s does not exist\n", path.c_str());
        seqStarting = 0;
        return 0;
    }
    // Opening a FIFO or a device would block the caller (often the main loop).
    if (!S_ISREG(info.st_mode)) {
        LogErr(LOG_SEQUENCE, "Sequence file %s is not a regular file\n", path.c_str());
        seqStarting = 0;
        return 0;
    }

    if (multiSync->sendingEnabled()) {
        lock.unlock();
        multiSync->SendSeqOpenPacket(filename);
        lock.lock();
    }

    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
    if (!file) {
        LogErr(LOG_SEQUENCE, "Error opening sequence file: %s. FSEQFile::openFSEQFile returned NULL\n", path.c_str());
        seqStarting = 0;
        return 0;
    }

    int stepTime = file->seqStepTime > 0 ? file->seqStepTime : FSEQFile::DEFAULT_STEP_TIME;
    m_seqStepTime = stepTime;
    seqRefreshRate = 1000.0f / stepTime;
    if (startSecond >= 0)
        m_lastReadFrame = clampToInt(std::max<int64_t>(-1, int64_t(startSecond) * 1000 / stepTime - 1));
    // A start past the end (a master's report may name any frame) is the last frame.
    if (file->seqNumFrames > 0 && int64_t(m_lastReadFrame) + 1 >= int64_t(file->seqNumFrames))
        m_lastReadFrame = clampToInt(int64_t(file->seqNumFrames) - 2);

    // Only the channels some output needs are read from the file.
    file->prepareRead(GetOutputRanges(true), uint32_t(m_lastReadFrame + 1));
    seqMSDuration = clampToInt(int64_t(stepTime) * file->seqNumFrames);
    seqMSRemaining = int(seqMSDuration);
    seqMSElapsed = 0;
    SetChannelOutputRefreshRate(seqRefreshRate);

    {
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        m_numFrames = file->seqNumFrames;
    }
    {
        std::lock_guard<std::mutex> fileLock(m_fileLock);
        m_seqFile = std::move(file);
        m_seqFileOpen = true;
    }
    seqStarting = 1;
    m_readSignal.notify_all();
    {
        std::unique_lock<std::mutex> frames(m_frameCacheLock);
        m_framesAvailable.wait_for(frames, OPEN_READ_AHEAD_WAIT,
                                   [this] { return m_readDone || m_frameCache.size() >= heldFrames().readAhead; });
    }
    m_paused = 0;
    m_singleStep = 0;
    m_singleStepBack = 0;
    m_frameComposed = false;

    // The first frame is in the buffer before playback starts.
    ReadSequenceData(true);

    lock.unlock();
    StartChannelOutputThread();
    m_seekCount = 0;

    LogDebug(LOG_SEQUENCE, "seqRefreshRate        : %f\n", float(seqRefreshRate));
    LogDebug(LOG_SEQUENCE, "seqMSDuration         : %d\n", int(seqMSDuration));
    LogDebug(LOG_SEQUENCE, "seqMSRemaining        : %d\n", int(seqMSRemaining));
    return 1;
}

void Sequence::StartSequence() {
    std::string name = GetSequenceName();
    bool started = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sequenceLock);
        if (!IsSequenceRunning() && m_seqFileOpen) {
            if (multiSync->sendingEnabled()) {
                ResetChannelOutputFrameNumber();
                multiSync->SendSeqSyncStartPacket(name);
            }
            seqStarting = 0;
            started = true;
        }
    }
    if (started)
        StartChannelOutputThread();
    CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STARTED", { { "SEQUENCE_NAME", name } });
}

void Sequence::StartSequence(const std::string& filename, int startFrame) {
    std::lock_guard<std::recursive_mutex> lock(m_sequenceLock);
    if (GetSequenceName() != filename) {
        CloseSequenceFile();
        OpenSequenceFile(filename, startFrame, -1);
    }
    // The name is kept even when the file was missing, so this also starts
    // (and triggers the preset for) a sequence that failed to open.
    if (GetSequenceName() == filename) {
        StartSequence();
        // The frame comes from the network: past the end it means the last one.
        startFrame = std::min(startFrame, std::max(GetLastFrame(), 0));
        if (startFrame != 0)
            SeekSequenceFile(startFrame);
    }
}

int Sequence::GetLastFrame() {
    std::lock_guard<std::mutex> frames(m_frameCacheLock);
    return int(std::min<uint32_t>(m_numFrames, uint32_t(INT32_MAX))) - 1;
}

void Sequence::CloseSequenceFile() {
    std::string name = GetSequenceName();
    LogDebug(LOG_SEQUENCE, "CloseSequenceFile() %s\n", name.c_str());
    if (multiSync->sendingEnabled())
        multiSync->SendSeqSyncStopPacket(name);

    std::lock_guard<std::recursive_mutex> lock(m_sequenceLock);
    // The preset runs after the file lock is released: its commands may open
    // another sequence. A sequence that ends on the output thread hands it to
    // the preset worker, so its commands cannot hold up the next frame.
    if (closeReader()) {
        std::map<std::string, std::string> keywords{ { "SEQUENCE_NAME", name } };
        if (IsChannelOutputThread())
            CommandManager::INSTANCE.QueuePreset("SEQUENCE_STOPPED", keywords);
        else
            CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STOPPED", keywords);
    }
    {
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        clearCaches();
        m_readDone = true;
        m_lastReadFrame = -1;
        ++m_readEpoch;
    }
    m_framesAvailable.notify_all();
    setSequenceName("");
    m_paused = 0;

    // Otherwise the last frame stays on the outputs (a playlist goes on, an
    // effect or a master still drives them).
    if (m_blankBetweenSequences ||
        (!IsEffectRunning() && getNRPmode() != REMOTE_MODE && Player::INSTANCE.GetStatus() != PLAYLIST_PLAYING))
        SendBlankingData();
}

void Sequence::CloseIfOpen(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(m_sequenceLock);
    if (GetSequenceName() == filename)
        CloseSequenceFile();
}

int Sequence::IsSequenceRunning() {
    return m_seqFileOpen && seqStarting == 0 ? 1 : 0;
}

int Sequence::IsSequenceRunning(const std::string& filename) {
    return IsSequenceRunning() && GetSequenceName() == filename ? 1 : 0;
}

void Sequence::ToggleSequencePause() {
    m_paused = m_paused ? 0 : 1;
}

void Sequence::SingleStepSequence() {
    m_singleStep = 1;
}

void Sequence::SingleStepSequenceBack() {
    m_singleStepBack = 1;
}

// ---------------------------------------------------------------- read-ahead

void Sequence::ReadFramesLoop() {
    std::unique_lock<std::mutex> frames(m_frameCacheLock);
    int attempts = 0;
    int unreadableInARow = 0;
    while (!m_stopReader) {
        if (m_frameCache.size() >= heldFrames().readAhead || seqStarting > 1 || !m_seqFileOpen || m_readDone) {
            attempts = 0;
            unreadableInARow = 0;
            m_readSignal.wait_for(frames, READER_IDLE_WAIT);
            continue;
        }
        int last = m_lastReadFrame;
        uint32_t next = uint32_t(last + 1);
        if (next >= m_numFrames) {
            m_readDone = true;
            frames.unlock();
            m_framesAvailable.notify_all();
            std::this_thread::sleep_for(1ms);
            frames.lock();
            continue;
        }
        uint64_t epoch = m_readEpoch;
        frames.unlock();

        int64_t started = GetTimeMS();
        int64_t locked;
        int64_t fetched;
        FramePtr frame;
        {
            std::lock_guard<std::mutex> fileLock(m_fileLock);
            locked = GetTimeMS();
            if (beforeFetch)
                beforeFetch(next);
            if (!m_readDone && m_seqFile)
                frame = m_seqFile->getFrame(next);
            fetched = GetTimeMS();
        }
        int64_t unlocked = GetTimeMS();
        bool failed = fetchFailed(frame);
        if (!failed) {
            m_frameBytes = frame->size;
            if (heldFrames() != HeldFrames{ READ_AHEAD_FRAMES, HISTORY_FRAMES })
                takeOwnBytes(*frame, m_ownBytes);
        }
        if (unlocked - started > SLOW_FETCH_MS || failed) {
            LogDebug(LOG_SEQUENCE,
                     "Problem reading frame %d:   %X    Time: %d ms     Last: %d     Lock: %d   GetFrame: %d   "
                     "Unlock: %d\n",
                     int(next), unsigned(reinterpret_cast<uintptr_t>(frame.get())), int(unlocked - started), last,
                     int(locked - started), int(fetched - locked), int(unlocked - fetched));
        }

        frames.lock();
        // A seek or close while the frame was fetched changed the read position.
        bool moved = m_lastReadFrame != last || m_readEpoch != epoch;
        if (!failed) {
            attempts = 0;
            unreadableInARow = 0;
            if (moved && !stillWorthShowing(*frame, epoch))
                continue;
            if (!moved)
                m_lastReadFrame = int(next);
            m_frameCache.push_back(std::move(frame));
            frames.unlock();
            m_framesAvailable.notify_all();
            std::this_thread::sleep_for(1ms);
            frames.lock();
            continue;
        }
        if (moved || m_readDone) {
            attempts = 0;
            continue;
        }
        // Back off instead of hammering a failing reader; a seek, a close or
        // the object's end cuts the wait short.
        if (++attempts < FRAME_FETCH_ATTEMPTS) {
            m_readSignal.wait_for(frames, READER_IDLE_WAIT * attempts,
                                  [&] { return m_stopReader || m_lastReadFrame != last || m_readDone; });
            continue;
        }
        attempts = 0;
        std::string name = GetSequenceName();
        if (++unreadableInARow > MAX_UNREADABLE_FRAMES) {
            LogErr(LOG_SEQUENCE, "Sequence %s cannot be read from frame %u on; ending it\n", name.c_str(), next);
            m_readDone = true;
            frames.unlock();
            m_framesAvailable.notify_all();
            frames.lock();
            continue;
        }
        LogErr(LOG_SEQUENCE, "Frame %u of sequence %s cannot be read; skipping it\n", next, name.c_str());
        m_lastReadFrame = int(next);
    }
}

bool Sequence::stillWorthShowing(const FSEQFile::FrameData& frame, uint64_t epoch) const {
    // Skipped past while it was read (the player fell behind, or follows a
    // clock that moved on): when nothing newer waits, it is the freshest
    // frame there is. A reader slower than the frame rate would otherwise
    // throw away every frame it reads, and the show would go dark instead of
    // dropping frames. The read goes on from the new position.
    // Paused, a seek asks for its very frame.
    if (m_readEpoch != epoch || m_readDone || m_paused || !m_frameCache.empty())
        return false;
    if (int64_t(frame.frame) > int64_t(m_lastReadFrame))
        return false;
    return m_frameHistory.empty() || frame.frame > m_frameHistory.back()->frame;
}

void Sequence::ReadSequenceData(bool forceSequenceRead) {
    LogExcess(LOG_SEQUENCE, "ReadSequenceData()\n");
    std::lock_guard<std::recursive_mutex> lock(m_sequenceLock);
    if (!forceSequenceRead && seqStarting != 0)
        return;

    if (IsSequenceRunning() && m_paused) {
        if (m_singleStep) {
            m_singleStep = 0;
        } else if (m_singleStepBack) {
            m_singleStepBack = 0;
            std::lock_guard<std::mutex> frames(m_frameCacheLock);
            stepBackLocked();
        } else {
            return;
        }
    }

    if (!forceSequenceRead && !IsSequenceRunning()) {
        if (m_blankBetweenSequences) {
            BlankSequenceData(false);
        } else if (getNRPmode() == REMOTE_MODE) {
            // A master's next sequence usually follows at once: give it time.
            if (m_remoteIdleCount < REMOTE_IDLE_READS)
                m_remoteIdleCount++;
            else
                BlankSequenceData(false);
        } else if ((getNRPmode() & PLAYER_MODE) && !Player::INSTANCE.IsPlaying()) {
            BlankSequenceData(false);
        }
        return;
    }

    m_remoteIdleCount = 0;
    std::unique_lock<std::mutex> frames(m_frameCacheLock);
    if (m_frameCache.empty() && !m_readDone) {
        m_readSignal.notify_all();
        auto wait = std::chrono::milliseconds(std::max(0, m_seqStepTime - 1));
        m_framesAvailable.wait_for(frames, wait, [this] { return !m_frameCache.empty() || m_readDone; });
    }

    if (!m_frameCache.empty()) {
        FramePtr frame = std::move(m_frameCache.front());
        m_frameCache.pop_front();
        while (m_frameHistory.size() >= heldFrames().history)
            m_frameHistory.pop_front();
        m_frameHistory.push_back(frame);
        SetLastFrameData(frame);
        frames.unlock();
        m_readSignal.notify_all();
        showFrame(frame);
        return;
    }

    if (m_readDone) {
        frames.unlock();
        seqMSElapsed = int(seqMSDuration);
        seqMSRemaining = 0;
        CloseSequenceFile();
        return;
    }

    // The frame is late: show the previous one again and skip the late one,
    // rather than stall the output thread.
    if (m_lastReadFrame > 0)
        m_lastReadFrame++;
    if (!m_frameHistory.empty()) {
        SetLastFrameData(m_frameHistory.back());
        m_lastFrameData->readFrame(reinterpret_cast<uint8_t*>(m_seqData.get()), NRPD_MAX_CHANNELS);
        m_frameComposed = false;
    }
    frames.unlock();
    m_readSignal.notify_all();
}

void Sequence::stepBackLocked() {
    // The frame shown is the last one in the history; give it back to the
    // queue together with the one before it, which the read then shows.
    uint32_t shown = m_lastFrameData ? m_lastFrameData->frame : uint32_t(channelOutputFrame);
    uint32_t target = shown > 0 ? shown - 1 : 0;
    while (!m_frameHistory.empty() && m_frameHistory.back()->frame >= target) {
        m_frameCache.push_front(std::move(m_frameHistory.back()));
        m_frameHistory.pop_back();
    }
    if (!m_frameCache.empty() && m_frameCache.front()->frame == target)
        return;
    // The wait for a frame read again is worth a line when stepping feels slow.
    LogDebug(LOG_SEQUENCE, "Stepping back to frame %u, which is no longer kept: reading it again\n", target);
    clearCaches();
    m_lastReadFrame = int(target) - 1;
    m_readDone = false;
    m_readSignal.notify_all();
}

void Sequence::SeekSequenceFile(int frameNumber) {
    LogDebug(LOG_SEQUENCE, "SeekSequenceFile(%d)\n", frameNumber);
    {
        std::lock_guard<std::recursive_mutex> lock(m_sequenceLock);
        if (!IsSequenceRunning()) {
            LogDebug(LOG_SEQUENCE, "No sequence is running\n");
            return;
        }
    }
    uint32_t target = uint32_t(std::max(0, frameNumber));
    {
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        while (!m_frameHistory.empty() && m_frameHistory.back()->frame <= target) {
            m_frameCache.push_front(std::move(m_frameHistory.back()));
            m_frameHistory.pop_back();
        }
        while (!m_frameCache.empty() && m_frameCache.front()->frame < target)
            m_frameCache.pop_front();
        if (!m_frameCache.empty() && m_frameCache.front()->frame > target)
            clearCaches();
        if (m_frameCache.empty()) {
            LogDebug(LOG_SEQUENCE, "Seeking to %d.   Last read is %d\n", int(target), int(m_lastReadFrame));
            m_lastReadFrame = int(target) - 1;
            // The reader may have reached the end already; it reads on from the target.
            m_readDone = false;
            if (target <= REMOTE_SEEK_WARNING_FRAMES && getNRPmode() == REMOTE_MODE &&
                ++m_seekCount > REMOTE_SEEK_WARNING_COUNT)
                WarningHolder::AddWarning("Multiple Frame Skips During Playback - Likely Slow Network");
        }
    }
    m_readSignal.notify_all();
}

// ---------------------------------------------------------------- composition

void Sequence::ProcessSequenceData(int mediaMS, int checkControlChannel) {
    uint8_t* buffer = reinterpret_cast<uint8_t*>(m_seqData.get());
    bool recomposing = m_frameComposed;
    if (recomposing) {
        // The frame's own values come back before anything is laid over them again.
        std::lock_guard<std::mutex> frames(m_frameCacheLock);
        if (m_lastFrameData)
            m_lastFrameData->readFrame(buffer, NRPD_MAX_CHANNELS);
    }

    applyBridgeData();
    PluginManager::INSTANCE.modifySequenceData(mediaMS, buffer);
    if (IsEffectRunning())
        OverlayEffects(m_seqData.get());
    if (SDLOutput::IsOverlayingVideo())
        SDLOutput::ProcessVideoOverlay(unsigned(mediaMS));
    if (PixelOverlayManager::INSTANCE.hasActiveOverlays())
        PixelOverlayManager::INSTANCE.doOverlays(buffer);

    if (m_controlChannel < 0)
        m_controlChannel = getSettingInt("PresetControlChannel", 0);
    if (checkControlChannel && !recomposing && m_controlChannel > 0 && m_controlChannel <= NRPD_MAX_CHANNELS) {
        uint8_t value = buffer[m_controlChannel - 1];
        if (value != m_lastControlValue) {
            m_lastControlValue = value;
            if (value) {
                LogDebug(LOG_SEQUENCE, "Preset control channel %d is %d: triggering that preset slot\n",
                         m_controlChannel, int(value));
                CommandManager::INSTANCE.QueuePresetSlot(int(value));
            }
        }
    }

    if (ChannelTester::INSTANCE.Testing())
        ChannelTester::INSTANCE.OverlayTestData(buffer);
    PluginManager::INSTANCE.modifyChannelData(mediaMS, buffer);
    PrepareChannelData(m_seqData.get());
    m_frameComposed = true;
}

void Sequence::applyBridgeData() {
    std::lock_guard<std::mutex> bridge(m_bridgeLock);
    if (!m_bridgeData || m_bridgeRanges.empty())
        return;

    uint64_t now = uint64_t(GetTimeMS());
    std::vector<std::pair<uint64_t, uint64_t>> live; // start, longest length still valid
    for (auto range = m_bridgeRanges.begin(); range != m_bridgeRanges.end();) {
        auto& lengths = range->second.lengths;
        for (auto length = lengths.begin(); length != lengths.end();) {
            if (length->second < now)
                length = lengths.erase(length);
            else
                ++length;
        }
        if (lengths.empty()) {
            range = m_bridgeRanges.erase(range);
            continue;
        }
        live.emplace_back(range->first, lengths.rbegin()->first);
        ++range;
    }

    // Overlapping and touching ranges are copied as one run.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(m_seqData.get());
    auto copyRun = [&](uint64_t start, uint64_t end) {
        end = std::min<uint64_t>(end, NRPD_MAX_CHANNELS);
        if (start < end)
            memcpy(buffer + start, m_bridgeData.get() + start, end - start);
    };
    uint64_t runStart = 0;
    uint64_t runEnd = 0;
    bool inRun = false;
    for (const auto& [start, length] : live) {
        if (inRun && start <= runEnd) {
            runEnd = std::max(runEnd, start + length);
            continue;
        }
        if (inRun)
            copyRun(runStart, runEnd);
        runStart = start;
        runEnd = start + length;
        inRun = true;
    }
    if (inRun)
        copyRun(runStart, runEnd);
}

void Sequence::SendSequenceData() {
    SendChannelData(m_seqData.get());
}

void Sequence::BlankSequenceData(bool clearBridge) {
    LogExcess(LOG_SEQUENCE, "BlankSequenceData()\n");
    const OutputRanges& ranges = GetOutputRanges(true);
    for (const auto& [start, count] : ranges)
        memset(m_seqData.get() + start, 0, count);
    if (clearBridge) {
        std::lock_guard<std::mutex> bridge(m_bridgeLock);
        if (m_bridgeData) {
            for (const auto& [start, count] : ranges)
                memset(m_bridgeData.get() + start, 0, count);
            m_bridgeRanges.clear();
        }
    }
    m_frameComposed = false;
    std::lock_guard<std::mutex> frames(m_frameCacheLock);
    SetLastFrameData(nullptr);
}

void Sequence::SendBlankingData() {
    LogDebug(LOG_SEQUENCE, "SendBlankingData()\n");
    std::this_thread::sleep_for(5ms);
    if (multiSync->sendingEnabled())
        multiSync->SendBlankingDataPacket();
    BlankSequenceData(true);
    if (ForceChannelOutputNow())
        return;
    // No thread will send it: send it here, unless a thread is composing or
    // sending right now; that one composes the blank frame again before it
    // sends, and waiting for it could deadlock against its hooks.
    std::unique_lock<std::recursive_mutex> work(outputThreadLock, std::try_to_lock);
    if (!work.owns_lock())
        return;
    ProcessSequenceData(0, 0);
    SendSequenceData();
}

void Sequence::SetBridgeData(const uint8_t* data, int startChannel, int length, uint64_t expireMS) {
    if (m_prioritizeSequence && IsSequenceRunning())
        return;
    if (startChannel < 0 || length <= 0 || int64_t(startChannel) + length > NRPD_MAX_CHANNELS)
        return;
    {
        std::lock_guard<std::mutex> bridge(m_bridgeLock);
        if (!m_bridgeData)
            m_bridgeData.reset(new uint8_t[CHANNEL_BUFFER_SIZE]());
    }
    // The bridge thread is the only writer; the output thread only reads
    // ranges that are listed, so the copy needs no lock.
    memcpy(m_bridgeData.get() + startChannel, data, length);
    {
        std::lock_guard<std::mutex> bridge(m_bridgeLock);
        BridgeRangeData& range = m_bridgeRanges[uint64_t(startChannel)];
        range.start = uint32_t(startChannel);
        range.lengths[uint32_t(length)] = expireMS;
    }
    m_frameComposed = false;
}

int Sequence::hasBridgeData() {
    std::lock_guard<std::mutex> bridge(m_bridgeLock);
    return m_bridgeRanges.empty() ? 0 : 1;
}
