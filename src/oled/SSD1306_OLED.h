#pragma once
// Graphics for the one OLED panel of the front panel: a frame buffer in
// memory, drawing and text into it, and the SSD1306, SH1106 and SSD1327
// protocols that send it over the I2C device of I2C.h. Module statics, one
// panel per process, used from one thread.

#include <cstdint>

// A proportional font as constant data.
struct FontGlyph {
    // Index of the glyph's first byte in the font's bitmap.
    uint16_t bitmapOffset;
    uint8_t width;
    uint8_t height;
    // Cursor advance after the glyph.
    uint8_t xAdvance;
    // The glyph's top-left pixel relative to the cursor x and the baseline.
    int8_t xOffset;
    int8_t yOffset;
};

struct GFXfont {
    // Glyph bitmaps: each glyph one stream of width * height bits, row by
    // row, most significant bit first.
    const uint8_t* bitmap;
    // The record of character c is glyph[c - first].
    const FontGlyph* glyph;
    uint8_t first;
    uint8_t last;
    // Line advance in pixels.
    uint8_t yAdvance;
    // Pixels from the cursor's y down to the baseline.
    uint8_t baseline;
};

// Controllers in LED_DISPLAY_TYPE.
inline constexpr int SSD1306_CONTROLLER = 0;
inline constexpr int SH1106_CONTROLLER = 1;
inline constexpr int SSD1327_CONTROLLER = 2;

// Colours.
inline constexpr uint16_t BLACK = 0;
inline constexpr uint16_t WHITE = 1;
inline constexpr uint16_t INVERSE = 2;

// Large enough for the largest panel, 128x128 at four bits a pixel.
inline constexpr int SCREEN_BYTES = 8321;

extern int LED_DISPLAY_TYPE;
extern int LED_DISPLAY_WIDTH;
extern int LED_DISPLAY_HEIGHT;
extern uint8_t screen[SCREEN_BYTES];

// 256 glyphs of five column bytes, bit 0 the top pixel.
extern const uint8_t ssd1306_font5x7[256 * 5];

// ---- Controller ----
// Each returns 0 when every byte went out, 1 at the first that did not.
int display_Init_seq();
int Display();
// Empties the frame buffer; nothing is sent.
void clearDisplay();
int Init_Col_PG_addrs(uint8_t columnStart, uint8_t columnEnd, uint8_t pageStart, uint8_t pageEnd);
int startscrollright(uint8_t start, uint8_t stop);
int startscrollleft(uint8_t start, uint8_t stop);
int startscrolldiagright(uint8_t start, uint8_t stop);
int startscrolldiagleft(uint8_t start, uint8_t stop);
int stopscroll();
int invertDisplay(uint8_t invert);

// ---- State ----
void setRotation(uint8_t rotation);
uint8_t getRotation();
void setCursor(int16_t x, int16_t y);
int16_t getCursorX();
int16_t getCursorY();
void setTextSize(uint8_t size);
// Sets the text and background colour alike: text has no background.
void setTextColor(uint16_t colour);
void setTextWrap(bool wrap);
// Null selects the built-in 5x7 font.
void setTextFont(const GFXfont* font);

// ---- Drawing into the frame buffer ----
void drawPixel(int16_t x, int16_t y, uint16_t colour);
void writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour);
void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour);
void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour);
void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour);
void drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour);
void drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t colour);
void fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour);
void fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, int16_t delta, uint16_t colour);
void drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour);
void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour);
void drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour);
void fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour);
void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, uint16_t colour);

// ---- Text ----
void drawChar(int16_t x, int16_t y, uint8_t c, uint16_t colour, uint16_t background, uint8_t size);
int oled_write(uint8_t c);
int print_str(const char* text);
int println();
int print_strln(const char* text);
int getTextWidth(const char* text);
int printNumber(unsigned long value, uint8_t base);
int printNumber_UL(unsigned long value, int base);
int printNumber_UI(unsigned int value, int base);
int printNumber_UC(unsigned char value, int base);
int printNumber_L(long value, int base);
int printNumber_I(int value, int base);
int printNumber_UL_ln(unsigned long value, int base);
int printNumber_UI_ln(unsigned int value, int base);
int printNumber_UC_ln(unsigned char value, int base);
int printNumber_L_ln(long value, int base);
int printNumber_I_ln(int value, int base);
int printFloat(double value, uint8_t digits);
int printFloat_ln(double value, int digits);
