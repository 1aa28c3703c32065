// Effect modes 40 to 79 of the WLED engine and their shared drawing
// routines, drawn on a test clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "overlays/WLEDFixture.h"

namespace {

using wledtest::WLEDFixture;

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF;

class WLEDModes40to79Test : public WLEDFixture {
protected:
    // Random draws repeat from run to run.
    void SetUp() override { rand16seed = 1234; }

    // A strip of `length` pixels in `mode`, its colours faded in and drawn
    // as given (no gamma), not yet drawn.
    WS2812FX& start(int length, uint8_t mode, uint8_t speed, uint8_t intensity, uint8_t palette = 0,
                    uint32_t c1 = RED, uint32_t c2 = BLACK, uint32_t c3 = BLACK) {
        makeStrip(length);
        fx->gammaForColours = false;
        configure(mode, speed, intensity, palette, c1, c2, c3);
        finishTransitions();
        return *fx;
    }

    // Draws one frame at engine time `t` (T of the modes), however soon the
    // mode asked to be called again.
    void drawAt(uint32_t t) {
        fx->clockOffset = t - (now + 16);
        drawFrame();
    }

    // Draws one frame `stepMs` after the last.
    void drawNext(uint32_t stepMs = 23) {
        fx->trigger();
        service(1, stepMs);
    }

    // The delay the mode returned at its last call.
    uint32_t lastDelay() const { return fx->runtimes[0].dueAt - now; }

    WS2812FX::SegmentRuntime& runtime() { return fx->runtimes[0]; }

    // Palette colour at `index` as the modes look it up, for segment 0.
    uint32_t paletteColour(uint8_t index, bool mapped = false, bool wrap = true, uint8_t slot = 255) {
        fx->setPixelSegment(0);
        uint32_t c = fx->color_from_palette(index, mapped, wrap, slot);
        fx->setPixelSegment(WS2812FX::MAX_SEGMENTS);
        return c;
    }

    // Strip positions holding exactly `colour`.
    std::set<int> positionsOf(uint32_t colour) {
        std::set<int> out;
        std::vector<uint32_t> all = pixels();
        for (size_t k = 0; k < all.size(); k++)
            if (all[k] == colour)
                out.insert(int(k));
        return out;
    }

    static constexpr uint32_t BLACK = 0;
};

std::set<int> range(int from, int to) {
    std::set<int> out;
    for (int i = from; i <= to; i++)
        out.insert(i);
    return out;
}

// ---- Safety on every mode -------------------------------------------------------

constexpr uint8_t FIRST_MODE = 40, LAST_MODE = 79;
// A colour no mode draws with in these runs: strip pixels outside the segment
// hold it and must keep it.
constexpr uint32_t FENCE = 0x123456;

// A segment of `length` pixels with two fenced pixels on each side.
void fenceSegment(WS2812FX& fx, int length) {
    fx.setSegment(0, 2, uint16_t(2 + length));
    for (int k : { 0, 1, length + 2, length + 3 })
        fx.setPixelColor(k, FENCE);
}

// Every length from 1 to 4 pixels (and 7) as the modes see it, at each
// corner: the shared sweep reaches some of these lengths only through
// grouping or mirroring.
TEST_F(WLEDModes40to79Test, EveryModeStaysInsideItsSegmentAtTheCorners) {
    struct Corner {
        uint8_t speed, intensity;
    };
    const Corner corners[] = { { 0, 0 }, { 0, 255 }, { 255, 0 }, { 255, 255 }, { 128, 128 } };
    for (int length : { 1, 2, 3, 4, 7 }) {
        for (uint8_t mode = FIRST_MODE; mode <= LAST_MODE; mode++) {
            for (const Corner& corner : corners) {
                for (uint8_t palette : { 0, 11 }) {
                    SCOPED_TRACE(testing::Message() << "length " << length << " mode " << int(mode) << " speed "
                                                    << int(corner.speed) << " intensity " << int(corner.intensity)
                                                    << " palette " << int(palette));
                    start(length + 4, mode, corner.speed, corner.intensity, palette, RED, 0x00FF80, BLUE);
                    fenceSegment(*fx, length);
                    for (int call = 0; call < 40; call++) {
                        // Irregular steps reach new cycles of slow and fast modes alike.
                        drawNext(call % 7 == 0 ? 700 : 16 + call);
                        EXPECT_GT(lastDelay(), 0u);
                    }
                    std::vector<uint32_t> all = pixels();
                    for (int k : { 0, 1, length + 2, length + 3 })
                        ASSERT_EQ(all[size_t(k)], FENCE) << "strip position " << k;
                }
            }
        }
    }
}

// Modes that keep data draw as Solid (colour 1, Solid's delay) while the
// engine has no room for it, and take up their own drawing once it has.
TEST_F(WLEDModes40to79Test, ARefusedDataBlockDrawsSolid) {
    for (uint8_t mode : { 59, 62, 66, 74, 76, 77, 79 }) {
        SCOPED_TRACE(testing::Message() << "mode " << int(mode));
        start(3, mode, 255, 255, 11, RED, GREEN, BLUE);
        fx->usedDataBytes = WS2812FX::MAX_DATA_BYTES;
        drawNext(700);
        EXPECT_EQ(pixels(), std::vector<uint32_t>(3, RED));
        EXPECT_EQ(lastDelay(), 500u);
        EXPECT_EQ(runtime().data, nullptr);

        fx->usedDataBytes = 0;
        drawNext(700);
        EXPECT_NE(runtime().data, nullptr);
        EXPECT_EQ(lastDelay(), 23u);
    }
}

// ---- Bases -----------------------------------------------------------------------

TEST_F(WLEDModes40to79Test, ScannerDrawsThePixelsItPassedAndTurnsAtTheEnd) {
    // Speed 0: the phase is 8 × T, the index 10 × phase / 65536.
    struct Step {
        uint32_t t;
        std::set<int> drawn, second;
    };
    const Step steps[] = {
        { 100, {}, {} },                      // index 0
        { 4200, range(5, 9), range(0, 4) },   // index 5: down from the far end
        { 6600, range(2, 4), range(5, 7) },   // index 8
        { 8400, {}, {} },                     // index 0: wrapped, so it turns
        { 9200, { 0 }, { 9 } },               // index 1: now up from the start
    };
    for (uint8_t mode : { 40, 60 }) {
        SCOPED_TRACE(testing::Message() << "mode " << int(mode));
        start(10, mode, 0, 0, 0, RED, BLACK, GREEN);
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "at " << step.t);
            drawAt(step.t);
            EXPECT_EQ(positionsOf(RED), step.drawn);
            EXPECT_EQ(positionsOf(GREEN), mode == 60 ? step.second : std::set<int>{});
        }
    }
}

