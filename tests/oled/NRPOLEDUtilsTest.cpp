// The front panel's inputs and main loop, on scripted gpio chips, a simulated
// keypad file, a test clock and a page that records what reaches it. Each
// test has a /dev/shm of its own for the display bus block.

#include "oled/NRPOLEDUtils.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oled/OLEDPages.h"
#include "support/FakeGPIOLines.h"
#include "support/PixelDisplayDriver.h"
#include "support/SimulatedBoard.h"
#include "support/TestMountNamespace.h"
#include "util/GPIOUtils.h"

namespace {

// A header pin on a gpio chip line, recording how it was configured.
class TestPin : public PinCapabilitiesFluent<TestPin> {
public:
    TestPin(const std::string& name, uint32_t kernelGpio) : PinCapabilitiesFluent(name, kernelGpio) {}
    int configPin(const std::string& mode, bool directionOut) const override {
        configured.push_back(mode + (directionOut ? " out" : " in"));
        return 0;
    }
    bool getValue() const override { return value; }
    // Keeps the history as well as the level, so a test can tell a pin driven high, low and high
    // again from one that stayed high.
    void setValue(bool high) const override {
        value = high;
        written.push_back(high);
    }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }

    // These change inside const methods, because the interface declares configPin and setValue
    // const and hands pins out as const references.
    mutable std::vector<std::string> configured;
    mutable std::vector<bool> written;
    mutable bool value = false;
};

// The board's pins of a test. Other tests of the program make other
// providers the board's, so each test registers a table of its own; the
// registry keeps every provider for the process's life.
class TestPins : public PinCapabilitiesProvider {
public:
    // Needs registerNew first: until then current is null and there is nothing to refer to.
    static TestPins& instance() { return *current; }
    static void registerNew() {
        current = new TestPins();
        PinCapabilities::InitGPIO("NRPOLED", current);
    }
    void Init() override {}
    // A name that was not added yields the null pin, which is how a test gets a pin the board does
    // not have.
    const PinCapabilities& getPinByName(const std::string& name) override {
        auto found = pins.find(name);
        return found == pins.end() ? NULL_PIN_INSTANCE : static_cast<const PinCapabilities&>(found->second);
    }
    TestPin& add(const std::string& name, uint32_t chip, uint32_t line) {
        pins.erase(name);
        TestPin& pin = pins.try_emplace(name, name, chip * 32 + line).first->second;
        pin.setGPIO(chip, line);
        return pin;
    }

private:
    std::map<std::string, TestPin> pins;
    static inline TestPins* current = nullptr;
};

// The page the loop drives: counts iterations, records delivered actions
// with the time they arrived.
class RecordingPage : public OLEDPage {
public:
    // Holds a reference to the test's clock, not a copy, so each action is stamped with the time
    // at which it arrives.
    explicit RecordingPage(const int64_t& clock) : time(clock) {}
    bool doIteration(bool&) override {
        iterations++;
        return false;
    }
    bool doAction(const std::string& action) override {
        // Microseconds become milliseconds: "Up" at 1000100000 is recorded as "Up@1000100".
        actions.push_back(action + "@" + std::to_string(time / 1000));
        return true;
    }
    const int64_t& time;
    int iterations = 0;
    std::vector<std::string> actions;
};

// In microseconds, like the program's clock. Recorded actions therefore count from 1000000 ms.
constexpr int64_t START = 1000000000;

class NRPOLEDUtilsTest : public ::testing::Test {
protected:
    // The driver, the display type and the two flags are static in OLEDPage and survive from test
    // to test, so each one is set afresh here. The raw pointer in display stays usable after the
    // driver is handed over, until TearDown replaces it.
    void SetUp() override {
        TestPins::registerNew();
        chip0 = &lines.addChip("gpiochip0", "gpio-0-31", 32);
        // The label "pcf8574" is the name a cape's inputs use for the chip. It has 8 lines, so 7
        // is the highest number.
        expander = &lines.addChip("gpiochip1", "pcf8574", 8);
        auto driver = std::make_unique<PixelDisplayDriver>();
        display = driver.get();
        OLEDPage::SetDisplayDriver(std::move(driver));
        OLEDPage::SetOLEDType(OLEDPage::OLEDType::NORMAL);
        OLEDPage::oledForcedOff = false;
        OLEDPage::has4DirectionControls = false;
    }
    void TearDown() override {
        OLEDPage::SetCurrentPage(nullptr);
        OLEDPage::SetDisplayDriver(nullptr);
        OLEDPage::oledForcedOff = false;
    }

