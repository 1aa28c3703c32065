// Tests of the effect table, composed by the test itself while the output
// thread is held off: frames in order, the end that clears, loops, placement,
// background effects paused by a sequence, stops by id and by pattern, the
// 100-effect limit, the running lists, refused files and names, and the
// background effect started at daemon start. Runs from a temporary
// installation root (rooted_tests).

#include "effects.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "settings.h"
#include "support/EffectsFixture.h"

namespace {

namespace fs = std::filesystem;

using namespace effecttest;
using EffectsTest = EffectsFixture;

// Composition n shows frame n - 1, so a 10-frame effect fills channels 10 to 14 ten times and is
// still held as running after the tenth. Only the eleventh composition finds no frame left, zeroes
// the channels and drops the effect.
TEST_F(EffectsTest, ShowsEachFrameOnceThenClearsItsChannelsInTheCompositionThatEndsIt) {
    for (auto compression : { FSEQFile::none, FSEQFile::zstd }) {
        SCOPED_TRACE(compression);
        writeEffect("ten", 10, { { 10, 5 } }, compression);
        // A start channel of 0 keeps the range where the file has it. Slot 0 is expected in both
        // passes, so the pass before must have given its slot back by the time it ends.
        ASSERT_EQ(StartEffect("ten", 0), 0);
        for (uint32_t frame = 0; frame < 10; frame++) {
            EXPECT_EQ(compose(), 1);
            EXPECT_TRUE(all(10, 5, frameValue(frame))) << "frame " << frame;
            EXPECT_TRUE(all(0, 10, UNTOUCHED) && all(15, 100, UNTOUCHED)) << "only the model's channels change";
        }
        // The composition that only clears also returns 1, unlike the one after a stop by id,
        // which returns 0 once nothing runs.
        EXPECT_EQ(compose(), 1);
        EXPECT_TRUE(all(10, 5, 0)) << "the eleventh composition clears the channels";
        EXPECT_TRUE(all(15, 100, UNTOUCHED));
        EXPECT_TRUE(runningNames().empty());
        EXPECT_EQ(IsEffectRunning(), 0);
        fill();
    }
}

// The third argument of StartEffect turns looping on. 23 compositions of a 10-frame file cover two
// whole rounds and three frames of a third, so the wrap is crossed twice.
TEST_F(EffectsTest, ALoopingEffectStartsOverAfterItsLastFrame) {
    for (auto compression : { FSEQFile::none, FSEQFile::zstd }) {
        SCOPED_TRACE(compression);
        writeEffect("loop", 10, { { 0, 8 } }, compression);
        int id = StartEffect("loop", 0, 1);
        ASSERT_GE(id, 0);
        std::vector<uint8_t> shown;
        for (int composition = 0; composition < 23; composition++) {
            compose();
            shown.push_back(buffer[0]);
        }
        // Composition 9 shows frame 9 and composition 10 frame 0 again. A clearing composition
        // between two rounds would shift all later values and fail the comparison.
        std::vector<uint8_t> expected;
        for (int composition = 0; composition < 23; composition++)
            expected.push_back(frameValue(composition % 10));
        EXPECT_EQ(shown, expected);
        // The stop leaves channels waiting to be cleared, and the next pass starts its effect
        // without a composition in between. Its first frame must therefore survive that pending
        // clear.
        EXPECT_EQ(StopEffect(id), 1);
    }
}

// Start channels count from 1 while buffer positions count from 0: 101 puts the first range at 100
// and 1 puts it at 0. The value 0 means no move, which leaves the range at 10.
TEST_F(EffectsTest, AStartChannelMovesOnlyTheFirstModelRange) {
    writeEffect("two", 5, { { 10, 4 }, { 50, 2 } });
    struct Case {
        int startChannel;
        uint32_t modelAt;
    };
    for (const Case& c : { Case{ 0, 10 }, Case{ 101, 100 }, Case{ 1, 0 } }) {
        SCOPED_TRACE(c.startChannel);
        // The pass before leaves zeros where its ranges were cleared. Refilling is what lets the
        // check below tell an untouched channel 10 from one cleared earlier.
        fill();
        int id = StartEffect("two", c.startChannel);
        ASSERT_GE(id, 0);
        compose();
        EXPECT_TRUE(all(c.modelAt, 4, frameValue(0)));
        EXPECT_TRUE(all(50, 2, frameValue(0))) << "the second range stays where the file has it";
        // With start channel 0 the model is shown at 10 itself, so the check that its place in the
        // file stays unused applies only to the moved cases.
        if (c.modelAt != 10) {
            EXPECT_TRUE(all(10, 4, UNTOUCHED));
        }
        StopEffect(id);
        compose();
        EXPECT_TRUE(all(c.modelAt, 4, 0) && all(50, 2, 0)) << "both ranges are cleared where they were shown";
    }
}

// The start channel NRPD_MAX_CHANNELS - 3 is position NRPD_MAX_CHANNELS - 4 counted from 0. Of the
// 16 channels in the range, four fit and the other twelve have to be dropped, both when frames are
// shown and when they are cleared.
TEST_F(EffectsTest, AModelRangePastTheLastChannelIsCutThere) {
    writeEffect("edge", 3, { { 0, 16 } });
    int id = StartEffect("edge", NRPD_MAX_CHANNELS - 3);
    ASSERT_GE(id, 0);
    compose();
    EXPECT_TRUE(all(NRPD_MAX_CHANNELS - 4, 4, frameValue(0)));
    // The buffer goes on past the last channel, and those bytes hold 0 rather than UNTOUCHED. A
    // range that was not cut would write frame values into them.
    EXPECT_TRUE(all(NRPD_MAX_CHANNELS, 8, 0)) << "the spare bytes stay untouched";
    StopEffect(id);
    compose();
    EXPECT_TRUE(all(NRPD_MAX_CHANNELS - 4, 4, 0));
}

// IsEffectRunning counts the running effects and adds one while stopped channels wait for their
// clear. That gives 1 + 1 = 2 after the first stop, 1 after the next composition, 0 + 1 = 1 after
// the second stop and 0 at the end.
TEST_F(EffectsTest, StoppingByIdClearsTheChannelsAtTheNextComposition) {
    writeEffect("a", 50, { { 0, 4 } });
    writeEffect("b", 50, { { 8, 4 } });
    int a = StartEffect("a", 0, 1);
    int b = StartEffect("b", 0, 1);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    compose();

    EXPECT_EQ(StopEffect(a), 1);
    EXPECT_EQ(IsEffectRunning(), 2) << "one effect runs and channels wait to be cleared";
    EXPECT_TRUE(all(0, 4, frameValue(0))) << "a stop alone changes no channel";
    compose();
    EXPECT_TRUE(all(0, 4, 0));
    // The second composition shows frame 1 of the other effect, so stopping one slot neither
    // delays nor restarts its neighbour.
    EXPECT_TRUE(all(8, 4, frameValue(1)));
    EXPECT_EQ(IsEffectRunning(), 1);

    // Ids that stop nothing: a slot already stopped, one below the first, one past the last, and a
    // slot within the range that was never used.
    for (int id : { a, -1, MAX_EFFECTS, 55 })
        EXPECT_EQ(StopEffect(id), 0) << id;
    EXPECT_EQ(StopEffect(b), 1);
    EXPECT_EQ(IsEffectRunning(), 1) << "the last stop still leaves channels to clear";
    EXPECT_EQ(compose(), 0);
    EXPECT_TRUE(all(8, 4, 0));
    EXPECT_EQ(IsEffectRunning(), 0);
}

// A name in the list matches either literally or as a pattern, so "[x]" takes both the effect
// called "[x]" and the one called "x". A star does not cross a slash, which is why "xmas/tree"
// survives "*" and "xmas*". Case counts: "A" leaves "a" running.
TEST_F(EffectsTest, StoppingByNameTakesExactNamesAndShellPatterns) {
    writeEffect("e", 50, { { 0, 4 } });
    // Passing an opened file with a separate name lets one file serve all seven effects. It also
    // allows "xmas/tree", since starting by file name refuses a slash.
    auto start = [](const std::string& name) {
        ASSERT_GE(StartEffect(FSEQFile::openFSEQFile(effectPath("e")), name, 1), 0) << name;
    };
    struct Case {
        std::string names;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        { "xmas*", { "xmas/tree", "a", "b", "[x]", "x" } },
        { "a,b", { "xmas1", "xmas2", "xmas/tree", "[x]", "x" } },
        { "[x]", { "xmas1", "xmas2", "xmas/tree", "a", "b" } },
        { "xmas/*,nothing", { "xmas1", "xmas2", "a", "b", "[x]", "x" } },
        { "A", { "xmas1", "xmas2", "xmas/tree", "a", "b", "[x]", "x" } },
        { "*", { "xmas/tree" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        for (const char* name : { "xmas1", "xmas2", "xmas/tree", "a", "b", "[x]", "x" })
            start(name);
        // The result is 1 even for "A", which matches no effect, so callers cannot read it as
        // proof that something was stopped.
        EXPECT_EQ(StopEffect(c.names), 1);
        EXPECT_EQ(runningNames(), c.left);
        // The composition works off the pending clear, so the next case starts with no effect and
        // no channels left over.
        StopAllEffects();
        compose();
    }
}

// The files have five frames and do not loop, so composing would end them. No composition runs
// here, which keeps all the slots taken while the limit is checked.
TEST_F(EffectsTest, NoMoreThanAHundredEffectsRunAtOnce) {
    writeEffect("many", 5, { { 0, 1 } });
    for (int i = 0; i < MAX_EFFECTS; i++)
        ASSERT_EQ(StartEffect("many", 0), i);
    EXPECT_EQ(GetNextEffectID(), -1);
    EXPECT_EQ(StartEffect("many", 0), -1);
    EXPECT_EQ(logged("Unable to start effect many, maximum number of effects already running"), 1);
    EXPECT_EQ(GetRunningEffectsJson().size(), Json::ArrayIndex(MAX_EFFECTS));
    EXPECT_EQ(IsEffectRunning(), MAX_EFFECTS);

    // The freed slot can be taken at once, before a composition has cleared the channels of the
    // effect that held it.
    StopEffect(42);
    EXPECT_EQ(GetNextEffectID(), 42);
    EXPECT_EQ(StartEffect("many", 0), 42) << "a freed slot is used again";
}

TEST_F(EffectsTest, RunningListsNameEachEffectWithItsSlot) {
    writeEffect("f", 5, { { 0, 1 } });
    char* text = nullptr;
    // The result is the length of the text, here 2 for "P" and the newline. The text is allocated
    // for the caller, who has to free it before reusing the pointer.
    EXPECT_EQ(GetRunningEffects("P", &text), 2);
    EXPECT_STREQ(text, "P\n");
    free(text);

    auto reader = [] { return FSEQFile::openFSEQFile(effectPath("f")); };
    ASSERT_EQ(StartEffect(reader(), "a"), 0);
    // Slots 1 to 11 are filled so that "bb" lands in slot 12. Stopping the fillers by their shared
    // name then leaves a gap, which shows that the lists report slots and not positions.
    for (int i = 1; i < 12; i++)
        ASSERT_EQ(StartEffect(reader(), "filler"), i);
    ASSERT_EQ(StartEffect(reader(), "bb"), 12);
    StopEffect("filler");

    EXPECT_EQ(GetRunningEffects("P", &text), 12);
    EXPECT_STREQ(text, "P;0,a;12,bb\n");
    free(text);
    Json::Value json = GetRunningEffectsJson();
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["id"].asInt(), 0);
    EXPECT_EQ(json[0]["name"].asString(), "a");
    EXPECT_EQ(json[1]["id"].asInt(), 12);
    EXPECT_EQ(json[1]["name"].asString(), "bb");
}

// Both effects show frame 1 after two compositions. Two more under the sequence bring the
// foreground to frame 3. The background then resumes at frame 2 if it was paused, or goes on to
// frame 4 if it was not.
TEST_F(EffectsTest, BackgroundEffectsPauseWhileASequencePlaysOnlyWhenSetTo) {
    writeEffect("background", 20, { { 0, 4 } });
    writeEffect("fore", 20, { { 8, 4 } });
    FileShape song;
    song.frames = 1000;
    song.channels = 16;
    ASSERT_TRUE(writeFile(sequencePath("song"), song));

    for (int pause : { 1, 0 }) {
        SCOPED_TRACE(pause);
        fill();
        SetSetting("pauseBackgroundEffects", pause);
        ASSERT_EQ(InitEffects(), 1);
        ASSERT_EQ(runningNames(), std::vector<std::string>{ "background" });
        // The false as fourth argument starts this as a foreground effect, which the pause setting
        // must not touch.
        ASSERT_GE(StartEffect("fore", 0, 1, false), 0);
        compose();
        compose();
        EXPECT_TRUE(all(0, 4, frameValue(1)));

        ASSERT_EQ(sequence->OpenSequenceFile("song.fseq"), 1);
        sequence->StartSequence();
        ASSERT_TRUE(sequence->IsSequenceRunning());
        // Only the effects are composed here, so the refilled value stands in for the sequence's
        // data: a paused effect must leave it alone.
        fill();
        compose();
        compose();
        EXPECT_TRUE(all(8, 4, frameValue(3))) << "a foreground effect goes on";
        if (pause)
            EXPECT_TRUE(all(0, 4, UNTOUCHED)) << "the sequence's channels show instead";
        else
            EXPECT_TRUE(all(0, 4, frameValue(3)));

        sequence->CloseSequenceFile();
        compose();
        EXPECT_TRUE(all(0, 4, frameValue(pause ? 2 : 4))) << "it goes on from the frame it stopped at";
        StopAllEffects();
        compose();
    }
}

// A player takes the plain "background" even if a file for its host exists. A remote prefers the
// file with its host name after a dash or an underscore, and falls back to the plain one when only
// another host's file is there. Having none is no error: InitEffects still returns 1.
TEST_F(EffectsTest, DaemonStartPlaysTheBackgroundEffectForThisHostInRemoteMode) {
    struct Case {
        int mode;
        std::vector<std::string> files;
        std::vector<std::string> started;
    };
    // The installation root's host name is FixtureHost.
    const Case cases[] = {
        { PLAYER_MODE, {}, {} },
        { PLAYER_MODE, { "background", "background-FixtureHost" }, { "background" } },
        { REMOTE_MODE, { "background", "background-FixtureHost" }, { "background-FixtureHost" } },
        { REMOTE_MODE, { "background", "background_FixtureHost" }, { "background_FixtureHost" } },
        { REMOTE_MODE, { "background", "background-OtherHost" }, { "background" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.files) + " mode " + std::to_string(c.mode));
        // Files left by the case before would change which one is chosen.
        fs::remove_all(getNRPMediaDir("/effects"));
        for (const std::string& file : c.files)
            writeEffect(file, 5, { { 0, 4 } });
        settings.mode = c.mode;
        EXPECT_EQ(InitEffects(), 1);
        EXPECT_EQ(runningNames(), c.started);
        fill();
        // Seven compositions of a 5-frame file show frames 0 to 4, then 0 and 1, so the expected
        // value proves the loop.
        for (int i = 0; i < 7; i++)
            compose();
        if (!c.started.empty()) {
            EXPECT_TRUE(all(0, 4, frameValue(1))) << "the background effect loops";
        }
        StopAllEffects();
        compose();
    }
}

// The rate comes from the step time of the first effect: 1000 / 25 ms gives 40 frames a second.
// The slow one, at 100 ms, would give 10.
TEST_F(EffectsTest, AnEffectAloneSetsTheFrameRate) {
    writeEffect("fast", 5, { { 0, 1 } }, FSEQFile::none, 25);
    writeEffect("slow", 5, { { 1, 1 } }, FSEQFile::none, 100);
    ASSERT_GE(StartEffect("fast", 0), 0);
    EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 40.0f);
    ASSERT_GE(StartEffect("slow", 0), 0);
    EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 40.0f) << "a second effect keeps the first one's rate";
}

