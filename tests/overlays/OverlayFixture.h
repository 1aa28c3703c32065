#pragma once
// For the overlay tests: a fixture that owns the one Sequence (models start
// the output thread, which composes nothing while the test holds the frame
// lock), builds model configurations and leaves the overlay manager empty.
// Model names carry the process id, so shared-memory objects of parallel
// test runs never meet.

#include <gtest/gtest.h>

#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Plugin.h"
#include "Plugins.h"
#include "Sequence.h"
#include "common.h"
#include "channeloutput/channeloutputthread.h"
#include "commands/Commands.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayEffects.h"
#include "settings.h"
#include "support/TestFiles.h"

namespace overlaytest {

inline std::string uniqueName(const std::string& name) {
    return "ovt" + std::to_string(getpid()) + "-" + name;
}

inline Json::Value channelModel(const std::string& name, int startChannel, int channelCount, int strings = 1,
                                int strands = 1, const std::string& orientation = "horizontal",
                                const std::string& corner = "TL") {
    Json::Value config;
    config["Name"] = uniqueName(name);
    config["Type"] = "Channel";
    config["StartChannel"] = startChannel;
    config["ChannelCount"] = channelCount;
    config["StringCount"] = strings;
    config["StrandsPerString"] = strands;
    config["Orientation"] = orientation;
    config["StartCorner"] = corner;
    return config;
}

inline Json::Value gridModel(const std::string& name, const std::string& type, int width, int height) {
    Json::Value config;
    config["Name"] = uniqueName(name);
    config["Type"] = type;
    config["Width"] = width;
    config["Height"] = height;
    return config;
}

// The bytes of a file, e.g. a shared-memory object under /dev/shm.
inline std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string dataObject(const std::string& modelName) {
    return "/dev/shm/NRP-Model-Data-" + modelName;
}

inline std::string bufferObject(const std::string& modelName) {
    return "/dev/shm/NRP-Model-Overlay-Buffer-" + modelName;
}

// A plug-in loaded while it lives: something may lie beneath the models, so
// the transparent states apply as such instead of copying whole blocks.
struct PluginLoaded {
    PluginLoaded() { PluginManager::INSTANCE.addPlugin(new NRPPlugins::Plugin("overlay-test")); }
    ~PluginLoaded() { PluginManager::INSTANCE.Cleanup(); }
};

class OverlayFixture : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        // Each test starts without models, with models made for displays,
        // and without the overlay commands, whatever ran before it in this
        // process: its first model registers them.
        std::ofstream(getNRPMediaDir("/config/model-overlays.json")) << R"({"autoCreate": true, "models": []})";
        manager().loadModelMap();
        std::filesystem::remove(getNRPMediaDir("/config/model-overlays.json"));
        manager().loadModelMap();
        CommandManager::INSTANCE.Cleanup();
        manager().forgetRegisteredCommands();
        sequence = new Sequence();
        frame.assign(Sequence::CHANNEL_BUFFER_SIZE, 0);
    }

    void TearDown() override {
        std::filesystem::remove(getNRPMediaDir("/config/model-overlays.json"));
        manager().loadModelMap();
        manager().deleteAllRanges();
        EXPECT_FALSE(manager().hasActiveOverlays());
        frameClock.unlock();
        EXPECT_EQ(StopChannelOutputThread(), 0);
        delete sequence;
        sequence = nullptr;
        LoggedTest::TearDown();
    }

    static PixelOverlayManager& manager() { return PixelOverlayManager::INSTANCE; }

    PixelOverlayModel* add(const Json::Value& config) {
        manager().addModel(config);
        return manager().getModel(config["Name"].asString());
    }

    void compose() { manager().doOverlays(frame.data()); }

    bool logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    std::vector<uint8_t> frame;
    // The output thread composes nothing while the test composes frames itself.
    std::unique_lock<std::recursive_mutex> frameClock{ outputThreadLock };
};

// Effect tests: the effect clock stands still between steps, and the test
// steps each effect itself.
class EffectFixture : public OverlayFixture {
protected:
    static constexpr int64_t START_MS = 7000000;
    static inline std::atomic<int64_t> testNow{ START_MS };
    static int64_t TestClock() { return testNow; }

    void SetUp() override {
        OverlayFixture::SetUp();
        overlayEffectClockMS = TestClock;
        testNow = START_MS;
    }
    void TearDown() override {
        overlayEffectClockMS = GetTimeMS;
        OverlayFixture::TearDown();
    }

    // A new model of width × height pixels, rows from the top left.
    PixelOverlayModel* Model(int width, int height) {
        static int made = 0;
        PixelOverlayModel* model = add(channelModel("effect" + std::to_string(++made), 1, width * height * 3, height));
        EXPECT_NE(model, nullptr);
        return model;
    }

    // Applies the effect at the clock's start. Only the test steps it: the
    // manager's scheduler forgets the model, so nothing else updates it.
    static bool Apply(PixelOverlayModel* model, const std::string& effect, const std::vector<std::string>& args,
                      const std::string& autoEnable = "Disabled") {
        testNow = START_MS;
        bool started = model->applyEffect(autoEnable, effect, args);
        PixelOverlayManager::INSTANCE.removePeriodicUpdate(model);
        return started;
    }

    // One update `elapsed` ms after the effect was applied.
    static int32_t StepAt(PixelOverlayModel* model, int64_t elapsed) {
        testNow = START_MS + elapsed;
        return model->updateRunningEffects();
    }
};

// A and B: 2 × 1 pixels on channels 1-6 and 7-12.
class TwoModelFixture : public OverlayFixture {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        a = add(channelModel("A", 1, 6));
        b = add(channelModel("B", 7, 6));
        ASSERT_TRUE(a && b);
    }

    static std::vector<uint8_t> values(PixelOverlayModel* model) {
        return std::vector<uint8_t>(model->getData(), model->getData() + model->getChannelCount());
    }

    const std::string A = uniqueName("A");
    const std::string B = uniqueName("B");
    PixelOverlayModel* a = nullptr;
    PixelOverlayModel* b = nullptr;
};

} // namespace overlaytest
