// WLED modes 80 to 99: what each draws at the edges of its settings, on
// segments from one pixel up, and that the particle modes move one step per
// frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "overlays/WLEDFixture.h"

namespace {

using wledtest::WLEDFixture;

constexpr uint32_t C1 = 0xFF0000;
constexpr uint32_t C2 = 0x0000FF;
constexpr uint32_t C3 = 0x00FF00;
constexpr uint32_t WHITE = 0xFFFFFF;
// A service step just past the 23 ms most modes ask for, so each step draws.
constexpr uint32_t FRAME = 24;

// The modes' records as they lie in the segment's data block.
struct Star {
    CRGB colour;
    uint32_t birth;
    uint32_t last;
    float velocity;
    uint16_t origin;
    float fragments[12];
};
struct Spark {
    float position;
    float velocity;
    uint16_t heat;
    uint8_t colourIndex;
};
struct Ball {
    uint32_t lastBounce;
    float impactVelocity;
    float height;
};
struct Kernel {
    float position;
    float velocity;
    uint8_t colourIndex;
};
struct Drop {
    float position;
    float velocity;
    uint16_t brightness;
    uint8_t state;
};

class WLEDModes80to99Test : public WLEDFixture {
protected:
    // An engine on `length` pixels running `mode`, its colour transitions over.
    void start(uint8_t mode, int length, uint8_t speed, uint8_t intensity, uint8_t palette = 0, uint32_t c3 = C3) {
        makeStrip(length);
        configure(mode, speed, intensity, palette, C1, C2, c3);
        finishTransitions();
    }

    WS2812FX::SegmentRuntime& runtime() { return fx->runtimes[0]; }

    template <class T> T* records() { return reinterpret_cast<T*>(runtime().data); }

    // Delay the mode asked for at its last call.
    uint32_t lastDelay() { return runtime().dueAt - now; }

    // Strip positions whose pixel is not `background`.
    std::vector<int> differentFrom(uint32_t background) {
        std::vector<int> out;
        std::vector<uint32_t> all = pixels();
        for (size_t k = 0; k < all.size(); k++)
            if (all[k] != background)
                out.push_back(int(k));
        return out;
    }

    // The other segments' blocks leave the current one no room.
    void takeAllSegmentData() {
        fx->setPixelSegment(1);
        ASSERT_TRUE(fx->reserveData(WS2812FX::MAX_DATA_BYTES));
        fx->setPixelSegment(0);
    }
};

// Every mode on the shortest segments at every corner of speed and
// intensity, with its particles and counters run through whole cycles: the
// sanitizers see every read and write, and the pixels beside the segment
// keep their colour. Long segments and segment geometry are the shared
// sweep's.
TEST_F(WLEDModes80to99Test, EveryModeKeepsToItsSegmentAndItsDataOnShortSegmentsAtEveryCorner) {
    const int lengths[] = { 1, 2, 3, 4, 5, 7, 12, 40 };
    const uint8_t corners[][2] = { { 0, 0 }, { 0, 255 }, { 255, 0 }, { 255, 255 } };
    const uint32_t sentinel = 0x123456;
    for (uint8_t mode = 80; mode <= 99; mode++) {
        for (int length : lengths) {
            for (const auto& corner : corners) {
                for (uint8_t palette : { 0, 11 }) {
                    SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " length " << length << " speed "
                                                    << int(corner[0]) << " intensity " << int(corner[1])
                                                    << " palette " << int(palette));
                    makeStrip(length + 2);
                    configure(mode, corner[0], corner[1], palette, C1, C2, C3);
                    fx->setSegment(0, 1, uint16_t(length + 1));
                    finishTransitions();
                    fx->setPixelColor(0, sentinel);
                    fx->setPixelColor(length + 1, sentinel);
                    // Long enough for a firework to rise, burst and pause;
                    // the odd long step ends stars and drops balls far.
                    for (int call = 0; call < 240; call++)
                        service(1, call % 60 == 59 ? 2500 : FRAME);
                    EXPECT_EQ(pixel(0, 0), sentinel);
                    EXPECT_EQ(pixel(length + 1, 0), sentinel);
                }
            }
        }
    }
}

