// Tests of the "Blink" and "WLED - " overlay effects: their place in the
// registry, how they read (or do without) their arguments, the timing of a
// blink and the life of an engine-drawn effect. A test clock stands still
// between steps and the test steps each effect itself.

#include "overlays/WLEDEffects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlay.h"
#include "overlays/wled/FX.h"

namespace {

// Longer than the colour fade a new engine starts with.
constexpr int64_t SETTLED_MS = 1000;

using Picture = std::vector<uint32_t>;
using Args = std::vector<std::string>;

// Adds the reading back of pictures to the shared fixture. A test applies an effect, steps it at
// chosen times and checks two things: the answer, which is the delay in milliseconds to the next
// update or an end code, and the picture left on the model.
class WLEDEffectsTest : public overlaytest::EffectFixture {
protected:
    void TearDown() override {
        // The refresh rate is a global that one test changes. It goes back to 20 frames a second
        // here, so that later tests again get the 50 ms they expect.
        RefreshRate = 20.0f;
        EffectFixture::TearDown();
    }


    // One 0xRRGGBB value per pixel, row by row, looked up through the node map's three entries for
    // each pixel. On a 3 × 2 model, the pixel at (x, y) is entry y * 3 + x.
    static Picture PictureOf(PixelOverlayModel* model) {
        Picture picture;
        const std::vector<uint32_t>& map = model->getNodeMap();
        const uint8_t* data = model->getData();
        for (size_t at = 0; at + 2 < map.size(); at += 3) {
            picture.push_back(uint32_t(data[map[at]]) << 16 | uint32_t(data[map[at + 1]]) << 8 | data[map[at + 2]]);
        }
        return picture;
    }

    // The picture an effect draws on a fresh 3 × 2 model once its colours
    // have settled, after `frames` updates a frame apart: the engine takes up
    // a new brightness for the frames after its first.
    Picture Drawn(const std::string& effect, const Args& args, int frames = 2) {
        // A new model for each picture, so that nothing from an earlier effect can flow into the
        // comparison.
        PixelOverlayModel* model = Model(3, 2);
        EXPECT_TRUE(Apply(model, effect, args));
        for (int frame = 0; frame < frames; frame++) {
            // At 20 frames a second an engine-drawn effect asks for its next update after 1000 /
            // 20 = 50 ms. The steps follow that, at 1000 and then 1050.
            EXPECT_EQ(StepAt(model, SETTLED_MS + 50 * frame), 50);
        }
        return PictureOf(model);
    }
};

TEST_F(WLEDEffectsTest, ListsBlinkThenOneEffectPerModeFromTwoAndTheRegistryHoldsThemSorted) {
    std::vector<std::unique_ptr<WLEDEffect>> effects = WLEDEffect::getWLEDEffects();
    // Blink plus the 116 modes numbered 2 to 117. The size is fatal because entries are read by
    // index afterwards.
    ASSERT_EQ(effects.size(), 117u);
    EXPECT_EQ(effects[0]->name, "Blink");
    EXPECT_EQ(effects[1]->name, "WLED - Breathe");
    EXPECT_EQ(effects[116]->name, "WLED - Dynamic Smooth");
    for (size_t i = 1; i < effects.size(); i++) {
        auto* raw = dynamic_cast<RawWLEDEffect*>(effects[i].get());
        ASSERT_NE(raw, nullptr) << effects[i]->name;
        // Blink takes entry 0 and modes 0 and 1 are left out, so entry i holds mode i + 1: entry 1
        // is mode 2 and entry 116 is mode 117.
        EXPECT_EQ(raw->mode, int(i) + 1);
        EXPECT_EQ(raw->name, std::string("WLED - ") + wled_mode_names[i + 1]);
        // The registry holds its own effect of that name.
        EXPECT_NE(PixelOverlayEffect::GetPixelOverlayEffect(raw->name), nullptr) << raw->name;
    }
    // The two modes left out must not appear in the registry under the prefix either.
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("WLED - Solid"), nullptr);
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("WLED - Blink"), nullptr);

    const std::vector<std::string>& names = PixelOverlayEffect::GetPixelOverlayEffects();
    std::vector<std::string> wled;
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test. "Blink" does not pass it and is looked for separately below.
    std::copy_if(names.begin(), names.end(), std::back_inserter(wled),
                 [](const std::string& name) { return name.rfind("WLED - ", 0) == 0; });
    ASSERT_EQ(wled.size(), 116u);
    EXPECT_EQ(wled.front(), "WLED - Android");
    EXPECT_EQ(wled.back(), "WLED - Wipe Random");
    // Byte order: capital V sorts before small h.
    auto tv = std::find(wled.begin(), wled.end(), "WLED - TV Simulator");
    auto theater = std::find(wled.begin(), wled.end(), "WLED - Theater");
    // Both iterators point into the same vector, so the smaller one is the name listed first. V is
    // byte 0x56 and h is 0x68.
    EXPECT_LT(tv, theater);
    EXPECT_NE(std::find(names.begin(), names.end(), "Blink"), names.end());
}

