// Engine modes 100 to 117: their timing, the values they share across
// segments and engines, their data blocks, and small segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "overlays/WLEDFixture.h"
#include "overlays/wled/pacifica_palettes.h"
#include "overlays/wled/tv_colors.h"

namespace {

using wledtest::WLEDFixture;

class WLEDModes100to117Test : public WLEDFixture {
protected:
    // `times` frames, one every `stepMs`, each run whether due or not.
    void frames(int times, uint32_t stepMs = 23) {
        for (int i = 0; i < times; i++) {
            now += stepMs - 16;
            drawFrame();
        }
    }
};

TEST_F(WLEDModes100to117Test, HeartbeatBeatsFortyTimesAMinuteWithASecondBeatAThirdOfTheWayOn) {
    makeStrip(4);
    configure(100, 0, 128, 0, 0xFF0000, 0x0000FF);
    finishTransitions();
    // Beats are the calls that set the level back to full: (time, second beat).
    std::vector<std::pair<uint32_t, bool>> beats;
    uint32_t calls = 0;
    for (int step = 0; step < 600; step++) {
        service(1, 10);
        const WS2812FX::SegmentRuntime& rt = fx->runtimes[0];
        bool ran = rt.callCount != calls;
        calls = rt.callCount;
        if (ran && rt.wordB == 65535) {
            beats.emplace_back(now, rt.wordA == 1);
            if (rt.wordA == 0) {
                // At full level the picture is Color1.
                EXPECT_EQ(pixels(), std::vector<uint32_t>(4, 0xFF0000));
            }
        }
    }
    // The mode runs every 30 ms here, so a beat comes up to 30 ms late.
    ASSERT_GE(beats.size(), 6u);
    ASSERT_FALSE(beats[0].second);
    for (size_t i = 1; i < beats.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(beats[i].second, beats[i - 1].second) << "main and second beats alternate";
        uint32_t gap = beats[i].first - beats[i - 1].first;
        if (beats[i].second) {
            EXPECT_GT(gap, 500u);
            EXPECT_LE(gap, 530u);
        } else if (i >= 2) {
            uint32_t period = beats[i].first - beats[i - 2].first;
            EXPECT_GT(period, 1500u);
            EXPECT_LE(period, 1530u);
        }
    }
}

TEST_F(WLEDModes100to117Test, SunriseRisesOrSetsOverItsMinutesAndStandsFullAtSpeedZero) {
    const uint32_t MINUTE = 60000;
    auto pictureAfter = [&](uint8_t speed, std::vector<uint32_t> minutes) {
        makeStrip(10);
        configure(104, speed, 0);
        std::vector<std::vector<uint32_t>> pictures;
        uint32_t start = now;
        for (uint32_t m : minutes) {
            now = start + m * MINUTE;
            drawFrame();
            pictures.push_back(pixels());
        }
        return pictures;
    };
    const std::vector<uint32_t> black(10, 0);
    std::vector<std::vector<uint32_t>> still = pictureAfter(0, { 0, 10, 100 });
    const std::vector<uint32_t> full = still[0];
    EXPECT_NE(full, black);
    EXPECT_EQ(still[1], full);
    EXPECT_EQ(still[2], full);
    // The sun is symmetric about the middle and brightest there.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(full[i], full[9 - i]);
    }

    std::vector<std::vector<uint32_t>> rising = pictureAfter(30, { 0, 15, 30, 45 });
    EXPECT_EQ(rising[0], black);
    EXPECT_NE(rising[1], black);
    EXPECT_NE(rising[1], full);
    EXPECT_EQ(rising[2], full);
    EXPECT_EQ(rising[3], full);

    std::vector<std::vector<uint32_t>> setting = pictureAfter(90, { 0, 15, 30, 45 });
    EXPECT_EQ(setting[0], full);
    EXPECT_NE(setting[1], black);
    EXPECT_NE(setting[1], full);
    EXPECT_EQ(setting[2], black);
    EXPECT_EQ(setting[3], black);
}

TEST_F(WLEDModes100to117Test, EveryEngineRunningPhasedAdvancesTheSharedPhase) {
    makeStrip(8);
    configure(105, 128, 128);
    WS2812FX second(model.get(), 0);
    second.setClock([this] { return now; });
    second.setMode(0, 105);
    second.setEffectConfig(105, 128, 128, 0);

    phasedPhase = 0.0f;
    frames(10);
    EXPECT_FLOAT_EQ(phasedPhase, 10 * 128 / 32.0f);

    phasedPhase = 0.0f;
    for (int i = 0; i < 10; i++) {
        now += 23;
        fx->trigger();
        second.trigger();
        fx->service();
        second.service();
    }
    EXPECT_FLOAT_EQ(phasedPhase, 2 * 10 * 128 / 32.0f);

    // "Phased Noise" moves the same phase.
    configure(109, 64, 128);
    phasedPhase = 0.0f;
    frames(3);
    EXPECT_FLOAT_EQ(phasedPhase, 3 * 64 / 32.0f);
}

