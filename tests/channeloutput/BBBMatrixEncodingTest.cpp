// Tests of the panel frame encoding: where a pixel's bits land in the word
// stream (plane order, chain order, by-row placement), the interleave
// remapping, the gamma curves, the timing tables and the brightness options
// the PRU build gets, with the dimming file's overrides.

#include "channeloutput/BBBMatrixEncoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "channeloutput/PanelMatrix.h"
#include "support/TestFiles.h"

namespace {

// Words of `frame` that are not zero, as index -> value.
std::vector<std::pair<size_t, uint32_t>> setWords(const std::vector<uint32_t>& frame) {
    // The pairs come out in rising index order, so the expected lists have to be written in that
    // order too.
    std::vector<std::pair<size_t, uint32_t>> set;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] != 0)
            set.emplace_back(i, frame[i]);
    }
    return set;
}

// At depth 8 a gamma of 1.0 leaves the values unchanged, so the bits a test sets in a pixel are
// the bits that have to appear in the planes.
std::array<uint16_t, 256> straightGamma() {
    return MatrixGammaTable(1.0, 8);
}

// Panels of `width` x `height` hung side by side on output 0, chain position i at column i.
struct SmallWall {
    // The pixel buffer is sized after the loop, from the dimensions of the wall with all its
    // panels hung. It holds three bytes a pixel, row by row across the whole wall, and starts
    // black.
    SmallWall(int width, int height, int chain) : panels(width, height) {
        for (int i = 0; i < chain; ++i)
            panels.AddPanel(0, i, 'N', i * width, 0);
        data.assign(size_t(panels.width) * panels.height * 3, 0);
    }
    // Red is the first of the three bytes. On a wall 8 pixels wide, pixel (5, 1) is at (1 * 8 + 5)
    // * 3 = 39.
    void setRed(int x, int y, uint8_t value) { data[(size_t(y) * panels.width + x) * 3] = value; }

    PanelMatrix panels;
    std::vector<uint8_t> data;
};

// r1 on bank 0 bit 0, r2 on bank 0 bit 3; the other colours elsewhere.
const std::vector<OutputPins> RED_PINS = {
    OutputPins{ PanelPin{ 0, 1u }, PanelPin{ 1, 1u << 4 }, PanelPin{ 2, 1u << 5 }, PanelPin{ 0, 1u << 3 },
                PanelPin{ 1, 1u << 6 }, PanelPin{ 2, 1u << 7 } },
};

// Runs one frame through the encoder without interleaving. The bit order says which bit goes out
// at each plane position, and thus where a bit lands in the frame.
std::vector<uint32_t> encode(SmallWall& wall, const FrameGeometry& geometry, const std::vector<int>& bitOrder) {
    PanelFrameEncoder encoder;
    NoInterleaveHandler none;
    std::string why;
    EXPECT_TRUE(encoder.Configure(geometry, none, straightGamma(), bitOrder, why)) << why;
    // The frame is filled with a value that is not zero, so a word that Encode fails to write
    // turns up in setWords as an unexpected entry.
    std::vector<uint32_t> frame(encoder.frameWords(), 0xDEADBEEF);
    encoder.Encode(wall.data.data(), wall.panels, 1, RED_PINS, frame.data());
    return frame;
}

// Two row addresses on a panel 4 high mean that rows 0 and 1 are driven together with rows 2 and
// 3. Each column takes 4 words, so a row takes 16 words with one panel and 32 with a chain of two.
FrameGeometry fourByFour(int chain, bool byRow) {
    FrameGeometry g;
    g.panelWidth = 4;
    g.panelHeight = 4;
    g.rows = 2;
    g.longestChain = chain;
    g.depth = 8;
    g.outputByRow = byRow;
    return g;
}

// Position p of the frame carries bit DEPTH_8_ORDER[p]: the top bit goes first and the lowest
// last, with the others mixed between them. CalcBrightnessFlags is expected to give this same
// order at depth 8.
const std::vector<int> DEPTH_8_ORDER = { 7, 3, 5, 1, 2, 6, 4, 0 };

} // namespace

