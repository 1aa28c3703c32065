// The virtual display base: how the map places lights in the display, how a
// light's channels become its colour, how lights and their neighbours are
// drawn, and how the background picture is scaled, centred and dimmed.

#include "channeloutput/VirtualDisplayBase.h"

#include <gtest/gtest.h>

#include <Magick++.h>
#include <json/json.h>

#include <array>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Sequence.h"
#include "common.h"
#include "settings.h"
#include "support/TestFiles.h"

namespace {

using RGB = std::array<int, 3>;

// The base as an output that paints only its own buffer, sized as configured.
class PaintedDisplay : public VirtualDisplayBaseOutput {
public:
    PaintedDisplay() : VirtualDisplayBaseOutput(0, 0) {}
    int SendData(unsigned char*) override { return 0; }

    bool Start(const Json::Value& config) { return Init(config) && AllocateDisplay() && InitializePixelMap(); }

    RGB At(int column, int row) const {
        const uint8_t* p = &m_virtualDisplay[(size_t(row) * m_width + column) * 3];
        return { p[0], p[1], p[2] };
    }
};

// Writes an image of width × height whose top half is `top` and bottom half `bottom`.
void WriteImage(const std::string& path, int width, int height, RGB top, RGB bottom) {
    std::vector<uint8_t> raster;
    for (int row = 0; row < height; row++) {
        for (int column = 0; column < width; column++) {
            for (int value : row < height / 2 ? top : bottom)
                raster.push_back(uint8_t(value));
        }
    }
    Magick::Image image(size_t(width), size_t(height), "RGB", Magick::CharPixel, raster.data());
    image.depth(8);
    image.write(path);
}

class VirtualDisplayBaseTest : public LoggedTest {
protected:
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }

    void SetUp() override {
        LoggedTest::SetUp();
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        std::filesystem::create_directories(getNRPMediaDir("/images"));
        channels.assign(Sequence::CHANNEL_BUFFER_SIZE, 0);
    }
    void TearDown() override {
        std::filesystem::remove_all(getNRPMediaDir("/config/virtualdisplaymap"));
        std::filesystem::remove_all(getNRPMediaDir("/images"));
        LoggedTest::TearDown();
    }

    static void WriteMap(const std::string& text) {
        std::ofstream(getNRPMediaDir("/config/virtualdisplaymap")) << text;
    }

    // Starts a display of width × height (pixel size 1, no background unless given).
    bool Start(const std::string& map, int width = 800, int height = 600, Json::Value config = Json::Value()) {
        WriteMap(map);
        config["type"] = "VirtualDisplay";
        config["width"] = width;
        config["height"] = height;
        if (!config.isMember("pixelSize"))
            config["pixelSize"] = 1;
        if (!config.isMember("backgroundFilename"))
            config["backgroundFilename"] = "";
        display = std::make_unique<PaintedDisplay>();
        return display->Start(config);
    }

    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    std::vector<uint8_t> channels;
    std::unique_ptr<PaintedDisplay> display = std::make_unique<PaintedDisplay>();
};

std::vector<std::pair<int, int>> Ranges(ChannelOutput& output) {
    std::vector<std::pair<int, int>> ranges;
    output.GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    return ranges;
}

