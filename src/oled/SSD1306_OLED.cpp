// The OLED graphics library: frame buffer, drawing, text and the three
// controllers' command and data streams.

#include "oled/SSD1306_OLED.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "oled/I2C.h"

// Keeps a frame buffer in memory, draws shapes and text into it and streams it to an SSD1306,
// SH1106 or SSD1327 panel over I2C. Shapes and glyphs all end in drawPixel, which applies
// clipping, rotation and the controller's memory layout, so the code above it works in rotated
// screen coordinates. The LED_DISPLAY_ variables must be set before display_Init_seq and
// setRotation, which read them. Nothing drawn is visible until Display sends the buffer. The print
// functions share one cursor, font, size and colour and return the number of characters they
// handled.
int LED_DISPLAY_TYPE = SSD1306_CONTROLLER;
int LED_DISPLAY_WIDTH = 128;
int LED_DISPLAY_HEIGHT = 64;
uint8_t screen[SCREEN_BYTES];

// Five bytes a glyph, one for each column from the left, with bit 0 at the top.
const uint8_t ssd1306_font5x7[256 * 5] =
#include "oled/fonts/Font5x7.inc"
    ;

namespace {

// One data transfer: the data control byte and up to 128 bytes.
uint8_t chunk[129];
// The size as seen after rotation. It is a copy, so setRotation must run again when
// LED_DISPLAY_WIDTH or LED_DISPLAY_HEIGHT changes, or clipping keeps the old limits.
int16_t _width = 128;
int16_t _height = 64;
uint8_t _rotation = 0;
int16_t cursor_x = 0;
int16_t cursor_y = 0;
// At 0 the glyph blocks have no pixels and the cursor does not advance, so setTextSize must be
// called before text is printed.
uint8_t textsize = 0;
uint16_t textcolor = 0;
uint16_t textbgcolor = 0;
bool wrap = true;
const GFXfont* gfxFont = nullptr;

// Control bytes that start every transfer to the panel.
constexpr uint8_t COMMAND_BYTE = 0x00;
constexpr uint8_t DATA_BYTE = 0x40;

// Each command byte is a transfer of its own; false at the first refused.
bool sendCommands(std::initializer_list<int> bytes) {
    // Arguments go out like the command byte before them, each behind its own control byte; the
    // expected result of 2 covers that pair.
    for (int byte : bytes)
        if (i2c_write_register(I2C_DEV_2.fd, COMMAND_BYTE, uint8_t(byte)) != 2)
            return false;
    return true;
}

// Sends `count` bytes of the frame buffer from `start` in transfers of at
// most `step` data bytes; false at the first transfer not written whole.
bool sendData(int start, int count, int step) {
    for (int sent = 0; sent < count; sent += step) {
        // The last transfer may be shorter. step must not exceed 128, the room in chunk behind the
        // control byte; 1024 bytes at step 128 take eight transfers.
        int length = std::min(step, count - sent);
        chunk[0] = DATA_BYTE;
        std::memcpy(chunk + 1, screen + start + sent, length);
        if (i2c_multiple_writes(I2C_DEV_2.fd, length + 1, chunk) != length + 1)
            return false;
    }
    return true;
}

bool isSSD1327() {
    return LED_DISPLAY_TYPE == SSD1327_CONTROLLER;
}

void horizontalLine(int x, int y, int w, uint16_t colour) {
    for (int i = 0; i < w; i++)
        drawPixel(x + i, y, colour);
}

void verticalLine(int x, int y, int h, uint16_t colour) {
    for (int i = 0; i < h; i++)
        drawPixel(x, y + i, colour);
}

// A pixel of a glyph: one pixel at size 1, a size-by-size block otherwise.
void glyphPixel(int x, int y, uint8_t size, uint16_t colour) {
    if (size == 1)
        drawPixel(x, y, colour);
    else
        fillRect(x, y, size, size, colour);
}

// Draws a cell of 6 by 8 pixels times the size: five glyph columns and a blank one. When
// background equals colour, unset pixels are left as they were.
void drawBuiltInChar(int16_t x, int16_t y, uint8_t c, uint16_t colour, uint16_t background, uint8_t size) {
    // Only a cell wholly off the screen is skipped; one that is partly visible is clipped pixel by
    // pixel in drawPixel.
    if (x >= _width || y >= _height || x + 6 * size <= 0 || y + 8 * size <= 0)
        return;
    // Codes from 176 on show the glyph one place further on.
    uint8_t glyph = c >= 176 ? uint8_t(c + 1) : c;
    for (int column = 0; column < 5; column++) {
        uint8_t bits = ssd1306_font5x7[glyph * 5 + column];
        for (int row = 0; row < 8; row++, bits >>= 1) {
            if (bits & 1)
                glyphPixel(x + column * size, y + row * size, size, colour);
            else if (background != colour)
                glyphPixel(x + column * size, y + row * size, size, background);
        }
    }
    if (background != colour)
        fillRect(x + 5 * size, y, size, 8 * size, background);
}

// The glyph's bits run on from row to row without padding, so bit counts through the whole glyph:
// at a width of 5, the second row starts at bit 5 of the first byte. A character outside the
// font's range draws nothing.
void drawFontChar(const GFXfont& font, int16_t x, int16_t y, uint8_t c, uint16_t colour, uint8_t size) {
    if (c < font.first || c > font.last)
        return;
    const FontGlyph& glyph = font.glyph[c - font.first];
    int offset = glyph.bitmapOffset;
    uint8_t bits = 0;
    int bit = 0;
    for (int row = 0; row < glyph.height; row++)
        for (int column = 0; column < glyph.width; column++, bit++, bits <<= 1) {
            if (bit % 8 == 0)
                bits = font.bitmap[offset++];
            // The loop header shifts bits after each column, on continue too, so the current pixel
            // sits in the top bit.
            if (!(bits & 0x80))
                continue;
            if (size == 1)
                drawPixel(x + glyph.xOffset + column, y + font.baseline + glyph.yOffset + row, colour);
            else
                fillRect(x + (glyph.xOffset + column) * size, y + font.baseline + (glyph.yOffset + row) * size, size,
                         size, colour);
        }
}

// The circle walk shared by the outline and the filled forms: calls
// `visit` (x, y) for each step of the octant.
template <typename Visit>
void walkCircle(int r, Visit visit) {
    // Integer midpoint method: f tells whether the next point would fall outside the circle, and
    // then y drops by one. The start point (0, r) is not visited, so callers draw the axis points
    // themselves. For r = 3 the visits are (1, 3) and (2, 2); for r = 0 there are none.
    int f = 1 - r;
    int ddFx = 1;
    int ddFy = -2 * r;
    int x = 0;
    int y = r;
    while (x < y) {
        if (f >= 0) {
            y--;
            ddFy += 2;
            f += ddFy;
        }
        x++;
        ddFx += 2;
        f += ddFx;
        visit(x, y);
    }
}

} // namespace

