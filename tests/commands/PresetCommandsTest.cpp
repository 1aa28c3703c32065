// Tests of the preset and script commands: what user interfaces read about
// them, their answers to too few, too many and out-of-range arguments, and
// "Run Script" starting only regular files inside the scripts folder.

#include "commands/PresetCommands.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/PresetFixture.h"

namespace {

// Calls the preset and script commands directly and compares both their answers and what they set
// off. The presets loaded here all run the fixture's record command, so a trigger shows up as
// bracketed argument texts that the tests read back. The script tests start real shell scripts
// instead, which report through a file in the scripts folder. Both fixtures build on
// PresetFixture: its SetUp has to come first, because it clears old presets and creates the
// directories, and its TearDown comes last.
class PresetCommandsTest : public PresetFixture {
protected:
    void SetUp() override {
        PresetFixture::SetUp();
        // The order of entries matters: Show and Unslotted carry no slot, and the slot 0 cases
        // expect them to run in this order.
        WritePresets({ Entry("Show", Args({ "show" })), Entry("Three", Args({ "three" }), 3),
                       Entry("Five", Args({ "five" }), 5), Entry("Unslotted", Args({ "unslotted" })) });
        // Writing the file changes nothing by itself; the commands find the presets only after
        // this load.
        CommandManager::INSTANCE.LoadPresets();
    }

    // The answer's text, or "error: " and the text for an error result.
    static std::string Run(Command& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = command.run(args);
        // Checked in the helper so that every case covers it: the answer is complete when run
        // returns, and errors are plain text too.
        EXPECT_TRUE(result->isDone());
        EXPECT_EQ(result->contentType(), "text/plain");
        // The parentheses are needed because + binds tighter than ?:, so without them an error
        // would give only the prefix and lose its text.
        return (result->isError() ? "error: " : "") + result->get();
    }

    TriggerPresetCommand byName;
    TriggerPresetSlotCommand bySlot;
    TriggerMultiplePresetSlotsCommand bySlots;
};

TEST_F(PresetCommandsTest, DescriptionsGiveTheArgumentsUserInterfacesEdit) {
    // Serves twice: as the only argument of the single slot command and, renamed below, as the
    // fourth argument of the multiple form.
    Json::Value slot = LoadJsonFromString(
        R"({"name": "slot", "type": "int", "description": "Preset Slot", "optional": false, "min": 1, "max": 255})");
    // Both sides are parsed JSON, so key order and spacing make no difference.
    EXPECT_EQ(bySlot.getDescription(), LoadJsonFromString(R"({"name": "Trigger Command Preset Slot", "args": [)" +
                                                           SaveJsonToString(slot, "") + "]}"));
    EXPECT_EQ(byName.getDescription(),
              LoadJsonFromString(R"({"name": "Trigger Command Preset", "args": [{"name": "name", "type": "datalist",
                  "description": "Preset Name", "optional": false,
                  "contentListUrl": "api/commandPresets?names=true", "allowBlanks": false}]})"));
    Json::Value slots = bySlots.getDescription();
    // Stops the test here if the count is wrong, since index 3 below needs four entries.
    ASSERT_EQ(slots["args"].size(), 4u);
    // Only the name and description change, so the type, the range and "optional" must match those
    // of the single slot command.
    slot["name"] = "SlotD";
    slot["description"] = "Preset Slot D";
    EXPECT_EQ(slots["args"][3], slot);
    EXPECT_EQ(RunScriptEvent().getDescription(),
              LoadJsonFromString(R"({"name": "Run Script", "args": [
                  {"name": "script", "type": "string", "description": "Script Name", "optional": false,
                   "contentListUrl": "api/scripts", "allowBlanks": false},
                  {"name": "args", "type": "string", "description": "Script Arguments", "optional": false,
                   "adjustable": true},
                  {"name": "env", "type": "string", "description": "Environment Variables", "optional": false}]})"));
}

