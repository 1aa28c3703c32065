// Tests of the frame-buffer display on a display held in memory: the set-up
// it asks of the device, pictures in 24 and 16 bits per pixel, page flips
// and every transition, and the Linux device on its failure path.

#include "FrameBuffer.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Warnings.h"
#include "settings.h"
#include "support/MemoryFrameBufferDevice.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

using Picture = std::vector<uint8_t>;

// Each test starts with one in-memory display queued in MemoryFrameBuffers::next, and FBInit picks
// up whichever display is queued there. Tests build a picture with Colourful, work out the bytes
// it should become with Expected, and read the real bytes back through Area, which drops the row
// padding so the two compare directly. Drawing runs on a thread of the frame buffer, so a check
// after FBStartDraw has to poll, which Shows does.
class FrameBufferTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        MemoryFrameBuffers::next = display;
    }

    // A new display as found before set-up; `change` adjusts it.
    template <typename Change>
    std::shared_ptr<MemoryDisplay> Display(Change change) {
        // `change` runs before the display is queued, so FBInit finds the altered capacity, depth
        // or padding. Queuing it replaces the fixture's own `display`, so a test that calls this
        // must look at the returned display instead.
        auto made = std::make_shared<MemoryDisplay>();
        change(*made);
        MemoryFrameBuffers::next = made;
        return made;
    }

    // Width and height count device pixels, not picture pixels. With a pixel size of 3, a width of
    // 1000 gives a picture 333 pixels wide.
    static Json::Value Config(int width, int height, int pixelSize = 1) {
        Json::Value config;
        config["Name"] = "Screen";
        config["Device"] = "fb1";
        config["Width"] = width;
        config["Height"] = height;
        config["PixelSize"] = pixelSize;
        return config;
    }

    // A picture in which every pixel has a colour of its own, never black.
    static Picture Colourful(const FrameBuffer& fb, int seed = 1) {
        Picture picture(size_t(fb.pixelsWide()) * fb.pixelsHigh() * 3);
        // The values stay within 1 to 250, so no byte can be taken for cleared memory. Seed 1
        // starts 32, 39, 46; another seed shifts the whole pattern, so two pictures in one test
        // differ.
        for (size_t i = 0; i < picture.size(); i++)
            picture[i] = uint8_t(1 + (i * 7 + size_t(seed) * 31) % 250);
        return picture;
    }

    // What the display should show of `picture`, row by row, without padding.
    static Picture Expected(const FrameBuffer& fb, const Picture& picture) {
        Picture device;
        for (int y = 0; y < fb.height(); y++) {
            for (int x = 0; x < fb.width(); x++) {
                // Dividing by the pixel size maps a device pixel back to the picture pixel that
                // covers it. With pixel size 2 and a picture 4 wide, device pixel (5, 3) comes
                // from picture pixel (2, 1), which starts at byte (1 * 4 + 2) * 3 = 18.
                const uint8_t* p = &picture[(size_t(y / fb.pixelSize()) * fb.pixelsWide() + x / fb.pixelSize()) * 3];
                if (fb.bitsPerPixel() == 24) {
                    device.insert(device.end(), { p[2], p[1], p[0] });
                } else {
                    // Five bits of red, six of green and five of blue, with red on top, stored low
                    // byte first. This is the RGB layout alone; the BGR layout needs expected
                    // values of its own, as the colour table test has.
                    uint16_t value = uint16_t((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
                    device.insert(device.end(), { uint8_t(value), uint8_t(value >> 8) });
                }
            }
        }
        return device;
    }

    // The display area of a page, and separately the padding past each row.
    static Picture Area(const MemoryDisplay& display, const uint8_t* page) {
        Picture area;
        // The visible bytes of a row and the distance between rows differ when there is padding: 8
        // pixels at 24 bits are 24 bytes, while 8 bytes of padding make lineLength 32. Copying
        // takes the first number and stepping takes the second.
        size_t bytes = size_t(display.var.xres) * display.var.bits_per_pixel / 8;
        for (uint32_t y = 0; y < display.var.yres; y++)
            area.insert(area.end(), page + y * display.lineLength, page + y * display.lineLength + bytes);
        return area;
    }
    // Walks all rows in memory rather than those of the visible page, so a stray write on the
    // hidden page is found too.
    static bool PaddingIsClear(const MemoryDisplay& display) {
        size_t bytes = size_t(display.var.xres) * display.var.bits_per_pixel / 8;
        for (size_t row = 0; row < display.memory.size() / display.lineLength; row++)
            for (size_t i = bytes; i < display.lineLength; i++)
                if (display.memory[row * display.lineLength + i])
                    return false;
        return true;
    }

    bool Shows(const MemoryDisplay& display, const Picture& expected) {
        // The visible page is looked up again on each try, so a page flip between two tries is
        // followed. A half-drawn picture just compares unequal and is tried again.
        return eventually([&] { return Area(display, display.visible()) == expected; });
    }

    MemoryFrameBuffers devices;
    std::shared_ptr<MemoryDisplay> display = std::make_shared<MemoryDisplay>();
};

TEST_F(FrameBufferTest, TheDisplayAreaIsWholePixelsAndTheDeviceGetsTwoPagesOfIt) {
    FrameBuffer fb;
    ASSERT_TRUE(fb.FBInit(Config(1000, 500, 3)));
    // 1000 / 3 leaves 333 whole pixels and 500 / 3 leaves 166, so the area shrinks to 999 x 498
    // and the remainder is not used. Two pages of 498 rows make the virtual height 996.
    EXPECT_EQ(fb.pixelsWide(), 333);
    EXPECT_EQ(fb.pixelsHigh(), 166);
    EXPECT_EQ(fb.width(), 999);
    EXPECT_EQ(fb.height(), 498);
    EXPECT_EQ(fb.pages(), 2);
    EXPECT_EQ(display->openedPath, "/dev/fb1");
    EXPECT_EQ(display->var.xres, 999u);
    EXPECT_EQ(display->var.yres, 498u);
    EXPECT_EQ(display->var.yres_virtual, 996u);
    EXPECT_EQ(display->memory.size(), size_t(999) * 3 * 996);
    EXPECT_TRUE(std::all_of(display->memory.begin(), display->memory.end(), [](uint8_t b) { return b == 0; }));

    // Without a size of its own it takes the display's.
    FrameBuffer whole;
    // Zero stands for no size given. The display is 60 wide, which at pixel size 5 makes 12
    // pixels.
    Json::Value config = Config(0, 0, 5);
    ASSERT_TRUE(whole.FBInit(config));
    EXPECT_EQ(whole.pixelsWide(), 12);
    EXPECT_EQ(whole.pixelsHigh(), 9);
    EXPECT_EQ(whole.width(), 60);
}

TEST_F(FrameBufferTest, ARedPixelAt24BitsAndPixelSize2IsFourDevicePixelsOfBlueGreenRed) {
    // With 8 pixels of 3 bytes, the padding brings a row to 32 bytes, the step used between rows
    // further down.
    display->linePadding = 8;
    FrameBuffer fb;
    ASSERT_TRUE(fb.FBInit(Config(8, 6, 2)));
    Picture picture(size_t(4 * 3 * 3), 0);
    picture[0] = 0xFF;
    fb.FBCopyData(picture.data(), fb.pixelsWide(), fb.pixelsHigh());
    fb.FBStartDraw();
    // The flip comes after the drawing, so once a pan is counted the visible page holds the
    // finished picture and can be read without further polling.
    ASSERT_TRUE(eventually([&] { return display->pans > 0; }));
    // The second page starts at row 6, right below the 6 rows of the first.
    EXPECT_EQ(display->yoffset, 6u) << "drawn on the other page, then shown";
    const uint8_t* page = display->visible();
    const Picture red = { 0, 0, 0xFF };
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            EXPECT_EQ(Picture(page + y * 32 + x * 3, page + y * 32 + x * 3 + 3), red) << x << "," << y;
    EXPECT_EQ(Area(*display, page), Expected(fb, picture));
    EXPECT_TRUE(PaddingIsClear(*display));
}

TEST_F(FrameBufferTest, SixteenBitsGoThroughTheColourTableOfTheDisplaysLayout) {
    struct Case {
        // When set, red sits in the low five bits and blue in the top five; green keeps the middle
        // six in both layouts.
        bool fixedBgr565;
        uint16_t red, green, blue;
    };
    for (const Case& c : { Case{ false, 0xF800, 0x07E0, 0x001F }, Case{ true, 0x001F, 0x07E0, 0xF800 } }) {
        SCOPED_TRACE(c.fixedBgr565 ? "BGR display" : "RGB display");
        auto shown = Display([&](MemoryDisplay& d) {
            // The display starts at 32 bits while the configuration asks for 16, so the set-up has
            // to change the mode as well as draw in it.
            d.bitsPerPixel = 32;
            d.fixedBgr565 = c.fixedBgr565;
        });
        FrameBuffer fb;
        Json::Value config = Config(4, 1);
        config["BitsPerPixel"] = 16;
        ASSERT_TRUE(fb.FBInit(config));
        EXPECT_EQ(shown->var.bits_per_pixel, 16u);
        // The last pixel holds the smallest values that survive the loss of 3, 2 and 3 low bits: 8
        // >> 3, 4 >> 2 and 8 >> 3 are all 1, giving 0x0800 + 0x0020 + 0x0001 = 0x0821. Red and
        // blue are equal, so both layouts give the same number.
        Picture picture = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 8, 4, 8 };
        fb.FBCopyData(picture.data(), fb.pixelsWide(), fb.pixelsHigh());
        fb.FBStartDraw();
        auto value = [&](int x) { return uint16_t(shown->visible()[x * 2] | shown->visible()[x * 2 + 1] << 8); };
        // The visible page is black until the flip, which brings all four pixels at once, so
        // waiting for the first is enough.
        ASSERT_TRUE(eventually([&] { return value(0) != 0; }));
        EXPECT_EQ(value(0), c.red);
        EXPECT_EQ(value(1), c.green);
        EXPECT_EQ(value(2), c.blue);
        EXPECT_EQ(value(3), uint16_t(0x0821)) << "each the lowest step";
    }
}

