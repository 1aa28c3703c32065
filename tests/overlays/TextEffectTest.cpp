// Tests of the overlay effect "Text". They look at lit pixels, colours,
// extents and positions, never at glyph shapes: the expected pictures come
// from still text drawn by the effect itself, or from the font's measures.

#include "overlays/TextEffect.h"

#include <gtest/gtest.h>

#include <Magick++.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlay.h"
#include "support/TestTime.h"

namespace {

// 12 points of the default font: "HELLO" measures 40 × 14 with an ascent of 12.
const std::string FORTY_WIDE = "HELLO";
// Rows taken by one line of text at 12 points. Models in the moving tests use it as their height
// so that the text fills them, and two lines count as 28 rows.
constexpr int LINE_HEIGHT = 14;
// Rows from the top of the text image down to its baseline. It sets where "T2B" starts: at row
// -12, not at -14.
constexpr int ASCENT = 12;

// The effect's arguments by name, with defaults for a still red text without anti-aliasing. A test
// changes the field it is about and passes list(), which leaves the rest known. Speed 10 makes a
// moving text step every 1000 / 10 = 100 ms.
struct Args {
    std::string color = "#FF0000";
    std::string font = "";
    std::string size = "12";
    std::string antiAlias = "false";
    std::string position = "Center";
    std::string speed = "10";
    std::string duration = "0";
    std::string text = FORTY_WIDE;

    // The order is the effect's own argument order, so it must stay in step with the registry test
    // below. Several tests overwrite entries by index: 2 is the size, 5 the speed and 6 the
    // duration.
    std::vector<std::string> list() const { return { color, font, size, antiAlias, position, speed, duration, text }; }
};

using Pixels = std::vector<uint32_t>;

// Drawing tests follow one pattern: apply a text, read the model back as packed pixels, reduce
// these to lit counts per column or row, and compare with the counts of a still text shifted to
// the expected place. Counts are enough to check a position without knowing a glyph's shape.
class TextEffectTest : public overlaytest::EffectFixture {
protected:
    // GraphicsMagick has to be initialised before its other calls, so this runs once ahead of the
    // suite's first test.
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }

    // Applies the text with only the test stepping its effect.
    static bool Apply(PixelOverlayModel* model, const std::vector<std::string>& args,
                      const std::string& autoEnable = "Disabled") {
        // The result is kept because the model still has to be taken off the periodic updates
        // before returning, whether or not the effect accepted its arguments.
        bool applied = model->applyEffect(autoEnable, "Text", args);
        // This has to follow the apply, since starting an effect may put the model on the periodic
        // updates. Left there, the scheduler could step the text between two steps of the test and
        // the expected offsets would no longer hold.
        PixelOverlayManager::INSTANCE.removePeriodicUpdate(model);
        return applied;
    }

    // The picture a still text of `args` leaves on a fresh model.
    Pixels Still(int width, int height, Args args) {
        // A moving position would leave the first, still blank, picture. Overwriting it lets a
        // test pass the arguments of its moving text as they are; `args` is a copy, so the
        // caller's position survives.
        args.position = "Center";
        PixelOverlayModel* model = Model(width, height);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(Apply(model, args.list()));
        return PixelsOf(model);
    }

    // Packs each pixel into 0xRRGGBB. The node map holds three entries per pixel, each an index
    // into the data, so the colours are looked up through it rather than read in sequence. Bytes
    // 200, 100 and 50 become 0xC86432.
    static Pixels PixelsOf(PixelOverlayModel* model) {
        Pixels pixels;
        const std::vector<uint32_t>& map = model->getNodeMap();
        const uint8_t* data = model->getData();
        for (size_t i = 0; i < map.size(); i += 3)
            pixels.push_back(uint32_t(data[map[i]]) << 16 | uint32_t(data[map[i + 1]]) << 8 | data[map[i + 2]]);
        return pixels;
    }

