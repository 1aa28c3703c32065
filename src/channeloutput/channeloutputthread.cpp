// The channel-output thread: the frame clock that sends every composed frame
// to the outputs, its start, idle wait and stop, and the period adjustments
// that keep it in step with a master or with the media being played.

#include "channeloutput/channeloutputthread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "MultiSync.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/ChannelTester.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

std::atomic<float> RefreshRate{ 20.0f };
std::atomic<int> LightDelay{ 50000 };
std::atomic<int> SequenceLightDelay{ 50000 };
std::atomic<int> BridgeLightDelay{ 50000 };
std::atomic<int> FrameSkip{ 0 };
std::atomic<int> MasterFramesPlayed{ -1 };
std::atomic<float> mediaOffset{ 0.0f };
std::recursive_mutex outputThreadLock;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> OutputFrames{ 1 };
std::atomic<int> RunThread{ 0 };
std::atomic<int> ThreadIsRunning{ 0 };
std::atomic<int> ThreadIsExiting{ 0 };
std::atomic<int> outputForced{ 0 };
std::atomic<int> alwaysTransmit{ 0 };

// Serialises starting and stopping, so a start never races a stop and only
// one thread object exists at a time.
std::mutex outputThreadControlLock;
std::thread outputThread;
// While the outputs are being set up a start waits for the end of it: an
// output can ask for frames from its own set-up (a model it enables), and
// the thread would read a half-built list of outputs. Guarded by the lock above.
bool startsHeld = false;
bool startWaiting = false;

// Guards the wake and end decisions below; outputThreadCond cuts the frame
// sleep short, outputThreadSatusCond wakes the idle wait and reports start and end.
std::mutex outputThreadStatusLock;
std::condition_variable outputThreadCond;
std::condition_variable outputThreadSatusCond;
// A start or forced output since the thread last looked.
bool wakeRequested = false;
bool forceRequested = false;
// The thread has decided to end: nothing wakes it any more.
bool threadEnding = false;
bool threadStarted = false;
// Which thread object is the current one: a thread that was given up on by
// StopChannelOutputThread must neither keep running nor touch the flags of
// a thread started after it.
std::atomic<uint64_t> threadGeneration{ 0 };

thread_local bool onOutputThread = false;

// The frame read last and when the tick that read it was due: it goes out
// one period after that. Media following aims at the moment a frame is
// sent, not at the moment it was read. Frame -1 while the thread does not run.
std::mutex pendingFrameLock;
int64_t pendingFrame = -1;
Clock::time_point pendingFrameTickDue;

void publishPendingFrame(int64_t frame, Clock::time_point tickDue) {
    std::lock_guard<std::mutex> lock(pendingFrameLock);
    pendingFrame = frame;
    pendingFrameTickDue = tickDue;
}

// With nothing to output the thread stays this long for new work.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(2500);
constexpr int REMOTE_IDLE_FRAMES = 20;
constexpr int64_t SLOW_LOOP_US = 50000;
constexpr int64_t VERY_SLOW_LOOP_US = 150000;
// Forced frames (sync packets, DDP push) come at whatever rate a peer sends
// them; closer than this they are held back until the gap has passed, so a
// flood cannot drive the outputs at thousands of frames a second.
constexpr auto FORCED_FRAME_GAP = std::chrono::milliseconds(5);
// Media following checks the position every this many frames, and steers
// the period itself while the frames are at most this far from the media.
constexpr int MEDIA_CHECK_FRAMES = 20;
constexpr double MEDIA_STEER_FRAMES = 4.0;
// The pace follows what is left over from check to check: a frame's
// difference moves it by half a percent, slow enough not to swing.
constexpr double MEDIA_PACE_PULL = 0.005;
constexpr double MEDIA_MAX_PACE = 0.1;

int64_t nowUS() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

bool isRemote() {
    return getNRPmode() == REMOTE_MODE;
}

int idleFrames() {
    return isRemote() ? REMOTE_IDLE_FRAMES : 1;
}

