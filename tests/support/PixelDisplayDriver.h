#pragma once
// A display driver for page tests: it draws with the graphics library into
// its frame buffer (in the OLED driver's fonts) but sends nothing, keeps each flushed picture as ASCII art
// ('#' lit, '.' dark, each row cut after its last lit pixel) and records the
// text calls, so a page's screen compares with a fixture.

#include <string>
#include <vector>

#include "oled/OLEDPages.h"
#include "oled/SSD1306DisplayDriver.h"
#include "oled/SSD1306_OLED.h"

class PixelDisplayDriver : public DisplayDriver {
public:
    struct Text {
        int x;  // -1 for centred text
        int y;
        std::string text;
        bool white;
        bool operator==(const Text&) const = default;
    };

    // A 128-pixel wide SSD1306 panel of `height` rows.
    explicit PixelDisplayDriver(int height = 64, bool hasTitleFont = false)
        : DisplayDriver(1), titleFont(hasTitleFont) {
        LED_DISPLAY_TYPE = SSD1306_CONTROLLER;
        LED_DISPLAY_WIDTH = 128;
        LED_DISPLAY_HEIGHT = height;
        setRotation(0);
        setTextSize(1);
        setTextFont(nullptr);
        ::clearDisplay();
    }

    bool initialize(int& i2cBus) override { return true; }
    bool setFont(const std::string& name) override {
        if (name.empty() || (titleFont && name == "Roboto_Medium_14")) {
            fontName = name;
            setTextFont(name.empty() ? nullptr : &Roboto_Medium_14);
            return true;
        }
        return false;
    }
    void printString(int x, int y, const std::string& text, bool white) override {
        texts.push_back({ x, y, fontName.empty() ? text : fontName + ":" + text, white });
        setTextColor(white ? WHITE : BLACK);
        setCursor(x, y);
        print_str(text.c_str());
    }
    void printStringCentered(int y, const std::string& text, bool white) override {
        texts.push_back({ -1, y, fontName.empty() ? text : fontName + ":" + text, white });
        setTextColor(white ? WHITE : BLACK);
        setCursor(64 - getTextWidth(text.c_str()) / 2, y);
        print_str(text.c_str());
    }
    void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) override {
        ::fillTriangle(x0, y0, x1, y1, x2, y2, white ? WHITE : BLACK);
    }
    void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) override {
        ::drawLine(x0, y0, x1, y1, white ? WHITE : BLACK);
    }
    void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) override {
        ::drawBitmap(x, y, bitmap, w, h, white ? WHITE : BLACK);
    }
    void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) override {
        ::drawRect(x, y, w, h, white ? WHITE : BLACK);
    }
    void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) override {
        ::fillRect(x, y, w, h, white ? WHITE : BLACK);
    }
    void clearDisplay() override {
        texts.clear();
        ::clearDisplay();
    }
    void flushDisplay() override { pictures.push_back(picture()); }
    void displayOff() override { offCount++; }
    int getWidth() override { return LED_DISPLAY_WIDTH; }
    int getHeight() override { return LED_DISPLAY_HEIGHT; }

    // The frame buffer as it is now.
    static std::string picture() {
        std::string art;
        for (int row = 0; row < LED_DISPLAY_HEIGHT; row++) {
            std::string line;
            for (int column = 0; column < LED_DISPLAY_WIDTH; column++)
                line += (screen[column + (row / 8) * LED_DISPLAY_WIDTH] >> (row % 8)) & 1 ? '#' : '.';
            line.erase(line.find_last_not_of('.') + 1);
            art += line + "\n";
        }
        return art;
    }

    // Text calls since the last clearDisplay.
    std::vector<Text> texts;
    // Each flushed picture.
    std::vector<std::string> pictures;
    int offCount = 0;

private:
    bool titleFont;
    std::string fontName;
};