    // Lit pixels per column, or per row.
    static std::vector<int> Profile(const Pixels& pixels, int width, bool columns) {
        // The height is not passed but follows from the pixel count, so `width` must be the width
        // of the model the picture came from: 1280 pixels at width 64 give 20 rows.
        int height = int(pixels.size()) / width;
        std::vector<int> profile(size_t(columns ? width : height), 0);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                if (pixels[size_t(y * width + x)])
                    profile[size_t(columns ? x : y)]++;
        return profile;
    }

    // `image` (a profile) seen from `length` places with its first entry at `offset`.
    static std::vector<int> Shifted(const std::vector<int>& image, int length, int offset) {
        // Places the image does not reach stay 0, and image entries outside the view are dropped.
        // With a length of 32 and an offset of 22, entries 0 to 9 land on 22 to 31 and the rest
        // are cut. At offset -40 a 40 wide image leaves nothing.
        std::vector<int> seen(size_t(length), 0);
        for (int i = 0; i < int(image.size()); i++)
            if (i + offset >= 0 && i + offset < length)
                seen[size_t(i + offset)] = image[size_t(i)];
        return seen;
    }

    // Lit means not black, so a text drawn in #000000 would count as nothing. The tests that count
    // pixels use other colours.
    static int Lit(const Pixels& pixels) {
        return int(std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) { return p != 0; }));
    }
};

// Names and order are both compared, because callers pass the arguments as a plain list in which
// the position alone tells what a value means.
TEST_F(TextEffectTest, TheRegistryHoldsTheTextEffectWithItsArguments) {
    PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect("Text");
    // Fatal, since the next lines read through the pointer.
    ASSERT_NE(effect, nullptr);
    std::vector<std::string> names;
    for (const Command::CommandArg& arg : effect->args)
        names.push_back(arg.name);
    EXPECT_EQ(names, (std::vector<std::string>{ "Color", "Font", "FontSize", "FontAntiAlias", "Position", "Speed",
                                                "Duration", "Text" }));
}

TEST_F(TextEffectTest, StillTextIsCentredInItsColourAndLeavesTheModelAndItsEffectsAlone) {
    Args args;
    // Three different channel values, so that two swapped channels would show up as another
    // colour.
    args.color = "#C86432";
    PixelOverlayModel* model = Model(64, 20);
    ASSERT_TRUE(Apply(model, args.list()));
    // Apply passes "Disabled" here, so the text neither switches the model on nor needs an effect
    // to clear it later.
    EXPECT_FALSE(model->isEffectRunning());
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    Pixels pixels = PixelsOf(model);
    // Exactly two colours: the black background and the text. A blended edge pixel would add a
    // third, so this also shows that anti-aliasing is off.
    EXPECT_EQ(std::set<uint32_t>(pixels.begin(), pixels.end()), (std::set<uint32_t>{ 0, 0xC86432 }));
    // About 40 × 9 capitals in the middle of 64 × 20.
    std::vector<int> columns = Profile(pixels, 64, true);
    std::vector<int> rows = Profile(pixels, 64, false);
    // Index of the first non-zero count. A blank profile gives its length, which is far enough
    // from the expected value to fail the check.
    auto first = [](const std::vector<int>& p) { return int(std::find_if(p.begin(), p.end(), [](int n) { return n; }) - p.begin()); };
    // Index of the last non-zero count, found from the back. A blank profile gives -1.
    auto last = [](const std::vector<int>& p) { return int(p.rend() - std::find_if(p.rbegin(), p.rend(), [](int n) { return n; })) - 1; };
    // Centred, 40 columns in 64 leave (64 - 40) / 2 = 12 on the left, and the last one is 12 + 40
    // - 1 = 51. The tolerance allows for ink that is narrower than the measured text.
    EXPECT_NEAR(first(columns), 12, 3);
    EXPECT_NEAR(last(columns), 51, 3);
    EXPECT_NEAR(first(rows), 5, 2);
    EXPECT_NEAR(last(rows), 14, 2);
}

