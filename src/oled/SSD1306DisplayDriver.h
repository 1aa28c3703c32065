#pragma once
// The OLED panels (display types 1-10): SSD1306, SH1106 and SSD1327 on an I2C
// bus, drawn through the graphics library.

#include "oled/OLEDPages.h"

struct GFXfont;

// The title font of the banded layout ("Roboto_Medium_14"): Roboto Medium at
// 14 pixels, characters 0x20-0x7D, line advance 15, baseline 12.
extern const GFXfont Roboto_Medium_14;

class SSD1306DisplayDriver : public DisplayDriver {
public:
    // Sets the graphics library's panel size and controller for the type.
    explicit SSD1306DisplayDriver(int type);

    // Bus 2 first; when the panel answers there but does not take its set-up,
    // the board's I2C1 pins are switched to I2C and bus 1 is tried.
    bool initialize(int& i2cBus) override;
    bool setFont(const std::string& name) override;
    void printString(int x, int y, const std::string& text, bool white) override;
    void printStringCentered(int y, const std::string& text, bool white) override;
    void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) override;
    void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) override;
    void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) override;
    void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) override;
    void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) override;
    void clearDisplay() override;
    void flushDisplay() override;
    // Sends a black picture; the controller stays on.
    void displayOff() override;
    int getWidth() override;
    int getHeight() override;
};