    // Runs `body` with a private /dev/shm and a started program whose clock
    // the test sets.
    void withProgram(int displayType, const std::function<void(NRPOLEDUtils&, RecordingPage&)>& body,
                     bool expectStart = true) {
        // The private mount gives each program a bus block that starts empty and is not shared
        // with a display program running on the machine.
        std::string skipped = runInPrivateMountNamespace(
            [] {
                if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
                    return mountFailure("mounting a tmpfs on /dev/shm");
                return std::string();
            },
            [&] {
                NRPOLEDUtils program(displayType);
                // The clock and the file paths are replaced before start, which reads the inputs
                // from those files.
                program.clock = [this] { return now; };
                program.capeInfoFile = board.path("/media/tmp/cape-info.json");
                program.capeInputsFile = board.path("/media/tmp/cape-inputs.json");
                program.gpioInputsFile = board.path("/media/config/gpio.json");
                auto page = std::make_unique<RecordingPage>(now);
                // start takes ownership of the page, so this pointer is what the body uses to look
                // at it. It is valid as long as the program keeps the page.
                RecordingPage* recording = page.get();
                ASSERT_EQ(program.start(std::move(page)), expectStart);
                if (expectStart)
                    body(program, *recording);
            });
        // Where the private mount cannot be had the test is skipped, not failed. The skip returns
        // from this helper, so statements after the call in a test still run.
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }

    // Passes of the loop until the clock reaches `until`, `step` apart.
    void runUntil(NRPOLEDUtils& program, int64_t until, int64_t step) {
        // Time moves before each pass. From START to START + 1000000 in steps of 100000 there are
        // ten passes, the first at 100 ms and the last exactly at the end.
        while (now < until) {
            now += step;
            program.runPass();
        }
    }

    void keypad(int value) { board.write("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", std::to_string(value) + "\n"); }
    void capeInputs(const std::string& json) { board.write("/media/tmp/cape-inputs.json", json); }
    void gpioInputs(const std::string& json) { board.write("/media/config/gpio.json", json); }

    // Readings used with these ranges: 1000 is "Up", 3000 is "Test", and 0 lies outside both and
    // stands for no key.
    static constexpr const char* KEYPAD = R"({"inputs": [{"mode": "ain", "input": 0, "actions": [
        {"action": "Up", "minValue": 900, "maxValue": 1100},
        {"action": "Test", "minValue": 2900, "maxValue": 3100}]}]})";

    SimulatedBoard board;
    FakeGPIOLines lines;
    FakeGPIOLines::ChipState* chip0 = nullptr;
    FakeGPIOLines::ChipState* expander = nullptr;
    PixelDisplayDriver* display = nullptr;
    int64_t now = START;
};

