// The OLED graphics library: frame-buffer layout, shapes, text, and the exact
// command and data streams each controller receives over a simulated bus.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "oled/I2C.h"
#include "oled/SSD1306_OLED.h"
#include "support/OLEDTransfers.h"
#include "support/PixelDisplayDriver.h"

namespace {

// Checks the drawing library first in its frame buffer and then on a simulated bus. The library
// keeps panel type, size, text settings and buffer in globals, so usePanel resets them before a
// test draws. Buffer tests mostly go through drawn, which turns the buffer into rows of text, and
// compare that picture with a written one or with the same shape drawn another way. Bus tests open
// a device in their fixture, send set-up, frames or commands, and compare the recorded transfers
// with lists built from the tables below and from the buffer. Those lists have to be built while
// the buffer still holds the frame that was sent.
const std::string BUS = "/dev/i2c-2";

// Puts back whatever an earlier test may have changed: rotation, text size, wrapping, font, colour
// and cursor would otherwise carry over. It changes settings and the buffer but sends nothing, so
// it also serves tests that have no device open.
void usePanel(int controller, int width, int height) {
    LED_DISPLAY_TYPE = controller;
    LED_DISPLAY_WIDTH = width;
    LED_DISPLAY_HEIGHT = height;
    setRotation(0);
    setTextSize(1);
    setTextWrap(true);
    setTextFont(nullptr);
    setTextColor(WHITE);
    setCursor(0, 0);
    clearDisplay();
}

// The frame buffer after `draw` on a cleared 128x64 SSD1306 buffer.
template <typename Draw>
std::string drawn(Draw draw) {
    // A picture has one line per panel row, '#' for a lit pixel and '.' for a dark one, with the
    // dark pixels after the last lit one left out. A blank panel is therefore 64 newlines.
    usePanel(SSD1306_CONTROLLER, 128, 64);
    draw();
    return PixelDisplayDriver::picture();
}

// The reference picture for other ways of printing: size 1 from the top left corner. Up to 21
// characters fit before the text wraps.
std::string printed(const char* text) {
    return drawn([&] { print_str(text); });
}

class OLEDBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device file must exist before it is opened. Tests plug it again later to start an
        // empty record, while the descriptor opened here stays in use.
        plugDevice(board, BUS);
        ASSERT_EQ(init_i2c_dev2(BUS, 0x3C), 0);
    }
    void TearDown() override { Close_device(I2C_DEV_2.fd); }

    SimulatedBoard board;
};

// Arguments go out like commands, one byte to a transfer. The byte after 0xA8 is the number of
// rows less one: 0x3F is 63.
const std::vector<int> SSD1306_INIT_64 = { 0xAE, 0xA8, 0x3F, 0xD5, 0x80, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20,
                                           0x00, 0xA1, 0xC8, 0xDA, 0x12, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6,
                                           0x81, 0xCF, 0x2E, 0xAF };
// Three bytes differ from the 64-row table: 0x1F (31) after 0xA8, 0x02 after 0xDA and 0x8F after
// 0x81.
const std::vector<int> SSD1306_INIT_32 = { 0xAE, 0xA8, 0x1F, 0xD5, 0x80, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20,
                                           0x00, 0xA1, 0xC8, 0xDA, 0x02, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6,
                                           0x81, 0x8F, 0x2E, 0xAF };
// 0x02 and 0x10 are the low and high halves of the start column, which makes it column 2. The
// frame sets it again for each page.
const std::vector<int> SH1106_INIT = { 0xAE, 0xA8, 0x3F, 0x02, 0x10, 0xD3, 0x00, 0x40, 0xB0, 0xA1, 0xA6, 0xAD,
                                       0x8B, 0x30, 0xC8, 0xD5, 0x80, 0xD9, 0x1F, 0xDA, 0x12, 0xDB, 0x40, 0x81,
                                       0x80, 0x2E, 0xAF };
