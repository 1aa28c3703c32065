// Tests of "Test Start" and "Test Stop" run through the command registry: the
// test configuration each pattern's arguments make, and the argument lists
// that are refused without starting anything.

#include "channeltester/TestingCommands.h"

#include <memory>
#include <string>
#include <vector>

#include "channeltester/TesterFixture.h"
#include "commands/Commands.h"

namespace {

using Args = std::vector<std::string>;

// Runs the two testing commands by name through the shared command registry, on top of the outputs
// and buffer that TesterTest sets up. The registry is emptied before the commands are registered,
// so a test sees these two and nothing left by another. TearDown goes the other way: the commands
// leave the registry first, then the base class stops the running test and closes the outputs.
class TestingCommandsTest : public TesterTest {
protected:
    void SetUp() override {
        TesterTest::SetUp();
        CommandManager::INSTANCE.Cleanup();
        ChannelTester::RegisterCommands();
    }
    void TearDown() override {
        CommandManager::INSTANCE.Cleanup();
        TesterTest::TearDown();
    }

    // The result has to be done on return, because the callers read its text and error flag at
    // once and do not wait for it.
    std::unique_ptr<Command::Result> Run(const std::string& command, const Args& args) {
        std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(command, args);
        EXPECT_TRUE(result->isDone());
        return result;
    }
    // Parses the tester's configuration text, so that comparisons go by JSON value and do not
    // depend on key order or spacing.
    static Json::Value RunningConfig() { return Config(ChannelTester::INSTANCE.GetConfig()); }
};

TEST_F(TestingCommandsTest, EachPatternsArgumentsMakeItsTestConfiguration) {
    // The arguments as the command receives them: interval, pattern name, then what the pattern
    // takes. The configuration leaves out the two keys that the loop below adds to it.
    struct Case {
        Args args;
        const char* config;
    };
    // A chase type becomes a run of RRGGBB triplets: R-G-B-None gives FF0000, 00FF00, 0000FF and
    // 000000 joined into one string, while "All" adds FFFFFF. A single colour is split into
    // decimal parts instead, so #102030 gives 16, 32 and 48. Single Channel Fill puts its one
    // value in all three colours.
    const Case cases[] = {
        { { "1000", "RGB Chase", "1-300", "R-G-B-None" },
          R"({"mode": "RGBChase", "subMode": "RGBChase-RGBN", "colorPattern": "FF000000FF000000FF000000",
              "cycleMS": 1000, "channelSet": "1-300"})" },
        { { "500", "RGB Single Color", "1-30", "#102030" },
          R"({"mode": "RGBFill", "color1": 16, "color2": 32, "color3": 48, "colorPattern": "", "cycleMS": 500,
              "channelSet": "1-30"})" },
        { { "100", "RGB Cycle", "1-30", "R-G-B-All" },
          R"({"mode": "RGBCycle", "subMode": "RGBCycle-RGBA", "colorPattern": "FF000000FF000000FFFFFFFF",
              "cycleMS": 100, "channelSet": "1-30"})" },
        { { "100", "RGB Chase", "1-30", "R-G-B-All-None" },
          R"({"mode": "RGBChase", "subMode": "RGBChase-RGBAN", "colorPattern": "FF000000FF000000FFFFFFFF000000",
              "cycleMS": 100, "channelSet": "1-30"})" },
        // Any other chase type is red, green, blue.
        { { "100", "RGB Cycle", "1-30", "Rainbow" },
          R"({"mode": "RGBCycle", "subMode": "RGBCycle-RGB", "colorPattern": "FF000000FF000000FF", "cycleMS": 100,
              "channelSet": "1-30"})" },
        { { "250", "Custom Chase", "2-4", "0A0B0C" },
          R"({"mode": "RGBChase", "subMode": "RGBChase-RGBCustom", "colorPattern": "0A0B0C", "cycleMS": 250,
              "channelSet": "2-4"})" },
        { { "250", "Custom Cycle", "2-4", "0A0B0C" },
          R"({"mode": "RGBCycle", "subMode": "RGBCycle-RGBCustom", "colorPattern": "0A0B0C", "cycleMS": 250,
              "channelSet": "2-4"})" },
        { { "300", "Single Channel Chase", "1-10", "200", "3" },
          R"({"mode": "SingleChase", "chaseValue": 200, "chaseSize": 3, "colorPattern": "", "cycleMS": 300,
              "channelSet": "1-10"})" },
        { { "300", "Single Channel Fill", "1-10", "77" },
          R"({"mode": "RGBFill", "color1": 77, "color2": 77, "color3": 77, "colorPattern": "", "cycleMS": 300,
              "channelSet": "1-10"})" },
        { { "300", "Output Specific", "Probe", "2" },
          R"({"mode": "Outputs", "outputs": "Probe", "type": 2, "colorPattern": "", "cycleMS": 300})" },
        // Arguments past those the pattern takes are not read.
        { { " 1000 ", "Single Channel Fill", "1-10", "5", "extra" },
          R"({"mode": "RGBFill", "color1": 5, "color2": 5, "color3": 5, "colorPattern": "", "cycleMS": 1000,
              "channelSet": "1-10"})" },
    };
    // No stop comes between the cases, so each start also has to replace the whole configuration
    // of the one before. A key left over from an earlier pattern would fail the exact comparison.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::unique_ptr<Command::Result> result = Run("Test Start", c.args);
        EXPECT_FALSE(result->isError()) << result->get();
        EXPECT_EQ(result->get(), "Started");
        EXPECT_EQ(result->contentType(), "text/plain");
        EXPECT_TRUE(ChannelTester::INSTANCE.Testing());
        Json::Value expected = Config(c.config);
        // These two keys are the same for the whole table, even for Output Specific, which names
        // outputs and has no channelSet.
        expected["enabled"] = 1;
        expected["channelSetType"] = "channelRange";
        EXPECT_EQ(RunningConfig(), expected);
    }

    std::unique_ptr<Command::Result> stopped = Run("Test Stop", {});
    EXPECT_EQ(stopped->get(), "Stopped");
    EXPECT_FALSE(stopped->isError());
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
    // Stopping when nothing runs gives the same answer and is no error.
    EXPECT_EQ(Run("Test Stop", {})->get(), "Stopped");
}