bool sequenceRunning() {
    return sequence->IsSequenceRunning() != 0;
}

// Everything besides a sequence that keeps the thread sending.
bool outputNeeded(bool forcedWake) {
    return IsEffectRunning() || PixelOverlayManager::INSTANCE.hasActiveOverlays() || SDLOutput::IsOverlayingVideo() ||
           ChannelTester::INSTANCE.Testing() || alwaysTransmit || sequence->hasBridgeData() || forcedWake ||
           outputForced > 0;
}

// The time the plug-in hooks and the video overlay see for the frame in the buffer.
int mediaMS() {
    if (sequenceRunning())
        return int(channelOutputFrame * 1000.0 / RefreshRate);
    return int(mediaElapsedSeconds * 1000);
}

void composeFrame() {
    std::lock_guard<std::recursive_mutex> work(outputThreadLock);
    sequence->ProcessSequenceData(mediaMS(), 1);
}

// Remote mode without a master: wait up to `steps` ms for its first frame
// (or for something else to do) before sending anything.
void waitForMaster(int steps, bool alsoForOutput, const std::function<bool()>& keepRunning) {
    for (int step = 0; step < steps && keepRunning(); step++) {
        if (MasterFramesPlayed != -1 || sequence->hasBridgeData() || (alsoForOutput && outputNeeded(false)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Marks the thread as ending when it is still the current one; the caller
// holds outputThreadStatusLock.
void markEnding(uint64_t generation) {
    if (generation == threadGeneration) {
        threadEnding = true;
        ThreadIsExiting = 1;
    }
}

void RunChannelOutputThread(uint64_t generation) {
    onOutputThread = true;
    int idleAllowance = idleFrames();
    alwaysTransmit = getSettingInt("alwaysTransmit", 0);
    LogDebug(LOG_CHANNELOUT, "RunChannelOutputThread() starting\n");
    auto keepRunning = [generation] { return RunThread && generation == threadGeneration; };

    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        ThreadIsRunning = 1;
        ThreadIsExiting = 0;
        threadStarted = true;
    }
    outputThreadSatusCond.notify_all();
    StartingOutput();

    bool ending = false;
    if (isRemote() && !outputNeeded(false) && MasterFramesPlayed == -1) {
        waitForMaster(2000, true, keepRunning);
        if (MasterFramesPlayed == -1) {
            // The main loop starts the thread again when something still needs output.
            std::lock_guard<std::mutex> status(outputThreadStatusLock);
            markEnding(generation);
            ending = true;
        }
    }

    static int64_t lastStatsTime = 0;
    int slowCount = 0;
    bool forcedWake = false;
    // Without a sequence (idle, or bridging) frames run at the bridge
    // period; a sequence that starts after them gets its own period back.
    bool bridgePeriod = false;
    // When this frame was due: its period is counted from here.
    Clock::time_point frameDue = Clock::now();
    while (!ending && keepRunning()) {
        Clock::time_point frameStart = Clock::now();
        int64_t t0 = nowUS();
        {
            std::lock_guard<std::mutex> status(outputThreadStatusLock);
            wakeRequested = false;
        }
        if (multiSync->sendingEnabled() && sequenceRunning()) {
            float seconds = mediaElapsedSeconds > 0 ? float(mediaElapsedSeconds) : channelOutputFrame / RefreshRate;
            multiSync->SendSeqSyncPacket(sequence->GetSequenceName(), channelOutputFrame, seconds);
        }
        bool needsOutput = outputNeeded(forcedWake);

        if (OutputFrames) {
            if (isRemote() && !needsOutput && MasterFramesPlayed == -1)
                waitForMaster(1000, false, keepRunning);
            std::lock_guard<std::recursive_mutex> work(outputThreadLock);
            // Bridge data is laid in just before sending, so the freshest goes out.
            if (!sequence->isFrameComposed() || sequence->hasBridgeData())
                sequence->ProcessSequenceData(mediaMS(), 1);
            sequence->SendSequenceData();
        }

        int64_t t1 = nowUS();
        if (sequenceRunning() || idleAllowance > 0) {
            // Without a running sequence a skip waits for the next one.
            if (FrameSkip != 0 && sequenceRunning()) {
                // The skip follows a master's report: wide arithmetic, and
                // the sequence treats a frame past its end as its last.
                int64_t target = int64_t(channelOutputFrame) + FrameSkip.exchange(0) + 1;
                sequence->SeekSequenceFile(int(std::clamp<int64_t>(target, 0, INT_MAX)));
            }
            sequence->ReadSequenceData(false);
        }

        publishPendingFrame(int64_t(channelOutputFrame), frameDue);

        int64_t t2 = nowUS();
        if (!sequence->hasBridgeData())
            composeFrame();

        int64_t t3 = nowUS();
        int64_t loopTime = t3 - t0;
        if (loopTime <= SLOW_LOOP_US) {
            slowCount = 0;
        } else if (loopTime > VERY_SLOW_LOOP_US) {
            slowCount = 3;
        } else if (++slowCount > 3) {
            LogWarn(LOG_CHANNELOUT,
                    "SLOW Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, FrameNum: %ld\n",
                    int(LightDelay), (long long)(t1 - t0), (long long)(t2 - t1), (long long)(t3 - t2),
                    long(channelOutputFrame));
        }

        {
            std::unique_lock<std::mutex> status(outputThreadStatusLock);
            bool running = sequenceRunning();
            bool bridging = sequence->hasBridgeData();
            if (!needsOutput && !running && !bridging) {
                LightDelay = int(BridgeLightDelay);
                bridgePeriod = true;
                if (idleAllowance == 0) {
                    ThreadIsExiting = 1;
                    bool woken = outputThreadSatusCond.wait_until(status, Clock::now() + IDLE_WAIT, [&] {
                        return wakeRequested || !keepRunning();
                    });
                    if (woken && keepRunning()) {
                        // The wake-up itself is the forced frame: no second one follows.
                        ThreadIsExiting = 0;
                        wakeRequested = false;
                        forceRequested = false;
                        forcedWake = false;
                        idleAllowance = 1;
                        frameDue = Clock::now();
                        status.unlock();
                        outputThreadSatusCond.notify_all();
                        continue;
                    }
                    markEnding(generation);
                    break;
                }
                idleAllowance--;
            } else {
                idleAllowance = idleFrames();
                if (bridgePeriod && running) {
                    LightDelay = int(SequenceLightDelay);
                    bridgePeriod = false;
                } else if (!bridgePeriod && !running && bridging) {
                    // Set on the change only, so a master's adjustments still hold.
                    LightDelay = int(BridgeLightDelay);
                    bridgePeriod = true;
                }
                if (WillLog(LOG_LEVEL_DEBUG, LOG_CHANNELOUT)) {
                    auto left = frameDue + std::chrono::microseconds(LightDelay) - Clock::now();
                    int64_t planned =
                        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
                    if (channelOutputFrame <= 1 || planned == 0 || t3 - lastStatsTime >= 1000000) {
                        lastStatsTime = t3;
                        LogDebug(LOG_CHANNELOUT,
                                 "Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, "
                                 "Sleep: %dus, FrameNum: %ld\n",
                                 int(LightDelay), (long long)(t1 - t0), (long long)(t2 - t1), (long long)(t3 - t2),
                                 int(planned), long(channelOutputFrame));
                    }
                }
            }
        }

        // The period is held by sleeping only what the frame's work left of it.
        // The next period counts from when this one ended, not from when the
        // sleep happened to return, so wake-up latency does not add up over a
        // show; an overrun, a forced frame and a wake-up later than a whole
        // period start the count afresh instead of being made up.
        auto period = std::chrono::microseconds(int(LightDelay));
        auto deadline = frameDue + period;
        std::unique_lock<std::mutex> status(outputThreadStatusLock);
        bool slept = false;
        if (keepRunning() && Clock::now() < deadline) {
            // A force that comes sooner stays pending until the gap has passed.
            auto forcedFrom = std::min(deadline, frameStart + FORCED_FRAME_GAP);
            outputThreadCond.wait_until(status, forcedFrom, [&] { return !keepRunning(); });
            if (keepRunning() && Clock::now() < deadline)
                outputThreadCond.wait_until(status, deadline, [&] { return forceRequested || !keepRunning(); });
            slept = true;
        }
        forcedWake = forceRequested;
        forceRequested = false;
        if (forcedWake)
            LogDebug(LOG_CHANNELOUT, "Forced output\n");
        auto now = Clock::now();
        frameDue = slept && !forcedWake && now - deadline < period ? deadline : now;
    }
    if (!ending) {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        markEnding(generation);
    }

    // A thread given up on leaves the outputs to the one that replaced it.
    if (generation == threadGeneration) {
        publishPendingFrame(-1, Clock::time_point());
        StoppingOutput();
    }
    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        if (generation == threadGeneration) {
            ThreadIsRunning = 0;
            ThreadIsExiting = 0;
        }
    }
    outputThreadSatusCond.notify_all();
    LogDebug(LOG_CHANNELOUT, "RunChannelOutputThread() completed\n");
}

} // namespace

void StartChannelOutputThread() {
    LogDebug(LOG_CHANNELOUT, "StartChannelOutputThread()\n");
    // A zero interval would make the idle thread spin.
    BridgeLightDelay = std::max(1, getSettingInt("E131BridgingInterval", 50)) * 1000;
    if (getNRPmode() & PLAYER_MODE) {
        int offset = getSettingInt("mediaOffset", 0);
        mediaOffset = offset ? offset * 0.001f : 0.0f;
        LogDebug(LOG_MEDIAOUT, "Using mediaOffset of %.3f\n", float(mediaOffset));
    }
    if (onOutputThread)
        return;

    std::lock_guard<std::mutex> control(outputThreadControlLock);
    if (startsHeld) {
        startWaiting = true;
        return;
    }
    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        wakeRequested = true;
        outputThreadSatusCond.notify_all();
        if (ThreadIsRunning && !threadEnding) {
            LogDebug(LOG_CHANNELOUT, "Channel Output thread is already running\n");
            return;
        }
    }
    // A thread that has decided to end is let finish before the next starts,
    // so the two never send at once.
    if (outputThread.joinable())
        outputThread.join();

    uint64_t generation;
    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        generation = ++threadGeneration;
        RunThread = 1;
        ThreadIsExiting = 0;
        threadEnding = false;
        threadStarted = false;
        wakeRequested = false;
        forceRequested = false;
    }
    try {
        outputThread = std::thread(RunChannelOutputThread, generation);
    } catch (const std::system_error& error) {
        RunThread = 0;
        LogErr(LOG_CHANNELOUT, "ERROR creating channel output thread: %s\n", threadErrorText(error));
        return;
    }
    std::unique_lock<std::mutex> status(outputThreadStatusLock);
    outputThreadSatusCond.wait(status, [] { return threadStarted; });
}