// The ranges after 0x15 and 0x75, 0x00 to 0x7F, are sent again at the start of a frame.
const std::vector<int> SSD1327_INIT = { 0xAE, 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F, 0x81, 0x80, 0xA0, 0x51, 0xA1,
                                        0x00, 0xA2, 0x00, 0xA4, 0xA8, 0x7F, 0xB1, 0xF1, 0xB3, 0x00, 0xAB, 0x01,
                                        0xB6, 0x0F, 0xBE, 0x0F, 0xBC, 0x08, 0xD5, 0x62, 0xFD, 0x12, 0xB9, 0x81,
                                        0x80, 0x2E, 0xAF };

// Data transfers of `count` frame-buffer bytes, `step` to a transfer.
std::vector<Transfer> dataTransfers(int start, int count, int step) {
    std::vector<Transfer> transfers;
    // Copies from the live buffer, each transfer led by the data control byte 0x40. The min
    // shortens the last one: 20 bytes at 16 to a transfer would give 16 and 4.
    for (int sent = 0; sent < count; sent += step) {
        Transfer transfer = { 0x40 };
        transfer.insert(transfer.end(), screen + start + sent, screen + start + sent + std::min(step, count - sent));
        transfers.push_back(transfer);
    }
    return transfers;
}

} // namespace

TEST(SSD1306_OLEDTest, TellingGlyphsOfTheBuiltInFontAreExact) {
    struct Glyph {
        int code;
        uint8_t columns[5];
    };
    // A glyph is five bytes at code * 5, one for each column from the left, with bit 0 as the top
    // row. For 0x41 the first column, 0x7C, lights rows 2 to 6, and the middle one, 0x11, lights
    // rows 0 and 4.
    const Glyph glyphs[] = { { 0x00, { 0x00, 0x00, 0x00, 0x00, 0x00 } }, { 0x01, { 0x3E, 0x5B, 0x4F, 0x5B, 0x3E } },
                             { 0x41, { 0x7C, 0x12, 0x11, 0x12, 0x7C } }, { 0x61, { 0x20, 0x54, 0x54, 0x78, 0x40 } },
                             { 0x7E, { 0x02, 0x01, 0x02, 0x04, 0x02 } }, { 0xB0, { 0x55, 0x00, 0x55, 0x00, 0x55 } },
                             { 0xB1, { 0xAA, 0x55, 0xAA, 0x55, 0xAA } }, { 0xDB, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } } };
    for (const Glyph& glyph : glyphs)
        EXPECT_EQ(std::memcmp(ssd1306_font5x7 + glyph.code * 5, glyph.columns, 5), 0) << glyph.code;
    // Every printable character has a shape.
    for (int code = 0x21; code < 0x7F; code++)
        EXPECT_NE(std::memcmp(ssd1306_font5x7 + code * 5, ssd1306_font5x7, 5), 0) << code;
}

TEST(SSD1306_OLEDTest, CodesFrom176ShowTheNextGlyph) {
    // 0xB0 draws the 0xB1 checkerboard; 255 wraps to the empty glyph 0.
    std::string shade = drawn([] { drawChar(0, 0, 0xB0, WHITE, WHITE, 1); });
    EXPECT_EQ(shade, drawn([] {
                  // The glyph is drawn by hand, pixel by pixel. Its sixth column stays dark
                  // because drawChar was given the same colour for text and background, which
                  // means no background.
                  const uint8_t columns[5] = { 0xAA, 0x55, 0xAA, 0x55, 0xAA };
                  for (int column = 0; column < 5; column++)
                      for (int row = 0; row < 8; row++)
                          if (columns[column] >> row & 1)
                              drawPixel(column, row, WHITE);
              }));
    EXPECT_EQ(drawn([] { drawChar(0, 0, 0xFF, WHITE, WHITE, 1); }), drawn([] {}));
    // 0xAF is the last code before the shift and still shows its own glyph, so the boundary is
    // pinned from both sides.
    EXPECT_EQ(drawn([] { drawChar(0, 0, 0xAF, WHITE, WHITE, 1); }), drawn([] {
                  for (int column = 0; column < 5; column++)
                      for (int row = 0; row < 8; row++)
                          if (ssd1306_font5x7[0xAF * 5 + column] >> row & 1)
                              drawPixel(column, row, WHITE);
              }));
}

