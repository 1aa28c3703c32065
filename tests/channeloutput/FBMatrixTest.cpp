// The frame-buffer matrix output: the model it makes for a device or the one
// it is named, the channels it covers, rows in order or upside down, and the
// configurations that describe no model.

#include "channeloutput/FBMatrix.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"

namespace {

// Drives a frame-buffer matrix output through its configuration, channel ranges and frame calls,
// and reads the result back from the pixel overlay model behind it. A test builds a JSON entry,
// Start makes the output from it and runs Init, PrepData and SendData pass on a frame, and Picture
// fetches what the model then holds. The ranges and the model are looked at only once Init has
// returned 1. Output and overlay manager share models by name, so a test that needs a name again
// closes the earlier output first.
class FBMatrixTest : public overlaytest::OverlayFixture {
protected:
    // Close can be the second call for this output, since some tests close it themselves, and it
    // can also follow an Init that returned 0. The output goes before the base fixture is torn
    // down, as it works on that fixture's overlay models.
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        OverlayFixture::TearDown();
    }

    // The entry is taken by value, so the added type stays out of the caller's copy. The count of
    // 5 fits none of the models here: the ranges the tests expect follow from the model's size.
    int Start(Json::Value config, unsigned int start = 0) {
        config["type"] = "FBMatrix";
        output = std::make_unique<FBMatrixOutput>(start, 5);
        return output->Init(config);
    }

    static Json::Value Config(const std::string& json) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        return config;
    }

    std::vector<std::pair<int, int>> Ranges() {
        std::vector<std::pair<int, int>> ranges;
        output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
        return ranges;
    }

    static std::vector<int> Picture(PixelOverlayModel* model) {
        Json::Value data(Json::arrayValue);
        model->getDataJson(data, false);
        std::vector<int> values;
        for (const Json::Value& value : data)
            values.push_back(value.asInt());
        return values;
    }

    // A device of this process's own: models' shared memory is named after them.
    static std::string Device() { return "fb" + std::to_string(getpid()); }

    std::unique_ptr<FBMatrixOutput> output;
};

TEST_F(FBMatrixTest, WithoutAModelNameItMakesOneForTheDevice) {
    Json::Value config = Config(R"({"width": 64, "height": 32, "scaling": 4})");
    config["device"] = "/dev/" + Device();
    ASSERT_EQ(Start(config, 10), 1);
    const std::string name = "FB - " + Device();
    EXPECT_EQ(output->modelName(), name);
    PixelOverlayModel* model = manager().getModel(name);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->getWidth(), 64);
    EXPECT_EQ(model->getHeight(), 32);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    Json::Value described;
    model->toJson(described);
    EXPECT_EQ(described["PixelSize"].asInt(), 4);
    EXPECT_EQ(described["Device"].asString(), Device());
    EXPECT_TRUE(described["autoCreated"].asBool());
    // 64 x 32 pixels of three channels are 6144 channels, so a start of 10 ends at 6153. The pixel
    // size of 4 does not enter into it.
    EXPECT_EQ(Ranges(), (std::vector<std::pair<int, int>>{ { 10, 10 + 6143 } }));

    // A second output for the same device finds the name taken.
    FBMatrixOutput second(0, 0);
    EXPECT_EQ(second.Init(config), 0);
    EXPECT_TRUE(logged("Empty Pixel Overlay Model name\n"));
}

TEST_F(FBMatrixTest, OnlyANumberScales) {
    const std::pair<const char*, int> cases[] = {
        { R"({"width": 64, "height": 32, "scaling": "4"})", 1 },
        { R"({"width": 64, "height": 32, "scaling": 0})", 1 },
        { R"({"width": 64, "height": 32, "scaling": 2})", 2 },
    };
    for (const auto& [json, pixelSize] : cases) {
        SCOPED_TRACE(json);
        Json::Value config = Config(json);
        config["device"] = Device();
        ASSERT_EQ(Start(config), 1);
        PixelOverlayModel* model = manager().getModel("FB - " + Device());
        ASSERT_NE(model, nullptr);
        Json::Value described;
        model->toJson(described);
        EXPECT_EQ(described["PixelSize"].asInt(), pixelSize);
        EXPECT_EQ(model->getWidth(), 64);
        EXPECT_EQ(Ranges(), (std::vector<std::pair<int, int>>{ { 0, 6143 } }));
        // The next round makes a model of the same name, and a taken name is refused, so the
        // output is closed and the model map loaded again first.
        output->Close();
        manager().loadModelMap();
    }
}

