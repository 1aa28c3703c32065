/*
 * Builds a panel wall from a JSON output entry and then serves its pixel bytes row by row. Read
 * sizes the panels, places them in a PanelMatrix, checks that the wall fits the channels, adds the
 * sub-matrices and last derives the gamma table and the straight rows from the finished maps.
 * CopyPanelRow relies on those results to pick the cheapest copy for a row. channelCount(),
 * CopyPanelRow and AddAutoOverlayModel go through `matrix`, so call them only after Read has
 * returned true.
 */
#include "channeloutput/PanelCardLayout.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "channeloutput/ChannelOutput.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

// Larger panels are not made; the bound keeps maps and buffers small.
constexpr int MAX_PANEL_SIDE = 512;

// A letter outside the four passes through unchanged, so that AddPanel still sees it and refuses
// it.
char halfTurned(char orientation) {
    switch (orientation) {
    case 'N':
        return 'U';
    case 'U':
        return 'N';
    case 'L':
        return 'R';
    case 'R':
        return 'L';
    default:
        return orientation;
    }
}

} // namespace

std::array<uint8_t, 256> GammaTable(double gamma) {
    // Written as a negation so that NaN, which fails both comparisons, also falls back to 1.
    if (!(gamma >= 0.01 && gamma <= 50))
        gamma = 1;
    std::array<uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        // With gamma 2, v = 128 gives 255 × 0.252 = 64.25, stored as 64; 0 and 255 map to
        // themselves for every accepted gamma.
        double value = 255 * std::pow(v / 255.0, gamma);
        table[v] = value > 255 ? 255 : value < 0 ? 0 : static_cast<uint8_t>(std::lround(value));
    }
    return table;
}

bool PanelCardLayout::Read(const Json::Value& config, unsigned int startChannel, const char* outputName,
                           bool halfTurn) {
    ConfigEntry entry(config, "channeloutputs.json", outputName, LOG_CHANNELOUT);
    panelWidth = entry.Int("panelWidth", 0, 0, MAX_PANEL_SIDE);
    panelHeight = entry.Int("panelHeight", 0, 0, MAX_PANEL_SIDE);
    if (panelWidth == 0)
        panelWidth = 32;
    if (panelHeight == 0)
        panelHeight = 16;
    invertedData = entry.Int("invertedData", 0, 0, 1) != 0;
    colorOrder = ColorOrderFromString(entry.Text("colorOrder", "RGB"));
    interfaceName = entry.Text("interface", "eth1");
    std::string gammaText = entry.Text("gamma", "1");
    const Json::Value& panels = entry.Array("panels");
    const Json::Value& subs = entry.Array("subMatrices");
    // `matrix` is built only past this check, so a first Read that fails here leaves it null.
    if (!entry.valid())
        return false;

    matrix = std::make_unique<PanelMatrix>(panelWidth, panelHeight, invertedData);
    outputs = 0;
    longestChain = 0;
    for (Json::ArrayIndex i = 0; i < panels.size(); ++i) {
        ConfigEntry panel(panels[i], "channeloutputs.json", std::string(outputName) + " panel " + std::to_string(i + 1),
                          LOG_CHANNELOUT);
        std::string orientationText = panel.Text("orientation");
        std::string orderText = panel.Text("colorOrder");
        int output = panel.Int("outputNumber");
        int chain = panel.Int("panelNumber");
        int x = panel.Int("xOffset");
        int y = panel.Int("yOffset");
        if (!panel.valid())
            continue;
        char orientation = orientationText.empty() ? 'N' : orientationText[0];
        // Must happen before AddPanel, which derives the pixel map from the orientation.
        if (halfTurn)
            orientation = halfTurned(orientation);
        NRPColorOrder order = orderText.empty() ? colorOrder : ColorOrderFromString(orderText);
        if (!matrix->AddPanel(output, chain, orientation, x, y, order))
            continue;
        // Output and chain numbers start at 0, so a panel on output 3, chain 1 raises these to at
        // least 4 and 2.
        outputs = std::max(outputs, output + 1);
        longestChain = std::max(longestChain, chain + 1);
    }
    rows = outputs * panelHeight;
    // AddPanel bounds only the wall's own size; this adds where it starts, in 64 bits so that the
    // sum cannot wrap. With no panels the wall is 0x0 and adds no channels.
    if (int64_t{ startChannel } + channelCount() > NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "%s: the %dx%d panel matrix from channel %u runs past the last channel\n", outputName,
               matrix->width, matrix->height, startChannel + 1);
        return false;
    }

    // Made after the panel loop because each added panel may still grow the wall.
    subMatrices = std::make_unique<Matrix>(static_cast<int>(startChannel), matrix->width, matrix->height);
    for (Json::ArrayIndex i = 0; i < subs.size(); ++i) {
        ConfigEntry sub(subs[i], "channeloutputs.json", std::string(outputName) + " sub-matrix " + std::to_string(i + 1),
                        LOG_CHANNELOUT);
        bool enabled = sub.Int("enabled", 0, 0, 1) != 0;
        int first = sub.Int("startChannel", 1, 1, NRPD_MAX_CHANNELS);
        int width = sub.Int("width");
        int height = sub.Int("height");
        int x = sub.Int("xOffset");
        int y = sub.Int("yOffset");
        if (sub.valid())
            subMatrices->AddSubMatrix(enabled, first - 1, width, height, x, y);
    }

    // strtod gives 0 for text that is not a number, which GammaTable turns into gamma 1.
    gamma = GammaTable(std::strtod(gammaText.c_str(), nullptr));
    // Judged by the finished table, so a gamma close enough to 1 to round to the same bytes also
    // gets the plain copy.
    identityGamma = true;
    for (int value = 0; value < 256; ++value)
        identityGamma = identityGamma && gamma[value] == value;
    // Has to follow the last AddPanel: a panel that grows the wall rewrites the maps of the
    // earlier ones.
    FindStraightRows();
    return true;
}

