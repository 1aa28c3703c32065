// WLED modes 0 to 39 on a test clock: state lengths of blink and strobe,
// flash bursts, wipes and chases at known moments, colour lists, traffic
// lights, the stream's read-back through the brightness table, aurora waves
// and the fall-back to a solid fill when segment data is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "WLEDFixture.h"

namespace {

using wledtest::WLEDFixture;

constexpr uint32_t RED = 0xFF0000;
constexpr uint32_t GREEN = 0x00FF00;
constexpr uint32_t BLUE = 0x0000FF;
constexpr uint32_t AMBER = 0xEECC00;
// A step just over the 23 ms most modes ask for, so every service runs the mode.
constexpr uint32_t STEP = 24;

class WLEDModesTest : public WLEDFixture {
protected:
    // Sets the clock so that the next service, STEP later, runs at a time
    // whose remainder modulo `period` is `phase`.
    void nextCallAt(uint32_t period, uint32_t phase) { now = (now / period + 2) * period + phase - STEP; }

    bool uniform(const std::vector<uint32_t>& all, uint32_t colour) {
        return std::all_of(all.begin(), all.end(), [colour](uint32_t c) { return c == colour; });
    }

    // The delay the mode of segment n asked for at the service just run.
    uint32_t lastDelay(int n = 0) const { return fx->runtimes[n].dueAt - now; }
};

TEST_F(WLEDModesTest, BlinkAndStrobeHoldEachStateItsTimeAndTwentyMilliseconds) {
    struct Case {
        uint8_t mode;
        uint8_t speed;
        uint8_t intensity;
        uint32_t onMs;
        uint32_t offMs;
    };
    // cycle = (255 - speed) × 20; on = cycle × intensity / 256, strobe on = 0.
    const Case cases[] = {
        { 1, 200, 64, 275, 825 },
        { 23, 200, 64, 0, 1100 },
        { 1, 255, 128, 0, 0 },
        { 23, 255, 255, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " speed " + std::to_string(c.speed));
        makeStrip(5);
        configure(c.mode, c.speed, c.intensity, 0, RED, BLUE);
        finishTransitions();
        // Each state's length: from the frame it showed first to the next
        // change. The first call already ends the first state.
        std::vector<uint32_t> onLengths, offLengths;
        uint32_t shown = 0, since = 0;
        for (int frame = 0; frame < 200; frame++) {
            service(1, STEP);
            std::vector<uint32_t> all = pixels();
            ASSERT_TRUE(uniform(all, RED) || uniform(all, BLUE)) << "frame " << frame;
            if (all[0] == shown)
                continue;
            if (shown != 0)
                (shown == RED ? onLengths : offLengths).push_back(now - since);
            shown = all[0];
            since = now;
        }
        ASSERT_GE(onLengths.size(), 2u);
        ASSERT_GE(offLengths.size(), 2u);
        for (uint32_t length : onLengths) {
            EXPECT_GT(length, c.onMs + 20);
            EXPECT_LE(length, c.onMs + 20 + STEP);
        }
        for (uint32_t length : offLengths) {
            EXPECT_GT(length, c.offMs + 20);
            EXPECT_LE(length, c.offMs + 20 + STEP);
        }
    }
}

TEST_F(WLEDModesTest, BlinkWithBothColoursAlikeStaysLit) {
    makeStrip(5);
    configure(1, 255, 128, 0, RED, RED);
    finishTransitions();
    for (int frame = 0; frame < 20; frame++) {
        service(1, STEP);
        ASSERT_TRUE(uniform(pixels(), RED)) << "frame " << frame;
    }
}

TEST_F(WLEDModesTest, TheaterRainbowTakesItsColourFromTheCycleCountersLowByte) {
    makeStrip(8);
    // Speed 255: a 50 ms cycle; intensity 255: every second pixel lit.
    configure(14, 255, 255, 0, RED, BLUE);
    finishTransitions();
    service(1, STEP);
    // The next call falls in cycle 256 × 1000 + 254 with 253 stored: the
    // colour drawn is the stored cycle's, whose low byte alone counts.
    now = (256 * 1000 + 254) * 50 + 30 - STEP;
    fx->runtimes[0].counter32 = 256 * 1000 + 253;
    std::vector<uint8_t> positions;
    for (int frame = 0; frame < 8; frame++) {
        uint8_t position = uint8_t(fx->runtimes[0].counter32);
        service(1, STEP);
        fx->setPixelSegment(0);
        // Wheel position 0 is red.
        uint32_t expected = position == 0 ? RED : fx->color_wheel(position);
        std::vector<uint32_t> all = pixels();
        uint16_t lit = fx->runtimes[0].wordA;
        for (size_t i = 0; i < all.size(); i++)
            EXPECT_EQ(all[i], i % 2 == lit ? expected : BLUE) << "frame " << frame << " pixel " << i;
        if (positions.empty() || positions.back() != position)
            positions.push_back(position);
    }
    // One wheel step a cycle, from 255 on to 0 (red) as the counter passes 256 × 1001.
    EXPECT_EQ(positions, (std::vector<uint8_t>{ 253, 254, 255, 0, 1 }));
}

TEST_F(WLEDModesTest, StrobeMegaFlashesInBurstsThenPauses) {
    struct Case {
        uint8_t intensity;
        size_t flashesPerBurst;
    };
    // 2 × (intensity / 10 + 1) states a burst, every other one a flash.
    const Case cases[] = { { 0, 1 }, { 10, 2 }, { 25, 3 } };
    constexpr uint32_t PAUSE = 50 + 20 * (255 - 200);
    for (const Case& c : cases) {
        SCOPED_TRACE("intensity " + std::to_string(c.intensity));
        makeStrip(4);
        configure(25, 200, c.intensity, 0, RED, BLUE);
        finishTransitions();
        std::vector<std::vector<uint32_t>> bursts;
        uint32_t lastFlash = 0;
        for (int frame = 0; frame < 300; frame++) {
            service(1, STEP);
            std::vector<uint32_t> all = pixels();
            ASSERT_TRUE(uniform(all, RED) || uniform(all, BLUE)) << "frame " << frame;
            if (all[0] != RED)
                continue;
            // A flash is one frame: its 15 ms are over at the next call.
            if (bursts.empty() || now - lastFlash > PAUSE)
                bursts.emplace_back();
            else
                EXPECT_GT(now - lastFlash, 50u);
            bursts.back().push_back(now);
            lastFlash = now;
        }
        // The first and last bursts may be cut short by the run.
        ASSERT_GE(bursts.size(), 4u);
        for (size_t b = 1; b + 1 < bursts.size(); b++) {
            EXPECT_EQ(bursts[b].size(), c.flashesPerBurst) << "burst " << b;
            uint32_t gap = bursts[b + 1].front() - bursts[b].back();
            EXPECT_GT(gap, 50 + PAUSE);
            EXPECT_LE(gap, 50 + PAUSE + 3 * STEP);
        }
    }
}

TEST_F(WLEDModesTest, AndroidAsksForItsNextCallBySpeedAndLength) {
    struct Case {
        uint16_t length;
        uint8_t speed;
        uint32_t delay;
    };
    // 3 + 8 × (255 - speed) / length.
    const Case cases[] = { { 100, 0, 23 }, { 100, 255, 3 }, { 7, 0, 294 }, { 1, 128, 1019 } };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " speed " + std::to_string(c.speed));
        makeStrip(c.length);
        configure(27, c.speed, 128, 0, RED, BLUE);
        finishTransitions();
        service(1, STEP);
        EXPECT_EQ(lastDelay(), c.delay);
    }
}

