// The BeagleBone panel output's per-frame encoding (the work of its PrepData)
// for the largest layout a cape drives: 8 outputs of 16 panels of 64x32, 32
// row addresses, at colour depths 8 and 12 (2 and 3 MiB frames), next to a
// bare memcpy of the same number of bytes in the same run, on one core.
// Usage: bbb_matrix_encode [frames] (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channeloutput/BBBMatrixEncoding.h"
#include "channeloutput/PanelMatrix.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int OUTPUTS = 8;
constexpr int CHAIN = 16;
constexpr int PANEL_WIDTH = 64;
constexpr int PANEL_HEIGHT = 32;

// Show-like values: about half the pixels dark, the rest of mixed colours.
void fillShow(uint8_t* data, size_t count) {
    uint32_t seed = 12345;
    for (size_t i = 0; i < count; i += 3) {
        seed = seed * 1103515245 + 12345;
        bool lit = (seed >> 16) & 1;
        for (size_t k = 0; k < 3 && i + k < count; k++)
            data[i + k] = lit ? uint8_t(seed >> (8 + 5 * k)) : 0;
    }
}

// Milliseconds per frame of `frame` over `frames` frames, after a warm-up.
template <typename Frame>
double timeFrames(int frames, Frame frame) {
    for (int i = 0; i < 10; i++)
        frame();
    auto start = Clock::now();
    for (int i = 0; i < frames; i++)
        frame();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// The 48 data pins spread over the four GPIO banks, as a cape wires them.
std::vector<OutputPins> capePins() {
    std::vector<OutputPins> pins(OUTPUTS);
    for (int o = 0; o < OUTPUTS; ++o) {
        for (int s = 0; s < 6; ++s) {
            int index = o * 6 + s;
            pins[o][s] = { index % 4, 1u << (index / 4) };
        }
    }
    return pins;
}

} // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 200;
    if (frames <= 0) {
        fprintf(stderr, "Usage: %s [frames]\n", argv[0]);
        return 2;
    }
    SetLogLevel("warn");
    PanelMatrix panels(PANEL_WIDTH, PANEL_HEIGHT);
    for (int o = 0; o < OUTPUTS; ++o) {
        for (int c = 0; c < CHAIN; ++c)
            panels.AddPanel(o, c, 'N', c * PANEL_WIDTH, o * PANEL_HEIGHT);
    }
    std::vector<uint8_t> channels(size_t(panels.width) * panels.height * 3);
    fillShow(channels.data(), channels.size());
    const std::vector<OutputPins> pins = capePins();
    NoInterleaveHandler handler;

    printf("Panel frame encoding, %d outputs x %d panels of %dx%d, %d frames each, one core:\n", OUTPUTS, CHAIN,
           PANEL_WIDTH, PANEL_HEIGHT, frames);
    for (int depth : { 8, 12 }) {
        BrightnessSettings settings;
        settings.panelWidth = PANEL_WIDTH;
        settings.panelHeight = PANEL_HEIGHT;
        settings.rows = PANEL_HEIGHT / 2;
        settings.outputs = OUTPUTS;
        settings.longestChain = CHAIN;
        settings.depth = depth;
        std::vector<std::string> options;
        PlaneTiming timing = CalcBrightnessFlags(settings, "", options);

        FrameGeometry geometry;
        geometry.panelWidth = PANEL_WIDTH;
        geometry.panelHeight = PANEL_HEIGHT;
        geometry.rows = PANEL_HEIGHT / 2;
        geometry.longestChain = CHAIN;
        geometry.depth = depth;
        PanelFrameEncoder encoder;
        std::string why;
        if (!encoder.Configure(geometry, handler, MatrixGammaTable(2.2, depth), timing.bitOrder, why)) {
            fprintf(stderr, "Cannot encode: %s\n", why.c_str());
            return 1;
        }
        std::vector<uint32_t> frame(encoder.frameWords());
        std::vector<uint32_t> copy(encoder.frameWords());
        const size_t bytes = frame.size() * sizeof(uint32_t);

        double encode =
            timeFrames(frames, [&] { encoder.Encode(channels.data(), panels, OUTPUTS, pins, frame.data()); });
        double memcpyTime = timeFrames(frames, [&] {
            std::memcpy(copy.data(), frame.data(), bytes);
            // Keeps the copy from being left out.
            frame[copy[bytes / 8] & 1]++;
        });
        printf("  depth %2d, %4.1f MiB frame : encode %7.3f ms/frame   memcpy %7.3f ms/frame   ratio %6.1f\n", depth,
               bytes / 1048576.0, encode, memcpyTime, encode / memcpyTime);
    }
    return 0;
}