TEST(SSD1306_OLEDTest, PixelsLandInTheControllersLayout) {
    // Two pixels share a byte here and a row takes 64 bytes, so (x, y) is in byte y * 64 + x / 2,
    // the even column in the high half. Pixels (4, 0) and (5, 0) both fall in byte 2, and setting
    // one must keep the other.
    usePanel(SSD1327_CONTROLLER, 128, 128);
    drawPixel(5, 0, WHITE);
    EXPECT_EQ(screen[2], 0x0F);
    drawPixel(4, 0, WHITE);
    EXPECT_EQ(screen[2], 0xFF);
    drawPixel(5, 1, WHITE);
    EXPECT_EQ(screen[64 + 2], 0x0F);
    // Inverting flips the high half alone, so 0xFF becomes 0x0F.
    drawPixel(4, 0, INVERSE);
    EXPECT_EQ(screen[2], 0x0F);

    usePanel(SSD1306_CONTROLLER, 128, 64);
    // A pixel is in byte (y / 8) * 128 + x, bit y % 8. Half a turn moves (0, 0) to (127, 63): byte
    // 7 * 128 + 127 = 1023, bit 7. The buffer is not cleared between the rotations, which is fine
    // because the three pixels land in different bytes.
    setRotation(2);
    drawPixel(0, 0, WHITE);
    EXPECT_EQ(screen[1023], 0x80);
    setRotation(1);
    drawPixel(0, 0, WHITE);  // column 127, row 0
    EXPECT_EQ(screen[127], 0x01);
    setRotation(3);
    drawPixel(0, 0, WHITE);  // column 0, row 63
    EXPECT_EQ(screen[896], 0x80);
}

TEST(SSD1306_OLEDTest, InverseTwiceRestoresAndStrangeColoursAndOutsidePixelsDoNothing) {
    std::string before = drawn([] { fillRect(10, 10, 20, 5, WHITE); });
    EXPECT_EQ(drawn([] {
                  fillRect(10, 10, 20, 5, WHITE);
                  fillRect(0, 0, 128, 64, INVERSE);
                  fillRect(0, 0, 128, 64, INVERSE);
                  // 3 is none of the colours the library knows, so the whole call must leave the
                  // buffer alone.
                  fillRect(0, 0, 128, 64, 3);
                  // One step past each edge. Without the bounds check (128, 0) would fall on byte
                  // 128, which belongs to column 0 of the next page.
                  drawPixel(-1, 0, WHITE);
                  drawPixel(128, 0, WHITE);
                  drawPixel(0, 64, WHITE);
                  drawPixel(0, -1, WHITE);
              }),
              before);
    // Drawing past the edges is clipped pixel by pixel, nothing more.
    EXPECT_EQ(drawn([] { fillRect(120, 60, 20, 20, WHITE); }), drawn([] { fillRect(120, 60, 8, 4, WHITE); }));
}

