// The model pixel-strings output: ports become rows of an overlay model,
// filled as a controller would send them; ports that do not fit are left
// out; and the model only ever receives whole frames.

#include "channeloutput/ModelPixelStrings.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"

namespace {

// Draws configured pixel ports into an overlay model and checks the model's bytes against the
// channels they came from. A test adds the model first, since the output looks it up by name in
// Init, then starts the output and fills the fixture's shared frame. Most pictures are drawn on
// the calling thread, PrepData before RawSendData. The last two tests bring in a second thread,
// one to wait for the output's own sender and one to prepare frames while others are being handed
// over.
constexpr int WIDTH = 50;

class ModelPixelStringsTest : public overlaytest::OverlayFixture {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        // The spare byte after the channels that reads full on.
        frame[NRPD_MAX_CHANNELS + 4] = 255;
    }

    // The output is closed and destroyed before the fixture is torn down, because it draws into a
    // model that was added through the fixture. It is null if a test stops before Start.
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        OverlayFixture::TearDown();
    }

    // A model WIDTH pixels wide with `rows` rows, on channels of its own.
    PixelOverlayModel* AddModel(int rows) {
        PixelOverlayModel* model = add(overlaytest::channelModel("Strings", 100001, WIDTH * 3 * rows, rows));
        EXPECT_NE(model, nullptr);
        EXPECT_EQ(model->getWidth(), WIDTH);
        EXPECT_EQ(model->getHeight(), rows);
        return model;
    }

    // The output's Init answer for the given ports (JSON objects).
    int Start(const std::string& ports, const std::string& modelName = overlaytest::uniqueName("Strings")) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(R"({"type": "ModelPixelStrings", "enabled": 1, "startChannel": 1,
                                           "channelCount": -1, "outputs": [)" +
                                           ports + "]}",
                                       config));
        // An empty name leaves the member out altogether, which is how the missing-model case is
        // made.
        if (!modelName.empty())
            config["modelName"] = modelName;
        output = std::make_unique<ModelPixelStringsOutput>(0, 0);
        return output->Init(config);
    }

    // The model's RGB bytes, row after row, after the output drew the frame.
    std::vector<int> Show(PixelOverlayModel* model) {
        // RawSendData hands the picture over on this thread, so it can be read back at once;
        // SendData would leave that to the sender thread.
        output->PrepData(frame.data());
        output->RawSendData(frame.data());
        return Picture(model);
    }

    static std::vector<int> Picture(PixelOverlayModel* model) {
        Json::Value data(Json::arrayValue);
        model->getDataJson(data, false);
        std::vector<int> values;
        for (const Json::Value& value : data)
            values.push_back(value.asInt());
        return values;
    }

    // A row is WIDTH * 3 = 150 bytes, so row 2 starts at byte 300. The caller must keep `bytes`
    // within what is left of the picture.
    static std::vector<int> Row(const std::vector<int>& picture, int row, int bytes) {
        auto start = picture.begin() + row * WIDTH * 3;
        return std::vector<int>(start, start + bytes);
    }

    std::unique_ptr<ModelPixelStringsOutput> output;
};

// Both ends of a range are zero-based and inclusive. The list stays empty when the output asks for
// nothing.
std::vector<std::pair<int, int>> Ranges(ChannelOutput& output) {
    std::vector<std::pair<int, int>> ranges;
    output.GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    return ranges;
}

TEST_F(ModelPixelStringsTest, RefusesAMissingModelAndInvalidPorts) {
    AddModel(2);
    EXPECT_EQ(Start(R"({"virtualStrings": [{"pixelCount": 2}]})", ""), 0);
    EXPECT_TRUE(logged("Empty Pixel Overlay Model name\n"));
    EXPECT_EQ(Start(R"({"virtualStrings": [{"pixelCount": 2}]})", "Nowhere"), 0);
    EXPECT_TRUE(logged("Invalid Pixel Overlay Model: 'Nowhere'\n"));
    // One bad port fails the whole Init, even with a valid port before it; an over-long port, by
    // contrast, is merely left out.
    EXPECT_EQ(Start(R"({"virtualStrings": [{"pixelCount": 2}]},
                       {"virtualStrings": [{"pixelCount": 2, "reverse": 2}]})"),
              0);
    EXPECT_TRUE(logged("Invalid PixelString Config vs.reverse > 1\n"));
}