TEST_F(FrameBufferTest, SixteenBitPicturesInARowEachShowWhole) {
    // Only changed pixels are converted again: what was converted before
    // must still be right in every picture that follows, at any pixel size
    // and on rows longer than the runs compared at a time.
    for (int pixelSize : { 1, 3 }) {
        SCOPED_TRACE(pixelSize);
        auto shown = Display([](MemoryDisplay& d) { d.bitsPerPixel = 16; });
        FrameBuffer fb;
        ASSERT_TRUE(fb.FBInit(Config(150 * pixelSize, 4 * pixelSize, pixelSize)));
        Picture first = Colourful(fb, 1);
        Picture second = first;
        // Byte 5 is the blue of pixel 1 and byte 301 the green of pixel 100, so the two changes
        // lie far apart in the same row. Flipping the top bit makes sure the change survives the
        // cut to 16 bits.
        second[5] ^= 0x80;
        second[100 * 3 + 1] ^= 0x80;
        Picture black(first.size(), 0);
        // The order goes from a small change to a change of the whole picture and back, then
        // repeats a picture, where no pixel differs from the one before.
        for (const Picture* picture : { &first, &second, &black, &first, &first }) {
            fb.FBCopyData(picture->data(), fb.pixelsWide(), fb.pixelsHigh());
            fb.FBStartDraw();
            ASSERT_TRUE(Shows(*shown, Expected(fb, *picture)));
        }
    }
}

