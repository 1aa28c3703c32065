// The colour layer under the WLED engine: palette lookups, saturating colour
// arithmetic, the sine waves, gradients, HSV conversion and noise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "overlays/wled/ColorLayer.h"

namespace {

// Entry n has red 16 × n, so a lookup shows which entries it mixed; green
// marks the last entry so wrapping toward entry 0 is visible.
CRGBPalette16 steps() {
    CRGBPalette16 p;
    for (int n = 0; n < 16; n++)
        p[n] = CRGB(uint8_t(16 * n), n == 15 ? 255 : 0, 100);
    return p;
}

TEST(ColorLayerTest, PaletteLookupPicksTheEntryAndBlendsTowardTheNextByTheLowBits) {
    const CRGBPalette16 p = steps();
    struct Case {
        uint8_t index;
        uint8_t brightness;
        bool blend;
        CRGB expected;
    };
    const Case cases[] = {
        { 0x00, 255, true, CRGB(0, 0, 100) },
        { 0x10, 255, true, CRGB(16, 0, 100) },
        // Half way from entry 1 to entry 2.
        { 0x18, 255, true, CRGB(24, 0, 100) },
        { 0x18, 255, false, CRGB(16, 0, 100) },
        { 0xF0, 255, true, CRGB(240, 255, 100) },
        // Entry 15 blends into entry 0, not past the end.
        { 0xF8, 255, true, CRGB(120, 128, 100) },
        { 0xFF, 255, false, CRGB(240, 255, 100) },
        // Brightness scales the result.
        { 0xF0, 128, true, CRGB(120, 128, 50) },
        { 0x10, 0, true, CRGB(0, 0, 0) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.index));
        EXPECT_EQ(ColorFromPalette(p, c.index, c.brightness, c.blend), c.expected);
    }
}

TEST(ColorLayerTest, ColourArithmeticSaturatesInsteadOfWrapping) {
    CRGB a(200, 10, 128);
    a += CRGB(100, 10, 127);
    EXPECT_EQ(a, CRGB(255, 20, 255));
    a -= CRGB(10, 30, 0);
    EXPECT_EQ(a, CRGB(245, 0, 255));
    CRGB m(10, 200, 30);
    m |= CRGB(20, 100, 30);
    EXPECT_EQ(m, CRGB(20, 200, 30));
    EXPECT_NE(m, CRGB(20, 200, 31));
    EXPECT_EQ(CRGB(0xAB123456u), CRGB(0x12, 0x34, 0x56));

    EXPECT_EQ(addSat8(200, 100), 255);
    EXPECT_EQ(subSat8(10, 20), 0);
    EXPECT_EQ(scaleBy8(255, 255), 255);
    EXPECT_EQ(scaleBy8(255, 0), 0);
    EXPECT_EQ(scaleBy16(65535, 65535), 65535);
    // Dimming never turns a lit value dark while the scale is above 0.
    EXPECT_EQ(dimVideo8(1, 1), 1);
    EXPECT_EQ(dimVideo8(0, 200), 0);
    EXPECT_EQ(dimVideo8(200, 0), 0);
}

TEST(ColorLayerTest, Sin8IsAFullTurnAroundTheMiddle) {
    EXPECT_EQ(sin8(0), 128);
    EXPECT_EQ(sin8(64), 255);
    EXPECT_EQ(sin8(128), 128);
    EXPECT_EQ(sin8(192), 0);
    for (int x = 0; x < 256; x++) {
        SCOPED_TRACE(x);
        // Rising through the first and last quarter, falling between.
        int next = sin8(uint8_t(x + 1));
        if (x < 64 || x >= 192)
            EXPECT_GE(next, sin8(uint8_t(x)));
        else
            EXPECT_LE(next, sin8(uint8_t(x)));
        // Half a turn on mirrors the value about the middle.
        EXPECT_NEAR(sin8(uint8_t(x)) + sin8(uint8_t(x + 128)), 255, 1);
    }
}