TEST_F(WLEDModes80to99Test, ModesWithoutTheirDataDrawAsSolid) {
    struct Case {
        uint8_t mode;
        int length;
        bool refuseData;
    };
    const Case cases[] = {
        // Eyes need five pixels: two eyes and the three between them.
        { 82, 4, false }, { 82, 1, false },
        { 89, 300, true }, { 89, 1, true }, { 90, 300, true }, { 90, 2, true },
        { 91, 300, true }, { 95, 300, true }, { 96, 300, true }, { 96, 1, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " length " << c.length);
        start(c.mode, c.length, 128, 128);
        // The first service resets every runtime, freeing blocks taken before it.
        fx->setMode(0, 0);
        service(1, 16);
        if (c.refuseData)
            takeAllSegmentData();
        fx->setMode(0, c.mode);
        for (int call = 0; call < 5; call++) {
            service(1, 501);
            EXPECT_EQ(differentFrom(C1), std::vector<int>{});
            EXPECT_EQ(lastDelay(), 500u);
        }
        EXPECT_EQ(runtime().data, nullptr);
    }
}

TEST_F(WLEDModes80to99Test, HalloweenEyesOpenFourPixelsApartAndFadeToColourTwo) {
    // Eyes stay open 100 ms at intensity 255; pauses last 50 to 100 ms at speed 250.
    start(82, 10, 250, 255);
    int framesWithEyes = 0;
    uint32_t previous = 0; // the eyes' colour in the frame before, 0 when closed
    for (int call = 0; call < 200; call++) {
        service(1, FRAME);
        std::vector<int> eyes = differentFrom(C2);
        if (eyes.empty()) {
            previous = 0;
            continue;
        }
        framesWithEyes++;
        ASSERT_EQ(eyes.size(), 2u);
        EXPECT_EQ(eyes[1] - eyes[0], 4);
        const uint32_t colour = pixel(eyes[0], 0);
        EXPECT_EQ(pixel(eyes[1], 0), colour);
        // Colour 1 blending toward colour 2 while they stay open.
        EXPECT_EQ(colour & 0x00FF00, 0u);
        if (previous) {
            EXPECT_LT(colour >> 16, previous >> 16);
        }
        previous = colour;
    }
    EXPECT_GT(framesWithEyes, 10);
    EXPECT_LT(framesWithEyes, 190);
}