// The table pairs each long name and its short form with near misses in case or spelling. A near
// miss must not be refused: it draws the same picture as "Center".
TEST_F(TextEffectTest, PositionNamesAreTakenExactlyAndAnyOtherGivesStillText) {
    struct Case {
        std::string position;
        bool moving;
    };
    const Case cases[] = {
        { "Right to Left", true }, { "R2L", true },           { "Left to Right", true }, { "L2R", true },
        { "Bottom to Top", true }, { "B2T", true },           { "Top to Bottom", true }, { "T2B", true },
        { "Center", false },       { "Centered", false },     { "right to left", false }, { "r2l", false },
        { "", false },             { "Top to bottom", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.position + "'");
        Args args;
        args.position = c.position;
        PixelOverlayModel* model = Model(64, 20);
        ASSERT_TRUE(Apply(model, args.list()));
        // A moving text stays on the model as its running effect, while a still one without
        // auto-enable leaves none, which reads as an empty name.
        EXPECT_EQ(model->runningEffectName(), c.moving ? "Text" : "");
        // A moving text starts off the model, or (in no direction) nowhere.
        if (!c.moving) {
            // Still() replaces the position by "Center", so this compares the odd name with the
            // properly centred picture.
            EXPECT_EQ(PixelsOf(model), Still(64, 20, args));
        }
    }
}

// Values from 0 to 3 and text without a number are accepted and drawn at 12 points. That differs
// from sizes such as -1 or 101, which a later test expects to be refused.
TEST_F(TextEffectTest, SizesBelow4DrawAt12PointsAndAntiAliasIsOnlyForTrueAnd1) {
    Args twelve;
    Pixels at12 = Still(64, 20, twelve);
    for (const char* size : { "3", "2", "0", "junk" }) {
        Args args;
        args.size = size;
        EXPECT_EQ(Still(64, 20, args), at12) << size;
    }
    Args four;
    four.size = "4";
    // Shows that 4 is really used and does not fall back to 12. Ink shrinks roughly with the
    // square of the size, to about a ninth here, so a third leaves ample room.
    EXPECT_LT(Lit(Still(64, 20, four)), Lit(at12) / 3);

    struct Case {
        std::string antiAlias;
        bool blended;
    };
    for (const Case& c : { Case{ "true", true }, Case{ "1", true }, Case{ "True", false }, Case{ "yes", false },
                           Case{ "false", false }, Case{ "", false } }) {
        SCOPED_TRACE(c.antiAlias);
        Args args;
        args.color = "#00FF00";
        args.antiAlias = c.antiAlias;
        Pixels pixels = Still(64, 20, args);
        std::set<uint32_t> colors(pixels.begin(), pixels.end());
        // Without blending there are two colours, black and green. Anti-aliased edges add shades
        // between them, so more than two means blended.
        EXPECT_EQ(colors.size() > 2, c.blended);
        // Blended or not, some pixels must carry the full text colour.
        EXPECT_TRUE(colors.count(0x00FF00));
    }
}

