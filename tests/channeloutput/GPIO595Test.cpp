// The 74HC595 output on a recording pin table: the pins' set-up, the bits of
// each frame in the order they are clocked in, and the frame it shifts when
// the next one is composed meanwhile.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/GPIO595.h"
#include "channeloutput/RecordingPins.h"
#include "common.h"

namespace {

constexpr int CLOCK = 5;
constexpr int DATA = 6;
constexpr int LATCH = 7;
const char* const CONFIG = R"({"clockPin": 5, "dataPin": 6, "latchPin": 7})";

// The frames the pins received: the data level at each rising clock, one
// list per rising latch. A frame is only complete once the latch went low
// and high again.
std::vector<std::vector<int>> latchedFrames(const std::vector<PinCall>& calls) {
    std::vector<std::vector<int>> frames;
    std::vector<int> bits;
    int data = 0;
    bool latchLow = false;
    for (const PinCall& call : calls) {
        if (call.what != "set")
            continue;
        if (call.gpio == DATA)
            data = call.value;
        else if (call.gpio == CLOCK && call.value)
            bits.push_back(data);
        else if (call.gpio == LATCH && !call.value)
            latchLow = true;
        else if (call.gpio == LATCH && call.value && latchLow) {
            frames.push_back(bits);
            bits.clear();
            latchLow = false;
        }
    }
    return frames;
}

class GPIO595OutputTest : public RecordingPinsTest {
protected:
    void SetUp() override {
        RecordingPinsTest::SetUp();
        pins = &usePins({ CLOCK, DATA, LATCH });
    }
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        RecordingPinsTest::TearDown();
    }

    int start(const std::string& config, unsigned channelCount) {
        output = std::make_unique<GPIO595Output>(8, channelCount);
        return output->Init(LoadJsonFromString(config));
    }
    // Waits until `count` frames have been latched.
    std::vector<std::vector<int>> waitForFrames(size_t count) {
        EXPECT_TRUE(
            pins->waitFor([&](const std::vector<PinCall>& calls) { return latchedFrames(calls).size() >= count; }));
        return latchedFrames(pins->calls());
    }

    RecordingPinTable* pins = nullptr;
    std::unique_ptr<GPIO595Output> output;
};

TEST_F(GPIO595OutputTest, TheLastChannelIsClockedInFirstAndTheLatchRisesAfterTheFrame) {
    ASSERT_EQ(start(CONFIG, 16), 1) << LogText();
    EXPECT_EQ(pins->calls(), (std::vector<PinCall>{ { CLOCK, "config gpio out" },
                                                    { DATA, "config gpio out" },
                                                    { LATCH, "config gpio out" },
                                                    { CLOCK, "set", 0 },
                                                    { DATA, "set", 0 },
                                                    { LATCH, "set", 1 } }));
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 8, 23 } }));

    pins->forget();
    std::vector<unsigned char> frame(16, 0);
    frame[0] = 255;
    output->SendData(frame.data());
    std::vector<int> channelZeroOn(15, 0);
    channelZeroOn.push_back(1);
    EXPECT_EQ(waitForFrames(1), (std::vector<std::vector<int>>{ channelZeroOn }));
    // Nothing follows the latch, and the clock rests low.
    std::vector<PinCall> calls = pins->calls();
    EXPECT_EQ(calls.back(), (PinCall{ LATCH, "set", 1 }));
    EXPECT_EQ(calls[calls.size() - 2], (PinCall{ CLOCK, "set", 0 }));

    // Any non-zero value is on.
    frame = std::vector<unsigned char>(16, 0);
    frame[15] = 1;
    frame[3] = 128;
    output->SendData(frame.data());
    std::vector<int> expected(16, 0);
    expected[0] = 1;
    expected[12] = 1;
    EXPECT_EQ(waitForFrames(2).back(), expected);
}

TEST_F(GPIO595OutputTest, EachOfTheThreePinsIsRequired) {
    const char* configs[] = {
        R"({"clockPin": 5, "dataPin": 6})",
        R"({"clockPin": 5, "latchPin": 7})",
        R"({"dataPin": 6, "latchPin": 7})",
        // A number the board has no pin for.
        R"({"clockPin": 5, "dataPin": 6, "latchPin": 70})",
        R"({"clockPin": 5, "dataPin": 6, "latchPin": "seven"})",
    };
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        EXPECT_EQ(start(config, 8), 0);
        EXPECT_TRUE(logged("GPIO595 Invalid Config")) << LogText();
        EXPECT_EQ(pins->calls(), std::vector<PinCall>{});
    }
}

TEST_F(GPIO595OutputTest, AFrameHandedOverIsShiftedWholeWhileTheNextOneIsComposed) {
    // Holds the sender thread as it lowers the latch, before it reads a bit.
    std::mutex gate;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    pins->beforeCall = [&](const PinCall& call) {
        if (call != PinCall{ LATCH, "set", 0 })
            return;
        std::unique_lock<std::mutex> lock(gate);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    ASSERT_EQ(start(CONFIG, 4), 1) << LogText();
    std::vector<unsigned char> channels = { 1, 0, 1, 0 };
    output->SendData(channels.data());
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
        // The frame thread writes the next frame into the same buffer.
        channels = { 0, 1, 0, 1 };
        released = true;
        changed.notify_all();
    }
    EXPECT_EQ(waitForFrames(1), (std::vector<std::vector<int>>{ { 0, 1, 0, 1 } }));
    // The gate goes with this test.
    output->Close();
}

} // namespace