// ---- Controller ----

int display_Init_seq() {
    // The controllers take the row count less one: 63 for a 64-row panel, 31 for a 32-row one.
    int h = LED_DISPLAY_HEIGHT;
    bool sent;
    if (LED_DISPLAY_TYPE == SSD1306_CONTROLLER)
        sent = sendCommands({ 0xAE, 0xA8, (h - 1) & 0xFF, 0xD5, 0x80, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA1,
                              0xC8, 0xDA, h == 32 ? 0x02 : 0x12, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6 });
    else if (isSSD1327())
        sent = sendCommands({ 0xAE, 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F, 0x81, 0x80, 0xA0, 0x51, 0xA1, 0x00, 0xA2, 0x00,
                              0xA4, 0xA8, 0x7F, 0xB1, 0xF1, 0xB3, 0x00, 0xAB, 0x01, 0xB6, 0x0F, 0xBE, 0x0F, 0xBC, 0x08,
                              0xD5, 0x62, 0xFD, 0x12, 0xB9 });
    else
        sent = sendCommands({ 0xAE, 0xA8, (h - 1) & 0xFF, 0x02, 0x10, 0xD3, 0x00, 0x40, 0xB0, 0xA1, 0xA6, 0xAD, 0x8B,
                              0x30, 0xC8, 0xD5, 0x80, 0xD9, 0x1F, 0xDA, 0x12, 0xDB, 0x40 });
    // 0x8F for 32-row panels, 0xCF for the other SSD1306 panels and 0x80 for the other two
    // controllers.
    int contrast = h == 32 ? 0x8F : LED_DISPLAY_TYPE == SSD1306_CONTROLLER ? 0xCF : 0x80;
    // The display is switched on (0xAF) last, and only if the whole set-up was accepted. The
    // result is 0 for success, which initialize tests.
    return sent && sendCommands({ 0x81, contrast, 0x2E, 0xAF }) ? 0 : 1;
}

