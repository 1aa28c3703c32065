// Tests of the command presets: the one-time conversion of legacy events,
// triggering by name and by slot with keywords replaced, entries of the wrong
// shape, presets that trigger themselves, and the queue the channel-output
// thread hands its slots to.

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <climits>
#include <thread>

#include "commands/PresetCommands.h"
#include "commands/PresetWorker.h"
#include "commands/PresetFixture.h"

namespace {

// Most tests here follow one path: write a preset or event file, call LoadPresets, trigger by name
// or slot, then compare what the recording command saw and what was logged.
class CommandPresetsTest : public PresetFixture {
protected:
    // Refers to the one process-wide registry, so whatever a test loads stays there until it is
    // replaced or cleaned up.
    CommandManager& registry = CommandManager::INSTANCE;
};

// Builds a legacy event with a single argument; append turns the still null `args` into an array.
// The numbers are repeated by hand in the file name, so major 2 and minor 5 go with 02_05.fevt.
Json::Value Event(const std::string& name, const std::string& arg, int major, int minor) {
    Json::Value event;
    event["name"] = name;
    event["command"] = RecordCommand::NAME;
    event["args"].append(arg);
    event["majorId"] = major;
    event["minorId"] = minor;
    return event;
}

TEST_F(CommandPresetsTest, LegacyEventsAreConvertedOnceInNumberOrder) {
    // Written out of order: the file lists them by number.
    WriteFile(getNRPMediaDir("/events/02_05.fevt"), SaveJsonToString(Event("Second", "b", 2, 5), "\t"));
    WriteFile(getNRPMediaDir("/events/01_01.fevt"), SaveJsonToString(Event("First", "a", 1, 1), "\t"));
    // Neither of these can become a preset: the first does not parse, the second parses but is an
    // array. Each has to be logged without stopping the conversion of the others.
    WriteFile(getNRPMediaDir("/events/03_01.fevt"), "{ not json");
    WriteFile(getNRPMediaDir("/events/04_01.fevt"), "[1, 2]");
    // Outside the numbers events were ever given.
    WriteFile(getNRPMediaDir("/events/26_01.fevt"), SaveJsonToString(Event("Late", "z", 26, 1), "\t"));

    registry.LoadPresets();

    std::string written = readFile(PresetFile());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(written.rfind("{\n\t\"commands\"", 0), 0u) << "indented with tabs: " << written;
    Json::Value file = LoadJsonFromString(written);
    // Of the five event files only 01_01 and 02_05 qualify. The loop below reads entries 0 and 1,
    // hence the ASSERT.
    ASSERT_EQ(file["commands"].size(), 2u) << written;
    for (int i = 0; i < 2; i++) {
        const Json::Value& entry = file["commands"][i];
        EXPECT_EQ(entry["name"].asString(), i == 0 ? "First" : "Second");
        // Comparing whole values checks the type too: a missing slot would be null and fail here,
        // while asInt() would turn that null into 0.
        EXPECT_EQ(entry["presetSlot"], Json::Value(0));
        EXPECT_FALSE(entry.isMember("majorId") || entry.isMember("minorId"));
    }
    EXPECT_EQ(LogCount("Converting old 01_01 event to a Command Preset"), 1);
    // Kept as a baseline, so that the second load can be shown to convert nothing more.
    int conversions = LogCount("Converting old");
    EXPECT_EQ(LogCount("03_01.fevt: it is not valid JSON"), 1);
    EXPECT_EQ(LogCount("04_01.fevt: not a JSON object"), 1);

    EXPECT_TRUE(registry.TriggerPreset("First"));
    EXPECT_TRUE(registry.TriggerPreset("Second"));
    // A run is recorded as its arguments, each in brackets, so one argument "a" reads "[a]".
    EXPECT_EQ(record->Runs(), (std::vector<std::string>{ "[a]", "[b]" }));

    // A later start reads the file and leaves newer events alone.
    WriteFile(getNRPMediaDir("/events/05_05.fevt"), SaveJsonToString(Event("Third", "c", 5, 5), "\t"));
    registry.LoadPresets();
    EXPECT_EQ(readFile(PresetFile()), written);
    EXPECT_FALSE(registry.TriggerPreset("Third"));
    EXPECT_EQ(LogCount("Converting old"), conversions);
}

TEST_F(CommandPresetsTest, WithoutAnyPresetsAnEmptyFileIsWritten) {
    std::filesystem::remove_all(getNRPMediaDir("/events"));
    registry.LoadPresets();
    Json::Value file = LoadJsonFromFile(PresetFile());
    // The isArray check is needed because empty() is also true for null, which is what a missing
    // "commands" would give.
    EXPECT_TRUE(file["commands"].isArray() && file["commands"].empty()) << readFile(PresetFile());
    EXPECT_FALSE(registry.TriggerPreset("Anything"));
}

TEST_F(CommandPresetsTest, ANameRunsEachOfItsEntriesInFileOrderWithKeywordsReplaced) {
    // Numbers and booleans are allowed as arguments and reach the command as the texts "5" and
    // "true".
    Json::Value mixed(Json::arrayValue);
    mixed.append("Start %PLAYLIST%");
    mixed.append(5);
    mixed.append(true);
    WritePresets({ Entry("Show", mixed), Entry("Other", Args({ "other" })), Entry("Show", Args({ "%PLAYLIST%!" })),
                   Entry("NoArgs", Json::Value()) });
    registry.LoadPresets();

    EXPECT_TRUE(registry.TriggerPreset("Show", { { "PLAYLIST", "Main" } }));
    EXPECT_EQ(record->Runs(), (std::vector<std::string>{ "[Start Main][5][true]", "[Main!]" }));

    // Without a map the placeholder stays; a missing "args" runs with none.
    EXPECT_TRUE(registry.TriggerPreset("Show"));
    EXPECT_TRUE(registry.TriggerPreset("NoArgs"));
    // The first trigger made runs 0 and 1, the second "Show" made 2 and 3, and "NoArgs" made 4.
    EXPECT_EQ(record->Runs().at(3), "[%PLAYLIST%!]");
    EXPECT_EQ(record->Runs().at(4), "");

    EXPECT_FALSE(registry.TriggerPreset("show")) << "names are case-sensitive";
    EXPECT_FALSE(registry.TriggerPreset("Nope"));
    EXPECT_EQ(record->Runs().size(), 5u);
}

TEST_F(CommandPresetsTest, ASlotRunsItsEntriesAcrossNamesAndOnlyZeroToTwoFiftyFiveAreSlots) {
    // For slot 3, "b" is written before "a", so the order expected below can come only from
    // sorting by name and not from the file.
    WritePresets({ Entry("b", Args({ "b3" }), 3), Entry("a", Args({ "a4" }), 4), Entry("a", Args({ "a3" }), 3),
                   Entry("unslotted", Args({ "none" })), Entry("zero", Args({ "zero" }), 0),
                   Entry("top", Args({ "top" }), 255) });
    registry.LoadPresets();

    EXPECT_TRUE(registry.TriggerPreset(3));
    EXPECT_EQ(record->Runs(), (std::vector<std::string>{ "[a3]", "[b3]" })) << "names in byte order";
    // The result tells whether the slot is in range, not whether anything ran: the count below is
    // 3, two runs from slot 3 and one from slot 255.
    EXPECT_TRUE(registry.TriggerPreset(7)) << "a slot nobody uses still succeeds";
    EXPECT_TRUE(registry.TriggerPreset(255, { { "X", "y" } }));
    EXPECT_EQ(record->Runs().size(), 3u);

    // Entries saved without a slot, as converted legacy events are, run on 0.
    EXPECT_TRUE(registry.TriggerPreset(0));
    std::vector<std::string> runs = record->Runs();
    ASSERT_EQ(runs.size(), 5u);
    // Skips the three earlier runs. "unslotted" precedes "zero" by name, and both belong to slot
    // 0.
    EXPECT_EQ(std::vector<std::string>(runs.begin() + 3, runs.end()), (std::vector<std::string>{ "[none]", "[zero]" }));

    // Takes the values just outside the range and the extremes of int. Cut down to 8 bits, 256
    // would become slot 0 and run two entries, which the count after the loop would reveal.
    for (int slot : { -1, 256, 1000, INT_MIN, INT_MAX }) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(registry.TriggerPreset(slot));
    }
    EXPECT_EQ(record->Runs().size(), 5u);
    EXPECT_EQ(LogCount("Not triggering command preset slot -1: slots are 0 to 255"), 1);
}