TEST_F(FrameBufferTest, OfAPictureOfAnotherSizeOnlyThePartTheDisplayHasIsShown) {
    for (uint32_t bpp : { 24u, 16u }) {
        SCOPED_TRACE(bpp);
        auto shown = Display([&](MemoryDisplay& d) { d.bitsPerPixel = bpp; });
        FrameBuffer fb;
        ASSERT_TRUE(fb.FBInit(Config(8, 6, 2)));
        // What the display's 4 x 3 grid should hold, as pictures arrive.
        Picture grid(4 * 3 * 3, 0);
        struct Size {
            int width, height;
        };
        // The first picture is larger both ways and gets cropped. The second is smaller both ways,
        // so the rest of the grid keeps the first one's pixels. The third is too wide but too
        // short: its fifth column is dropped and the bottom row stays as it was.
        for (const Size& size : { Size{ 6, 5 }, Size{ 2, 1 }, Size{ 5, 2 } }) {
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
            // Exactly as large as it says, so a read past it shows.
            Picture picture(size_t(size.width) * size.height * 3);
            for (size_t i = 0; i < picture.size(); i++)
                picture[i] = uint8_t(1 + (i * 13 + size_t(size.width) * 7) % 250);
            // The two sides have different row lengths: the picture steps by its own width, the
            // grid by 4. In the 6 x 5 picture the second row starts at byte 18, and it lands at
            // byte 12 of the grid.
            for (int y = 0; y < std::min(size.height, 3); y++)
                for (int x = 0; x < std::min(size.width, 4); x++)
                    for (int k = 0; k < 3; k++)
                        grid[size_t((y * 4 + x) * 3 + k)] = picture[size_t((y * size.width + x) * 3 + k)];
            fb.FBCopyData(picture.data(), size.width, size.height);
            fb.FBStartDraw();
            ASSERT_TRUE(Shows(*shown, Expected(fb, grid)));
        }
    }
}