TEST_F(FBMatrixTest, ConfigurationsThatDescribeNoModelAreRefused) {
    // The first four fail for want of a device, a height, a width above zero, and a device name
    // once "/dev/" is taken off. The next two hold numbers that are refused with the key in the
    // message, and the last names a model that was never added.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"width": 64, "height": 32, "scaling": 1})", "Empty Pixel Overlay Model name\n" },
        { R"({"width": 64, "scaling": 1, "device": "fb9"})", "Empty Pixel Overlay Model name\n" },
        { R"({"width": 0, "height": 32, "scaling": 1, "device": "fb9"})", "Empty Pixel Overlay Model name\n" },
        { R"({"width": 64, "height": 32, "scaling": 1, "device": "/dev/"})", "Empty Pixel Overlay Model name\n" },
        { R"({"width": 64, "height": 32, "scaling": -3, "device": "fb9"})", "\"scaling\"" },
        { R"({"width": 99999, "height": 32, "scaling": 1, "device": "fb9"})", "\"width\"" },
        { R"({"modelName": "x"})", "Invalid Pixel Overlay Model: 'x'\n" },
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(Start(Config(json)), 0);
        EXPECT_TRUE(logged(message)) << LogText();
    }
    EXPECT_EQ(manager().getModel("FB - fb9"), nullptr);
}

TEST_F(FBMatrixTest, ANamedModelTakesItsPictureRowsInOrderOrUpsideDown) {
    // 15000 channels over 50 rows make 300 channels, or 100 pixels, a row.
    PixelOverlayModel* model = add(overlaytest::channelModel("Matrix", 200001, 100 * 50 * 3, 50));
    ASSERT_NE(model, nullptr);
    for (int invert : { 0, 1 }) {
        SCOPED_TRACE(invert);
        Json::Value config;
        config["modelName"] = overlaytest::uniqueName("Matrix");
        config["invert"] = invert;
        ASSERT_EQ(Start(config, 300), 1);
        EXPECT_EQ(Ranges(), (std::vector<std::pair<int, int>>{ { 300, 300 + 14999 } }));
        // Each channel holds its row number counted from 1: channels 0 to 299 get 1, channel 300
        // gets 2, and channel 14999 gets 14999 / 300 + 1 = 50.
        for (int c = 0; c < 15000; ++c)
            frame[300 + c] = static_cast<uint8_t>(c / 300 + 1);
        // PrepData takes the start of the whole frame, while SendData takes a pointer to the
        // output's own first channel.
        output->PrepData(frame.data());
        EXPECT_EQ(output->SendData(frame.data() + 300), 15000);
        std::vector<int> picture = Picture(model);
        ASSERT_EQ(picture.size(), 15000u);
        int top = invert ? 50 : 1;
        EXPECT_EQ(picture[0], top);
        EXPECT_EQ(picture[299], top);
        EXPECT_EQ(picture[14999], invert ? 1 : 50);
        output->Close();
    }
}

TEST_F(FBMatrixTest, InvertPutsTheFirstChannelRowAtTheBottom) {
    Json::Value config = Config(R"({"width": 64, "height": 32, "scaling": 1, "invert": 1})");
    config["device"] = Device();
    ASSERT_EQ(Start(config), 1);
    PixelOverlayModel* model = manager().getModel("FB - " + Device());
    ASSERT_NE(model, nullptr);
    // 192 channels are one row of 64 pixels, so only the first row is lit and it has to turn up as
    // the last 192 values.
    std::fill_n(frame.begin(), 192, 9);
    output->PrepData(frame.data());
    output->SendData(frame.data());
    std::vector<int> picture = Picture(model);
    ASSERT_EQ(picture.size(), 6144u);
    EXPECT_EQ(std::vector<int>(picture.end() - 192, picture.end()), std::vector<int>(192, 9));
    EXPECT_EQ(std::vector<int>(picture.begin(), picture.end() - 192), std::vector<int>(6144 - 192, 0));
}

} // namespace