TEST_F(WLEDModes80to99Test, SolidPatternsRepeatTheirRuns) {
    struct Case {
        uint8_t mode, speed, intensity;
        uint32_t c3;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        // Runs of 1 + speed palette pixels, then 1 + intensity of colour 2.
        { 83, 1, 2, C3, { C1, C1, C2, C2, C2, C1, C1, C2, C2, C2 } },
        { 83, 0, 0, C3, { C1, C2, C1, C2, C1, C2, C1, C2, C1, C2 } },
        // Runs of (intensity >> 5) + 1 pixels of colours 1, 2 and 3.
        { 84, 128, 0, C3, { C1, C2, C3, C1, C2, C3, C1, C2, C3, C1 } },
        { 84, 128, 0, 0, { C1, C2, WHITE, C1, C2, WHITE, C1, C2, WHITE, C1 } },
        { 84, 128, 32, C3, { C1, C1, C2, C2, C3, C3, C1, C1, C2, C2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " intensity " << int(c.intensity));
        start(c.mode, 10, c.speed, c.intensity, 0, c.c3);
        service(1, FRAME);
        EXPECT_EQ(pixels(), c.expected);
    }
}

TEST_F(WLEDModes80to99Test, SpotsShowTheTriangleAboveTheThreshold) {
    // 40 pixels at intensity 255: ten zones of four. Speed 255 leaves no
    // threshold, so each zone is a whole triangle rising from colour 2 at
    // its start to nearly colour 1 at its middle.
    start(85, 40, 255, 255);
    service(1, FRAME);
    std::vector<uint32_t> all = pixels();
    for (int zone = 0; zone < 10; zone++) {
        SCOPED_TRACE(zone);
        EXPECT_EQ(all[4 * zone], C2);
        EXPECT_EQ(all[4 * zone + 1], 0x7E007Fu);
        EXPECT_EQ(all[4 * zone + 2], 0xFD0000u);
        EXPECT_EQ(all[4 * zone + 3], 0x7E007Fu);
    }

    // Speed 0 puts the threshold at 0xFF00: only the peaks rise above it.
    start(85, 40, 0, 255);
    service(1, FRAME);
    all = pixels();
    for (int zone = 0; zone < 10; zone++) {
        SCOPED_TRACE(zone);
        EXPECT_EQ(all[4 * zone + 1], C2);
        EXPECT_EQ(all[4 * zone + 2], 0xFD0000u);
        EXPECT_EQ(all[4 * zone + 3], C2);
    }

    // Spots Fade moves the threshold with the clock: the spot grows and shrinks.
    start(86, 40, 255, 0);
    std::set<size_t> litCounts;
    for (int call = 0; call < 100; call++) {
        service(1, FRAME);
        litCounts.insert(differentFrom(C2).size());
    }
    EXPECT_GT(litCounts.size(), 2u);
}

TEST_F(WLEDModes80to99Test, TwinklesLightMorePixelsAtHigherIntensityOverADimmedBackground) {
    // Colour 2 pure green has an average light of 86, so the background is
    // dimmed by 16: green 16.
    const uint32_t background = 0x001000;
    for (uint8_t mode : { 80, 81 }) {
        std::map<uint8_t, size_t> twinkling;
        for (uint8_t intensity : { 0, 255 }) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " intensity " << int(intensity));
            makeStrip(300);
            configure(mode, 128, intensity, 0, C1, C3, C2);
            finishTransitions();
            service(1, FRAME);
            twinkling[intensity] = differentFrom(background).size();
            // The same clock gives the same frame: every pixel keeps its own
            // twinkle from frame to frame.
            std::vector<uint32_t> frame = pixels();
            fx->clockOffset -= FRAME;
            service(1, FRAME);
            EXPECT_EQ(pixels(), frame);
        }
        // One twinkle slot in eight may light at intensity 0, all at 255.
        EXPECT_LT(twinkling[0], 100u) << int(mode);
        EXPECT_GT(twinkling[255], 200u) << int(mode);
    }
}

TEST_F(WLEDModes80to99Test, GlitterAddsOneWhitePixelWhenIntensityWins) {
    for (uint8_t intensity : { 0, 255 }) {
        SCOPED_TRACE(int(intensity));
        start(87, 50, 128, intensity);
        int whiteFrames = 0;
        for (int call = 0; call < 20; call++) {
            service(1, FRAME);
            std::vector<uint32_t> all = pixels();
            long whites = std::count(all.begin(), all.end(), WHITE);
            EXPECT_LE(whites, 1);
            whiteFrames += int(whites);
        }
        if (intensity == 0) {
            EXPECT_EQ(whiteFrames, 0);
        } else {
            EXPECT_GE(whiteFrames, 15);
        }
    }
}

TEST_F(WLEDModes80to99Test, ACandleWithNoRangeBurnsSteadyAtFullBrightness) {
    // Intensity 0: every new target is 255, so the flame climbs to colour 1
    // and stays within a step of it.
    start(88, 20, 255, 0);
    service(300, FRAME);
    for (int call = 0; call < 10; call++) {
        service(1, FRAME);
        std::vector<uint32_t> all = pixels();
        EXPECT_EQ(std::count(all.begin(), all.end(), all[0]), 20);
        EXPECT_TRUE(all[0] == C1 || all[0] == 0xFD0000u) << std::hex << all[0];
    }

    // Full range flickers: the whole segment shares one brightness that
    // keeps changing.
    start(88, 20, 255, 255);
    std::set<uint32_t> shades;
    for (int call = 0; call < 100; call++) {
        service(1, FRAME);
        std::vector<uint32_t> all = pixels();
        EXPECT_EQ(std::count(all.begin(), all.end(), all[0]), 20);
        shades.insert(all[0]);
    }
    EXPECT_GT(shades.size(), 5u);
}