int StopChannelOutputThread() {
    LogDebug(LOG_CHANNELOUT, "StopChannelOutputThread()\n");
    if (onOutputThread) {
        // It cannot wait for itself; it ends after this frame.
        RunThread = 0;
        return -1;
    }
    std::lock_guard<std::mutex> control(outputThreadControlLock);
    std::unique_lock<std::mutex> status(outputThreadStatusLock);
    RunThread = 0;
    outputThreadCond.notify_all();
    outputThreadSatusCond.notify_all();
    bool stopped = outputThreadSatusCond.wait_for(status, std::chrono::seconds(5), [] { return !ThreadIsRunning; });
    if (!stopped) {
        // Given up on: a later start makes a new thread, which this one leaves alone.
        ++threadGeneration;
        ThreadIsRunning = 0;
        ThreadIsExiting = 0;
        status.unlock();
        LogWarn(LOG_CHANNELOUT, "Channel output thread did not stop within 5 seconds\n");
        outputThread.detach();
        return -1;
    }
    status.unlock();
    if (outputThread.joinable())
        outputThread.join();
    return 0;
}

void HoldChannelOutputThread() {
    bool running;
    {
        std::lock_guard<std::mutex> control(outputThreadControlLock);
        startsHeld = true;
        running = ThreadIsRunning;
        startWaiting = startWaiting || running;
    }
    if (running)
        StopChannelOutputThread();
}

