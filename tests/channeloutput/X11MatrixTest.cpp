// The X11 picture preview: the picture's size sets the channels, each pixel
// becomes a scale × scale square, bad sizes and a missing server fail Init,
// and a server that goes away mid-show stops only the window.

#include "channeloutput/X11Matrix.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channeloutput/XServerFixture.h"
#include "common.h"

namespace {

class X11MatrixTest : public XServerFixture {
protected:
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        XServerFixture::TearDown();
    }

    int Start(const std::string& json, unsigned int start = 0, unsigned int count = 7) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        output = std::make_unique<X11MatrixOutput>(start, count);
        return output->Init(config);
    }

    std::vector<std::pair<int, int>> Ranges() {
        std::vector<std::pair<int, int>> ranges;
        output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
        return ranges;
    }

    // Window pixel (x, y) as blue, green, red, fourth byte.
    std::vector<int> WindowPixel(int x, int y) const {
        const uint8_t* p = output->window().windowRow(y) + 4 * x;
        return { p[0], p[1], p[2], p[3] };
    }

    std::unique_ptr<X11MatrixOutput> output;
};

TEST_F(X11MatrixTest, EachPixelIsASquareOfTheScaleAndThePictureSetsTheChannels) {
    ASSERT_EQ(Start(R"({"type": "X11Matrix", "width": 32, "height": 16, "scale": 0})", 100, 7), 1);
    EXPECT_EQ(Ranges(), (std::vector<std::pair<int, int>>{ { 100, 100 + 1535 } }));

    std::vector<uint8_t> frame(32 * 16 * 3, 0);
    auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* p = &frame[(y * 32 + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
    };
    set(0, 0, 10, 20, 30);
    set(31, 0, 1, 2, 3);
    set(5, 15, 255, 128, 0);
    EXPECT_EQ(output->RawSendData(frame.data()), 1536);
    // Scale 0 is 10: every corner of each square carries the pixel.
    for (int k : { 0, 9 }) {
        EXPECT_EQ(WindowPixel(k, k), (std::vector<int>{ 30, 20, 10, 0 }));
        EXPECT_EQ(WindowPixel(310 + k, 9 - k), (std::vector<int>{ 3, 2, 1, 0 }));
        EXPECT_EQ(WindowPixel(50 + k, 159 - k), (std::vector<int>{ 0, 128, 255, 0 }));
    }
    EXPECT_EQ(WindowPixel(10, 0), (std::vector<int>{ 0, 0, 0, 0 }));
    EXPECT_EQ(WindowPixel(0, 10), (std::vector<int>{ 0, 0, 0, 0 }));
    EXPECT_EQ(WindowPixel(60, 159), (std::vector<int>{ 0, 0, 0, 0 }));
}

TEST_F(X11MatrixTest, SizesAndScalesBelowOneOrTooLargeAreRefused) {
    const std::pair<const char*, unsigned int> cases[] = {
        { R"({"width": 0, "height": 16})", 0 },
        { R"({"width": 32, "height": -1})", 0 },
        { R"({"width": 32, "height": 16, "scale": -2})", 0 },
        { R"({"width": 820, "height": 16, "scale": 10})", 0 },
        { R"({"width": 8193, "height": 1, "scale": 1})", 0 },
    };
    for (const auto& [json, start] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(Start(json, start), 0);
    }
    EXPECT_TRUE(logged("X11 matrix output: a 0x16 picture at scale 10 cannot be shown"));
    EXPECT_TRUE(logged("X11 matrix output: a 32x16 picture at scale -2 cannot be shown"));
    EXPECT_TRUE(logged("X11 matrix output: a 820x16 picture at scale 10 cannot be shown"));

    EXPECT_EQ(Start(R"({"width": 64, "height": 64, "scale": 1})", NRPD_MAX_CHANNELS - 100), 0);
    EXPECT_TRUE(logged("X11 matrix output: the 64x64 picture from channel 8388509 runs past the last channel"));
    EXPECT_EQ(Start(R"({"width": "wide", "height": 16})"), 0);
}

TEST_F(X11MatrixTest, WithoutAServerInitFails) {
    setenv("DISPLAY", ":9", 1);
    EXPECT_EQ(Start(R"({"width": 4, "height": 4})"), 0);
    EXPECT_TRUE(logged("Unable to connect to X Server: :9\n"));
    unsetenv("DISPLAY");
    EXPECT_EQ(Start(R"({"width": 4, "height": 4})"), 0);
    EXPECT_TRUE(logged("Unable to connect to X Server: :0\n"));
}

TEST_F(X11MatrixTest, ALostServerStopsOnlyTheWindow) {
    ASSERT_EQ(Start(R"({"width": 8, "height": 4, "scale": 2})"), 1);
    std::vector<uint8_t> frame(8 * 4 * 3, 77);
    EXPECT_EQ(output->RawSendData(frame.data()), 96);
    EXPECT_FALSE(output->window().lost());

    StopServer();
    // Frames go on through the sender thread, which finds the server gone;
    // Xlib's own handlers would end the process there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!output->window().lost() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(output->SendData(frame.data()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(output->window().lost());
    EXPECT_EQ(output->SendData(frame.data()), 0);
    // The sender thread marks the window lost before it writes the line.
    const std::string lostLine = "Lost the connection to X Server " + display + ": the window no longer shows frames\n";
    while (!logged(lostLine) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logged(lostLine));
    // Closed from another thread than the one that met the loss.
    EXPECT_EQ(output->Close(), 1);
    EXPECT_EQ(output->Close(), 1);
}

} // namespace
