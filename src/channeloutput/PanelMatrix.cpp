/*
 * Lays identical LED panels out on one RGB matrix and works out which channel feeds each of their
 * pixels. PanelMatrix::AddPanel checks a panel, grows the matrix to cover it and fills its
 * pixelMap; the text forms are split up and end in the same method. LEDPanel draws test patterns
 * and numbers through that map, so they come out right whichever way a panel hangs, but only once
 * the map exists. Matrix works on the channel buffer itself: it lays accepted sub-matrices over
 * the wall's region by way of a scratch copy.
 */
#include "channeloutput/PanelMatrix.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "channeloutput/ChannelOutput.h"
#include "log.h"

namespace {

// Channel offset within a pixel of each panel input (red, green, blue) for
// the colour orders 0 to 5.
constexpr int ORDER_POSITIONS[6][3] = {
    { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 },
};

// Glyph rows top to bottom; bit 4 is the left column, 1 the right.
constexpr uint8_t GLYPHS[10][5] = {
    { 7, 5, 5, 5, 7 }, { 4, 4, 4, 4, 4 }, { 7, 1, 7, 4, 7 }, { 7, 1, 7, 1, 7 }, { 5, 5, 7, 1, 1 },
    { 7, 4, 7, 1, 7 }, { 7, 4, 7, 5, 7 }, { 7, 1, 1, 1, 1 }, { 7, 5, 7, 5, 7 }, { 7, 5, 7, 1, 7 },
};
constexpr int GLYPH_ROWS = 5;
constexpr int GLYPH_COLUMNS = 3;

// Which colours of a pixel are lit; setPixel turns each flag into 255 or 0.
struct Colour {
    bool red = false;
    bool green = false;
    bool blue = false;
};
constexpr Colour RED{ true, false, false };
constexpr Colour GREEN{ false, true, false };
constexpr Colour BLUE{ false, false, true };
constexpr Colour WHITE{ true, true, true };

// Panel texts are hand-written; a field that is not a number counts as 0.
int lenientInt(const std::string& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    // Without the clamp a 64-bit long would wrap: 4294967297 would become 1 and pass as a valid
    // number.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Empty pieces are kept, so "0:1::32:0" still has five fields, the third one empty. Empty text
// gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // Without a further separator `end` is npos; the count is then huge and substr stops at
        // the end of the text.
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

} // namespace

// `nativeIndex` counts in the panel's scan order and must be below nativeWidth() × nativeHeight().
// The map already accounts for position, orientation and colour order.
void LEDPanel::setPixel(int nativeIndex, unsigned char* matrixData, bool red, bool green, bool blue) const {
    const int* slots = &pixelMap[3 * static_cast<size_t>(nativeIndex)];
    matrixData[slots[0]] = red ? 255 : 0;
    matrixData[slots[1]] = green ? 255 : 0;
    matrixData[slots[2]] = blue ? 255 : 0;
}

// Draws the upper and lower halves in one pass, each with its own diagonal. The tests for a pixel
// run in order of priority, a later one painting over or adding to an earlier one. With an odd
// height the last row is left untouched.
void LEDPanel::drawTestPattern(unsigned char* matrixData, int cycleNum, int /* testType */) const {
    const int w = nativeWidth();
    const int half = nativeHeight() / 2;
    if (half < 1)
        return;

    // These starting colours serve the third step; the other two are set below.
    Colour edge = RED; // top and bottom rows
    Colour left = BLUE;
    Colour right = GREEN;
    int step = cycleNum % 3;
    if (step == 0) {
        edge = BLUE;
        left = GREEN;
        right = RED;
    } else if (step == 1) {
        edge = GREEN;
        left = RED;
        right = BLUE;
    }

    // Four columns around the middle, 14 to 17 on a panel 32 wide; the upper bound is cut to the
    // last column on very narrow panels.
    const int centreFirst = w / 2 - 2;
    const int centreLast = std::min(w / 2 + 1, w - 1);
    for (int y = 0; y < half; ++y) {
        for (int x = 0; x < w; ++x) {
            bool centre = x >= centreFirst && x <= centreLast;

            Colour upper;
            if (x == 0)
                upper = left;
            if (x == w - 1)
                upper = right;
            if (y == 0)
                upper = edge;
            // Moves two columns per row, so row 3 lights columns 6 and 7. It adds red and green to
            // the colour already there: yellow on black, white on a blue edge.
            if (x == 2 * y || x == 2 * y + 1)
                upper.red = upper.green = true;
            // The last two rows of this half, but not its top two, which matters when the half is
            // under four rows high. Together with the first two rows of the lower half this makes
            // a white block in the middle: rows 6 to 9 on a panel 16 high.
            if (centre && y >= 2 && y >= half - 2)
                upper = WHITE;
            setPixel(y * w + x, matrixData, upper.red, upper.green, upper.blue);

            Colour lower;
            if (x == 0)
                lower = left;
            if (x == w - 1)
                lower = right;
            if (y == half - 1)
                lower = edge;
            // Mirrors the upper diagonal: with a half of 8 rows it starts at columns 14 and 15 and
            // ends at 0 and 1 on the bottom row.
            int rising = 2 * (half - 1 - y);
            if (x == rising || x == rising + 1)
                lower.green = lower.blue = true;
            if (centre && y < 2)
                lower = WHITE;
            setPixel((half + y) * w + x, matrixData, lower.red, lower.green, lower.blue);
        }
    }
}

// `digit` indexes the glyph table unchecked; drawNumber passes 0 to 9 only.
void LEDPanel::drawGlyph(int digit, int x, int y, unsigned char* matrixData) const {
    const int w = nativeWidth();
    const int pixels = w * nativeHeight();
    for (int row = 0; row < GLYPH_ROWS; ++row) {
        for (int col = 0; col < GLYPH_COLUMNS; ++col) {
            // Column 0 tests bit 4, column 2 tests bit 1, so a row value of 1 lights just the
            // right column.
            if (!(GLYPHS[digit][row] & (4 >> col)))
                continue;
            // Past the right edge a glyph runs on at the left of the next
            // row, as the panel scans; past the last row it is cut off.
            int index = (y + row) * w + x + col;
            if (index >= 0 && index < pixels)
                setPixel(index, matrixData, true, true, true);
        }
    }
}

void LEDPanel::drawNumber(int number, int x, int y, unsigned char* matrixData) const {
    if (number < 0 || number > 29)
        return;
    // The first digit moves the second along by its own width plus a blank column. A 2 is three
    // columns wide and takes 4, a 1 lights a single column and takes 2: 17 drawn at x = 1 has its
    // 1 in column 1 and its 7 in columns 3 to 5.
    if (number >= 20) {
        drawGlyph(2, x, y, matrixData);
        number -= 20;
        x += 4;
    } else if (number >= 10) {
        drawGlyph(1, x, y, matrixData);
        number -= 10;
        x += 2;
    }
    drawGlyph(number, x, y, matrixData);
}

PanelMatrix::PanelMatrix(int panelWidth, int panelHeight, bool invertedData)
    : panelWidth(panelWidth), panelHeight(panelHeight), invertedData(invertedData) {
    // Room for the full limit up front, so adding panels up to it does not move the ones already
    // stored.
    panels.reserve(MAX_PANELS);
}

// Checks everything before changing anything, so a refused panel leaves the matrix as it was.
// After that the size is settled first, because the maps are computed from it.
int PanelMatrix::AddPanel(int output, int chain, char orientation, int xOffset, int yOffset,
                          NRPColorOrder colorOrder) {
    if (orientation != 'N' && orientation != 'U' && orientation != 'L' && orientation != 'R') {
        LogErr(LOG_CHANNELOUT, "Invalid orientation '%c'\n", orientation);
        return 0;
    }
    // Outputs index the per-output lists and card rows, chain positions
    // card slots: either out of range would place data outside them.
    if (output < 0 || output >= MAX_OUTPUTS || chain < 0 || chain >= MAX_PANELS_PER_OUTPUT) {
        LogErr(LOG_CHANNELOUT, "Panel on output %d, chain %d refused: outputs run from 0 to %d, chains from 0 to %d\n",
               output, chain, MAX_OUTPUTS - 1, MAX_PANELS_PER_OUTPUT - 1);
        return 0;
    }
    // A sideways panel swaps its sides: 32x16 facing 'L' covers 16 columns and 32 rows.
    bool turned = orientation == 'L' || orientation == 'R';
    int extentWidth = turned ? panelHeight : panelWidth;
    int extentHeight = turned ? panelWidth : panelHeight;
    // The matrix only ever grows here: a 32x16 panel at 64x0 turns a 64x32 matrix into 96x32.
    // Widening to 64 bits first keeps offset plus extent from overflowing.
    int64_t newWidth = std::max<int64_t>(width, int64_t{ xOffset } + extentWidth);
    int64_t newHeight = std::max<int64_t>(height, int64_t{ yOffset } + extentHeight);
    if (xOffset < 0 || yOffset < 0 || newWidth * newHeight * 3 > NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "Panel at %dx%d refused: the matrix must start at 0x0 and fit the channel buffer\n",
               xOffset, yOffset);
        return 0;
    }
    // The other panels' maps change only when the matrix grows.
    bool grown = newWidth != width || newHeight != height;
    width = static_cast<int>(newWidth);
    height = static_cast<int>(newHeight);

