// Tests of the GPIO inputs: file pins in a private /tmp stand for the board,
// and a recording command for what the inputs run.

#include "gpio/GPIOManager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/Commands.h"
#include "common.h"
#include "support/TestFiles.h"
#include "support/SimulatedBoard.h"
#include "support/TestMountNamespace.h"
#include "util/BBBUtils.h"
#include "util/TmpFileGPIO.h"

namespace {

// Records the arguments of every run, one text per run.
class RecordingCommand : public Command {
public:
    RecordingCommand() : Command("GPIO Test Record") {}
    // Joins the arguments with single spaces, so the config's ["up", 3] is recorded as "up 3": the
    // number has become text by the time it arrives here.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::string text;
        for (const std::string& arg : args)
            text += (text.empty() ? "" : " ") + arg;
        runs.push_back(text);
        return std::make_unique<Result>("ok");
    }
    // In the order they ran, and not cleared between steps, so tests compare the whole history so
    // far.
    std::vector<std::string> runs;
};

class GPIOManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The inputs go before the provider their pins came from is replaced. This also covers a
        // test that returned before its own cleanup.
        GPIOManager::INSTANCE.Cleanup();
        PinCapabilities::InitGPIO("NRPD", nullptr);
    }

    // `body` runs with a /tmp of its own, file pins as the board, the log in
    // /tmp/test.log and the recording command registered.
    void withFilePins(const std::function<void(RecordingCommand&)>& body) {
        // A text that is not empty is the reason the private /tmp could not be had, and the test
        // is skipped with it. GTEST_SKIP returns from this function alone, so a test should keep
        // its work inside `body`.
        std::string skipped = runWithPrivateRunAndTmp([&] {
            PinCapabilities::InitGPIO("NRPD", new TmpFilePinProvider());
            SetLogFile("/tmp/test.log");
            withRecordingCommand(body);
            SetLogFile("");
        });
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }

    // The manager is handed the address of a local, so the command must be taken out again before
    // this returns. A failed ASSERT in `body` leaves just `body`, so the removal below still runs.
    static void withRecordingCommand(const std::function<void(RecordingCommand&)>& body) {
        RecordingCommand command;
        CommandManager::INSTANCE.addCommand(&command);
        body(command);
        CommandManager::INSTANCE.removeCommand(&command);
        GPIOManager::INSTANCE.Cleanup();
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // following Load reads it.
    static void writeConfig(const std::string& text) { std::ofstream("/tmp/gpio.json") << text; }
    // A file pin is high while its file exists and low while it doesn't; what the file holds plays
    // no part. Lowering a pin that is already low does nothing, as the result of unlink is
    // ignored.
    static void setLevel(int pin, bool high) {
        std::string file = "/tmp/GPIO-TF-" + std::to_string(pin);
        if (high)
            std::ofstream(file).close();
        else
            unlink(file.c_str());
    }
    static std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        std::istringstream text(readFile("/tmp/test.log"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(GPIOManagerTest, ALevelChangeRunsItsEdgesCommandOnce) {
    withFilePins([](RecordingCommand& command) {
        // TF-5 belongs to the front panel: its file must stay as it is.
        setLevel(5, true);
        // TF-3 starts high: configuring it as an input clears it, and that
        // is no edge.
        setLevel(3, true);
        // TF-4 is disabled and must stay silent. TF-6 has a falling command and no rising one, so
        // its rise must run nothing.
        writeConfig(R"([
            {"pin": "TF-3", "enabled": true, "mode": "gpio",
             "rising": {"command": "GPIO Test Record", "args": ["up", 3]},
             "falling": {"command": "GPIO Test Record", "args": ["down", 3]}},
            {"pin": "TF-4", "enabled": false, "rising": {"command": "GPIO Test Record", "args": ["four"]}},
            {"pin": "TF-5", "enabled": true, "rising": {"command": "OLED Navigation", "args": ["Up"]}},
            {"pin": "TF-6", "enabled": true, "mode": "gpio_pu",
             "falling": {"command": "GPIO Test Record", "args": ["six"]}}
        ])");
        GPIOManager::INSTANCE.Load("/tmp/gpio.json");
        // Configuring TF-5 as an input would have removed its file, as it does for TF-3, so the
        // file still being there shows the pin was left alone.
        EXPECT_TRUE(FileExists("/tmp/GPIO-TF-5"));
        // TF-3 is low by now. Had its high level from before Load been remembered, this pass would
        // run "down 3".
        GPIOManager::INSTANCE.CheckGPIOInputs();
        EXPECT_TRUE(command.runs.empty());

        // `runs` is the full history expected after the step, not what the step adds: a step that
        // runs nothing repeats the list before it.
        struct Step {
            int pin;
            bool high;
            std::vector<std::string> runs;
        };
        // The order matters, as each step starts from the levels the earlier ones left: TF-6 has
        // to go high before it can fall.
        for (const Step& step : std::vector<Step>{
                 { 3, true, { "up 3" } },
                 { 3, false, { "up 3", "down 3" } },
                 { 4, true, { "up 3", "down 3" } },
                 { 6, true, { "up 3", "down 3" } },
                 { 6, false, { "up 3", "down 3", "six" } },
                 { 5, false, { "up 3", "down 3", "six" } },
             }) {
            SCOPED_TRACE("TF-" + std::to_string(step.pin) + (step.high ? " high" : " low"));
            setLevel(step.pin, step.high);
            // A level seen once runs nothing more on later passes.
            GPIOManager::INSTANCE.CheckGPIOInputs();
            GPIOManager::INSTANCE.CheckGPIOInputs();
            EXPECT_EQ(command.runs, step.runs);
        }
        // The streamed message is evaluated just when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(logLines().empty()) << logLines().front();
    });
}

TEST_F(GPIOManagerTest, EntriesThatCannotBeUsedAreSkippedWithALogLineEach) {
    withFilePins([](RecordingCommand& command) {
        // Five unusable entries and a good one at the end: a bare string, an "enabled" that is no
        // boolean, an unknown pin, an unsupported mode and an edge that is no object. With the
        // good one last, a loader that stopped at the first bad entry would be noticed.
        writeConfig(R"([
            "TF-1",
            {"pin": "TF-2", "enabled": "yes", "rising": {"command": "GPIO Test Record", "args": ["two"]}},
            {"pin": "TF-99", "enabled": true, "rising": {"command": "GPIO Test Record", "args": ["none"]}},
            {"pin": "TF-8", "enabled": true, "mode": "pwm", "rising": {"command": "GPIO Test Record"}},
            {"pin": "TF-9", "enabled": true, "rising": "GPIO Test Record"},
            {"pin": "TF-10", "enabled": true, "rising": {"command": "GPIO Test Record", "args": ["ten"]}}
        ])");
        GPIOManager::INSTANCE.Load("/tmp/gpio.json");
        std::vector<std::string> lines = logLines();
        ASSERT_EQ(lines.size(), 5u);
        // Entries are counted from 0, so "input 4" is the TF-9 one. Each text must be found in
        // exactly one line.
        for (const char* what : { "input 0", "input 1", "TF-99", "'pwm'", "input 4" }) {
            SCOPED_TRACE(what);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(what) != std::string::npos; }),
                      1);
        }
        // These pins were low at Load, so raising them is a true rising edge for whichever of them
        // became inputs. Just TF-10 did.
        for (int pin : { 2, 8, 9, 10 })
            setLevel(pin, true);
        GPIOManager::INSTANCE.CheckGPIOInputs();
        EXPECT_EQ(command.runs, std::vector<std::string>{ "ten" });

        // Files that hold no list leave no inputs at all.
        for (const char* text : { "{}", "not json", "" }) {
            SCOPED_TRACE(text);
            writeConfig(text);
            // Starts the log afresh, so the lines read below come from this Load and not from the
            // entries above or the text before.
            unlink("/tmp/test.log");
            GPIOManager::INSTANCE.Load("/tmp/gpio.json");
            std::vector<std::string> complaints = logLines();
            ASSERT_FALSE(complaints.empty());
            // Only the last line is checked, which leaves room for other complaints ahead of it.
            EXPECT_NE(complaints.back().find("/tmp/gpio.json holds no list of GPIO inputs"), std::string::npos)
                << complaints.back();
            // TF-10 is still high from before, so it is lowered and raised again, with a pass
            // after each. An input that had survived the Load would see a new rising edge and
            // record a second "ten".
            setLevel(10, false);
            GPIOManager::INSTANCE.CheckGPIOInputs();
            setLevel(10, true);
            GPIOManager::INSTANCE.CheckGPIOInputs();
            EXPECT_EQ(command.runs.size(), 1u);
        }
    });
}

