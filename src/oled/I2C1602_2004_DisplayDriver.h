#pragma once
// Character LCDs (display types 11-20): an HD44780 of 16x2 or 20x4 characters
// whose pins hang on an I2C gpio expander (MCP23017 at 0x20 or PCF8574 at
// 0x3F), driven as a gpio chip. Addressed in pixels like the OLEDs: a
// character is six pixels wide and eight high.

#include <array>
#include <string>

#include "oled/OLEDPages.h"

class I2C1602_2004_DisplayDriver : public DisplayDriver {
public:
    explicit I2C1602_2004_DisplayDriver(int type) : DisplayDriver(type) {}

    // Finds the expander on bus 2 or 1 (`i2cBus` -1 when on neither),
    // registers it with the kernel and sets the LCD up through its lines.
    // False, after a message, when a probe or gpio step fails.
    bool initialize(int& i2cBus) override;
    bool setFont(const std::string& name) override { return false; }
    void printString(int x, int y, const std::string& text, bool white) override;
    void printStringCentered(int y, const std::string& text, bool white) override;
    void fillTriangle(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawLine(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawBitmap(int16_t, int16_t, const uint8_t*, int16_t, int16_t, bool) override {}
    void drawRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void fillRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    // Blanks the rows and switches a display that was off back on.
    void clearDisplay() override;
    // Sends only the rows whose text changed since they were last sent.
    void flushDisplay() override;
    void displayOff() override;
    int getWidth() override;
    int getHeight() override;
    int getMinimumRefresh() override { return 3000; }

private:
    int columns() { return getWidth() / 6; }
    void storeText(int column, int row, const std::string& text);

    // What each row is to show, and what was last sent to it.
    std::array<std::string, 4> rows;
    std::array<std::string, 4> lastRows;
};

// Whether `i2cdetect` finds a device at `address` on `bus`: false when it
// prints nothing or fails; I2CScanNotStarted ("popen() failed!") when no
// process could be made.
bool HasI2CDevice(int address, int bus);
