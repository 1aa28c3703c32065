// Tests of the panel wall layout: where each panel's pixels land in the
// matrix for every orientation, inversion and colour order, the limits on
// panels and outputs, the identification pattern and numbers drawn through a
// panel's map (against ASCII pictures), and sub-matrix compositing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PanelMatrix.h"
#include "support/TestFiles.h"

namespace {

using Picture = std::vector<std::string>;

// One letter per pixel of RGB channel data: '.' black, R G B, Y(ellow)
// C(yan) M(agenta), W(hite); '?' for a pixel holding anything but 0 and 255.
Picture render(const std::vector<unsigned char>& data, int width, int height) {
    Picture picture;
    for (int row = 0; row < height; ++row) {
        std::string line;
        for (int col = 0; col < width; ++col) {
            const unsigned char* rgb = &data[3 * static_cast<size_t>(row * width + col)];
            if (std::any_of(rgb, rgb + 3, [](unsigned char v) { return v != 0 && v != 255; })) {
                line += '?';
                continue;
            }
            static const char LETTERS[] = ".BGCRMYW";
            line += LETTERS[(rgb[0] ? 4 : 0) | (rgb[1] ? 2 : 0) | (rgb[2] ? 1 : 0)];
        }
        picture.push_back(line);
    }
    return picture;
}

// Channel data of the matrix before drawing: a value no drawing writes.
std::vector<unsigned char> untouched(const PanelMatrix& matrix) {
    return std::vector<unsigned char>(static_cast<size_t>(matrix.width) * matrix.height * 3, 0x11);
}

// The matrix pixel native pixel (c, r) of a panel shows, from its red slot.
int matrixPixel(const PanelMatrix& matrix, const LEDPanel& panel, int c, int r) {
    return panel.pixelMap[3 * static_cast<size_t>(r * matrix.panelWidth + c)] / 3;
}

class PanelMatrixTest : public LoggedTest {};

TEST_F(PanelMatrixTest, EachOrientationPlacesNativePixelsWhereThePanelHangs) {
    struct Case {
        char orientation;
        bool inverted;
        int matrixWidth, matrixHeight;
        int c, r;        // native pixel
        int col, row;    // where it lands on the matrix
    };
    const Case cases[] = {
        { 'N', false, 32, 16, 0, 0, 0, 0 },    { 'N', false, 32, 16, 31, 15, 31, 15 },
        { 'N', false, 32, 16, 5, 2, 5, 2 },    { 'U', false, 32, 16, 0, 0, 31, 15 },
        { 'U', false, 32, 16, 31, 15, 0, 0 },  { 'U', false, 32, 16, 5, 2, 26, 13 },
        { 'L', false, 16, 32, 0, 0, 0, 31 },   { 'L', false, 16, 32, 31, 15, 15, 0 },
        { 'L', false, 16, 32, 5, 2, 2, 26 },   { 'R', false, 16, 32, 0, 0, 15, 0 },
        { 'R', false, 16, 32, 31, 15, 0, 31 }, { 'R', false, 16, 32, 5, 2, 13, 5 },
        // Inverted data counts matrix rows from the bottom of the channel data.
        { 'N', true, 32, 16, 0, 0, 0, 15 },    { 'U', true, 32, 16, 0, 0, 31, 0 },
        { 'L', true, 16, 32, 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("orientation ") + c.orientation + (c.inverted ? " inverted" : "") + " native " +
                     std::to_string(c.c) + "," + std::to_string(c.r));
        PanelMatrix matrix(32, 16, c.inverted);
        ASSERT_EQ(matrix.AddPanel(0, 0, c.orientation, 0, 0, kColorOrderRGB), 1);
        EXPECT_EQ(matrix.width, c.matrixWidth);
        EXPECT_EQ(matrix.height, c.matrixHeight);
        ASSERT_EQ(matrix.panels.size(), 1u);
        const LEDPanel& panel = matrix.panels[0];
        EXPECT_EQ(panel.width, c.matrixWidth);
        EXPECT_EQ(panel.height, c.matrixHeight);
        ASSERT_EQ(panel.pixelMap.size(), 32u * 16 * 3);
        int expected = c.row * c.matrixWidth + c.col;
        int base = 3 * (c.r * 32 + c.c);
        EXPECT_EQ(panel.pixelMap[base], 3 * expected);
        EXPECT_EQ(panel.pixelMap[base + 1], 3 * expected + 1);
        EXPECT_EQ(panel.pixelMap[base + 2], 3 * expected + 2);

        // A panel that fills the matrix reads every channel exactly once.
        std::vector<int> sorted = panel.pixelMap;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i)
            ASSERT_EQ(sorted[i], static_cast<int>(i));
    }
}

