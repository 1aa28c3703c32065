#pragma once
// How a frame of channel data becomes the GPIO words a PRU program clocks
// into HUB75 panels: panels show colour depth by bit-weighted modulation, so
// every bit plane of every pixel is shifted in and lit for a time that
// follows the bit's weight. Here are the gamma curve, the order the planes
// go out in, their on-times and delays, the row and column remapping of
// panels whose shift registers are interleaved, and the encoder itself.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PanelMatrix;

// Row and column remapping of a panel whose rows share shift registers.
class InterleaveHandler {
public:
    virtual ~InterleaveHandler() = default;
    // Reduces a panel row (upper half) to the row address it is shown at.
    virtual void mapRow(int& row) const = 0;
    // Replaces a column of panel row `row` by its place in the shift-register stream.
    virtual void mapCol(int row, int& column) const = 0;
};

class NoInterleaveHandler : public InterleaveHandler {
public:
    void mapRow(int&) const override {}
    void mapCol(int, int&) const override {}
};

// The fields the interleaving handlers share: interleave I, panel size, rows R.
class ShiftRegisterInterleave : public InterleaveHandler {
public:
    ShiftRegisterInterleave(int interleave, int panelWidth, int panelHeight, int rows)
        : m_interleave(interleave), m_panelWidth(panelWidth), m_panelHeight(panelHeight), m_rows(rows) {}
    void mapRow(int& row) const override { row %= m_rows; }

protected:
    int m_interleave;
    int m_panelWidth;
    int m_panelHeight;
    int m_rows;
};

class SimpleInterleaveHandler : public ShiftRegisterInterleave {
public:
    SimpleInterleaveHandler(int interleave, int panelWidth, int panelHeight, int rows, bool flipped)
        : ShiftRegisterInterleave(interleave, panelWidth, panelHeight, rows), m_flipped(flipped) {}
    void mapCol(int row, int& column) const override;

private:
    bool m_flipped;
};

class ZigZagInterleaveHandler : public ShiftRegisterInterleave {
public:
    using ShiftRegisterInterleave::ShiftRegisterInterleave;
    void mapCol(int row, int& column) const override;
};

class ZigZagClusterInterleaveHandler : public ZigZagInterleaveHandler {
public:
    using ZigZagInterleaveHandler::ZigZagInterleaveHandler;
    void mapCol(int row, int& column) const override;
};

class StripeClusterInterleaveHandler : public ShiftRegisterInterleave {
public:
    static const std::array<int, 32> MAPPING;
    using ShiftRegisterInterleave::ShiftRegisterInterleave;
    void mapCol(int row, int& column) const override;
};

enum class InterleaveKind { Simple, SimpleFlipped, ZigZag, ZigZagCluster, StripeCluster };

struct InterleaveSetting {
    int interleave = 0;
    InterleaveKind kind = InterleaveKind::Simple;
};

// "8z", "16f", "8c", "8s" and the like; any other text gives its leading
// decimal number (0 when there is none) with the simple kind.
InterleaveSetting ParseInterleave(const std::string& text);

// The handler for the final rows and interleave: none when the interleave is
// 0 or the panel's two halves are exactly its row addresses.
std::unique_ptr<InterleaveHandler> MakeInterleaveHandler(const InterleaveSetting& setting, int panelWidth,
                                                         int panelHeight, int rows);

// Output level of each channel value at colour depth 6 to 12 for gamma `gamma`
// (outside 0.01 to 50 gives 2.2).
std::array<uint16_t, 256> MatrixGammaTable(double gamma, int depth);

// The base time of the PRU timing tables for `outputs` (1-8) with `chain`
// (1-16) panels each; `selector` is the layout's "timing" (2, 1 or other).
uint32_t MatrixTimingBase(int selector, int outputs, int chain);

// What the panels' geometry and brightness settings give the PRU program.
struct PlaneTiming {
    // Entry i: on-time and delay of bit plane i, 0 the most significant.
    std::array<uint32_t, 12> onTimes{};
    std::array<uint32_t, 12> delays{};
    // Bit numbers (depth - 1 the most significant) in the order the planes go out.
    std::vector<int> bitOrder;
    // The PRU program keeps timing statistics.
    bool stats = false;
};

struct BrightnessSettings {
    int panelWidth = 32;
    int panelHeight = 16;
    int rows = 8;
    int outputs = 1;
    int longestChain = 1;
    int depth = 8;
    int brightness = 10;
    int timing = 0;
    bool outputByRow = false;
};

// On-times, delays and plane order for `settings`, with the dimming file's
// overrides when `dimmingFile` exists; appends the build's brightness and
// delay options to `options`.
PlaneTiming CalcBrightnessFlags(const BrightnessSettings& settings, const std::string& dimmingFile,
                                std::vector<std::string>& options);

// Where one colour input of an output lives: GPIO bank 0-3 and bit mask.
struct PanelPin {
    int bank = 0;
    uint32_t mask = 0;
};
// r1, g1, b1 (upper half), r2, g2, b2 (lower half).
using OutputPins = std::array<PanelPin, 6>;

struct FrameGeometry {
    int panelWidth = 32;
    int panelHeight = 16;
    int rows = 8;
    int longestChain = 1;
    int depth = 8;
    bool outputByRow = false;
};

// Encodes frames for one panel layout into 32-bit words: four per clock, the
// set-masks of GPIO banks 0-3.
class PanelFrameEncoder {
public:
    // Colour depth 12 at most.
    static constexpr size_t MAX_PLANES = 12;

    // False, with `why` set, when the interleave maps a pixel outside the
    // panel's part of a row, the rows do not divide the panel, or the bit
    // order is empty or longer than the planes the frame has room for.
    bool Configure(const FrameGeometry& geometry, const InterleaveHandler& handler,
                   const std::array<uint16_t, 256>& gamma, const std::vector<int>& bitOrder, std::string& why);

    // Words of one frame (room for max(depth, 8) planes).
    size_t frameWords() const { return m_frameWords; }
    // Words of one row address of one plane.
    size_t rowWords() const { return m_rowWords; }

    // Clears `frame` and sets the bits of every panel of the first `outputs`
    // outputs (at most pins.size()) from `data`, the channel buffer
    // positioned at the matrix's first channel.
    void Encode(const uint8_t* data, const PanelMatrix& panels, int outputs, const std::vector<OutputPins>& pins,
                uint32_t* frame) const;

private:
    FrameGeometry m_geometry;
    size_t m_rowWords = 0;
    size_t m_frameWords = 0;
    // Words from one plane to the next.
    size_t m_planeStride = 0;
    // Per channel value, bit 8n (of the first word for planes 0-7, of the
    // second for 8-11) set when the plane sent n-th is lit: the six colours
    // of a clock, shifted by their index and ORed, give each plane's lit
    // colours as one byte.
    std::array<std::array<uint64_t, 2>, 256> m_planeSpread{};
    int m_planes = 0;
    // Per pixel (k · width + x) of the upper half: word offset of its clock within a panel's rows.
    std::vector<uint32_t> m_pixelWords;
};