    // A panel over either limit is not stored, though the size above already covers it.
    if (panelCount < MAX_PANELS && outputPanels[output].size() < MAX_PANELS_PER_OUTPUT) {
        LEDPanel& panel = panels.emplace_back();
        panel.output = output;
        panel.chain = chain;
        panel.width = extentWidth;
        panel.height = extentHeight;
        panel.orientation = orientation;
        panel.xOffset = xOffset;
        panel.yOffset = yOffset;
        panel.colorOrder = colorOrder;
        // Uses panelCount before it is raised below, which is the index of the panel just
        // appended.
        outputPanels[output].push_back(panelCount);
        LogDebug(LOG_CHANNELOUT,
                 "Added Panel %d of size %dx%d at %dx%d facing '%c'.  Color Order: %s (%d).  Matrix size now: %dx%d. "
                 "Panel Count: %d, Output: %d, Chain: %d\n",
                 panelCount, extentWidth, extentHeight, xOffset, yOffset, orientation,
                 ColorOrderToString(colorOrder).c_str(), static_cast<int>(colorOrder), width, height, panelCount,
                 output, chain);
        ++panelCount;
        if (!grown)
            CalculateMap(panel);
    }
    // A map entry depends on the matrix width, and on its height when data is inverted, so growth
    // makes the earlier maps stale. The new panel is in the list by now and gets its map here too.
    if (grown)
        CalculateMaps();
    return 1;
}