TEST(SSD1306_OLEDTest, ShapesMatchTheirPictures) {
    struct Case {
        const char* name;
        std::function<void()> draw;
        const char* picture;
    };
    // The pictures fix the rounding too. In the down arrow the edges move by 4 * y / 8 and 5 * y /
    // 8 in integer division: at row 1 both are 0, so it repeats row 0, and at row 2 both are 1,
    // which leaves columns 3 to 10. The flat triangle, with its corners in one row, becomes a line
    // from the smallest to the largest x.
    const Case cases[] = {
        { "down arrow", [] { fillTriangle(2, 0, 11, 0, 6, 8, WHITE); },
          // Integer steps: the first two rows are alike.
          "..##########\n..##########\n...########\n...########\n....######\n....#####\n.....####\n.....###\n"
          "......#\n" },
        { "up arrow", [] { fillTriangle(0, 4, 4, 4, 2, 0, WHITE); }, "..#\n..#\n.###\n.###\n#####\n" },
        { "flat triangle", [] { fillTriangle(3, 1, 0, 1, 5, 1, WHITE); }, "\n######\n" },
        { "steep line", [] { drawLine(0, 0, 2, 5, WHITE); }, "#\n#\n.#\n.#\n..#\n..#\n" },
        { "reversed horizontal line", [] { drawLine(4, 0, 1, 0, WHITE); }, ".####\n" },
        { "frame", [] { drawRect(0, 0, 4, 3, WHITE); }, "####\n#..#\n####\n" },
        // No rows, but the left column still stands.
        { "zero-width frame", [] { drawRect(0, 0, 0, 3, WHITE); }, "#\n#\n#\n" },
        { "circle", [] { drawCircle(2, 2, 2, WHITE); }, ".###\n#...#\n#...#\n#...#\n.###\n" },
        { "filled circle", [] { fillCircle(2, 2, 2, WHITE); }, ".###\n#####\n#####\n#####\n.###\n" },
        { "round frame", [] { drawRoundRect(0, 0, 6, 5, 1, WHITE); }, ".####\n#....#\n#....#\n#....#\n.####\n" },
        { "filled round box", [] { fillRoundRect(0, 0, 6, 4, 1, WHITE); }, ".####\n######\n######\n.####\n" },
        { "bitmap", [] {
              // Nine pixels need two bytes to a row, read from the highest bit. 0x81, 0x80 set
              // pixels 0, 7 and 8, which the x offset of 1 moves to columns 1, 8 and 9; 0x40 sets
              // pixel 1, hence column 2.
              const uint8_t bits[] = { 0x81, 0x80, 0x40, 0x00 };
              drawBitmap(1, 0, bits, 9, 2, WHITE);
          },
          ".#......##\n..#\n" },
        { "empty bitmap", [] {
              const uint8_t bits[] = { 0xFF };
              drawBitmap(0, 0, bits, 0, 1, WHITE);
          },
          "" },
    };
    for (const Case& c : cases) {
        std::string picture = drawn(c.draw);
        // Only the rows the shape reaches are compared.
        std::string expected = c.picture + std::string(64 - std::count(c.picture, c.picture + std::strlen(c.picture), '\n'), '\n');
        // The expected picture is filled up with blank rows to 64, so a stray pixel below the
        // shape fails the case as well. The down arrow has 9 rows and gets 55 more.
        EXPECT_EQ(picture, expected) << c.name << "\n" << picture;
    }
}

TEST(SSD1306_OLEDTest, TextWrapsAndMeasures) {
    usePanel(SSD1306_CONTROLLER, 128, 64);
    // A character advances the cursor by 6, so 21 of them end at 126, still on the first line.
    // Wrapping waits for the next character, which does not fit in the last two columns and starts
    // a new line at y = 8.
    EXPECT_EQ(print_str("123456789012345678901"), 21);
    EXPECT_EQ(getCursorX(), 126);
    EXPECT_EQ(getCursorY(), 0);
    oled_write('2');
    EXPECT_EQ(getCursorX(), 6);
    EXPECT_EQ(getCursorY(), 8);
    setTextWrap(false);
    setCursor(126, 0);
    oled_write('x');
    // With wrapping off the cursor simply runs on past the edge: 126 + 6 = 132.
    EXPECT_EQ(getCursorX(), 132);
    EXPECT_EQ(getCursorY(), 0);
    // The count includes the carriage return and line feed, which also take the cursor back to
    // column 0 and down one line.
    EXPECT_EQ(print_strln("ab"), 4);
    EXPECT_EQ(getCursorX(), 0);
    EXPECT_EQ(getCursorY(), 8);

    EXPECT_EQ(getTextWidth(""), 0);
    // Measuring counts 5 columns a character, without the gap that the cursor adds. Of several
    // lines the widest one counts, and a carriage return adds nothing.
    EXPECT_EQ(getTextWidth("abc"), 15);
    EXPECT_EQ(getTextWidth("abcd\nab"), 20);
    EXPECT_EQ(getTextWidth("ab\r\nabc"), 15);
    // A two-byte character counts once.
    EXPECT_EQ(getTextWidth("a\xC3\xA9"), 10);
    setTextSize(2);
    EXPECT_EQ(getTextWidth("abc"), 30);
    // Size 0 is treated as size 1.
    setTextSize(0);
    EXPECT_EQ(getTextWidth("abc"), 15);
}

