// The virtual display on an overlay model: the frame-buffer model it makes
// for a device, a named model whose size the display takes, the lights drawn
// from the channels that start at the output's start channel, and the
// background handed to the model once.

#include "channeloutput/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <Magick++.h>
#include <json/json.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlayModel.h"
#include "settings.h"

namespace {

using overlaytest::uniqueName;
using RGB = std::array<int, 3>;

class VirtualDisplayTest : public overlaytest::OverlayFixture {
protected:
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }

    void SetUp() override {
        OverlayFixture::SetUp();
        WriteMap("800,600\n0,0,0,3,RGB\n");
    }
    void TearDown() override {
        outputs.clear();
        std::filesystem::remove(getNRPMediaDir("/config/virtualdisplaymap"));
        std::filesystem::remove_all(getNRPMediaDir("/images"));
        OverlayFixture::TearDown();
    }

    static void WriteMap(const std::string& text) {
        std::ofstream(getNRPMediaDir("/config/virtualdisplaymap")) << text;
    }

    // A new output on channels from `start`; its Init answer.
    int Start(Json::Value config, unsigned int start = 0) {
        config["type"] = "VirtualDisplay";
        outputs.push_back(std::make_unique<VirtualDisplayOutput>(start, 1000));
        return outputs.back()->Init(config);
    }
    VirtualDisplayOutput& Output() { return *outputs.back(); }

    // Both kinds of model used here keep their pixels row by row from the top left.
    static RGB At(PixelOverlayModel* model, int x, int y) {
        const uint8_t* pixel = model->getData() + (size_t(y) * model->getWidth() + x) * 3;
        return { pixel[0], pixel[1], pixel[2] };
    }

    std::vector<std::unique_ptr<VirtualDisplayOutput>> outputs;
};

std::vector<std::pair<int, int>> Ranges(ChannelOutput& output) {
    std::vector<std::pair<int, int>> ranges;
    output.GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    return ranges;
}

TEST_F(VirtualDisplayTest, ADeviceGetsAFrameBufferModelOfItsOwnOnlyOnce) {
    const std::string device = uniqueName("fb0");
    Json::Value config;
    config["device"] = "/dev/" + device;
    config["width"] = 640;
    config["height"] = 480;
    ASSERT_EQ(Start(config), 1);
    PixelOverlayModel* model = manager().getModel("FB - " + device);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->getType(), "FB");
    EXPECT_EQ(model->getWidth(), 640);
    EXPECT_EQ(model->getHeight(), 480);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(Output().width(), 640);
    EXPECT_EQ(Output().height(), 480);
    EXPECT_EQ(Output().model(), model);

    // A second output for the same screen, or one without a full set of keys.
    EXPECT_EQ(Start(config), 0);
    EXPECT_TRUE(logged("Empty Pixel Overlay Model name\n"));
    Json::Value incomplete;
    incomplete["device"] = uniqueName("fb1");
    incomplete["width"] = 640;
    EXPECT_EQ(Start(incomplete), 0);
    incomplete["height"] = 0;
    EXPECT_EQ(Start(incomplete), 0);
    EXPECT_EQ(manager().getModel("FB - " + uniqueName("fb1")), nullptr);

    Json::Value named;
    named["modelName"] = "x";
    EXPECT_EQ(Start(named), 0);
    EXPECT_TRUE(logged("Invalid Pixel Overlay Model: 'x'\n"));
}