TEST_F(TextEffectTest, NewlinesAndBackslashNBothBreakLines) {
    Args oneLine;
    oneLine.text = "A B";
    Args newline;
    newline.text = "A\nB";
    Args backslashN;
    // Two characters, a backslash and an n, as opposed to the single newline character above.
    backslashN.text = "A\\nB";
    // 40 rows leave room for both lines, which need 28, so neither is cut off.
    Pixels two = Still(32, 40, newline);
    EXPECT_EQ(Still(32, 40, backslashN), two);
    // Two lines: twice as many rows hold ink, in a narrower span of columns.
    auto inked = [](const std::vector<int>& profile) {
        return std::count_if(profile.begin(), profile.end(), [](int n) { return n > 0; });
    };
    Pixels one = Still(32, 40, oneLine);
    // Compared in inked rows, because the blank rows between the two lines depend on the font.
    EXPECT_GE(inked(Profile(two, 32, false)), 2 * inked(Profile(one, 32, false)));
    // "A B" spans two letters and a gap, while the stacked letters share the same columns.
    EXPECT_LT(inked(Profile(two, 32, true)), inked(Profile(one, 32, true)));

    // A moving text of two lines is two line heights tall: from the bottom it
    // is done after the model's height plus those.
    backslashN.position = "B2T";
    PixelOverlayModel* model = Model(32, 10);
    ASSERT_TRUE(Apply(model, backslashN.list()));
    int steps = 0;
    // Counts the updates that ask for another one. The limit of 1000 ends the loop if the text
    // never finishes.
    while (model->updateRunningEffects() > 0 && steps < 1000)
        steps++;
    // From row 10 up to row -28, one row per step, makes 38 steps.
    EXPECT_EQ(steps, 10 + 2 * LINE_HEIGHT);
}

// The test clock is moved to just before the clear and then onto it, so each case checks both that
// the text is not cleared early and that it is cleared in time. Durations 0 and -1 still show the
// text for 25 ms.
TEST_F(TextEffectTest, AutoEnabledStillTextIsClearedAndTheModelDisabledAfterItsDuration) {
    struct Case {
        std::string duration;
        int64_t clearAt;
    };
    for (const Case& c : { Case{ "0", 25 }, Case{ "-1", 25 }, Case{ "1", 1000 } }) {
        SCOPED_TRACE(c.duration);
        Args args;
        args.duration = c.duration;
        PixelOverlayModel* model = Model(64, 20);
        // Another model's fade, due just before the clear, shows that the
        // scheduler has looked at that time.
        PixelOverlayModel* fence = Model(1, 1);
        // Set back for each case before the text is applied, as the times below are counted from
        // START_MS.
        testNow = START_MS;
        // Calls the model directly instead of Apply, which would take away the periodic update
        // that has to clear the text here.
        ASSERT_TRUE(model->applyEffect("Enabled", "Text", args.list()));
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        EXPECT_EQ(model->runningEffectName(), "Text");
        int lit = Lit(PixelsOf(model));
        EXPECT_GT(lit, 0);

        // For a clear at 25 ms the fence starts at 23 and the clock then moves to 24. Once the
        // fence has changed colour, the scheduler has run at 24, and an unchanged lit count means
        // that it left the text alone.
        testNow = START_MS + c.clearAt - 2;
        ASSERT_TRUE(fence->applyEffect("Disabled", "Color Fade", { "#FFFFFF", "0", "1000" }));
        testNow = START_MS + c.clearAt - 1;
        ASSERT_TRUE(eventually([&] { return PixelsOf(fence)[0] != 0xFFFFFF; }));
        EXPECT_EQ(Lit(PixelsOf(model)), lit);

        testNow = START_MS + c.clearAt;
        EXPECT_TRUE(eventually([&] { return Lit(PixelsOf(model)) == 0; }));
        // The test holds the output thread back: only its own frame ends it.
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        // Frames are composed inside the wait because switching the model off takes an output
        // frame after the clear, and the clear happens on another thread.
        EXPECT_TRUE(eventually([&] {
            compose();
            return model->getState() == PixelOverlayState::Disabled;
        }));
        EXPECT_FALSE(model->isEffectRunning());
        // Ends the fence's fade before the next case sets the clock back.
        fence->setRunningEffect(nullptr, 0);
    }
}

// 2000 is the largest duration accepted, 2,000,000 ms, which makes it the value most likely to
// overflow a delay calculation.
TEST_F(TextEffectTest, ALongDurationNeverWrapsIntoAnEarlyClear) {
    Args args;
    args.duration = "2000";
    PixelOverlayModel* model = Model(64, 20);
    // Scheduled for real: a duration that wrapped to a negative delay would
    // be cleared on the next output frame.
    ASSERT_TRUE(model->applyEffect("Enabled", "Text", args.list()));
    // Two frames, so that a switch-off coming one frame after a clear would be seen as well.
    compose();
    compose();
    EXPECT_GT(Lit(PixelsOf(model)), 0);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(model->runningEffectName(), "Text");
}