TEST_F(GPIOManagerTest, AHeaderPinsBitInTheBankRegisterRunsRisingThenFallingOnce) {
    SimulatedBoard board;
    ASSERT_TRUE(board.makeMemory());
    // Strings in the device tree end in a zero byte, so the file gets one too.
    board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
    // P9-12 is GPIO 60, bit 28 of bank 1; the kernel has exported it.
    board.write("/sys/class/gpio/gpio60/direction", "");
    board.write("/sys/devices/platform/ocp/ocp:P9_12_pinmux/state", "");
    // Bank 1 starts at 0x4804C000 and its input levels are read at offset 0x138, so the word lies
    // at 0x4804C138. Bit 28 follows from 60 = 1 * 32 + 28.
    const off_t dataIn = 0x4804C000 + 0x138;
    const uint32_t bit = 1u << 28;
    board.write("/config/gpio.json", R"([{"pin": "P9-12", "enabled": true, "mode": "gpio_pu",
        "rising": {"command": "GPIO Test Record", "args": ["pressed"]},
        "falling": {"command": "GPIO Test Record", "args": ["released"]}}])");
    PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());

    withRecordingCommand([&](RecordingCommand& command) {
        GPIOManager::INSTANCE.Load(board.path("/config/gpio.json"));
        // Load has to pass the mode from the config on to the pinmux file and make the line an
        // input. Both files were created empty above, so what they hold now was written by Load.
        EXPECT_EQ(board.read("/sys/devices/platform/ocp/ocp:P9_12_pinmux/state"), "gpio_pu\n");
        EXPECT_EQ(board.read("/sys/class/gpio/gpio60/direction"), "in\n");
        // Other lines of the bank changing are no edge of this pin.
        board.setMemoryWord(dataIn, ~bit);
        GPIOManager::INSTANCE.CheckGPIOInputs();
        EXPECT_TRUE(command.runs.empty());
        // Four words, two edges: `bit` raises the pin; `bit | 1u` changes a neighbour while the
        // pin stays high; `~bit` drops the pin while the 31 others go high; 0 drops those with the
        // pin already low. Each word is seen by two passes, and the second must add nothing, so
        // eight passes give two runs.
        for (uint32_t word : { bit, bit | 1u, ~bit, 0u }) {
            board.setMemoryWord(dataIn, word);
            GPIOManager::INSTANCE.CheckGPIOInputs();
            GPIOManager::INSTANCE.CheckGPIOInputs();
        }
        EXPECT_EQ(command.runs, (std::vector<std::string>{ "pressed", "released" }));
    });
}

}
