// The OLED panels through the graphics library.

#include "oled/SSD1306DisplayDriver.h"

#include <cstdio>

#include "oled/I2C.h"
#include "oled/SSD1306_OLED.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

#include "oled/fonts/Roboto_Medium_14.inc"

namespace {

// Adapts the display driver interface to the global functions and variables of the OLED graphics
// library. The constructor fixes the panel's size and controller, and initialize must follow it,
// because the set-up commands and the rotation depend on those values. Drawing and text calls then
// change only the library's frame buffer; the panel shows the result once flushDisplay sends it.
// Driver objects share that one buffer, font and cursor.
constexpr uint8_t OLED_ADDRESS = 0x3C;
constexpr int POCKETBEAGLE = 4;

uint16_t colourOf(bool white) {
    return white ? WHITE : BLACK;
}

// The board's I2C1 pins, whose multiplexer may still be set for gpio.
void switchI2C1PinsToI2C() {
    bool pocket = getBeagleBoneType() == POCKETBEAGLE;
    for (const char* name : { pocket ? "P2-09" : "P9-17", pocket ? "P2-11" : "P9-18" })
        PinCapabilities::getPinByName(name).configPin("i2c", true);
}

} // namespace

SSD1306DisplayDriver::SSD1306DisplayDriver(int type) : DisplayDriver(type) {
    LED_DISPLAY_TYPE = SSD1306_CONTROLLER;
    LED_DISPLAY_WIDTH = 128;
    LED_DISPLAY_HEIGHT = 64;
    if (type == 3 || type == 4) {
        LED_DISPLAY_HEIGHT = 32;
    } else if (type == 9 || type == 10) {
        LED_DISPLAY_HEIGHT = 128;
        LED_DISPLAY_TYPE = SSD1327_CONTROLLER;
    } else if (type == 5 || type == 6) {
        LED_DISPLAY_TYPE = SH1106_CONTROLLER;
    }
}

bool SSD1306DisplayDriver::initialize(int& i2cBus) {
    std::string device = "/dev/i2c-2";
    if (init_i2c_dev2(device, OLED_ADDRESS) < 0) {
        std::printf("(Main)i2c: OOPS! Something Went Wrong\n");
        return false;
    }
    // Type 0 skips the panel's set-up and so never falls back to bus 1.
    if (displayType != 0 && display_Init_seq() != 0) {
        // Bus 2 answered but the panel did not: it hangs on bus 1, whose
        // pins may not be in I2C mode yet.
        Close_device(I2C_DEV_2.fd);
        switchI2C1PinsToI2C();
        device = "/dev/i2c-1";
        if (init_i2c_dev2(device, OLED_ADDRESS) < 0) {
            std::printf("(Main)i2c1: OOPS! Something Went Wrong\n");
            return false;
        }
        if (display_Init_seq() != 0) {
            std::printf("Could not initialize display\n");
            return false;
        }
    }
    i2cBus = device.back() - '0';
    setTextSize(1);
    // Even types are turned by 180 degrees. The call also copies the panel size into the library's
    // clipping limits, which start at 128x64, so types with another height depend on it.
    if (displayType != 0)
        setRotation(displayType % 2 == 0 ? 2 : 0);
    return true;
}

bool SSD1306DisplayDriver::setFont(const std::string& name) {
    if (name.empty())
        setTextFont(nullptr);
    else if (name == "Roboto_Medium_14")
        setTextFont(&Roboto_Medium_14);
    else
        return false;
    return true;
}

void SSD1306DisplayDriver::printString(int x, int y, const std::string& text, bool white) {
    // This sets the background to the same colour, which makes the text transparent: pixels
    // between the strokes keep what was there.
    setTextColor(colourOf(white));
    setCursor(int16_t(x), int16_t(y));
    print_str(text.c_str());
}

void SSD1306DisplayDriver::printStringCentered(int y, const std::string& text, bool white) {
    // 64 is the middle of the 128-pixel width. Four characters of the built-in font measure 20, so
    // the text starts at x = 54.
    printString(64 - getTextWidth(text.c_str()) / 2, y, text, white);
}

// The :: is needed here and in the methods below: a plain call would find the member itself, whose
// bool parameter accepts the colour, and recurse without end.
void SSD1306DisplayDriver::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                                        bool white) {
    ::fillTriangle(x0, y0, x1, y1, x2, y2, colourOf(white));
}

void SSD1306DisplayDriver::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) {
    ::drawLine(x0, y0, x1, y1, colourOf(white));
}

void SSD1306DisplayDriver::drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h,
                                      bool white) {
    ::drawBitmap(x, y, bitmap, w, h, colourOf(white));
}

void SSD1306DisplayDriver::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    ::drawRect(x, y, w, h, colourOf(white));
}

void SSD1306DisplayDriver::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    ::fillRect(x, y, w, h, colourOf(white));
}

void SSD1306DisplayDriver::clearDisplay() {
    ::clearDisplay();
}

void SSD1306DisplayDriver::flushDisplay() {
    Display();
}

void SSD1306DisplayDriver::displayOff() {
    ::clearDisplay();
    Display();
}

int SSD1306DisplayDriver::getWidth() {
    return LED_DISPLAY_WIDTH;
}

int SSD1306DisplayDriver::getHeight() {
    return LED_DISPLAY_HEIGHT;
}