int PanelMatrix::AddPanel(const std::string& text) {
    std::vector<std::string> fields = split(text, ':');
    if (fields.size() != 5) {
        LogErr(LOG_CHANNELOUT, "Invalid Panel Config: '%s'\n", text.c_str());
        return 0;
    }
    // Only the first letter counts, and an empty field means upright.
    char orientation = fields[2].empty() ? 'N' : fields[2][0];
    return AddPanel(lenientInt(fields[0]), lenientInt(fields[1]), orientation, lenientInt(fields[3]),
                    lenientInt(fields[4]));
}

int PanelMatrix::ConfigurePanels(const std::string& text) {
    LogDebug(LOG_CHANNELOUT, "Parsing Config: '%s'\n", text.c_str());
    // Without this, split would return one empty piece and AddPanel would refuse it.
    if (text.empty())
        return 1;
    int result = 1;
    // A bad piece does not stop the rest from being added; a trailing '|' also makes an empty
    // piece and so a result of 0.
    for (const std::string& piece : split(text, '|')) {
        if (!AddPanel(piece))
            result = 0;
    }
    return result;
}

int PanelMatrix::CalculateMaps() {
    LogDebug(LOG_CHANNELOUT, "PanelMatrix::CalculateMaps(), %d panels\n", panelCount);
    for (LEDPanel& panel : panels)
        CalculateMap(panel);
    return 1;
}

// Walks the panel in its own scan order, r and c, and finds the matrix pixel each position lands
// on. AddPanel has grown the matrix over the panel beforehand, which keeps the entries within
// width × height × 3.
void PanelMatrix::CalculateMap(LEDPanel& panel) const {
    panel.pixelMap.resize(static_cast<size_t>(panelWidth) * panelHeight * 3);
    // An order outside 0 to 5 is read as RGB instead of indexing past the table.
    int order = panel.colorOrder >= 0 && panel.colorOrder < 6 ? panel.colorOrder : kColorOrderRGB;
    const int* positions = ORDER_POSITIONS[order];
    for (int r = 0; r < panelHeight; ++r) {
        for (int c = 0; c < panelWidth; ++c) {
            int col = panel.xOffset + c;
            int row = panel.yOffset + r;
            switch (panel.orientation) {
            case 'U':
                col = panel.xOffset + panelWidth - 1 - c;
                row = panel.yOffset + panelHeight - 1 - r;
                break;
            // The panel's first row runs up the left edge: on a panel 32 wide, r = 0, c = 0 lands
            // on row yOffset + 31 and c = 31 on yOffset.
            case 'L':
                col = panel.xOffset + r;
                row = panel.yOffset + panelWidth - 1 - c;
                break;
            // The opposite of 'L': the first row runs down the right edge of the covered area.
            case 'R':
                col = panel.xOffset + panelHeight - 1 - r;
                row = panel.yOffset + c;
                break;
            default:
                break;
            }
            // Inverted data counts rows from the far end, so on a matrix 32 high row 0 is read
            // from data row 31.
            int pixel = (invertedData ? height - 1 - row : row) * width + col;
            int* entry = &panel.pixelMap[3 * static_cast<size_t>(r * panelWidth + c)];
            // For pixel 10 and the positions { 1, 2, 0 }, red, green and blue read channels 31, 32
            // and 30.
            for (int s = 0; s < 3; ++s)
                entry[s] = 3 * pixel + positions[s];
        }
    }
}

