// The WLED engine core: the pixel path into the overlay buffer, timing of
// mode calls, colours, palettes, transitions, segment data and the power
// limiter.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "overlays/WLEDFixture.h"

namespace {

using wledtest::WLEDFixture;

// Cases share a fixture engine, `fx`, and a clock, `now`, that moves only when a test or a helper
// moves it, so timing can be checked to the millisecond. The helpers here read results back from
// the engine and the model buffer and assert nothing themselves.
class WLEDEngineTest : public WLEDFixture {
protected:
    // Records the clock at every show: one per service call that drew.
    void recordShows() {
        // Only shows after this call are recorded, so tests call it once the setup frames they
        // don't want to count are over.
        fx->setShowCallback([this] { shows.push_back(now); });
    }

    // The palette a segment in `mode` with `palette` draws with.
    CRGBPalette16 paletteFor(uint8_t mode, uint8_t palette) {
        // The frame is needed because the engine loads a palette while drawing, not when the
        // setting changes. The result is a copy, so palettes from several calls can be compared
        // later. The segment keeps the mode and palette set here.
        fx->setEffectConfig(mode, 128, 128, palette);
        drawFrame();
        return fx->activePalette;
    }

    // Strip positions of a one-row model that are not black.
    std::set<int> lit() {
        // A set lets the result be compared with a literal list of positions whatever the drawing
        // order. On a grid the numbers are buffer indices rather than strip positions, so the grid
        // tests use only its size.
        std::set<int> out;
        std::vector<uint32_t> all = pixels();
        for (size_t k = 0; k < all.size(); k++)
            if (all[k])
                out.insert(int(k));
        return out;
    }