TEST_F(WLEDModes40to79Test, GradientsFadeFromTheHeadToColourTwo) {
    // On the first call the head is at 0; intensity 8: loading fades over 8
    // pixels behind the head, the gradient over 4 to both sides round the ends.
    struct Case {
        uint8_t mode;
        std::vector<uint8_t> amounts;
    };
    const Case cases[] = {
        { 46, { 0, 63, 127, 191, 255, 255, 255, 191, 127, 63 } },
        { 47, { 0, 255, 255, 223, 191, 159, 127, 95, 63, 31 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode));
        start(10, c.mode, 128, 8, 0, RED, BLUE);
        drawNext();
        std::vector<uint32_t> expected;
        for (uint8_t amount : c.amounts)
            expected.push_back(WS2812FX::color_blend(RED, BLUE, amount));
        EXPECT_EQ(pixels(), expected);
    }
}

TEST_F(WLEDModes40to79Test, TwoAreasSplitTheSegmentAtThePairOfLights) {
    // Speed 0: the red light is at 10 × T / 65536, the blue one half a strip on.
    struct Case {
        uint32_t t;
        std::set<int> first;
    };
    const Case cases[] = {
        { 20000, range(3, 7) },                 // red 3, blue 8
        { 46000, { 0, 1, 7, 8, 9 } },           // red 7, blue 2: colour 1 outside 2 to 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.t);
        start(10, 51, 0, 0, 0, RED, BLUE);
        drawAt(c.t);
        EXPECT_EQ(positionsOf(RED), c.first);
        EXPECT_EQ(positionsOf(BLUE).size(), 10 - c.first.size());
    }
}

TEST_F(WLEDModes40to79Test, DotsThatJumpedFillTheirWayBackRoundTheEnd) {
    start(10, 50, 0, 0, 0, RED, BLUE, GREEN);
    drawAt(53000); // red 8, blue 3
    EXPECT_EQ(positionsOf(RED), std::set<int>{ 8 });
    EXPECT_EQ(positionsOf(BLUE), std::set<int>{ 3 });
    drawAt(65536 + 7000); // red 1, blue 6: both passed three pixels
    EXPECT_EQ(positionsOf(RED), (std::set<int>{ 8, 9, 0, 1 }));
    EXPECT_EQ(positionsOf(BLUE), range(3, 6));
    EXPECT_EQ(positionsOf(GREEN), (std::set<int>{ 2, 7 }));
}