TEST_F(FrameBufferTest, BitsPerPixelFromTheDisplayOrTheConfiguration) {
    struct Case {
        uint32_t display;
        int configured; // 0: not configured
        bool works;
        int bpp;
    };
    // With nothing configured a 32-bit display is driven at 24 bits, while a configured depth wins
    // over the display's own. Depths other than 16 and 24 are refused, whichever side they come
    // from.
    const Case cases[] = {
        { 32, 0, true, 24 }, { 24, 0, true, 24 }, { 16, 0, true, 16 }, { 32, 16, true, 16 },
        { 16, 24, true, 24 }, { 32, 32, false, 32 }, { 8, 0, false, 8 }, { 24, 15, false, 15 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.display) + " bpp display, " + std::to_string(c.configured) + " configured");
        auto shown = Display([&](MemoryDisplay& d) { d.bitsPerPixel = c.display; });
        FrameBuffer fb;
        Json::Value config = Config(4, 4);
        if (c.configured)
            config["BitsPerPixel"] = c.configured;
        EXPECT_EQ(fb.FBInit(config), c.works);
        if (c.works) {
            EXPECT_EQ(fb.bitsPerPixel(), c.bpp);
            EXPECT_EQ(shown->var.bits_per_pixel, uint32_t(c.bpp));
        } else {
            // The log gathers the messages of all cases, but the refused depths 32, 8 and 15
            // differ, so an earlier case cannot satisfy this search.
            EXPECT_TRUE(LogText().find("Do not know how to handle " + std::to_string(c.bpp) + " BPP") !=
                        std::string::npos);
        }
    }
}

TEST_F(FrameBufferTest, ADeviceWithoutRoomForTwoPagesFallsBackToOneThatIsDrawnStraightOnto) {
    // Exactly one page of 16 x 8 pixels at 3 bytes, 384 bytes, where two pages would need 768.
    display->capacity = size_t(16) * 3 * 8;
    FrameBuffer fb;
    ASSERT_TRUE(fb.FBInit(Config(16, 8)));
    EXPECT_EQ(fb.pages(), 1);
    EXPECT_EQ(display->var.yres_virtual, 8u);
    EXPECT_NE(LogText().find("Unable to allocate enough memory for double buffering, using single buffered "
                             "framebuffer"),
              std::string::npos);
    Picture picture = Colourful(fb);
    fb.FBCopyData(picture.data(), fb.pixelsWide(), fb.pixelsHigh());
    fb.FBStartDraw();
    EXPECT_TRUE(Shows(*display, Expected(fb, picture)));
    // With a single page there is nothing to flip to, so the picture has to appear without a pan.
    EXPECT_EQ(display->pans, 0);

    // No room even for one.
    auto small = Display([](MemoryDisplay& d) { d.capacity = 100; });
    // 100 bytes are less than the 384 that a single page needs, so the fallback fails as well and
    // set-up gives up.
    FrameBuffer none;
    EXPECT_FALSE(none.FBInit(Config(16, 8)));
    EXPECT_NE(LogText().find("Error setting FrameBuffer info"), std::string::npos);
}

