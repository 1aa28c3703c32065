#pragma once
// The global sequence over one Debug output of `channels` channels, read
// from the channel-outputs file as the daemon reads it, for tests that play
// sequences through the output thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "fseq/FSEQTestFiles.h"
#include "settings.h"

inline std::string DebugShowOutputsPath() {
    return getNRPMediaDir("/config/co-other.json");
}

inline void StartDebugShow(uint32_t channels, int mode = PLAYER_MODE) {
    std::filesystem::create_directories(getNRPMediaDir("/config"));
    std::ofstream(DebugShowOutputsPath()) << R"({"channelOutputs": [{"type": "Debug", "enabled": 1, "startChannel": 1,
                                                "channelCount": )"
                                          << channels << "}]}";
    settings.mode = mode;
    InitializeChannelOutputs();
    sequence = new Sequence();
}

inline void StopDebugShow() {
    if (sequence)
        sequence->CloseSequenceFile();
    EXPECT_EQ(StopChannelOutputThread(), 0);
    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    PluginManager::INSTANCE.Cleanup();
    std::filesystem::remove(DebugShowOutputsPath());
}

// A sequence file of `frames` frames of `channels` channels in the
// sequences folder.
inline void WriteShowSequence(const std::string& name, uint32_t frames, int stepTime, uint32_t channels) {
    fseqtest::WriteSpec spec;
    spec.frames = frames;
    spec.channels = channels;
    spec.stepTime = stepTime;
    ASSERT_TRUE(fseqtest::writeSequence(getNRPMediaDir("/sequences/" + name), spec));
}
