// The character LCD driver over scripted expander lines: the probe, the
// HD44780 set-up and what each flush sends, and pages drawn on it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "oled/I2C1602_2004_DisplayDriver.h"
#include "support/FakeGPIOLines.h"
#include "support/SimulatedBoard.h"

namespace {

// i2cdetect's grid for `address`: the address in hex when it answers, "--"
// when it does not.
std::string probeGrid(int address, bool answers) {
    // Builds the header and eight rows of sixteen cells. For 0x3F the cell is in row "30: ",
    // column 15, and reads "3f " or "-- "; all other cells stay blank. The hex is lower case,
    // unlike the "0x3F" passed on the command line.
    std::string grid = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    for (int row = 0; row < 0x80; row += 0x10) {
        char line[64];
        std::snprintf(line, sizeof(line), "%02x: ", row);
        grid += line;
        for (int column = 0; column < 16; column++) {
            int at = row + column;
            char cell[8] = "   ";
            if (at == address)
                std::snprintf(cell, sizeof(cell), answers ? "%02x " : "-- ", at);
            grid += cell;
        }
        grid += "\n";
    }
    return grid;
}

// A stand-in i2cdetect first on PATH: for each bus it prints what the test
// set and exits with the status the test set; it notes its arguments.
class ProbeProgram {
public:
    // Called as "i2cdetect -y -r 2 0x3F 0x3F", the script finds the bus in its third argument and
    // uses it to pick the files that answer() wrote. A bus without files prints nothing and exits
    // with 0.
    ProbeProgram() {
        std::string script = dir.path("i2cdetect");
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before it can be run.
        std::ofstream(script) << "#!/bin/sh\nd='" << dir.path() << "'\necho \"$@\" >> \"$d/calls\"\n"
                              << "[ -f \"$d/bus$3.out\" ] && cat \"$d/bus$3.out\"\n"
                              << "exit $(cat \"$d/bus$3.status\" 2>/dev/null || echo 0)\n";
        chmod(script.c_str(), 0755);
        const char* path = getenv("PATH");
        savedPath = path ? path : "";
        // The scratch directory goes in front of the old PATH rather than replacing it, because
        // the script itself still needs cat.
        setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
    }
    // PATH is put back first; the scratch directory it pointed to is a member and is removed after
    // this body.
    ~ProbeProgram() { setenv("PATH", savedPath.c_str(), 1); }

