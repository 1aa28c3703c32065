// Tests of the overlay effects "Color Fade", "Bars" and "Stop Effects" and of
// the effect registry. A test clock stands still between steps and the test
// steps each effect itself, so every picture is the one for a chosen time.

#include "overlays/PixelOverlayEffects.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlay.h"
#include "support/TestTime.h"

namespace {

// Pixels as letters, one text per row.
using Picture = std::vector<std::string>;
// PictureOf looks colours up here and writes '?' for one that is missing, so a new test colour
// needs an entry. Each value must stay unique, as the last match wins. 'x' is the default fill of
// Model and marks pixels that no effect has drawn on.
const std::map<char, uint32_t> LETTERS = {
    { '.', 0x000000 }, { 'A', 0xFF0000 }, { 'B', 0x00FF00 }, { 'C', 0x0000FF }, { 'D', 0xFFFFFF }, { 'x', 0x102030 },
};
// In the order of the letters A to D, so a letter in a picture of bars also tells the list entry:
// 'C' is entry 2, counted from 0.
const std::vector<std::string> COLORS_ABCD = { "#FF0000", "#00FF00", "#0000FF", "#FFFFFF" };

// While it lives the process may map at most `extra` bytes more than it had,
// so a runaway allocation fails at once instead of filling the machine.
class AddressSpaceLimit {
public:
    // The first number in statm is the mapped size in pages. With 1000 pages of 4096 bytes and 512
    // MiB extra the limit is 4096000 + 536870912 = 540966912 bytes. Just the soft limit changes,
    // so the destructor can raise it again without privileges.
    explicit AddressSpaceLimit(size_t extra) {
        getrlimit(RLIMIT_AS, &saved);
        size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit = saved;
        // Taking the smaller value keeps a limit that was already tighter; an unlimited one is the
        // largest rlim_t and loses to the sum.
        limit.rlim_cur = std::min<rlim_t>(saved.rlim_cur, pages * size_t(sysconf(_SC_PAGESIZE)) + extra);
        EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }

private:
    rlimit saved{};
};

// The helpers read pictures from the model's own data, not from the output frame, so a step can be
// checked without composing a frame.
class PixelOverlayEffectsTest : public overlaytest::EffectFixture {
protected:
    // A new model of width × height pixels, rows from the top left, filled
    // with `fill`.
    PixelOverlayModel* Model(int width, int height, uint32_t fill = 0x102030) {
        // The qualified name is needed: this method hides the inherited one, and a plain
        // Model(width, height) would take the default fill and call itself without end.
        PixelOverlayModel* model = EffectFixture::Model(width, height);
        model->fillData((fill >> 16) & 0xFF, (fill >> 8) & 0xFF, fill & 0xFF);
        return model;
    }


    // Goes through the node map, which gives the place in the data for each channel of the grid.
    // Pixel (1, 1) of a model 4 wide has its red channel at map entry (1 × 4 + 1) × 3 = 15, green
    // at 16 and blue at 17. Neither coordinate is checked, so both must lie inside the model.
    static uint32_t Pixel(PixelOverlayModel* model, int x, int y) {
        const std::vector<uint32_t>& map = model->getNodeMap();
        size_t at = size_t(y * model->getWidth() + x) * 3;
        const uint8_t* data = model->getData();
        return uint32_t(data[map[at]]) << 16 | uint32_t(data[map[at + 1]]) << 8 | data[map[at + 2]];
    }

    // Compares by colour value, so a shade between two listed colours, as in the middle of a fade,
    // comes out as '?'. The fade tests use Pixel for that reason.
    static Picture PictureOf(PixelOverlayModel* model) {
        Picture picture;
        for (int y = 0; y < model->getHeight(); y++) {
            std::string row;
            for (int x = 0; x < model->getWidth(); x++) {
                char letter = '?';
                for (const auto& [l, color] : LETTERS) {
                    if (color == Pixel(model, x, y)) {
                        letter = l;
                    }
                }
                row += letter;
            }
            picture.push_back(row);
        }
        return picture;
    }