TEST_F(PanelMatrixTest, ColourOrderChoosesWhichChannelOfThePixelEachInputReads) {
    struct Case {
        NRPColorOrder order;
        int slots[3];
    };
    const Case cases[] = {
        { kColorOrderRGB, { 0, 1, 2 } }, { kColorOrderRBG, { 0, 2, 1 } }, { kColorOrderGRB, { 1, 0, 2 } },
        { kColorOrderGBR, { 1, 2, 0 } }, { kColorOrderBRG, { 2, 0, 1 } }, { kColorOrderBGR, { 2, 1, 0 } },
        // Not a panel order: read as RGB.
        { kColorOrderW, { 0, 1, 2 } },   { static_cast<NRPColorOrder>(7), { 0, 1, 2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.order));
        PanelMatrix matrix(4, 2);
        ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0, c.order), 1);
        const std::vector<int>& map = matrix.panels[0].pixelMap;
        int p = 5; // native (1, 1)
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(map[3 * p + s], 3 * p + c.slots[s]) << "slot " << s;
    }
}

TEST_F(PanelMatrixTest, EarlierPanelsAreRemappedWhenTheMatrixGrows) {
    PanelMatrix matrix(32, 16);
    ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0), 1);
    EXPECT_EQ(matrixPixel(matrix, matrix.panels[0], 0, 1), 32);
    ASSERT_EQ(matrix.AddPanel(0, 1, 'N', 32, 0), 1);
    ASSERT_EQ(matrix.AddPanel(1, 0, 'R', 0, 16), 1);
    EXPECT_EQ(matrix.width, 64);
    EXPECT_EQ(matrix.height, 48);
    EXPECT_EQ(matrixPixel(matrix, matrix.panels[0], 0, 1), 64);
    EXPECT_EQ(matrixPixel(matrix, matrix.panels[1], 0, 0), 32);
    EXPECT_EQ(matrixPixel(matrix, matrix.panels[2], 0, 0), 16 * 64 + 15);
    // Inside the matrix as it is: the others keep their maps.
    ASSERT_EQ(matrix.AddPanel(1, 1, 'U', 32, 16), 1);
    EXPECT_EQ(matrix.width, 64);
    EXPECT_EQ(matrix.height, 48);
    EXPECT_EQ(matrixPixel(matrix, matrix.panels[3], 0, 0), 31 * 64 + 63);
    EXPECT_EQ(matrixPixel(matrix, matrix.panels[0], 0, 1), 64);
    EXPECT_EQ(matrix.outputPanels[0], (std::vector<int>{ 0, 1 }));
    EXPECT_EQ(matrix.outputPanels[1], (std::vector<int>{ 2, 3 }));
    EXPECT_EQ(matrix.panelCount, 4);
}

TEST_F(PanelMatrixTest, PanelsPastTheLimitsAreDroppedButStillGrowTheMatrix) {
    PanelMatrix perOutput(4, 2);
    for (int chain = 0; chain < PanelMatrix::MAX_PANELS_PER_OUTPUT; ++chain)
        ASSERT_EQ(perOutput.AddPanel(3, chain, 'N', 4 * chain, 0), 1);
    EXPECT_EQ(perOutput.AddPanel(3, 0, 'N', 0, 10), 1);
    EXPECT_EQ(perOutput.panelCount, PanelMatrix::MAX_PANELS_PER_OUTPUT);
    EXPECT_EQ(perOutput.outputPanels[3].size(), size_t(PanelMatrix::MAX_PANELS_PER_OUTPUT));
    EXPECT_EQ(perOutput.height, 12);
    // The other panels' maps already use the grown matrix.
    EXPECT_EQ(matrixPixel(perOutput, perOutput.panels[0], 0, 1), 96);

    PanelMatrix wall(4, 2);
    for (int output = 0; output < PanelMatrix::MAX_OUTPUTS; ++output) {
        for (int chain = 0; chain < PanelMatrix::MAX_PANELS_PER_OUTPUT; ++chain)
            ASSERT_EQ(wall.AddPanel(output, chain, 'N', 4 * chain, 2 * output), 1);
    }
    EXPECT_EQ(wall.panelCount, PanelMatrix::MAX_PANELS);
    EXPECT_EQ(wall.AddPanel(0, 0, 'N', 200, 0), 1);
    EXPECT_EQ(wall.panelCount, PanelMatrix::MAX_PANELS);
    EXPECT_EQ(wall.width, 204);
    EXPECT_TRUE(LogText().empty()) << LogText();
}