TEST_F(VirtualDisplayBaseTest, ThePreviewIsFittedIntoTheDisplayKeepingItsProportions) {
    struct Case {
        const char* map;
        int width, height;
        float scale;
        int column, row; // where the light at map (0, 0) lands
    } cases[] = {
        // wRatio 1.6 < hRatio 1.7066: fitted by width, 32 rows to spare above and below.
        { "800,600\n0,0,0,3,RGB\n", 1280, 1024, 1.6f, 0, 991 },
        // Twice as wide as needed: fitted by height, centred across.
        { "800,600\n0,0,0,3,RGB\n", 1600, 600, 1.0f, 400, 599 },
        // A light as the first data line is no preview line: not shown, scale 1.0.
        { "# a comment\n\n5,5,0,3,RGB\n0,0,0,3,RGB\n", 1280, 1024, 1.0f, 0, 1023 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        ASSERT_TRUE(Start(c.map, c.width, c.height));
        EXPECT_FLOAT_EQ(display->scale(), c.scale);
        ASSERT_EQ(display->pixels().size(), 1u);
        EXPECT_EQ(display->pixels()[0].screenX, c.column);
        EXPECT_EQ(display->pixels()[0].screenY, c.row);
        EXPECT_EQ(display->pixels()[0].redOffset, (c.row * c.width + c.column) * 3);
    }
}

TEST_F(VirtualDisplayBaseTest, MapLinesBecomeLightsOncePerPositionAndOthersAreLeftOut) {
    ASSERT_TRUE(Start("800,600\n"
                      "10,10,0,3,RGB\n"
                      "10,10,6,3,RGB\n"       // same x, y, z: the first line wins
                      "10,10,2,9,3,GRB\n"     // depth 2: a light of its own
                      "10,10,0,12,3,BGR\n"    // depth 0 again: dropped
                      "1,2,3\n"               // wrong field count
                      "1,2,3,4,5,6,7\n"       // wrong field count
                      "900,10,15,3,RGB\n"     // beyond the preview's right edge
                      "-5,10,18,3,RGB\n"      // left of it
                      "20,20,-3,3,RGB\n"      // before the first channel
                      "30,30,8388606,3,RGB\n" // past the channel buffer
                      "40,40,21,4,RGBW\n"));
    const auto& pixels = display->pixels();
    ASSERT_EQ(pixels.size(), 3u);
    EXPECT_EQ(pixels[0].channel, 0);
    EXPECT_EQ(pixels[1].z, 2);
    EXPECT_EQ(pixels[1].channel, 9);
    EXPECT_EQ(pixels[1].colour, VirtualDisplayColour::GRB);
    EXPECT_EQ(pixels[2].count, 4);
    EXPECT_TRUE(Logged("2 lights lie outside the 800 x 600 display and are not shown\n"));
    EXPECT_TRUE(Logged("2 lights use channels outside the channel buffer and are not shown\n"));
    // From the lowest first channel to the white channel of the RGBW light.
    EXPECT_EQ(Ranges(*display), (std::vector<std::pair<int, int>>{ { 0, 24 } }));
}

TEST_F(VirtualDisplayBaseTest, EachColourRuleReadsItsChannelsAndUncoveredOnesAreBlack) {
    struct Case {
        const char* line; // x is the case's index; y 0
        RGB colour;
    } cases[] = {
        { "0,3,RGB", { 10, 20, 30 } },    { "0,3,RBG", { 10, 30, 20 } },    { "0,3,GRB", { 20, 10, 30 } },
        { "0,3,GBR", { 30, 10, 20 } },    { "0,3,BRG", { 20, 30, 10 } },    { "0,3,BGR", { 30, 20, 10 } },
        { "0,4,RGBW", { 10, 20, 30 } },   { "4,4,RGBW", { 77, 77, 77 } },   { "4,4,GRB", { 77, 77, 77 } },
        { "0,4,GRB", { 20, 10, 30 } },    { "0,1,Red", { 10, 0, 0 } },      { "0,1,Green", { 0, 10, 0 } },
        { "0,1,Blue", { 0, 0, 10 } },     { "0,1,White", { 10, 10, 10 } },  { "0,1,#FF8000", { 255, 128, 0 } },
        { "0,3,#0a0B0c", { 10, 11, 12 } },
        // Not covered by any rule: black, whatever the light before showed.
        { "0,3,Red", { 0, 0, 0 } },       { "0,1,RGB", { 0, 0, 0 } },       { "0,2,RGB", { 0, 0, 0 } },
        { "0,3,rgb", { 0, 0, 0 } },       { "0,3,#GG0000", { 0, 0, 0 } },   { "0,3,#FF80", { 0, 0, 0 } },
    };
    std::string map = "800,600\n";
    for (size_t i = 0; i < std::size(cases); i++)
        map += std::to_string(i * 2) + ",599," + cases[i].line + "\n";
    ASSERT_TRUE(Start(map));
    ASSERT_EQ(display->pixels().size(), std::size(cases));
    // Channels 0-3 hold a colour with white off, 4-7 one with white on.
    const uint8_t values[] = { 10, 20, 30, 0, 77, 20, 10, 77 };
    std::copy(std::begin(values), std::end(values), channels.begin());
    display->DrawPixels(channels.data());
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(display->At(int(i) * 2, 0), cases[i].colour) << cases[i].line;
}

TEST_F(VirtualDisplayBaseTest, TheDisplaysColourOrderPlacesTheBytes) {
    Json::Value config;
    config["colorOrder"] = "GRB";
    ASSERT_TRUE(Start("800,600\n0,599,0,3,RGB\n", 800, 600, config));
    channels[0] = 255;
    display->DrawPixels(channels.data());
    EXPECT_EQ(display->At(0, 0), (RGB{ 0, 255, 0 }));

    PaintedDisplay refused;
    config["colorOrder"] = "XYZ";
    config["type"] = "VirtualDisplay";
    EXPECT_EQ(refused.Init(config), 0);
    EXPECT_TRUE(Logged("Invalid color order 'XYZ' for the virtual display\n"));
}

TEST_F(VirtualDisplayBaseTest, LargerPixelsDrawAPlusThatStopsAtTheDisplaysEdges) {
    struct Case {
        int pixelSize;
        int neighbour; // value of each neighbour of a full-white light
    } cases[] = { { 1, 0 }, { 2, 189 }, { 3, 255 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelSize);
        Json::Value config;
        config["pixelSize"] = c.pixelSize;
        // Map y 5 is display row 4; map (0, 8) is column 0 of row 1.
        ASSERT_TRUE(Start("10,10\n4,5,0,1,White\n0,8,0,1,White\n", 10, 10, config));
        channels[0] = 255;
        display->DrawPixels(channels.data());
        RGB white{ 255, 255, 255 };
        RGB side{ c.neighbour, c.neighbour, c.neighbour };
        EXPECT_EQ(display->At(4, 4), white);
        for (auto [x, y] : { std::pair{ 5, 4 }, { 3, 4 }, { 4, 5 }, { 4, 3 }, { 1, 1 }, { 0, 0 }, { 0, 2 } })
            EXPECT_EQ(display->At(x, y), side) << x << "," << y;
        EXPECT_EQ(display->At(0, 1), white);
        // Left of column 0 would be the last pixel of the row above, or before the buffer.
        EXPECT_EQ(display->At(9, 0), (RGB{ 0, 0, 0 }));
        EXPECT_EQ(display->At(5, 5), (RGB{ 0, 0, 0 }));
        size_t lit = 0;
        for (uint8_t byte : display->displayBuffer())
            lit += byte != 0;
        EXPECT_EQ(lit, c.pixelSize == 1 ? 6u : 27u);
    }
}

TEST_F(VirtualDisplayBaseTest, AnEmptyMapShowsNothingAndNeedsNoChannel) {
    ASSERT_TRUE(Start("800,600\n# nothing placed yet\n"));
    EXPECT_TRUE(display->pixels().empty());
    EXPECT_EQ(Ranges(*display), (std::vector<std::pair<int, int>>{ { 8388608, 0 } }));
}

TEST_F(VirtualDisplayBaseTest, AMissingOrUnreadableMapFailsWithItsPath) {
    std::string path = getNRPMediaDir("/config/virtualdisplaymap");
    Json::Value config;
    config["type"] = "VirtualDisplay";
    ASSERT_TRUE(display->Init(config));
    EXPECT_FALSE(display->InitializePixelMap());
    EXPECT_TRUE(Logged("Error: " + path + " does not exist\n"));
    std::filesystem::create_directories(path);
    EXPECT_FALSE(display->InitializePixelMap());
    EXPECT_TRUE(Logged("Error: unable to open " + path + ": "));
}

TEST_F(VirtualDisplayBaseTest, TheBackgroundIsScaledCentredAndDimmed) {
    Json::Value config;
    config["backgroundFilename"] = "site.png";
    config["backgroundBrightness"] = 50;
    struct Case {
        int width, height; // of the image
        int left, top, right, bottom; // the part of the 80 × 80 display it covers
    } cases[] = {
        // Wide: full width, rows 10 to 69.
        { 40, 30, 0, 10, 79, 69 },
        // Tall: full height, columns 10 to 69, each row starting at column 10.
        { 30, 40, 10, 0, 69, 79 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        WriteImage(getNRPMediaDir("/images/site.png"), c.width, c.height, { 200, 100, 50 }, { 20, 40, 80 });
        ASSERT_TRUE(Start("80,60\n", 80, 80, config));
        RGB top{ 100, 50, 25 };
        RGB bottom{ 10, 20, 40 };
        RGB black{ 0, 0, 0 };
        int middle = (c.top + c.bottom + 1) / 2;
        for (int row = 0; row < 80; row++) {
            for (int column = 0; column < 80; column++) {
                bool inside = column >= c.left && column <= c.right && row >= c.top && row <= c.bottom;
                RGB want = !inside ? black : row < middle ? top : bottom;
                ASSERT_EQ(display->At(column, row), want) << column << "," << row;
            }
        }
    }
}

TEST_F(VirtualDisplayBaseTest, ABackgroundOutsideTheImagesFolderOrUnreadableIsNotDrawn) {
    WriteImage(Path("outside.png"), 8, 8, { 255, 255, 255 }, { 255, 255, 255 });
    std::ofstream(getNRPMediaDir("/images/broken.png")) << "not a picture";
    struct Case {
        std::string name;
        std::string logged;
    } cases[] = {
        { "missing.png", "Background image does not exist: " + getNRPMediaDir("/images/missing.png") + "\n" },
        { "../x.png", "Background image '../x.png' refused: it must name a file in the images folder\n" },
        { Path("outside.png"), "Background image '" + Path("outside.png") + "' refused" },
        { "broken.png", "GraphicsMagick exception reading " + getNRPMediaDir("/images/broken.png") + ": " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value config;
        config["backgroundFilename"] = c.name;
        ASSERT_TRUE(Start("8,8\n", 8, 8, config));
        EXPECT_TRUE(Logged(c.logged));
        for (uint8_t byte : display->displayBuffer())
            ASSERT_EQ(byte, 0);
    }
}

} // namespace