    // Clock readings in milliseconds, oldest first; it stays empty until recordShows is called.
    std::vector<uint32_t> shows;
};

TEST_F(WLEDEngineTest, ANewEngineCoversTheModelWithOneSegment) {
    WS2812FX& e = makeGrid(8, 4);
    EXPECT_EQ(e.pixelCount, 32);
    EXPECT_EQ(e.busPixelCount, 32);
    const WS2812FX::Segment& main = e.segments[0];
    EXPECT_EQ(main.start, 0);
    EXPECT_EQ(main.stop, 32);
    EXPECT_EQ(main.colours[0], 0xFFAA00u);
    EXPECT_EQ(main.options, WS2812FX::SELECTED | WS2812FX::ON);
    // The wanted brightness and the one in use are separate fields and start one apart. The wanted
    // 127 takes effect at the first show, so pixels written before that still go through the table
    // for 128.
    EXPECT_EQ(e.masterBrightness, 127);
    EXPECT_EQ(e.appliedBrightness, 128);
    // Segments other than the first are inactive but already hold usable defaults, so activating
    // one needs only bounds.
    for (uint8_t n = 1; n < WS2812FX::MAX_SEGMENTS; n++) {
        EXPECT_FALSE(e.segments[n].isActive()) << int(n);
        EXPECT_EQ(e.segments[n].speed, 128);
    }
    // Colour 1 of segment n is the wheel at 51 × n.
    EXPECT_EQ(e.segments[1].colours[0], 0x669900u);
    // For segment 1 the position is 51: red 255 - 3 × 51 = 102 (0x66) and green 3 × 51 = 153
    // (0x99). For segment 5 it is 255, where the wheel has come back round to red.
    EXPECT_EQ(e.segments[5].colours[0], 0xFF0000u);
}

TEST_F(WLEDEngineTest, NameTablesFollowTheNumbering) {
    EXPECT_STREQ(wled_mode_names[0], "Solid");
    EXPECT_STREQ(wled_mode_names[82], "Halloween Eyes");
    EXPECT_STREQ(wled_mode_names[117], "Dynamic Smooth");
    // The palette table ends with a null pointer, so its length is found by walking it. Without
    // that last entry this loop would run off the end.
    int palettes = 0;
    while (wled_palette_names[palettes])
        palettes++;
    EXPECT_EQ(palettes, 56);
    EXPECT_STREQ(wled_palette_names[1], "* Random Cycle");
    EXPECT_STREQ(wled_palette_names[13], "Sunset");
    EXPECT_STREQ(wled_palette_names[55], "Aurora 2");
    makeStrip(1);
    // The count is one more than the last mode number, 117. The tables can be read without an
    // engine, but the two counts are asked of one.
    EXPECT_EQ(fx->getModeCount(), 118);
    EXPECT_EQ(fx->getPaletteCount(), 56);
}

TEST_F(WLEDEngineTest, BufferMappingsPlaceStripPositionsOnTheGrid) {
    struct Case {
        int mapping, position, x, y;
    };
    // On 8 columns by 4 rows, mapping 0 goes row by row: 9 = 1 × 8 + 1 is column 1, row 1. Mapping
    // 1 goes column by column: 5 = 1 × 4 + 1 is column 1, row 1. Mapping 2 is mapping 0 with the
    // rows counted from the other end, so row 1 becomes 3 - 1 = 2. Mapping 3 is mapping 1 with the
    // columns counted from the other end, so column 1 becomes 7 - 1 = 6.
    const Case cases[] = {
        { 0, 9, 1, 1 },  { 1, 5, 1, 1 },  { 2, 9, 1, 2 },  { 3, 5, 6, 1 },
        // Unknown mappings are "Horizontal".
        { 4, 9, 1, 1 },  { -1, 9, 1, 1 }, { 0, 31, 7, 3 }, { 1, 31, 7, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mapping " << c.mapping << " position " << c.position);
        // A new model for each case keeps the pixel of the case before out of the count of lit
        // pixels.
        makeGrid(8, 4, c.mapping);
        fx->setPixelColor(c.position, 0x102030u);
        EXPECT_EQ(pixel(c.x, c.y), 0x102030u);
        EXPECT_EQ(lit().size(), 1u);
        // Reading must go through the same mapping as writing, or effects that build on their own
        // last frame would pick up the wrong pixels.
        EXPECT_EQ(fx->getPixelColor(c.position), 0x102030u);
    }
}

TEST_F(WLEDEngineTest, AStripNeverReachesPast65535Positions) {
    // 300 × 300 is 90000 pixels, more than a 16-bit position can count, so the strip stops at
    // 65535 and the rest of the buffer stays untouched.
    makeGrid(300, 300);
    EXPECT_EQ(fx->pixelCount, 65535);
    configure(0, 128, 128, 0, 0xFFFFFF);
    finishTransitions();
    service(1, 600);
    // Row 218 starts at 218 × 300 = 65400, so column 134 is index 65534, the last one on the
    // strip, and column 135 is the first one past it.
    EXPECT_EQ(pixel(134, 218), 0xFFFFFFu);
    EXPECT_EQ(pixel(135, 218), 0u);
    EXPECT_EQ(pixel(0, 219), 0u);
    EXPECT_EQ(pixel(299, 299), 0u);
    EXPECT_EQ(lit().size(), 65535u);
}

TEST_F(WLEDEngineTest, TheBrightnessTableFollowsTheNextShow) {
    struct Case {
        uint8_t brightness;
        uint32_t stored;
    };
    // A channel is stored as value × brightness / 128, capped at 255. At 255, 0xC8 (200) would be
    // 398 and is capped to 0xFF, while 0x64 (100) becomes 199, or 0xC7. At 64 both halve, and at
    // 128 they pass unchanged.
    const Case cases[] = { { 128, 0x00C864 }, { 255, 0x00FFC7 }, { 64, 0x006432 }, { 0, 0x000000 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.brightness));
        makeStrip(2);
        fx->setBrightness(c.brightness);
        // Written before the show: still the table of construction.
        fx->setPixelColor(1, 0x00C864u);
        EXPECT_EQ(pixel(1, 0), 0x00C864u);
        fx->show();
        // The second write goes to another pixel, so the check reads a value made with the new
        // table and not one left from before the show.
        fx->setPixelColor(0, 0x00C864u);
        EXPECT_EQ(pixel(0, 0), c.stored);
    }
}

TEST_F(WLEDEngineTest, SolidDrawsColourOneGammaCorrected) {
    makeStrip(10);
    configure(0, 128, 128, 0, 0x808080);
    finishTransitions();
    // The fade to the new colour has to be over first, or the pixels would hold a mixture. Gamma
    // then turns 0x80 (128) into 37, which is 0x25.
    service(1, 600);
    for (uint32_t p : pixels())
        EXPECT_EQ(p, 0x252525u);

    // The switch is read while drawing, so the next frame shows the plain colour with no further
    // setup.
    fx->gammaForColours = false;
    drawFrame();
    for (uint32_t p : pixels())
        EXPECT_EQ(p, 0x808080u);
}

TEST_F(WLEDEngineTest, ColourOperations) {
    struct Blend {
        uint32_t a, b;
        uint16_t amount;
        bool b16;
        uint32_t expected;
    };
    // With an 8-bit amount of 128, red keeps 255 × 127 / 256 = 126 (0x7E) and blue gains 255 × 128
    // / 256 = 127 (0x7F). The ends must give exactly one of the two colours, although the same sum
    // at 255 would leave blue at 254. With b16 set the amount runs to 65535, so 255 is a tiny
    // step: red drops to 0xFE and blue is still 0.
    const Blend blends[] = {
        { 0xFF0000, 0x0000FF, 128, false, 0x7E007F },
        { 0xFF0000, 0x0000FF, 0, false, 0xFF0000 },
        { 0xFF0000, 0x0000FF, 255, false, 0x0000FF },
        // The white byte blends like the others.
        { 0xFF000000, 0x00000000, 128, false, 0x7E000000 },
        { 0xFF0000, 0x0000FF, 32768, true, 0x7F007F },
        { 0xFF0000, 0x0000FF, 65535, true, 0x0000FF },
        { 0xFF0000, 0x0000FF, 255, true, 0xFE0000 },
    };
    for (const Blend& c : blends)
        EXPECT_EQ(WS2812FX::color_blend(c.a, c.b, c.amount, c.b16), c.expected)
            << std::hex << c.a << " " << c.b << " " << std::dec << c.amount;

    // Blending and gamma8 are static, but the wheel depends on the palette of a segment and so
    // needs an engine.
    makeStrip(4);
    EXPECT_EQ(fx->color_wheel(0), 0xFF0000u);
    EXPECT_EQ(fx->color_wheel(85), 0x00FF00u);
    EXPECT_EQ(fx->color_wheel(170), 0x0000FFu);

    // Gamma 2.8, with its two ends fixed.
    EXPECT_EQ(WS2812FX::gamma8(0), 0);
    // (128 / 255) to the power 2.8, times 255, is about 37.
    EXPECT_EQ(WS2812FX::gamma8(128), 37);
    EXPECT_EQ(WS2812FX::gamma8(255), 255);
    // All four bytes are corrected, white in the top byte included: 0x80 becomes 0x25, while 0xFF
    // and 0 stay.
    EXPECT_EQ(fx->gamma32(0x80FF8000), 0x25FF2500u);
    // The white byte has no place in a CRGB and is dropped, so a colour taken there and back
    // returns with white 0.
    EXPECT_EQ(WS2812FX::col_to_crgb(0xAA112233), CRGB(0x11, 0x22, 0x33));
    EXPECT_EQ(WS2812FX::crgb_to_col(CRGB(0x11, 0x22, 0x33)), 0x112233u);
}

TEST_F(WLEDEngineTest, TheWheelFollowsAPaletteOtherThanTheDefault) {
    makeStrip(4);
    EXPECT_EQ(paletteFor(0, 6), PartyColors_p);
    // color_wheel looks at the palette setting of the segment chosen here, so the choice must come
    // before the calls.
    fx->setPixelSegment(0);
    EXPECT_EQ(fx->color_wheel(0), WS2812FX::crgb_to_col(PartyColors_p[0]));
    // Palette entries are 16 index steps apart, so 0x20 (32) falls exactly on entry 2 and no
    // blending blurs the comparison.
    EXPECT_EQ(fx->color_wheel(0x20), WS2812FX::crgb_to_col(PartyColors_p[2]));
}

TEST_F(WLEDEngineTest, ARandomWheelIndexIsAtLeast42AwayRoundTheCircle) {
    std::set<int> seen;
    // With 172 possible results, 20000 draws give each about 116 chances, so a missing one means a
    // wrong range and not bad luck.
    for (int i = 0; i < 20000; i++) {
        int r = WS2812FX::get_random_wheel_index(0);
        // From 0 the nearest allowed positions are 42 one way and 255 - 42 = 213 the other, which
        // leaves 213 - 42 + 1 = 172 values.
        ASSERT_TRUE(r >= 42 && r <= 213) << r;
        seen.insert(r);
        int s = WS2812FX::get_random_wheel_index(240);
        int d = std::abs(s - 240);
        // The distance must be taken the short way round. From 240 a result of 27 is 213 away
        // directly but 255 - 213 = 42 across the end, so it is just allowed.
        ASSERT_GE(std::min(d, 255 - d), 42) << s;
    }
    // Every allowed position turns up, the ends included.
    EXPECT_EQ(seen.size(), 172u);
}

TEST_F(WLEDEngineTest, TristateSquareWave) {
    struct Case {
        uint8_t x, width, attack;
        int expected;
    };
    // With an attack of 15 the wave climbs from 0 to 127 over the first 15 steps, so 10 gives 10 ×
    // 127 / 15 = 84. It falls the same way before the width ends: 80 is 10 short of 90 and gives
    // 84 again. From the width to 127 it rests at 0. Input 137 is 10 steps into the negative half,
    // hence -84. An attack of 0 has no slope and gives the full height at once.
    const Case cases[] = {
        { 200, 90, 15, -127 }, // the upper half is negative: x becomes 73, inside the pulse
        { 0, 90, 15, 0 },       { 10, 90, 15, 84 },   { 15, 90, 15, 127 }, { 74, 90, 15, 127 },
        { 80, 90, 15, 84 },     { 90, 90, 15, 0 },    { 127, 90, 15, 0 },  { 137, 90, 15, -84 },
        { 10, 90, 0, 127 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(WS2812FX::tristate_square8(c.x, c.width, c.attack), c.expected) << int(c.x);
}

TEST_F(WLEDEngineTest, RandomNumbersStepTheSharedState) {
    // The state is a global shared by all the random functions, so it is set by hand to make the
    // first results predictable.
    rand16seed = 1;
    // The step is FastLED's: state × 2053 + 13849 modulo 65536, so 1 gives 15902 and that gives
    // 23727. rand16 returns the new state itself.
    EXPECT_EQ(WS2812FX::rand16(), 15902);
    EXPECT_EQ(rand16seed, 15902);
    // 23727 = 0x5CAF: 0xAF + 0x5C modulo 256.
    EXPECT_EQ(WS2812FX::rand8(), 11);
    EXPECT_EQ(rand16seed, 23727);
    for (int i = 0; i < 2000; i++) {
        // Upper bounds are exclusive: rand8(7) ends at 6, rand8(128, 255) at 254, and rand16(500,
        // 1501) needs the extra 1 to reach 1500.
        ASSERT_LT(WS2812FX::rand8(7), 7);
        uint8_t r = WS2812FX::rand8(128, 255);
        ASSERT_TRUE(r >= 128 && r < 255) << int(r);
        uint16_t s = WS2812FX::rand16(500, 1501);
        ASSERT_TRUE(s >= 500 && s <= 1500) << s;
    }
}

TEST_F(WLEDEngineTest, WavesAndBeatsOnTheWallClock) {
    struct Tri {
        uint16_t x, expected;
    };
    // The lower half doubles x and so reaches 65534 at 32767. The upper half starts at 65535 and
    // falls by 2 a step, ending at 65535 - 2 × 32767 = 1, not at 0.
    for (const Tri& c : { Tri{ 0, 0 }, Tri{ 16384, 32768 }, Tri{ 32767, 65534 }, Tri{ 32768, 65535 },
                          Tri{ 65535, 1 } })
        EXPECT_EQ(WS2812FX::triwave16(c.x), c.expected) << c.x;

    makeStrip(1);
    // One beat per minute is a sawtooth of about 59.9 s.
    struct Beat {
        uint32_t ms;
        uint16_t expected;
    };
    // The argument 256 is one beat in 8.8 fixed point. The sawtooth reaches its top value at 59918
    // ms and starts again one millisecond later, a little before a full minute.
    for (const Beat& c : { Beat{ 0, 0 }, Beat{ 29959, 32767 }, Beat{ 59918, 65535 }, Beat{ 59919, 0 } }) {
        now = c.ms;
        EXPECT_EQ(fx->beat16(256), c.expected) << c.ms;
    }
    // 60 beats a minute is one a second, so 500 ms is half a beat and half of the 256 steps.
    now = 500;
    EXPECT_EQ(fx->beat8(60), 128);
    // At time 0 the sine is at its middle, so the results are the averages of the bounds: (50 +
    // 150) / 2 = 100 and (2816 + 3584) / 2 = 3200.
    now = 0;
    EXPECT_EQ(fx->beatSine8(10, 50, 150), 100);
    // A negative low end wraps: the middle of -64 to 64 is 0.
    EXPECT_EQ(fx->beatSine8(10, uint8_t(-64), 64), 0);
    EXPECT_EQ(fx->beatSine16(3, 2816, 3584), 3200);
    // This form takes its rate in 8.8 fixed point, so 3 beats must be passed as 3 × 256 to match
    // the line above.
    EXPECT_EQ(fx->beatSine88(3 * 256, 2816, 3584), 3200);

    int low = 255, high = 0;
    // The clock itself is the loop variable. Two seconds cover two whole beats in 3 ms steps, fine
    // enough to meet both extremes, which must be reached but not passed.
    for (now = 0; now < 2000; now += 3) {
        int v = fx->beatSine8(60, 10, 20);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_EQ(low, 10);
    EXPECT_EQ(high, 20);
}

TEST_F(WLEDEngineTest, GradientAnchorsLandOnTheirEntries) {
    makeStrip(4);
    CRGBPalette16 sunset = paletteFor(0, 13);
    struct Anchor {
        int entry;
        uint32_t colour;
    };
    // An anchor lands on its position divided by 16: 135 gives entry 8 and 198 gives entry 12. The
    // next stretch starts one entry later with the same colour, so entries 9 to 12 take three
    // equal steps. That is why entry 10 below is a third of the way and not half: red 100 - 28 =
    // 72 (0x48), blue 103 + 9 = 112 (0x70).
    for (const Anchor& a : { Anchor{ 0, 0x780000 }, Anchor{ 1, 0xB31600 }, Anchor{ 3, 0xFF6800 },
                             Anchor{ 5, 0xA71612 }, Anchor{ 8, 0x640067 }, Anchor{ 12, 0x100082 },
                             Anchor{ 15, 0x0000A0 } })
        EXPECT_EQ(sunset[a.entry], CRGB(a.colour)) << a.entry;
    // Between anchors 135 and 198 (entries 8 and 12) the colours run evenly.
    EXPECT_EQ(sunset[10], CRGB(0x48, 0x00, 0x70));

    // Two anchors only: the whole palette is one gradient.
    CRGBPalette16 yellowout = paletteFor(0, 17);
    EXPECT_EQ(yellowout[0], CRGB(0xBC8701));
    EXPECT_EQ(yellowout[15], CRGB(0x2E0701));

    // 55 is the last palette. Higher numbers give that one and don't fall back to the default.
    CRGBPalette16 aurora2 = paletteFor(0, 55);
    EXPECT_EQ(paletteFor(0, 56), aurora2);
    EXPECT_EQ(paletteFor(0, 255), aurora2);
}

TEST_F(WLEDEngineTest, PalettesMadeOfTheSegmentColours) {
    makeStrip(4);
    // Three pure colours make it plain which slot an entry came from, and their channels of 0 and
    // 255 come out of gamma correction unchanged.
    configure(0, 128, 128, 0, 0xFF0000, 0x00FF00, 0x0000FF);
    finishTransitions();
    const CRGB red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255);

    CRGBPalette16 one = paletteFor(0, 2);
    EXPECT_EQ(one, CRGBPalette16(red));

    CRGBPalette16 twoColours = paletteFor(0, 3);
    EXPECT_EQ(twoColours[0], red);
    EXPECT_EQ(twoColours[5], red);
    EXPECT_EQ(twoColours[10], green);
    EXPECT_EQ(twoColours[15], green);

    // The gradient runs backwards, from colour 3 at the first entry through colour 2 in the middle
    // to colour 1 at the last.
    CRGBPalette16 gradient = paletteFor(0, 4);
    EXPECT_EQ(gradient[0], blue);
    EXPECT_EQ(gradient[7], green);
    EXPECT_EQ(gradient[15], red);

    // With a third colour there are three runs of five entries. The sixteenth goes back to the
    // first colour, so an index that wraps round meets no seam.
    CRGBPalette16 only = paletteFor(0, 5);
    for (int n = 0; n < 16; n++)
        EXPECT_EQ(only[n], n < 5 || n == 15 ? red : n < 10 ? green : blue) << n;
    // A black third colour counts as unset: the palette is then split into two halves of eight.
    // The fade to black has to end before the palette is read.
    fx->setColor(2, 0x000000);
    finishTransitions();
    only = paletteFor(0, 5);
    for (int n = 0; n < 16; n++)
        EXPECT_EQ(only[n], n < 8 ? red : green) << n;
}

TEST_F(WLEDEngineTest, TheDefaultPaletteDependsOnTheMode) {
    makeStrip(4);
    configure(0, 128, 128, 0, 0xFF0000, 0x00FF00, 0x0000FF);
    finishTransitions();
    // The order in which the two arguments run is not fixed. That does no harm here, as each call
    // sets its own palette and returns a copy.
    EXPECT_EQ(paletteFor(66, 0), paletteFor(66, 35));
    EXPECT_EQ(paletteFor(87, 0), RainbowColors_p);
    EXPECT_EQ(paletteFor(10, 0), PartyColors_p);
    // 75 is the last mode below the boundary at 76, so this line and the next check pin it from
    // both sides.
    EXPECT_EQ(paletteFor(75, 0), PartyColors_p);
    // From mode 76 up: colour 3, colour 2, colour 1.
    EXPECT_EQ(paletteFor(76, 0), paletteFor(76, 4));
    EXPECT_EQ(paletteFor(76, 0)[0], CRGB(0, 0, 255));
}

TEST_F(WLEDEngineTest, RandomCyclePaletteStartsAsPartyAndRenewsAfterItsPeriod) {
    for (uint8_t intensity : { uint8_t(255), uint8_t(250) }) {
        SCOPED_TRACE(int(intensity));
        makeStrip(4);
        configure(0, 128, intensity, 1);
        // Lower intensity means a longer wait: 1000 ms at 255, and 1000 + 5 × 100 = 1500 ms at
        // 250.
        uint32_t period = 1000 + (255 - intensity) * 100;
        drawFrame();
        EXPECT_EQ(fx->activePalette, PartyColors_p);

        // The party palette lasts for a single frame; the second one already replaces it and
        // starts the period.
        drawFrame();
        CRGBPalette16 first = fx->activePalette;
        EXPECT_NE(first, PartyColors_p);
        uint32_t changedAt = now;
        EXPECT_EQ(fx->paletteChangedAt, changedAt);

        // The clock is placed so that the first of the next two frames finds the period not yet
        // over and the second finds it over. Both sides of the limit are checked with neighbouring
        // frames.
        now = changedAt + period - 16;
        drawFrame();
        EXPECT_EQ(fx->activePalette, first);
        drawFrame();
        EXPECT_NE(fx->activePalette, first);
        EXPECT_EQ(fx->paletteChangedAt, now);
    }
}

TEST_F(WLEDEngineTest, PalettesFadeIntoEachOtherWhenAsked) {
    makeStrip(4);
    fx->fadePalettes = 1;
    // The first palette appears in full at once even with fading on; only a later change is
    // blended.
    EXPECT_EQ(paletteFor(0, 8), LavaColors_p);
    CRGBPalette16 between = paletteFor(0, 9);
    EXPECT_NE(between, LavaColors_p);
    EXPECT_NE(between, OceanColors_p);
    // The fade advances by a small step per frame. The cap of 400 frames turns a fade that never
    // arrives into a failed check below instead of an endless loop.
    for (int i = 0; i < 400 && fx->activePalette != OceanColors_p; i++)
        paletteFor(0, 9);
    EXPECT_EQ(fx->activePalette, OceanColors_p);
}

TEST_F(WLEDEngineTest, SetModeClampsAndIgnoresSegmentsPastTheLast) {
    makeStrip(4);
    fx->setMode(0, 200);
    EXPECT_EQ(fx->segments[0].mode, 117);
    // All the modes are saved because a write with a bad index could land in any segment, the
    // first included.
    std::vector<uint8_t> modes;
    for (const auto& s : fx->segments)
        modes.push_back(s.mode);
    fx->setMode(16, 5);
    for (size_t n = 0; n < modes.size(); n++)
        EXPECT_EQ(fx->segments[n].mode, modes[n]) << n;
    // Comparing addresses shows that getSegment hands out segment 0 itself for a bad index.
    // setMode must therefore check the index on its own, or it would change segment 0.
    EXPECT_EQ(&fx->getSegment(16), &fx->segments[0]);
}

TEST_F(WLEDEngineTest, OnlyAModeChangeResetsTheRuntime) {
    makeStrip(4);
    configure(0);
    service(1, 16);
    // Solid leaves this counter alone, so the 7 serves as a mark that survives unless the runtime
    // is reset.
    fx->runtimes[0].counter32 = 7;
    fx->setMode(0, 0);
    EXPECT_FALSE(fx->setEffectConfig(0, 128, 128, 0));
    drawFrame();
    EXPECT_EQ(fx->runtimes[0].counter32, 7u);
    // One call from the service above and one from drawFrame; a reset in between would have left
    // 1.
    EXPECT_EQ(fx->runtimes[0].callCount, 2u);

    // The return value tells whether the mode changed. The reset itself waits for the next frame,
    // which clears the runtime and then makes the first call, hence a count of 1.
    EXPECT_TRUE(fx->setEffectConfig(5, 128, 128, 0));
    drawFrame();
    EXPECT_EQ(fx->runtimes[0].counter32, 0u);
    EXPECT_EQ(fx->runtimes[0].callCount, 1u);
}

TEST_F(WLEDEngineTest, SegmentDataIsBoundedPerEngineAndFreedByAReset) {
    makeStrip(20);
    fx->setSegment(1, 10, 20);
    // The resets the new segments ask for happen at the next service.
    service(1, 16);
    // reserveData and runtime work on the segment chosen here, so each switch between the two
    // segments needs this call first.
    fx->setPixelSegment(0);
    ASSERT_TRUE(fx->reserveData(5000));
    // The pointer may be used only while the block keeps its length. After the request for 100
    // bytes further down it must not be read again.
    uint8_t* block = fx->runtime().data;
    EXPECT_TRUE(std::all_of(block, block + 5000, [](uint8_t b) { return b == 0; }));
    block[0] = 9;
    EXPECT_EQ(fx->usedDataBytes, 5000);

    // 10000 bytes would pass the engine's 8192.
    fx->setPixelSegment(1);
    EXPECT_FALSE(fx->reserveData(5000));
    // A refused request leaves the segment without data and the total as it was, so a mode must
    // check the result before using its data.
    EXPECT_EQ(fx->runtime().data, nullptr);
    EXPECT_EQ(fx->usedDataBytes, 5000);
    EXPECT_TRUE(fx->reserveData(3000));
    EXPECT_EQ(fx->usedDataBytes, 8000);

    // The same length keeps the block and its contents.
    fx->setPixelSegment(0);
    EXPECT_TRUE(fx->reserveData(5000));
    EXPECT_EQ(fx->runtime().data, block);
    EXPECT_EQ(block[0], 9);
    EXPECT_TRUE(fx->reserveData(100));
    // Any other length, a smaller one too, replaces the block, and the old size leaves the total:
    // 8000 - 5000 + 100 = 3100.
    EXPECT_EQ(fx->usedDataBytes, 3100);

    // A new mode gives back the 100 bytes at the next service and leaves the 3000 of the other
    // segment.
    fx->setMode(0, 3);
    service(1, 16);
    EXPECT_EQ(fx->runtimes[0].data, nullptr);
    EXPECT_EQ(fx->usedDataBytes, 3000);
}

TEST_F(WLEDEngineTest, NoFrameWithin15MsOfTheLastOne) {
    makeStrip(4);
    recordShows();
    configure(0, 128, 128, 0, 0xFFFFFF);
    service(1, 16);
    ASSERT_EQ(shows.size(), 1u);
    // The black pixel is a mark: as long as it stays black, no mode has drawn over it.
    fx->setPixelColor(0, 0u);
    fx->trigger();
    service(1, 10);
    EXPECT_EQ(shows.size(), 1u);
    EXPECT_EQ(pixel(0, 0), 0u);
    // The request to run stays until a frame may be drawn.
    service(1, 5);
    // 10 + 5 = 15 ms have passed since the first frame, and at exactly 15 a frame is allowed.
    EXPECT_EQ(shows.size(), 2u);
    EXPECT_NE(pixel(0, 0), 0u);
}

TEST_F(WLEDEngineTest, SolidRunsAtFrameRateWhileItsColoursFadeThenRarely) {
    makeStrip(4);
    recordShows();
    // Without gamma the stored channels follow the fade directly, so the comparisons further down
    // need no correction.
    fx->gammaForColours = false;
    configure(0, 128, 128, 0, 0x0000FF);
    uint32_t configured = now;
    std::vector<uint32_t> colours;
    // Steps of 1 ms place each show to the millisecond. A pixel is read only when the count of
    // shows grew, which gives one colour per frame.
    while (now < configured + 3000) {
        size_t before = shows.size();
        service(1, 1);
        if (shows.size() > before)
            colours.push_back(pixel(0, 0));
    }
    // 750 ms of fade at 24 ms a frame already give about 31 shows. The check also keeps the loops
    // and front() below from working on nothing.
    ASSERT_GT(shows.size(), 30u);
    for (size_t i = 1; i < shows.size(); i++) {
        uint32_t interval = shows[i] - shows[i - 1];
        SCOPED_TRACE(testing::Message() << "show at " << shows[i] - configured << " ms");
        // The fade lasts 750 ms. The one interval that begins inside it and ends after it belongs
        // to neither rate, so neither branch checks it.
        if (shows[i] <= configured + 750) {
            EXPECT_GE(interval, 23u);
            EXPECT_LE(interval, 24u);
        } else if (shows[i - 1] > configured + 750) {
            EXPECT_GE(interval, 500u);
            EXPECT_LE(interval, 501u);
        }
    }
    // From 0xFFAA00 toward 0x0000FF, never back.
    EXPECT_GE(colours.front() >> 16, 0xF0u);
    // The colours have no white byte, so shifting by 16 leaves red alone. Red may only fall and
    // blue only rise.
    for (size_t i = 1; i < colours.size(); i++) {
        EXPECT_LE(colours[i] >> 16, colours[i - 1] >> 16) << i;
        EXPECT_GE(colours[i] & 0xFF, colours[i - 1] & 0xFF) << i;
    }
    EXPECT_EQ(colours.back(), 0x0000FFu);
}

TEST_F(WLEDEngineTest, AModeAskingForALaterCallIsNotCalledSooner) {
    makeStrip(4);
    configure(0);
    finishTransitions();
    service(1, 1);
    recordShows();
    // Shows can fall only on a 50 ms grid here. An interval above 500 and at most 550 therefore
    // means the first service after the wait was over, and one at exactly 500 would be too soon.
    for (int i = 0; i < 60; i++)
        service(1, 50);
    ASSERT_GE(shows.size(), 4u);
    for (size_t i = 1; i < shows.size(); i++) {
        EXPECT_GT(shows[i] - shows[i - 1], 500u);
        EXPECT_LE(shows[i] - shows[i - 1], 550u);
    }
}

TEST_F(WLEDEngineTest, ARestartedTransitionStartsFromTheColourShown) {
    makeStrip(4);
    fx->gammaForColours = false;
    configure(0, 128, 128, 0, 0x0000FF);
    // 375 ms is half of the 750 ms fade, so red has come down from 255 to about 127 and blue has
    // risen from 0 to about 127.
    service(1, 375);
    uint32_t middle = pixel(0, 0);
    EXPECT_NEAR(int(middle >> 16), 0x7F, 2);
    EXPECT_NEAR(int(middle & 0xFF), 0x7F, 2);

    fx->setColor(0, 0x00FF00);
    // After 16 of 750 ms a channel starting at 127 has moved by less than 3, within the tolerance
    // of 6. Starting again from the old colour would show red near 255, and starting from the
    // unfinished target would show blue near 255.
    service(1, 16);
    uint32_t after = pixel(0, 0);
    EXPECT_NEAR(int(after >> 16), 0x7F, 6);
    EXPECT_NEAR(int(after & 0xFF), 0x7F, 6);
    service(1, 751);
    EXPECT_EQ(pixel(0, 0), 0x00FF00u);
}

TEST_F(WLEDEngineTest, ColoursGoToSelectedSegmentsOrElseTheMainOne) {
    makeStrip(10);
    // With no transition the colours are stored at once and no service calls are needed.
    fx->transitionTime = 0;
    fx->setSegment(1, 5, 10);
    // Segment 0 is selected from the start, so both segments take the next colour.
    fx->segments[1].set(WS2812FX::SELECTED, true);
    fx->setColor(1, 0x123456);
    EXPECT_EQ(fx->segments[0].colours[1], 0x123456u);
    EXPECT_EQ(fx->segments[1].colours[1], 0x123456u);

    fx->segments[0].set(WS2812FX::SELECTED, false);
    fx->segments[1].set(WS2812FX::SELECTED, false);
    fx->mainSegmentIndex = 1;
    fx->setColor(1, 0x654321);
    EXPECT_EQ(fx->segments[0].colours[1], 0x123456u);
    EXPECT_EQ(fx->segments[1].colours[1], 0x654321u);
    // Slots run from 0 to 2. A colour for slot 3 is dropped and leaves the neighbouring slots as
    // they were.
    fx->setColor(3, 0xFFFFFF);
    EXPECT_EQ(fx->segments[1].colours, (std::array<uint32_t, 3>{ 0x669900, 0x654321, 0 }));
    EXPECT_EQ(fx->getMainSegmentId(), 1);

    // Deactivating the main segment hands that role to the first active one.
    fx->setSegment(1, 3, 3);
    // Equal start and stop make an empty range, which is how a segment is switched off.
    EXPECT_FALSE(fx->segments[1].isActive());
    EXPECT_EQ(fx->mainSegmentIndex, 0);
}

TEST_F(WLEDEngineTest, AColourChangeStartsATransitionAndWakesTheSegment) {
    makeStrip(4);
    configure(0);
    finishTransitions();
    service(1, 1);
    EXPECT_FALSE(fx->segments[0].has(WS2812FX::TRANSITIONAL));
    // An idle Solid segment is due far in the future, so without the wake-up below a new colour
    // would wait for that call.
    EXPECT_GT(fx->runtimes[0].dueAt, now + 22);

    // The segment already has this colour, so no transition starts.
    fx->setColor(0, 0xFF0000);
    EXPECT_FALSE(fx->segments[0].has(WS2812FX::TRANSITIONAL));
    fx->setColor(0, 0x00FF00);
    EXPECT_TRUE(fx->segments[0].has(WS2812FX::TRANSITIONAL));
    // Being due now lets the fade begin at the next service.
    EXPECT_EQ(fx->runtimes[0].dueAt, now);

    // Without a transition time colours change at once.
    finishTransitions();
    service(1, 1);
    fx->transitionTime = 0;
    fx->setColor(0, 0x0000FF);
    EXPECT_FALSE(fx->segments[0].has(WS2812FX::TRANSITIONAL));
}

TEST_F(WLEDEngineTest, SegmentGeometryPlacesEachDrawnPixel) {
    struct Case {
        const char* what;
        uint16_t start, stop;
        uint8_t grouping, spacing, options;
        bool reverseAll;
        int index;
        std::set<int> positions;
    };
    const uint8_t R = WS2812FX::REVERSED, M = WS2812FX::MIRRORED;
    // Segments run from start up to but not including stop. Index 1 in groups of 2 with a gap of 1
    // starts at 1 × 3 = 3. Index 2 in groups of 4 starts at 8, and positions 10 and 11 are cut
    // off. A mirrored index 1 also lights 9 - 1 = 8; reversed as well, index 0 moves to the
    // middle. Reversing the strip is applied last: index 0 of a reversed segment 2 to 8 is at 7,
    // which becomes 9 - 7 = 2.
    const Case cases[] = {
        { "plain", 2, 8, 1, 0, 0, false, 0, { 2 } },
        { "reversed", 2, 8, 1, 0, R, false, 0, { 7 } },
        { "grouped", 0, 10, 2, 0, 0, false, 1, { 2, 3 } },
        { "grouped and spaced", 0, 10, 2, 1, 0, false, 1, { 3, 4 } },
        { "grouped past the end", 0, 10, 4, 0, 0, false, 2, { 8, 9 } },
        { "grouped and reversed", 0, 10, 3, 0, R, false, 0, { 7, 8, 9 } },
        { "mirrored", 0, 10, 1, 0, M, false, 1, { 1, 8 } },
        { "mirrored and reversed", 0, 10, 1, 0, R | M, false, 0, { 4, 5 } },
        { "whole strip reversed", 0, 10, 1, 0, 0, true, 0, { 9 } },
        { "whole strip reversed, mirrored", 2, 8, 1, 0, M, true, 0, { 2, 7 } },
        { "whole strip and segment reversed", 2, 8, 1, 0, R, true, 0, { 2 } },
        { "before the segment", 2, 8, 1, 0, 0, false, -1, {} },
        { "after the segment", 2, 8, 1, 0, 0, false, 6, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeStrip(10);
        fx->setSegment(0, c.start, c.stop, c.grouping, c.spacing);
        // The options are overwritten as a whole, so the two flags a segment normally has must be
        // put back in.
        fx->segments[0].options = uint8_t(WS2812FX::SELECTED | WS2812FX::ON | c.options);
        fx->reverseAll = c.reverseAll;
        // Outside a service nothing has prepared the drawing state. The test chooses the segment
        // and sets full opacity itself, as the writes below depend on both.
        fx->setPixelSegment(0);
        fx->effectiveOpacity = 255;
        fx->setPixelColor(c.index, 0x0A0B0Cu);
        EXPECT_EQ(lit(), c.positions);
        if (!c.positions.empty())
            EXPECT_EQ(fx->getPixelColor(c.index), 0x0A0B0Cu);
    }
}

TEST_F(WLEDEngineTest, ASkippedFirstPixelStaysBlack) {
    makeStrip(10);
    // Nine usable pixels plus the skipped one make 10 on the bus, so index 0 lands on position 1
    // and index 8 on position 9.
    fx->init(false, 9, true);
    EXPECT_EQ(fx->busPixelCount, 10);
    fx->setPixelSegment(0);
    fx->effectiveOpacity = 255;
    fx->setPixelColor(0, 0x0A0B0Cu);
    fx->setPixelColor(8, 0x0A0B0Cu);
    EXPECT_EQ(lit(), (std::set<int>{ 1, 9 }));
    EXPECT_EQ(fx->getPixelColor(0), 0x0A0B0Cu);
    // Unchanged settings leave the engine as it is.
    fx->runtimes[0].counter32 = 3;
    fx->init(false, 9, true);
    EXPECT_EQ(fx->runtimes[0].counter32, 3u);
}

TEST_F(WLEDEngineTest, MovingASegmentBlanksItsOldRange) {
    makeStrip(10);
    configure(0, 128, 128, 0, 0xFFFFFF);
    finishTransitions();
    service(1, 1);
    ASSERT_EQ(lit().size(), 10u);
    // The old pixels go dark within the call itself, before a service has run. Those outside the
    // new range would otherwise stay lit, as nothing draws there any more.
    fx->setSegment(0, 2, 5);
    EXPECT_TRUE(lit().empty());
    service(1, 16);
    EXPECT_EQ(lit(), (std::set<int>{ 2, 3, 4 }));
    // Unchanged bounds with grouping 0 change nothing, not even the pixels.
    fx->setSegment(0, 2, 5, 0, 7);
    EXPECT_EQ(lit().size(), 3u);
    EXPECT_EQ(fx->segments[0].spacing, 0);
    // Bounds are kept inside the strip.
    fx->setSegment(0, 12, 40);
    // A start past the end is not accepted and the old one, 2, stays, while the stop of 40 is cut
    // to the strip's length.
    EXPECT_EQ(fx->segments[0].start, 2);
    EXPECT_EQ(fx->segments[0].stop, 10);
}

TEST_F(WLEDEngineTest, WhiteRuleTakesTheCommonPartOutOfTheColours) {
    struct Case {
        uint8_t whiteMode;
        uint32_t colour, stored;
    };
    // In mode 2 the smallest channel, 0x32, is taken from all three: 0xC8 - 0x32 = 0x96, 0x64 -
    // 0x32 = 0x32, and 0. Modes 1 and 3 leave the colour channels as they are. The buffer holds no
    // white byte, so only the colour part can be checked.
    const Case cases[] = {
        { 2, 0x00C86432, 0x963200 },
        // A colour with white of its own is left alone.
        { 2, 0x10C86432, 0xC86432 },
        { 1, 0x00C86432, 0xC86432 },
        { 3, 0x00C86432, 0xC86432 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.whiteMode));
        makeStrip(4);
        fx->init(true, 4, false);
        fx->whiteMode = c.whiteMode;
        fx->setPixelColor(0, c.colour);
        EXPECT_EQ(pixel(0, 0), c.stored);
    }
}

TEST_F(WLEDEngineTest, OpacityScalesTheSegmentAndOffDarkensIt) {
    makeStrip(4);
    fx->gammaForColours = false;
    configure(0, 128, 128, 0, 0xC86432);
    finishTransitions();
    service(1, 1);
    // 128 is about half: 200, 100 and 50 become 100, 50 and 25, or 0x64, 0x32 and 0x19.
    fx->segments[0].opacity = 128;
    drawFrame();
    EXPECT_EQ(pixel(0, 0), 0x643219u);
    // A segment that is off is still drawn, as black, so its last picture doesn't stay behind.
    fx->segments[0].set(WS2812FX::ON, false);
    drawFrame();
    EXPECT_EQ(pixel(0, 0), 0u);
}

TEST_F(WLEDEngineTest, PaletteColoursMapOverTheSegment) {
    // Eleven pixels give the indices 0 to 10, which spread evenly over the palette with the last
    // pixel at its very end.
    makeStrip(11);
    fx->gammaForColours = false;
    configure(0, 128, 128, 6, 0xC86432);
    finishTransitions();
    service(1, 1);
    fx->setPixelSegment(0);
    const auto col = [](const CRGB& c) { return WS2812FX::crgb_to_col(c); };
    // The second argument maps a pixel index onto the palette. The third says whether the palette
    // wraps: if not, the index is squeezed into 0 to 240 so that the last entry is not blended
    // into the first. That turns 0xF0 (240) into 225 in the last of these checks, while the
    // wrapping call keeps it on entry 15.
    EXPECT_EQ(fx->color_from_palette(0, true, false, 0), col(PartyColors_p[0]));
    EXPECT_EQ(fx->color_from_palette(10, true, false, 0), col(PartyColors_p[15]));
    EXPECT_EQ(fx->color_from_palette(0xF0, false, true, 0), col(PartyColors_p[15]));
    EXPECT_EQ(fx->color_from_palette(0xF0, false, false, 0), col(ColorFromPalette(PartyColors_p, 225)));

    // Palette 0 gives the slot's colour, dimmed without going dark.
    fx->segments[0].palette = 0;
    EXPECT_EQ(fx->color_from_palette(5, true, false, 0), 0xC86432u);
    // Dimming by 128 halves each channel and adds 1, so a lit channel can't fall to 0: 200 gives
    // 101 (0x65), 100 gives 51 (0x33) and 50 gives 26 (0x1A).
    EXPECT_EQ(fx->color_from_palette(5, true, false, 0, 128), 0x65331Au);
    // 255 is not a colour slot and asks for the palette even when the setting is 0. No frame has
    // been drawn since the setting changed, so the party palette is still loaded.
    EXPECT_EQ(fx->color_from_palette(0, true, false, 255), col(PartyColors_p[0]));
}

TEST_F(WLEDEngineTest, AOnePixelSegmentLooksUpItsPaletteWithoutMapping) {
    makeStrip(4);
    configure(0, 128, 128, 6);
    fx->setSegment(0, 0, 1);
    service(1, 16);
    fx->setPixelSegment(0);
    // Mapping spreads the indices over length - 1, which is 0 here, so a single pixel must skip
    // that division and use its index directly: 0x20 is then entry 2.
    ASSERT_EQ(fx->drawLength, 1);
    EXPECT_EQ(fx->color_from_palette(0, true, false, 0), WS2812FX::crgb_to_col(PartyColors_p[0]));
    EXPECT_EQ(fx->color_from_palette(0x20, true, true, 0), WS2812FX::crgb_to_col(PartyColors_p[2]));
}

TEST_F(WLEDEngineTest, FadingAndBlurring) {
    struct Fade {
        uint8_t rate;
        uint32_t from, target, expected;
    };
    // One call doesn't reach the target even at rate 255: red still has 0x17 (23) left, and blue
    // stops at 182 of 200. Rate 0 still moves, by 2, so a slow fade can't get stuck.
    const Fade fades[] = {
        { 255, 0xFF0000, 0x000000, 0x170000 },
        { 0, 0xFF0000, 0x000000, 0xFD0000 },
        { 255, 0x000000, 0x0000C8, 0x0000B6 },
        // Already there: stays.
        { 255, 0x0000C8, 0x0000C8, 0x0000C8 },
    };
    for (const Fade& c : fades) {
        SCOPED_TRACE(int(c.rate));
        makeStrip(3);
        fx->setPixelSegment(0);
        fx->effectiveOpacity = 255;
        // fade_out moves pixels toward the second colour, not toward black, so the target is put
        // in that slot.
        fx->effectiveColours[1] = c.target;
        fx->setPixelColor(1, c.from);
        fx->fade_out(c.rate);
        EXPECT_EQ(pixel(1, 0), c.expected);
    }

    makeStrip(5);
    fx->setPixelSegment(0);
    fx->effectiveOpacity = 255;
    fx->setPixelColor(2, 0xC80000u);
    fx->blur(0);
    EXPECT_EQ(pixels(), (std::vector<uint32_t>{ 0, 0, 0xC80000, 0, 0 }));
    // A full blur hands half of a pixel's light to each neighbour.
    fx->blur(255);
    EXPECT_EQ(pixels(), (std::vector<uint32_t>{ 0, 0x640000, 0, 0x640000, 0 }));
}

TEST_F(WLEDEngineTest, PowerLimiterScalesBrightnessToTheBudget) {
    struct Case {
        const char* what;
        uint8_t milliampsPerPixel;
        uint16_t limit;
        int pixels;
        uint32_t colour;
        uint8_t brightness;
        uint16_t estimate;
    };
    // 100 white pixels at 55 mA and brightness 30 of 255 take 647 mA; with 100 fixed and 1 per
    // pixel that makes 847, just under the limit. The dimmer strip comes to 107 + 100 + 10 = 217
    // and keeps its brightness. 255 can't mean milliamps: so much current would force the red
    // strip to be dimmed. With 0, or a limit of 149, nothing is estimated or limited.
    const Case cases[] = {
        { "over budget", 55, 850, 100, 0xFFFFFF, 30, 847 },
        { "within budget", 55, 850, 10, 0x646464, 127, 217 },
        { "alternative model", 255, 850, 100, 0xFF0000, 127, 797 },
        { "switched off", 0, 850, 100, 0xFFFFFF, 127, 0 },
        { "limit too small to apply", 55, 149, 100, 0xFFFFFF, 127, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeStrip(c.pixels);
        fx->milliampsPerPixel = c.milliampsPerPixel;
        fx->currentLimit = c.limit;
        for (int k = 0; k < c.pixels; k++)
            fx->setPixelColor(k, c.colour);
        // The estimate is made from the pixels in the buffer at the time of the show, so they must
        // be written first.
        fx->show();
        EXPECT_EQ(fx->appliedBrightness, c.brightness);
        EXPECT_EQ(fx->currentEstimate, c.estimate);
    }
}

TEST_F(WLEDEngineTest, ABrightnessChangeShowsAtOnceOnlyWhenNoFrameIsNear) {
    makeStrip(4);
    recordShows();
    configure(0);
    finishTransitions();
    service(1, 1);
    ASSERT_EQ(shows.size(), 1u);
    now += 5;
    // Only 5 ms have passed since the last frame, so the new brightness waits for a later one.
    fx->setBrightness(200);
    EXPECT_EQ(shows.size(), 1u);
    now += 100;
    // Now the last frame is long past and Solid isn't due for hundreds of milliseconds, so
    // setBrightness shows the strip itself, with no service call.
    fx->setBrightness(64);
    EXPECT_EQ(shows.size(), 2u);
    EXPECT_EQ(fx->appliedBrightness, 64);

    fx->gammaForBrightness = true;
    fx->setBrightness(128);
    // With gamma for brightness on, the corrected value is what gets stored: 128 becomes 37.
    EXPECT_EQ(fx->masterBrightness, 37);
}

TEST_F(WLEDEngineTest, ASolidSegmentIsRedrawnAfterAnotherSegmentDrew) {
    makeStrip(10);
    configure(0);
    fx->setSegment(0, 0, 5);
    fx->setSegment(1, 5, 10);
    finishTransitions();
    service(1, 1);
    uint32_t calls1 = fx->runtimes[1].callCount;
    // Segment 1 is put far from due, so the extra call counted below can only come from segment 0
    // having drawn in the same service.
    fx->runtimes[1].dueAt = now + 100000;
    service(1, 600);
    EXPECT_EQ(fx->runtimes[1].callCount, calls1 + 1);

    recordShows();
    // With both segments far from due nothing starts a frame, which shows that the redraw depends
    // on another segment drawing and not on time passing.
    fx->runtimes[0].dueAt = now + 100000;
    fx->runtimes[1].dueAt = now + 100000;
    service(1, 600);
    EXPECT_TRUE(shows.empty());

    // A frozen segment keeps its pixels but still makes a frame.
    fx->segments[0].set(WS2812FX::FROZEN, true);
    fx->setPixelColor(0, 0x010203u);
    fx->runtimes[0].dueAt = 0;
    service(1, 16);
    EXPECT_EQ(shows.size(), 1u);
    EXPECT_EQ(pixel(0, 0), 0x010203u);
    // The mode isn't called and can't ask for a delay, so the engine sets the next frame 23 ms
    // ahead, its normal frame time.
    EXPECT_EQ(fx->runtimes[0].dueAt, now + 23);
}

} // namespace