TEST_F(ModelPixelStringsTest, EachPortIsARowAndOverLongPortsAreLeftOut) {
    PixelOverlayModel* model = AddModel(3);
    // Port 1 fills the width exactly and fits, port 2 is one pixel over, and port 3 reaches 50 as
    // the sum of its two virtual strings, 2 + 48. With port 2 gone, port 3 moves up to row 1 and
    // row 2 stays dark.
    ASSERT_EQ(Start(R"({"virtualStrings": [{"startChannel": 0, "pixelCount": 50, "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 150, "pixelCount": 51, "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 300, "pixelCount": 2, "brightness": 100, "gamma": 1},
                                           {"startChannel": 600, "pixelCount": 48, "brightness": 100, "gamma": 1}]})"),
              1);
    EXPECT_TRUE(logged("ERROR, string length of 51 is too long for model width of 50\n"));
    EXPECT_FALSE(logged("string length of 50 "));
    ASSERT_EQ(output->strings().size(), 2u);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);

    // The values run from 1 to 250 and never reach 0, so a zero in the picture can only be a pixel
    // that was not drawn.
    for (int c = 0; c < 1000; c++)
        frame[c] = static_cast<uint8_t>(c % 250 + 1);
    std::vector<int> picture = Show(model);
    ASSERT_EQ(picture.size(), size_t(WIDTH * 3 * 3));
    for (int k = 0; k < 150; k++) {
        EXPECT_EQ(picture[k], k % 250 + 1) << k;
        // The first virtual string covers 2 pixels, bytes 0 to 5, from channel 300; the second
        // carries on in the same row from channel 600. Byte 6 is channel 600, value 101, and byte
        // 149 is channel 743.
        int channel = k < 6 ? 300 + k : 600 + k - 6;
        EXPECT_EQ(picture[150 + k], channel % 250 + 1) << k;
        EXPECT_EQ(picture[300 + k], 0) << k;
    }
    // A single span is asked for, from the lowest channel to the highest, with the unused channels
    // between the strings included.
    EXPECT_EQ(Ranges(*output), (std::vector<std::pair<int, int>>{ { 0, 743 } }));
}

TEST_F(ModelPixelStringsTest, RowsShowThePixelsAsTheWireCarriesThem) {
    PixelOverlayModel* model = AddModel(4);
    ASSERT_EQ(Start(R"({"virtualStrings": [{"pixelCount": 1, "colorOrder": "GRB", "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"pixelCount": 1, "colorOrder": "GRB", "brightness": 50, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 3, "pixelCount": 3, "reverse": 1, "brightness": 100,
                                            "gamma": 1}]},
                       {"differentialType": 3, "virtualStrings": [{"pixelCount": 1, "brightness": 100, "gamma": 1,
                                                                   "nullNodes": 1}],
                        "virtualStringsB": [{"pixelCount": 1, "brightness": 100, "gamma": 1}]})"),
              1);
    const uint8_t channels[] = { 10, 20, 30, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    std::copy(std::begin(channels), std::end(channels), frame.begin());
    std::vector<int> picture = Show(model);
    // GRB puts the second channel first, so 10, 20, 30 shows as 20, 10, 30; row 1 is the same at
    // half brightness.
    EXPECT_EQ(Row(picture, 0, 6), (std::vector<int>{ 20, 10, 30, 0, 0, 0 }));
    EXPECT_EQ(Row(picture, 1, 3), (std::vector<int>{ 10, 5, 15 }));
    // Reversing swaps the order of the pixels, not of the bytes inside each one: channels 3 to 11
    // hold 1 to 9, and the last pixel, 7, 8, 9, comes first.
    EXPECT_EQ(Row(picture, 2, 9), (std::vector<int>{ 7, 8, 9, 4, 5, 6, 1, 2, 3 }));
    // The receiver setting is not read: no selection strings, one group.
    EXPECT_EQ(Row(picture, 3, 9), (std::vector<int>{ 0, 0, 0, 10, 20, 30, 0, 0, 0 }));
}

TEST_F(ModelPixelStringsTest, AskedChannelsSpanEveryPort) {
    AddModel(3);
    // The first case ends at 300 + 50 * 3 - 1 = 449, reversed or not. Null nodes use no channels,
    // so one W pixel at 7 asks for 7 alone. Two pixels from 8388605 would run to 8388610 and are
    // cut at 8388607, the last channel. Ports without pixels, or starting past that channel, ask
    // for nothing.
    const std::pair<const char*, std::vector<std::pair<int, int>>> cases[] = {
        { R"({"virtualStrings": [{"startChannel": 0, "pixelCount": 50}]},
             {"virtualStrings": [{"startChannel": 300, "pixelCount": 50, "reverse": 1}]})",
          { { 0, 449 } } },
        { R"({"virtualStrings": [{"startChannel": 7, "pixelCount": 1, "colorOrder": "W", "nullNodes": 4}]})",
          { { 7, 7 } } },
        { R"({"virtualStrings": [{"startChannel": 8388605, "pixelCount": 2, "colorOrder": "BGR"}]})",
          { { 8388605, 8388607 } } },
        { R"({"virtualStrings": [{"pixelCount": 0}]}, {"virtualStrings": []})", {} },
        { R"({"virtualStrings": [{"startChannel": 8388608, "pixelCount": 4}]})", {} },
    };
    for (const auto& [ports, ranges] : cases) {
        SCOPED_TRACE(ports);
        ASSERT_EQ(Start(ports), 1);
        EXPECT_EQ(Ranges(*output), ranges);
        output->Close();
    }
}