TEST_F(WLEDModes80to99Test, CandleMultiFlickersPerPixelOrAsOneWithoutItsData) {
    for (bool refuseData : { false, true }) {
        SCOPED_TRACE(refuseData ? "data refused" : "with data");
        start(102, 10, 255, 255);
        fx->setMode(0, 0);
        service(1, 16);
        if (refuseData)
            takeAllSegmentData();
        fx->setMode(0, 102);
        size_t mostShades = 0;
        std::set<uint32_t> firstPixel;
        for (int call = 0; call < 100; call++) {
            service(1, FRAME);
            std::vector<uint32_t> all = pixels();
            mostShades = std::max(mostShades, std::set<uint32_t>(all.begin(), all.end()).size());
            firstPixel.insert(all[0]);
        }
        // One flame per pixel, each on its own course; a single flame for
        // the whole segment when the block for the others is refused.
        if (refuseData) {
            EXPECT_EQ(mostShades, 1u);
        } else {
            EXPECT_GT(mostShades, 3u);
        }
        EXPECT_GT(firstPixel.size(), 5u);
    }
}

TEST_F(WLEDModes80to99Test, StarburstStarCountWrapsToNoneAt2044Pixels) {
    struct Case {
        int length;
        bool stars;
    };
    // (1 + 2044 / 8) is 256, which wraps to no star.
    const Case cases[] = { { 2044, false }, { 2039, true }, { 7, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        start(89, c.length, 255, 128);
        bool drewStar = false;
        for (int call = 0; call < 300 && !drewStar; call++) {
            service(1, FRAME);
            drewStar = !differentFrom(C2).empty();
        }
        EXPECT_EQ(drewStar, c.stars);
        EXPECT_EQ(runtime().data != nullptr, c.stars);
    }
}

TEST_F(WLEDModes80to99Test, AStarFragmentAndItsMirrorLightAroundTheOrigin) {
    // Seven pixels hold one star; it is placed by hand, so nothing random
    // takes part while it lives.
    start(89, 7, 0, 128);
    service(1, FRAME);
    Star& star = records<Star>()[0];
    star.colour = CRGB(0, 255, 0);
    star.birth = now - 1000;
    star.last = now;
    star.velocity = 0;
    star.origin = 3;
    std::fill(std::begin(star.fragments), std::end(star.fragments), -1.0f);
    star.fragments[0] = 4.5f;
    service(1, FRAME);
    // Age 1024 ms: size 0.97, the green fading by f = 0.516 toward colour 2:
    // the fragment covers 3 and 4, its mirror at 1.5 covers 0 and 1.
    const uint32_t faded = WS2812FX::color_blend(C3, C2, uint16_t((1024 - 250) / 1500.0f * 254.5f));
    EXPECT_EQ(pixels(), (std::vector<uint32_t>{ faded, faded, C2, faded, faded, C2, C2 }));

    // Past 1750 ms the star ends and leaves colour 2.
    service(1, 800);
    EXPECT_EQ(star.birth, 0u);
    EXPECT_EQ(differentFrom(C2), std::vector<int>{});
}

TEST_F(WLEDModes80to99Test, TheFireworkFlareRisesOverManyFramesThenBurstsAndPauses) {
    start(90, 100, 128, 0);
    std::vector<int> flare;
    while (true) {
        service(1, FRAME);
        if (runtime().wordA != 1)
            break;
        std::vector<int> lit = differentFrom(0);
        ASSERT_EQ(lit.size(), 1u) << "frame " << flare.size();
        uint32_t grey = pixel(lit[0], 0);
        EXPECT_EQ(grey, (grey & 0xFF) * 0x010101u);
        flare.push_back(lit[0]);
        ASSERT_LT(flare.size(), 200u);
    }
    // One step a frame: the flare climbs from the start over many frames,
    // stalls and sinks a little before it bursts.
    ASSERT_GT(flare.size(), 20u);
    EXPECT_EQ(flare.front(), 0);
    auto top = std::max_element(flare.begin(), flare.end());
    EXPECT_TRUE(std::is_sorted(flare.begin(), top));
    EXPECT_GT(*top, 20);
    EXPECT_GT(flare.end() - top, 5);

    // The sparks fall over many frames too, then the pause counts down.
    int burning = 0;
    while (runtime().wordA == 3) {
        burning++;
        ASSERT_LT(burning, 500);
        service(1, FRAME);
    }
    EXPECT_GT(burning, 20);
    EXPECT_GE(runtime().wordA, 4);
    int pausing = 0;
    while (runtime().wordA != 0) {
        pausing++;
        ASSERT_LT(pausing, 20);
        service(1, FRAME);
    }
    // Intensity 0 never turns the next launch round.
    EXPECT_EQ(runtime().counter32, 0u);
    EXPECT_FALSE(fx->segments[0].has(WS2812FX::REVERSED));
}

TEST_F(WLEDModes80to99Test, AtFullIntensityTheNextFireworkRisesFromTheOtherEnd) {
    start(90, 100, 255, 255);
    int calls = 0;
    while (runtime().counter32 == 0 || runtime().wordA != 0) {
        ASSERT_LT(++calls, 1000);
        service(1, FRAME);
    }
    service(1, FRAME);
    EXPECT_EQ(differentFrom(0), std::vector<int>{ 99 });
    service(1, FRAME);
    std::vector<int> lit = differentFrom(0);
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_LT(lit[0], 99);
    // The direction holds only while the mode draws.
    EXPECT_FALSE(fx->segments[0].has(WS2812FX::REVERSED));
}

TEST_F(WLEDModes80to99Test, BouncingBallsCountFollowsIntensity) {
    struct Case {
        uint8_t intensity;
        int balls;
    };
    const Case cases[] = { { 0, 1 }, { 128, 8 }, { 255, 16 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.intensity));
        start(91, 100, 255, c.intensity);
        service(20, FRAME);
        const Ball* ball = records<Ball>();
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(ball[k].impactVelocity > 0, k < c.balls) << "ball " << k;
        // Black behind the balls when colour 3 is set; at most one pixel per ball.
        EXPECT_LE(differentFrom(0).size(), size_t(c.balls));
    }
}