TEST(BBBMatrixEncodingTest, TheLowestBitOfBothHalvesGoesOutLastInOneWord) {
    // Row 2 is the lower half's row address 0, so both pixels share one word: the pin of r1 gives
    // 1, the pin of r2 gives 8, and together they make 9.
    SmallWall wall(4, 4, 1);
    wall.setRed(0, 0, 1);
    wall.setRed(0, 2, 1);
    std::vector<uint32_t> frame = encode(wall, fourByFour(1, false), DEPTH_8_ORDER);
    ASSERT_EQ(frame.size(), 2u * 16 * 8);
    // Plane position 7 (bit 0) × rows 2 × 16 words a row; r1 | r2.
    EXPECT_EQ(setWords(frame), (std::vector<std::pair<size_t, uint32_t>>{ { 224, 9 } }));
}

TEST(BBBMatrixEncodingTest, ThePanelFarthestFromTheConnectorComesFirstInEachRow) {
    SmallWall wall(4, 4, 2);
    wall.setRed(0, 0, 1);     // chain position 0
    wall.setRed(4 + 1, 1, 1); // chain position 1, column 1 of row address 1
    std::vector<uint32_t> frame = encode(wall, fourByFour(2, false), DEPTH_8_ORDER);
    // Two panels of 4 columns at 4 words each make 32 words a row, and plane position 7 starts at
    // 7 * 2 * 32 = 448. The panel at chain position 1 fills the first 16 words of a row, so the
    // pixel of position 0 is at 448 + 16 = 464 and the other one at 448 + 32 + 4 = 484.
    const size_t row = 32;
    const size_t plane7 = 7 * 2 * row;
    EXPECT_EQ(setWords(frame),
              (std::vector<std::pair<size_t, uint32_t>>{ { plane7 + 16, 1 }, { plane7 + row + 4 * 1, 1 } }));
}

// Here the row address is the outer step and the plane the inner one, the reverse of the other
// layout. Bit 6 of row 0 is at plane position 1, word 16; bit 7 of row 1 comes after all 8 planes
// of row 0, at 8 * 16, plus 4 for column 1, which is 132.
TEST(BBBMatrixEncodingTest, ByRowAllPlanesOfARowAddressFollowEachOther) {
    SmallWall wall(4, 4, 1);
    wall.setRed(0, 0, 64);  // bit 6
    wall.setRed(1, 1, 128); // bit 7, row address 1
    const std::vector<int> order = { 7, 6, 5, 4, 3, 2, 1, 0 };
    std::vector<uint32_t> frame = encode(wall, fourByFour(1, true), order);
    const size_t w = 16;
    EXPECT_EQ(setWords(frame), (std::vector<std::pair<size_t, uint32_t>>{ { w, 1 }, { 1 * 8 * w + 4, 1 } }));
}

TEST(BBBMatrixEncodingTest, EveryColourOfBothHalvesSetsItsOwnPinInItsOwnBank) {
    SmallWall wall(4, 4, 1);
    // The value 0x80 sets bit 7 alone, so a single plane gets any words. Both pixels are in column
    // 1 of row address 0, one in each half, so their six colours have to share the same group of
    // words.
    for (int s = 0; s < 3; ++s) {
        wall.data[3 + s] = 0x80;                 // pixel (1, 0)
        wall.data[(2 * 4 + 1) * 3 + s] = 0x80;   // pixel (1, 2), lower half
    }
    // Within the four words of a column the index is the bank: red is on bank 0 in word 4, green
    // on bank 1 in word 5 and blue on bank 2 in word 6. Word 7 stays zero because no pin is on a
    // fourth bank.
    std::vector<uint32_t> frame = encode(wall, fourByFour(1, false), DEPTH_8_ORDER);
    // Bit 7 goes out first: plane 0, row 0, column 1.
    EXPECT_EQ(setWords(frame), (std::vector<std::pair<size_t, uint32_t>>{
                                   { 4, 1u | 1u << 3 }, { 5, 1u << 4 | 1u << 6 }, { 6, 1u << 5 | 1u << 7 } }));
}