TEST_F(ModelPixelStringsTest, PortsBeyondTheLastRowAreLeftOut) {
    PixelOverlayModel* model = AddModel(2);
    // The 60-pixel port is dropped without using up a row, so ports 1 and 3 take the two rows and
    // port 4 finds none. The log line counts ports as configured, from 1, and so says string 4.
    ASSERT_EQ(Start(R"({"virtualStrings": [{"startChannel": 0, "pixelCount": 50, "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 0, "pixelCount": 60, "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 0, "pixelCount": 50, "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 0, "pixelCount": 50, "brightness": 100, "gamma": 1}]})"),
              1);
    EXPECT_EQ(output->strings().size(), 2u);
    EXPECT_TRUE(logged("ERROR, string 4 does not fit: model '" + overlaytest::uniqueName("Strings") +
                       "' has only 2 rows\n"));
    // Both remaining ports read channels 0 to 149, so these 150 values fill all 300 bytes of the
    // picture.
    std::fill_n(frame.begin(), 150, 9);
    std::vector<int> picture = Show(model);
    EXPECT_EQ(picture, std::vector<int>(WIDTH * 3 * 2, 9));
}

TEST_F(ModelPixelStringsTest, PortsOfPartPixelsShowTheirWholePixels) {
    PixelOverlayModel* model = AddModel(3);
    // 4 bytes, 8 bytes, and 200 bytes whose 66 whole pixels do not fit.
    ASSERT_EQ(Start(R"({"virtualStrings": [{"startChannel": 0, "pixelCount": 4, "colorOrder": "W", "brightness": 100,
                                            "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 0, "pixelCount": 2, "colorOrder": "RGBW",
                                            "brightness": 100, "gamma": 1}]},
                       {"virtualStrings": [{"startChannel": 0, "pixelCount": 50, "colorOrder": "RGBW",
                                            "brightness": 100, "gamma": 1}]})"),
              1);
    ASSERT_EQ(output->strings().size(), 2u);
    EXPECT_TRUE(logged("String 1 sends 4 bytes; the last 1 do not make a whole pixel and are not shown\n"));
    EXPECT_TRUE(logged("ERROR, string length of 66 is too long for model width of 50\n"));
    for (int c = 0; c < 8; c++)
        frame[c] = static_cast<uint8_t>(c + 1);
    // A row is the port's byte stream cut into threes, whatever its colour order. The four W bytes
    // make one pixel and leave one over. The eight RGBW bytes make two and leave two over, and the
    // fourth, a white value, lands as the red of the second pixel.
    std::vector<int> picture = Show(model);
    EXPECT_EQ(Row(picture, 0, 6), (std::vector<int>{ 1, 2, 3, 0, 0, 0 }));
    EXPECT_EQ(Row(picture, 1, 9), (std::vector<int>{ 1, 2, 3, 4, 5, 6, 0, 0, 0 }));
}

TEST_F(ModelPixelStringsTest, FramesReachTheModelThroughTheSenderThread) {
    PixelOverlayModel* model = AddModel(1);
    ASSERT_EQ(Start(R"({"virtualStrings": [{"pixelCount": 2, "colorOrder": "BGR", "brightness": 100,
                                            "gamma": 1}]})"),
              1);
    frame[0] = 1;
    frame[1] = 2;
    frame[2] = 3;
    output->PrepData(frame.data());
    output->SendData(frame.data());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The sender thread draws in its own time, so the model is polled until the first pixel
    // arrives. The deadline only bounds a failing run; the check after the loop gives the verdict.
    while (Row(Picture(model), 0, 3) != std::vector<int>{ 3, 2, 1 } && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Row(Picture(model), 0, 6), (std::vector<int>{ 3, 2, 1, 0, 0, 0 }));
}

TEST_F(ModelPixelStringsTest, TheModelOnlyEverReceivesWholeFrames) {
    PixelOverlayModel* model = AddModel(1);
    ASSERT_EQ(Start(R"({"virtualStrings": [{"pixelCount": 50, "brightness": 100, "gamma": 1}]})"), 1);
    // Frames of one value each are prepared as fast as they come while
    // pictures are handed to the model: a picture of mixed values would be
    // one that was being refilled as it was copied.
    std::atomic<bool> done{ false };
    std::thread frames([&] {
        // The value goes from 255 back to 1, so every prepared frame is uniform and none is dark.
        // Only this thread touches `frame` while it runs.
        for (int v = 1; !done; v = v % 255 + 1) {
            std::fill_n(frame.begin(), WIDTH * 3, static_cast<uint8_t>(v));
            output->PrepData(frame.data());
        }
    });
    int torn = 0;
    for (int i = 0; i < 20000 && !torn; i++) {
        // No channel data is passed: the picture comes from what PrepData last stored, which the
        // other thread may be replacing at this moment.
        output->RawSendData(nullptr);
        const uint8_t* data = model->getData();
        // Every byte must equal the first; a single difference ends the outer loop after this
        // picture.
        for (int k = 1; k < WIDTH * 3; k++)
            torn += data[k] != data[0];
    }
    // The flag has to be set before the join, or the preparing loop would never end. No check
    // between the thread's start and here returns early, so the join is always reached.
    done = true;
    frames.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