TEST(NRPOLEDActionTest, FiresInsideItsRangeOnceEachRepeatInterval) {
    // One action goes through the rows in order, each depending on when it last fired. After
    // firing at 10, exactly 250000 later is still too early, and 250011 is the first moment that
    // counts. Both ends of the range, 900 and 1100, are inside it.
    NRPOLEDUtils::InputAction::Action action("Up", 900, 1100, 250000);
    struct Case {
        int value;
        int64_t now;
        bool fires;
    } cases[] = {
        { 899, 10, false }, { 900, 10, true },     { 1000, 200000, false }, { 1000, 250010, false },
        { 1100, 250011, true }, { 1101, 900000, false }, { 1000, 900000, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(action.checkAction(c.value, c.now), c.fires) << c.value << " at " << c.now;
}

TEST_F(NRPOLEDUtilsTest, AHeldKeypadKeyActsAgainEveryRepeatIntervalAndReleasingStopsIt) {
    capeInputs(KEYPAD);
    keypad(1000);
    withProgram(0, [&](NRPOLEDUtils& program, RecordingPage& page) {
        // The loop reads the keypad every 100 ms: a key held for 1 s acts
        // at once, then each time 250 ms have passed.
        runUntil(program, START + 1000000, 100000);
        // Passes are 100 ms apart, so the 250 ms interval is first exceeded on the third pass
        // after an action. The key therefore repeats every 300 ms here.
        EXPECT_EQ(page.actions, (std::vector<std::string>{ "Up@1000100", "Up@1000400", "Up@1000700", "Up@1001000" }));
        keypad(0);
        runUntil(program, START + 2000000, 100000);
        EXPECT_EQ(page.actions.size(), 4u);
    });
}

TEST_F(NRPOLEDUtilsTest, ASecondPressWithinSeventyMillisecondsIsDropped) {
    gpioInputs(R"([{"pin": "P9-23", "enabled": true, "mode": "gpio_pu",
        "falling": {"command": "OLED Navigation", "args": ["Down"]}},
        {"pin": "P9-24", "enabled": true, "falling": {"command": "OLED Navigation", "args": ["Up"]}}])");
    TestPin& down = TestPins::instance().add("P9-23", 0, 17);
    TestPins::instance().add("P9-24", 0, 15);
    withProgram(0, [&](NRPOLEDUtils& program, RecordingPage& page) {
        ASSERT_EQ(program.inputs().size(), 2u);
        EXPECT_EQ(chip0->lines[17].edge, GPIOLines::Edge::Falling);
        EXPECT_EQ(down.configured.back(), "gpio_pu in");
        now += 1000000;
        lines.pushEvent(*chip0, 17, 0);
        program.runPass();
        // The limit is shared by the inputs: "Up" comes from another pin, yet 50 ms after "Down"
        // it is dropped. The next press, 250 ms after "Down", gets through.
        now += 50000;
        lines.pushEvent(*chip0, 15, 0);
        program.runPass();
        now += 200000;
        lines.pushEvent(*chip0, 15, 0);
        program.runPass();
        EXPECT_EQ(page.actions, (std::vector<std::string>{ "Down@1001000", "Up@1001250" }));
    });
}

TEST_F(NRPOLEDUtilsTest, WhileTheDaemonHoldsTheBusOnlyTheTestKeyPasses) {
    capeInputs(KEYPAD);
    // This names the pin that connects the panel to the bus. The program drives it high while it
    // uses the display and low once it has let the bus go.
    board.write("/media/tmp/cape-info.json", R"({"controls": {"I2CEnable": "P9-15"}})");
    TestPin& control = TestPins::instance().add("P9-15", 1, 16);
    keypad(0);
    withProgram(1, [&](NRPOLEDUtils& program, RecordingPage& page) {
        EXPECT_EQ(control.written, std::vector<bool>{ true });
        DisplayBusBlock& block = program.busBlock();
        EXPECT_EQ(block.displayActive, 1);

        // The test plays the daemon by writing to the shared block itself. A single pass must
        // answer: the panel goes off, the pin goes low, and displayActive drops to 0 to show that
        // the bus is free.
        block.releaseRequest = 1;
        now += 1000000;
        program.runPass();
        EXPECT_EQ(block.displayActive, 0);
        EXPECT_TRUE(OLEDPage::oledForcedOff);
        EXPECT_EQ(display->offCount, 1);
        EXPECT_EQ(control.written, (std::vector<bool>{ true, false }));

        // Held over five passes, long enough to repeat, and still not delivered to the page.
        keypad(1000);
        runUntil(program, now + 500000, 100000);
        EXPECT_TRUE(page.actions.empty());
        keypad(3000);
        now += 100000;
        program.runPass();
        ASSERT_EQ(page.actions.size(), 1u);
        EXPECT_EQ(page.actions[0].substr(0, 5), "Test@");

        // The key is released first, so what brings the display back is the end of the request and
        // not a press.
        keypad(0);
        block.releaseRequest = 0;
        now += 100000;
        program.runPass();
        EXPECT_EQ(block.displayActive, 1);
        EXPECT_FALSE(OLEDPage::oledForcedOff);
        EXPECT_EQ(control.written, (std::vector<bool>{ true, false, true }));
        EXPECT_EQ(OLEDPage::GetCurrentPage(), &page);
    });
}