TEST(SSD1306_OLEDTest, TextHasNoBackgroundAndScales) {
    std::string lit = printed("A");
    EXPECT_EQ(lit, drawn([] { drawChar(0, 0, 'A', WHITE, WHITE, 1); }));
    // Dark text on a lit bar cuts the glyph out of the bar and nothing else.
    std::string cut = drawn([] {
        // The bar is 12 wide, more than one character cell, so a background drawn by mistake would
        // show as a hole larger than the glyph.
        fillRect(0, 0, 12, 8, WHITE);
        setTextColor(BLACK);
        print_str("A");
    });
    EXPECT_EQ(cut, drawn([] {
                  fillRect(0, 0, 12, 8, WHITE);
                  drawChar(0, 0, 'A', BLACK, BLACK, 1);
              }));
    // With a background the sixth column is filled too.
    std::string boxed = drawn([] { drawChar(0, 0, ' ', BLACK, WHITE, 1); });
    EXPECT_EQ(boxed, drawn([] { fillRect(0, 0, 6, 8, WHITE); }));
    // Code 0xDA shows the full block 0xDB.
    std::string big = drawn([] { drawChar(0, 0, 0xDA, WHITE, WHITE, 2); });
    // Size 2 doubles both directions: 5 columns become 10 and 8 rows become 16. The sixth column
    // stays dark, as no background was asked for.
    EXPECT_EQ(big, drawn([] { fillRect(0, 0, 10, 16, WHITE); }));
}

TEST(SSD1306_OLEDTest, NumbersPrintAsTheirDigits) {
    struct Case {
        std::function<int()> print;
        const char* text;
    };
    // Some arguments have rules of their own. Base 1 falls back to 10, and base 0 writes the value
    // as a raw character, so 65 gives A. Base 16 prints no sign: -1 shows as the 64-bit unsigned
    // value. printFloat rounds at the last digit asked for, so 2.5 without decimals gives 3, and
    // both infinities print without a sign.
    const Case cases[] = {
        { [] { return printNumber(255, 16); }, "FF" },
        { [] { return printNumber(255, 1); }, "255" },
        { [] { return printNumber(0, 10); }, "0" },
        { [] { return printNumber(35, 36); }, "Z" },
        { [] { return printNumber_UL(65, 0); }, "A" },
        { [] { return printNumber_L(-12, 10); }, "-12" },
        { [] { return printNumber_L(std::numeric_limits<long>::min(), 10); }, "-9223372036854775808" },
        { [] { return printNumber_I(-1, 16); }, "FFFFFFFFFFFFFFFF" },
        { [] { return printNumber_UC(200, 2); }, "11001000" },
        { [] { return printFloat(-2.5, 1); }, "-2.5" },
        { [] { return printFloat(2.5, 0); }, "3" },
        { [] { return printFloat(1.25, 3); }, "1.250" },
        { [] { return printFloat(5e9, 2); }, "ovf" },
        { [] { return printFloat(-5e9, 2); }, "ovf" },
        { [] { return printFloat(std::nan(""), 2); }, "nan" },
        { [] { return printFloat(-HUGE_VAL, 2); }, "inf" },
    };
    for (const Case& c : cases) {
        int count = 0;
        std::string picture = drawn([&] { count = c.print(); });
        // The numbers are judged by their pixels, compared with the same text printed directly.
        // The longest has 20 characters and stays on one line.
        EXPECT_EQ(picture, printed(c.text)) << c.text;
        EXPECT_EQ(count, int(std::strlen(c.text))) << c.text;
    }
    int count = 0;
    // The line ending draws nothing, so it is the count of 3 that shows it was written.
    EXPECT_EQ(drawn([&] { count = printNumber_I_ln(7, 10); }), printed("7\r\n"));
    EXPECT_EQ(count, 3);
}