void ReleaseChannelOutputThread() {
    bool wanted;
    {
        std::lock_guard<std::mutex> control(outputThreadControlLock);
        startsHeld = false;
        wanted = std::exchange(startWaiting, false);
    }
    if (wanted)
        StartChannelOutputThread();
}

bool IsChannelOutputThread() {
    return onOutputThread;
}

int ChannelOutputThreadIsRunning() {
    return ThreadIsRunning;
}

int ChannelOutputThreadIsEnabled() {
    return OutputFrames;
}

void DisableChannelOutput() {
    LogDebug(LOG_CHANNELOUT, "DisableChannelOutput()\n");
    OutputFrames = 0;
}

void EnableChannelOutput() {
    LogDebug(LOG_CHANNELOUT, "EnableChannelOutput()\n");
    OutputFrames = 1;
}

bool ForceChannelOutputNow() {
    LogDebug(LOG_CHANNELOUT, "ForceChannelOutputNow()\n");
    bool willSend;
    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        wakeRequested = true;
        forceRequested = true;
        willSend = ThreadIsRunning && !threadEnding && OutputFrames;
    }
    outputThreadSatusCond.notify_all();
    outputThreadCond.notify_all();
    return willSend;
}

void StartForcingChannelOutput() {
    outputForced++;
    StartChannelOutputThread();
}