TEST_F(NRPOLEDUtilsTest, AfterThreeMinutesIdleThePanelBlanksAndThePressThatWakesItIsNotActedOn) {
    capeInputs(KEYPAD);
    keypad(0);
    withProgram(1, [&](NRPOLEDUtils& program, RecordingPage& page) {
        DisplayBusBlock& block = program.busBlock();
        // 179 s after the start the panel is still on. The next step takes the idle time to 181 s,
        // past the limit of 180 s.
        now += 179000000;
        program.runPass();
        EXPECT_EQ(block.displayActive, 1);
        EXPECT_EQ(display->offCount, 0);
        now += 2000000;
        program.runPass();
        EXPECT_EQ(block.displayActive, 0);
        EXPECT_EQ(display->offCount, 1);

        // This press switches the display on again but must not reach the page, since the user
        // could not see what it would act on.
        keypad(1000);
        now += 100000;
        program.runPass();
        EXPECT_TRUE(page.actions.empty());
        EXPECT_EQ(block.displayActive, 1);
        keypad(0);
        // Taken after the waking pass, so the single iteration expected next is the one that press
        // asked for.
        int iterations = page.iterations;
        now += 100000;
        program.runPass();
        // The waking press asks for an iteration at once.
        EXPECT_EQ(page.iterations, iterations + 1);
        keypad(1000);
        // Three passes with the key down span 200 ms, less than the repeat interval, so one action
        // is expected.
        runUntil(program, now + 300000, 100000);
        EXPECT_EQ(page.actions.size(), 1u);
    });
}

TEST_F(NRPOLEDUtilsTest, FourDirectionControlsNeedUpDownBackAndEnter) {
    // An action with two names joined by a slash counts for each of them, so "Test/Down" supplies
    // the missing "Down". The last row expects false after two that gave true, so start must work
    // the flag out again each time.
    struct Case {
        const char* down;
        bool fourDirections;
    } cases[] = { { "Down", true }, { "Test/Down", true }, { "Test", false } };
    for (const Case& c : cases) {
        capeInputs(std::string(R"({"inputs": [{"mode": "ain", "input": 0, "actions": [
            {"action": "Up", "minValue": 0, "maxValue": 10}, {"action": ")") +
                   c.down + R"(", "minValue": 20, "maxValue": 30},
            {"action": "Back", "minValue": 40, "maxValue": 50}, {"action": "Enter", "minValue": 60, "maxValue": 70}]}]})");
        // Outside the four ranges, so no key is held while the controls are counted.
        keypad(500);
        withProgram(0, [&](NRPOLEDUtils&, RecordingPage&) {
            EXPECT_EQ(OLEDPage::has4DirectionControls, c.fourDirections) << c.down;
        });
    }
}

TEST_F(NRPOLEDUtilsTest, BothNavigationEdgesMakeOneInputWithTheRisingActionFirst) {
    // One input remains of the three entries: the second is disabled and the third has a command
    // that is not OLED navigation.
    gpioInputs(R"([{"pin": "P8-7", "enabled": true,
        "falling": {"command": "OLED Navigation", "args": ["Back"]},
        "rising": {"command": "OLED Navigation", "args": ["Enter"]}},
        {"pin": "P8-8", "enabled": false, "rising": {"command": "OLED Navigation", "args": ["Up"]}},
        {"pin": "P8-9", "enabled": true, "rising": {"command": "Start Playlist", "args": ["Show"]}}])");
    TestPin& pin = TestPins::instance().add("P8-7", 0, 2);
    withProgram(0, [&](NRPOLEDUtils& program, RecordingPage& page) {
        ASSERT_EQ(program.inputs().size(), 1u);
        const auto& input = *program.inputs()[0];
        ASSERT_EQ(input.actions.size(), 2u);
        // The file lists the falling edge first, but the order of actions follows the line's
        // value: 1 after a rising edge gives "Enter", 0 after a falling one gives "Back". Both
        // edges are requested on the one line.
        EXPECT_EQ(input.actions[0]->name, "Enter");
        EXPECT_EQ(input.actions[1]->name, "Back");
        EXPECT_EQ(chip0->lines[2].edge, GPIOLines::Edge::Both);
        EXPECT_EQ(chip0->lines[2].consumer, "NRPOLED");
        EXPECT_EQ(pin.configured.back(), "gpio in");
        now += 1000000;
        lines.pushEvent(*chip0, 2, 1);
        program.runPass();
        now += 1000000;
        lines.pushEvent(*chip0, 2, 0);
        program.runPass();
        EXPECT_EQ(page.actions, (std::vector<std::string>{ "Enter@1001000", "Back@1002000" }));
    });
}