TEST_F(WLEDModes40to79Test, PoliceOnOnePixelDrawsBothLightsThere) {
    struct Case {
        uint8_t mode;
        uint32_t colour;
    };
    // Dots draw red then blue on the same pixel; halves fill with the first colour.
    const Case cases[] = { { 48, BLUE }, { 49, RED }, { 50, GREEN }, { 51, 0xFF8000 } };
    for (const Case& c : cases) {
        for (uint8_t intensity : { 0, 255 }) {
            SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " intensity " << int(intensity));
            start(5, c.mode, 255, intensity, 0, 0xFF8000, GREEN, 0x808080);
            fenceSegment(*fx, 1);
            drawNext();
            drawNext(5000);
            EXPECT_EQ(pixels(), (std::vector<uint32_t>{ FENCE, FENCE, c.colour, FENCE, FENCE }));
        }
    }
}

TEST_F(WLEDModes40to79Test, TriChaseRunsThreeColoursFromTheFarEnd) {
    // Intensity 0: bands of one pixel; speed 255: one step per 50 ms.
    struct Case {
        uint32_t t;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        { 100, { RED, BLUE, GREEN, RED, BLUE, GREEN } },
        { 150, { GREEN, RED, BLUE, GREEN, RED, BLUE } },
    };
    for (const Case& c : cases) {
        start(6, 54, 255, 0, 0, RED, GREEN, BLUE);
        drawAt(c.t);
        EXPECT_EQ(pixels(), c.expected) << "at " << c.t;
    }
}

TEST_F(WLEDModes40to79Test, RipplesKeepFourBytesEachAndEndAfterTheirLastStep) {
    struct Case {
        int length;
        uint16_t bytes;
    };
    for (const Case& c : { Case{ 1, 4 }, Case{ 4, 8 }, Case{ 7, 8 }, Case{ 1000, 400 } }) {
        start(c.length, 79, 255, 0);
        drawNext();
        EXPECT_EQ(runtime().dataLength, c.bytes) << "length " << c.length;
    }

    // Speed 255 steps a ripple by 16: from 241 it is past its end, not back
    // at the start of a new one.
    start(20, 79, 255, 0, 0, RED, BLACK);
    drawNext();
    runtime().data[0] = 241;
    runtime().data[1] = 0;
    runtime().data[2] = 10;
    drawNext();
    EXPECT_EQ(runtime().data[0], 0);
}

// ---- Modes -----------------------------------------------------------------------

TEST_F(WLEDModes40to79Test, FireFlickerDimsColourOneOrThePalette) {
    // Intensity 128: the flicker takes at most a ninth of the light off.
    const uint32_t c1 = 0xF0C0A0;
    const uint32_t cycle = 40 + 255 - 128;
    for (uint8_t palette : { 0, 11 }) {
        SCOPED_TRACE(testing::Message() << "palette " << int(palette));
        start(20, 45, 128, 128, palette, c1);
        drawAt(100 * cycle + 1);
        std::vector<uint32_t> first = pixels();
        EXPECT_GT(std::set<uint32_t>(first.begin(), first.end()).size(), 5u);
        for (size_t i = 0; i < first.size(); i++) {
            uint32_t p = first[i];
            if (palette == 0) {
                // The same amount off every channel.
                uint32_t off = (c1 >> 16) - (p >> 16);
                EXPECT_LE(off, 0xF0u / 9) << i;
                EXPECT_EQ(((c1 >> 8) & 0xFF) - ((p >> 8) & 0xFF), off) << i;
                EXPECT_EQ((c1 & 0xFF) - (p & 0xFF), off) << i;
            } else {
                // The palette colour of the pixel at some brightness.
                uint8_t index = scaleBy8(uint8_t(i * 255 / 19), 240);
                bool found = false;
                for (int bri = 255 - 255 / 9; bri < 256 && !found; bri++)
                    found = WS2812FX::crgb_to_col(ColorFromPalette(RainbowColors_p, index, uint8_t(bri))) == p;
                EXPECT_TRUE(found) << i;
            }
        }
        // Nothing changes until the next flicker cycle.
        drawAt(100 * cycle + 120);
        EXPECT_EQ(pixels(), first);
        drawAt(101 * cycle);
        EXPECT_NE(pixels(), first);
    }
}

TEST_F(WLEDModes40to79Test, IcuEyeColourFollowsItsPlaceAlongTheReachableStrip) {
    // The eyes are (length / space) apart, space = intensity / 8 + 2; the
    // colour index is place × 255 / ((length − that) mod 256).
    struct Case {
        int length;
        uint8_t intensity;
        int place;
        uint8_t index;
    };
    const Case cases[] = {
        { 300, 0, 100, 170 },  // divisor 150
        { 200, 0, 50, 127 },   // divisor 100
        { 384, 8, 100, 0 },    // divisor 256 mod 256 = 0: the first colour
        { 300, 8, 40, 51 },    // divisor 300 − 100 = 200
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " intensity " << int(c.intensity));
        start(c.length, 58, 128, c.intensity, 11);
        drawNext();
        runtime().counter32 = uint32_t(c.place);
        runtime().wordA = uint16_t(c.place + 1);
        drawNext();
        int apart = c.length / ((c.intensity >> 3) + 2);
        uint32_t eye = WS2812FX::crgb_to_col(ColorFromPalette(RainbowColors_p, scaleBy8(c.index, 240)));
        EXPECT_EQ(pixel(c.place, 0), eye);
        EXPECT_EQ(pixel(c.place + apart, 0), eye);
    }
}