TEST_F(WLEDModes80to99Test, ABallThrownAtTheRestartSpeedPeaksAtTheTopAndSpeedSetsTheTime) {
    struct Case {
        uint8_t speed;
        int pixel;
    };
    // The peak comes 451 ms after the throw; speed 0 slows time eightfold.
    const Case cases[] = { { 255, 99 }, { 0, 23 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.speed));
        start(91, 100, c.speed, 0, 0, 0);
        service(1, FRAME); // the first call sets the clock of every ball
        service(1, FRAME); // the ball lies still: thrown again
        ASSERT_FLOAT_EQ(records<Ball>()[0].impactVelocity, 4.429447f);
        service(1, 451);
        // Colour 2 behind the ball when colour 3 is black; the ball in colour 1.
        EXPECT_EQ(differentFrom(C2), std::vector<int>{ c.pixel });
        EXPECT_EQ(pixel(c.pixel, 0), C1);
    }
}

TEST_F(WLEDModes80to99Test, SinelonDrawsAnUnbrokenTrailAndItsMirror) {
    struct Case {
        uint8_t mode;
        uint32_t c3;
        uint32_t mirror; // 0: no mirror
    };
    const Case cases[] = { { 92, C3, 0 }, { 93, C3, C3 }, { 93, 0, C1 } };
    const int length = 300;
    auto at = [this](uint32_t colour) {
        std::vector<int> out;
        for (int k = 0; k < length; k++)
            if (pixel(k, 0) == colour)
                out.push_back(k);
        return out;
    };
    auto mirrored = [](std::vector<int> v) {
        for (int& k : v)
            k = length - 1 - k;
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " colour 3 " << c.c3);
        // Intensity 255 fades the older trail out at once; colour 2 black
        // so the fade ends in black.
        makeStrip(length);
        configure(c.mode, 255, 255, 0, C1, 0, c.c3);
        finishTransitions();
        service(1, FRAME);
        int longest = 0;
        for (int frame = 0; frame < 40; frame++) {
            SCOPED_TRACE(frame);
            service(1, 40);
            std::vector<int> dot = at(C1);
            ASSERT_FALSE(dot.empty());
            bool oneHalf = dot.back() < length / 2 || dot.front() >= length / 2;
            if (c.mirror == C1) {
                EXPECT_EQ(dot, mirrored(dot));
                continue;
            }
            if (!oneHalf && c.mirror)
                continue; // the dot crosses its mirror: either may cover the other
            // Consecutive positions: the jump since the last frame is filled.
            EXPECT_EQ(dot.back() - dot.front() + 1, int(dot.size()));
            longest = std::max(longest, int(dot.size()));
            if (c.mirror) {
                EXPECT_EQ(at(c.mirror), mirrored(dot));
            }
        }
        if (c.mirror != C1) {
            EXPECT_GT(longest, 5);
        }
    }
}

