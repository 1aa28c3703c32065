// Every WLED mode for a few hundred frames on segments from 1 to 2,049
// pixels, grouped, spaced, reversed and mirrored, over all palettes and the
// corner speeds and intensities, with data blocks to spare or refused. Under
// the sanitizers this finds modes that divide by zero or read past their data
// on small segments; the pixels around the segment show any write outside it.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "WLEDFixture.h"

namespace {

using wledtest::WLEDFixture;

struct SweepCase {
    const char* name;
    uint16_t length;
    uint8_t grouping;
    uint8_t spacing;
    bool reversed;
    bool mirrored;
    uint8_t brightness;
    uint32_t colour3;
    // Data bytes the swept segment may still take; another segment holds the rest.
    uint16_t dataLeft;
};

constexpr uint32_t GREEN = 0x00FF00;
constexpr uint16_t ALL_DATA = WS2812FX::MAX_DATA_BYTES;

const SweepCase SWEEP_CASES[] = {
    { "Single", 1, 1, 0, false, false, 128, 0, ALL_DATA },
    { "SingleGroupedMirrored", 1, 3, 1, true, true, 255, GREEN, ALL_DATA },
    { "TwoReversed", 2, 1, 0, true, false, 64, GREEN, ALL_DATA },
    { "ThreeMirrored", 3, 1, 0, false, true, 128, 0, ALL_DATA },
    { "ThreeDataRefused", 3, 1, 0, false, false, 128, GREEN, 2 },
    { "FourGroupedSpaced", 4, 2, 1, false, false, 128, GREEN, ALL_DATA },
    { "SevenGroupedMirroredReversed", 7, 2, 0, true, true, 128, 0, ALL_DATA },
    { "ThreeHundred", 300, 1, 0, false, false, 128, GREEN, ALL_DATA },
    { "ThreeHundredSpacedReversed", 300, 1, 2, true, false, 255, 0, 100 },
    { "Long", 2049, 1, 0, false, false, 128, 0, ALL_DATA },
    { "LongGroupedMirroredReversed", 2049, 3, 1, true, true, 64, GREEN, ALL_DATA },
    { "LongDataShort", 2049, 1, 0, false, false, 128, GREEN, 1000 },
};

// Model pixels on either side of the segment that no mode may touch.
constexpr int MARGIN = 3;
constexpr uint32_t SENTINEL = 0x010203;
constexpr int PHASES = 3;
constexpr int FRAMES_PER_PHASE = 100;
constexpr uint8_t CORNERS[] = { 0, 128, 255 };

// A run of one case over the modes first to last. The long segments run in
// three blocks of modes, so CTest spreads them over its jobs.
struct SweepRun {
    int caseIndex;
    int firstMode;
    int lastMode;
};

std::vector<SweepRun> sweepRuns() {
    std::vector<SweepRun> runs;
    for (int c = 0; c < int(std::size(SWEEP_CASES)); c++) {
        if (SWEEP_CASES[c].length < 1000) {
            runs.push_back({ c, 0, WS2812FX::MODE_COUNT - 1 });
            continue;
        }
        for (auto [first, last] : { std::pair(0, 39), std::pair(40, 79), std::pair(80, WS2812FX::MODE_COUNT - 1) })
            runs.push_back({ c, first, last });
    }
    return runs;
}

std::string runName(const ::testing::TestParamInfo<SweepRun>& info) {
    const SweepRun& run = info.param;
    std::string name = SWEEP_CASES[run.caseIndex].name;
    if (run.firstMode > 0 || run.lastMode < WS2812FX::MODE_COUNT - 1)
        name += "_Modes" + std::to_string(run.firstMode) + "to" + std::to_string(run.lastMode);
    return name;
}

class WLEDModeSweepTest : public WLEDFixture, public ::testing::WithParamInterface<SweepRun> {
protected:
    const SweepCase& sweepCase() const { return SWEEP_CASES[GetParam().caseIndex]; }

    void SetUp() override {
        const SweepCase& c = sweepCase();
        makeStrip(MARGIN + c.length + MARGIN);
        configure(0, 128, 128, 0, 0xFF0000, 0x0000FF, c.colour3, c.brightness);
        fx->setSegment(0, MARGIN, uint16_t(MARGIN + c.length), c.grouping, c.spacing);
        WS2812FX::Segment& seg = fx->getSegment(0);
        seg.set(WS2812FX::REVERSED, c.reversed);
        seg.set(WS2812FX::MIRRORED, c.mirrored);
        // The runtime resets a new engine asks for happen at its first service.
        service(1, 20);
        if (c.dataLeft < ALL_DATA) {
            fx->setPixelSegment(1);
            ASSERT_TRUE(fx->reserveData(uint16_t(ALL_DATA - c.dataLeft)));
        }
    }

    // Frames of uneven length, every other one forced, now and then a long
    // gap: modes see both their own pace and calls they did not ask for.
    void runFrames(int frames) {
        for (int f = 0; f < frames; f++) {
            now += f % 50 == 49 ? 5000 : 16 + (f % 5) * 7;
            if (f & 1)
                fx->trigger();
            fx->service();
        }
    }

    // Three phases of speed, intensity and palette per mode, chosen so every
    // mode meets all nine corner pairs over the cases and the palettes vary
    // between modes, cases and phases.
    void sweepMode(uint8_t mode) {
        int caseIndex = GetParam().caseIndex;
        SCOPED_TRACE("mode " + std::to_string(mode) + " " + wled_mode_names[mode]);
        fx->setMode(0, mode);
        model->fillOverlayBuffer(SENTINEL >> 16, (SENTINEL >> 8) & 0xFF, SENTINEL & 0xFF);
        for (int phase = 0; phase < PHASES; phase++) {
            int pair = (caseIndex * PHASES + phase + mode) % 9;
            uint8_t palette = uint8_t((mode + 11 * caseIndex + 19 * phase) % WS2812FX::PALETTE_COUNT);
            fx->setEffectConfig(mode, CORNERS[pair % 3], CORNERS[pair / 3], palette);
            runFrames(FRAMES_PER_PHASE);
        }
        std::vector<uint32_t> all = pixels();
        int length = sweepCase().length;
        for (int k = 0; k < MARGIN; k++) {
            EXPECT_EQ(all[k], SENTINEL) << "before the segment, position " << k;
            EXPECT_EQ(all[MARGIN + length + k], SENTINEL) << "after the segment, position " << MARGIN + length + k;
        }
        bool drew = false;
        for (int k = MARGIN; k < MARGIN + length; k++)
            drew = drew || all[k] != SENTINEL;
        EXPECT_TRUE(drew) << "the segment was never drawn";
        EXPECT_LE(fx->usedDataBytes, ALL_DATA);
    }
};

TEST_P(WLEDModeSweepTest, EveryModeDrawsOnlyInsideItsSegment) {
    for (int mode = GetParam().firstMode; mode <= GetParam().lastMode; mode++)
        sweepMode(uint8_t(mode));
}

INSTANTIATE_TEST_SUITE_P(Segments, WLEDModeSweepTest, ::testing::ValuesIn(sweepRuns()), runName);

} // namespace