// Walks the refusals from the outside in: too few arguments, an unknown pattern, a wrong count for
// a known one, a value that does not parse, and values that parse but leave the tester nothing to
// run.
TEST_F(TestingCommandsTest, ArgumentsThatMakeNoTestAreRefusedAndStartNothing) {
    struct Case {
        Args args;
        const char* error;
    };
    // The counts in the messages include the interval and the pattern name, so "1000", "RGB
    // Chase", "1-10" is 3 of 4. Numbers must be whole and fit: "10s", "2.5" and 99999999999 are
    // refused, though blanks around a number were accepted above. A colour needs the # and exactly
    // six hex digits.
    const Case cases[] = {
        { {}, "needs an update interval and a test pattern" },
        { { "1000" }, "needs an update interval and a test pattern" },
        { { "1000", "Nope", "1-10", "1" }, "unknown test pattern 'Nope'" },
        { { "1000", "RGB Chase", "1-10" }, "'RGB Chase' needs 4 arguments, not 3" },
        { { "1000", "Output Specific", "--ALL--" }, "'Output Specific' needs 4 arguments, not 3" },
        { { "1000", "Single Channel Chase", "1-10", "255" }, "'Single Channel Chase' needs 5 arguments, not 4" },
        { { "fast", "RGB Chase", "1-10", "R-G-B" }, "invalid UpdateInterval 'fast': not a whole number" },
        { { "", "RGB Chase", "1-10", "R-G-B" }, "invalid UpdateInterval '': not a whole number" },
        { { "10s", "RGB Chase", "1-10", "R-G-B" }, "invalid UpdateInterval '10s': not a whole number" },
        { { "99999999999", "RGB Chase", "1-10", "R-G-B" }, "invalid UpdateInterval '99999999999': not a whole number" },
        { { "1000", "Single Channel Chase", "1-10", "x", "2" }, "invalid Value 'x': not a whole number" },
        { { "1000", "Single Channel Chase", "1-10", "255", "2.5" }, "invalid ChaseSize '2.5': not a whole number" },
        { { "1000", "Single Channel Fill", "1-10", "" }, "invalid Value '': not a whole number" },
        { { "1000", "Output Specific", "--ALL--", "one" }, "invalid TestType 'one': not a whole number" },
        { { "1000", "RGB Single Color", "1-10", "" }, "invalid Color '': not a colour like #RRGGBB" },
        { { "1000", "RGB Single Color", "1-10", "#" }, "invalid Color '#': not a colour like #RRGGBB" },
        { { "1000", "RGB Single Color", "1-10", "FFFFFF" }, "invalid Color 'FFFFFF': not a colour like #RRGGBB" },
        { { "1000", "RGB Single Color", "1-10", "#12345G" }, "invalid Color '#12345G': not a colour like #RRGGBB" },
        { { "1000", "RGB Single Color", "1-10", "#1234567" }, "invalid Color '#1234567': not a colour like #RRGGBB" },
        // Well-formed arguments the pattern cannot work with.
        { { "1000", "Custom Chase", "1-10", "" }, "test pattern 'Custom Chase' did not start" },
        { { "1000", "Custom Cycle", "1-10", "red" }, "test pattern 'Custom Cycle' did not start" },
        { { "1000", "Single Channel Chase", "1-10", "255", "0" }, "test pattern 'Single Channel Chase' did not start" },
        { { "1000", "RGB Chase", "", "R-G-B" }, "test pattern 'RGB Chase' did not start" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::unique_ptr<Command::Result> result = Run("Test Start", c.args);
        EXPECT_TRUE(result->isError());
        EXPECT_EQ(result->get(), c.error);
        // No case before this one left a test running, so this shows that the refused start itself
        // began nothing.
        EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
    }
    // The log line carries the command's name in front of the error text that the caller gets.
    EXPECT_TRUE(Logged("Test Start: 'RGB Chase' needs 4 arguments, not 3"));
}

// A refusal must come before the running test is touched. One list is too short, one has a bad
// interval and one a bad colour, so the check covers different points at which the command can
// give up.
TEST_F(TestingCommandsTest, RefusedArgumentsLeaveARunningTestAsItWas) {
    ASSERT_EQ(Run("Test Start", { "1000", "Single Channel Fill", "1-3", "9" })->get(), "Started");
    Json::Value running = RunningConfig();
    for (const Args& args : { Args{ "1000", "RGB Chase" }, Args{ "x", "RGB Chase", "1-3", "R-G-B" },
                              Args{ "1000", "RGB Single Color", "1-3", "" } }) {
        // The trace reads two arguments, so a list added here needs at least that many.
        SCOPED_TRACE(args[0] + " " + args[1]);
        EXPECT_TRUE(Run("Test Start", args)->isError());
        EXPECT_EQ(RunningConfig(), running);
        ChannelTester::INSTANCE.OverlayTestData(buffer.data());
        // Channels 1 to 3 hold the fill value 9 and channel 4 still holds the background 0x11, so
        // the old test still runs on its old range.
        EXPECT_EQ(Hex(1, 4), "09090911");
    }
}

TEST_F(TestingCommandsTest, TheCommandsDescribeTheirArguments) {
    Json::Value commands = CommandManager::INSTANCE.getDescriptions();
    // The literal needs its own delimiter: the text "Update Interval (ms)" contains a closing
    // bracket followed by a quote, which would end a plain raw string there. Note that min and max
    // are numbers while the default is a string, and that Test Stop has no "args" key at all.
    Json::Value expected = Config(R"json([
        {"name": "Test Start", "args": [
            {"name": "UpdateInterval", "type": "int", "description": "Update Interval (ms)", "optional": false,
             "min": 100, "max": 10000, "default": "1000"},
            {"name": "TestPattern", "type": "subcommand", "description": "Test Pattern", "optional": false,
             "contentListUrl": "api/nrpd/testing/tests/", "allowBlanks": false}]},
        {"name": "Test Stop"}])json");
    EXPECT_EQ(commands, expected);
}

} // namespace