TEST_F(PanelMatrixTest, PanelsThatCannotBePlacedAreRefusedWithAnErrorAndChangeNothing) {
    struct Case {
        int output, chain;
        char orientation;
        int x, y;
        const char* error;
    };
    const Case cases[] = {
        { 0, 0, 'n', 0, 0, "Invalid orientation 'n'" },
        { 0, 0, 'X', 0, 0, "Invalid orientation 'X'" },
        { -1, 0, 'N', 0, 0, "Panel on output -1, chain 0 refused" },
        { 16, 0, 'N', 0, 0, "Panel on output 16, chain 0 refused" },
        { 0, -1, 'N', 0, 0, "Panel on output 0, chain -1 refused" },
        { 0, 24, 'N', 0, 0, "Panel on output 0, chain 24 refused" },
        { 0, 1, 'N', -32, 0, "Panel at -32x0 refused" },
        { 0, 1, 'L', 0, -1, "Panel at 0x-1 refused" },
        // Far past the channel buffer, and past the largest int.
        { 0, 1, 'N', 3000, 3000, "Panel at 3000x3000 refused" },
        { 0, 1, 'N', 2147483647, 0, "Panel at 2147483647x0 refused" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        size_t before = LogMessages().size();
        PanelMatrix matrix(32, 16);
        ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0), 1);
        EXPECT_EQ(matrix.AddPanel(c.output, c.chain, c.orientation, c.x, c.y), 0);
        EXPECT_EQ(matrix.width, 32);
        EXPECT_EQ(matrix.height, 16);
        EXPECT_EQ(matrix.panelCount, 1);
        std::vector<std::string> messages = LogMessages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_NE(messages.back().find(c.error), std::string::npos) << messages.back();
    }
}

TEST_F(PanelMatrixTest, PanelTextsGiveFiveFields) {
    PanelMatrix matrix(32, 16);
    EXPECT_EQ(matrix.ConfigurePanels("0:0:N:0:0|1:2:L:32:0|0:1::0:16|x:y:Upside:z:w"), 1);
    ASSERT_EQ(matrix.panelCount, 4);
    const LEDPanel& turned = matrix.panels[1];
    EXPECT_EQ(turned.output, 1);
    EXPECT_EQ(turned.chain, 2);
    EXPECT_EQ(turned.orientation, 'L');
    EXPECT_EQ(turned.xOffset, 32);
    EXPECT_EQ(matrix.panels[2].orientation, 'N'); // empty field
    // Numbers that are not numbers count as 0; the orientation is its first letter.
    EXPECT_EQ(matrix.panels[3].output, 0);
    EXPECT_EQ(matrix.panels[3].orientation, 'U');
    EXPECT_EQ(matrix.panels[3].yOffset, 0);
    EXPECT_EQ(matrix.width, 48);
    EXPECT_EQ(matrix.height, 32);

    EXPECT_EQ(matrix.ConfigurePanels(""), 1);
    EXPECT_EQ(matrix.panelCount, 4);

    // A bad piece fails the whole text; the good ones are still added.
    EXPECT_EQ(matrix.ConfigurePanels("0:0:N:0|2:0:N:0:0|2:1:N:32:0:0|2:1:Q:32:0"), 0);
    EXPECT_EQ(matrix.panelCount, 5);
    std::string log = LogText();
    EXPECT_NE(log.find("Invalid Panel Config: '0:0:N:0'"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid Panel Config: '2:1:N:32:0:0'"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid orientation 'Q'"), std::string::npos) << log;
}

