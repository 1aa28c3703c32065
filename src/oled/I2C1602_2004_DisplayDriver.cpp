// Character LCDs behind an I2C gpio expander: the HD44780's 4-bit bus is
// seven expander lines written together.

#include "oled/I2C1602_2004_DisplayDriver.h"


#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common.h"
#include "oled/GPIOLines.h"
#include "util/BBBUtils.h"
#include "util/I2CUtils.h"
#include "util/SystemRoot.h"

namespace {

// Both line sets below are requested from this chip; a failed setup gives them up before the chip,
// and at exit they go first too, being declared later.
std::unique_ptr<GPIOLines::Chip> CHIP;
// RS, RW, E, D4, D5, D6, D7.
std::unique_ptr<GPIOLines::OutputLines> LINES;
// Sent whole on each write, so a caller changes its entries and leaves the others as last set.
// Entry i belongs to entry i of the line offsets.
std::vector<int> VALUES(7, 0);
std::unique_ptr<GPIOLines::OutputLines> BACKLIGHT;
std::vector<int> BACKLIGHTVALUES;
// Level that lights the backlight: 1 on the PCF8574, 0 on the MCP23017. The dark level is 1 minus
// this.
int BACKLIGHTONVALUE = 1;
const std::vector<unsigned> lineOffsets0x3f = { 0, 1, 2, 4, 5, 6, 7 };
const std::vector<unsigned> lineOffset0x3fBacklight = { 3 };
const std::vector<unsigned> lineOffsets0x20 = { 15, 14, 13, 12, 11, 10, 9 };
const std::vector<unsigned> lineOffset0x20Backlight = { 7, 6, 8 };
uint8_t displaycontrol = 0;
uint8_t displayshift = 0;
uint8_t displaymode = 0;

enum LineIndex { RS = 0, RW = 1, E = 2, D4 = 3 };
constexpr uint8_t DISPLAY_ON = 0x04;
// Set-DDRAM commands of the rows' first characters.
constexpr uint8_t ROW_ADDRESSES[4] = { 0x80, 0xC0, 0x94, 0xD4 };

// Puts one nibble on the bus. RW stays 0, so the controller's busy flag is not read and the two
// sleeps provide the timing instead.
void write4Bits(uint8_t nibble, bool command) {
    VALUES[RS] = command ? 0 : 1;
    VALUES[RW] = 0;
    // Bit 0 goes to D4: nibble 0x3 gives D4=1, D5=1, D6=0, D7=0.
    for (int bit = 0; bit < 4; bit++)
        VALUES[D4 + bit] = (nibble >> bit) & 1;
    VALUES[E] = 1;
    LINES->setValues(VALUES);
    // The controller latches on the falling strobe; sleep_for resumes after signals.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    VALUES[E] = 0;
    LINES->setValues(VALUES);
    std::this_thread::sleep_for(std::chrono::nanoseconds(500));
}

// Sends the high nibble first, as the 4-bit bus requires: 'A' (0x41) goes out as 4, then 1. With
// no lines held it does nothing.
void send(uint8_t value, bool command) {
    if (!LINES)
        return;
    try {
        write4Bits(value >> 4, command);
        write4Bits(value & 0x0F, command);
    } catch (const std::exception& error) {
        // An expander that stopped answering is not written again.
        std::printf("LCD: lines cannot be written: %s\n", error.what());
        // With the lines gone, later sends return at once.
        LINES.reset();
    }
}

void command(uint8_t value) {
    send(value, true);
}

void setBacklight(bool on) {
    if (!BACKLIGHT)
        return;
    // On an expander whose lit level is 0, switching on writes 0 to its three lines and switching
    // off writes 1.
    for (int& value : BACKLIGHTVALUES)
        value = on ? BACKLIGHTONVALUE : 1 - BACKLIGHTONVALUE;
    try {
        BACKLIGHT->setValues(BACKLIGHTVALUES);
    } catch (const std::exception& error) {
        std::printf("LCD: backlight cannot be written: %s\n", error.what());
        BACKLIGHT.reset();
    }
}

} // namespace

bool HasI2CDevice(int address, int bus) {
    return I2CDeviceAnswers(bus, address);
}