// Every transition, on displays whose sizes leave bands, squares and blinds
// cut at the edges, ends with the whole picture on the page that was on
// display and writes nothing outside the display area (the mapping is
// exactly its size, so the sanitizer sees any step past it).
TEST_F(FrameBufferTest, EveryTransitionEndsOnTheWholePictureInsideTheDisplayArea) {
    struct Size {
        int width, height, bpp;
    };
    const Size sizes[] = { { 70, 45, 24 }, { 64, 48, 16 }, { 20, 20, 24 }, { 3, 1, 24 } };
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        // All at once, each on a display and thread of its own: together
        // they take about as long as the slowest.
        std::vector<std::shared_ptr<MemoryDisplay>> displays;
        std::vector<std::unique_ptr<FrameBuffer>> buffers;
        std::vector<Picture> expected;
        // The loop goes by number, so a new transition is covered only if its value lies between
        // these two. SLIDE_UP is 1, which is why index i is reported as transition i + 1 below.
        for (int transition = FrameBuffer::SLIDE_UP; transition <= FrameBuffer::MOSAIC; transition++) {
            displays.push_back(Display([&](MemoryDisplay& d) {
                d.bitsPerPixel = uint32_t(size.bpp);
                d.linePadding = 6;
            }));
            buffers.push_back(std::make_unique<FrameBuffer>());
            Json::Value config = Config(size.width, size.height);
            config["TransitionType"] = std::to_string(transition);
            ASSERT_TRUE(buffers.back()->FBInit(config));
            // The transition number is the seed, so each display expects a picture of its own and
            // drawing onto the wrong one would show.
            Picture picture = Colourful(*buffers.back(), transition);
            expected.push_back(Expected(*buffers.back(), picture));
            // The picture goes out of scope at the end of this round while its transition may
            // still be running, so the test relies on the frame buffer not reading from it after
            // this call.
            buffers.back()->FBCopyData(picture.data(), size.width, size.height);
            buffers.back()->FBStartDraw();
        }
        for (size_t i = 0; i < buffers.size(); i++) {
            SCOPED_TRACE("transition " + std::to_string(i + 1));
            const MemoryDisplay& shown = *displays[i];
            EXPECT_TRUE(Shows(shown, expected[i]));
            EXPECT_EQ(shown.pans, 0) << "drawn on the page on display";
            // Destroying the frame buffer ends its drawing, clears the pages and unmaps them.
            // `displays` still shares ownership of the display, so its memory can be examined
            // afterwards.
            buffers[i].reset();
            EXPECT_TRUE(PaddingIsClear(shown));
            EXPECT_TRUE(shown.unmapped);
            EXPECT_TRUE(std::all_of(shown.memory.begin(), shown.memory.end(), [](uint8_t b) { return b == 0; }))
                << "all pages cleared when the frame buffer goes";
        }
    }
}

