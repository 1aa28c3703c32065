// Tests of the channel-output thread: following a master's frame, refused
// rates, the idle wait and its end, forced output and the gap a flood of it
// keeps, the bridging period, forcing requests, a thread given up on while an
// output blocks, and starts and stops from many threads at once. Frames go
// to a recording output.

#include "channeloutput/channeloutputthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MultiSync.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/RecordingOutput.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets a new Sequence, a recorder for 16 channels from channel 0, and a frame rate of 20
// a second. The settings it touches are process-wide, so TearDown puts back what a test may have
// changed.
class ChannelOutputThreadTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        savedLevel = LOG_CHANNELOUT.level;
        // Debug level is needed because several tests count messages the thread logs, and a
        // message filtered out would read as an event that never happened.
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
        sequence = new Sequence();
        recorder = RecordingOutput::install(0, 16);
        SetChannelOutputRefreshRate(20);
        BridgeLightDelay = 50000;
        FrameSkip = 0;
        ResetMasterPosition();
    }
    // The order matters: the thread must have ended before the outputs are closed and the sequence
    // deleted, because it uses both while it runs. The recorder is asked about overlaps while the
    // outputs are still open.
    void TearDown() override {
        EXPECT_EQ(StopChannelOutputThread(), 0);
        EXPECT_FALSE(recorder->overlapped);
        CloseChannelOutputs();
        delete sequence;
        sequence = nullptr;
        // Tests lower this interval to as little as 1 ms. The setting is in milliseconds while
        // BridgeLightDelay is in microseconds, so 50 here matches the 50000 in SetUp.
        SetSetting("E131BridgingInterval", 50);
        LOG_CHANNELOUT.level = savedLevel;
        LoggedTest::TearDown();
    }

    // Counts messages equal to the whole text, not ones containing it. A count rather than a yes
    // or no lets a test show that exactly one thread started or completed.
    int logged(const std::string& message) const {
        auto messages = LogMessages();
        return int(std::count(messages.begin(), messages.end(), message));
    }

    RecordingOutput* recorder = nullptr;
    int savedLevel = LOG_LEVEL_INFO;
};