TEST_F(WLEDModes40to79Test, MultiCometsStartTogetherAtZeroAndWaitForTheirCycle) {
    // Speed 0: a cycle of 265 ms.
    const uint32_t cycle = 265;
    start(30, 59, 0, 0, 0, RED, BLACK, BLUE);
    auto positions = [this] {
        std::vector<uint16_t> out(8);
        std::memcpy(out.data(), runtime().data, 16);
        return out;
    };
    drawAt(10 * cycle + 1);
    EXPECT_EQ(positionsOf(RED), std::set<int>{ 0 });
    ASSERT_EQ(runtime().dataLength, 16);
    EXPECT_EQ(positions(), std::vector<uint16_t>(8, 1));

    drawAt(10 * cycle + 200);
    EXPECT_EQ(positions(), std::vector<uint16_t>(8, 1));
    EXPECT_EQ(positionsOf(RED), std::set<int>{ 0 });

    drawAt(11 * cycle);
    EXPECT_EQ(positions(), std::vector<uint16_t>(8, 2));
    EXPECT_EQ(positionsOf(RED), std::set<int>{ 1 });
}

TEST_F(WLEDModes40to79Test, OscillatorsOnFourPixels) {
    struct Oscillator {
        uint16_t position;
        int8_t halfSize, direction, step, unused;
    };
    auto oscillators = [this] {
        std::vector<Oscillator> out(3);
        std::memcpy(out.data(), runtime().data, 18);
        return out;
    };
    const std::vector<uint32_t> expected = {
        RED,
        WS2812FX::color_blend(RED, BLUE, 128),
        WS2812FX::color_blend(WS2812FX::color_blend(RED, GREEN, 128), BLUE, 128),
        WS2812FX::color_blend(GREEN, BLUE, 128),
    };
    // Intensity below 8: half-size 4 / 3 = 1. At engine time 5 no cycle has
    // passed, so they stand where they start: 1, 3 (turned at the end), 2.
    start(4, 62, 0, 7, 0, RED, GREEN, BLUE);
    drawAt(5);
    ASSERT_EQ(runtime().dataLength, 18);
    std::vector<Oscillator> o = oscillators();
    EXPECT_EQ(o[0].position, 1);
    EXPECT_EQ(o[1].position, 3);
    EXPECT_EQ(o[2].position, 2);
    EXPECT_EQ(o[0].halfSize, 1);
    EXPECT_EQ(o[1].direction, -1);
    EXPECT_EQ(pixels(), expected);

    // A block granted only after being refused starts the same way.
    start(4, 62, 0, 7, 0, RED, GREEN, BLUE);
    fx->usedDataBytes = WS2812FX::MAX_DATA_BYTES;
    drawAt(3);
    fx->usedDataBytes = 0;
    drawAt(5);
    o = oscillators();
    EXPECT_EQ(o[0].position, 1);
    EXPECT_EQ(o[2].direction, -1);
    EXPECT_EQ(pixels(), expected);
}

TEST_F(WLEDModes40to79Test, Fire2012NeverLetsTheIgnitionCellsGoOut) {
    for (int length : { 30, 300 }) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        const int ignition = std::max(7, length / 10);
        start(length, 66, 255, 0);
        bool colderAbove = false;
        for (int cycle = 0; cycle < 300; cycle++) {
            drawNext(33);
            const uint8_t* heat = runtime().data;
            for (int i = 0; i < ignition; i++)
                ASSERT_NE(heat[i], 0) << "cell " << i << " after " << cycle << " cycles";
            colderAbove = colderAbove || std::count(heat + ignition + 2, heat + length, 0) > 0;
        }
        // Cells above them may go out.
        EXPECT_TRUE(colderAbove);
    }
}

TEST_F(WLEDModes40to79Test, MeteorHeadIsATenthOfTheStripPlusOne) {
    struct Case {
        int length;
        long head;
    };
    for (const Case& c : { Case{ 7, 1 }, Case{ 300, 31 }, Case{ 2049, 205 } }) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        // Intensity 255: the trail hardly decays, so only the head is at 240.
        start(c.length, 76, 128, 255, 0, RED, GREEN, BLUE);
        drawNext();
        const uint8_t* trail = runtime().data;
        EXPECT_EQ(std::count(trail, trail + c.length, 240), c.head);
        EXPECT_EQ(long(positionsOf(paletteColour(240)).size()), c.head);
    }
}

} // namespace