TEST_F(NRPOLEDUtilsTest, InputsWhoseLineOrChipCannotBeHadAreDropped) {
    gpioInputs(R"([{"pin": "P9-11", "enabled": true, "falling": {"command": "OLED Navigation", "args": ["Test"]}},
        {"pin": "P9-12", "enabled": true, "falling": {"command": "OLED Navigation", "args": ["Test"]}},
        {"pin": "P9-13", "enabled": true, "falling": {"command": "OLED Navigation", "args": ["Test"]}},
        {"pin": "nowhere", "enabled": true, "falling": {"command": "OLED Navigation", "args": ["Test"]}}])");
    TestPins::instance().add("P9-11", 0, 30);
    TestPins::instance().add("P9-12", 12, 3);
    TestPins::instance().add("P9-13", 0, 31);
    chip0->lines[30].failRequest = true;
    // Only the third is left: a line that fails would otherwise be polled
    // with 0 and fire "Test" on every pass.
    withProgram(0, [&](NRPOLEDUtils& program, RecordingPage& page) {
        ASSERT_EQ(program.inputs().size(), 1u);
        EXPECT_EQ(program.inputs()[0]->pin, "P9-13");
        now += 1000000;
        program.runPass();
        EXPECT_TRUE(page.actions.empty());
    });
}

TEST_F(NRPOLEDUtilsTest, ExpanderButtonsActFromTheirOwnLinesWhenTheInterruptLineFires) {
    capeInputs(R"({"inputs": [{"mode": "gpio", "pin": "P9-27", "edge": "falling", "type": "gpiod",
        "chip": "pcf8574", "actions": [{"line": 0, "action": "Up"}, {"line": 1, "action": "Down"},
        {"line": 8, "action": "Back"}]}]})");
    TestPins::instance().add("P9-27", 0, 19);
    // A pressed button pulls its line to 0, so here "Down" is pressed and "Up" is not. The
    // interrupt event says that something changed, and the lines' own values decide which action
    // it is.
    expander->lines[0].value = 1;
    expander->lines[1].value = 0;
    withProgram(0, [&](NRPOLEDUtils& program, RecordingPage& page) {
        ASSERT_EQ(program.inputs().size(), 1u);
        EXPECT_EQ(program.inputs()[0]->actions.size(), 2u);
        EXPECT_EQ(program.getInputFlags(), 3u);
        EXPECT_EQ(expander->lines[1].request, FakeGPIOLines::Request::Input);
        now += 1000000;
        lines.pushEvent(*chip0, 19, 0);
        program.runPass();
        EXPECT_EQ(page.actions, std::vector<std::string>{ "Down@1001000" });
    });
    // Checked once the program is gone: it must have given back the expander lines it requested.
    EXPECT_EQ(expander->lines[1].request, FakeGPIOLines::Request::None);
}

TEST_F(NRPOLEDUtilsTest, WithoutDisplayOrInputsTheProgramHasNothingToDo) {
    // Display type 0 without an input file leaves nothing to drive and nothing to read, so start
    // returns false and the body is not called.
    withProgram(0, [](NRPOLEDUtils&, RecordingPage&) {}, false);
}

} // namespace