TEST(ColorLayerTest, Sin16IsASignedFullTurn) {
    EXPECT_EQ(sin16(0), 0);
    EXPECT_EQ(sin16(16384), 32767);
    EXPECT_EQ(sin16(32768), 0);
    EXPECT_EQ(sin16(49152), -32767);
    // 30 degrees: a half.
    EXPECT_NEAR(sin16(65536 / 12), 16384, 2);
    for (int x = 1; x < 65536; x += 97) {
        SCOPED_TRACE(x);
        EXPECT_EQ(sin16(uint16_t(65536 - x)), -sin16(uint16_t(x)));
    }
}

TEST(ColorLayerTest, WaveShapesReachTheirEnds) {
    struct Case {
        uint8_t x, triangle, quad, cubic;
    };
    const Case cases[] = {
        { 0, 0, 0, 0 },
        { 64, 128, 129, 128 },
        { 128, 254, 255, 255 },
        { 192, 126, 124, 126 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.x));
        EXPECT_EQ(triangle8(c.x), c.triangle);
        EXPECT_EQ(quadWave8(c.x), c.quad);
        EXPECT_EQ(cubicWave8(c.x), c.cubic);
    }
    EXPECT_EQ(mapRange(128, 0, 255, 0, 240), 120);
    EXPECT_EQ(mapRange(16, 16, 255, 64, 192), 64);
}

TEST(ColorLayerTest, BlendingMovesTowardTheTarget) {
    CRGB c(0, 100, 255);
    EXPECT_EQ(nblend(c, CRGB(255, 100, 0), 0), CRGB(0, 100, 255));
    EXPECT_EQ(nblend(c, CRGB(255, 100, 0), 128), CRGB(127, 100, 127));
    EXPECT_EQ(nblend(c, CRGB(255, 100, 0), 255), CRGB(255, 100, 0));
}

TEST(ColorLayerTest, PaletteFadeTakesAtMostTheGivenStepsAndArrives) {
    CRGBPalette16 current;
    const CRGBPalette16 target(CRGB(3, 0, 2));
    nblendPaletteTowardPalette(current, target, 4);
    // Four single steps: red and blue of entry 0, red and blue of entry 1.
    EXPECT_EQ(current[0], CRGB(1, 0, 1));
    EXPECT_EQ(current[1], CRGB(1, 0, 1));
    EXPECT_EQ(current[2], CRGB(0, 0, 0));
    for (int i = 0; i < 10; i++)
        nblendPaletteTowardPalette(current, target, 48);
    EXPECT_EQ(current, target);
}

TEST(ColorLayerTest, RainbowHuesAndSaturationAndValue) {
    EXPECT_EQ(hsv2rgb_rainbow(CHSV(0, 255, 255)), CRGB(255, 0, 0));
    EXPECT_EQ(hsv2rgb_rainbow(CHSV(96, 255, 255)), CRGB(0, 255, 0));
    EXPECT_EQ(hsv2rgb_rainbow(CHSV(160, 255, 255)), CRGB(0, 0, 255));
    CRGB yellow = hsv2rgb_rainbow(CHSV(64, 255, 255));
    EXPECT_EQ(yellow.r, yellow.g);
    EXPECT_EQ(yellow.b, 0);
    EXPECT_EQ(hsv2rgb_rainbow(CHSV(123, 200, 0)), CRGB(0, 0, 0));
    // No saturation: grey at the value, whatever the hue.
    for (int hue = 0; hue < 256; hue += 37) {
        CRGB grey = hsv2rgb_rainbow(CHSV(uint8_t(hue), 0, 200));
        EXPECT_EQ(grey, CRGB(200, 200, 200)) << hue;
    }
}

