/*
 * Turns panel settings and channel data into the plane timing and the GPIO words that drive the
 * panels. ParseInterleave and MakeInterleaveHandler choose a column mapping, MatrixGammaTable
 * gives the brightness curve, and CalcBrightnessFlags yields timing options and the plane order.
 * PanelFrameEncoder::Configure folds mapping, curve and order into lookup tables, which Encode
 * then only reads for each frame, so Configure must have returned true first. The order given to
 * Configure has to be the one CalcBrightnessFlags returned, because the timing options are
 * numbered by position in it.
 */
#include "channeloutput/BBBMatrixEncoding.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "channeloutput/PanelMatrix.h"
#include "common.h"
#include "log.h"

namespace {

// The order the planes of each colour depth go out in, most significant bit
// D - 1; mixing heavy and light planes keeps the flicker low. Depth 12 has
// no mixed order of its own and goes out from the top bit down.
std::vector<int> mixedBitOrder(int depth) {
    switch (depth) {
    case 6:
        return { 5, 2, 1, 4, 3, 0 };
    case 7:
        return { 6, 2, 1, 4, 5, 3, 0 };
    case 8:
        return { 7, 3, 5, 1, 2, 6, 4, 0 };
    case 9:
        return { 8, 3, 5, 1, 7, 2, 6, 4, 0 };
    case 10:
        return { 9, 4, 1, 6, 3, 8, 2, 7, 5, 0 };
    case 11:
        return { 10, 4, 7, 2, 3, 1, 6, 9, 8, 5, 0 };
    default:
        // The empty result is a signal: CalcBrightnessFlags replaces it with descendingBitOrder.
        return {};
    }
}

std::vector<int> descendingBitOrder(int depth) {
    std::vector<int> order;
    for (int bit = depth - 1; bit >= 0; --bit)
        order.push_back(bit);
    return order;
}

// The timing tables' known entries for 1 and 8 outputs: chains of 1, 2, 3, 4
// and 16 panels. They rise about linearly, so the others are interpolated.
struct TimingRow {
    uint32_t first[4];
    uint32_t sixteen;
};
struct TimingTable {
    TimingRow oneOutput;
    TimingRow eightOutputs;
};
constexpr TimingTable TIMING_2 = { { { 1088, 2080, 3120, 4096 }, 16384 }, { { 3208, 6406, 9608, 13325 }, 51213 } };
constexpr TimingTable TIMING_1 = { { { 839, 1615, 2399, 3184 }, 12424 }, { { 3208, 6406, 9608, 13325 }, 51213 } };
constexpr TimingTable TIMING_OTHER = { { { 2661, 5354, 8047, 10733 }, 43003 },
                                       { { 3216, 6413, 9616, 13325 }, 51213 } };

// Chain must be at least 1, which MatrixTimingBase ensures by clamping. Beyond 4 panels the value
// runs on a straight line from the fourth entry to the sixteenth: for 10 panels and one output in
// TIMING_2 it is 4096 + 12288 * 6 / 12 = 10240. The 64-bit product cannot overflow.
int64_t rowEntry(const TimingRow& row, int chain) {
    if (chain <= 4)
        return row.first[chain - 1];
    return row.first[3] + (int64_t(row.sixteen) - row.first[3]) * (chain - 4) / 12;
}

// Periods shorter than these flicker at that depth.
uint32_t periodFloor(int depth) {
    if (depth >= 11)
        return 0x9000;
    if (depth == 10)
        return 0x8000;
    if (depth == 9)
        return 0x6800;
    return 0x4500;
}

// Lines of the dimming file, which overrides the computed plane timing by
// hand: a statistics flag, then on-time and delay of planes 0 to 8.
constexpr int DIMMING_LINES = 10;
constexpr size_t DIMMING_FILE_LIMIT = 4096;

// Reads one number and leaves end just behind it, so a second call can go on from there. On
// failure value is untouched.
bool parseHex(const char* text, char** end, uint32_t& value) {
    while (*text == ' ' || *text == '\t')
        ++text;
    // strtoull would itself skip line breaks and accept a sign, turning "-1" into a huge number;
    // demanding a hex digit first rules both out.
    if (!isxdigit(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    unsigned long long number = strtoull(text, end, 16);
    if (errno != 0 || number > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// Changes only the entries the file names. If the file is missing, unreadable or too large, the
// computed timing stays as it was.
void applyDimmingFile(const std::string& path, PlaneTiming& timing) {
    std::string text;
    if (!FileExists(path))
        return;
    if (!ReadFileContents(path, text) || text.size() > DIMMING_FILE_LIMIT) {
        LogErr(LOG_CHANNELOUT, "Cannot read the panel dimming file %s (at most %zu bytes)\n", path.c_str(),
               DIMMING_FILE_LIMIT);
        return;
    }
    int accepted = 0;
    size_t at = 0;
    while (accepted < DIMMING_LINES && at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Skipped lines do not advance accepted, so blank lines between entries do not shift the
        // later ones to another plane.
        if (line.size() < 2)
            continue;
        LogDebug(LOG_CHANNELOUT, "Line %d: %s\n", accepted, line.c_str());
        if (accepted == 0) {
            timing.stats = std::strtol(line.c_str(), nullptr, 10) != 0;
        } else {
            uint32_t onTime = 0;
            uint32_t delay = 0;
            char* rest = nullptr;
            // The second call starts where the first stopped. Both numbers must parse before
            // either is stored, so a bad line leaves its plane's computed pair intact.
            if (parseHex(line.c_str(), &rest, onTime) && parseHex(rest, &rest, delay)) {
                timing.onTimes[accepted - 1] = onTime;
                timing.delays[accepted - 1] = delay;
            } else {
                LogErr(LOG_CHANNELOUT, "Panel dimming file %s: line %d holds no two hexadecimal numbers: \"%s\"\n",
                       path.c_str(), accepted, ShortForLog(line, 40).c_str());
            }
        }
        // A line that failed to parse is counted too, which keeps the following lines on their own
        // planes.
        ++accepted;
    }
}

} // namespace

// Splits x into block q and offset r, then places the block by the group of m_rows rows that y
// falls in. With height 16, 4 rows and interleave 8, x = 0 goes to column 8 for y = 0 and to
// column 0 for y = 4; x = 8 goes to 24 and 16. Flipped swaps the two groups. Its test y & m_rows
// looks at a single bit, so it relies on m_rows being a power of two.
void SimpleInterleaveHandler::mapCol(int y, int& x) const {
    const int q = x / m_interleave;
    const int r = x % m_interleave;
    int w;
    if (!m_flipped)
        w = -1 - y / m_rows;
    else
        w = (y & m_rows) ? -1 : -1 - ((y | m_rows) / m_rows);
    x = r + m_interleave * (w + (m_panelHeight / m_rows) / 2 + ((q * m_panelHeight) / m_rows) / 2);
}

// Blocks are placed as in the simple mapping but with the groups ascending, and some run
// backwards. With height 16, 4 rows and interleave 8, y = 0 maps x = 0 to column 7 and x = 8 to
// 23, while y = 4 maps x = 0 to column 8.
void ZigZagInterleaveHandler::mapCol(int y, int& x) const {
    const int q = x / m_interleave;
    int r = x % m_interleave;
    int a = y / m_rows;
    if (m_rows == 2) {
        if ((y & 2) == 0)
            r = m_interleave - 1 - r;
    } else if (m_interleave == 4) {
        // At interleave 4 nothing is reversed; odd blocks trade places between the row groups
        // instead. With height 16 and 4 rows, x = 4 at y = 0 has a = 1 and lands on column 4 * (1
        // + 2) = 12.
        if (q & 1)
            a = y < m_rows ? (y + m_rows) / m_rows : (y - m_rows) / m_rows;
    } else if ((((2 * y) / m_rows) & 2) == 0) {
        r = m_interleave - 1 - r;
    }
    x = r + m_interleave * (a + ((m_panelHeight * q) / m_rows) / 2);
}

// Only panels with 2 row addresses have a mapping of their own; the others use the plain zigzag.
void ZigZagClusterInterleaveHandler::mapCol(int y, int& x) const {
    if (m_rows != 2) {
        ZigZagInterleaveHandler::mapCol(y, x);
        return;
    }
    const int q = x / m_interleave;
    // Packs the block number into the low two bits and bits 1 and 2 of y into the next two; the
    // next line permutes these four bits into the output block. For x = 9, y = 2 and interleave 8,
    // s is 5, block is 8 + 1 + 2 = 11, and x becomes 1 + 88 = 89.
    const int s = q | ((2 * y) & 12);
    const int block = ((s & 8) == 0 ? 8 : 0) + ((s & 4) ? 1 : 0) + ((s & 2) ? 4 : 0) + ((s & 1) ? 2 : 0);
    x = ((x & 7) ^ ((y & 2) == 0 ? 7 : 0)) + 8 * block;
}

const std::array<int, 32> StripeClusterInterleaveHandler::MAPPING = {
    32, 48, 96, 112, 32, 48, 96, 112, 40, 56, 104, 120, 40, 56, 104, 120,
    0,  16, 64, 80,  0,  16, 64, 80,  8,  24, 72,  88,  8,  24, 72,  88,
};

// MAPPING holds four block start columns for each of 8 panel rows. With interleave 8, x = 9 is
// block 1, offset 1, so it goes to column 49 at y = 0 and to 17 at y = 4.
void StripeClusterInterleaveHandler::mapCol(int y, int& x) const {
    const int q = x / m_interleave;
    const int r = x % m_interleave;
    x = r + MAPPING[(q % 4) + 4 * (y % 8)];
}

// Names must match exactly. Other text counts by its leading digits as a simple interleave, and
// text without any gives 0, which MakeInterleaveHandler takes as no interleave.
InterleaveSetting ParseInterleave(const std::string& text) {
    struct Named {
        const char* text;
        int interleave;
        InterleaveKind kind;
    };
    static const Named NAMED[] = {
        { "8z", 8, InterleaveKind::ZigZag },          { "16z", 16, InterleaveKind::ZigZag },
        { "4z", 4, InterleaveKind::ZigZag },          { "8f", 8, InterleaveKind::SimpleFlipped },
        { "16f", 16, InterleaveKind::SimpleFlipped }, { "32f", 32, InterleaveKind::SimpleFlipped },
        { "64f", 64, InterleaveKind::SimpleFlipped }, { "8c", 8, InterleaveKind::ZigZagCluster },
        { "8s", 8, InterleaveKind::StripeCluster },
    };
    for (const Named& named : NAMED) {
        if (text == named.text)
            return { named.interleave, named.kind };
    }
    size_t digits = 0;
    // Stopping at four digits keeps the number well within atoi's range.
    while (digits < text.size() && digits < 4 && isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    return { digits ? std::atoi(text.substr(0, digits).c_str()) : 0, InterleaveKind::Simple };
}

std::unique_ptr<InterleaveHandler> MakeInterleaveHandler(const InterleaveSetting& setting, int panelWidth,
                                                         int panelHeight, int rows) {
    // An interleave of 0 must not reach the other handlers, which divide by it. When twice the
    // rows equals the height, each address selects just one row per panel half, so there is
    // nothing to fold.
    if (setting.interleave == 0 || rows * 2 == panelHeight)
        return std::make_unique<NoInterleaveHandler>();
    const int i = setting.interleave;
    switch (setting.kind) {
    case InterleaveKind::ZigZag:
        return std::make_unique<ZigZagInterleaveHandler>(i, panelWidth, panelHeight, rows);
    case InterleaveKind::ZigZagCluster:
        return std::make_unique<ZigZagClusterInterleaveHandler>(i, panelWidth, panelHeight, rows);
    case InterleaveKind::StripeCluster:
        return std::make_unique<StripeClusterInterleaveHandler>(i, panelWidth, panelHeight, rows);
    case InterleaveKind::SimpleFlipped:
        return std::make_unique<SimpleInterleaveHandler>(i, panelWidth, panelHeight, rows, true);
    case InterleaveKind::Simple:
        break;
    }
    return std::make_unique<SimpleInterleaveHandler>(i, panelWidth, panelHeight, rows, false);
}

std::array<uint16_t, 256> MatrixGammaTable(double gamma, int depth) {
    // Written as a negated range test so that NaN also falls back to 2.2.
    if (!(gamma >= 0.01 && gamma <= 50))
        gamma = 2.2;
    std::array<uint16_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        double b = v / 255.0;
        // The dimmest levels would round to nothing at the shallow depths.
        if (depth == 6 && (v == 2 || v == 3))
            b = 4 / 255.0;
        if (depth == 7 && v == 1)
            b = 2 / 255.0;
        double t;
        // From depth 9 up the curve spans the full range of the depth, for example 0 to 1023 at
        // depth 10.
        if (depth >= 9) {
            double top = (1 << depth) - 1;
            t = std::min(top, top * std::pow(b, gamma));
        } else {
            t = 255 * std::pow(b, gamma);
            if (t > 255) {
                table[v] = 255;
                continue;
            }
        }
        if (t < 0) {
            table[v] = 0;
            continue;
        }
        long level = std::lround(t);
        // Levels above a quarter step are lifted to 1 so that dim values do not vanish. At depth 8
        // and gamma 2.2, input 11 gives about 0.253 and becomes 1, while input 10 gives about
        // 0.205 and stays 0.
        table[v] = static_cast<uint16_t>(level == 0 && t > 0.25 ? 1 : level);
    }
    return table;
}

// Interpolates twice, first along the chain and then between 1 and 8 outputs. Selector 2 with 4
// outputs and chains of 2 gives 2080 + (6406 - 2080) * 3 / 7 = 3934. Out-of-range counts are
// clamped to the table's ends.
uint32_t MatrixTimingBase(int selector, int outputs, int chain) {
    const TimingTable& table = selector == 2 ? TIMING_2 : selector == 1 ? TIMING_1 : TIMING_OTHER;
    outputs = std::clamp(outputs, 1, 8);
    chain = std::clamp(chain, 1, 16);
    int64_t one = rowEntry(table.oneOutput, chain);
    int64_t eight = rowEntry(table.eightOutputs, chain);
    return static_cast<uint32_t>(one + (eight - one) * (outputs - 1) / 7);
}

// Computes on-time and delay for each plane and appends them to options as -D definitions.
// Brightness is in tenths and must stay within 0 to 10: above that, period - on would wrap, being
// unsigned.
PlaneTiming CalcBrightnessFlags(const BrightnessSettings& s, const std::string& dimmingFile,
                                std::vector<std::string>& options) {
    LogDebug(LOG_CHANNELOUT,
             "Calc Brightness:   maxPanel:  %d    maxOutput: %d     Brightness: %d    rpo: %d    ph:  %d    pw:  %d\n",
             s.longestChain, s.outputs, s.brightness, s.rows, s.panelHeight, s.panelWidth);
    PlaneTiming timing;
    const uint32_t base = MatrixTimingBase(s.timing, s.outputs, s.longestChain);
    // The shift by 5 scales the base by width / 32, and height / (2 * rows) accounts for folded
    // rows. A 64x32 panel with 16 rows and a base of 2080 gives 32 * 4160 / 32 = 4160.
    const uint32_t total = uint32_t(s.panelHeight) * ((base * uint32_t(s.panelWidth)) >> 5) / uint32_t(2 * s.rows);
    const uint32_t floor = periodFloor(s.depth);
    const bool floored = total < floor;
    const uint32_t period = floored ? floor : total;
    const uint32_t on = period * uint32_t(s.brightness) / 10;
    // A total of 4160 at depth 8 is raised to 17664. Brightness 5 then gives on = 8832 and a delay
    // of 8832; brightness 2 gives on = 3532, below the total, so the delay is just 4160 - 3532 =
    // 628.
    const uint32_t delay = floored && total > on ? total - on : period - on;
    const int planes = std::max(s.depth, 8);
    for (int i = 0; i < planes; ++i) {
        // Index 0 is the heaviest plane, and each following one lasts half as long.
        timing.onTimes[i] = on >> i;
        timing.delays[i] = delay;
        LogDebug(LOG_CHANNELOUT, "Brightness %d:  %X\n", i, on >> i);
    }
    // The lightest plane must still be long enough for the PRU to show it.
    if (timing.onTimes[planes - 1] < 20)
        timing.onTimes[planes - 1] = 20;
    if (timing.onTimes[planes - 2] < timing.onTimes[planes - 1])
        timing.onTimes[planes - 2] += 5;
    // Has to come after the adjustments above and before the options are built, so that hand-set
    // values reach the PRU program exactly as written.
    applyDimmingFile(dimmingFile, timing);

    timing.bitOrder = s.outputByRow ? descendingBitOrder(s.depth) : mixedBitOrder(s.depth);
    if (timing.bitOrder.empty())
        timing.bitOrder = descendingBitOrder(s.depth);
    for (size_t p = 0; p < timing.bitOrder.size(); ++p) {
        const int bit = timing.bitOrder[p];
        // Labels count down in sending order, while the times are looked up by bit weight. At
        // depth 8 the mixed order sends bit 3 second, so BRIGHTNESS7 takes onTimes[4].
        const int label = s.depth - static_cast<int>(p);
        options.push_back("-DBRIGHTNESS" + std::to_string(label) + "=" +
                          std::to_string(timing.onTimes[s.depth - 1 - bit]));
        options.push_back("-DDELAY" + std::to_string(label) + "=" + std::to_string(timing.delays[s.depth - 1 - bit]));
    }
    return timing;
}

// Checks the geometry and builds the tables for Encode. The first two checks fail before any
// member changes; a failure in the interleave check leaves the encoder half configured and not fit
// for use.
bool PanelFrameEncoder::Configure(const FrameGeometry& g, const InterleaveHandler& handler,
                                  const std::array<uint16_t, 256>& gamma, const std::vector<int>& bitOrder,
                                  std::string& why) {
    const int pixelsPerRowAddress = g.panelWidth * g.panelHeight;
    // Bits must lie below 16 because gamma entries have 16 bits, and the plane count may not
    // exceed max(depth, 8), for which the frame is sized.
    const bool planesFit = !bitOrder.empty() && bitOrder.size() <= MAX_PLANES &&
                           bitOrder.size() <= size_t(std::max(g.depth, 8)) &&
                           std::all_of(bitOrder.begin(), bitOrder.end(), [](int bit) { return bit >= 0 && bit < 16; });
    if (!planesFit) {
        why = "no bit planes to send at colour depth " + std::to_string(g.depth);
        return false;
    }
    if (g.rows < 1 || g.panelWidth < 1 || g.panelHeight < 2 || g.longestChain < 1 ||
        pixelsPerRowAddress % (2 * g.rows) != 0) {
        why = "a panel of " + std::to_string(g.panelWidth) + "x" + std::to_string(g.panelHeight) +
              " cannot be shown with " + std::to_string(g.rows) + " row addresses";
        return false;
    }
    m_geometry = g;
    const int columns = pixelsPerRowAddress / (2 * g.rows);
    // Each clock takes four words, one per GPIO bank. A 32x16 panel with 4 rows has 64 columns, so
    // a chain of 2 needs 4 * 2 * 64 = 512 words per row.
    m_rowWords = size_t(4) * g.longestChain * columns;
    m_frameWords = m_rowWords * g.rows * std::max(g.depth, 8);
    m_planes = static_cast<int>(bitOrder.size());
    // By row, all planes of a row lie together before the next row starts; otherwise a whole plane
    // with all its rows comes before the next plane. The two strides must agree on this layout.
    m_planeStride = g.outputByRow ? m_rowWords : m_rowWords * g.rows;
    const size_t rowStride = g.outputByRow ? m_rowWords * g.depth : m_rowWords;

    for (int v = 0; v < 256; ++v) {
        m_planeSpread[v] = {};
        for (int n = 0; n < m_planes; ++n) {
            // Byte n of the spread is 1 if plane n is lit for this value, with 8 planes in each
            // 64-bit half. Encode can thus handle eight planes with one shift and OR.
            if ((gamma[v] >> bitOrder[n]) & 1)
                m_planeSpread[v][n / 8] |= uint64_t(1) << (8 * (n % 8));
        }
    }

    m_pixelWords.assign(size_t(g.panelWidth) * (g.panelHeight / 2), 0);
    for (int k = 0; k < g.panelHeight / 2; ++k) {
        int y = k;
        handler.mapRow(y);
        for (int x = 0; x < g.panelWidth; ++x) {
            int c = x;
            // The column mapping needs the original row k, not the row address y, since the row
            // group decides the block.
            handler.mapCol(k, c);
            // Encode writes through these offsets without checking, so a position outside the
            // panel has to be refused here.
            if (y < 0 || y >= g.rows || c < 0 || c >= columns) {
                why = "the interleave puts panel row " + std::to_string(k) + " column " + std::to_string(x) +
                      " at row address " + std::to_string(y) + " column " + std::to_string(c) +
                      ", outside the panel's " + std::to_string(g.rows) + " x " + std::to_string(columns);
                return false;
            }
            m_pixelWords[size_t(k) * g.panelWidth + x] = static_cast<uint32_t>(rowStride * y + 4 * size_t(c));
        }
    }
    return true;
}

// The frame must hold m_frameWords words, and data must reach every channel in the panels' pixel
// maps. Pixel maps hold three channel indices per pixel, upper half first.
void PanelFrameEncoder::Encode(const uint8_t* data, const PanelMatrix& panels, int outputs,
                               const std::vector<OutputPins>& pins, uint32_t* frame) const {
    // Words are only ever ORed in below, so leftovers of an earlier frame would stay lit; this
    // also keeps chain positions without a panel dark.
    std::memset(frame, 0, m_frameWords * sizeof(uint32_t));
    const int chain = m_geometry.longestChain;
    const size_t lowerOffset = size_t(3) * (m_geometry.panelHeight / 2) * m_geometry.panelWidth;
    const size_t panelWords = m_rowWords / chain;
    const int lowPlanes = std::min(m_planes, 8);
    outputs = std::min<int>(outputs, static_cast<int>(pins.size()));

    // Every output sets its own pins in the same words, so each clock is
    // gathered over all outputs and the frame is written once, in order.
    struct Source {
        const std::array<std::array<uint32_t, 4>, 64>* lit;
        const int* map;
    };
    // Sized once and not grown afterwards, because the Source entries keep pointers into it.
    std::vector<std::array<std::array<uint32_t, 4>, 64>> lit(outputs);
    std::vector<std::vector<Source>> byChain(chain);
    for (int o = 0; o < outputs; ++o) {
        // The four bank words of each set of lit colours (bit s: colour s).
        for (int set = 0; set < 64; ++set) {
            lit[o][set] = {};
            for (int s = 0; s < 6; ++s) {
                if (set & (1 << s))
                    lit[o][set][pins[o][s].bank] |= pins[o][s].mask;
            }
        }
        for (int index : panels.outputPanels[o]) {
            const LEDPanel& panel = panels.panels[index];
            // Panels beyond the configured chain length have no room in the frame and are left
            // out.
            if (panel.chain >= 0 && panel.chain < chain)
                byChain[panel.chain].push_back({ &lit[o], panel.pixelMap.data() });
        }
    }

    for (int p = 0; p < chain; ++p) {
        // The panel farthest from the connector is shifted in first.
        uint32_t* panelFrame = frame + panelWords * (chain - p - 1);
        for (size_t pixel = 0; pixel < m_pixelWords.size() && !byChain[p].empty(); ++pixel) {
            uint32_t clock[MAX_PLANES][4] = {};
            for (const Source& source : byChain[p]) {
                const int* map = source.map + 3 * pixel;
                const std::array<uint64_t, 2>* colours[6] = {
                    &m_planeSpread[data[map[0]]],
                    &m_planeSpread[data[map[1]]],
                    &m_planeSpread[data[map[2]]],
                    &m_planeSpread[data[map[lowerOffset]]],
                    &m_planeSpread[data[map[lowerOffset + 1]]],
                    &m_planeSpread[data[map[lowerOffset + 2]]],
                };
                for (int half = 0, n = 0; half < 2; ++half) {
                    uint64_t sets = 0;
                    // Shifting each colour's spread by its number s turns byte n into the set of
                    // colours lit in plane n, the index into the lit table. If only colours 0 and
                    // 3 are lit in plane 0, the lowest byte is 9.
                    for (int s = 0; s < 6; ++s)
                        sets |= (*colours[s])[half] << s;
                    const int end = half == 0 ? lowPlanes : m_planes;
                    // n runs on from the first half into the second; with 8 planes or fewer the
                    // second half does nothing.
                    for (; n < end; ++n, sets >>= 8) {
                        const std::array<uint32_t, 4>& words = (*source.lit)[sets & 63];
                        for (int b = 0; b < 4; ++b)
                            clock[n][b] |= words[b];
                    }
                }
            }
            uint32_t* word = panelFrame + m_pixelWords[pixel];
            // m_pixelWords gives the place in the first plane, and adding the stride reaches the
            // same pixel in each later one.
            for (int n = 0; n < m_planes; ++n, word += m_planeStride) {
                for (int b = 0; b < 4; ++b)
                    word[b] |= clock[n][b];
            }
        }
    }
}