TEST_F(WLEDModesTest, WipeAndSweepAtKnownMomentsOfTheirCycle) {
    // Speed 255: a 750 ms cycle, the first half wiping colour 1 in, the
    // second colour 2. At 169 ms into a half the edge lies half-way into
    // pixel 4 of 10, where the two colours meet blended.
    const uint32_t redToBlue = 0x80007D;
    const uint32_t blueToRed = 0x7D0080;
    auto row = [](std::initializer_list<std::pair<int, uint32_t>> runs) {
        std::vector<uint32_t> out;
        for (auto [count, colour] : runs)
            out.insert(out.end(), size_t(count), colour);
        return out;
    };
    struct Case {
        uint8_t mode;
        uint32_t phase;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        { 3, 169, row({ { 4, RED }, { 1, redToBlue }, { 5, BLUE } }) },
        { 3, 544, row({ { 4, BLUE }, { 1, blueToRed }, { 5, RED } }) },
        { 6, 169, row({ { 4, RED }, { 1, redToBlue }, { 5, BLUE } }) },
        // The sweep wipes its second half back from the far end.
        { 6, 544, row({ { 5, RED }, { 1, blueToRed }, { 4, BLUE } }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " at " + std::to_string(c.phase) + " ms");
        makeStrip(10);
        configure(c.mode, 255, 255, 0, RED, BLUE);
        finishTransitions();
        service(1, STEP);
        nextCallAt(750, c.phase);
        service(1, STEP);
        EXPECT_EQ(pixels(), c.expected);
    }
}

TEST_F(WLEDModesTest, ChaseWrapsOverTheEndOfTheSegment) {
    // Speed 0: the head is at (T mod 65536) × L / 65536; intensity 0: one
    // pixel of colour 3 (or 1) and one of colour 1 behind it.
    struct Case {
        uint32_t phase;
        int head;
    };
    const Case cases[] = { { 30000, 4 }, { 60000, 9 } };
    for (const Case& c : cases) {
        SCOPED_TRACE("head at " + std::to_string(c.head));
        makeStrip(10);
        configure(28, 0, 0, 0, RED, BLUE, GREEN);
        finishTransitions();
        service(1, STEP);
        nextCallAt(65536, c.phase);
        service(1, STEP);
        std::vector<uint32_t> expected(10, BLUE);
        expected[size_t(c.head)] = GREEN;
        expected[size_t((c.head + 1) % 10)] = RED;
        EXPECT_EQ(pixels(), expected);
    }
}

TEST_F(WLEDModesTest, ColorfulAtHighIntensityCyclesTheSegmentColoursInThrees) {
    makeStrip(10);
    configure(34, 255, 200, 0, RED, BLUE, GREEN);
    finishTransitions();
    const std::vector<uint32_t> colours = { RED, BLUE, GREEN };
    std::vector<size_t> rotations;
    for (int frame = 0; frame < 40; frame++) {
        service(1, STEP);
        std::vector<uint32_t> all = pixels();
        size_t first = size_t(std::find(colours.begin(), colours.end(), all[0]) - colours.begin());
        ASSERT_LT(first, 3u) << "frame " << frame;
        for (size_t i = 0; i < all.size(); i++)
            ASSERT_EQ(all[i], colours[(first + i) % 3]) << "frame " << frame << " pixel " << i;
        if (rotations.empty() || rotations.back() != first)
            rotations.push_back(first);
    }
    // 50 ms a cycle: the list turns by one each cycle, round and round.
    ASSERT_GE(rotations.size(), 6u);
    for (size_t r = 1; r < rotations.size(); r++)
        EXPECT_EQ(rotations[r], (rotations[r - 1] + 1) % 3);
}

TEST_F(WLEDModesTest, ColorfulKeepsToTheListWhenItShortens) {
    makeStrip(10);
    // Palette 52 gives five colours; at the last of them, the segment's
    // three colours take over.
    configure(34, 255, 200, 52, RED, BLUE, GREEN);
    finishTransitions();
    for (int frame = 0; frame < 100 && fx->runtimes[0].wordA != 4; frame++)
        service(1, STEP);
    ASSERT_EQ(fx->runtimes[0].wordA, 4);
    // At speed 0 the list stands still, so nothing but the shorter list moves it.
    fx->setEffectConfig(34, 0, 200, 0);
    service(1, STEP);
    for (uint32_t c : pixels())
        EXPECT_TRUE(c == RED || c == BLUE || c == GREEN) << std::hex << c;
}

TEST_F(WLEDModesTest, TrafficLightGoesThroughItsStates) {
    struct Case {
        uint8_t intensity;
        std::vector<std::string> states;
    };
    // Each of the two triples: R red, A amber, G green, . colour 2.
    const Case cases[] = {
        { 100, { "R..", "RA.", "..G", ".A.", "R..", "RA." } },
        // High intensity leaves out red-and-amber.
        { 200, { "R..", "..G", ".A.", "R..", "..G", ".A." } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("intensity " + std::to_string(c.intensity));
        makeStrip(6);
        configure(35, 255, c.intensity, 0, RED, BLUE);
        finishTransitions();
        std::vector<std::string> seen;
        for (int frame = 0; frame < 60 && seen.size() < c.states.size(); frame++) {
            service(1, STEP);
            std::string state;
            for (uint32_t colour : pixels())
                state += colour == RED     ? 'R'
                         : colour == AMBER ? 'A'
                         : colour == GREEN ? 'G'
                         : colour == BLUE  ? '.'
                                           : '?';
            ASSERT_EQ(state.substr(0, 3), state.substr(3, 3));
            if (seen.empty() || seen.back() != state.substr(0, 3))
                seen.push_back(state.substr(0, 3));
        }
        EXPECT_EQ(seen, c.states);
    }
}

TEST_F(WLEDModesTest, StreamMovesColoursThroughTheBrightnessTable) {
    auto halve = [](uint32_t c) { return (c >> 1) & 0x7F7F7F; };
    auto same = [](uint32_t c) { return c; };
    struct Case {
        uint8_t brightness;
        uint32_t (*moved)(uint32_t);
    };
    // Brightness 64 halves a value each time it is written, and the stream
    // writes every colour again as it moves it on.
    const Case cases[] = { { 64, halve }, { 128, same } };
    for (const Case& c : cases) {
        SCOPED_TRACE("brightness " + std::to_string(c.brightness));
        makeStrip(6);
        // Speed 255: a move every 25 ms; intensity 255: a new colour each move.
        configure(39, 255, 255, 0, RED, BLUE, 0, c.brightness);
        finishTransitions();
        // The new brightness table is built by the first show.
        service(2, 26);
        std::vector<uint32_t> before = pixels();
        for (int frame = 0; frame < 10; frame++) {
            service(1, 26);
            std::vector<uint32_t> after = pixels();
            for (size_t i = 1; i < after.size(); i++)
                EXPECT_EQ(after[i], c.moved(before[i - 1])) << "frame " << frame << " pixel " << i;
            EXPECT_NE(after[0], before[0]);
            before = after;
        }
    }
}

TEST_F(WLEDModesTest, AuroraWavesFollowTheIntensity) {
    makeStrip(60);
    configure(38, 128, 0, 0, RED, BLUE, GREEN);
    finishTransitions();
    // No waves: the dim ground colour alone.
    service(3, STEP);
    EXPECT_TRUE(uniform(pixels(), 0x050505));

    fx->setEffectConfig(38, 128, 255, 0);
    service(1, STEP);
    EXPECT_EQ(fx->runtimes[0].wordB, 20);
    EXPECT_EQ(fx->runtimes[0].dataLength, 20 * 32);
    fx->setEffectConfig(38, 128, 128, 0);
    bool lit = false;
    for (int frame = 0; frame < 100; frame++) {
        service(1, STEP);
        for (uint32_t colour : pixels()) {
            EXPECT_GE(colour >> 16, 5u);
            EXPECT_GE((colour >> 8) & 0xFF, 5u);
            EXPECT_GE(colour & 0xFF, 5u);
            lit = lit || colour != 0x050505;
        }
    }
    EXPECT_EQ(fx->runtimes[0].wordB, 10);
    EXPECT_EQ(fx->runtimes[0].dataLength, 10 * 32);
    EXPECT_TRUE(lit);
}

TEST_F(WLEDModesTest, DynamicWithoutItsDataDrawsSolidColourOne) {
    makeStrip(9000);
    configure(7);
    fx->setSegment(0, 0, 6000);
    fx->setSegment(1, 6000, 9000);
    fx->setMode(1, 7);
    fx->getSegment(1).colours[0] = GREEN;
    finishTransitions();
    service(1, STEP);
    // Segment 0 holds 6,000 bytes of the 8,192; segment 1 would need 3,000.
    EXPECT_EQ(fx->usedDataBytes, 6000);
    EXPECT_EQ(fx->runtimes[1].data, nullptr);
    std::vector<uint32_t> all = pixels();
    EXPECT_TRUE(std::all_of(all.begin() + 6000, all.end(), [](uint32_t c) { return c == GREEN; }));
    EXPECT_EQ(lastDelay(1), 500u);
    EXPECT_EQ(lastDelay(0), 23u);
}

} // namespace