bool I2C1602_2004_DisplayDriver::initialize(int& i2cBus) {
    i2cBus = 2;
    bool mcp23017 = displayType == 11;
    const std::string chipName = mcp23017 ? "mcp23017" : "pcf8574";
    int address = mcp23017 ? 0x20 : 0x3F;
    const std::vector<unsigned>& lineOffsets = mcp23017 ? lineOffsets0x20 : lineOffsets0x3f;
    const std::vector<unsigned>& backlightOffsets = mcp23017 ? lineOffset0x20Backlight : lineOffset0x3fBacklight;
    // Must be set before the backlight lines are requested, since their starting level is derived
    // from it.
    BACKLIGHTONVALUE = mcp23017 ? 0 : 1;
    try {
        if (HasI2CDevice(address, 2)) {
            i2cBus = 2;
        } else if (HasI2CDevice(address, 1)) {
            i2cBus = 1;
        } else {
            i2cBus = -1;
            return false;
        }
        // An expander the kernel already knows refuses this; it is used as it is.
        char request[32];
        // The kernel expects a driver name and an address, here for example "pcf8574 0x3F".
        std::snprintf(request, sizeof(request), "%s 0x%02X", chipName.c_str(), unsigned(address));
        WriteKernelFile(systemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(i2cBus) + "/new_device"), request);
        // The kernel's expander driver needs a moment to create the gpio chip.
        std::this_thread::sleep_for(std::chrono::seconds(1));

        // Lines of an earlier setup are given back first: the kernel grants a line to one holder
        // at a time.
        LINES.reset();
        BACKLIGHT.reset();
        CHIP = GPIOLines::provider().openByLookup(chipName);
        VALUES.assign(7, 0);
        LINES = CHIP->requestOutputs(lineOffsets, "NRPOLED", VALUES);
        // Starts dark; the backlight comes on after the controller has been set up.
        BACKLIGHTVALUES.assign(backlightOffsets.size(), 1 - BACKLIGHTONVALUE);
        BACKLIGHT = CHIP->requestOutputs(backlightOffsets, "NRPOLED", BACKLIGHTVALUES);

        displayshift = 0x04;
        displaycontrol = DISPLAY_ON;
        displaymode = 0x02;
        // Two nibble commands that put the controller in 4-bit mode from any state.
        command(0x33);
        // The nibbles sent are 3, 3, 3 and 2; the final 2 selects the 4-bit bus, and from here
        // bytes arrive as nibble pairs.
        command(0x32);
        // 4-bit bus, two controller lines, 5x8 font. A four-row display is also driven as two long
        // lines.
        command(0x28);
        // 0x04 | 0x08 gives 0x0C: display on, cursor and blinking off.
        command(displaycontrol | 0x08);
        command(displayshift | 0x10);
        // Clearing takes the controller longer than the other commands, hence the extra pause.
        command(0x01);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // 0x02 | 0x04 gives 0x06: the address advances after each character, which flushDisplay
        // relies on.
        command(displaymode | 0x04);
        setBacklight(true);
        LINES->setValues(VALUES);
        return true;
    } catch (const std::exception& error) {
        std::printf("LCD on %s 0x%02X: %s\n", chipName.c_str(), unsigned(address), error.what());
        LINES.reset();
        BACKLIGHT.reset();
        CHIP.reset();
        return false;
    }
}

// Writes into the row buffer only; flushDisplay sends it. Characters outside the columns are
// dropped one by one, so "ABCDE" at column -2 leaves "CDE" at column 0.
void I2C1602_2004_DisplayDriver::storeText(int column, int row, const std::string& text) {
    if (row < 0 || row > 3)
        return;
    std::string& line = rows[row];
    if (int(line.size()) < columns())
        line.resize(columns(), ' ');
    for (size_t i = 0; i < text.size(); i++) {
        int at = column + int(i);
        if (at >= 0 && at < columns())
            line[at] = text[i];
    }
}

// Pixel (12, 8) becomes column 2, row 1. Text that is not white is put in angle brackets, which
// take two more columns.
void I2C1602_2004_DisplayDriver::printString(int x, int y, const std::string& text, bool white) {
    storeText(x / 6, y / 8, white ? text : "<" + text + ">");
}

void I2C1602_2004_DisplayDriver::printStringCentered(int y, const std::string& text, bool white) {
    std::string shown = white ? text : "<" + text + ">";
    // On 16 columns "Hello" starts at (16 - 5) / 2 = 5. Text wider than the row gets a negative
    // start and loses characters at both ends.
    storeText((columns() - int(shown.size())) / 2, y / 8, shown);
}

void I2C1602_2004_DisplayDriver::clearDisplay() {
    for (std::string& row : rows)
        row.assign(columns(), ' ');
    // lastRows is left alone, so blanking costs no bus traffic until a flush finds a difference.
    if (!(displaycontrol & DISPLAY_ON)) {
        setBacklight(true);
        uint8_t previous = displaycontrol;
        displaycontrol |= DISPLAY_ON;
        command(previous | 0x0C);
    }
}

void I2C1602_2004_DisplayDriver::flushDisplay() {
    // Rows 2 and 3 of a two-line display fall into memory that is not shown.
    for (int row = 0; row < 4; row++) {
        std::string text = rows[row];
        text.resize(columns(), ' ');
        if (text == lastRows[row])
            continue;
        command(ROW_ADDRESSES[row]);
        for (char c : text)
            send(uint8_t(c), false);
        lastRows[row] = text;
    }
}

void I2C1602_2004_DisplayDriver::displayOff() {
    if (!(displaycontrol & DISPLAY_ON))
        return;
    setBacklight(false);
    uint8_t previous = displaycontrol;
    displaycontrol &= uint8_t(~DISPLAY_ON);
    // Clears the display bit but keeps the command bit: 0x04 gives 0x08. The controller's text
    // memory survives.
    command((previous & 0xF3) | 0x08);
}

int I2C1602_2004_DisplayDriver::getWidth() {
    // Divided by six pixels a character, this gives 16 or 20 columns.
    return displayType == 11 || displayType == 12 ? 96 : 120;
}

int I2C1602_2004_DisplayDriver::getHeight() {
    return displayType == 11 || displayType == 12 ? 16 : 32;
}