int Display() {
    if (isSSD1327()) {
        // Selects all 128 columns and 128 rows, so that the data which follows starts at the top
        // left corner.
        const int addressing[] = { 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F };
        for (int n = 0; n < 6; n++)
            if (!sendCommands({ addressing[n] })) {
                // The number printed is the position, from 1, of the byte that was refused.
                std::printf("%d\n", n + 1);
                return 1;
            }
        // Two pixels share a byte, so 128x128 pixels make 8192 bytes. Rotation may swap the two
        // factors but not change the product.
        if (!sendData(0, (_width * _height) / 2, 128)) {
            std::printf("Chunk written to RAM - Failed\n");
            return 1;
        }
        return 0;
    }
    // Setting the window before each picture also returns the write position to its start. That
    // matters on a 32-row panel, whose 512 bytes fill only half of the eight pages.
    if (Init_Col_PG_addrs(0, LED_DISPLAY_WIDTH - 1, 0, 7) != 0)
        return 1;
    if (LED_DISPLAY_TYPE == SSD1306_CONTROLLER)
        return sendData(0, (_width * _height) / 8, 128) ? 0 : 1;
    // The SH1106 is sent page by page; its panel starts at column 2 of the
    // controller's memory.
    if (!sendCommands({ 0x00, 0x10, 0x40 }))
        return 1;
    // Each page needs its own address, as the SH1106 does not move on to the next page by itself.
    // 0x02 and 0x10 are the low and high halves of column 2.
    for (int page = 0; page < 8; page++)
        if (!sendCommands({ 0xB0 + page, 0x02, 0x10 }) || !sendData(page * LED_DISPLAY_WIDTH, 128, 16))
            return 1;
    return 0;
}

void clearDisplay() {
    // Only memory is cleared; the panel keeps its picture until the next Display.
    std::memset(screen, 0, sizeof(screen));
}

int Init_Col_PG_addrs(uint8_t columnStart, uint8_t columnEnd, uint8_t pageStart, uint8_t pageEnd) {
    return sendCommands({ 0x21, columnStart, columnEnd, 0x22, pageStart, pageEnd }) ? 0 : 1;
}

// start and stop are page numbers, each page being eight rows high. The closing 0x2F starts the
// scrolling, which the panel then carries on by itself until stopscroll.
int startscrollright(uint8_t start, uint8_t stop) {
    return sendCommands({ 0x26, 0x00, start, 0x00, stop, 0x00, 0xFF, 0x2F }) ? 0 : 1;
}

int startscrollleft(uint8_t start, uint8_t stop) {
    return sendCommands({ 0x27, 0x00, start, 0x00, stop, 0x00, 0xFF, 0x2F }) ? 0 : 1;
}