TEST_F(WLEDEffectsTest, DescribesItsArgumentsWithTheMappingsAndTheFiftySixPalettes) {
    struct Expected {
        std::string name, type, description, defaultValue;
        // An argument without a range, such as a colour or a name, is expected to carry -1 in
        // both.
        int32_t min, max;
    };
    // The lambda returns nothing, so its ASSERT lines may end it early. That stops the check of
    // one effect and the test goes on with the next.
    auto check = [](const std::string& effect, const std::vector<Expected>& expected) {
        SCOPED_TRACE(effect);
        PixelOverlayEffect* found = PixelOverlayEffect::GetPixelOverlayEffect(effect);
        ASSERT_NE(found, nullptr);
        // Checked before the loop, which reads both lists by the same index.
        ASSERT_EQ(found->args.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            const Command::CommandArg& arg = found->args[i];
            EXPECT_EQ(arg.name, expected[i].name);
            EXPECT_EQ(arg.type, expected[i].type);
            EXPECT_EQ(arg.description, expected[i].description);
            EXPECT_EQ(arg.defaultValue, expected[i].defaultValue);
            EXPECT_EQ(arg.min, expected[i].min);
            EXPECT_EQ(arg.max, expected[i].max);
            EXPECT_FALSE(arg.optional);
        }
    };
    // Blink states brightness and intensity in percent, up to 100, while the engine-drawn effects
    // below use 0 to 255. The same number therefore means different things to the two kinds.
    check("Blink", {
                       { "Brightness", "range", "Brightness", "100", 0, 100 },
                       { "Speed", "range", "Speed", "1000", 1, 5000 },
                       { "Intensity", "range", "Intensity", "50", 0, 100 },
                       { "Color1", "color", "Color1", "#FF0000", -1, -1 },
                       { "Color2", "color", "Color2", "#000000", -1, -1 },
                   });
    check("WLED - Pacifica", {
                                 { "BufferMapping", "string", "Buffer Mapping", "", -1, -1 },
                                 { "Brightness", "range", "Brightness", "128", 0, 255 },
                                 { "Speed", "range", "Speed", "128", 0, 255 },
                                 { "Intensity", "range", "Intensity", "128", 0, 255 },
                                 { "Palette", "string", "Palette", "Default", -1, -1 },
                                 { "Color1", "color", "Color1", "#FF0000", -1, -1 },
                                 { "Color2", "color", "Color2", "#0000FF", -1, -1 },
                                 { "Color3", "color", "Color3", "#000000", -1, -1 },
                             });

    // Argument 0 is the mapping and argument 4 the palette, in the order checked just above.
    const std::vector<std::string>& mappings = PixelOverlayEffect::GetPixelOverlayEffect("WLED - Flow")->args[0].contents;
    EXPECT_EQ(mappings, (std::vector<std::string>{ "Horizontal", "Vertical", "Horizontal Flipped", "Vertical Flipped" }));
    EXPECT_EQ(mappings, RawWLEDEffect::BUFFERMAPS);
    const std::vector<std::string>& palettes = PixelOverlayEffect::GetPixelOverlayEffect("WLED - Flow")->args[4].contents;
    ASSERT_EQ(palettes.size(), 56u);
    EXPECT_EQ(palettes.front(), "Default");
    // An entry from the middle and both ends are checked, so that a list of the right size in
    // another order would be noticed.
    EXPECT_EQ(palettes[35], "Fire");
    EXPECT_EQ(palettes.back(), "Aurora 2");
    EXPECT_EQ(palettes, RawWLEDEffect::PALETTES);

    // Filling again changes nothing.
    RawWLEDEffect::fillVectors();
    // Had the second call appended the names again, the lists would now hold 8 and 112 entries.
    EXPECT_EQ(RawWLEDEffect::BUFFERMAPS.size(), 4u);
    EXPECT_EQ(RawWLEDEffect::PALETTES.size(), 56u);
}