    // Numbers are passed as text so that tests can hand in malformed ones. `count` is independent
    // of the number of colours in the list, which lets a test ask for more or fewer than it gives.
    static std::vector<std::string> BarsArgs(const std::string& direction, const std::string& time,
                                             const std::string& iterations, const std::string& repeat,
                                             const std::string& count, std::vector<std::string> colors) {
        std::vector<std::string> args = { direction, time, iterations, repeat, count };
        args.insert(args.end(), colors.begin(), colors.end());
        return args;
    }

};

// The expected size of 121 is 4 built-in effects + 1 for "Blink" + 116 modes, as 2 to 117
// inclusive makes 116. The number must change whenever an effect is added to the registry.
TEST_F(PixelOverlayEffectsTest, RegistryListsTheEffectsSortedAndPlugInsAddAndRemoveTheirOwn) {
    const std::vector<std::string> registered = PixelOverlayEffect::GetPixelOverlayEffects();
    EXPECT_TRUE(std::is_sorted(registered.begin(), registered.end()));
    // Four built-in effects, "Blink" and one per WLED mode from 2 to 117.
    EXPECT_EQ(registered.size(), 121u);
    for (const std::string name : { "Bars", "Color Fade", "Stop Effects", "Text" }) {
        EXPECT_NE(std::find(registered.begin(), registered.end(), name), registered.end()) << name;
        PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(name);
        ASSERT_NE(effect, nullptr) << name;
        EXPECT_EQ(effect->name, name);
    }
    // A lookup takes the exact name: other case, an empty name and a trailing blank all miss.
    for (const char* unknown : { "bars", "text", "", "Color Fade " }) {
        EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect(unknown), nullptr) << unknown;
    }
    // A failed lookup must not leave an entry behind, as indexing a map with an unknown key would.
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffects(), registered);

    // Added names go to the end, unsorted; the registry never deletes what a
    // plug-in added (a double delete would show under the sanitizer).
    auto added = std::make_unique<PixelOverlayEffect>("Aurora");
    // The registry gets a bare pointer while the unique_ptr stays the owner, so the effect has to
    // be removed again before `added` goes out of scope. Otherwise later tests would find a
    // dangling entry.
    PixelOverlayEffect::AddPixelOverlayEffect(added.get());
    std::vector<std::string> withAdded = registered;
    withAdded.push_back("Aurora");
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffects(), withAdded);
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("Aurora"), added.get());
    PixelOverlayEffect::RemovePixelOverlayEffect(added.get());
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("Aurora"), nullptr);
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffects(), registered);
    EXPECT_EQ(added->name, "Aurora");

    // A plain effect starts nothing.
    PixelOverlayModel* model = Model(1, 1);
    EXPECT_FALSE(added->apply(model, std::string("Enabled"), {}));
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
}

// Run as a command, an effect gets arguments but no model. It has to answer at once and without an
// error, whichever effect it is; the trace names the one that fails.
TEST_F(PixelOverlayEffectsTest, EffectsRunAsPlainCommandsAnswerIgnored) {
    for (const std::string& name : PixelOverlayEffect::GetPixelOverlayEffects()) {
        SCOPED_TRACE(name);
        std::unique_ptr<Command::Result> result = PixelOverlayEffect::GetPixelOverlayEffect(name)->run({ "Up" });
        EXPECT_TRUE(result->isDone());
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->get(), "Ignored");
        EXPECT_EQ(result->contentType(), "text/plain");
    }
}