int startscrolldiagright(uint8_t start, uint8_t stop) {
    // 0xA3 sets the area that moves vertically: no fixed rows at the top, then the full panel
    // height. The 0x01 before 0x2F is the vertical step of one row.
    return sendCommands({ 0xA3, 0x00, LED_DISPLAY_HEIGHT & 0xFF, 0x29, 0x00, start, 0x00, stop, 0x01, 0x2F }) ? 0 : 1;
}

int startscrolldiagleft(uint8_t start, uint8_t stop) {
    return sendCommands({ 0xA3, 0x00, LED_DISPLAY_HEIGHT & 0xFF, 0x2A, 0x00, start, 0x00, stop, 0x01, 0x2F }) ? 0 : 1;
}

int stopscroll() {
    return sendCommands({ 0x2E }) ? 0 : 1;
}

// The panel itself swaps lit and dark pixels; the frame buffer is unchanged, so later drawing uses
// the same colours as before.
int invertDisplay(uint8_t invert) {
    bool passed = sendCommands({ invert ? 0xA7 : 0xA6 });
    std::printf("Display %s - %s\r\n", invert ? "Inverted" : "Normal", passed ? "Passed" : "Failed");
    return passed ? 0 : 1;
}

// ---- State ----

void setRotation(uint8_t rotation) {
    // Counted in quarter turns, of which only the low two bits are used. Pixels already in the
    // buffer are not moved; the new rotation applies to later drawing.
    _rotation = rotation & 3;
    bool quarter = _rotation == 1 || _rotation == 3;
    _width = int16_t(quarter ? LED_DISPLAY_HEIGHT : LED_DISPLAY_WIDTH);
    _height = int16_t(quarter ? LED_DISPLAY_WIDTH : LED_DISPLAY_HEIGHT);
}

uint8_t getRotation() {
    return _rotation;
}

void setCursor(int16_t x, int16_t y) {
    cursor_x = x;
    cursor_y = y;
}

int16_t getCursorX() {
    return cursor_x;
}

int16_t getCursorY() {
    return cursor_y;
}

void setTextSize(uint8_t size) {
    // Size 0 is taken as 1.
    textsize = size ? size : 1;
}

void setTextColor(uint16_t colour) {
    textcolor = colour;
    // An equal background marks the text as transparent for drawBuiltInChar.
    textbgcolor = colour;
}

void setTextWrap(bool on) {
    wrap = on;
}

void setTextFont(const GFXfont* font) {
    gfxFont = font;
}

// ---- Drawing ----

void drawPixel(int16_t x, int16_t y, uint16_t colour) {
    // Clipping happens in rotated coordinates, before the mapping to the panel. It lets the shape
    // functions pass points off the screen freely.
    if (x < 0 || x >= _width || y < 0 || y >= _height || colour > INVERSE)
        return;
    int column = x, row = y;
    // Maps the point to the unrotated panel. On a 128x64 panel, (0, 0) lands at column 127, row 0
    // for rotation 1, at 127, 63 for rotation 2 and at 0, 63 for rotation 3.
    switch (_rotation) {
    case 1:
        column = LED_DISPLAY_WIDTH - 1 - y;
        row = x;
        break;
    case 2:
        column = _width - 1 - x;
        row = _height - 1 - y;
        break;
    case 3:
        column = y;
        row = LED_DISPLAY_HEIGHT - 1 - x;
        break;
    }
    // This can happen only when the panel size was changed without a new setRotation.
    if (column < 0 || row < 0)
        return;
    if (isSSD1327()) {
        // Rows of 64 bytes, two pixels to a byte with the left one in the high half. Pixel (3, 2)
        // is the low half of byte 1 + 2 * 64 = 129.
        size_t index = size_t(column / 2 + row * (LED_DISPLAY_WIDTH / 2));
        if (index >= sizeof(screen))
            return;
        uint8_t nibble = column % 2 ? 0x0F : 0xF0;
        if (colour == WHITE)
            screen[index] |= nibble;
        else if (colour == BLACK)
            screen[index] &= uint8_t(~nibble);
        else
            screen[index] ^= nibble;
        return;
    }
    // Each byte holds eight pixels one above the other, bit 0 at the top. Pixel (10, 20) is in
    // byte 10 + 2 * 128 = 266, bit 4.
    size_t index = size_t(column + (row / 8) * LED_DISPLAY_WIDTH);
    if (index >= sizeof(screen))
        return;
    uint8_t bit = uint8_t(1 << (row % 8));
    if (colour == WHITE)
        screen[index] |= bit;
    else if (colour == BLACK)
        screen[index] &= uint8_t(~bit);
    else
        screen[index] ^= bit;
}