TEST_F(FrameBufferTest, TransitionTypesMinus2PicksAtRandomAndUnknownNumbersFlipPages) {
    FrameBuffer randomly;
    Json::Value config = Config(8, 8);
    config["TransitionType"] = "-2";
    ASSERT_TRUE(randomly.FBInit(config));
    std::set<int> chosen;
    for (int i = 0; i < 40; i++) {
        randomly.FBStartDraw();
        chosen.insert(randomly.currentTransition());
    }
    // The set is ordered, so its first and last elements bound all the values seen. The -2 from
    // the configuration must have been replaced by a real transition by the time FBStartDraw
    // returns.
    EXPECT_GE(*chosen.begin(), 1);
    EXPECT_LE(*chosen.rbegin(), 13);
    // Forty even draws from 13 transitions practically cannot give three or fewer different ones,
    // so this does not fail by chance.
    EXPECT_GT(chosen.size(), 3u);

    for (const std::string type : { "99", "0", "-1", "junk" }) {
        SCOPED_TRACE(type);
        // A new display for each type starts at offset 0, so the offset of 8 checked below, the
        // start of the second page, can only come from a flip in this round.
        auto shown = Display([](MemoryDisplay&) {});
        FrameBuffer fb;
        config["TransitionType"] = type;
        ASSERT_TRUE(fb.FBInit(config));
        Picture picture = Colourful(fb);
        fb.FBCopyData(picture.data(), fb.pixelsWide(), fb.pixelsHigh());
        fb.FBStartDraw();
        EXPECT_TRUE(Shows(*shown, Expected(fb, picture)));
        EXPECT_EQ(shown->yoffset, 8u);
    }
}

TEST_F(FrameBufferTest, PicturesArriveWithoutWaitingForATransitionAndTheLatestIsDrawnNext) {
    FrameBuffer fb;
    Json::Value config = Config(16, 64);
    config["TransitionType"] = std::to_string(FrameBuffer::HORZ_BLINDS_OPEN);
    ASSERT_TRUE(fb.FBInit(config));
    Picture first = Colourful(fb, 1);
    Picture second = Colourful(fb, 2);
    Picture third = Colourful(fb, 3);
    Picture firstShown = Expected(fb, first);
    fb.FBCopyData(first.data(), fb.pixelsWide(), fb.pixelsHigh());
    fb.FBStartDraw();
    // The blinds take 16 steps of 50 ms: wait for the first step.
    ASSERT_TRUE(eventually([&] { return Area(*display, display->visible()) != Picture(firstShown.size(), 0); }));
    fb.FBCopyData(second.data(), fb.pixelsWide(), fb.pixelsHigh());
    // Replaces the second picture before it was drawn, so the third is the one the next draw must
    // show.
    fb.FBCopyData(third.data(), fb.pixelsWide(), fb.pixelsHigh());
    // Sixteen steps of 50 ms take about 800 ms. If the display does not show the whole first
    // picture yet, both copies above returned while its transition was still running.
    EXPECT_NE(Area(*display, display->visible()), firstShown) << "the pictures waited for the transition";
    // The argument overrides the configured blinds for this one draw.
    fb.FBStartDraw(FrameBuffer::NORMAL);
    EXPECT_TRUE(Shows(*display, Expected(fb, third)));
}

TEST_F(FrameBufferTest, ADirectCopyGoesStraightOntoThePageOnDisplayAtAnyPixelSize) {
    FrameBuffer fb;
    ASSERT_TRUE(fb.FBInit(Config(12, 6, 3)));
    Picture picture = Colourful(fb);
    // The last argument asks for the direct copy, which is finished when the call returns. The
    // next check therefore compares at once instead of polling.
    fb.FBCopyData(picture.data(), fb.pixelsWide(), fb.pixelsHigh(), true);
    EXPECT_EQ(Area(*display, display->visible()), Expected(fb, picture));
    EXPECT_EQ(display->pans, 0);
    // The drawing lock is free again: a draw still goes through.
    Picture next = Colourful(fb, 5);
    fb.FBCopyData(next.data(), fb.pixelsWide(), fb.pixelsHigh());
    fb.FBStartDraw();
    EXPECT_TRUE(Shows(*display, Expected(fb, next)));
}