    // Writing again replaces the earlier answer for that bus, so a test can go through several
    // cases with one program.
    void answer(int bus, const std::string& output, int status = 0) const {
        std::ofstream(dir.path("bus" + std::to_string(bus) + ".out")) << output;
        std::ofstream(dir.path("bus" + std::to_string(bus) + ".status")) << status;
    }
    // One line for each start of the program, in order; empty if it has not been started.
    std::string calls() const {
        std::ifstream in(dir.path("calls"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Leaves no i2cdetect on PATH (not the machine's either): it cannot be started.
    void remove() const {
        std::remove(dir.path("i2cdetect").c_str());
        setenv("PATH", dir.path().c_str(), 1);
    }

private:
    ScratchDirectory dir{ "nrpprobe." };
    std::string savedPath;
};

// One byte as the controller received it. RS decides whether it is a command or a character, so
// both parts must agree for two bytes to be equal.
struct LCDByte {
    bool command;
    uint8_t value;
    bool operator==(const LCDByte&) const = default;
};

// Lets a failed comparison print readable bytes. The cast keeps the value from printing as a
// character, and std::dec undoes std::hex, which would otherwise stay set on the stream.
std::ostream& operator<<(std::ostream& out, const LCDByte& byte) {
    return out << (byte.command ? "cmd " : "data ") << std::hex << int(byte.value) << std::dec;
}

std::vector<LCDByte> commands(std::initializer_list<int> values) {
    std::vector<LCDByte> bytes;
    for (int value : values)
        bytes.push_back({ true, uint8_t(value) });
    return bytes;
}

// What sending one display row looks like: the command that sets the address, then one data byte
// for each character.
std::vector<LCDByte> row(int address, const std::string& text) {
    std::vector<LCDByte> bytes = { { true, uint8_t(address) } };
    for (char c : text)
        bytes.push_back({ false, uint8_t(c) });
    return bytes;
}

// Joins expected rows in the order they are sent. The first operand is taken by value, so it can
// be extended without changing the caller's copy.
std::vector<LCDByte> operator+(std::vector<LCDByte> a, const std::vector<LCDByte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The PCF8574's lines: RS, RW, E, D4..D7, and the backlight.
const std::vector<unsigned> PCF_LINES = { 0, 1, 2, 4, 5, 6, 7 };
// Same order as PCF_LINES, so latched() can read either chip by position. The backlight lines are
// not part of the list.
const std::vector<unsigned> MCP_LINES = { 15, 14, 13, 12, 11, 10, 9 };

// Provides a board with two I2C buses, a scripted probe and scripted chips. Drivers are local to
// the test bodies and so are gone before these members are destroyed.
class LCDTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver registers an expander by writing to this file. It starts out empty, so a test
        // can tell a bus that was registered from one left alone.
        for (int bus : { 1, 2 })
            board.write("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device", "");
    }

    // The bytes the controller latched since `from`: a write with the strobe
    // high carries a nibble, high nibble first; RW stays low throughout.
    std::vector<LCDByte> latched(const FakeGPIOLines::ChipState& chip, const std::vector<unsigned>& lines,
                                 size_t from = 0) {
        std::vector<LCDByte> bytes;
        // -1 means that no high nibble is waiting for its low half; a real nibble is 0 to 15.
        int high = -1;
        for (size_t i = from; i < chip.writes.size(); i++) {
            const auto& write = chip.writes[i];
            if (!write.count(lines[2]))
                continue;
            // Whoever writes the strobe must write all seven lines in one step. Writes without it,
            // such as those to the backlight, were skipped above.
            EXPECT_EQ(write.size(), 7u) << "the seven lines change together";
            EXPECT_EQ(write.at(lines[1]), 0);
            if (write.at(lines[2]) != 1)
                continue;
            // lines[3] is D4 and carries bit 0 of the nibble, up to D7 with bit 3. A nibble of 2
            // therefore has D5 alone set.
            int nibble = 0;
            for (int bit = 0; bit < 4; bit++)
                nibble |= write.at(lines[3 + bit]) << bit;
            if (high < 0) {
                high = nibble;
            } else {
                // RS low marks a command. For 0x28 the waiting nibble is 2 and this one 8, giving
                // 2 << 4 | 8.
                bytes.push_back({ write.at(lines[0]) == 0, uint8_t(high << 4 | nibble) });
                high = -1;
            }
        }
        // Also catches a start position taken in the middle of a byte, which would pair the wrong
        // nibbles from there on.
        EXPECT_EQ(high, -1) << "a byte was left half sent";
        return bytes;
    }

    SimulatedBoard board;
    ProbeProgram probe;
    FakeGPIOLines gpio;
};

// Sent as nibbles, the first two bytes are 3, 3, 3, 2, which is how an HD44780 is brought to
// four-bit transfers from an unknown state. They must come first, since the bytes after them rely
// on that mode.
const std::vector<LCDByte> SET_UP = commands({ 0x33, 0x32, 0x28, 0x0C, 0x14, 0x01, 0x06 });

} // namespace

TEST_F(LCDTest, APCF8574OnBusTwoIsRegisteredAndSetUp) {
    auto& chip = gpio.addChip("gpiochip2", "pcf8574", 8);
    probe.answer(2, probeGrid(0x3F, true));
    I2C1602_2004_DisplayDriver driver(12);
    int bus = 0;
    ASSERT_TRUE(driver.initialize(bus));
    EXPECT_EQ(bus, 2);
    // Bus 2 is asked first. As it answers, bus 1 is not probed at all. The address is passed as
    // both ends of the range, so no other device is touched.
    EXPECT_EQ(probe.calls(), "-y -r 2 0x3F 0x3F\n");
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-2/new_device"), "pcf8574 0x3F");
    for (unsigned line : { 0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u }) {
        EXPECT_EQ(chip.lines[line].request, FakeGPIOLines::Request::Output) << line;
        EXPECT_EQ(chip.lines[line].consumer, "NRPOLED") << line;
    }
    EXPECT_EQ(latched(chip, PCF_LINES), SET_UP);
    // The backlight was requested dark and lit once the controller was set up.
    EXPECT_EQ(chip.writes.back(), (std::map<unsigned, int>{ { 0, 0 }, { 1, 0 }, { 2, 0 }, { 4, 0 }, { 5, 1 },
                                                            { 6, 1 }, { 7, 0 } }));
    EXPECT_EQ(chip.writes[chip.writes.size() - 2], (std::map<unsigned, int>{ { 3, 1 } }));
    // Sizes are given in pixels with cells of 6 by 8: 16 columns make 96 and 2 rows make 16.
    EXPECT_EQ(driver.getWidth(), 96);
    EXPECT_EQ(driver.getHeight(), 16);
    EXPECT_EQ(driver.getMinimumRefresh(), 3000);
    EXPECT_FALSE(driver.setFont(""));
}

TEST_F(LCDTest, AnMCP23017OnlyOnBusOneIsUsedThereWithItsOwnLines) {
    auto& chip = gpio.addChip("gpiochip3", "mcp23017", 16);
    probe.answer(2, probeGrid(0x20, false));
    probe.answer(1, probeGrid(0x20, true));
    I2C1602_2004_DisplayDriver driver(11);
    int bus = 0;
    ASSERT_TRUE(driver.initialize(bus));
    EXPECT_EQ(bus, 1);
    // The "--" from bus 2 counts as no answer, so the driver goes on to bus 1. The registration
    // and the returned bus must follow it there.
    EXPECT_EQ(probe.calls(), "-y -r 2 0x20 0x20\n-y -r 1 0x20 0x20\n");
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-1/new_device"), "mcp23017 0x20");
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-2/new_device"), "");
    EXPECT_EQ(latched(chip, MCP_LINES), SET_UP);
    // Its backlight lights at level 0.
    for (unsigned line : { 6u, 7u, 8u })
        EXPECT_EQ(chip.lines[line].value, 0) << line;
}

TEST_F(LCDTest, AnExpanderTheProbeDoesNotFindGivesNoDisplay) {
    struct Case {
        const char* name;
        std::string output;
        int status;
        bool noProgram;
    };
    // The last case takes i2cdetect away for good.
    const Case cases[] = {
        { "not answering", probeGrid(0x3F, false), 0, false },
        { "no output", "", 0, false },
        { "probe failed", "Error: Could not open file `/dev/i2c-2': No such file or directory\n", 1, false },
        { "failed after printing a grid", probeGrid(0x3F, true), 2, false },
        { "no probe program", "", 0, true },
    };
    // The chip exists and would grant its lines, so each failure below comes from the probe alone.
    gpio.addChip("gpiochip2", "pcf8574", 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both buses give the same answer; otherwise the driver could still succeed on the other
        // one.
        for (int bus : { 1, 2 })
            probe.answer(bus, c.output, c.status);
        if (c.noProgram)
            probe.remove();
        I2C1602_2004_DisplayDriver driver(13);
        int bus = 0;
        // An expander that is not found is an ordinary result and must print nothing, in contrast
        // to the GPIO errors in the next test.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(driver.initialize(bus));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The bus was 0 before the call, so -1 shows that the driver set it on failure.
        EXPECT_EQ(bus, -1);
        EXPECT_EQ(gpio.chip(0).lines[0].request, FakeGPIOLines::Request::None);
        EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-2/new_device"), "");
    }
}

TEST_F(LCDTest, ProbeAndGpioErrorsAreReportedAsNoDisplay) {
    probe.answer(2, probeGrid(0x3F, true));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message;
    };
    const Case cases[] = {
        { "no gpio chip for the expander", [] {}, "LCD on pcf8574 0x3F: " },
        { "a line already taken", [&] { gpio.addChip("gpiochip0", "pcf8574", 8).lines[5].failRequest = true; },
          "LCD on pcf8574 0x3F: line request refused" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        I2C1602_2004_DisplayDriver driver(14);
        int bus = 0;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(driver.initialize(bus));
        std::string printed = testing::internal::GetCapturedStdout();
        // rfind() with position 0 finds the text only at the very start, so this checks the prefix
        // and leaves the rest of the message open.
        EXPECT_EQ(printed.rfind(c.message, 0), 0u) << printed;
        // Nothing is left requested, and drawing without lines sends nothing.
        if (gpio.chipCount() > 0) {
            EXPECT_EQ(gpio.chip(0).lines[0].request, FakeGPIOLines::Request::None);
        }
        // The driver has no lines after the failed start. These calls must return without
        // throwing.
        driver.clearDisplay();
        driver.printString(0, 0, "text", true);
        driver.flushDisplay();
        driver.displayOff();
    }
}

class LCDTextTest : public LCDTest {
protected:
    void SetUp() override {
        LCDTest::SetUp();
        // The state belongs to gpio and is kept by pointer, so the tests can read its writes while
        // the driver uses the chip.
        chip = &gpio.addChip("gpiochip2", "pcf8574", 8);
        probe.answer(2, probeGrid(0x3F, true));
    }
    // What the flush after `draw` sent.
    template <typename Draw>
    std::vector<LCDByte> flushed(I2C1602_2004_DisplayDriver& driver, Draw draw) {
        // Taken before drawing, so bytes sent by the drawing calls themselves are included, not
        // just those of the flush.
        size_t from = chip->writes.size();
        draw();
        driver.flushDisplay();
        return latched(*chip, PCF_LINES, from);
    }

    FakeGPIOLines::ChipState* chip = nullptr;
};

// Pixel positions become cells by dividing x by 6 and y by 8. A flush compares each row with what
// was last sent and skips it when equal.
TEST_F(LCDTextTest, TextIsPlacedByCellAndOnlyChangedRowsAreSent) {
    I2C1602_2004_DisplayDriver driver(12);
    int bus = 0;
    ASSERT_TRUE(driver.initialize(bus));
    // The first flush sends every row, also the two a 16x2 display does not show.
    std::vector<LCDByte> first = flushed(driver, [&] {
        driver.clearDisplay();
        // x 6 and y 8 give column 1 of the second row. The false flag puts the text between < and
        // >, and the opening bracket takes column 1. The 20 letters printed next are cut at column
        // 16.
        driver.printString(6, 8, "abcdef", false);
        driver.printString(0, 0, "ABCDEFGHIJKLMNOPQRST", true);
    });
    EXPECT_EQ(first, row(0x80, "ABCDEFGHIJKLMNOP") + row(0xC0, " <abcdef>       ") + row(0x94, std::string(16, ' ')) +
                         row(0xD4, std::string(16, ' ')));
    EXPECT_TRUE(flushed(driver, [] {}).empty());
    EXPECT_EQ(flushed(driver,
                      [&] {
                          driver.clearDisplay();
                          // The first row was cleared and drawn again with the same text, so it is
                          // not sent. "ab" in 16 columns gets 7 blanks on each side.
                          driver.printString(0, 0, "ABCDEFGHIJKLMNOPQRST", true);
                          driver.printStringCentered(8, "ab", true);
                      }),
              row(0xC0, "       ab       "));
    // Cells outside the rows and columns are not stored.
    EXPECT_EQ(flushed(driver,
                      [&] {
                          // x -6 is column -1, so "x" falls off and "yz" begins the row. x 90 is
                          // column 15, the last one, which keeps "1" and drops "2". y 40 and y -8
                          // are rows 5 and -1, which do not exist. Without a clear, "ab" stays
                          // between them.
                          driver.printString(-6, 8, "xyz", true);
                          driver.printString(90, 8, "12", true);
                          driver.printString(0, 40, "lost", true);
                          driver.printString(0, -8, "lost", true);
                      }),
              row(0xC0, "yz     ab      1"));
    // A centred text longer than the row shows its middle.
    EXPECT_EQ(flushed(driver, [&] { driver.printStringCentered(24, "0123456789abcdefghij", false); }),
              row(0xD4, "23456789abcdefgh"));
}

TEST_F(LCDTextTest, OffKeepsTheTextAndTheNextClearSwitchesOnFirst) {
    I2C1602_2004_DisplayDriver driver(13);
    int bus = 0;
    ASSERT_TRUE(driver.initialize(bus));
    EXPECT_EQ(driver.getWidth(), 120);
    EXPECT_EQ(driver.getHeight(), 32);
    flushed(driver, [&] {
        driver.clearDisplay();
        driver.printString(0, 0, "Hello", true);
    });
    size_t from = chip->writes.size();
    driver.displayOff();
    EXPECT_EQ(latched(*chip, PCF_LINES, from), commands({ 0x08 }));
    EXPECT_EQ(chip->lines[3].value, 0);
    // The display is already off. Counting from the same start still gives a single 0x08, so the
    // second call sent nothing.
    driver.displayOff();
    EXPECT_EQ(latched(*chip, PCF_LINES, from), commands({ 0x08 }));

    from = chip->writes.size();
    driver.clearDisplay();
    // The backlight comes on before the command that switches the display on, and clearDisplay()
    // does both without waiting for a flush.
    EXPECT_EQ(chip->writes.at(from), (std::map<unsigned, int>{ { 3, 1 } }));
    EXPECT_EQ(latched(*chip, PCF_LINES, from), commands({ 0x0C }));
    // The same picture again: the controller still has it.
    EXPECT_TRUE(flushed(driver, [&] { driver.printString(0, 0, "Hello", true); }).empty());
}

TEST_F(LCDTextTest, PagesShowTitlesAndTheChosenItemInCharacters) {
    ASSERT_NE(OLEDPage::InitializeDisplay(13), 0);
    EXPECT_EQ(OLEDPage::GetOLEDType(), OLEDPage::OLEDType::LCD);
    EXPECT_EQ(OLEDPage::GetI2CBus(), 2);
    // Starts after the set-up bytes, so only what the pages draw is compared.
    size_t from = chip->writes.size();
    // A title is set between blanks and filled with "=" to the 20 columns: " Menu " takes 6,
    // leaving 7 on each side. Five items do not fit below it, so the last two are not shown yet.
    MenuOLEDPage menu("Menu", { "Status", "Tests", "Network", "Reboot", "Shutdown" }, nullptr);
    menu.displaying();
    // Moves the choice from "Status" to "Tests" and redraws at once. The brackets move with it,
    // while the title and "Network" stay the same and are not sent again.
    menu.doAction("Down");
    std::vector<LCDByte> sent = latched(*chip, PCF_LINES, from);
    // Three item lines below the title; the second flush sends only the two
    // rows whose item changed.
    EXPECT_EQ(sent, row(0x80, "======= Menu =======") + row(0xC0, "<Status>            ") +
                        row(0x94, "Tests               ") + row(0xD4, "Network             ") +
                        row(0xC0, "Status              ") + row(0x94, "<Tests>             "));

    from = chip->writes.size();
    // The two message lines are centred, "Reboot" after 7 blanks and "now?" after 8. The first
    // button starts out chosen, which puts the brackets around "Yes".
    PromptOLEDPage prompt("Really", "Reboot", "now?", { "Yes", "No" });
    prompt.displaying();
    EXPECT_EQ(latched(*chip, PCF_LINES, from),
              row(0x80, "====== Really ======") + row(0xC0, "       Reboot       ") +
                  row(0x94, "        now?        ") + row(0xD4, "    <Yes>     No    "));
    // Driver and type are held by OLEDPage itself, not by the fixture. Left in place, they would
    // reach later tests and outlast the scripted lines.
    OLEDPage::SetDisplayDriver(nullptr);
    OLEDPage::SetOLEDType(OLEDPage::OLEDType::NORMAL);
}