TEST_F(PresetCommandsTest, TriggerCommandsAnswerNotFoundForWhatTriggersNothing) {
    const std::string badSlot = "error: Invalid argument slot: '";
    const std::string range = "' is not a whole number from 0 to 255";
    struct Case {
        // A reference to the base class lets one table hold different commands without copying
        // them.
        Command& command;
        std::vector<std::string> args;
        std::string answer;
        std::vector<std::string> runs;
    };
    // A slot is read from the start of its text: " +3rd" gives 3 and runs [three]. A slot without
    // presets, such as 7, still answers "Preset Triggered" but runs nothing. In the multiple form
    // an empty text is skipped, not read as 0, so "5", "", "3" runs [five] and [three] without the
    // slot 0 presets between them.
    const Case cases[] = {
        { byName, { "Show" }, "Preset Triggered", { "[show]" } },
        { byName, { "Nope" }, "error: Not found", {} },
        { byName, {}, "error: Not found", {} },
        { byName, { "Show", "extra" }, "error: Not found", {} },
        { bySlot, { "3" }, "Preset Triggered", { "[three]" } },
        { bySlot, { " +3rd" }, "Preset Triggered", { "[three]" } },
        { bySlot, { "7" }, "Preset Triggered", {} },
        // Slot 0 is where entries saved without a slot live; a text without
        // digits reads as 0.
        { bySlot, { "0" }, "Preset Triggered", { "[show]", "[unslotted]" } },
        { bySlot, { "none" }, "Preset Triggered", { "[show]", "[unslotted]" } },
        { bySlot, { "255" }, "Preset Triggered", {} },
        { bySlot, {}, "error: Not found", {} },
        { bySlot, { "3", "5" }, "error: Not found", {} },
        { bySlots, { "5", "", "3" }, "Presets Triggered", { "[five]", "[three]" } },
        { bySlots, { "x", "3" }, "Presets Triggered", { "[show]", "[unslotted]", "[three]" } },
        { bySlots, {}, "error: Not found", {} },
    };
    // The record keeps growing over all cases, so this marks where the current case's runs begin.
    // After the first case it is 1, and the "Nope" case then compares an empty range.
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.name + " " + std::to_string(c.args.size()) + (c.args.empty() ? "" : " " + c.args[0]));
        EXPECT_EQ(Run(c.command, c.args), c.answer);
        // Read without waiting: a preset must have run by the time the command answers. Runs
        // returns a copy, so the iterators below stay valid.
        std::vector<std::string> runs = record->Runs();
        EXPECT_EQ(std::vector<std::string>(runs.begin() + before, runs.end()), c.runs);
        before = runs.size();
    }
}

// Both slot commands read a slot the same way: outside 0 to 255 is an error
// naming the argument, and the multiple form then triggers none of its slots.
TEST_F(PresetCommandsTest, SlotsOutsideTheRangeAreRefusedByEverySlotCommand) {
    // 256 and -1 lie just outside the range, and the next two just outside a 32-bit int.
    // 4294967299 is 2^32 + 3, so cutting it to 32 bits would give slot 3 and run [three].
    for (const char* text : { "256", "-1", "2147483648", "-2147483649", "99999999999", "4294967299" }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Run(bySlot, { text }),
                  std::string("error: Invalid argument slot: '") + text + "' is not a whole number from 0 to 255");
        // The empty second text triggers nothing but keeps its position, so the third argument is
        // still named SlotC. Valid slots stand on both sides of the bad one to show that neither
        // runs.
        EXPECT_EQ(Run(bySlots, { "3", "", text, "5" }),
                  std::string("error: Invalid argument SlotC: '") + text + "' is not a whole number from 0 to 255");
        // Only four arguments have names in the description, so the fifth is named by its
        // position.
        EXPECT_EQ(Run(bySlots, { "3", "5", "0", "1", text }),
                  std::string("error: Invalid argument 5: '") + text + "' is not a whole number from 0 to 255");
    }
    EXPECT_EQ(record->Runs(), std::vector<std::string>{});
}