TEST_F(WLEDModes100to117Test, TwinkleupLeavesTheSharedRandomStateTheSameAfterEveryCall) {
    const int length = 5;
    makeStrip(length);
    configure(106, 200, 100);
    // 535, advanced by two draws a pixel.
    uint16_t expected = 535;
    for (int i = 0; i < 2 * length; i++) {
        expected = uint16_t(expected * 2053 + 13849);
    }
    for (uint16_t before : { 1, 999, 65535 }) {
        SCOPED_TRACE(before);
        rand16seed = before;
        frames(1, 100);
        EXPECT_EQ(rand16seed, expected);
    }
}

TEST_F(WLEDModes100to117Test, FlowMirrorsItsZonesAndUsesTwoAtIntensityZero) {
    struct Case {
        uint8_t intensity;
        int zoneLength;
    };
    // 24 pixels: intensity 0 gives the least, 2 zones of 12; 255 gives 4 of 6.
    for (const Case c : { Case{ 0, 12 }, Case{ 255, 6 } }) {
        SCOPED_TRACE(int(c.intensity));
        makeStrip(24);
        configure(110, 0, c.intensity);
        drawFrame();
        std::vector<uint32_t> p = pixels();
        // Even zones run from their end, odd ones from their start, so each
        // pair of zones mirrors about the edge between them.
        for (int i = 0; i < c.zoneLength; i++) {
            EXPECT_EQ(p[c.zoneLength - 1 - i], p[c.zoneLength + i]) << i;
        }
        EXPECT_EQ(std::set<uint32_t>(p.begin(), p.end()).size(), size_t(c.zoneLength));
    }
}

TEST_F(WLEDModes100to117Test, ChunchunOnThreePixelsOnlyFillsWithColourTwo) {
    for (uint8_t speed : { 0, 128, 255 }) {
        for (uint8_t intensity : { 0, 255 }) {
            SCOPED_TRACE(testing::Message() << int(speed) << " " << int(intensity));
            makeStrip(3);
            configure(111, speed, intensity, 0, 0xFF0000, 0x00FF00);
            finishTransitions();
            for (int i = 0; i < 20; i++) {
                frames(1, 97);
                EXPECT_EQ(pixels(), std::vector<uint32_t>(3, 0x00FF00));
            }
        }
    }
    // Four pixels carry one bird in Color1.
    makeStrip(4);
    configure(111, 128, 128, 0, 0xFF0000, 0x00FF00);
    finishTransitions();
    drawFrame();
    std::vector<uint32_t> p = pixels();
    EXPECT_EQ(std::count(p.begin(), p.end(), 0xFF0000u), 1);
    EXPECT_EQ(std::count(p.begin(), p.end(), 0x00FF00u), 3);
}

