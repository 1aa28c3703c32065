#pragma once
// For tests of effects: effect and sequence files written through the
// sequence-file writer (every channel of frame f holds f + 1, so a channel
// tells which frame was laid over it, and 0 that it was cleared), and a
// fixture in which the test composes the frames while the output thread waits.

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "effects.h"
#include "fseq/FSEQFile.h"
#include "settings.h"
#include "support/TestFiles.h"

namespace effecttest {

inline uint8_t frameValue(uint32_t frame) {
    return uint8_t(frame + 1);
}

struct FileShape {
    uint32_t frames = 10;
    // Sparse ranges make an effect file; without them `channels` are written whole.
    std::vector<FSEQFile::Range> ranges;
    uint32_t channels = 0;
    int stepTime = 50;
    int version = 2;
    FSEQFile::CompressionType compression = FSEQFile::none;
};

// Writes `shape` to `path` (its folder made first); false when any step failed.
inline bool writeFile(const std::string& path, const FileShape& shape) {
    uint32_t end = shape.channels;
    for (const FSEQFile::Range& range : shape.ranges)
        end = std::max(end, range.first + range.second);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, shape.version, shape.compression);
    if (!file)
        return false;
    file->seqNumFrames = shape.frames;
    file->seqChannelCount = end;
    file->seqStepTime = shape.stepTime;
    if (auto* v2 = dynamic_cast<V2FSEQFile*>(file.get()))
        v2->sparseRanges = shape.ranges;
    bool ok = file->writeHeader();
    for (uint32_t f = 0; f < shape.frames; ++f)
        ok = file->addFrame(f, std::vector<uint8_t>(end, frameValue(f)).data()) && ok;
    return file->finalize() && ok;
}

inline std::string effectPath(const std::string& name) {
    return getNRPMediaDir("/effects/" + name + ".eseq");
}

inline std::string sequencePath(const std::string& name) {
    return getNRPMediaDir("/sequences/" + name + ".fseq");
}

// What a channel holds before any effect touches it.
constexpr uint8_t UNTOUCHED = 0xEE;
constexpr uint32_t TEST_CHANNELS = 4096;

// Runs from a temporary installation root: effects come from its media directory.
class EffectsFixture : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        settings.mode = PLAYER_MODE;
        sequence = new Sequence();
        buffer.assign(Sequence::CHANNEL_BUFFER_SIZE, 0);
        fill();
    }

    void TearDown() override {
        StopAllEffects();
        compose(); // clears what the stop left
        EXPECT_EQ(IsEffectRunning(), 0);
        frameClock.unlock();
        EXPECT_EQ(StopChannelOutputThread(), 0);
        delete sequence;
        sequence = nullptr;
        std::filesystem::remove_all(getNRPMediaDir("/effects"));
        std::filesystem::remove_all(getNRPMediaDir("/sequences"));
        SetSetting("pauseBackgroundEffects", "");
        settings.mode = PLAYER_MODE;
        LoggedTest::TearDown();
    }

    // An effect file of `frames` frames over `ranges`.
    static void writeEffect(const std::string& name, uint32_t frames, std::vector<FSEQFile::Range> ranges,
                            FSEQFile::CompressionType compression = FSEQFile::none, int stepTime = 50) {
        FileShape shape;
        shape.frames = frames;
        shape.ranges = std::move(ranges);
        shape.compression = compression;
        shape.stepTime = stepTime;
        ASSERT_TRUE(writeFile(effectPath(name), shape));
    }

    // One composition of the test's own buffer.
    int compose() { return OverlayEffects(reinterpret_cast<char*>(buffer.data())); }
    void fill() { memset(buffer.data(), UNTOUCHED, TEST_CHANNELS); }
    bool all(uint32_t first, uint32_t count, uint8_t value) const {
        return std::all_of(buffer.begin() + first, buffer.begin() + first + count,
                           [&](uint8_t v) { return v == value; });
    }

    static std::vector<std::string> runningNames() {
        std::vector<std::string> names;
        for (const Json::Value& effect : GetRunningEffectsJson())
            names.push_back(effect["name"].asString());
        return names;
    }

    // Log lines holding `text`.
    int logged(const std::string& text) const {
        auto messages = LogMessages();
        return int(std::count_if(messages.begin(), messages.end(),
                                 [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }

    std::vector<uint8_t> buffer;
    // The output thread composes nothing while the test composes frames itself.
    std::unique_lock<std::recursive_mutex> frameClock{ outputThreadLock };
};

} // namespace effecttest