TEST_F(PanelMatrixTest, TestPatternAtCycleZeroIdentifiesThePanelsCornersAndMiddle) {
    PanelMatrix matrix(32, 16);
    ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0), 1);
    std::vector<unsigned char> data = untouched(matrix);
    matrix.panels[0].drawTestPattern(data.data(), 0, 1);
    const Picture expected = {
        "WWBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
        "G.YY...........................R",
        "G...YY.........................R",
        "G.....YY.......................R",
        "G.......YY.....................R",
        "G.........YY...................R",
        "G...........YYWWWW.............R",
        "G.............WWWW.............R",
        "G.............WWWW.............R",
        "G...........CCWWWW.............R",
        "G.........CC...................R",
        "G.......CC.....................R",
        "G.....CC.......................R",
        "G...CC.........................R",
        "G.CC...........................R",
        "CCBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
    };
    EXPECT_EQ(render(data, 32, 16), expected);
}

TEST_F(PanelMatrixTest, TestPatternColoursStepWithTheCycle) {
    struct Case {
        int cycle;
        char top, left, right;
    };
    // A negative remainder behaves like 2.
    const Case cases[] = { { 0, 'B', 'G', 'R' },  { 1, 'G', 'R', 'B' },  { 2, 'R', 'B', 'G' },  { 3, 'B', 'G', 'R' },
                           { -1, 'R', 'B', 'G' }, { -2, 'R', 'B', 'G' }, { -3, 'B', 'G', 'R' }, { 7, 'G', 'R', 'B' } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycle);
        PanelMatrix matrix(32, 16);
        ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0), 1);
        std::vector<unsigned char> data = untouched(matrix);
        matrix.panels[0].drawTestPattern(data.data(), c.cycle, 0);
        Picture picture = render(data, 32, 16);
        EXPECT_EQ(picture[0][20], c.top);
        EXPECT_EQ(picture[15][20], c.top);
        EXPECT_EQ(picture[10][0], c.left);
        EXPECT_EQ(picture[10][31], c.right);
    }
}

TEST_F(PanelMatrixTest, TestPatternIsDrawnThroughATurnedPanelsMapAndColourOrder) {
    // An 8x4 panel facing right, GRB: the matrix is 4 wide and 8 high, the
    // panel's native columns run down it, and what the panel shows red sits
    // in the green channel.
    PanelMatrix matrix(8, 4);
    ASSERT_EQ(matrix.AddPanel(0, 0, 'R', 0, 0, kColorOrderGRB), 1);
    std::vector<unsigned char> data = untouched(matrix);
    matrix.panels[0].drawTestPattern(data.data(), 1, 0);
    // Natively (cycle 1): YYGGGGGG / R.YY...B / R.WWWW.B / CCWWWWGG
    const Picture expected = { "MGGY", "M..Y", "WWYR", "WWYR", "WW.R", "WW.R", "R..R", "RBBR" };
    EXPECT_EQ(render(data, 4, 8), expected);
}

TEST_F(PanelMatrixTest, TestPatternLeavesAnOddLastRowAndDrawsNothingOnOneRowPanels) {
    PanelMatrix odd(4, 3);
    ASSERT_EQ(odd.AddPanel(0, 0, 'N', 0, 0), 1);
    std::vector<unsigned char> data = untouched(odd);
    odd.panels[0].drawTestPattern(data.data(), 0, 0);
    EXPECT_EQ(render(data, 4, 3), (Picture{ "WWBB", "WWWW", "????" }));

    PanelMatrix flat(4, 1);
    ASSERT_EQ(flat.AddPanel(0, 0, 'N', 0, 0), 1);
    data = untouched(flat);
    flat.panels[0].drawTestPattern(data.data(), 0, 0);
    EXPECT_EQ(render(data, 4, 1), (Picture{ "????" }));
}

