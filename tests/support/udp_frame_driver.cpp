// Plays numbered frames through the UDP output plug-in, loaded from its
// library by type as the daemon's set-up loads it, so integration tests can
// check what receivers get until the daemon plays sequences itself.
// Channel c (0-based) of data d holds (d * 31 + c * 7) mod 256; frame f
// carries data (f - 1) / hold + 1, so the data changes every `hold` frames.
// Usage: udp_frame_driver <co-universes.json> <frames> <milliseconds between frames> [hold]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <json/json.h>

#include "Plugin.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"
#include "common.h"
#include "log.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s <co-universes.json> <frames> <milliseconds between frames> [hold]\n", argv[0]);
        return 2;
    }
    Json::Value root;
    if (!LoadJsonFromFile(std::string(argv[1]), root) || !root["channelOutputs"].isArray() ||
        root["channelOutputs"].empty()) {
        fprintf(stderr, "%s holds no channelOutputs\n", argv[1]);
        return 2;
    }
    int frames = atoi(argv[2]);
    int periodMs = atoi(argv[3]);
    int hold = argc == 5 ? std::max(1, atoi(argv[4])) : 1;
    const Json::Value& config = root["channelOutputs"][0];

    auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("UDPOutput", "nrp-co-UDPOutput"));
    if (!plugin)
        return 1;
    std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(0, 1));
    if (!output || !output->Init(config))
        return 1;
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });

    std::vector<unsigned char> channels(NRPD_MAX_CHANNELS + 8, 0);
    for (int frame = 1; frame <= frames; ++frame) {
        int data = (frame - 1) / hold + 1;
        for (const auto& [first, last] : ranges) {
            for (int channel = first; channel <= last; ++channel)
                channels[channel] = static_cast<unsigned char>(data * 31 + channel * 7);
        }
        output->PrepData(channels.data());
        output->SendData(channels.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
    }
    output->Close();
    output.reset();
    PluginManager::INSTANCE.Cleanup();
    return 0;
}