TEST_F(CommandPresetsTest, EntriesOfTheWrongShapeAreSkippedAndTheRestLoad) {
    Json::Value nested(Json::arrayValue);
    nested.append(Json::Value(Json::arrayValue));
    // The broken entries carry the argument "bad", or arguments that are themselves malformed, so
    // one that got through would show up among the runs.
    Json::Value numberName = Entry("x", Args({ "bad" }));
    numberName["name"] = 3;
    Json::Value textSlot = Entry("x", Args({ "bad" }));
    textSlot["presetSlot"] = "3";
    Json::Value noCommand = Entry("x", Args({ "bad" }));
    noCommand.removeMember("command");
    // The position gives the number in the log, counted from 1: the bare 5 is entry 1, `noCommand`
    // is entry 6, and the good entry comes seventh.
    WritePresets({ Json::Value(5), numberName, Entry("x", Json::Value("a")), Entry("x", nested), textSlot, noCommand,
                   Entry("x", Args({ "good" }), 3) });
    registry.LoadPresets();

    EXPECT_TRUE(registry.TriggerPreset("x"));
    EXPECT_TRUE(registry.TriggerPreset(3));
    EXPECT_EQ(record->Runs(), (std::vector<std::string>{ "[good]", "[good]" }));
    for (const char* logged : { "entry 1 of", "entry 2 of", "entry 3 of", "entry 4 of", "entry 5 of", "entry 6 of" }) {
        EXPECT_EQ(LogCount(std::string("Skipping command preset ") + logged), 1) << logged;
    }
}

