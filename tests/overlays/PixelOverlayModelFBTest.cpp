// Tests of frame-buffer overlay models on a display held in memory: loaded
// from the model file, drawn when changed and only then, never into the
// channel buffer, and kept without a display when it cannot be set up.

#include "overlays/PixelOverlayModelFB.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <fstream>
#include <list>
#include <vector>

#include "FrameBuffer.h"
#include "Warnings.h"
#include "overlays/OverlayFixture.h"
#include "support/MemoryFrameBufferDevice.h"
#include "support/TestTime.h"

namespace {

using overlaytest::gridModel;
using overlaytest::uniqueName;

// The fixture gives each test its own in-memory display. Tests create models through Load or add
// and then check the display's fields directly.
class PixelOverlayModelFBTest : public overlaytest::OverlayFixture {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        // The display is put in place after the base set-up and before a test body creates its
        // first model.
        MemoryFrameBuffers::next = display;
    }

    // Writes the model file with `models` and loads it.
    void Load(const std::vector<Json::Value>& models) {
        Json::Value file;
        for (const Json::Value& model : models)
            file["models"].append(model);
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // loadModelMap therefore finds the complete file.
        std::ofstream(getNRPMediaDir("/config/model-overlays.json")) << file.toStyledString();
        manager().loadModelMap();
    }

    // Width and height are in device pixels. The model's grid is smaller by the factor pixelSize,
    // so 8 x 4 at size 2 gives 4 x 2.
    static Json::Value Screen(const std::string& name, int width, int height, int pixelSize) {
        Json::Value config = gridModel(name, "FB", width, height);
        config["PixelSize"] = pixelSize;
        config["Device"] = "fb0";
        return config;
    }

    MemoryFrameBuffers devices;
    // The fixture holds its own reference, so pan counts and pixels stay readable whatever the
    // model does with its display.
    std::shared_ptr<MemoryDisplay> display = std::make_shared<MemoryDisplay>();
};

TEST_F(PixelOverlayModelFBTest, AnFBEntryBecomesAModelOnItsDisplayWithTheDisplaysGrid) {
    Load({ Screen("screen", 1000, 500, 3) });
    auto* model = dynamic_cast<PixelOverlayModelFB*>(manager().getModel(uniqueName("screen")));
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->hasDisplay());
    EXPECT_EQ(model->getWidth(), 333);
    EXPECT_EQ(model->getHeight(), 166);
    EXPECT_EQ(model->getChannelCount(), 333 * 166 * 3);
    // The resolution is cut to whole model pixels: 1000 / 3 gives 333 columns, hence 999 device
    // pixels, and 500 / 3 gives 166 rows, hence 498.
    EXPECT_EQ(display->var.xres, 999u);
    EXPECT_EQ(display->var.yres, 498u);
}

TEST_F(PixelOverlayModelFBTest, AChangedPictureIsDrawnOnceAndTheChannelBufferIsLeftAlone) {
    PixelOverlayModel* model = add(Screen("screen", 8, 4, 2));
    ASSERT_NE(model, nullptr);
    // One RGB triple for each of the 4 x 2 model pixels, 24 distinct bytes from 10 to 33, so a
    // swapped or shifted channel shows up.
    std::vector<uint8_t> picture(4 * 2 * 3);
    for (size_t i = 0; i < picture.size(); i++)
        picture[i] = uint8_t(10 + i);
    model->setData(picture.data());
    EXPECT_EQ(std::vector<uint8_t>(model->getData(), model->getData() + picture.size()), picture);
    model->setState(PixelOverlayState::Enabled);
    compose();
    // The pan may come after compose() returns, so the count is polled. The assertion stops the
    // test before it reads a picture that was never drawn.
    ASSERT_TRUE(eventually([&] { return display->pans == 1; }));
    // The top-left model pixel, blue, green, red, on 2 × 2 device pixels.
    const uint8_t* shown = display->visible();
    EXPECT_EQ(std::vector<uint8_t>(shown, shown + 6), (std::vector<uint8_t>{ 12, 11, 10, 12, 11, 10 }));
    // A device row is 8 pixels of 3 bytes, so byte 24 starts the second row, which repeats the
    // first because a model pixel is two rows high.
    EXPECT_EQ(std::vector<uint8_t>(shown + 24, shown + 30), (std::vector<uint8_t>{ 12, 11, 10, 12, 11, 10 }));
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; }));

    // Nothing changed: nothing drawn.
    compose();
    compose();
    // That no pan happens can only be shown by waiting out the whole period, which is why it is
    // kept short.
    EXPECT_FALSE(eventually([&] { return display->pans > 1; }, std::chrono::milliseconds(300)));

    model->setPixelValue(0, 0, 1, 2, 3);
    compose();
    ASSERT_TRUE(eventually([&] { return display->pans == 2; }));
    // The visible picture is asked for again, because a pan can change which part of the display's
    // memory is on show.
    EXPECT_EQ(std::vector<uint8_t>(display->visible(), display->visible() + 3), (std::vector<uint8_t>{ 3, 2, 1 }));
}

TEST_F(PixelOverlayModelFBTest, AModelWhoseDisplayFailsStaysWithoutOne) {
    Json::Value x11 = Screen("x11", 8, 4, 1);
    x11["Device"] = "x11";
    Json::Value upward = Screen("upward", 8, 4, 1);
    upward["Device"] = "../fb0";
    Load({ x11, upward });
    for (const char* name : { "x11", "upward" }) {
        SCOPED_TRACE(name);
        auto* model = dynamic_cast<PixelOverlayModelFB*>(manager().getModel(uniqueName(name)));
        // A failed display must not cost the entry its model: the manager still has to return it,
        // as the right type.
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(model->hasDisplay());
        EXPECT_TRUE(logged("Error initialzing underlying FrameBuffer for Pixel Overlay Model '" + uniqueName(name) +
                           "'"));
        // It still takes pictures and frames.
        model->setState(PixelOverlayState::Enabled);
        model->fill(1, 2, 3);
        compose();
        // The fill lands in the model's own data block, which exists without a display.
        EXPECT_EQ(model->getData()[0], 1);
        model->setState(PixelOverlayState::Disabled);
    }
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; }));
    // Warnings are held outside the fixture, so the one raised by the x11 entry is taken back
    // before other tests run.
    WarningHolder::RemoveWarning("X11 FrameBuffer configured, but NRP is not compiled with X11 support");
}

} // namespace