// Enable channels begin right behind the matrix's own data, and the scratch buffer is exactly as
// large as that data.
Matrix::Matrix(int startChannel, int width, int height)
    : startChannel(startChannel), width(width), height(height), enableChannel(startChannel + width * height * 3),
      m_scratch(static_cast<size_t>(width) * height * 3) {
    LogDebug(LOG_CHANNELOUT, "New Matrix: %dx%d\n", width, height);
}

// `startChannel` counts from 0 here and is logged from 1 on refusal. The checks use 64-bit sums,
// and OverlaySubMatrix copies without bounds of its own because of them.
bool Matrix::AddSubMatrix(bool enabled, int startChannel, int width, int height, int xOffset, int yOffset) {
    LogDebug(LOG_CHANNELOUT, "New SubMatrix: %dx%d+%d+%d @ channel %d, enabled: %d\n", width, height, xOffset, yOffset,
             startChannel, enabled ? 1 : 0);
    bool inside = width > 0 && height > 0 && xOffset >= 0 && yOffset >= 0 && int64_t{ xOffset } + width <= this->width &&
                  int64_t{ yOffset } + height <= this->height;
    bool dataInside = startChannel >= 0 && int64_t{ startChannel } + int64_t{ width } * height * 3 <= NRPD_MAX_CHANNELS;
    if (!inside || !dataInside) {
        LogErr(LOG_CHANNELOUT,
               "SubMatrix %dx%d+%d+%d @ channel %d refused: it must lie within the %dx%d matrix and the channels\n",
               width, height, xOffset, yOffset, startChannel + 1, this->width, this->height);
        return false;
    }
    // The place in this list decides the enable channel, so a refused rectangle takes no number
    // and the next accepted one gets it.
    m_subMatrices.push_back({ enabled, startChannel, width, height, xOffset, yOffset });
    return true;
}

// Takes `channelData` from the start of the whole buffer and writes only to the scratch copy.
// Offsets count rows as the channel data holds them, with no turn for inverted data.
void Matrix::OverlaySubMatrix(const unsigned char* channelData, size_t index) {
    if (index >= m_subMatrices.size())
        return;
    const SubMatrix& sub = m_subMatrices[index];
    size_t rowBytes = static_cast<size_t>(sub.width) * 3;
    for (int j = 0; j < sub.height; ++j) {
        const unsigned char* source = channelData + sub.startChannel + j * rowBytes;
        // On a matrix 64 wide, offset 8x2 starts at byte 3 × (2 × 64 + 8) = 408.
        size_t target = 3 * (static_cast<size_t>(sub.yOffset + j) * width + sub.xOffset);
        std::memcpy(&m_scratch[target], source, rowBytes);
    }
}

// Everything is read from the untouched frame and written back in one go, so a sub-matrix whose
// source lies inside the region does not pick up what an earlier one has drawn. Where rectangles
// overlap, the one added last wins.
void Matrix::OverlaySubMatrices(unsigned char* channelData) {
    if (m_subMatrices.empty())
        return;
    unsigned char* region = channelData + startChannel;
    std::memcpy(m_scratch.data(), region, m_scratch.size());
    for (size_t i = 0; i < m_subMatrices.size(); ++i) {
        // Enable channels past the channel buffer cannot be set, so read none.
        int64_t enable = int64_t{ enableChannel } + static_cast<int64_t>(i);
        bool switchedOn = enable < NRPD_MAX_CHANNELS && channelData[enable] != 0;
        if (m_subMatrices[i].enabled || switchedOn)
            OverlaySubMatrix(channelData, i);
    }
    std::memcpy(region, m_scratch.data(), m_scratch.size());
}

void Matrix::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) const {
    for (size_t i = 0; i < m_subMatrices.size(); ++i) {
        const SubMatrix& sub = m_subMatrices[i];
        // The last channel is inclusive: 8x4 pixels from channel 96 take 96 bytes and end at 191.
        addRange(sub.startChannel, sub.startChannel + sub.width * sub.height * 3 - 1);
        int64_t enable = int64_t{ enableChannel } + static_cast<int64_t>(i);
        // A sub-matrix that is always enabled is drawn whatever its enable channel holds, so that
        // channel is not asked for.
        if (!sub.enabled && enable < NRPD_MAX_CHANNELS)
            addRange(static_cast<int>(enable), static_cast<int>(enable));
    }
}