// Auto-enable applies to a model that is off. This one is already Transparent, so it keeps that
// state, and duration 0, which would clear an auto-enabled text after 25 ms, starts no timer.
TEST_F(TextEffectTest, StillTextOnAnActiveModelStaysAndStartsNoEffect) {
    PixelOverlayModel* model = Model(64, 20);
    model->setState(PixelOverlayState::Transparent);
    ASSERT_TRUE(Apply(model, Args().list(), "Enabled"));
    EXPECT_FALSE(model->isEffectRunning());
    EXPECT_EQ(model->getState(), PixelOverlayState::Transparent);
    EXPECT_GT(Lit(PixelsOf(model)), 0);
}

TEST_F(TextEffectTest, RightToLeftStartsAtTheRightEdgeStepsEvery100MsAndEndsWhenGone) {
    Args args;
    args.position = "Right to Left";
    // The model has exactly the size of the text, so column 0 of the profile is column 0 of the
    // text image. In a wider model, centring would add a margin and Shifted would be off by it.
    std::vector<int> image = Profile(Still(40, LINE_HEIGHT, args), 40, true);
    ASSERT_GT(image.front() + image.back(), 0) << "the text should fill its 40 columns";

    PixelOverlayModel* model = Model(32, LINE_HEIGHT);
    ASSERT_TRUE(Apply(model, args.list()));
    EXPECT_EQ(Lit(PixelsOf(model)), 0) << "drawn first at x = 32";
    // 72 steps are the 32 columns of the model plus the 40 of the text, from x = 32 to x = -40. At
    // step 10 the text is at x = 22 and its first 10 columns show.
    for (int step = 1; step <= 72; step++) {
        SCOPED_TRACE(step);
        ASSERT_EQ(model->updateRunningEffects(), 100);
        ASSERT_EQ(Profile(PixelsOf(model), 32, true), Shifted(image, 32, 32 - step));
    }
    EXPECT_EQ(Lit(PixelsOf(model)), 0);
    // The update after the last move answers 0 and ends the effect at once. There is no extra
    // frame, as this text did not switch the model on.
    EXPECT_EQ(model->updateRunningEffects(), 0);
    EXPECT_FALSE(model->isEffectRunning());
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
}

TEST_F(TextEffectTest, EachDirectionMovesOnePixelPerStepFromItsEdge) {
    struct Case {
        std::string position;
        // Which profile follows the movement: columns for sideways, rows for up and down.
        bool columns;
        // Offset of the image's first column or row when the text is applied. At -40 the 40 wide
        // text is just past the left edge.
        int start;
        int step;
        // Moves until nothing can show: 48 + 40 = 88 for "L2R", 20 + 14 = 34 for "B2T" and 20 + 12
        // = 32 for "T2B".
        int steps; // to done
    };
    // The model is 48 × 20, so the text (40 × 14 with an ascent of 12) fits
    // across its moves.
    const Case cases[] = {
        { "L2R", true, -40, 1, 88 },
        { "B2T", false, 20, -1, 34 },
        // Above the model by the ascent, not by the image height.
        { "T2B", false, -ASCENT, 1, 20 + ASCENT },
    };
    Args args;
    // Both profiles come from a model of exactly the text's size, so they hold no margin that
    // would upset the offsets.
    std::vector<int> columns = Profile(Still(40, LINE_HEIGHT, args), 40, true);
    std::vector<int> rows = Profile(Still(40, LINE_HEIGHT, args), 40, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        args.position = c.position;
        PixelOverlayModel* model = Model(48, 20);
        ASSERT_TRUE(Apply(model, args.list(), "Enabled"));
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        const std::vector<int>& image = c.columns ? columns : rows;
        int length = c.columns ? 48 : 20;
        // Step 0 checks the picture drawn by the apply itself, before any update. For "T2B" this
        // already includes image rows 12 and 13, below the baseline, which fall on model rows 0
        // and 1.
        for (int step = 0; step <= c.steps; step++) {
            SCOPED_TRACE(step);
            if (step > 0) {
                ASSERT_EQ(model->updateRunningEffects(), 100);
            }
            ASSERT_EQ(Profile(PixelsOf(model), 48, c.columns), Shifted(image, length, c.start + step * c.step));
        }
        // Switched on by the text: one more frame, then switched off.
        EXPECT_EQ(model->updateRunningEffects(), -1);
        // The blank last picture gets its own output frame while the model is still on; the
        // following update switches it off.
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        EXPECT_EQ(model->updateRunningEffects(), 0);
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    }
}