// The files named through "../" are really written, so those refusals must come from the check on
// the name and not from a failed open. The message checks tell each reason apart, as the result is
// -1 for all of them.
TEST_F(EffectsTest, FilesThatAreNoEffectAndUnsafeNamesAreRefused) {
    writeEffect("good", 5, { { 0, 4 } });
    FileShape whole;
    whole.channels = 16;
    ASSERT_TRUE(writeFile(effectPath("whole"), whole));
    FileShape old = whole;
    old.version = 1;
    ASSERT_TRUE(writeFile(effectPath("old"), old));
    ASSERT_TRUE(writeFile(sequencePath("song"), whole));
    ASSERT_TRUE(writeFile(getNRPMediaDir("/escaped.eseq"), whole));

    struct Case {
        std::string name;
        int startChannel;
        std::string message;
    };
    const Case cases[] = {
        { "missing", 0, "Unable to open effect: " + effectPath("missing") },
        { "old", 0, "Effect file not a correct eseq file: " + effectPath("old") },
        { "whole", 0, "eseq file must have at least one model range." },
        { "../escaped", 0, "Refusing effect name containing '/': ../escaped" },
        { "../sequences/song", 0, "Refusing effect name containing '/': ../sequences/song" },
        { "good", -5, "Invalid start channel -5 for effect good" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StartEffect(c.name, c.startChannel), -1);
        EXPECT_EQ(logged(c.message), 1);
    }
    EXPECT_EQ(StartFSEQAsEffect("../effects/good"), -1);
    EXPECT_EQ(logged("Refusing effect name containing '/': ../effects/good"), 1);
    EXPECT_EQ(StartFSEQAsEffect("missing"), -1);
    EXPECT_EQ(logged("Unable to open effect: " + sequencePath("missing")), 1);
    EXPECT_TRUE(runningNames().empty());
    EXPECT_EQ(IsEffectRunning(), 0);
}

// A sequence has no model ranges, so the effect covers channels 0 to 19. It takes a slot, ends and
// clears like any other effect, here in the fourth composition after three frames.
TEST_F(EffectsTest, ASequencePlaysAsAnEffectOverAllItsChannels) {
    FileShape song;
    song.frames = 3;
    song.channels = 20;
    ASSERT_TRUE(writeFile(sequencePath("song"), song));
    ASSERT_EQ(StartFSEQAsEffect("song"), 0);
    EXPECT_EQ(runningNames(), std::vector<std::string>{ "song" });
    for (uint32_t frame = 0; frame < 3; frame++) {
        compose();
        EXPECT_TRUE(all(0, 20, frameValue(frame)));
        EXPECT_TRUE(all(20, 10, UNTOUCHED));
    }
    compose();
    EXPECT_TRUE(all(0, 20, 0));
    EXPECT_TRUE(runningNames().empty());
}

} // namespace