TEST_F(WLEDModes100to117Test, TvSimulatorCutsToItsFirstSceneColourExpandedFromFiveSixFive) {
    // The table's fixed samples.
    EXPECT_EQ(tv_colors[0], 0x5B);
    EXPECT_EQ(tv_colors[1], 0xCF);
    EXPECT_EQ(tv_colors[2 * 500], 0x18);
    EXPECT_EQ(tv_colors[2 * 500 + 1], 0x81);
    EXPECT_EQ(tv_colors[2 * 8999], 0x88);
    EXPECT_EQ(tv_colors[2 * 8999 + 1], 0xE1);

    // Try random states until the first call picks scene 0 and a cut.
    struct TvState {
        uint32_t totalTime, fadeTime, startTime, elapsed, colorNumber;
        uint16_t previous[3];
    };
    bool cut = false, fade = false;
    for (uint32_t seed = 0; seed < 5000 && !(cut && fade); seed++) {
        makeStrip(2);
        configure(116);
        rand16seed = uint16_t(seed * 7919);
        drawFrame();
        const WS2812FX::SegmentRuntime& rt = fx->runtimes[0];
        ASSERT_EQ(rt.dataLength, 28);
        TvState tv;
        std::memcpy(&tv, rt.data, sizeof(tv));
        if (tv.colorNumber != 1) {
            continue;
        }
        EXPECT_GE(tv.totalTime, 250u);
        EXPECT_LT(tv.totalTime, 2500u);
        if (tv.fadeTime == 0) {
            // 5B CF is red 0x5A, green 0x79, blue 0x7B, each gamma corrected.
            uint32_t expected = uint32_t(WS2812FX::gamma8(0x5A)) << 16 | uint32_t(WS2812FX::gamma8(0x79)) << 8 |
                                WS2812FX::gamma8(0x7B);
            EXPECT_EQ(pixels(), std::vector<uint32_t>(2, expected));
            cut = true;
        } else {
            // A fade starts from the previous colour, black at first.
            EXPECT_EQ(pixels(), std::vector<uint32_t>(2, 0));
            fade = true;
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(fade);
}

TEST_F(WLEDModes100to117Test, PacificaLayersUseTheirOwnPalettes) {
    const std::vector<uint32_t> first14 = { 0x000507, 0x000409, 0x00030B, 0x00030D, 0x000210, 0x000212, 0x000114,
                                            0x000117, 0x000019, 0x00001C, 0x000026, 0x000031, 0x00003B, 0x000046 };
    auto entries = [](const CRGBPalette16& palette) {
        std::vector<uint32_t> out;
        for (int i = 0; i < 16; i++) {
            out.push_back(WS2812FX::crgb_to_col(palette[i]));
        }
        return out;
    };
    std::vector<uint32_t> one = first14;
    one.insert(one.end(), { 0x14554B, 0x28AA50 });
    std::vector<uint32_t> two = first14;
    two.insert(two.end(), { 0x0C5F52, 0x19BE5F });
    const std::vector<uint32_t> three = { 0x000208, 0x00030E, 0x000514, 0x00061A, 0x000820, 0x000927,
                                          0x000B2D, 0x000C33, 0x000E39, 0x001040, 0x001450, 0x001860,
                                          0x001C70, 0x002080, 0x1040BF, 0x2060FF };
    EXPECT_EQ(entries(PACIFICA_PALETTE_1), one);
    EXPECT_EQ(entries(PACIFICA_PALETTE_2), two);
    EXPECT_EQ(entries(PACIFICA_PALETTE_3), three);

    // Deep water is mostly blue, never below its floor of (2, 5, 7); another
    // palette replaces all three.
    makeStrip(30);
    configure(101);
    frames(5);
    for (uint32_t p : pixels()) {
        EXPECT_GE(p >> 16, 2u);
        EXPECT_GE((p >> 8) & 0xFF, 5u);
        EXPECT_GE(p & 0xFF, 7u);
    }
    std::vector<uint32_t> ocean = pixels();
    makeStrip(30);
    configure(101, 128, 128, 35);
    frames(5);
    EXPECT_NE(pixels(), ocean);
}

// Each mode on segments of 1 to 4 pixels in the middle of a strip, at the
// ends of its speed and intensity: nothing is drawn outside the segment (and
// the sanitizers see no division by zero or stray access).
TEST_F(WLEDModes100to117Test, SmallSegmentsAndExtremeSettingsStayInsideTheSegment) {
    for (uint8_t mode = 100; mode < WS2812FX::MODE_COUNT; mode++) {
        for (int length = 1; length <= 4; length++) {
            for (uint8_t speed : { 0, 255 }) {
                for (uint8_t intensity : { 0, 255 }) {
                    SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " length " << length << " speed "
                                                    << int(speed) << " intensity " << int(intensity));
                    makeStrip(8);
                    fx->setSegment(0, 2, uint16_t(2 + length));
                    configure(mode, speed, intensity, 0, 0xFF0000, 0x00FF00, 0x0000FF);
                    frames(40, 311);
                    std::vector<uint32_t> p = pixels();
                    for (int i = 0; i < 8; i++) {
                        if (i < 2 || i >= 2 + length) {
                            EXPECT_EQ(p[size_t(i)], 0u) << i;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(WLEDModes100to117Test, ARefusedDataBlockDrawsAsSolid) {
    for (uint8_t mode : { 107, 112, 115, 116 }) {
        SCOPED_TRACE(int(mode));
        makeStrip(6);
        configure(mode, 128, 128, 0, 0x00FF00);
        finishTransitions();
        // Another segment's blocks have used the engine's allowance.
        fx->usedDataBytes = WS2812FX::MAX_DATA_BYTES;
        drawFrame();
        EXPECT_EQ(fx->runtimes[0].data, nullptr);
        EXPECT_EQ(pixels(), std::vector<uint32_t>(6, 0x00FF00));
        fx->usedDataBytes = 0;
    }
}

TEST_F(WLEDModes100to117Test, BlendsKeepsOneColourPerPixelUpTo2048Pixels) {
    struct Case {
        int width, height;
        bool solid;
    };
    // 16384 pixels would ask for 65536 bytes, which a 16-bit length wraps to 0.
    for (const Case c : { Case{ 2048, 1, false }, Case{ 2049, 1, true }, Case{ 128, 128, true } }) {
        SCOPED_TRACE(c.width * c.height);
        makeGrid(c.width, c.height);
        configure(115, 128, 128, 0, 0x00FF00);
        finishTransitions();
        frames(3);
        EXPECT_EQ(fx->runtimes[0].data != nullptr, !c.solid);
        std::vector<uint32_t> p = pixels();
        EXPECT_EQ(std::count(p.begin(), p.end(), 0x00FF00u) == std::ptrdiff_t(p.size()), c.solid);
    }
}

} // namespace