TEST_F(WLEDModes80to99Test, PopcornAtIntensityZeroStillPopsOneKernel) {
    start(95, 100, 128, 0);
    bool popped = false;
    for (int call = 0; call < 3000 && !popped; call++) {
        service(1, FRAME);
        EXPECT_LE(differentFrom(0).size(), 1u);
        popped = records<Kernel>()[0].position > 0.5f;
    }
    EXPECT_TRUE(popped);
    // The others stay as reserved.
    for (int k = 1; k < 24; k++)
        EXPECT_EQ(records<Kernel>()[k].velocity, 0.0f) << k;
}

TEST_F(WLEDModes80to99Test, ADropFormsFallsBouncesAndFormsAgain) {
    start(96, 30, 255, 0);
    std::vector<int> states;
    for (int call = 0; call < 3000; call++) {
        service(1, FRAME);
        int state = records<Drop>()[0].state;
        if (states.empty() || states.back() != state)
            states.push_back(state);
        if (states.size() >= 5)
            break;
    }
    EXPECT_EQ(states, (std::vector<int>{ 1, 2, 5, 0, 1 }));
    // One drop at intensity 0: the others never start.
    EXPECT_EQ(records<Drop>()[1].state, 0);
}

TEST_F(WLEDModes80to99Test, PercentBarSettlesAtItsShare) {
    struct Case {
        uint8_t intensity;
        int paletteFrom, paletteTo; // pixels in colour 1; the rest colour 2
    };
    const Case cases[] = {
        { 50, 0, 50 },
        // Above 100 the bar empties from the start: 150 leaves the far half.
        { 150, 50, 100 },
        { 0, 0, 0 },
        { 99, 0, 99 },
        { 200, 100, 100 },
        { 255, 100, 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.intensity));
        start(98, 100, 0, c.intensity);
        // One pixel a frame at speed 0.
        std::vector<size_t> shown;
        for (int call = 0; call < 120; call++) {
            service(1, FRAME);
            std::vector<uint32_t> all = pixels();
            shown.push_back(size_t(std::count(all.begin(), all.end(), C1)));
        }
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        std::vector<uint32_t> all = pixels();
        for (int k = 0; k < 100; k++)
            EXPECT_EQ(all[k], k >= c.paletteFrom && k < c.paletteTo ? C1 : C2) << k;
    }
}

TEST_F(WLEDModes80to99Test, PercentBarShrinksBackWithoutOvershooting) {
    start(98, 100, 255, 80);
    service(3, FRAME);
    EXPECT_EQ(runtime().counter32, 80u);
    fx->setEffectConfig(98, 255, 30, 0);
    service(1, FRAME);
    EXPECT_EQ(runtime().counter32, 30u);
    service(1, FRAME);
    EXPECT_EQ(differentFrom(C2).size(), 30u);
}

} // namespace