TEST_F(CommandPresetsTest, AFileOfTheWrongShapeLoadsNoPresets) {
    // In turn: not parseable, not an object, "commands" not an array, "commands" missing, and an
    // empty file.
    const char* files[] = { "{ not json", "[1, 2]", "{\"commands\": 5}", "{\"other\": []}", "" };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        // A good file is loaded first so that "x" exists; without it, the failed trigger below
        // would not prove that the bad file cleared the store.
        WritePresets({ Entry("x", Args({ "old" })) });
        registry.LoadPresets();
        WriteFile(PresetFile(), text);
        registry.LoadPresets();
        EXPECT_FALSE(registry.TriggerPreset("x")) << "the old store is replaced";
        EXPECT_EQ(readFile(PresetFile()), text) << "an existing file is never converted over";
    }
    EXPECT_TRUE(record->Runs().empty());
}

// A preset that triggers itself would otherwise recurse until the stack ran out.
TEST_F(CommandPresetsTest, APresetTriggeringItselfStopsAtABoundedDepth) {
    registry.addCommand(new TriggerPresetCommand());
    Json::Value loop;
    loop["name"] = "Loop";
    loop["command"] = "Trigger Command Preset";
    loop["args"].append("Loop");
    // Each level records "[x]" and then triggers "Loop" again. Levels 1 to 8 run and the ninth is
    // refused, which gives 8 runs and one log line.
    WritePresets({ Entry("Loop", Args({ "x" })), loop });
    registry.LoadPresets();

    EXPECT_TRUE(registry.TriggerPreset("Loop"));
    EXPECT_EQ(record->Runs().size(), 8u);
    EXPECT_EQ(LogCount("Not triggering command preset \"Loop\": presets nested more than 8 deep"), 1);
    // The depth is back to zero afterwards.
    EXPECT_TRUE(registry.TriggerPreset("Loop"));
    // A depth that was not counted down again would leave this second trigger refused, with the
    // total still at 8.
    EXPECT_EQ(record->Runs().size(), 16u);
}

TEST_F(CommandPresetsTest, QueuedSlotsRunOnTheWorkerWhileTheCallerGoesOn) {
    WritePresets({ Entry("Held", Args({ "held" }), 5), Entry("Next", Args({ "next" }), 6) });
    registry.LoadPresets();
    record->Hold(true);

    registry.QueuePresetSlot(5);
    // Slot 5 must have left the queue before it is filled, or it would take up one of the places
    // counted below.
    ASSERT_TRUE(record->WaitForRuns(1));
    // The command is held on the worker; the caller queues more and returns.
    registry.QueuePresetSlot(6);
    // Starts at 1 because slot 6 already holds a place. Slot 7 has no entries, so the filling adds
    // no runs.
    for (size_t i = 1; i < PresetWorker::MAX_QUEUED; i++) {
        registry.QueuePresetSlot(7);
    }
    EXPECT_EQ(LogCount("Dropping command preset slot"), 0);
    // One more than the queue holds: the slot is dropped and logged, and the caller does not wait
    // for room.
    registry.QueuePresetSlot(6);
    EXPECT_EQ(LogCount("Dropping command preset slot 6: the preset worker is busy"), 1);

    record->Hold(false);
    ASSERT_TRUE(record->WaitForRuns(2));
    EXPECT_EQ(record->Runs(), (std::vector<std::string>{ "[held]", "[next]" }));
    // The recorded threads must differ from the test's own, which shows that the commands ran on
    // the worker.
    for (std::thread::id thread : record->Threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }

    // Once the registry is cleaned up nothing runs a queued slot.
    registry.Cleanup();
    registry.addCommand(record = new RecordCommand());
    registry.QueuePresetSlot(5);
    EXPECT_EQ(LogCount("Dropping command preset slot 5: the preset worker is not running"), 1);
    // A run that must not happen cannot be waited for, so this leaves time for a wrongly queued
    // one to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(record->Runs().empty());
}

} // namespace