TEST_F(FrameBufferTest, WithAutoSyncEachPictureIsShownAtAVerticalSync) {
    // A device that cannot wait for a vertical sync must still show each picture, so both kinds go
    // through the same steps.
    for (bool vsync : { true, false }) {
        SCOPED_TRACE(vsync ? "with vertical sync" : "without");
        auto shown = Display([&](MemoryDisplay& d) { d.vsync = vsync; });
        FrameBuffer fb;
        Json::Value config = Config(8, 4);
        config["AutoSync"] = true;
        ASSERT_TRUE(fb.FBInit(config));
        for (int seed = 1; seed <= 3; seed++) {
            Picture picture = Colourful(fb, seed);
            fb.FBCopyData(picture.data(), fb.pixelsWide(), fb.pixelsHigh());
            fb.FBStartDraw();
            EXPECT_TRUE(Shows(*shown, Expected(fb, picture)));
        }
        // Each of the three pictures needs a flip of its own; further flips are allowed.
        EXPECT_GE(shown->pans, 3);
    }
}

TEST_F(FrameBufferTest, X11BadDeviceNamesAndBadSizesAreRefused) {
    FrameBuffer x11;
    Json::Value config = Config(8, 8);
    config["Device"] = "x11";
    EXPECT_FALSE(x11.FBInit(config));
    const std::string warning = "X11 FrameBuffer configured, but NRP is not compiled with X11 support";
    std::list<std::string> warnings = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end());
    // Warnings are held for the whole process, so this one is taken out again before other tests
    // can see it.
    WarningHolder::RemoveWarning(warning);
    EXPECT_NE(LogText().find(warning), std::string::npos);

    // The first three name no file or a directory, and the others contain a slash. A device name
    // must be a plain file name below the device folder.
    for (const std::string device : { "", ".", "..", "../fb0", "/dev/fb0", "fb0/" }) {
        SCOPED_TRACE(device);
        // Emptied each time, so the check below proves that this very name was refused before the
        // device was opened.
        display->openedPath.clear();
        FrameBuffer fb;
        config["Device"] = device;
        EXPECT_FALSE(fb.FBInit(config));
        EXPECT_EQ(display->openedPath, "");
        EXPECT_NE(LogText().find("Error opening FrameBuffer device: /dev/" + device), std::string::npos);
    }

    // Each entry spoils one key of a configuration that otherwise works. A width or height of 0 is
    // not among them, because it stands for the display's own size.
    struct Bad {
        const char* key;
        Json::Value value;
    };
    for (const Bad& bad : { Bad{ "PixelSize", 0 }, Bad{ "Pages", 0 }, Bad{ "Pages", 1000 }, Bad{ "Width", -5 },
                            Bad{ "Height", "tall" }, Bad{ "Width", 100000 } }) {
        SCOPED_TRACE(bad.key);
        FrameBuffer fb;
        Json::Value badConfig = Config(8, 8);
        badConfig[bad.key] = bad.value;
        EXPECT_FALSE(fb.FBInit(badConfig));
    }
    FrameBuffer tiny;
    // 2 / 3 leaves no whole pixel across, so there would be nothing to draw on.
    EXPECT_FALSE(tiny.FBInit(Config(2, 8, 3)));
}

TEST_F(FrameBufferTest, TheLinuxDeviceFailsCleanlyOnAFileThatIsNoFrameBuffer) {
    // Swaps the display in memory for the real Linux device, so the calls below reach the file
    // system.
    frameBufferDeviceFactory = makeLinuxFrameBufferDevice;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // FBInit opens it.
    std::ofstream(Path("fb0")) << "not a display";
    // Device names are looked up in this folder, so "fb0" now means the ordinary file just
    // written. It can be opened, but it cannot answer the query for display information, which is
    // why the two failures here log different messages.
    ASSERT_TRUE(SetSetting("framebufferControlSocketPath", Dir()));
    Json::Value config = Config(8, 8);
    config["Device"] = "fb0";
    FrameBuffer file;
    EXPECT_FALSE(file.FBInit(config));
    EXPECT_NE(LogText().find("Error getting FrameBuffer info for device: " + Path("fb0")), std::string::npos);

    config["Device"] = "fb9";
    FrameBuffer missing;
    EXPECT_FALSE(missing.FBInit(config));
    EXPECT_NE(LogText().find("Error opening FrameBuffer device: " + Path("fb9")), std::string::npos);
    // The setting outlasts this test, and other tests expect paths below /dev.
    SetSetting("framebufferControlSocketPath", "/dev");
}

} // namespace