TEST(BBBMatrixEncodingTest, InterleaveTextsChooseTheHandler) {
    struct Case {
        const char* text;
        int interleave;
        InterleaveKind kind;
    };
    // The number is read from the front and the letter after it picks the kind. An unknown letter
    // or none gives Simple, text that does not start with a digit gives 0, and a number that is
    // too large is held at 9999.
    const Case cases[] = {
        { "8z", 8, InterleaveKind::ZigZag },         { "16z", 16, InterleaveKind::ZigZag },
        { "4z", 4, InterleaveKind::ZigZag },         { "8f", 8, InterleaveKind::SimpleFlipped },
        { "16f", 16, InterleaveKind::SimpleFlipped }, { "32f", 32, InterleaveKind::SimpleFlipped },
        { "64f", 64, InterleaveKind::SimpleFlipped }, { "8c", 8, InterleaveKind::ZigZagCluster },
        { "8s", 8, InterleaveKind::StripeCluster },  { "16", 16, InterleaveKind::Simple },
        { "4x", 4, InterleaveKind::Simple },         { "", 0, InterleaveKind::Simple },
        { "z8", 0, InterleaveKind::Simple },         { "99999999999", 9999, InterleaveKind::Simple },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        InterleaveSetting setting = ParseInterleave(c.text);
        EXPECT_EQ(setting.interleave, c.interleave);
        EXPECT_EQ(setting.kind, c.kind);
    }
    // Half panels that are exactly the row addresses need no remapping.
    EXPECT_NE(dynamic_cast<NoInterleaveHandler*>(MakeInterleaveHandler({ 8, InterleaveKind::ZigZag }, 32, 16, 8).get()),
              nullptr);
    // An interleave of 0 also means no remapping, whatever the kind, even though half of this
    // panel has 8 rows for only 4 row addresses.
    EXPECT_NE(dynamic_cast<NoInterleaveHandler*>(MakeInterleaveHandler({ 0, InterleaveKind::ZigZag }, 32, 16, 4).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<ZigZagClusterInterleaveHandler*>(
                  MakeInterleaveHandler({ 8, InterleaveKind::ZigZagCluster }, 32, 16, 4).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<StripeClusterInterleaveHandler*>(
                  MakeInterleaveHandler({ 8, InterleaveKind::StripeCluster }, 32, 16, 4).get()),
              nullptr);
}

TEST(BBBMatrixEncodingTest, HandlersRemapRowsAndColumns) {
    struct Case {
        const char* what;
        InterleaveSetting setting;
        int panelHeight, rows, row, column;
        int mappedRow, mappedColumn;
    };
    // With 4 row addresses each one covers two rows of a half panel, so a row is mapped to its
    // remainder (6 becomes 2) and the columns spread over twice the width. For the simple kind,
    // column 9 is in block 1 and moves up by 8 for that block and by 8 more for a row below 4,
    // giving 25. Zig-zag also reverses a block: at row 0, column 0 becomes 7.
    const Case cases[] = {
        { "simple, row 0", { 8, InterleaveKind::Simple }, 16, 4, 0, 0, 0, 8 },
        { "simple, row 4", { 8, InterleaveKind::Simple }, 16, 4, 4, 0, 0, 0 },
        { "simple, second block", { 8, InterleaveKind::Simple }, 16, 4, 0, 9, 0, 25 },
        { "simple flipped, row 4", { 8, InterleaveKind::SimpleFlipped }, 16, 4, 4, 0, 0, 8 },
        { "simple flipped, row 0", { 8, InterleaveKind::SimpleFlipped }, 16, 4, 0, 0, 0, 0 },
        { "stripe cluster", { 8, InterleaveKind::StripeCluster }, 16, 4, 0, 9, 0, 49 },
        { "stripe cluster, row 6", { 8, InterleaveKind::StripeCluster }, 16, 4, 6, 3, 2, 11 },
        { "zig-zag, reversed half", { 8, InterleaveKind::ZigZag }, 16, 4, 0, 0, 0, 7 },
        { "zig-zag, second half", { 8, InterleaveKind::ZigZag }, 16, 4, 4, 0, 0, 8 },
        { "zig-zag of 4, odd block", { 4, InterleaveKind::ZigZag }, 16, 4, 1, 5, 1, 1 + 4 * (1 + 2) },
        { "zig-zag, two rows", { 8, InterleaveKind::ZigZag }, 16, 2, 0, 1, 0, 6 },
        { "zig-zag cluster, two rows", { 8, InterleaveKind::ZigZagCluster }, 16, 2, 0, 1, 0, 6 + 8 * 8 },
        { "zig-zag cluster, as zig-zag", { 8, InterleaveKind::ZigZagCluster }, 16, 4, 4, 0, 0, 8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto handler = MakeInterleaveHandler(c.setting, 32, c.panelHeight, c.rows);
        int row = c.row;
        int column = c.column;
        handler->mapRow(row);
        // The column mapping gets the row as it was before mapRow. Rows 0 and 4 both map to row 0
        // and could no longer be told apart, yet their columns differ: 8 and 0 for the simple
        // kind.
        handler->mapCol(c.row, column);
        EXPECT_EQ(row, c.mappedRow);
        EXPECT_EQ(column, c.mappedColumn);
    }
}

TEST(BBBMatrixEncodingTest, AnInterleaveThatMapsOffThePanelIsRefusedBeforeAnythingIsWritten) {
    // 16 row addresses on a 16-high panel: the simple handler's columns go negative.
    FrameGeometry geometry;
    geometry.panelWidth = 32;
    geometry.panelHeight = 16;
    geometry.rows = 16;
    auto handler = MakeInterleaveHandler({ 8, InterleaveKind::Simple }, 32, 16, 16);
    PanelFrameEncoder encoder;
    std::string why;
    // The mapping is tested in Configure, which returns false and puts the reason into `why`, so a
    // caller learns of it before there is any frame to encode.
    EXPECT_FALSE(encoder.Configure(geometry, *handler, straightGamma(), DEPTH_8_ORDER, why));
    EXPECT_NE(why.find("outside the panel"), std::string::npos) << why;
    // Rows that do not divide the panel, no chain, and bit orders the frame has no planes for.
    NoInterleaveHandler none;
    struct Case {
        const char* what;
        int rows, chain;
        std::vector<int> order;
    };
    // Each case starts from values that fit, 8 rows and a chain of 1 on a panel 16 high, and
    // breaks one of them. At depth 8 the bits in the order have to lie between 0 and 7.
    const Case cases[] = {
        { "3 rows", 3, 1, DEPTH_8_ORDER },
        { "no chain", 8, 0, DEPTH_8_ORDER },
        { "no planes", 8, 1, {} },
        { "nine planes at depth 8", 8, 1, { 8, 7, 6, 5, 4, 3, 2, 1, 0 } },
        { "a negative bit", 8, 1, { 7, 6, 5, 4, 3, 2, 1, -1 } },
    };
    // No remapping is used here, so a refusal comes from the geometry or the bit order itself. The
    // same encoder is configured again after each refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        geometry.rows = c.rows;
        geometry.longestChain = c.chain;
        EXPECT_FALSE(encoder.Configure(geometry, none, straightGamma(), c.order, why));
    }
}

TEST(BBBMatrixEncodingTest, GammaCurvesAtEachDepth) {
    struct Case {
        double gamma;
        int depth;
        int value;
        uint16_t level;
    };
    // The level is (value / 255) ^ gamma times the highest level, rounded: 128 at gamma 2.2 is
    // 0.2195, which gives 56 of 255 and 899 of 4095. Below depth 8 the scale stays at 8 bits but
    // moves in coarser steps, so at depth 6 the values 2, 3 and 4 all give 4. The gammas 0.0 and
    // 51 are out of range and give the same 56 as 2.2.
    const Case cases[] = {
        { 2.2, 8, 255, 255 }, { 2.2, 8, 128, 56 },  { 2.2, 8, 30, 2 },    { 2.2, 8, 20, 1 },  { 2.2, 8, 10, 0 },
        { 2.2, 8, 0, 0 },     { 2.2, 9, 255, 511 }, { 2.2, 9, 128, 112 }, { 2.2, 10, 255, 1023 },
        { 2.2, 10, 128, 225 }, { 2.2, 11, 128, 449 }, { 2.2, 12, 255, 4095 }, { 2.2, 12, 128, 899 },
        { 2.2, 12, 64, 196 }, { 2.2, 12, 1, 0 },    { 1.0, 6, 2, 4 },     { 1.0, 6, 3, 4 },   { 1.0, 6, 4, 4 },
        { 1.0, 7, 1, 2 },     { 1.0, 8, 1, 1 },     { 0.0, 8, 128, 56 },  { 51, 8, 128, 56 }, { 0.5, 8, 64, 128 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gamma " << c.gamma << " depth " << c.depth << " value " << c.value);
        EXPECT_EQ(MatrixGammaTable(c.gamma, c.depth)[c.value], c.level);
    }
}

TEST(BBBMatrixEncodingTest, TimingTablesGiveTheirKnownEntriesAndInterpolateTheRest) {
    struct Case {
        int selector, outputs, chain;
        uint32_t base;
    };
    // Between two known entries the value moves in a straight line and drops the fraction. For
    // timing 2, a chain of 10 lies halfway between 4 and 16: 4096 + 12288 * 6 / 12 = 10240. Four
    // outputs lie 3/7 of the way from 1 to 8: 1088 + 2120 * 3 / 7 = 1996.
    const Case cases[] = {
        { 2, 1, 1, 1088 },   { 2, 1, 2, 2080 },   { 2, 1, 3, 3120 },   { 2, 1, 4, 4096 },   { 2, 1, 16, 16384 },
        { 2, 8, 1, 3208 },   { 2, 8, 2, 6406 },   { 2, 8, 3, 9608 },   { 2, 8, 4, 13325 },  { 2, 8, 16, 51213 },
        { 1, 1, 1, 839 },    { 1, 1, 2, 1615 },   { 1, 1, 3, 2399 },   { 1, 1, 4, 3184 },   { 1, 1, 16, 12424 },
        { 1, 8, 1, 3208 },   { 1, 8, 4, 13325 },  { 1, 8, 16, 51213 }, { 0, 1, 1, 2661 },   { 0, 1, 2, 5354 },
        { 0, 1, 3, 8047 },   { 0, 1, 4, 10733 },  { 0, 1, 16, 43003 }, { 7, 8, 1, 3216 },   { 7, 8, 2, 6413 },
        { 7, 8, 3, 9616 },   { 7, 8, 4, 13325 },  { 7, 8, 16, 51213 },
        // Between the known entries: along the chain, then across the outputs.
        { 2, 1, 10, 10240 }, { 2, 4, 1, 1996 },   { 1, 8, 10, 32269 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timing " << c.selector << ", " << c.outputs << " x " << c.chain);
        EXPECT_EQ(MatrixTimingBase(c.selector, c.outputs, c.chain), c.base);
    }
    // Rising along every row and column.
    for (int selector : { 0, 1, 2 }) {
        for (int outputs = 1; outputs <= 8; ++outputs) {
            // Each chain length is compared with the one before it, so the loop starts at 2. The
            // step has to be strict, which a flat stretch in the interpolation would fail.
            for (int chain = 2; chain <= 16; ++chain)
                EXPECT_GT(MatrixTimingBase(selector, outputs, chain), MatrixTimingBase(selector, outputs, chain - 1));
        }
    }
}

namespace {

// 96-wide panels on one output, 4 in the chain, timing 2: T = 0x3000.
BrightnessSettings shortPeriod(int brightness, int depth = 8) {
    BrightnessSettings s;
    s.panelWidth = 96;
    s.panelHeight = 16;
    s.rows = 8;
    s.outputs = 1;
    s.longestChain = 4;
    s.timing = 2;
    s.brightness = brightness;
    s.depth = depth;
    return s;
}

} // namespace

TEST(BBBMatrixEncodingTest, AShortPeriodIsRaisedToTheDepthsFloor) {
    std::vector<std::string> options;
    PlaneTiming timing = CalcBrightnessFlags(shortPeriod(10), "", options);
    // At brightness 10 the whole period is lit and no delay is left. Index 0 is the top bit, and
    // each bit below it gets half the time: 17664, 8832, 4416 and so on down to 138.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(timing.onTimes[i], 0x4500u >> i) << i;
        EXPECT_EQ(timing.delays[i], 0u) << i;
    }
    // The times are indexed from the top bit down, but the options follow the sending order. Label
    // 7 is the second plane sent, which carries bit 3, so its time is 17664 >> 4 = 1104.
    EXPECT_EQ(timing.bitOrder, DEPTH_8_ORDER);
    EXPECT_FALSE(timing.stats);
    // Each option carries the on-time of its bit; the labels count down from the depth.
    const std::vector<std::string> expected = {
        "-DBRIGHTNESS8=17664", "-DDELAY8=0", "-DBRIGHTNESS7=1104", "-DDELAY7=0", "-DBRIGHTNESS6=4416",
        "-DDELAY6=0",          "-DBRIGHTNESS5=276", "-DDELAY5=0",  "-DBRIGHTNESS4=552", "-DDELAY4=0",
        "-DBRIGHTNESS3=8832",  "-DDELAY3=0", "-DBRIGHTNESS2=2208", "-DDELAY2=0", "-DBRIGHTNESS1=138", "-DDELAY1=0",
    };
    EXPECT_EQ(options, expected);
}

TEST(BBBMatrixEncodingTest, DelaysFillThePeriodLeftByTheBrightness) {
    struct Case {
        const char* what;
        BrightnessSettings settings;
        uint32_t on, delay;
    };
    BrightnessSettings wide = shortPeriod(5);
    // Twice the width doubles the period: 4096 * 6 = 0x6000, or 24576, which is more than the
    // floor of 17664.
    wide.panelWidth = 192; // T = 0x6000 is above the floor
    // The brightness counts in tenths: 5 lights half of the floored 0x4500, which is 0x2280, and 1
    // lights 17664 / 10 = 1766, or 0x6E6. The delay is then measured against the panel's own
    // 0x3000, not against the floor.
    const Case cases[] = {
        // Floored, and T is above the lit part: the delay keeps the panel's own period.
        { "floored", shortPeriod(5), 0x2280, 0x3000 - 0x2280 },
        { "floored, dim", shortPeriod(1), 0x6E6, 0x3000 - 0x6E6 },
        { "not floored", wide, 0x3000, 0x3000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options;
        PlaneTiming timing = CalcBrightnessFlags(c.settings, "", options);
        // The on-time is read for the top bit and the delay for the lowest one. The delay is
        // expected in full there: it is not halved from plane to plane as the on-time is.
        EXPECT_EQ(timing.onTimes[0], c.on);
        EXPECT_EQ(timing.delays[7], c.delay);
    }
}

TEST(BBBMatrixEncodingTest, TheLightestPlanesAreKeptLongEnoughToShow) {
    std::vector<std::string> options;
    PlaneTiming timing = CalcBrightnessFlags(shortPeriod(1, 12), "", options);
    // G = 0x9000 / 10 = 3686: 3686 >> 11 = 1 becomes 20, 3686 >> 10 = 3 gets 5 more.
    EXPECT_EQ(timing.onTimes[11], 20u);
    // The index counts down from the top bit, so 11 is the lowest of the 12 bits. At index 9 the
    // shift already gives 3686 >> 9 = 7, which is left as it is.
    EXPECT_EQ(timing.onTimes[10], 8u);
    EXPECT_EQ(timing.onTimes[9], 7u);
}

TEST(BBBMatrixEncodingTest, DepthTwelveSendsItsPlanesFromTheTopBitDown) {
    // There is no mixed order for 12 bits; without one no plane would be
    // timed and the panels would stay dark.
    for (bool byRow : { false, true }) {
        // By-row output or not makes no difference at this depth, so both settings have to give
        // the same order and the same options.
        SCOPED_TRACE(byRow);
        BrightnessSettings settings = shortPeriod(10, 12);
        settings.outputByRow = byRow;
        std::vector<std::string> options;
        PlaneTiming timing = CalcBrightnessFlags(settings, "", options);
        EXPECT_EQ(timing.bitOrder, (std::vector<int>{ 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0 }));
        // Each plane has two options, an on-time and a delay, so 12 planes give 24 and the last
        // on-time is at index 22. There 36864 >> 11 is 18, which is raised to the same least time
        // of 20.
        ASSERT_EQ(options.size(), 24u);
        EXPECT_EQ(options[0], "-DBRIGHTNESS12=" + std::to_string(0x9000));
        EXPECT_EQ(options[22], "-DBRIGHTNESS1=20");
    }
}

TEST(BBBMatrixEncodingTest, OutputByRowSendsEveryDepthFromTheTopBitDown) {
    // Depth 12 is left to the test before this one.
    for (int depth = 6; depth <= 11; ++depth) {
        BrightnessSettings settings = shortPeriod(10, depth);
        settings.outputByRow = true;
        std::vector<std::string> options;
        PlaneTiming timing = CalcBrightnessFlags(settings, "", options);
        ASSERT_EQ(timing.bitOrder.size(), size_t(depth));
        for (int p = 0; p < depth; ++p)
            EXPECT_EQ(timing.bitOrder[p], depth - 1 - p);
        // Without by-row output the order may be mixed, so only its length is checked: each depth
        // has to have an order with one entry per bit, or planes would be missing.
        settings.outputByRow = false;
        timing = CalcBrightnessFlags(settings, "", options);
        EXPECT_EQ(timing.bitOrder.size(), size_t(depth));
    }
}

// LoggedTest supplies the path for the dimming file and the log text that the test searches.
class BBBMatrixDimmingTest : public LoggedTest {};

TEST_F(BBBMatrixDimmingTest, TheDimmingFileSetsStatisticsAndThePlanesItLists) {
    // The first line is the statistics switch, and each line that counts after it belongs to the
    // next plane from the top bit down, as an on-time and a delay in hexadecimal. The empty line,
    // "x" and "7" are too short and use up no plane, so "100 20" is for plane 0 and "abc 3F" for
    // plane 1, where the carriage return does no harm.
    const std::string file = Path("ledscape_dimming");
    // Lines shorter than two characters do not count.
    std::ofstream(file) << "01\n"
                           "\n"
                           "x\n"
                           "100 20\n"
                           "abc 3F\r\n"
                           "nonsense\n"
                           "7\n"
                           "77\n"
                           "1 1\n1 2\n1 3\n1 4\n1 5\n"
                           "FFFF FFFF\n";
    std::vector<std::string> options;
    PlaneTiming timing = CalcBrightnessFlags(shortPeriod(10), file, options);
    EXPECT_TRUE(timing.stats);
    EXPECT_EQ(timing.onTimes[0], 0x100u);
    EXPECT_EQ(timing.delays[0], 0x20u);
    EXPECT_EQ(timing.onTimes[1], 0xABCu);
    EXPECT_EQ(timing.delays[1], 0x3Fu);
    // A line without two numbers leaves its plane as computed.
    EXPECT_EQ(timing.onTimes[2], 0x4500u >> 2);
    // "nonsense" and "77" are long enough to count, so they use up planes 2 and 3, and "1 1" is
    // the line for plane 4. That puts "1 5" at plane 8, the tenth line read.
    EXPECT_EQ(timing.onTimes[3], 0x4500u >> 3);
    // Ten lines are read at most: the last one is not.
    EXPECT_EQ(timing.onTimes[8], 1u);
    EXPECT_EQ(timing.delays[8], 5u);
    // The options carry the file's values in decimal, 0x100 as 256 and 0x20 as 32, so the
    // overrides reach the PRU build and not just the returned timing.
    EXPECT_EQ(options[0], "-DBRIGHTNESS8=256");
    EXPECT_EQ(options[1], "-DDELAY8=32");
    std::string log = LogText();
    EXPECT_NE(log.find("nonsense"), std::string::npos) << log;

    // Truncating leaves "00" as the only line. The stream closes at the end of the statement, so
    // the next call reads the new content.
    std::ofstream(file, std::ios::trunc) << "00\n";
    EXPECT_FALSE(CalcBrightnessFlags(shortPeriod(10), file, options).stats);
}