void StopForcingChannelOutput() {
    int forced = outputForced;
    while (forced > 0 && !outputForced.compare_exchange_weak(forced, forced - 1)) {
    }
}

void SetChannelOutputRefreshRate(float rate) {
    double period = 1000000.0 / rate;
    if (!(rate > 0) || !std::isfinite(period) || period > INT_MAX || period < 1) {
        LogWarn(LOG_CHANNELOUT, "Ignoring refresh rate %f: it gives no usable frame period\n", rate);
        return;
    }
    RefreshRate = rate;
    SequenceLightDelay = int(period);
    LightDelay = int(period);
}

float GetChannelOutputRefreshRate() {
    return RefreshRate;
}

void ResetMasterPosition() {
    MasterFramesPlayed = -1;
}

void UpdateMasterPosition(int frameNumber) {
    MasterFramesPlayed = frameNumber;
    CalculateNewChannelOutputDelayForFrame(frameNumber);
}

void CalculateNewChannelOutputDelayForFrame(int expectedFramePosition) {
    // The expected frame may come from any sender on the network: every
    // difference is taken in 64 bits and every period is kept in range.
    int64_t frame = int64_t(channelOutputFrame);
    int64_t expected = expectedFramePosition;
    int64_t diff = frame - expected;
    bool running = sequenceRunning();
    int base = running ? int(SequenceLightDelay) : int(BridgeLightDelay);

    if (!multiSync->sendingEnabled()) {
        if (diff < -4) {
            if (diff > -0.5 * RefreshRate) {
                LogDebug(LOG_CHANNELOUT, "Skipping a few frames - We are at %lld, master is at: %d\n",
                         (long long)frame, expectedFramePosition);
                FrameSkip = 4;
                diff += 4;
            } else {
                LogDebug(LOG_CHANNELOUT, "Skipping many frames - We are at %lld, master is at: %d\n",
                         (long long)frame, expectedFramePosition);
                FrameSkip = int(std::clamp<int64_t>(expected - frame, INT_MIN, INT_MAX));
                LightDelay = base;
                return;
            }
        } else if (diff > 2) {
            FrameSkip = -1;
            diff -= 1;
        }
    }

    int current = LightDelay;
    if (diff >= -1 && diff <= 1) {
        if ((diff == -1 && base < current) || (diff == 1 && base > current) || (diff == 0 && base != current))
            LightDelay = base;
        return;
    }

    int64_t step = diff * (base / 100);
    int64_t newDelay;
    if (expected >= frame)
        newDelay = base < current ? base : current + step;
    else
        newDelay = base > current ? base : current + step;
    newDelay = std::clamp<int64_t>(newDelay, base - 15000, INT_MAX);
    LogDebug(LOG_CHANNELOUT, "LightDelay: %d, newLightDelay: %lld,   DiffFrames: %lld     %lld/%d\n", current,
             (long long)newDelay, (long long)diff, (long long)frame, expectedFramePosition);
    LightDelay = int(newDelay);
}