// Each case gives the current period, our frame and the master's frame, then the period and skip
// expected. Frames that are skipped or repeated no longer count towards the period: eight behind
// skips four, and the other four at 500 µs take 2,000 off 50,000. Three ahead repeats one, and the
// other two add 1,000.
TEST_F(ChannelOutputThreadTest, FollowingAFrameShortensLengthensOrSkips) {
    // 20 frames a second: base period 50,000 µs, 1% of it 500 µs a frame.
    struct Case {
        const char* what;
        int currentDelay;
        int frame;
        int target;
        int delay;
        int skip;
    };
    // Changes build on the current period, not on the base, which is how the lower limit is
    // reached: 36,000 less 4 x 500 would be 34,000, and the limit of 50,000 - 15,000 holds it at
    // 35,000. In the jump case, ten frames of 50 ms make the half second.
    const Case cases[] = {
        { "two behind shortens by 2%", 50000, 100, 102, 49000, 0 },
        { "three behind shortens by 3%", 50000, 100, 103, 48500, 0 },
        { "eight behind skips four and shortens by 2%", 50000, 100, 108, 48000, 4 },
        { "half a second behind jumps to the target", 48000, 100, 110, 50000, 10 },
        { "three ahead repeats one and lengthens by 1%", 50000, 103, 100, 51000, -1 },
        { "behind while lengthened returns to base", 51000, 100, 103, 50000, 0 },
        { "ahead while shortened returns to base", 48000, 103, 100, 50000, -1 },
        { "one behind while lengthened returns to base", 51000, 100, 101, 50000, 0 },
        { "one behind while shortened keeps it", 49000, 100, 101, 49000, 0 },
        { "one ahead while shortened returns to base", 49000, 101, 100, 50000, 0 },
        { "one ahead while lengthened keeps it", 51000, 101, 100, 51000, 0 },
        { "in step returns to base", 48000, 100, 100, 50000, 0 },
        { "never below base less 15 ms", 36000, 100, 104, 35000, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LightDelay = c.currentDelay;
        // A skip left by the case before would otherwise show up in the cases that expect 0.
        FrameSkip = 0;
        SetChannelOutputFrameNumber(c.frame);
        // One call both records the master's position and corrects the period, so the three checks
        // below all read its result.
        UpdateMasterPosition(c.target);
        EXPECT_EQ(MasterFramesPlayed, c.target);
        EXPECT_EQ(LightDelay, c.delay);
        EXPECT_EQ(FrameSkip, c.skip);
    }
}

// The same gap of eight frames that makes a follower skip four is here met by the period alone: 8
// x 500 µs is 4,000, giving 46,000 and no skip.
TEST_F(ChannelOutputThreadTest, ALeadingPlayerOnlyAdjustsItsPeriod) {
    // The instance is left as the other tests find it: not leading, with no
    // sockets open and no listener on the network monitor, whose events
    // would otherwise reach it in the tests that raise them.
    struct Restore {
        // Being a destructor, this also runs when an ASSERT below returns early. Init comes after
        // the setting is cleared so that the instance takes up the non-leading state, and the last
        // shutdown closes what that Init opened.
        ~Restore() {
            MultiSync::INSTANCE.ShutdownSync();
            SetSetting("MultiSyncEnabled", 0);
            MultiSync::INSTANCE.Init();
            MultiSync::INSTANCE.ShutdownSync();
        }
    } restore;
    SetSetting("MultiSyncEnabled", 1);
    ASSERT_TRUE(MultiSync::INSTANCE.Init());
    ASSERT_TRUE(multiSync->sendingEnabled());
    LightDelay = 50000;
    SetChannelOutputFrameNumber(100);
    CalculateNewChannelOutputDelayForFrame(108);
    EXPECT_EQ(FrameSkip, 0);
    EXPECT_EQ(LightDelay, 46000);
}

// A zero rate has no finite period, and 1e-9 frames a second would need 10^15 µs, far more than a
// 32-bit int holds. A refused rate must leave the earlier rate and both delays as they were.
TEST_F(ChannelOutputThreadTest, RatesWithoutAUsablePeriodAreRefused) {
    for (float rate : { 0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        1e-9f }) {
        SCOPED_TRACE(rate);
        // Setting a good rate first gives every refused one the same known state to preserve.
        SetChannelOutputRefreshRate(20);
        SetChannelOutputRefreshRate(rate);
        EXPECT_EQ(GetChannelOutputRefreshRate(), 20.0f);
        EXPECT_EQ(LightDelay, 50000);
        EXPECT_EQ(SequenceLightDelay, 50000);
    }
    // A good rate still works after the refusals: 1,000,000 / 40 is 25,000 µs.
    SetChannelOutputRefreshRate(40);
    EXPECT_EQ(LightDelay, 25000);
}

// With no forcing request, sequence or bridge data the thread ends by itself. The clock is read
// before the start, so the measured time includes the whole idle wait of 2.5 s; the check allows
// 100 ms less. BridgeLightDelay goes from 50000 to 20000, which shows that starting the thread
// reads the setting again.
TEST_F(ChannelOutputThreadTest, WithNothingToDoItSendsOneMoreFrameAndEndsAfterItsIdleWait) {
    SetSetting("E131BridgingInterval", 20);
    auto started = Clock::now();
    StartChannelOutputThread();
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    ASSERT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }));
    EXPECT_GE(Clock::now() - started, 2400ms);
    EXPECT_EQ(recorder->count(), 2u);
    EXPECT_EQ(recorder->starting, 1);
    EXPECT_EQ(recorder->stopping, 1);
    EXPECT_EQ(BridgeLightDelay, 20000);
    // The thread says so just after it has marked itself stopped.
    EXPECT_TRUE(eventually([&] { return logged("RunChannelOutputThread() completed") == 1; }));
}

// A second start must wake the waiting thread, not create another. The 2 s limit on the third
// frame is shorter than the idle wait, so the wait running out cannot pass for a wake-up, and the
// thread ids and the single start message show it is the same thread.
TEST_F(ChannelOutputThreadTest, AStartDuringTheIdleWaitWakesTheSameThread) {
    SetSetting("E131BridgingInterval", 20);
    StartChannelOutputThread();
    ASSERT_TRUE(recorder->waitFor([](const auto& frames) { return frames.size() == 2; }));
    // The composition after the second frame is the thread's last step
    // before its idle wait.
    ASSERT_TRUE(eventually([this] { return recorder->prepared >= 3; }));
    // Checked again just before the second start, so that a third frame can only be put down to
    // that start.
    ASSERT_EQ(recorder->count(), 2u);
    StartChannelOutputThread();
    ASSERT_TRUE(recorder->waitFor([](const auto& frames) { return frames.size() >= 3; }, 2s));
    auto frames = recorder->sent();
    for (const auto& frame : frames)
        EXPECT_EQ(frame.thread, frames.front().thread);
    EXPECT_EQ(logged("RunChannelOutputThread() starting"), 1);
    EXPECT_EQ(recorder->starting, 1);
}