void writeLine(int16_t x0In, int16_t y0In, int16_t x1In, int16_t y1In, uint16_t colour) {
    int x0 = x0In, y0 = y0In, x1 = x1In, y1 = y1In;
    // A line taller than it is wide is walked with its axes exchanged, so each step along the
    // longer axis sets one pixel and no gaps appear.
    bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    int dx = x1 - x0;
    int dy = std::abs(y1 - y0);
    // Starting at half of dx centres the steps. From (0, 0) to (4, 2) the error starts at 2, and
    // the rows for x = 0 to 4 are 0, 0, 1, 1, 2.
    int error = dx / 2;
    int step = y0 < y1 ? 1 : -1;
    for (int x = x0, y = y0; x <= x1; x++) {
        if (steep)
            drawPixel(y, x, colour);
        else
            drawPixel(x, y, colour);
        error -= dy;
        if (error < 0) {
            y += step;
            error += dx;
        }
    }
}

void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour) {
    if ((x0 == x1 && y0 > y1) || (y0 == y1 && x0 > x1)) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    writeLine(x0, y0, x1, y1, colour);
}

void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour) {
    horizontalLine(x, y, w, colour);
    horizontalLine(x, y + h - 1, w, colour);
    verticalLine(x, y, h, colour);
    verticalLine(x + w - 1, y, h, colour);
}

void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour) {
    // A width or height of zero or less draws nothing.
    for (int i = 0; i < w; i++)
        verticalLine(x + i, y, h, colour);
}

void drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour) {
    // The four axis points, which walkCircle does not visit.
    drawPixel(x0, y0 + r, colour);
    drawPixel(x0, y0 - r, colour);
    drawPixel(x0 + r, y0, colour);
    drawPixel(x0 - r, y0, colour);
    // Each visited point of one octant is mirrored into all eight.
    walkCircle(r, [&](int x, int y) {
        drawPixel(x0 + x, y0 + y, colour);
        drawPixel(x0 - x, y0 + y, colour);
        drawPixel(x0 + x, y0 - y, colour);
        drawPixel(x0 - x, y0 - y, colour);
        drawPixel(x0 + y, y0 + x, colour);
        drawPixel(x0 - y, y0 + x, colour);
        drawPixel(x0 + y, y0 - x, colour);
        drawPixel(x0 - y, y0 - x, colour);
    });
}

// corners is a bit mask: 1 is upper left, 2 upper right, 4 lower right and 8 lower left. The axis
// points are left to the caller's straight edges.
void drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t colour) {
    walkCircle(r, [&](int x, int y) {
        if (corners & 0x4) {
            drawPixel(x0 + x, y0 + y, colour);
            drawPixel(x0 + y, y0 + x, colour);
        }
        if (corners & 0x2) {
            drawPixel(x0 + x, y0 - y, colour);
            drawPixel(x0 + y, y0 - x, colour);
        }
        if (corners & 0x8) {
            drawPixel(x0 - y, y0 + x, colour);
            drawPixel(x0 - x, y0 + y, colour);
        }
        if (corners & 0x1) {
            drawPixel(x0 - y, y0 - x, colour);
            drawPixel(x0 - x, y0 - y, colour);
        }
    });
}

void fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour) {
    // The centre column, which the helper leaves out since its columns start one pixel to either
    // side.
    verticalLine(x0, y0 - r, 2 * r + 1, colour);
    fillCircleHelper(x0, y0, r, 3, 0, colour);
}

// Here bit 1 of the mask means the right half and bit 2 the left, unlike the corners in
// drawCircleHelper. delta lengthens every column downwards, which pulls the half circle apart into
// the side of a rounded rectangle.
void fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, int16_t delta, uint16_t colour) {
    walkCircle(r, [&](int x, int y) {
        if (corners & 0x1) {
            verticalLine(x0 + x, y0 - y, 2 * y + 1 + delta, colour);
            verticalLine(x0 + y, y0 - x, 2 * x + 1 + delta, colour);
        }
        if (corners & 0x2) {
            verticalLine(x0 - x, y0 - y, 2 * y + 1 + delta, colour);
            verticalLine(x0 - y, y0 - x, 2 * x + 1 + delta, colour);
        }
    });
}

void drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour) {
    drawLine(x0, y0, x1, y1, colour);
    drawLine(x1, y1, x2, y2, colour);
    drawLine(x2, y2, x0, y0, colour);
}

void fillTriangle(int16_t x0In, int16_t y0In, int16_t x1In, int16_t y1In, int16_t x2In, int16_t y2In,
                  uint16_t colour) {
    int x0 = x0In, y0 = y0In, x1 = x1In, y1 = y1In, x2 = x2In, y2 = y2In;
    // Three exchanges sort the corners so that y0 <= y1 <= y2; each x moves with its y.
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    if (y1 > y2) {
        std::swap(y2, y1);
        std::swap(x2, x1);
    }
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    auto span = [&](int a, int b, int y) {
        if (a > b)
            std::swap(a, b);
        horizontalLine(a, y, b - a + 1, colour);
    };
    // All corners lie on one row. Leaving here also keeps dy02 from being zero in the divisions
    // below.
    if (y0 == y2) {
        span(std::min({ x0, x1, x2 }), std::max({ x0, x1, x2 }), y0);
        return;
    }
    int dx01 = x1 - x0, dy01 = y1 - y0, dx02 = x2 - x0, dy02 = y2 - y0, dx12 = x2 - x1, dy12 = y2 - y1;
    int sa = 0, sb = 0;
    // The middle row belongs to the upper half only when the lower half is flat.
    int last = y1 == y2 ? y1 : y1 - 1;
    int y = y0;
    // sa and sb add up the horizontal distance of the two edges, divided only when used so that no
    // rounding builds up. With a flat top, last is above y0 and the loop is skipped, so a zero
    // dy01 is never a divisor.
    for (; y <= last; y++) {
        span(x0 + sa / dy01, x0 + sb / dy02, y);
        sa += dx01;
        sb += dx02;
    }
    // Restarts the sums for the row reached, now along the edge from corner 1 to corner 2. With a
    // flat bottom y is already past y2, so dy12 = 0 is not divided by.
    sa = dx12 * (y - y1);
    sb = dx02 * (y - y0);
    for (; y <= y2; y++) {
        span(x1 + sa / dy12, x0 + sb / dy02, y);
        sa += dx12;
        sb += dx02;
    }
}

void drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour) {
    // The straight edges stop where the arcs begin: with w = 20 and r = 4 the top edge covers
    // columns 4 to 15 from x, and the arcs are centred on those two columns.
    horizontalLine(x + r, y, w - 2 * r, colour);
    horizontalLine(x + r, y + h - 1, w - 2 * r, colour);
    verticalLine(x, y + r, h - 2 * r, colour);
    verticalLine(x + w - 1, y + r, h - 2 * r, colour);
    drawCircleHelper(x + r, y + r, r, 0x1, colour);
    drawCircleHelper(x + w - r - 1, y + r, r, 0x2, colour);
    drawCircleHelper(x + w - r - 1, y + h - r - 1, r, 0x4, colour);
    drawCircleHelper(x + r, y + h - r - 1, r, 0x8, colour);
}

void fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour) {
    fillRect(x + r, y, w - 2 * r, h, colour);
    // With h = 20 and r = 4 the last argument is 11, so the column at the arc's full height of 4
    // is 2 * 4 + 1 + 11 = 20 pixels long, the whole side.
    fillCircleHelper(x + w - r - 1, y + r, r, 0x1, h - 2 * r - 1, colour);
    fillCircleHelper(x + r, y + r, r, 0x2, h - 2 * r - 1, colour);
}

void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, uint16_t colour) {
    if (w <= 0 || h <= 0)
        return;
    // Each row starts on a new byte, so a width of 10 takes two bytes. The leftmost pixel is the
    // top bit; clear bits leave the screen as it is.
    int byteWidth = (w + 7) / 8;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            if (bitmap[j * byteWidth + i / 8] & (0x80 >> (i % 8)))
                drawPixel(x + i, y + j, colour);
}

// ---- Text ----

void drawChar(int16_t x, int16_t y, uint8_t c, uint16_t colour, uint16_t background, uint8_t size) {
    // Does not use or move the cursor. A custom font ignores the background.
    if (gfxFont)
        drawFontChar(*gfxFont, x, y, c, colour, size);
    else
        drawBuiltInChar(x, y, c, colour, background, size);
}

// Draws one character at the cursor and moves it on. The result is 1 even when nothing is drawn,
// so the print functions count characters handled, not shown.
int oled_write(uint8_t c) {
    if (c == '\r')
        return 1;
    if (!gfxFont) {
        if (c == '\n') {
            cursor_x = 0;
            cursor_y += 8 * textsize;
            return 1;
        }
        // On a 128-pixel width at size 1, 21 characters end at 126; the next would reach 132 and
        // goes to a new line. Wrapping returns to column 0, not to where the text started.
        if (wrap && cursor_x + 6 * textsize > _width) {
            cursor_x = 0;
            cursor_y += 8 * textsize;
        }
        drawBuiltInChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize);
        cursor_x += 6 * textsize;
        return 1;
    }
    if (c == '\n') {
        cursor_x = 0;
        cursor_y += textsize * gfxFont->yAdvance;
        return 1;
    }
    if (c < gfxFont->first || c > gfxFont->last)
        return 1;
    const FontGlyph& glyph = gfxFont->glyph[c - gfxFont->first];
    // An empty glyph, such as a space may be, neither draws nor wraps but still advances the
    // cursor.
    if (glyph.width > 0 && glyph.height > 0) {
        if (wrap && cursor_x + textsize * (glyph.xOffset + glyph.width) > _width) {
            cursor_x = 0;
            cursor_y += textsize * gfxFont->yAdvance;
        }
        drawFontChar(*gfxFont, cursor_x, cursor_y, c, textcolor, textsize);
    }
    cursor_x += textsize * glyph.xAdvance;
    return 1;
}

// text must not be null.
int print_str(const char* text) {
    int count = 0;
    for (; text[count]; count++)
        oled_write(uint8_t(text[count]));
    return count;
}

int println() {
    return print_str("\r\n");
}

int print_strln(const char* text) {
    return print_str(text) + println();
}

int getTextWidth(const char* text) {
    int widest = 0;
    int line = 0;
    for (size_t i = 0; text[i]; i++) {
        uint8_t c = uint8_t(text[i]);
        // Lines are measured separately and the widest wins: at size 1 in the built-in font, two
        // characters, a line break and four more give 20.
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (c == '\r')
            continue;
        if (!gfxFont) {
            line += 5 * textsize;
            // Such a byte leads a two-byte character, drawn as one.
            if (c > 175 && text[i + 1])
                i++;
        } else if (c >= gfxFont->first && c <= gfxFont->last) {
            line += gfxFont->glyph[c - gfxFont->first].xAdvance;
        }
        widest = std::max(widest, line);
    }
    return widest;
}