class RunScriptTest : public PresetFixture {
protected:
    void SetUp() override {
        PresetFixture::SetUp();
        scripts = getNRPMediaDir("/scripts");
        std::filesystem::create_directories(scripts);
        // The installation's wrapper runs the script it is given.
        wrapper = getNRPDDir("/scripts/eventScript");
        // An existing wrapper is used as it is; only one written here is marked for removal in
        // TearDown.
        if (!FileExists(wrapper)) {
            WriteFile(wrapper, "#!/bin/sh\nscript=\"$1\"\nshift\nexec /bin/sh \"$script\" \"$@\"\n");
            // The wrapper is executed itself and needs the permission; mark.sh does not, because
            // the wrapper hands it to /bin/sh.
            chmod(wrapper.c_str(), 0755);
            madeWrapper = true;
        }
        // Leaves its arguments and environment in "marker" beside itself.
        WriteFile(scripts + "/mark.sh", "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                                        "  printf '\\n%s|%s|%s|%s|%s\\n' \"$A\" \"$B\" \"$C\" \"$NRP_SCRIPT\" "
                                        "\"$NRP_SCRIPTARGS\"; } > marker.tmp && mv marker.tmp marker\n");
    }

    void TearDown() override {
        // Removes symbolic links themselves, not their targets, so /bin/sh is untouched.
        std::filesystem::remove_all(scripts);
        if (madeWrapper)
            std::filesystem::remove(wrapper);
        PresetFixture::TearDown();
    }

    // "Script Started" does not mean finished, so this polls for up to 10 seconds. The script
    // renames marker.tmp to marker as its last step, so once the file exists its text is complete.
    std::string Marker() {
        std::string path = scripts + "/marker";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!FileExists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readFile(path);
    }

    std::string Run(const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = runScript.run(args);
        return (result->isError() ? "error: " : "") + result->get();
    }

    RunScriptEvent runScript;
    std::string scripts;
    std::string wrapper;
    bool madeWrapper = false;
};

TEST_F(RunScriptTest, StartsTheScriptWithItsArgumentsAndEnvironment) {
    // The first word of the script text names the file and the rest become leading arguments.
    // Quotes keep "two three" together and keep the comma inside B's value, while C, given without
    // "=", gets its own name as value. NRP_SCRIPT and NRP_SCRIPTARGS hold the texts as given,
    // before splitting.
    EXPECT_EQ(Run({ "mark.sh inline", "one 'two three'", "A=1,\"B=x,y\",C" }), "Script Started");
    EXPECT_EQ(Marker(), "[inline][one][two three]\n1|x,y|C|mark.sh inline|one 'two three'\n");
}

TEST_F(RunScriptTest, RunsOnlyRegularFilesInsideTheScriptsFolder) {
    // Each of these exists, so only where it lies or how it is named refuses it.
    WriteFile(getNRPMediaDir("/outside.sh"), "touch marker\n");
    WriteFile(scripts + "/-x", "touch marker\n");
    std::filesystem::create_directories(scripts + "/folder");
    // Both links lie inside the folder but point to regular files outside it, so the target's
    // place decides.
    std::filesystem::create_symlink("/bin/sh", scripts + "/shell");
    std::filesystem::create_symlink(getNRPMediaDir("/outside.sh"), scripts + "/link.sh");

    // The last name is built with a length to keep its embedded zero; without it the text would
    // end at "mark.sh", which may run.
    const std::string refused[] = { "../outside.sh", "/bin/sh", "-x", "nothere.sh", "folder",
                                    "shell",         "link.sh", "folder/../../outside.sh",
                                    std::string("mark.sh\0../outside.sh", 22) };
    for (const std::string& script : refused) {
        SCOPED_TRACE(script);
        EXPECT_EQ(Run({ script, "" }), "error: Not found");
    }
    // One log message per refusal, counted before the call without arguments so that it cannot
    // affect the number.
    EXPECT_EQ(LogCount("Refusing to run script"), int(std::size(refused)));
    EXPECT_EQ(Run({}), "error: Not found");

    // A file in a folder below is inside.
    std::filesystem::rename(scripts + "/mark.sh", scripts + "/folder/mark.sh");
    // Arguments and environment may be left out, although the description marks them as not
    // optional.
    EXPECT_EQ(Run({ "folder/mark.sh" }), "Script Started");
    // The marker is expected in the scripts folder, not in "folder", so that is the script's
    // working directory. With no arguments the first line is empty, and so are A, B, C and
    // NRP_SCRIPTARGS.
    EXPECT_EQ(Marker(), "\n|||folder/mark.sh|\n");
}

} // namespace
