// Tests of threaded outputs: the frame hand-over to the sender thread, with
// and without double buffering, bounded waits, and the thread's whole life.

#include "channeloutput/ThreadedChannelOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <json/json.h>

#include "common.h"

namespace {

using namespace std::chrono_literals;

// Records what its sender thread is given.
class RecordingOutput : public ThreadedChannelOutput {
public:
    RecordingOutput(unsigned int channelCount, int waitMs, bool doubleBuffer)
        : ThreadedChannelOutput(0, channelCount) {
        // Both settings go in before Init starts the sender thread, so the thread finds them in
        // place. A wait of 0 ms means it waits without limit.
        maxWait = waitMs;
        useDoubleBuffer = doubleBuffer;
    }
    // The sender thread has to end here, while the mutex, the vectors and the overrides it calls
    // still exist; they are gone by the time the base destructor runs.
    ~RecordingOutput() override { Close(); }

    int RawSendData(unsigned char* channelData) override {
        std::lock_guard<std::mutex> lock(recordLock);
        // The bytes are copied because the buffer may be reused after this call, while the pointer
        // kept below only tells which buffer the frame came from.
        frames.emplace_back(channelData, channelData + m_channelCount);
        pointers.push_back(channelData);
        recorded.notify_all();
        return m_channelCount;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {}
    void WaitTimedOut() override {
        std::lock_guard<std::mutex> lock(recordLock);
        ++timeouts;
        recorded.notify_all();
    }

    // Waits (generously) until `done` holds over the records.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        // The predicate runs with recordLock held, so it can read the records but must not lock it
        // again. The lock is released on return, so a test takes it once more before reading them.
        // False means that 10 s passed.
        std::unique_lock<std::mutex> lock(recordLock);
        return recorded.wait_for(lock, 10s, done);
    }

    bool senderRunning() const { return threadIsRunning != 0; }

    std::mutex recordLock;
    std::condition_variable recorded;
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char*> pointers;
    int timeouts = 0;
};

Json::Value config() {
    return LoadJsonFromString(R"({"type": "Recording"})");
}

TEST(ThreadedChannelOutputTest, DoubleBufferedOutputSendsACopyOfTheFrame) {
    RecordingOutput output(4, 0, true);
    ASSERT_EQ(output.Init(config()), 1);
    EXPECT_TRUE(output.senderRunning());

    unsigned char frame[4] = { 1, 2, 3, 4 };
    output.SendData(frame);
    // The next frame is composed in the same buffer at once, most likely
    // before the sender thread has woken: what it sends must be the copy.
    frame[0] = 9;
    ASSERT_TRUE(output.waitFor([&] { return output.frames.size() == 1; }));
    std::lock_guard<std::mutex> lock(output.recordLock);
    EXPECT_EQ(output.frames[0], (std::vector<unsigned char>{ 1, 2, 3, 4 }));
    EXPECT_NE(output.pointers[0], frame);
}

TEST(ThreadedChannelOutputTest, SingleBufferedOutputSendsFromTheLiveBuffer) {
    RecordingOutput output(3, 0, false);
    ASSERT_EQ(output.Init(config()), 1);
    // This array must stay alive and unchanged until the wait below returns, as the sender thread
    // reads straight from it.
    unsigned char frame[3] = { 7, 8, 9 };
    output.SendData(frame);
    ASSERT_TRUE(output.waitFor([&] { return !output.frames.empty(); }));
    std::lock_guard<std::mutex> lock(output.recordLock);
    EXPECT_EQ(output.pointers[0], frame);
    EXPECT_EQ(output.frames[0], (std::vector<unsigned char>{ 7, 8, 9 }));
}

TEST(ThreadedChannelOutputTest, EveryFrameHandedOverOneAtATimeIsSent) {
    RecordingOutput output(1, 0, true);
    ASSERT_EQ(output.Init(config()), 1);
    for (unsigned char value = 1; value <= 20; ++value) {
        output.SendData(&value);
        // Waiting for each frame before handing over the next keeps a new frame from replacing one
        // not yet sent, so the record count equals the value, up to 20.
        ASSERT_TRUE(output.waitFor([&] { return output.frames.size() == value; })) << int(value);
    }
    EXPECT_EQ(output.timeouts, 0);
}

TEST(ThreadedChannelOutputTest, BoundedWaitCallsWaitTimedOutWhileNoFramesArrive) {
    RecordingOutput bounded(1, 20, false);
    RecordingOutput unbounded(1, 0, false);
    ASSERT_EQ(bounded.Init(config()), 1);
    ASSERT_EQ(unbounded.Init(config()), 1);
    // Three time-outs of 20 ms show that the wait is repeated, not just done once. The unbounded
    // output then gets 100 ms more in which it must not time out.
    EXPECT_TRUE(bounded.waitFor([&] { return bounded.timeouts >= 3; }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(unbounded.recordLock);
    EXPECT_EQ(unbounded.timeouts, 0);
    EXPECT_TRUE(bounded.frames.empty());
}

TEST(ThreadedChannelOutputTest, CloseEndsTheSenderThreadAndStopWithoutThreadIsRefused) {
    RecordingOutput output(2, 0, true);
    // There is no thread before Init and none after Close, and stopping answers -1 in both cases,
    // against 0 when it ends a running one.
    EXPECT_EQ(output.StopOutputThread(), -1);
    ASSERT_EQ(output.Init(config()), 1);
    EXPECT_TRUE(output.senderRunning());
    EXPECT_EQ(output.Close(), 1);
    EXPECT_FALSE(output.senderRunning());
    EXPECT_EQ(output.StopOutputThread(), -1);
    // Started again, it runs and stops again.
    EXPECT_EQ(output.StartOutputThread(), 0);
    EXPECT_TRUE(output.senderRunning());
    EXPECT_EQ(output.StopOutputThread(), 0);
    EXPECT_FALSE(output.senderRunning());
}

}