TEST_F(OLEDBusTest, SSD1306PanelsGetTheirInitialisationAndWholeFrames) {
    struct Case {
        int height;
        const std::vector<int>& init;
        int transfers;
    };
    for (const Case& c : { Case{ 64, SSD1306_INIT_64, 8 }, Case{ 32, SSD1306_INIT_32, 4 } }) {
        SCOPED_TRACE(c.height);
        // Starts an empty record, so the exact comparison below sees the transfers of this height
        // alone.
        plugDevice(board, BUS);
        usePanel(SSD1306_CONTROLLER, 128, c.height);
        drawPixel(0, 0, WHITE);
        drawPixel(127, c.height - 1, WHITE);
        ASSERT_EQ(display_Init_seq(), 0);
        ASSERT_EQ(Display(), 0);
        std::vector<Transfer> expected = commandTransfers(c.init);
        // The addressing commands are the same for both heights; the number of data transfers is
        // what differs. A frame is height * 16 bytes, so 1024 or 512, in transfers of 128.
        append(expected, commandTransfers({ 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07 }));
        append(expected, dataTransfers(0, c.height * 16, 128));
        EXPECT_EQ(panelWrites(board, BUS), expected);
        ASSERT_EQ(int(expected.size()), int(c.init.size()) + 6 + c.transfers);
        // The expected data is copied from the library's own buffer, so these checks make sure the
        // two corner pixels are really in it: (0, 0) as bit 0 of the first byte and the far corner
        // as bit 7 of the last.
        EXPECT_EQ(expected[c.init.size() + 6][1], 0x01);
        EXPECT_EQ(expected.back().size(), 129u);
        EXPECT_EQ(expected.back().back(), 0x80);
    }
}