TEST_F(PanelMatrixTest, NumbersAreDrawnInWhiteGlyphsOverWhatIsThere) {
    struct Case {
        int number, x, y;
        Picture expected;
    };
    const Case cases[] = {
        { 7, 1, 1, { "????????????????", "?WWW????????????", "???W????????????", "???W????????????",
                     "???W????????????", "???W????????????", "????????????????", "????????????????" } },
        // Tens and units four columns apart.
        { 20, 1, 1, { "????????????????", "?WWW?WWW????????", "???W?W?W????????", "?WWW?W?W????????",
                      "?W???W?W????????", "?WWW?WWW????????", "????????????????", "????????????????" } },
        // A one is one column wide; the units follow two columns on.
        { 14, 0, 0, { "W?W?W???????????", "W?W?W???????????", "W?WWW???????????", "W???W???????????",
                      "W???W???????????", "????????????????", "????????????????", "????????????????" } },
        { 29, 9, 2, { "????????????????", "????????????????", "?????????WWW?WWW", "???????????W?W?W",
                      "?????????WWW?WWW", "?????????W?????W", "?????????WWW?WWW", "????????????????" } },
        // Past the right edge a glyph runs on at the left of the next row.
        { 8, 14, 0, { "??????????????WW", "W?????????????W?", "W?????????????WW", "W?????????????W?",
                      "W?????????????WW", "W???????????????", "????????????????", "????????????????" } },
        // Past the last row it is cut off.
        { 3, 0, 5, { "????????????????", "????????????????", "????????????????", "????????????????",
                     "????????????????", "WWW?????????????", "??W?????????????", "WWW?????????????" } },
        // Only 0 to 29 are drawn.
        { 30, 0, 0, Picture(8, "????????????????") },
        { -1, 0, 0, Picture(8, "????????????????") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        PanelMatrix matrix(16, 8);
        ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0), 1);
        std::vector<unsigned char> data = untouched(matrix);
        matrix.panels[0].drawNumber(c.number, c.x, c.y, data.data());
        EXPECT_EQ(render(data, 16, 8), c.expected);
    }
}

TEST_F(PanelMatrixTest, EveryDigitHasItsGlyph) {
    const Picture glyphs[10] = {
        { "WWW", "W?W", "W?W", "W?W", "WWW" }, { "W??", "W??", "W??", "W??", "W??" },
        { "WWW", "??W", "WWW", "W??", "WWW" }, { "WWW", "??W", "WWW", "??W", "WWW" },
        { "W?W", "W?W", "WWW", "??W", "??W" }, { "WWW", "W??", "WWW", "??W", "WWW" },
        { "WWW", "W??", "WWW", "W?W", "WWW" }, { "WWW", "??W", "??W", "??W", "??W" },
        { "WWW", "W?W", "WWW", "W?W", "WWW" }, { "WWW", "W?W", "WWW", "??W", "WWW" },
    };
    for (int digit = 0; digit < 10; ++digit) {
        SCOPED_TRACE(digit);
        PanelMatrix matrix(3, 5);
        ASSERT_EQ(matrix.AddPanel(0, 0, 'N', 0, 0), 1);
        std::vector<unsigned char> data = untouched(matrix);
        matrix.panels[0].drawNumber(digit, 0, 0, data.data());
        EXPECT_EQ(render(data, 3, 5), glyphs[digit]);
    }
}

class SubMatrixTest : public LoggedTest {
protected:
    // The whole channel buffer, as the output thread hands it over.
    std::vector<unsigned char> channels = std::vector<unsigned char>(NRPD_MAX_CHANNELS + 8);

    void fill(int first, int count, unsigned char value) { std::fill_n(&channels[first], count, value); }
};

TEST_F(SubMatrixTest, ActiveSubMatricesAreCopiedOverTheMatrixInOrder) {
    // A 4x3 matrix at channel 100; its enable channels follow it at 136.
    Matrix matrix(100, 4, 3);
    EXPECT_EQ(matrix.enableChannel, 136);
    fill(100, 36, 1);
    fill(1000, 6, 2); // 2x1, always on, at (1, 0)
    fill(2000, 6, 3); // 1x2, on while channel 137 is set, at (3, 1)
    fill(3000, 6, 4); // 2x1, always on, at (2, 0): over the first
    ASSERT_TRUE(matrix.AddSubMatrix(true, 1000, 2, 1, 1, 0));
    ASSERT_TRUE(matrix.AddSubMatrix(false, 2000, 1, 2, 3, 1));
    ASSERT_TRUE(matrix.AddSubMatrix(true, 3000, 2, 1, 2, 0));

    auto pixels = [&] {
        std::string text;
        for (int p = 0; p < 12; ++p)
            text += static_cast<char>('0' + channels[100 + 3 * p]);
        return text;
    };
    matrix.OverlaySubMatrices(channels.data());
    EXPECT_EQ(pixels(), "1244" "1111" "1111");

    channels[137] = 1;
    fill(100, 36, 1);
    matrix.OverlaySubMatrices(channels.data());
    EXPECT_EQ(pixels(), "1244" "1113" "1113");
}