// With a period of 5 s, a second frame inside 2 s can only come from the forced output waking the
// thread.
TEST_F(ChannelOutputThreadTest, ForcedOutputCutsTheFrameSleepShort) {
    LightDelay = 5000000;
    StartForcingChannelOutput();
    ASSERT_TRUE(recorder->waitFor([](const auto& frames) { return frames.size() == 1; }));
    // Gives the thread time to get from sending its first frame into its sleep, which is what the
    // forced output has to interrupt.
    std::this_thread::sleep_for(100ms);
    auto forced = Clock::now();
    EXPECT_TRUE(ForceChannelOutputNow());
    ASSERT_TRUE(recorder->waitFor([](const auto& frames) { return frames.size() == 2; }, 2s));
    EXPECT_LT(recorder->last().when - forced, 2s);
    EXPECT_EQ(logged("Forced output"), 1);

    // A stop is not held up by a long frame period either.
    auto stopping = Clock::now();
    EXPECT_EQ(StopChannelOutputThread(), 0);
    EXPECT_LT(Clock::now() - stopping, 2s);
    StopForcingChannelOutput();
    EXPECT_FALSE(ForceChannelOutputNow());
}

// If the two unmatched stops took the count to -2, the start after them would only bring it to -1
// and the thread would end after its idle wait. Frames more than 3 s after the start rule that
// out.
TEST_F(ChannelOutputThreadTest, ForcingRequestsAreCountedAndNeverGoBelowZero) {
    SetSetting("E131BridgingInterval", 20);
    LightDelay = 20000;
    StopForcingChannelOutput();
    StopForcingChannelOutput();
    auto started = Clock::now();
    StartForcingChannelOutput();
    // Frames still going out past the 2.5 s idle wait: the request kept the thread sending.
    EXPECT_TRUE(recorder->waitFor(
        [started](const auto& frames) { return !frames.empty() && frames.back().when - started > 3s; }, 20s));
    EXPECT_TRUE(ChannelOutputThreadIsRunning()) << "one request is still outstanding";
    // Taking back the only request is enough for the thread to end; nothing here asks it to stop.
    StopForcingChannelOutput();
    EXPECT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }));
}

// The 5 s period keeps ordinary frames out of the half-second window, so the frames counted there
// are the forced ones.
TEST_F(ChannelOutputThreadTest, AFloodOfForcedFramesIsHeldToOneEveryFiveMilliseconds) {
    LightDelay = 5000000;
    StartForcingChannelOutput();
    ASSERT_TRUE(recorder->waitFor([](const auto& frames) { return frames.size() == 1; }));
    auto flood = Clock::now();
    while (Clock::now() - flood < 500ms)
        ForceChannelOutputNow();
    // The end is measured, not assumed to be 500 ms after the start, because the last call may
    // overrun and the limit below is worked out from the real length.
    auto floodEnd = Clock::now();
    StopForcingChannelOutput();

    // The first frame went out before the flood and is left out by its time. For a flood of 500 ms
    // the limit is 500 / 5 + 2 = 102 frames, the two allowing for the edges of the window; the
    // lower bound of 5 is loose so that a slow machine still passes.
    size_t forced = 0;
    for (const auto& frame : recorder->sent())
        forced += frame.when > flood && frame.when <= floodEnd;
    EXPECT_GE(forced, 5u) << "forced frames still go out";
    EXPECT_LE(forced, size_t((floodEnd - flood) / 5ms) + 2);
}

TEST_F(ChannelOutputThreadTest, HeldBridgeDataWithoutASequenceRunsAtTheBridgingInterval) {
    SetSetting("E131BridgingInterval", 10);
    const uint8_t data[4] = { 1, 2, 3, 4 };
    // The data expires a minute from now, well after the test is over, so it stays held while the
    // frames go out.
    sequence->SetBridgeData(data, 0, 4, GetTimeMS() + 60000);
    StartChannelOutputThread();
    ASSERT_TRUE(recorder->waitFor([](const auto& frames) { return frames.size() >= 3; }));
    // 10 ms of bridging interval is 10,000 µs, in place of the 50,000 that SetUp's frame rate
    // gives.
    EXPECT_EQ(LightDelay, 10000);
    EXPECT_EQ(recorder->last().channels[3], 4);
}