TEST_F(OLEDBusTest, SH1106PanelsAreSentPageByPageFromColumnTwo) {
    usePanel(SH1106_CONTROLLER, 128, 64);
    // Lights one pixel in each page, 16 columns further on each time, so a page sent twice or out
    // of order would show. For page 3 it is (48, 24), the first byte of that page's fourth
    // transfer.
    for (int page = 0; page < 8; page++)
        drawPixel(page * 16, page * 8, WHITE);
    ASSERT_EQ(display_Init_seq(), 0);
    ASSERT_EQ(Display(), 0);
    std::vector<Transfer> expected = commandTransfers(SH1106_INIT);
    // The frame opens with nine commands of its own before the page loop begins.
    append(expected, commandTransfers({ 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07, 0x00, 0x10, 0x40 }));
    for (int page = 0; page < 8; page++) {
        append(expected, commandTransfers({ 0xB0 + page, 0x02, 0x10 }));
        std::vector<Transfer> data = dataTransfers(page * 128, 128, 16);
        ASSERT_EQ(data.size(), 8u);
        // Checked against literal bytes: 0x40, then the lit byte, then 15 dark ones. The transfer
        // index equals the page number because 16 columns make one transfer.
        EXPECT_EQ(data[page], (Transfer{ 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
        append(expected, data);
    }
    EXPECT_EQ(panelWrites(board, BUS), expected);
}

TEST_F(OLEDBusTest, SSD1327PanelsGetTheirRangesAndFourBitPixels) {
    usePanel(SSD1327_CONTROLLER, 128, 128);
    // The last pixel is in an odd column, so it is the low half of the final byte and shows that
    // the frame is sent to its end.
    drawPixel(127, 127, WHITE);
    ASSERT_EQ(display_Init_seq(), 0);
    ASSERT_EQ(Display(), 0);
    std::vector<Transfer> expected = commandTransfers(SSD1327_INIT);
    append(expected, commandTransfers({ 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F }));
    // Two pixels to a byte make 128 * 128 / 2 = 8192 bytes, sent as 64 transfers of 128.
    append(expected, dataTransfers(0, 8192, 128));
    ASSERT_EQ(expected.size(), SSD1327_INIT.size() + 6 + 64);
    EXPECT_EQ(expected.back().back(), 0x0F);
    EXPECT_EQ(panelWrites(board, BUS), expected);
}

TEST_F(OLEDBusTest, ARefusedTransferStopsTheSequence) {
    struct Case {
        const char* name;
        int controller;
        std::function<int()> send;
        const char* printed;
    };
    const Case cases[] = {
        { "SSD1306 set-up", SSD1306_CONTROLLER, [] { return display_Init_seq(); }, "" },
        { "SH1106 set-up", SH1106_CONTROLLER, [] { return display_Init_seq(); }, "" },
        { "SSD1327 set-up", SSD1327_CONTROLLER, [] { return display_Init_seq(); }, "" },
        { "SSD1306 frame", SSD1306_CONTROLLER, [] { return Display(); }, "" },
        { "SH1106 frame", SH1106_CONTROLLER, [] { return Display(); }, "" },
        // The SSD1327 names the range command that failed.
        { "SSD1327 frame", SSD1327_CONTROLLER, [] { return Display(); }, "1\n" },
        { "scrolling", SSD1306_CONTROLLER, [] { return startscrollright(0, 7); }, "" },
        { "inverting", SSD1306_CONTROLLER, [] { return invertDisplay(1); }, "Display Inverted - Failed\r\n" },
        { "normal", SSD1306_CONTROLLER, [] { return invertDisplay(0); }, "Display Normal - Failed\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugDevice(board, BUS);
        usePanel(c.controller, 128, c.controller == SSD1327_CONTROLLER ? 128 : 64);
        // The very first operation is refused. A sequence that ignored the result and went on
        // would leave its later bytes in the record.
        failDeviceOperations(board, BUS, 1);
        testing::internal::CaptureStdout();
        // The send functions return 1 on failure and 0 on success, and a frame or set-up passes on
        // the failure of a single byte.
        EXPECT_EQ(c.send(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // Nothing after the refused byte was sent.
        EXPECT_TRUE(panelWrites(board, BUS).empty());
    }
}

TEST_F(OLEDBusTest, ScrollingAndInvertingSendTheirCommands) {
    plugDevice(board, BUS);
    usePanel(SSD1306_CONTROLLER, 128, 64);
    testing::internal::CaptureStdout();
    EXPECT_EQ(startscrollright(1, 6), 0);
    EXPECT_EQ(startscrollleft(0, 7), 0);
    EXPECT_EQ(startscrolldiagright(2, 3), 0);
    EXPECT_EQ(startscrolldiagleft(2, 3), 0);
    EXPECT_EQ(stopscroll(), 0);
    EXPECT_EQ(invertDisplay(1), 0);
    EXPECT_EQ(invertDisplay(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Display Inverted - Passed\r\nDisplay Normal - Passed\r\n");
    // All calls share one record, so their order is checked as well. A horizontal scroll sends its
    // start and stop page as the third and fifth byte and ends with 0x2F. A diagonal one first
    // sends 0xA3, 0x00 and 64, the panel height, and then its own command and pages.
    EXPECT_EQ(panelWrites(board, BUS),
              commandTransfers({ 0x26, 0x00, 1, 0x00, 6, 0x00, 0xFF, 0x2F, 0x27, 0x00, 0, 0x00, 7, 0x00, 0xFF, 0x2F,
                                 0xA3, 0x00, 64, 0x29, 0x00, 2, 0x00, 3, 0x01, 0x2F, 0xA3, 0x00, 64, 0x2A, 0x00, 2,
                                 0x00, 3, 0x01, 0x2F, 0x2E, 0xA7, 0xA6 }));
}
