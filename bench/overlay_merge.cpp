// The overlay manager's per-frame merge over 1,000,000 channels of models:
// one Enabled, Transparent and TransparentRGB model at a time, and an Enabled
// parent with a 100 x 100 sub-model drawn into it every frame, each next to a
// bare memcpy of the same bytes in the same run. A plug-in is
// loaded, so the transparent states are applied as such rather than copied
// whole. The memcpy copies from the model's own block, so both read the same
// shared-memory pages. Usage: overlay_merge [frames] (default 2000)

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

#include "BenchSupport.h"
#include "Plugin.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const ROOT_MARKER = "NRP_OVERLAY_MERGE_ROOT";
constexpr int CHANNELS = 1000000;

std::string modelName(const char* what) {
    return "bench" + std::to_string(getpid()) + "-" + what;
}

Json::Value channelModel(const char* what, int strings, int channels) {
    Json::Value config;
    config["Name"] = modelName(what);
    config["Type"] = "Channel";
    config["StartChannel"] = 1;
    config["ChannelCount"] = channels;
    config["StringCount"] = strings;
    config["StrandsPerString"] = 1;
    config["Orientation"] = "horizontal";
    config["StartCorner"] = "TL";
    return config;
}

// Show-like values: about half the pixels dark, the rest of mixed colours.
void fillShow(uint8_t* data, int count) {
    uint32_t seed = 12345;
    for (int i = 0; i < count; i += 3) {
        seed = seed * 1103515245 + 12345;
        bool lit = (seed >> 16) & 1;
        for (int k = 0; k < 3 && i + k < count; k++)
            data[i + k] = lit ? uint8_t(seed >> (8 + 5 * k)) : 0;
    }
}

double millisecondsPerFrame(Clock::duration total, int frames) {
    return std::chrono::duration<double, std::milli>(total).count() / frames;
}

// Milliseconds per frame of `frame` over `frames` frames, after a warm-up.
template <typename Frame>
double timeFrames(int frames, Frame frame) {
    for (int i = 0; i < 50; i++)
        frame();
    auto start = Clock::now();
    for (int i = 0; i < frames; i++)
        frame();
    return millisecondsPerFrame(Clock::now() - start, frames);
}

void report(const char* what, double merge, double copy) {
    printf("  %-28s : %7.3f ms/frame   memcpy %7.3f ms/frame   ratio %5.2f\n", what, merge, copy, merge / copy);
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv(ROOT_MARKER))
        return runFromScratchRoot(argv, ROOT_MARKER, { "config" });
    int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    LOG_CHANNELOUT.level = LOG_LEVEL_WARN;

    sequence = new Sequence();
    PluginManager::INSTANCE.addPlugin(new NRPPlugins::Plugin("overlay-merge-bench"));
    std::vector<uint8_t> channels(Sequence::CHANNEL_BUFFER_SIZE, 0x11);
    std::vector<uint8_t> source(CHANNELS);
    fillShow(source.data(), CHANNELS);
    // The output thread would merge frames of its own beside ours.
    std::unique_lock<std::recursive_mutex> frameClock(outputThreadLock);

    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    manager.addModel(channelModel("block", 1, CHANNELS));
    // 1,000 rows of 333 pixels, and a 100 x 100 rectangle of it.
    manager.addModel(channelModel("parent", 1000, 999000));
    Json::Value sub;
    sub["Name"] = modelName("sub");
    sub["Type"] = "Sub";
    sub["Parent"] = modelName("parent");
    sub["Width"] = 100;
    sub["Height"] = 100;
    sub["XOffset"] = 100;
    sub["YOffset"] = 400;
    manager.addModel(sub);
    PixelOverlayModel* block = manager.getModel(modelName("block"));
    PixelOverlayModel* parent = manager.getModel(modelName("parent"));
    PixelOverlayModel* child = manager.getModel(modelName("sub"));
    if (!block || !parent || !child) {
        fprintf(stderr, "The benchmark's models could not be made\n");
        return 1;
    }
    memcpy(block->getData(), source.data(), CHANNELS);
    memcpy(parent->getData(), source.data(), 999000);
    child->fillData(200, 100, 50);

    // The same bytes: from the model's own shared-memory block.
    auto bareCopy = [&](const uint8_t* from, int bytes) {
        return timeFrames(frames, [&] {
            memcpy(channels.data(), from, bytes);
            asm volatile("" : : "r"(channels.data()) : "memory");
        });
    };
    auto merge = [&] { manager.doOverlays(channels.data()); };

    printf("Overlay merge over %d channels, %d frames each:\n", CHANNELS, frames);
    const std::pair<const char*, PixelOverlayState> states[] = {
        { "Enabled", PixelOverlayState::Enabled },
        { "Transparent", PixelOverlayState::Transparent },
        { "TransparentRGB", PixelOverlayState::TransparentRGB },
    };
    for (const auto& [what, state] : states) {
        block->setState(state);
        double merged = timeFrames(frames, merge);
        report(what, merged, bareCopy(block->getData(), CHANNELS));
        block->setState(PixelOverlayState::Disabled);
    }

    parent->setState(PixelOverlayState::Enabled);
    child->setState(PixelOverlayState::Enabled);
    double merged = timeFrames(frames, [&] {
        // As while an effect draws into the sub-model on every frame.
        child->setBufferIsDirty(true);
        merge();
    });
    report("Enabled parent + sub-model", merged, bareCopy(parent->getData(), 999000));
    child->setState(PixelOverlayState::Disabled);
    parent->setState(PixelOverlayState::Disabled);

    manager.loadModelMap();
    frameClock.unlock();
    StopChannelOutputThread();
    PluginManager::INSTANCE.Cleanup();
    delete sequence;
    sequence = nullptr;
    return 0;
}