TEST_F(TextEffectTest, ASecondTextContinuesTheMovingOneFromWhereItIs) {
    Args args;
    args.position = "R2L";
    PixelOverlayModel* model = Model(32, LINE_HEIGHT);
    ASSERT_TRUE(Apply(model, args.list()));
    // Ten steps of one column take the text from x = 32 to x = 22.
    for (int step = 0; step < 10; step++)
        model->updateRunningEffects();

    // Now at x = 22: a new colour, speed and text, drawn there at once.
    Args second = args;
    second.color = "#0000FF";
    second.speed = "20";
    // A different text, so the profile shows whose image is drawn. It has to fill the 40 columns
    // as well, or its still profile would not start at column 0.
    second.text = "00000";
    std::vector<int> image = Profile(Still(40, LINE_HEIGHT, second), 40, true);
    ASSERT_TRUE(Apply(model, second.list()));
    Pixels pixels = PixelsOf(model);
    EXPECT_EQ(Profile(pixels, 32, true), Shifted(image, 32, 22));
    // No red pixel remains, so the first text was erased before the second was drawn.
    EXPECT_EQ(std::set<uint32_t>(pixels.begin(), pixels.end()), (std::set<uint32_t>{ 0, 0x0000FF }));
    // The new speed counts from the next step: 1000 / 20 = 50 ms. The position goes on from 22 to
    // 21 rather than starting again at the edge.
    EXPECT_EQ(model->updateRunningEffects(), 50);
    EXPECT_EQ(Profile(PixelsOf(model), 32, true), Shifted(image, 32, 21));
}

// The interval is a whole number of milliseconds, so speed 3 gives 333. Speed 0 cannot be divided
// by and steps like speed 1.
TEST_F(TextEffectTest, SpeedsStepEvery1000DividedByTheSpeedAndSpeed0OncePerSecond) {
    struct Case {
        std::string speed;
        int32_t interval;
    };
    for (const Case& c : { Case{ "0", 1000 }, Case{ "1", 1000 }, Case{ "3", 333 }, Case{ "200", 5 } }) {
        SCOPED_TRACE(c.speed);
        Args args;
        args.position = "R2L";
        args.speed = c.speed;
        PixelOverlayModel* model = Model(32, LINE_HEIGHT);
        ASSERT_TRUE(Apply(model, args.list()));
        EXPECT_EQ(model->updateRunningEffects(), c.interval);
    }
}