// The arguments are colour, fade-in and fade-out in milliseconds, here 1000 and 500. Apply is
// called without an auto-enable value, and so the model is still Disabled after the fade.
TEST_F(PixelOverlayEffectsTest, ColorFadeFadesInAndOutAndLeavesItsModelsStateAlone) {
    PixelOverlayModel* model = Model(2, 1);
    // Further arguments are ignored.
    ASSERT_TRUE(Apply(model, "Color Fade", { "#C86432", "1000", "500", "junk" }));
    EXPECT_EQ(model->runningEffectName(), "Color Fade");
    EXPECT_EQ(Pixel(model, 0, 0), 0u) << "a fade-in starts black";
    struct Step {
        int64_t elapsed;
        uint32_t color;
        int32_t answer;
    };
    // The rows run in order on one and the same effect, so the row that ends it must come last.
    // The answer is the time to the next update in milliseconds, with 0 for an effect that is
    // over. At 1250 the fade-out has used 250 of its 500 ms, which leaves 100, 50, 25 = 0x643219.
    const Step steps[] = {
        { -100, 0x000000, 25 },  // a clock that stepped back shows no colour
        { 250, 0x32190C, 25 },   // 200, 100, 50 at a quarter, truncated
        { 999, 0xC76331, 25 },   // just below full
        { 1000, 0xC86432, 25 },  // the fade-out starts at full
        { 1250, 0x643219, 25 },  // half way out
        { 1500, 0x000000, 25 },  // the end of the fade-out is still a step
        { 1501, 0x000000, 0 },   // over: black, and done
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.elapsed);
        EXPECT_EQ(StepAt(model, step.elapsed), step.answer);
        EXPECT_EQ(Pixel(model, 0, 0), step.color);
        EXPECT_EQ(Pixel(model, 1, 0), step.color);
    }
    EXPECT_FALSE(model->isEffectRunning());
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
}

// With no fade-in the colour must be there straight after Apply, before the first step. What stays
// at the end depends on the fade-out: a length of 0 leaves the colour standing, while 100 ms are
// over at 101 and leave black.
TEST_F(PixelOverlayEffectsTest, ColorFadeWithoutFadeInShowsTheColourAtOnce) {
    struct Case {
        std::string fadeOut;
        uint32_t last; // the picture once the fade is over
    };
    for (const Case& c : { Case{ "0", 0x00FF00 }, Case{ "100", 0x000000 } }) {
        SCOPED_TRACE(c.fadeOut);
        PixelOverlayModel* model = Model(1, 1);
        ASSERT_TRUE(Apply(model, "Color Fade", { "green", "0", c.fadeOut }));
        EXPECT_EQ(Pixel(model, 0, 0), 0x00FF00u);
        EXPECT_EQ(StepAt(model, 101), 0);
        EXPECT_EQ(Pixel(model, 0, 0), c.last);
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    }
}