TEST_F(SubMatrixTest, TheChannelsCompositingReadsAreReported) {
    // Without them the frame reader would leave sub-matrix data and enable
    // channels unread.
    Matrix matrix(100, 4, 3); // enable channels from 136
    ASSERT_TRUE(matrix.AddSubMatrix(true, 1000, 2, 1, 1, 0));
    ASSERT_TRUE(matrix.AddSubMatrix(false, 2000, 1, 2, 3, 1));
    std::vector<std::pair<int, int>> ranges;
    matrix.GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 1000, 1005 }, { 2000, 2005 }, { 137, 137 } }));

    // An enable channel past the channel buffer is never asked for.
    Matrix last(NRPD_MAX_CHANNELS - 12, 2, 2);
    ASSERT_TRUE(last.AddSubMatrix(false, 0, 1, 1, 0, 0));
    ranges.clear();
    last.GetRequiredChannelRanges([&](int first, int lastChannel) { ranges.emplace_back(first, lastChannel); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 0, 2 } }));
}

TEST_F(SubMatrixTest, SubMatricesReadTheFrameAsItWasBeforeCompositing) {
    // The second sub-matrix takes its data from the matrix pixel the first
    // one covers: it gets the pixel's value before the first was applied.
    Matrix matrix(0, 4, 1);
    fill(0, 12, 5);
    fill(100, 3, 6);
    ASSERT_TRUE(matrix.AddSubMatrix(true, 100, 1, 1, 0, 0));
    ASSERT_TRUE(matrix.AddSubMatrix(true, 0, 1, 1, 3, 0));
    channels[0] = 9;
    matrix.OverlaySubMatrices(channels.data());
    EXPECT_EQ(channels[0], 6);
    EXPECT_EQ(channels[9], 9);
}

TEST_F(SubMatrixTest, WithoutSubMatricesTheFrameIsLeftAlone) {
    Matrix matrix(0, 2, 2);
    fill(0, 12, 7);
    matrix.OverlaySubMatrices(channels.data());
    EXPECT_TRUE(std::all_of(channels.begin(), channels.begin() + 12, [](unsigned char v) { return v == 7; }));
}

TEST_F(SubMatrixTest, RectanglesOutsideTheMatrixOrTheChannelsAreRefused) {
    struct Case {
        int start, width, height, x, y;
    };
    const Case cases[] = {
        { 0, 5, 1, 0, 0 },  { 0, 1, 4, 0, 0 },          { 0, 2, 2, 3, 0 },
        { 0, 2, 2, 0, 2 },  { 0, 1, 1, -1, 0 },         { 0, 1, 1, 0, -1 },
        { 0, 0, 1, 0, 0 },  { 0, 1, -1, 0, 0 },         { -3, 1, 1, 0, 0 },
        { NRPD_MAX_CHANNELS - 5, 2, 1, 0, 0 },
    };
    Matrix matrix(0, 4, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "+" + std::to_string(c.x) + "+" +
                     std::to_string(c.y) + " @ " + std::to_string(c.start));
        size_t before = LogMessages().size();
        EXPECT_FALSE(matrix.AddSubMatrix(true, c.start, c.width, c.height, c.x, c.y));
        std::vector<std::string> messages = LogMessages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_NE(messages.back().find("refused"), std::string::npos) << messages.back();
    }
    // Nothing refused was kept: the frame is untouched.
    fill(0, 36, 8);
    matrix.OverlaySubMatrices(channels.data());
    EXPECT_TRUE(std::all_of(channels.begin(), channels.begin() + 36, [](unsigned char v) { return v == 8; }));
    EXPECT_TRUE(matrix.AddSubMatrix(true, NRPD_MAX_CHANNELS - 6, 2, 1, 2, 2));
}

} // namespace
