#pragma once
// The panel wall of an LED-panel receiver-card output as its configuration
// describes it: panel size and positions, sub-matrices, gamma curve and the
// interface; and the overlay model it can show up as.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/ColorOrder.h"
#include "channeloutput/PanelMatrix.h"

namespace Json {
class Value;
}

class PanelCardLayout {
public:
    // Keys "panelWidth", "panelHeight" (0 gives 32 and 16), "invertedData",
    // "colorOrder", "panels", "subMatrices", "gamma", "interface". With
    // `halfTurn` every panel's orientation is turned half round ('N' <-> 'U',
    // 'L' <-> 'R'), for wiring that counts rows the other way. A refused
    // panel or sub-matrix is left out with an error line; false, with an
    // error line, when the output cannot work (a bad key or a matrix that
    // does not fit the channels after `startChannel`).
    bool Read(const Json::Value& config, unsigned int startChannel, const char* outputName, bool halfTurn);
    // The model named by "description" (default "LED Panels", then "-1",
    // "-2" … while taken) when the overlay manager creates models.
    void AddAutoOverlayModel(const Json::Value& config, unsigned int startChannel) const;

    int channelCount() const { return matrix->width * matrix->height * 3; }
    // Row `row` of panel `panelIndex` from the wall's channel data into
    // `out`, through the panel's map and the gamma curve.
    void CopyPanelRow(int panelIndex, int row, const uint8_t* data, uint8_t* out) const;

    int panelWidth = 0;
    int panelHeight = 0;
    bool invertedData = false;
    NRPColorOrder colorOrder = kColorOrderRGB;
    // Highest "outputNumber" and "panelNumber" seen, plus 1.
    int outputs = 0;
    int longestChain = 0;
    // outputs × panel height
    int rows = 0;
    std::string interfaceName;
    std::unique_ptr<PanelMatrix> matrix;
    std::unique_ptr<Matrix> subMatrices;
    // Output byte for each channel value.
    std::array<uint8_t, 256> gamma{};

private:
    // Panel rows whose map is one straight run of channels (most panels
    // hang upright in RGB order) are copied without looking each byte up:
    // the run's first channel for each panel row, or -1.
    void FindStraightRows();

    std::vector<int> straightRows;
    bool identityGamma = false;
};

// 255 × (v/255)^g rounded, for g from 0.01 to 50; any other g gives 1.
std::array<uint8_t, 256> GammaTable(double gamma);
