// CPU time of one engine service of every WLED effect mode, on a 64 x 64
// model and on a 1,000-pixel strip, next to a bare loop in the same run that
// writes as many pixels with setOverlayPixelValue and flushes the buffer.
// The engine runs on its replaceable clock, 25 ms a frame, with every
// segment forced to run, so each frame is one mode call and one show; colour
// transitions are over before measuring. Run it on one core, e.g.
// `taskset -c 2 bench/wled_modes`. Usage: wled_modes [frames] (default 400)

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/wled/FX.h"

namespace {

const char* const ROOT_MARKER = "NRP_WLED_MODES_ROOT";
constexpr uint32_t FRAME_MS = 25;

Json::Value gridModel(const std::string& what, int width, int height) {
    Json::Value config;
    config["Name"] = "bench" + std::to_string(getpid()) + "-" + what;
    config["Type"] = "Channel";
    config["StartChannel"] = 1;
    config["ChannelCount"] = width * height * 3;
    config["StringCount"] = height;
    config["StrandsPerString"] = 1;
    config["Orientation"] = "horizontal";
    config["StartCorner"] = "TL";
    return config;
}

// Microseconds of thread CPU per call of `frame`, after a warm-up.
template <typename Frame>
double cpuMicroseconds(int frames, Frame frame) {
    for (int i = 0; i < 20; i++)
        frame();
    double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < frames; i++)
        frame();
    return (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e6 / frames;
}

// The bare work of a frame: every pixel written once, then the flush.
double bareLoop(PixelOverlayModel* model, int frames) {
    int width = model->getWidth();
    int height = model->getHeight();
    int shade = 0;
    return cpuMicroseconds(frames, [&] {
        shade = (shade + 1) & 0xFF;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                model->setOverlayPixelValue(x, y, shade, x & 0xFF, y & 0xFF);
        model->flushOverlayBuffer();
    });
}

// The engine as an overlay effect configures it, past its colour transitions.
double modeFrame(PixelOverlayModel* model, uint8_t mode, int frames) {
    uint32_t now = 1000000;
    WS2812FX engine(model, 0);
    engine.setClock([&now] { return now; });
    engine.setMode(0, mode);
    engine.setColor(0, 0xFF0000);
    engine.setColor(1, 0x0000FF);
    engine.setColor(2, 0x00FF00);
    engine.setEffectConfig(mode, 128, 128, 0);
    engine.milliampsPerPixel = 0;
    engine.setBrightness(128);
    now += 1000;
    return cpuMicroseconds(frames, [&] {
        now += FRAME_MS;
        engine.trigger();
        engine.service();
    });
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv(ROOT_MARKER))
        return runFromScratchRoot(argv, ROOT_MARKER, { "config" });
    int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 400;
    LOG_CHANNELOUT.level = LOG_LEVEL_WARN;

    sequence = new Sequence();
    // The output thread would merge frames of its own beside ours.
    std::unique_lock<std::recursive_mutex> frameClock(outputThreadLock);
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    Json::Value gridConfig = gridModel("grid", 64, 64);
    Json::Value stripConfig = gridModel("strip", 1000, 1);
    manager.addModel(gridConfig);
    manager.addModel(stripConfig);
    PixelOverlayModel* grid = manager.getModel(gridConfig["Name"].asString());
    PixelOverlayModel* strip = manager.getModel(stripConfig["Name"].asString());
    if (!grid || !strip) {
        fprintf(stderr, "The benchmark's models could not be made\n");
        return 1;
    }

    double bareGrid = bareLoop(grid, frames);
    double bareStrip = bareLoop(strip, frames);
    printf("WLED modes, CPU per frame over %d frames (bare loop: %.1f us at 64x64, %.1f us at 1000)\n", frames,
           bareGrid, bareStrip);
    printf("%4s  %-20s %10s %10s %8s %8s\n", "mode", "name", "64x64 us", "1000 us", "ratio", "ratio");
    for (int mode = 0; mode < 118; mode++) {
        double onGrid = modeFrame(grid, mode, frames);
        double onStrip = modeFrame(strip, mode, frames);
        printf("%4d  %-20s %10.1f %10.1f %8.2f %8.2f%s\n", mode, wled_mode_names[mode], onGrid, onStrip,
               onGrid / bareGrid, onStrip / bareStrip, onGrid > 1000 ? "  over 1 ms" : "");
    }

    manager.loadModelMap();
    frameClock.unlock();
    StopChannelOutputThread();
    delete sequence;
    sequence = nullptr;
    return 0;
}