void CalculateNewChannelOutputDelay(float mediaPosition) {
    static float nextSyncCheck = 0.5f;
    // How much longer (or shorter) than its own the period must be for the
    // frames to keep pace with the media: the device's clock is not the
    // monotonic one, and a disk or a busy sound card plays a little slow or fast.
    static double mediaPace = 0;
    mediaElapsedSeconds = mediaPosition;
    if (isRemote() || !sequenceRunning())
        return;
    if (mediaPosition <= nextSyncCheck && mediaPosition > nextSyncCheck - 2.0f)
        return;
    // Other media (or the same again): its pace is found afresh.
    if (mediaPosition <= nextSyncCheck - 2.0f)
        mediaPace = 0;
    nextSyncCheck = mediaPosition + float(MEDIA_CHECK_FRAMES) / RefreshRate;

    // The frame in the buffer goes out at the next tick: it should match the
    // media then, not now. Read between its reading and its publication, the
    // frame belongs to the tick after the published one.
    const int64_t frame = int64_t(channelOutputFrame);
    const int period = LightDelay;
    double lead = 0;
    {
        std::lock_guard<std::mutex> lock(pendingFrameLock);
        if (pendingFrame >= 0 && (frame == pendingFrame || frame == pendingFrame + 1)) {
            auto sendAt = pendingFrameTickDue + std::chrono::microseconds(int64_t(period) * (frame - pendingFrame + 1));
            lead = std::chrono::duration<double>(sendAt - Clock::now()).count();
            lead = std::clamp(lead, 0.0, 2.0 * period / 1e6);
        }
    }

    const float offset = mediaOffset;
    const double rate = RefreshRate;
    const double expected = rate * (mediaPosition + lead - offset);
    const double ahead = double(frame) - expected;
    const int64_t expectedFrame = std::llround(expected);
    LogDebug(LOG_CHANNELOUT, "Media Position: %.2f, Offset: %.3f, Frames Sent: %d, Expected: %d, Diff: %d\n",
             mediaPosition, offset, int(frame), int(expectedFrame), int(frame - expectedFrame));
    if (std::abs(ahead) > MEDIA_STEER_FRAMES) {
        // Far off (a start, a stall): frames are skipped or repeated as when following a master.
        CalculateNewChannelOutputDelayForFrame(int(std::clamp<int64_t>(expectedFrame, 0, INT_MAX)));
        return;
    }
    // Close by, the fraction of a frame counts too: rounded to whole frames
    // the lights would wander a frame either side of the music before
    // anything corrected them. Half the difference is made up by the next
    // check, so the report's own unevenness does not swing the period.
    const int base = SequenceLightDelay;
    mediaPace = std::clamp(mediaPace + ahead * MEDIA_PACE_PULL, -MEDIA_MAX_PACE, MEDIA_MAX_PACE);
    const int newDelay = int(std::lround(base * (1.0 + mediaPace + ahead / (2.0 * MEDIA_CHECK_FRAMES))));
    LogDebug(LOG_CHANNELOUT, "LightDelay: %d, newLightDelay: %d,   DiffFrames: %.2f     %lld/%.2f\n", period, newDelay,
             ahead, (long long)frame, expected);
    LightDelay = newDelay;
}