TEST_F(TextEffectTest, MissingArgumentsTakeTheirDefaultsAndBadNumbersStartNothing) {
    PixelOverlayModel* model = Model(32, LINE_HEIGHT);
    // Colour, font, size, anti-alias and position only: speed 10, no text.
    ASSERT_TRUE(Apply(model, { "#00FF00", "", "12", "false", "R2L" }));
    // The movement runs although there is no text to show, and 100 ms is the interval of the
    // default speed 10.
    EXPECT_EQ(model->updateRunningEffects(), 100);
    EXPECT_TRUE(Apply(model, {}));

    // A known colour, so that a refused text which still drew or cleared something would be
    // noticed.
    model->fillData(1, 2, 3);
    for (size_t index : { 2, 5, 6 }) {
        std::vector<std::string> args = Args().list();
        // Larger than a 32-bit integer can hold; it must be refused, not cut down to some other
        // number.
        args[index] = "99999999999";
        EXPECT_FALSE(Apply(model, args)) << index;
    }
    EXPECT_EQ(PixelsOf(model)[0], 0x010203u);
}

TEST_F(TextEffectTest, TextIsDrawnLiterallyWithoutReadingFilesOrExpandingEscapes) {
    std::string file = Path("one");
    // The stream is a temporary, so the file is written and closed before the first text is drawn.
    std::ofstream(file) << "I";
    auto still = [&](const std::string& text) {
        Args args;
        args.text = text;
        return Still(300, 20, args);
    };
    Pixels fromFile = still("@" + file);
    // GraphicsMagick can take "@" and a path as a request for the file's contents, here a single
    // "I". Far more ink than one "I" means that the path itself was drawn.
    EXPECT_GT(Lit(fromFile), 3 * Lit(still("I")));
    // As a format escape, "%%" would come out as a single percent sign and the two pictures would
    // match.
    EXPECT_NE(still("%%"), still("%"));
    EXPECT_NE(still("%w"), still("%h"));
    // Expanded on an image without EXIF data, this would leave little or nothing; drawn literally
    // it has more ink than its first character.
    EXPECT_GT(Lit(still("%[EXIF:*]")), Lit(still("%")));
}

TEST_F(TextEffectTest, FontsComeFromTheFontListOrByPlainNameAndAnythingElseIsTheDefault) {
    // Loaded first, so that the plain font name below can be found in the list.
    manager().loadFonts();
    Args plain;
    Pixels standard = Still(64, 20, plain);
    Args mono;
    mono.font = "DejaVuSansMono";
    // A differing picture shows that the name was accepted. Without this check, the comparisons
    // below would also pass if each font fell back to the default.
    EXPECT_NE(Still(64, 20, mono), standard);
    // Paths, unknown names and fonts whose files are missing (GraphicsMagick
    // crashes measuring those) give the default font.
    for (const std::string& font : { std::string("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"),
                                     std::string("../dejavu/DejaVuSansMono.ttf"), std::string("nonexistent"),
                                     std::string("Helvetica"), std::string("/etc/passwd") }) {
        Args args;
        args.font = font;
        // The first path ends in the same font name that was accepted above, so it is the path
        // form that leads to the default.
        EXPECT_EQ(Still(64, 20, args), standard) << font;
    }
}

TEST_F(TextEffectTest, SizesSpeedsAndDurationsOutsideTheirRangesDrawNothing) {
    PixelOverlayModel* model = Model(4, 1);
    model->fillData(1, 2, 3);
    struct Case {
        // Place in the argument list: 2 for the size, 5 for the speed, 6 for the duration.
        size_t index;
        std::string value;
    };
    // Font size 10000 took GraphicsMagick 23 s and 1.9 GB on this model.
    for (const Case& c : { Case{ 2, "10000" }, Case{ 2, "101" }, Case{ 2, "-1" }, Case{ 5, "201" }, Case{ 5, "-5" },
                           Case{ 6, "2001" }, Case{ 6, "-2" } }) {
        std::vector<std::string> args = Args().list();
        args[c.index] = c.value;
        // "Enabled" is passed so that a refusal coming only after the model was switched on would
        // show in its state below.
        EXPECT_FALSE(Apply(model, args, "Enabled")) << c.value;
        EXPECT_TRUE(logged("'" + c.value + "' is not a whole number from ")) << c.value;
    }
    EXPECT_EQ(PixelsOf(model), Pixels(4, 0x010203u));
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_FALSE(model->isEffectRunning());

    // Nor when called by a plug-in past the effect's own checks.
    EXPECT_FALSE(TextEffect::doText(model, "Hi", 255, 0, 0, TextEffect::DEFAULT_FONT, 10000, false, "Center", 10,
                                    "Enabled", 0));
    // doText repeats the size check itself, since a direct call does not go through the argument
    // checks.
    EXPECT_TRUE(logged("Text in 10000 points for model"));
    EXPECT_EQ(PixelsOf(model), Pixels(4, 0x010203u));

    // The ends of the ranges are themselves accepted: sizes up to 100, speeds from 0 to 200 and
    // durations from -1 to 2000.
    for (const Case& c : { Case{ 2, "100" }, Case{ 2, "4" }, Case{ 5, "200" }, Case{ 5, "0" }, Case{ 6, "2000" },
                           Case{ 6, "-1" } }) {
        std::vector<std::string> args = Args().list();
        args[c.index] = c.value;
        EXPECT_TRUE(Apply(model, args)) << c.value;
    }
}