// An output whose first SendData blocks until released.
class BlockingOutput : public ChannelOutput {
public:
    BlockingOutput() : ChannelOutput(0, 1) {}
    // Only the first call blocks, so a later thread sending through the same output passes
    // straight on. Waiting on the condition variable gives up the lock, which is what lets
    // waitBlocked and release take it while the call is held here.
    int SendData(unsigned char*) override {
        std::unique_lock<std::mutex> hold(lock);
        if (calls++ == 0) {
            blocked = true;
            changed.notify_all();
            changed.wait(hold, [this] { return released; });
            returned = true;
        }
        return 1;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override { addRange(0, 0); }
    // The time limit turns a thread that never reaches SendData into a failed test instead of a
    // hang.
    bool waitBlocked() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, [this] { return blocked; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
    // Atomic because the test reads it without taking the lock; calls, blocked and released are
    // touched only under it.
    std::atomic<bool> returned{ false };

private:
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool blocked = false;
    bool released = false;
};

TEST_F(ChannelOutputThreadTest, AThreadGivenUpOnLeavesItsSuccessorAlone) {
    auto output = std::make_unique<BlockingOutput>();
    // Ownership moves into the instance and then into channelOutputs, so this plain pointer is the
    // test's only way left to reach the output.
    BlockingOutput* blocking = output.get();
    NRPChannelOutputInstance instance;
    instance.startChannel = 0;
    instance.channelCount = 1;
    instance.output = std::move(output);
    // Placed first, ahead of the recorder, so the thread is stuck before the recorder has seen any
    // frame.
    channelOutputs.insert(channelOutputs.begin(), std::move(instance));

    StartForcingChannelOutput();
    ASSERT_TRUE(blocking->waitBlocked());
    // -1 tells that the stop gave up waiting. The thread is still inside SendData, yet it no
    // longer counts as running, so the next start can create a successor.
    EXPECT_EQ(StopChannelOutputThread(), -1);
    EXPECT_FALSE(ChannelOutputThreadIsRunning());

    StartChannelOutputThread();
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    blocking->release();
    // The forcing request is still outstanding and keeps the new thread going, so the one
    // completion counted here is the old thread's.
    ASSERT_TRUE(eventually([&] { return logged("RunChannelOutputThread() completed") == 1; }));
    EXPECT_TRUE(blocking->returned);

    // The old thread ended without clearing the new one's flags or stopping its outputs.
    size_t sent = recorder->count();
    ASSERT_TRUE(recorder->waitFor([sent](const auto& frames) { return frames.size() > sent + 2; }));
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    // Both threads started the outputs, but the old one must not stop them on its way out, since
    // the new one is using them. The count of stops reaches 1 only after the proper stop at the
    // end.
    EXPECT_EQ(recorder->starting, 2);
    EXPECT_EQ(recorder->stopping, 0);
    auto frames = recorder->sent();
    EXPECT_NE(frames.back().thread, frames.front().thread);
    StopForcingChannelOutput();
    EXPECT_EQ(StopChannelOutputThread(), 0);
    EXPECT_EQ(recorder->stopping, 1);
}

TEST_F(ChannelOutputThreadTest, StartsStopsAndForcesFromManyThreadsNeverOverlap) {
    SetSetting("E131BridgingInterval", 1);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 4; caller++) {
        callers.emplace_back([caller] {
            // Seeding with the caller's number makes each thread's list of calls the same on every
            // run; only how the four lists interleave differs.
            std::mt19937 random(caller);
            for (int i = 0; i < 60; i++) {
                switch (random() % 3) {
                case 0:
                    StartChannelOutputThread();
                    break;
                case 1:
                    StopChannelOutputThread();
                    break;
                default:
                    ForceChannelOutputNow();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
        });
    }
    // All callers must be done before the last stop, or one of them could start the thread again
    // after it.
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(StopChannelOutputThread(), 0);
    EXPECT_FALSE(ChannelOutputThreadIsRunning());
    EXPECT_FALSE(recorder->overlapped);
    // Equal counts show that every start of the outputs was matched by a stop, however the calls
    // interleaved.
    EXPECT_EQ(recorder->starting, recorder->stopping);
}

} // namespace