// Flow at speed 0 draws a fixed, position-dependent palette ramp, so each
// argument shows in the picture: two argument lists that the effect must read
// alike draw the same picture.
TEST_F(WLEDEffectsTest, ReadsItsArgumentsAsTheSameFullListWouldBe) {
    const std::string flow = "WLED - Flow";
    // Speed is 0 here although its default is 128, so that the picture does not depend on the time
    // at which it is drawn.
    const Args full = { "Horizontal", "128", "0", "128", "Default", "#FF0000", "#0000FF", "#000000" };
    // Copies the full list and changes one entry, so a difference between two pictures can come
    // from that argument alone.
    auto with = [&](size_t index, const std::string& value) {
        Args args = full;
        args[index] = value;
        return args;
    };
    struct Case {
        const char* what;
        Args given;
        Args sameAs;
    };
    // Each row gives an odd list and the full list it must be read as. The last row compares with
    // speed 128 and not with `full`, because an empty list takes the default speed too.
    const Case cases[] = {
        { "an unknown mapping is horizontal", with(0, "Diagonal"), full },
        { "mapping names are compared exactly", with(0, "vertical"), full },
        { "an empty mapping is horizontal", with(0, ""), full },
        { "an unknown palette is the default", with(4, "Nope"), full },
        { "palette names are compared exactly", with(4, "aurora 2"), full },
        { "a text without a number is 0", with(1, "bright"), with(1, "0") },
        { "a number is read up to its first other character", with(1, " +44px"), with(1, "44") },
        { "missing arguments take their defaults", { "Horizontal", "128", "0" }, full },
        { "no arguments at all", {}, with(2, "128") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both pictures are drawn on fresh models at the same times, so equal arguments must give
        // equal pixels.
        EXPECT_EQ(Drawn(flow, c.given), Drawn(flow, c.sameAs));
    }
    // Numbers outside the published ranges start nothing.
    PixelOverlayModel* model = Model(2, 1);
    for (size_t index : { 1, 2, 3 }) {
        // One above the range, one below it, and a number too large for 32 bits.
        for (const char* value : { "256", "-1", "99999999999" }) {
            EXPECT_FALSE(Apply(model, flow, with(index, value))) << index << " " << value;
            EXPECT_FALSE(model->isEffectRunning());
        }
    }

    // And the arguments do show.
    const Picture plain = Drawn(flow, full);
    // Guards the comparisons above: if the mapping or palette had no influence on the picture,
    // those would match whatever was read.
    EXPECT_NE(Drawn(flow, with(0, "Vertical")), plain);
    EXPECT_NE(Drawn(flow, with(4, "Aurora 2")), plain);
    const Picture dim = Drawn(flow, with(1, "44"));
    for (size_t i = 0; i < plain.size(); i++) {
        for (int shift : { 0, 8, 16 }) {
            // `plain` was drawn at brightness 128, so brightness 44 scales its channels by 44 /
            // 128, rounded down. A channel of 100 becomes 4400 >> 7 = 34.
            EXPECT_EQ((dim[i] >> shift) & 0xFF, (((plain[i] >> shift) & 0xFF) * 44) >> 7) << i;
        }
    }
}

TEST_F(WLEDEffectsTest, PaletteAndMappingNamesSelectTheirEngineNumbers) {
    // Flow draws the palette colour at index 0 at the middle of its two zones
    // (strip positions 2 and 3 of 6); Aurora 2 starts at 0x11B10D.
    Picture aurora = Drawn("WLED - Flow", { "Horizontal", "128", "0", "0", "Aurora 2", "#FF0000", "#0000FF", "#000000" });
    // With "Horizontal" the strip runs along the rows, so strip positions and picture entries
    // agree: 2 ends the top row and 3 starts the bottom one.
    EXPECT_EQ(aurora[2], 0x11B10Du);
    EXPECT_EQ(aurora[3], 0x11B10Du);
    // On a 3-wide, 2-high model "Vertical" puts strip position 2 at (1, 0)
    // and 3 at (1, 1).
    Picture vertical = Drawn("WLED - Flow", { "Vertical", "128", "0", "0", "Aurora 2", "#FF0000", "#0000FF", "#000000" });
    // Here the strip runs down the columns. Position 2 at (1, 0) is picture entry 0 * 3 + 1 = 1,
    // and position 3 at (1, 1) is entry 1 * 3 + 1 = 4.
    EXPECT_EQ(vertical[1], 0x11B10Du);
    EXPECT_EQ(vertical[4], 0x11B10Du);
}

TEST_F(WLEDEffectsTest, DefaultColoursShowWhenLeftOff) {
    // Heartbeat shows Color1 at its first beat.
    EXPECT_EQ(Drawn("WLED - Heartbeat", {}, 1), Picture(6, 0xFF0000));
    // Color1 is the sixth argument, so the five before it are written out with their defaults and
    // the two after it are left off.
    EXPECT_EQ(Drawn("WLED - Heartbeat", { "Horizontal", "128", "128", "128", "Default", "#00FF00" }, 1),
              Picture(6, 0x00FF00));
}

TEST_F(WLEDEffectsTest, RunsOncePerOutputFrameWhateverTheRefreshRate) {
    PixelOverlayModel* model = Model(2, 1);
    ASSERT_TRUE(Apply(model, "WLED - Heartbeat", {}, "Enabled"));
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    struct Case {
        float rate;
        // Whole milliseconds to the next update, 1000 divided by the rate: 30 frames a second give
        // 33.
        int32_t answer;
    };
    // A rate that gives no frame period (the output thread never sets one,
    // but the value is shared) runs at the default 20 frames a second.
    const Case cases[] = { { 20.0f, 50 }, { 40.0f, 25 }, { 30.0f, 33 }, { 0.0f, 50 }, { -5.0f, 50 } };
    int64_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        RefreshRate = c.rate;
        // The clock moves on 50 ms for each case whatever the rate, so the answer can only come
        // from the rate set just before. The same effect keeps running throughout and picks up the
        // change at its next update.
        EXPECT_EQ(StepAt(model, at += 50), c.answer);
    }
    EXPECT_EQ(model->runningEffectName(), "WLED - Heartbeat");

    // Above 1000 frames a second a frame lasts under 1 ms: the effect ends,
    // its last picture one output frame before the model is switched off.
    RefreshRate = 2000.0f;
    // 1000 / 2000 is half a millisecond, which leaves 0 as a whole number, and a delay of 0 cannot
    // schedule another update. The effect answers -1 for one last frame and 0 on the step after
    // it.
    EXPECT_EQ(StepAt(model, at += 50), -1);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(StepAt(model, at += 50), 0);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_FALSE(model->isEffectRunning());
}