TEST_F(TextEffectTest, MovingTextIsCutToTheModelAcrossItsMovement) {
    // Taller (wider) than a moving image may be, but only the model's rows
    // (columns) of it ever show.
    std::string tall;
    // At 12 points a line takes 14 rows, so at 100 points 301 lines come to roughly 35,000 rows,
    // of which the model can show 14.
    for (int line = 0; line < 301; line++)
        tall += line ? "\nI" : "I";
    struct Case {
        std::string position;
        std::string text;
    };
    for (const Case& c : { Case{ "R2L", tall }, Case{ "L2R", tall }, Case{ "B2T", std::string(200, 'W') },
                           Case{ "T2B", std::string(200, 'W') } }) {
        SCOPED_TRACE(c.position);
        PixelOverlayModel* model = Model(32, LINE_HEIGHT);
        Args args;
        args.position = c.position;
        args.size = "100";
        args.text = c.text;
        ASSERT_TRUE(Apply(model, args.list()));
        int lit = 0;
        // Stops at the first lit pixel. The limit of 200 steps covers the blank margin a glyph may
        // have at its leading edge.
        for (int step = 0; step < 200 && !lit; step++) {
            model->updateRunningEffects();
            lit = Lit(PixelsOf(model));
        }
        EXPECT_GT(lit, 0);
    }
}

TEST_F(TextEffectTest, TooLongTextsAndTooLargeMovingImagesAreRefusedWithALogLine) {
    PixelOverlayModel* model = Model(32, LINE_HEIGHT);
    model->fillData(1, 2, 3);
    Args longText;
    // One character over the limit. The log line names both numbers, 4097 and 4096.
    longText.text = std::string(TextEffect::MAX_TEXT_LENGTH + 1, 'I');
    EXPECT_FALSE(Apply(model, longText.list(), "Enabled"));
    EXPECT_TRUE(logged("a text of 4097 characters is longer than the 4096 drawn"));

    Args wide;
    wide.position = "R2L";
    wide.size = "100";
    // The length is allowed here, but the image is too wide along its movement. It cannot be cut
    // in that direction, because its columns cross the model one after another.
    wide.text = std::string(TextEffect::MAX_TEXT_LENGTH, 'W');
    EXPECT_FALSE(Apply(model, wide.list(), "Enabled"));
    EXPECT_TRUE(logged("Moving text of "));

    EXPECT_EQ(PixelsOf(model)[0], 0x010203u);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_FALSE(model->isEffectRunning());

    // The longest text that is taken.
    wide.size = "4";
    // The same number of characters in a narrow letter at 4 points is accepted, so the refusal
    // above came from the image's size and not from the length.
    wide.text = std::string(TextEffect::MAX_TEXT_LENGTH, 'I');
    EXPECT_TRUE(Apply(model, wide.list()));
}

} // namespace