int printNumber(unsigned long value, uint8_t base) {
    // Base 0 would divide by zero and base 1 would never bring the value down to zero.
    if (base < 2)
        base = 10;
    // Room for base 2, the longest form, with one digit for each bit.
    char digits[8 * sizeof(unsigned long) + 1];
    int count = 0;
    // Digits come out lowest first, hence the reversed loop below. Running the body at least once
    // makes zero print as "0".
    do {
        int digit = int(value % base);
        digits[count++] = char(digit < 10 ? '0' + digit : 'A' + digit - 10);
        value /= base;
    } while (value);
    for (int i = count - 1; i >= 0; i--)
        oled_write(uint8_t(digits[i]));
    return count;
}

int printNumber_UL(unsigned long value, int base) {
    // Base 0 writes the value as a raw character instead of as digits.
    return base == 0 ? oled_write(uint8_t(value)) : printNumber(value, uint8_t(base));
}

int printNumber_UI(unsigned int value, int base) {
    return printNumber(value, uint8_t(base));
}

int printNumber_UC(unsigned char value, int base) {
    return printNumber(value, uint8_t(base));
}

int printNumber_L(long value, int base) {
    if (base == 0)
        return oled_write(uint8_t(value));
    // Only base 10 shows a sign; other bases print the two's complement bits. Subtracting as
    // unsigned also handles the smallest long, whose negation does not fit in a long.
    if (base == 10 && value < 0)
        return oled_write('-') + printNumber(0UL - static_cast<unsigned long>(value), 10);
    return printNumber(static_cast<unsigned long>(value), uint8_t(base));
}

int printNumber_I(int value, int base) {
    return printNumber_L(value, base);
}

int printNumber_UL_ln(unsigned long value, int base) {
    return printNumber(value, uint8_t(base)) + println();
}

int printNumber_UI_ln(unsigned int value, int base) {
    return printNumber_UI(value, base) + println();
}

int printNumber_UC_ln(unsigned char value, int base) {
    return printNumber_UC(value, base) + println();
}

int printNumber_L_ln(long value, int base) {
    return printNumber_L(value, base) + println();
}

int printNumber_I_ln(int value, int base) {
    return printNumber_I(value, base) + println();
}

int printFloat(double value, uint8_t digits) {
    if (std::isnan(value))
        return print_str("nan");
    if (std::isinf(value))
        return print_str("inf");
    // Keeps the whole part within 32 bits, so the conversion to unsigned long fits even where that
    // type is 32 bits wide.
    if (value > 4294967040.0 || value < -4294967040.0)
        return print_str("ovf");
    int count = 0;
    if (value < 0) {
        count += oled_write('-');
        value = -value;
    }
    if (digits == 0)
        return count + printNumber(static_cast<unsigned long>(value + 0.5), 10);
    // Half a unit of the last digit is added before the split, so a carry reaches the whole part:
    // 1.999 with two digits becomes 2.004 and prints as "2.00".
    double rounding = 0.5;
    for (int i = 0; i < digits; i++)
        rounding /= 10.0;
    value += rounding;
    unsigned long whole = static_cast<unsigned long>(value);
    double remainder = value - double(whole);
    count += printNumber(whole, 10);
    count += oled_write('.');
    // Each turn moves the next decimal in front of the point, prints it and takes it away; digits
    // beyond the requested number are dropped.
    for (int i = 0; i < digits; i++) {
        remainder *= 10.0;
        unsigned int digit = static_cast<unsigned int>(remainder);
        count += printNumber(digit, 10);
        remainder -= digit;
    }
    return count;
}

int printFloat_ln(double value, int digits) {
    return printFloat(value, uint8_t(digits)) + println();
}