TEST(ColorLayerTest, GradientsHitTheirEndsAndTakeTheShortHueWay) {
    CRGB leds[16];
    fill_gradient_RGB(leds, 2, CRGB(0, 0, 0), 12, CRGB(200, 100, 50));
    EXPECT_EQ(leds[2], CRGB(0, 0, 0));
    EXPECT_EQ(leds[7], CRGB(100, 50, 25));
    EXPECT_EQ(leds[12], CRGB(200, 100, 50));
    // Ends given the other way round draw the same gradient.
    CRGB reversed[16];
    fill_gradient_RGB(reversed, 12, CRGB(200, 100, 50), 2, CRGB(0, 0, 0));
    EXPECT_TRUE(std::equal(leds + 2, leds + 13, reversed + 2));

    fill_gradient_RGB(leds, 16, CRGB(255, 0, 0), CRGB(0, 255, 0), CRGB(0, 0, 255), CRGB(255, 255, 255));
    EXPECT_EQ(leds[0], CRGB(255, 0, 0));
    EXPECT_EQ(leds[5], CRGB(0, 255, 0));
    EXPECT_EQ(leds[10], CRGB(0, 0, 255));
    EXPECT_EQ(leds[15], CRGB(255, 255, 255));

    // From blue-purple (224) to orange (32) the short way runs through red
    // (0), never through green and aqua.
    fill_gradient(leds, 0, CHSV(224, 255, 255), 8, CHSV(32, 255, 255));
    EXPECT_EQ(leds[4], CRGB(255, 0, 0));
    for (int i = 0; i <= 8; i++)
        EXPECT_EQ(leds[i].g < 128, true) << i;

    CRGB anchors[16];
    fill_gradient(anchors, 16, CHSV(0, 255, 255), CHSV(96, 255, 255), CHSV(160, 255, 255), CHSV(0, 255, 255));
    EXPECT_EQ(anchors[0], CRGB(255, 0, 0));
    EXPECT_EQ(anchors[5], CRGB(0, 255, 0));
    EXPECT_EQ(anchors[10], CRGB(0, 0, 255));
    EXPECT_EQ(anchors[15], CRGB(255, 0, 0));
}

TEST(ColorLayerTest, NoiseIsRepeatableSmoothAndSpreadOverItsRange) {
    EXPECT_EQ(inoise16(123456, 654321, 777), inoise16(123456, 654321, 777));
    int low16 = 65535, high16 = 0, low8 = 255, high8 = 0;
    for (uint32_t x = 0; x < 64 * 65536; x += 4099) {
        int n = inoise16(x, x / 3, 91 * 65536);
        low16 = std::min(low16, n);
        high16 = std::max(high16, n);
        // A step of a sixty-fourth of a cell changes it only a little.
        EXPECT_LT(std::abs(int(inoise16(x + 1024, x / 3, 91 * 65536)) - n), 4096) << x;
        int m = inoise8(uint16_t(x >> 8), uint16_t(x >> 9), 5000);
        low8 = std::min(low8, m);
        high8 = std::max(high8, m);
    }
    EXPECT_LT(low16, 16384);
    EXPECT_GT(high16, 49152);
    EXPECT_LT(low8, 64);
    EXPECT_GT(high8, 192);
    // Lower dimensions are noise too, not constants.
    EXPECT_NE(inoise8(300), inoise8(900));
    EXPECT_NE(inoise16(300000, 5), inoise16(900000, 5));
}

TEST(ColorLayerTest, NamedPalettesAreDistinctAndRainbowStripesAlternateWithBlack) {
    const std::vector<const CRGBPalette16*> named = { &PartyColors_p,  &CloudColors_p,   &LavaColors_p,
                                                      &OceanColors_p,  &ForestColors_p,  &RainbowColors_p,
                                                      &RainbowStripeColors_p };
    for (size_t a = 0; a < named.size(); a++)
        for (size_t b = a + 1; b < named.size(); b++)
            EXPECT_NE(*named[a], *named[b]) << a << " " << b;
    for (int n = 1; n < 16; n += 2)
        EXPECT_EQ(RainbowStripeColors_p[n], CRGB()) << n;
    EXPECT_EQ(RainbowColors_p[0], CRGB(255, 0, 0));
}

} // namespace