// Row 0 of an upright RGB panel 32 wide at x offset 64 on a wall whose data is not inverted maps
// to channels 192 to 287, so 192 is stored. A 'U' panel wider than one pixel runs backwards and
// keeps -1.
void PanelCardLayout::FindStraightRows() {
    const int rowBytes = panelWidth * 3;
    straightRows.assign(static_cast<size_t>(matrix->panelCount) * panelHeight, -1);
    for (int index = 0; index < matrix->panelCount; ++index) {
        const int* map = matrix->panels[index].pixelMap.data();
        for (int row = 0; row < panelHeight; ++row, map += rowBytes) {
            bool straight = true;
            for (int x = 1; x < rowBytes && straight; ++x)
                straight = map[x] == map[0] + x;
            if (straight)
                straightRows[static_cast<size_t>(index) * panelHeight + row] = map[0];
        }
    }
}

// `data` points at the wall's first channel, not at the start of the channel buffer, and `out`
// must have room for panelWidth × 3 bytes.
void PanelCardLayout::CopyPanelRow(int panelIndex, int row, const uint8_t* data, uint8_t* out) const {
    const int rowBytes = panelWidth * 3;
    int first = straightRows[static_cast<size_t>(panelIndex) * panelHeight + row];
    if (first >= 0 && identityGamma) {
        std::memcpy(out, data + first, rowBytes);
    } else if (first >= 0) {
        const uint8_t* in = data + first;
        for (int x = 0; x < rowBytes; ++x)
            out[x] = gamma[in[x]];
    } else {
        const int* map = matrix->panels[panelIndex].pixelMap.data() + static_cast<size_t>(row) * rowBytes;
        for (int x = 0; x < rowBytes; ++x)
            out[x] = gamma[data[map[x]]];
    }
}

void PanelCardLayout::AddAutoOverlayModel(const Json::Value& config, unsigned int startChannel) const {
    PixelOverlayManager& overlays = PixelOverlayManager::INSTANCE;
    if (!overlays.isAutoCreate())
        return;
    std::string description = "LED Panels";
    if (config.isObject() && config["description"].isString() && !config["description"].asString().empty())
        description = config["description"].asString();
    std::string name = description;
    // Each try starts again from `description`, so suffixes do not pile up as "-1-2".
    for (int suffix = 1; overlays.getModel(name); ++suffix)
        name = description + "-" + std::to_string(suffix);
    // Inverted data starts with the wall's last row, hence a model that starts at the bottom left.
    overlays.addAutoOverlayModel(name, startChannel, channelCount(), 3, "H", invertedData ? "BL" : "TL",
                                 matrix->height, 1);
}