TEST_F(WLEDEffectsTest, StopEffectsEndsARunningWLEDEffect) {
    PixelOverlayModel* model = Model(3, 1);
    ASSERT_TRUE(Apply(model, "WLED - Heartbeat", {}, "Enabled"));
    EXPECT_EQ(StepAt(model, SETTLED_MS), 50);
    EXPECT_EQ(PictureOf(model), Picture(3, 0xFF0000));
    // "Stop Effects" is itself an effect that takes the running one's place, which is why its name
    // shows as the running effect until it has finished.
    ASSERT_TRUE(Apply(model, "Stop Effects", {}, "Enabled"));
    EXPECT_EQ(model->runningEffectName(), "Stop Effects");
    // Its first update blanks the model and answers -1, so the blank picture goes out while the
    // model is still on. The next update answers 0 and switches the model off.
    EXPECT_EQ(StepAt(model, 25), -1);
    EXPECT_EQ(PictureOf(model), Picture(3, 0));
    EXPECT_EQ(StepAt(model, 50), 0);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_FALSE(model->isEffectRunning());
}

TEST_F(WLEDEffectsTest, BlinkAlternatesItsColoursByItsDutyAndEndsOnAnEmptyPhase) {
    struct Step {
        uint32_t color;
        // Length of the phase just drawn in milliseconds, -1 when this was the last picture, or 0
        // when the effect has ended.
        int32_t answer;
    };
    struct Case {
        const char* what;
        Args args;
        std::vector<Step> steps;
    };
    // Each channel is halved and rounded down: 255 gives 127 (0x7F), 128 gives 64 (0x40) and 1
    // gives 0.
    const uint32_t dimmed = 0x7F4000; // red 255, green 128, blue 1 at half
    // The arguments are brightness, period, duty and two colours. The first phase lasts period *
    // duty / 100: 1000 at 25 gives 250 ms and leaves 750 for the second. A phase of 0 ms ends the
    // blink with its colour still showing. A period of 1 at duty 50 comes to half a millisecond,
    // cut to 0, so it ends on the first colour.
    const Case cases[] = {
        { "a quarter of the period lit", { "50", "1000", "25", "#FF8001", "#000000" },
          { { dimmed, 250 }, { 0, 750 }, { dimmed, 250 }, { 0, 750 } } },
        { "defaults for every argument left off", {}, { { 0xFF0000, 500 }, { 0, 500 }, { 0xFF0000, 500 } } },
        { "a brightness alone", { "50" }, { { 0x7F0000, 500 }, { 0, 500 } } },
        { "duty 0: the first colour, then over", { "100", "1000", "0", "#00FF00", "#0000FF" },
          { { 0x00FF00, -1 }, { 0x00FF00, 0 } } },
        { "duty 100: the first colour for the period, the second, then over",
          { "100", "1000", "100", "#00FF00", "#0000FF" }, { { 0x00FF00, 1000 }, { 0x0000FF, -1 }, { 0x0000FF, 0 } } },
        { "a period too short for its first phase", { "100", "1", "50", "#00FF00", "#0000FF" },
          { { 0x00FF00, -1 }, { 0x00FF00, 0 } } },
        { "the longest period", { "100", "5000", "50", "#00FF00", "#0000FF" },
          { { 0x00FF00, 2500 }, { 0x0000FF, 2500 } } },
        { "full brightness", { "100", "1000", "50", "#FF8001", "#000000" }, { { 0xFF8001, 500 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixelOverlayModel* model = Model(2, 1);
        ASSERT_TRUE(Apply(model, "Blink", c.args));
        EXPECT_EQ(model->runningEffectName(), "Blink");
        int64_t at = 25;
        for (const Step& step : c.steps) {
            int32_t answer = StepAt(model, at);
            EXPECT_EQ(answer, step.answer);
            EXPECT_EQ(PictureOf(model), Picture(2, step.color));
            // Moves the clock to the moment the effect asked for. After an answer of -1 or 0 it
            // still moves on by 1 ms, so that the clock does not run backwards or stand still.
            at += std::max(answer, 1);
        }
        // Some cases stop in the middle of a blink that would go on, so the effect is taken off
        // the model before the next case.
        model->setRunningEffect(nullptr, 0);
    }
}

TEST_F(WLEDEffectsTest, BlinkRefusesNumbersOutsideItsRanges) {
    PixelOverlayModel* model = Model(1, 1);
    model->fillData(1, 2, 3);
    // The last number in each list is the one out of range: brightness beyond 0 to 100, period
    // beyond 1 to 5000, duty beyond 0 to 100. The list's size in the failure message therefore
    // tells which argument it was.
    for (const Args& args : { Args{ "101" }, Args{ "-1" }, Args{ "100", "0" }, Args{ "100", "5001" },
                              Args{ "100", "-1000" }, Args{ "100", "1000", "101" }, Args{ "100", "1000", "-100" } }) {
        EXPECT_FALSE(Apply(model, "Blink", args, "Enabled")) << args.size();
    }
    EXPECT_FALSE(model->isEffectRunning());
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    // The marker byte is unchanged, so no colour was drawn before the refusal.
    EXPECT_EQ(model->getData()[0], 1);
}

TEST_F(WLEDEffectsTest, BlinkSwitchesItsModelOnAndOffWhenAskedTo) {
    PixelOverlayModel* model = Model(1, 1);
    // Duty 0 ends the blink on its first update, which is the shortest way through switching on,
    // the last picture and switching off.
    ASSERT_TRUE(Apply(model, "Blink", { "100", "1000", "0", "#FFFFFF", "#000000" }, "Transparent"));
    // The auto-enable value is the state the model takes, and it holds from the moment of
    // applying, before the first update.
    EXPECT_EQ(model->getState(), PixelOverlayState::Transparent);
    EXPECT_EQ(StepAt(model, 25), -1);
    // Still on after the -1, so that the last picture reaches an output frame. The 0 that follows
    // switches the model off.
    EXPECT_EQ(model->getState(), PixelOverlayState::Transparent);
    EXPECT_EQ(StepAt(model, 26), 0);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);

    // Without auto-enable the model's state is left alone.
    model->setState(PixelOverlayState::Enabled);
    ASSERT_TRUE(Apply(model, "Blink", { "100", "1000", "0" }));
    EXPECT_EQ(StepAt(model, 25), -1);
    EXPECT_EQ(StepAt(model, 26), 0);
    // The model was on before the blink began, so the end of the blink does not switch it off.
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    // Undoes the state set by hand above, which the blink has left in place.
    model->setState(PixelOverlayState::Disabled);
}

} // namespace
