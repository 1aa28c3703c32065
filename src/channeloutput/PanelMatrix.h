#pragma once
// The layout of an LED-panel wall: where each identical panel hangs, on
// which output and chain position, facing which way, and for every panel a
// map from its own scan order to the channels of the wall's RGB matrix.
// Panel outputs walk these maps to fetch their data panel by panel.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "channeloutput/ColorOrder.h"

class LEDPanel {
public:
    int output = 0;
    int chain = 0;
    // Extent on the matrix: the native size, turned for 'L' and 'R'.
    int width = 0;
    int height = 0;
    // 'N' normal, 'U' upside down, 'L' top edge facing left, 'R' facing right.
    char orientation = 'N';
    int xOffset = 0;
    int yOffset = 0;
    NRPColorOrder colorOrder = kColorOrderRGB;
    // Entry 3·m + s: the channel offset (from the matrix's first channel)
    // that native pixel m shows on its red (s 0), green (1) or blue (2) input.
    std::vector<int> pixelMap;

    // The panel's own size as it scans.
    int nativeWidth() const { return turned() ? height : width; }
    int nativeHeight() const { return turned() ? width : height; }

    // Paints the identification pattern whose colours step with the cycle
    // number; `matrixData` is positioned at the matrix's first channel.
    void drawTestPattern(unsigned char* matrixData, int cycleNum, int testType) const;
    // Paints 0 to 29 in white with the first glyph's top-left at native
    // column x, row y; other numbers draw nothing, and pixels past the
    // panel's last row are left out.
    void drawNumber(int number, int x, int y, unsigned char* matrixData) const;

private:
    bool turned() const { return orientation == 'L' || orientation == 'R'; }
    void setPixel(int nativeIndex, unsigned char* matrixData, bool red, bool green, bool blue) const;
    void drawGlyph(int digit, int x, int y, unsigned char* matrixData) const;
};

class PanelMatrix {
public:
    static constexpr int MAX_OUTPUTS = 16;
    static constexpr int MAX_PANELS = 384;
    static constexpr int MAX_PANELS_PER_OUTPUT = 24;

    PanelMatrix(int panelWidth, int panelHeight, bool invertedData = false);

    // 1 when added, and also when a panel limit drops it (the matrix still
    // grows to cover it); 0 with an error line for a bad orientation, an
    // output outside 0-15, a negative chain position or offset, or a
    // matrix that would outgrow the channel buffer.
    int AddPanel(int output, int chain, char orientation, int xOffset, int yOffset,
                 NRPColorOrder colorOrder = kColorOrderRGB);
    // "output:chain:orientation:x:y", colour order RGB.
    int AddPanel(const std::string& text);
    // '|'-separated panel texts; 1 only when every one was added.
    int ConfigurePanels(const std::string& text);
    int CalculateMaps();

    // Per output, the indices into `panels` in the order they were added.
    std::array<std::vector<int>, MAX_OUTPUTS> outputPanels;
    // The panels in use, in the order added.
    std::vector<LEDPanel> panels;
    int width = 0;
    int height = 0;
    int panelCount = 0;
    int panelWidth;
    int panelHeight;
    // Matrix row 0 is the last row of the channel data.
    bool invertedData;

private:
    void CalculateMap(LEDPanel& panel) const;
};

// Composites sub-matrices (rectangles of channels taken from elsewhere in
// the channel buffer) over the matrix region before an output reads it.
class Matrix {
public:
    // The channel buffer a matrix works on holds NRPD_MAX_CHANNELS channels.
    Matrix(int startChannel, int width, int height);

    // Refused with an error line when the rectangle does not lie within the
    // matrix or its data not within the channel buffer.
    bool AddSubMatrix(bool enabled, int startChannel, int width, int height, int xOffset, int yOffset);
    void OverlaySubMatrices(unsigned char* channelData);
    // The channels compositing reads besides the matrix: each sub-matrix's
    // data and the enable channels of those not always enabled, as first
    // and last channel (0-based, inclusive). The frame reader loads only
    // channels some output asks for.
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) const;

    int startChannel;
    int width;
    int height;
    // Sub-matrix i is also active while channel enableChannel + i is non-zero.
    int enableChannel;

private:
    struct SubMatrix {
        bool enabled;
        int startChannel;
        int width;
        int height;
        int xOffset;
        int yOffset;
    };

    void OverlaySubMatrix(const unsigned char* channelData, size_t index);

    std::vector<unsigned char> m_scratch;
    std::vector<SubMatrix> m_subMatrices;
};