// An effect that enabled its model itself ends in two updates. The first draws the last picture
// and answers -1, a request to be called again on the next output frame; the second answers 0 and
// disables the model. Disabling at once would keep the last picture from being shown.
TEST_F(PixelOverlayEffectsTest, AutoEnabledEffectsShowTheirLastPictureForOneFrameThenDisableTheModel) {
    struct Case {
        std::string effect;
        std::vector<std::string> args;
        std::string autoEnable;
        PixelOverlayState state;
        int64_t during;
        Picture duringPicture;
        Picture last;
    };
    // In the third row two bars share two pixels and 200 ms, so at 100 ms the list has moved by
    // one entry and "AB" reads "BA". After the end the bars are back at their start, while the
    // first fade ends black and the one without fades keeps its colour.
    const Case cases[] = {
        { "Color Fade", { "#0000FF", "100", "100" }, "Enabled", PixelOverlayState::Enabled, 100, { "CC" }, { ".." } },
        { "Color Fade", { "#0000FF", "0", "0" }, "Transparent", PixelOverlayState::Transparent, 0, { "CC" },
          { "CC" } },
        { "Bars", BarsArgs("Left", "200", "1", "1", "2", { "#FF0000", "#00FF00" }), "Enabled",
          PixelOverlayState::Enabled, 100, { "BA" }, { "AB" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect + " " + c.autoEnable);
        PixelOverlayModel* model = Model(2, 1);
        ASSERT_TRUE(Apply(model, c.effect, c.args, c.autoEnable));
        EXPECT_EQ(model->getState(), c.state);
        EXPECT_EQ(StepAt(model, c.during), 25);
        EXPECT_EQ(PictureOf(model), c.duringPicture);
        // 250 ms lies past the end of each case, the longest of which last 200 ms. The state must
        // not have changed yet.
        EXPECT_EQ(StepAt(model, 250), -1);
        EXPECT_EQ(PictureOf(model), c.last);
        EXPECT_EQ(model->getState(), c.state);
        EXPECT_EQ(StepAt(model, 275), 0);
        EXPECT_EQ(PictureOf(model), c.last);
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
        EXPECT_FALSE(model->isEffectRunning());
    }
}

// Here the manager's scheduler does the stepping instead of the test, and it runs beside the test.
// That is why the expected colours are waited for rather than read once.
TEST_F(PixelOverlayEffectsTest, TheManagerStepsAnAppliedEffectAfter1MsThenEvery25AndEndsItOnAnOutputFrame) {
    PixelOverlayModel* model = Model(1, 1);
    // The clock has to be set before the effect is applied, since the elapsed times below count
    // from this moment.
    testNow = START_MS;
    ASSERT_TRUE(model->applyEffect("Enabled", "Color Fade", { "#C80000", "0", "100" }));
    EXPECT_EQ(Pixel(model, 0, 0), 0xC80000u);
    // One millisecond into a fade-out of 100 leaves 99 hundredths: 200 × 0.99 = 198 = 0xC6. The
    // next update is due 25 ms later, at 26, where 200 × 0.74 = 148 = 0x94.
    testNow = START_MS + 1;
    EXPECT_TRUE(eventually([&] { return Pixel(model, 0, 0) == 0xC60000; })); // 200 × 0.99
    testNow = START_MS + 26;
    EXPECT_TRUE(eventually([&] { return Pixel(model, 0, 0) == 0x940000; })); // 200 × 0.74
    testNow = START_MS + 200;
    EXPECT_TRUE(eventually([&] { return Pixel(model, 0, 0) == 0; }));
    // The test holds the output thread back, so only its own frame ends the effect.
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    // Frames are composed until one of them ends the effect, because a single frame may come
    // before the scheduler has finished its pass.
    EXPECT_TRUE(eventually([&] {
        compose();
        return model->getState() == PixelOverlayState::Disabled;
    }));
    EXPECT_FALSE(model->isEffectRunning());
}

// Direction names are matched exactly, so "left" moves left merely because it is unknown, and "UP"
// moves left as well.
TEST_F(PixelOverlayEffectsTest, BarsMoveInTheirDirectionAndAnyOtherDirectionMovesLeft) {
    // Four colours on a 4 × 2 grid: rows show every second colour, columns
    // every one; a quarter of the time later each band shows its neighbour's
    // colour, and the band whose position reaches the list's end the first.
    struct Case {
        std::string direction;
        Picture start;
        Picture quarter;
    };
    // With "Up" the two rows divide four entries, so row 0 shows entry 0 (A) and row 1 entry 2
    // (C). A quarter of the time adds one entry: B and D. With "Left" column 3 goes from entry 3
    // to 4, which is past the end and shows A. "Down" and "Right" mirror these pictures.
    const Case cases[] = {
        { "Up", { "AAAA", "CCCC" }, { "BBBB", "DDDD" } },
        { "Down", { "CCCC", "AAAA" }, { "DDDD", "BBBB" } },
        { "Left", { "ABCD", "ABCD" }, { "BCDA", "BCDA" } },
        { "Right", { "DCBA", "DCBA" }, { "ADCB", "ADCB" } },
        { "left", { "ABCD", "ABCD" }, { "BCDA", "BCDA" } },
        { "UP", { "ABCD", "ABCD" }, { "BCDA", "BCDA" } },
        { "", { "ABCD", "ABCD" }, { "BCDA", "BCDA" } },
        { "Sideways", { "ABCD", "ABCD" }, { "BCDA", "BCDA" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        PixelOverlayModel* model = Model(4, 2);
        ASSERT_TRUE(Apply(model, "Bars", BarsArgs(c.direction, "1000", "1", "1", "4", COLORS_ABCD)));
        EXPECT_EQ(model->runningEffectName(), "Bars");
        EXPECT_EQ(PictureOf(model), c.start);
        EXPECT_EQ(StepAt(model, 250), 25);
        EXPECT_EQ(PictureOf(model), c.quarter);
        // The full time still counts as a step; the effect is over from the next millisecond on.
        // One iteration has then brought the bars back to the start picture.
        EXPECT_EQ(StepAt(model, 1000), 25);
        EXPECT_EQ(StepAt(model, 1001), 0);
        EXPECT_EQ(PictureOf(model), c.start);
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    }
}

TEST_F(PixelOverlayEffectsTest, BarsOnOnePixelShowTheRepeatedListEntryForTheirPhase) {
    // Entry k of the repeated list is colour k mod the colour count, and the
    // position that reaches the list's end shows the first entry.
    struct Case {
        std::string repeat;
        std::string iterations;
        int64_t elapsed;
        char letter;
    };
    // The position is elapsed / 600 × iterations, without its whole part, times the list length of
    // 3 × repeat. Repeat 2 gives 6 entries of 100 ms: 350 ms is entry 3, and 3 mod 3 = 0 is A.
    // With repeat 1 and 2 iterations, 450 ms is 1.5 cycles, so half of 3 entries is 1.5, entry 1
    // or B. In the last row 500 / 600 × 30 = 25 leaves no fraction, hence A.
    const Case cases[] = {
        { "2", "1", 150, 'B' },  { "2", "1", 250, 'C' },   { "2", "1", 350, 'A' },
        { "2", "1", 450, 'B' },  { "2", "1", 550, 'C' },   { "2", "1", 600, 'A' },
        { "1", "1", 250, 'B' },  { "1", "2", 450, 'B' },
        // A phase of 25 whole cycles.
        { "2", "30", 500, 'A' },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("repeat " + c.repeat + ", iterations " + c.iterations + ", at " + std::to_string(c.elapsed));
        PixelOverlayModel* model = Model(1, 1);
        ASSERT_TRUE(Apply(model, "Bars", BarsArgs("Up", "600", c.iterations, c.repeat, "3", COLORS_ABCD)));
        EXPECT_EQ(PictureOf(model), Picture{ "A" });
        EXPECT_EQ(StepAt(model, c.elapsed), 25);
        EXPECT_EQ(PictureOf(model), Picture{ std::string(1, c.letter) });
    }
}

// Even a run of 1 ms gets a step at time 0 with the start picture. At 2 ms it is over, and the
// picture is the start again rather than one beyond the list.
TEST_F(PixelOverlayEffectsTest, BarsOfTheShortestTimeEndAfterItOnTheFirstFrame) {
    PixelOverlayModel* model = Model(4, 1);
    ASSERT_TRUE(Apply(model, "Bars", BarsArgs("Left", "1", "1", "1", "4", COLORS_ABCD)));
    EXPECT_EQ(PictureOf(model), Picture{ "ABCD" });
    EXPECT_EQ(StepAt(model, 0), 25);
    EXPECT_EQ(PictureOf(model), Picture{ "ABCD" });
    EXPECT_EQ(StepAt(model, 2), 0);
    EXPECT_EQ(PictureOf(model), Picture{ "ABCD" });
    EXPECT_FALSE(model->isEffectRunning());
}

TEST_F(PixelOverlayEffectsTest, BarsUseOnlyTheColoursGivenAndDrawNothingWithoutAny) {
    struct Case {
        std::string count;
        std::vector<std::string> colors;
        Picture start;
        Picture half;
    };
    // The count is cut to the number of colours given. Two colours on four pixels make bands two
    // wide, "AABB", and half the time swaps them. Without colours the effect still runs its full
    // time, but the fill 'x' stays.
    const Case cases[] = {
        { "3", {}, { "xxxx" }, { "xxxx" } },
        // Five colours asked for, two given: the two alternate.
        { "5", { "#FF0000", "#00FF00" }, { "AABB" }, { "BBAA" } },
        { "5", { "#FF0000", "#00FF00", "#0000FF", "#FFFFFF" }, { "ABCD" }, { "CDAB" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count + " of " + std::to_string(c.colors.size()));
        PixelOverlayModel* model = Model(4, 1);
        ASSERT_TRUE(Apply(model, "Bars", BarsArgs("Left", "1000", "1", "1", c.count, c.colors)));
        EXPECT_EQ(PictureOf(model), c.start);
        EXPECT_EQ(StepAt(model, 500), 25);
        EXPECT_EQ(PictureOf(model), c.half);
        EXPECT_EQ(StepAt(model, 1001), 0);
        EXPECT_EQ(PictureOf(model), c.start);
    }
}

// 2147483647 is still a valid int, so parsing alone does not refuse it. Times 3 colours it would
// be about 6.4 billion list entries.
TEST_F(PixelOverlayEffectsTest, BarsRefuseAHugeColourRepeatAndNeedLittleMemoryForTheLargestTaken) {
    PixelOverlayModel* model = Model(3, 1);
    {
        // Billions of repeated colours held in memory would pass this bound.
        AddressSpaceLimit limit(512 << 20);
        // Both calls run under the limit, so neither the refusal nor the accepted repeat may
        // reserve memory for a giant list.
        EXPECT_FALSE(Apply(model, "Bars", BarsArgs("Left", "1000", "1", "2147483647", "3", COLORS_ABCD)));
        ASSERT_TRUE(Apply(model, "Bars", BarsArgs("Left", "1000", "1", "5", "3", COLORS_ABCD)));
    }
    EXPECT_EQ(PictureOf(model)[0][0], 'A');
    EXPECT_EQ(StepAt(model, 500), 25);
    std::string row = PictureOf(model)[0];
    for (char letter : row) {
        // With 15 entries on 3 pixels the exact letters are not the point here. A 'D' would mean
        // that the count of 3 was ignored, and a '?' or 'x' that a pixel got no colour from the
        // list.
        EXPECT_NE(std::string("ABC").find(letter), std::string::npos) << letter;
    }
}

// Arguments have to be checked before anything is touched: the refused call asks for "Enabled",
// yet state, picture and running effect must be those from before it.
TEST_F(PixelOverlayEffectsTest, MissingOrMalformedArgumentsStartNothingAndLeaveTheModelAlone) {
    struct Case {
        std::string effect;
        std::vector<std::string> args;
        std::string logged; // empty: a line naming the bad argument
    };
    // 2147483648 is one more than an int can hold and -99999999999 lies below its range; both
    // count as malformed, just like words, a lone "-" or an empty text.
    const Case cases[] = {
        { "Color Fade", { "#FF0000", "100" }, "ColorFadeEffect: not enough args" },
        { "Color Fade", {}, "ColorFadeEffect: not enough args" },
        { "Color Fade", { "#FF0000", "soon", "100" }, "" },
        { "Color Fade", { "#FF0000", "100", "" }, "" },
        { "Color Fade", { "#FF0000", "2147483648", "100" }, "" },
        { "Bars", { "Up", "1000", "1", "1" }, "Bars Effect: not enough args" },
        { "Bars", BarsArgs("Up", "e3", "1", "1", "1", { "#FF0000" }), "" },
        { "Bars", BarsArgs("Up", "1000", "-", "1", "1", { "#FF0000" }), "" },
        { "Bars", BarsArgs("Up", "1000", "1", "lots", "1", { "#FF0000" }), "" },
        { "Bars", BarsArgs("Up", "1000", "1", "1", "-99999999999", { "#FF0000" }), "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect + " with " + std::to_string(c.args.size()) + " arguments");
        PixelOverlayModel* model = Model(4, 1);
        // A running effect stays; its drawing stays as it was.
        ASSERT_TRUE(Apply(model, "Bars", BarsArgs("Left", "1000", "1", "1", "4", COLORS_ABCD)));
        EXPECT_FALSE(Apply(model, c.effect, c.args, "Enabled"));
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
        EXPECT_EQ(PictureOf(model), Picture{ "ABCD" });
        EXPECT_EQ(model->runningEffectName(), "Bars");
        // Just the newest log line is compared, so a refusal must log its reason last.
        std::string last = LogMessages().empty() ? "" : LogMessages().back();
        if (c.logged.empty()) {
            EXPECT_NE(last.find("is not a whole number"), std::string::npos) << last;
        } else {
            EXPECT_EQ(last, c.logged);
        }
    }
}

// Like an effect that enabled its model, stopping takes two updates: the first clears the model
// and answers -1, the second decides on the state. A visible model thus still puts its black
// picture into a frame before it is disabled.
TEST_F(PixelOverlayEffectsTest, StopEffectsClearsTheModelEndsItsEffectAndDisablesItOnlyWhenAsked) {
    struct Case {
        PixelOverlayState before;
        std::string autoEnable;
        PixelOverlayState after;
    };
    // "Disabled" and "false" leave the state as it was, while "Enabled" and "Transparent" ask for
    // the model to be disabled at the end.
    const Case cases[] = {
        { PixelOverlayState::Enabled, "Disabled", PixelOverlayState::Enabled },
        { PixelOverlayState::Enabled, "false", PixelOverlayState::Enabled },
        { PixelOverlayState::Enabled, "Enabled", PixelOverlayState::Disabled },
        { PixelOverlayState::Transparent, "Transparent", PixelOverlayState::Disabled },
        { PixelOverlayState::Disabled, "Disabled", PixelOverlayState::Disabled },
        { PixelOverlayState::Disabled, "Enabled", PixelOverlayState::Disabled },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.autoEnable + " on state " + std::to_string(int(c.before)));
        PixelOverlayModel* model = Model(2, 2);
        model->setState(c.before);
        ASSERT_TRUE(Apply(model, "Bars", BarsArgs("Left", "1000", "1", "1", "2", COLORS_ABCD)));
        // The parentheses around the picture are needed: without them the preprocessor would split
        // the macro argument at the comma between the rows.
        ASSERT_EQ(PictureOf(model), (Picture{ "AB", "AB" }));
        // The arguments are ignored; the bars end here.
        ASSERT_TRUE(Apply(model, "Stop Effects", { "Up", "nonsense" }, c.autoEnable));
        EXPECT_EQ(model->runningEffectName(), "Stop Effects");
        // Applying the stop changes no state by itself; that is left to the updates below.
        EXPECT_EQ(model->getState(), c.before);
        EXPECT_EQ(StepAt(model, 25), -1);
        EXPECT_EQ(PictureOf(model), (Picture{ "..", ".." }));
        EXPECT_EQ(model->getState(), c.before);
        EXPECT_EQ(StepAt(model, 50), 0);
        EXPECT_EQ(PictureOf(model), (Picture{ "..", ".." }));
        EXPECT_EQ(model->getState(), c.after);
        EXPECT_FALSE(model->isEffectRunning());
    }
}

TEST(StopRunningEffectTest, CarriesTheNameItWasGiven) {
    // The null model works as long as construction, name() and destruction leave the model alone,
    // and update() is not called here.
    StopRunningEffect effect(nullptr, "Text", false);
    EXPECT_EQ(effect.name(), "Text");
}

} // namespace