TEST_F(VirtualDisplayTest, ANamedModelGivesTheDisplayItsSizeAndShowsTheLights) {
    PixelOverlayModel* model = add(overlaytest::channelModel("Screen", 1, 1024 * 768 * 3, 768));
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->getWidth(), 1024);
    // "modelName" wins over "ModelName"; the configured size does not count.
    Json::Value config;
    config["ModelName"] = "nowhere";
    config["modelName"] = uniqueName("Screen");
    config["width"] = 10;
    config["height"] = 10;
    config["pixelSize"] = 1;
    ASSERT_EQ(Start(config), 1);
    EXPECT_EQ(Output().width(), 1024);
    EXPECT_EQ(Output().height(), 768);
    // The 800 × 600 preview fills 1024 × 768 exactly: map (0, 0) is the bottom-left pixel.
    EXPECT_FLOAT_EQ(Output().scale(), 1.28f);
    std::vector<uint8_t> channels(1000, 0);
    channels[0] = 255;
    channels[1] = 128;
    Output().SendData(channels.data());
    EXPECT_EQ(At(model, 0, 767), (RGB{ 255, 128, 0 }));
    EXPECT_EQ(At(model, 1, 767), (RGB{ 0, 0, 0 }));
    EXPECT_EQ(At(model, 0, 766), (RGB{ 0, 0, 0 }));
}

TEST_F(VirtualDisplayTest, LightsReadFromTheStartChannelAndTheirRangesSaySo) {
    PixelOverlayModel* model = add(overlaytest::gridModel("Screen", "FB", 8, 6));
    ASSERT_NE(model, nullptr);
    // Map (0, 2) is row 3 at column 0; (4, 2) row 3 at column 4.
    WriteMap("8,6\n0,2,0,3,RGB\n4,2,3,3,RGB\n");
    Json::Value config;
    config["modelName"] = uniqueName("Screen");
    config["pixelSize"] = 2;
    ASSERT_EQ(Start(config, 100), 1);
    // The frame's channels 100-105 reach SendData as its first six.
    EXPECT_EQ(Ranges(Output()), (std::vector<std::pair<int, int>>{ { 100, 105 } }));
    std::vector<uint8_t> frame(200, 0);
    for (int c = 100; c < 106; c++)
        frame[c] = 255;
    Output().SendData(frame.data() + 100);
    RGB white{ 255, 255, 255 };
    RGB soft{ 189, 189, 189 };
    EXPECT_EQ(At(model, 0, 3), white);
    // Column 0 has no left neighbour: right, above and below only.
    EXPECT_EQ(At(model, 1, 3), soft);
    EXPECT_EQ(At(model, 0, 2), soft);
    EXPECT_EQ(At(model, 0, 4), soft);
    EXPECT_EQ(At(model, 7, 2), (RGB{ 0, 0, 0 }));
    EXPECT_EQ(At(model, 4, 3), white);
    EXPECT_EQ(At(model, 3, 3), soft);
    EXPECT_EQ(At(model, 5, 3), soft);
}

TEST_F(VirtualDisplayTest, TheBackgroundReachesTheModelAtStartAndStaysAroundTheLights) {
    PixelOverlayModel* model = add(overlaytest::gridModel("Screen", "FB", 4, 4));
    ASSERT_NE(model, nullptr);
    std::filesystem::create_directories(getNRPMediaDir("/images"));
    std::vector<uint8_t> grey(4 * 4 * 3, 200);
    Magick::Image image(4, 4, "RGB", Magick::CharPixel, grey.data());
    image.write(getNRPMediaDir("/images/yard.png"));
    WriteMap("4,4\n1,2,0,3,RGB\n");
    Json::Value config;
    config["modelName"] = uniqueName("Screen");
    config["pixelSize"] = 1;
    config["backgroundFilename"] = "yard.png";
    config["backgroundBrightness"] = 50;
    ASSERT_EQ(Start(config), 1);
    EXPECT_EQ(At(model, 1, 1), (RGB{ 100, 100, 100 }));
    std::vector<uint8_t> channels(3, 7);
    Output().SendData(channels.data());
    EXPECT_EQ(At(model, 1, 1), (RGB{ 7, 7, 7 }));
    EXPECT_EQ(At(model, 0, 0), (RGB{ 100, 100, 100 }));
    EXPECT_EQ(At(model, 3, 3), (RGB{ 100, 100, 100 }));
}

} // namespace
