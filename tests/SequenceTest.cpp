// Tests of the running sequence, played by the real output thread into a
// recording output: frames in order at the file's rate, start positions,
// pause and steps, seeks, stopping, refused names; and of the composition:
// bridge ranges and their expiry over the frame, the preset control channel,
// blanking of idle reads and blanking without the thread; and following the
// media position. Runs from a temporary installation root (rooted_tests).

#include "Sequence.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Plugins.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "fseq/FSEQTestFiles.h"
#include "log.h"
#include "settings.h"
#include "support/RecordingOutput.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t CHANNELS = 64;
constexpr int BLANK = -1;
constexpr int UNKNOWN = -2;

// Which frame of a test file the channels hold (the pattern repeats after 256).
int frameOf(const uint8_t* channels) {
    if (std::all_of(channels, channels + CHANNELS, [](uint8_t value) { return value == 0; }))
        return BLANK;
    for (uint32_t frame = 0; frame < 256; frame++) {
        if (fseqtest::frameBytes(frame, CHANNELS) == std::vector<uint8_t>(channels, channels + CHANNELS))
            return int(frame);
    }
    return UNKNOWN;
}

int frameOf(const std::vector<uint8_t>& channels) {
    return frameOf(channels.data());
}

// The frames sent, each run of repeats taken once.
std::vector<int> distinctFrames(const std::vector<RecordingOutput::Frame>& sent) {
    std::vector<int> frames;
    for (const auto& record : sent) {
        int frame = frameOf(record.channels);
        if (frames.empty() || frames.back() != frame)
            frames.push_back(frame);
    }
    return frames;
}

class SequenceTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        fs::create_directories(getNRPMediaDir("/sequences"));
        fs::create_directories(getNRPMediaDir("/config"));
        // A debug output sets the channel ranges read from files; it stays
        // quiet below warning level.
        std::ofstream(configPath()) << R"({"channelOutputs": [{"type": "Debug", "enabled": 1, "startChannel": 1,
                                          "channelCount": 64}]})";
        savedOutLevel = LOG_CHANNELOUT.level;
        savedSequenceLevel = LOG_SEQUENCE.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_WARN;
        LOG_SEQUENCE.level = LOG_LEVEL_DEBUG;
        settings.mode = PLAYER_MODE;
        InitializeChannelOutputs();
        recorder = RecordingOutput::install(0, CHANNELS);
    }
    void TearDown() override {
        EXPECT_EQ(StopChannelOutputThread(), 0);
        EXPECT_FALSE(recorder->overlapped);
        delete sequence;
        sequence = nullptr;
        CloseChannelOutputs();
        PluginManager::INSTANCE.Cleanup();
        fs::remove_all(getNRPMediaDir("/sequences"));
        fs::remove(configPath());
        for (const char* name : { "blankBetweenSequences", "bridgeDataPriority", "PresetControlChannel" })
            SetSetting(name, "");
        settings.mode = PLAYER_MODE;
        LOG_CHANNELOUT.level = savedOutLevel;
        LOG_SEQUENCE.level = savedSequenceLevel;
        LoggedTest::TearDown();
    }

    static std::string configPath() { return getNRPMediaDir("/config/co-other.json"); }

    // A sequence file of `frames` frames of the test pattern in the sequences folder.
    static void writeSequence(const std::string& name, uint32_t frames, int stepTime,
                              FSEQFile::CompressionType compression = FSEQFile::zstd) {
        fseqtest::WriteSpec spec;
        spec.compression = compression;
        spec.frames = frames;
        spec.channels = CHANNELS;
        spec.stepTime = stepTime;
        std::string path = getNRPMediaDir("/sequences/" + name);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(fseqtest::writeSequence(path, spec));
    }

    // Opens and starts `name`, then waits until frame `atLeast` has been sent.
    void play(const std::string& name, int atLeast = 0) {
        ASSERT_EQ(sequence->OpenSequenceFile(name), 1);
        sequence->StartSequence();
        ASSERT_TRUE(recorder->waitFor([&](const auto& sent) {
            return !sent.empty() && frameOf(sent.back().channels) >= atLeast;
        }));
    }

    int shownFrame() { return frameOf(reinterpret_cast<const uint8_t*>(sequence->channelData())); }

    // Pauses and returns the frame that stays in the buffer.
    int pause() {
        sequence->ToggleSequencePause();
        int frame = UNKNOWN;
        EXPECT_TRUE(eventually([&] {
            int before = int(channelOutputFrame);
            std::this_thread::sleep_for(150ms);
            frame = before;
            return before == int(channelOutputFrame);
        }));
        EXPECT_EQ(shownFrame(), frame);
        return frame;
    }

    // Steps once (forward or back) while paused and waits for `expected` to be sent.
    void step(bool back, int expected) {
        if (back)
            sequence->SingleStepSequenceBack();
        else
            sequence->SingleStepSequence();
        EXPECT_TRUE(recorder->waitFor(
            [&](const auto& sent) { return frameOf(sent.back().channels) == expected; }, 5s))
            << "stepping " << (back ? "back" : "forward") << " to " << expected << " shows "
            << frameOf(recorder->last().channels);
    }

    int logged(const std::string& prefix) const {
        auto messages = LogMessages();
        return int(std::count_if(messages.begin(), messages.end(),
                                 [&](const std::string& message) { return message.rfind(prefix, 0) == 0; }));
    }

    void fill(uint8_t value, size_t count = 4000) { memset(sequence->channelData(), value, count); }
    const uint8_t* channels() { return reinterpret_cast<const uint8_t*>(sequence->channelData()); }
    bool all(size_t first, size_t count, uint8_t value) {
        return std::all_of(channels() + first, channels() + first + count, [&](uint8_t v) { return v == value; });
    }

    RecordingOutput* recorder = nullptr;
    int savedOutLevel = LOG_LEVEL_INFO;
    int savedSequenceLevel = LOG_LEVEL_INFO;
};

TEST_F(SequenceTest, PlaysEveryFrameInOrderAtTheFilesRateThenBlanksAndIdles) {
    writeSequence("play.fseq", 20, 30);
    sequence = new Sequence();
    ASSERT_EQ(sequence->OpenSequenceFile("play.fseq"), 1);
    EXPECT_EQ(sequence->seqStarting, 1);
    EXPECT_FALSE(sequence->IsSequenceRunning());
    // The open waits for the first frames to be read ahead, for a while at
    // most; on a very loaded machine they may come later, and then the blank
    // buffer goes out first.
    int primed = shownFrame();
    EXPECT_TRUE(primed == 0 || primed == BLANK) << primed;
    EXPECT_EQ(sequence->seqMSDuration, 600);
    EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 1000.0f / 30);

    sequence->StartSequence();
    EXPECT_TRUE(sequence->IsSequenceRunning("play.fseq"));
    ASSERT_TRUE(eventually([] { return !sequence->IsSequenceRunning(); }));
    ASSERT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) == BLANK; }));
    EXPECT_EQ(sequence->seqMSElapsed, 600);
    EXPECT_EQ(sequence->seqMSRemaining, 0);
    EXPECT_EQ(sequence->GetSequenceName(), "");
    EXPECT_EQ(logged("CloseSequenceFile() play.fseq"), 1);

    std::vector<int> expected;
    if (primed == BLANK)
        expected.push_back(BLANK);
    for (int frame = 0; frame < 20; frame++)
        expected.push_back(frame);
    expected.push_back(BLANK);
    auto sent = recorder->sent();
    EXPECT_EQ(distinctFrames(sent), expected);

    std::vector<Clock::time_point> firstSent(20);
    for (const auto& record : sent) {
        int frame = frameOf(record.channels);
        if (frame < 0)
            continue;
        EXPECT_EQ(int(record.frameNumber), frame) << "the frame number sent with the data";
        if (firstSent[frame] == Clock::time_point())
            firstSent[frame] = record.when;
    }
    // Frame 0 went out before the start; from frame 1 on the file's 30 ms
    // period holds: never faster, and not at the 50 ms of a file without a
    // step time. A 50 ms period puts no frame ahead of a 45 ms schedule
    // counted from frame 1, whatever the load; the file's period does unless
    // every frame is late by more than the lead built up, as late wake-ups
    // are made up on the next period.
    EXPECT_GE(firstSent[19] - firstSent[1], 18 * 29ms);
    bool aheadOfSlowerPeriod = false;
    for (int frame = 2; frame < 20; frame++)
        aheadOfSlowerPeriod = aheadOfSlowerPeriod || firstSent[frame] - firstSent[1] < (frame - 1) * 45ms;
    EXPECT_TRUE(aheadOfSlowerPeriod) << "frame 19 came " << (firstSent[19] - firstSent[1]) / 1ms
                                     << " ms after frame 1";

    EXPECT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }));
}

TEST_F(SequenceTest, OpensAtTheFrameOrSecondAskedFor) {
    // The open waits up to a period for the frame it shows: a long one gives
    // a loaded machine room, and costs nothing when the frame comes at once.
    writeSequence("long.fseq", 100, 250);
    sequence = new Sequence();
    struct Case {
        int startFrame;
        int startSecond;
        int shown;
    };
    // A start second (4 frames each here) overrides the start frame.
    for (const Case& c : { Case{ 0, -1, 0 }, Case{ 5, -1, 5 }, Case{ 5, 0, 0 }, Case{ 0, 1, 4 }, Case{ 3, 2, 8 } }) {
        SCOPED_TRACE("frame " + std::to_string(c.startFrame) + ", second " + std::to_string(c.startSecond));
        ASSERT_EQ(sequence->OpenSequenceFile("long.fseq", c.startFrame, c.startSecond), 1);
        EXPECT_EQ(shownFrame(), c.shown);
        EXPECT_EQ(int(channelOutputFrame), c.shown);
        // Asking again while it waits to start changes nothing.
        EXPECT_EQ(sequence->OpenSequenceFile("long.fseq", 60, -1), 1);
        EXPECT_EQ(shownFrame(), c.shown);
        sequence->CloseSequenceFile();
    }
}

TEST_F(SequenceTest, AFileWithoutAStepTimePlaysAtTwentyFramesASecond) {
    writeSequence("nostep.fseq", 40, 0);
    sequence = new Sequence();
    ASSERT_EQ(sequence->OpenSequenceFile("nostep.fseq", 0, 1), 1);
    EXPECT_EQ(int(channelOutputFrame), 20);
    EXPECT_EQ(GetChannelOutputRefreshRate(), 20.0f);
    EXPECT_EQ(LightDelay, 50000);
    EXPECT_EQ(sequence->seqMSDuration, 2000);
}

TEST_F(SequenceTest, RemoteFollowingOpensStartsAndSeeks) {
    writeSequence("follow.fseq", 200, 40);
    sequence = new Sequence();
    sequence->StartSequence("follow.fseq", 120);
    EXPECT_TRUE(sequence->IsSequenceRunning("follow.fseq"));
    ASSERT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) >= 120; }));
}

TEST_F(SequenceTest, PausesStepsForwardAndBackBeyondWhatIsKept) {
    // A long period leaves the reader time for every frame read again.
    writeSequence("steps.fseq", 200, 100);
    sequence = new Sequence();
    play("steps.fseq", 32);
    int paused = pause();
    ASSERT_GE(paused, 32);
    EXPECT_TRUE(sequence->SequenceIsPaused());
    // Paused, the same frame keeps going out.
    size_t before = recorder->count();
    ASSERT_TRUE(recorder->waitFor([&](const auto& sent) { return sent.size() >= before + 3; }));
    EXPECT_EQ(frameOf(recorder->last().channels), paused);

    step(false, paused + 1);
    step(true, paused);
    step(true, paused - 1);
    // 21 played frames are kept; further back they are read again.
    for (int back = 2; back <= 30; back++)
        step(true, paused - back);
    step(false, paused - 29);

    sequence->ToggleSequencePause();
    EXPECT_TRUE(recorder->waitFor([&](const auto& sent) { return frameOf(sent.back().channels) >= paused; }));
}

TEST_F(SequenceTest, SeeksForwardAndBackAlsoAfterTheWholeFileWasRead) {
    // 40 frames fit the read-ahead: the reader has reached the end at once.
    writeSequence("seek.fseq", 40, 100);
    sequence = new Sequence();
    play("seek.fseq", 15);
    int paused = pause();
    sequence->SeekSequenceFile(paused + 10);
    step(false, paused + 10);
    sequence->SeekSequenceFile(2);
    step(false, 2);
    EXPECT_TRUE(sequence->IsSequenceRunning());
    sequence->SeekSequenceFile(30);
    step(false, 30);

    sequence->ToggleSequencePause();
    EXPECT_TRUE(eventually([] { return !sequence->IsSequenceRunning(); }));
    EXPECT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) == BLANK; }));
    std::vector<int> tail = distinctFrames(recorder->sent());
    tail.erase(tail.begin(), std::find(tail.begin(), tail.end(), 30));
    EXPECT_EQ(tail, (std::vector<int>{ 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, BLANK }));

    sequence->SeekSequenceFile(5);
    EXPECT_EQ(logged("No sequence is running"), 1);
}

TEST_F(SequenceTest, StoppingMidSequenceBlanksTheOutputs) {
    writeSequence("stop.fseq", 200, 40);
    sequence = new Sequence();
    play("stop.fseq", 5);
    sequence->CloseSequenceFile();
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) == BLANK; }));
    EXPECT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }));
}

TEST_F(SequenceTest, NamesOutsideTheSequencesFolderAndFilesThatCannotBePlayedAreRefused) {
    // A long period: the open waits up to one for the first frame.
    writeSequence("sub/ok.fseq", 10, 250);
    writeSequence("../outside.fseq", 10, 50);
    std::string absolute = getNRPMediaDir("/sequences/sub/ok.fseq");
    ASSERT_EQ(mkfifo(getNRPMediaDir("/sequences/fifo.fseq").c_str(), 0600), 0);
    std::ofstream(getNRPMediaDir("/sequences/text.fseq")) << "not a sequence";
    sequence = new Sequence();

    struct Case {
        std::string name;
        std::string logged;
    };
    const std::string refused = "Refusing sequence ";
    const Case cases[] = {
        { "", "Empty Sequence Filename!" },
        { "../outside.fseq", refused },
        { "sub/../../outside.fseq", refused },
        { "..", refused },
        { absolute, refused },
        { "fifo.fseq", "Sequence file " + getNRPMediaDir("/sequences/fifo.fseq") + " is not a regular file" },
        { "missing.fseq", "Sequence file " + getNRPMediaDir("/sequences/missing.fseq") + " does not exist" },
        { "text.fseq", "Error opening sequence file: " + getNRPMediaDir("/sequences/text.fseq") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = logged(c.logged);
        EXPECT_EQ(sequence->OpenSequenceFile(c.name), 0);
        EXPECT_EQ(logged(c.logged), before + 1);
        EXPECT_EQ(sequence->seqStarting, 0);
        EXPECT_FALSE(sequence->IsSequenceRunning());
    }
    EXPECT_EQ(sequence->OpenSequenceFile("sub/ok.fseq"), 1);
    EXPECT_EQ(shownFrame(), 0);
}

TEST_F(SequenceTest, BridgeDataIsLaidOverThePausedFrameUntilItExpires) {
    writeSequence("bridge.fseq", 200, 40);
    sequence = new Sequence();
    play("bridge.fseq", 5);
    int paused = pause();
    std::vector<uint8_t> bridge(10, 0xAA);
    // Two seconds, so that a starved frame clock still sends it before it expires.
    sequence->SetBridgeData(bridge.data(), 20, 10, uint64_t(GetTimeMS()) + 2000);
    std::vector<uint8_t> expected = fseqtest::frameBytes(uint32_t(paused), CHANNELS);
    std::fill(expected.begin() + 20, expected.begin() + 30, 0xAA);
    EXPECT_TRUE(recorder->waitFor([&](const auto& sent) { return sent.back().channels == expected; }));
    EXPECT_TRUE(recorder->waitFor([&](const auto& sent) { return frameOf(sent.back().channels) == paused; }));
    EXPECT_EQ(sequence->hasBridgeData(), 0);
}

TEST_F(SequenceTest, BridgeRangesJoinExpireAndOutliveBlankingWithoutClear) {
    uint64_t later = uint64_t(GetTimeMS()) + 60000;
    uint64_t past = uint64_t(GetTimeMS()) - 1;
    auto bytes = [](size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); };
    struct Range {
        int start;
        std::vector<uint8_t> data;
        uint64_t expiry;
    };
    struct Case {
        const char* what;
        std::vector<Range> ranges;
        // channel -> value after composing over a buffer of 0x55
        std::vector<std::pair<int, uint8_t>> expected;
    };
    const Case cases[] = {
        { "a range inside another",
          { { 0, bytes(3000, 0x11), later }, { 100, bytes(50, 0x22), later } },
          { { 0, 0x11 }, { 120, 0x22 }, { 2999, 0x11 }, { 3000, 0x55 } } },
        { "touching ranges",
          { { 0, bytes(100, 0x11), later }, { 100, bytes(100, 0x22), later } },
          { { 99, 0x11 }, { 100, 0x22 }, { 199, 0x22 }, { 200, 0x55 } } },
        { "a gap between two ranges is left alone",
          { { 0, bytes(100, 0x11), later }, { 150, bytes(10, 0x22), later } },
          { { 99, 0x11 }, { 100, 0x55 }, { 149, 0x55 }, { 150, 0x22 }, { 160, 0x55 } } },
        { "an expired range is not laid in",
          { { 0, bytes(100, 0x11), past }, { 200, bytes(10, 0x22), later } },
          { { 0, 0x55 }, { 99, 0x55 }, { 200, 0x22 } } },
        { "only the lengths still valid at a start count",
          { { 0, bytes(100, 0x11), past }, { 0, bytes(50, 0x22), later } },
          { { 49, 0x22 }, { 50, 0x55 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sequence composer;
        for (const Range& range : c.ranges)
            composer.SetBridgeData(range.data.data(), range.start, int(range.data.size()), range.expiry);
        memset(composer.channelData(), 0x55, 4000);
        composer.ProcessSequenceData(0, 0);
        for (const auto& [channel, value] : c.expected)
            EXPECT_EQ(uint8_t(composer.channelData()[channel]), value) << "channel " << channel;
        EXPECT_EQ(composer.hasBridgeData(), 1);
    }

    Sequence composer;
    std::vector<uint8_t> data = bytes(10, 0x33);
    composer.SetBridgeData(data.data(), 10, 10, past);
    EXPECT_EQ(composer.hasBridgeData(), 1) << "expired lengths count until a composition drops them";
    composer.ProcessSequenceData(0, 0);
    EXPECT_EQ(composer.hasBridgeData(), 0);

    // Blanking zeroes only the outputs' channels (0-63) and, without clear,
    // keeps the bridge data, which comes back with the next composition.
    composer.SetBridgeData(data.data(), 10, 10, later);
    memset(composer.channelData(), 0x55, 4000);
    composer.BlankSequenceData(false);
    EXPECT_FALSE(composer.isFrameComposed());
    composer.ProcessSequenceData(0, 0);
    EXPECT_EQ(uint8_t(composer.channelData()[9]), 0);
    EXPECT_EQ(uint8_t(composer.channelData()[10]), 0x33);
    EXPECT_EQ(uint8_t(composer.channelData()[64]), 0x55);
    composer.BlankSequenceData(true);
    EXPECT_EQ(composer.hasBridgeData(), 0);
    composer.ProcessSequenceData(0, 0);
    EXPECT_EQ(uint8_t(composer.channelData()[10]), 0);
}

TEST_F(SequenceTest, BridgeDataGivesWayToARunningSequenceWhenSoSet) {
    SetSetting("bridgeDataPriority", "Prioritize Sequence");
    writeSequence("first.fseq", 200, 40);
    sequence = new Sequence();
    play("first.fseq");
    uint8_t value = 0xAA;
    uint64_t later = uint64_t(GetTimeMS()) + 60000;
    sequence->SetBridgeData(&value, 0, 1, later);
    EXPECT_EQ(sequence->hasBridgeData(), 0);
    sequence->CloseSequenceFile();
    sequence->SetBridgeData(&value, 0, 1, later);
    EXPECT_EQ(sequence->hasBridgeData(), 1);
}

TEST_F(SequenceTest, ThePresetControlChannelTriggersOnceForEachNewValue) {
    SetSetting("PresetControlChannel", 40);
    Sequence composer;
    // Each blank makes the buffer a new frame to compose.
    auto composeNewFrame = [&](uint8_t value, int checkControlChannel = 1) {
        composer.BlankSequenceData(false);
        composer.channelData()[39] = char(value);
        composer.ProcessSequenceData(0, checkControlChannel);
    };
    for (uint8_t value : { 5, 5, 0, 5 })
        composeNewFrame(value);
    EXPECT_EQ(logged("Preset control channel 40 is 5: triggering that preset slot"), 2);

    composeNewFrame(7, 0);
    EXPECT_EQ(logged("Preset control channel 40 is 7"), 0) << "not asked to look";
    composeNewFrame(7);
    EXPECT_EQ(logged("Preset control channel 40 is 7"), 1);
    // The same frame composed again does not look.
    composer.channelData()[39] = 9;
    composer.ProcessSequenceData(0, 1);
    EXPECT_EQ(logged("Preset control channel 40 is 9"), 0);
}

TEST_F(SequenceTest, IdleReadsBlankAtOnceInPlayerModeAndFromTheSeventhInRemoteMode) {
    struct Case {
        const char* what;
        int mode;
        const char* blankBetween;
        int readsLeftAlone;
    };
    const Case cases[] = {
        { "player", PLAYER_MODE, "0", 0 },
        { "remote", REMOTE_MODE, "0", 6 },
        { "remote, blanking between sequences", REMOTE_MODE, "1", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.mode = c.mode;
        SetSetting("blankBetweenSequences", c.blankBetween);
        Sequence reader;
        memset(reader.channelData(), 0x55, 100);
        for (int read = 0; read < c.readsLeftAlone; read++)
            reader.ReadSequenceData(false);
        EXPECT_EQ(uint8_t(reader.channelData()[0]), 0x55);
        reader.ReadSequenceData(false);
        EXPECT_EQ(uint8_t(reader.channelData()[0]), 0);
        EXPECT_EQ(uint8_t(reader.channelData()[63]), 0);
        EXPECT_EQ(uint8_t(reader.channelData()[64]), 0x55) << "no output uses channel 65";
    }
}

TEST_F(SequenceTest, BlankingWithoutTheThreadSendsOneComposedBlankFrame) {
    sequence = new Sequence();
    fill(0x55);
    int prepared = recorder->prepared;
    sequence->SendBlankingData();
    ASSERT_EQ(recorder->count(), 1u);
    EXPECT_EQ(frameOf(recorder->last().channels), BLANK);
    EXPECT_EQ(recorder->prepared, prepared + 1);
    EXPECT_FALSE(ChannelOutputThreadIsRunning());
}

TEST_F(SequenceTest, MediaPositionChecksEveryTwentyFramesAndStepsTowardsItsFrame) {
    writeSequence("media.fseq", 200, 50);
    sequence = new Sequence();
    play("media.fseq", 15);
    // The next check's time lives on for the process, from whatever media
    // an earlier test followed: a check at 4 s, then one jumping back to half
    // a second before the start, put it back at 0.5 s, as a fresh process
    // has it. Unlogged, at the level the output logger still has; the frames
    // they skip are taken while playing, and the pause below says where.
    CalculateNewChannelOutputDelay(4.0f);
    CalculateNewChannelOutputDelay(-0.5f);
    FrameSkip = 0;
    int frame = pause();
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    const char* const check = "Media Position: ";
    LightDelay = 50000;

    CalculateNewChannelOutputDelay(0.3f);
    EXPECT_FLOAT_EQ(float(mediaElapsedSeconds), 0.3f);
    EXPECT_EQ(logged(check), 0) << "the first check comes once 0.5 s have passed";

    // The media is at the frame in the buffer now; that frame goes out at the
    // next tick, by when the media has moved on (up to a frame): the period
    // shortens by up to half of that, and its pace by half a percent a frame.
    // A starved thread can be past that tick already, leaving nothing to steer
    // by: the check is then made again just after the thread's next send,
    // after a jump back that checks at once.
    CalculateNewChannelOutputDelay(frame / 20.0f);
    EXPECT_EQ(logged(check), 1);
    for (int attempt = 0; LightDelay == 50000 && attempt < 20; attempt++) {
        size_t sends = recorder->count();
        ASSERT_TRUE(recorder->waitFor([&](const auto& sent) { return sent.size() > sends; }));
        CalculateNewChannelOutputDelay(frame / 20.0f - 2.5f);
        FrameSkip = 0;
        LightDelay = 50000;
        CalculateNewChannelOutputDelay(frame / 20.0f);
    }
    EXPECT_LT(LightDelay, 50000) << "the frame is steered to when it is read, not to when it is sent";
    EXPECT_GE(LightDelay, 48500);
    int checks = logged(check);

    // Without the thread no frame waits to be sent: the differences are exact.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    CalculateNewChannelOutputDelay(frame / 20.0f - 1.5f);
    EXPECT_EQ(logged(check), checks + 1) << "a jump back of 2 s or more checks at once";
    FrameSkip = 0;
    LightDelay = 50000;

    // 3.2 frames ahead of this player (the jump back started the pace
    // afresh): the period shortens so that half of that is made up over the
    // twenty frames to the next check (4,000 µs), and the pace follows by
    // 1.6 % (800 µs).
    float position = (frame + 3) / 20.0f + 0.01f;
    CalculateNewChannelOutputDelay(position);
    EXPECT_EQ(logged(check), checks + 2);
    EXPECT_EQ(LightDelay, 45200);

    CalculateNewChannelOutputDelay(position + 0.5f);
    EXPECT_EQ(logged(check), checks + 2) << "the next check is twenty frames later";
    CalculateNewChannelOutputDelay(position + 1.05f);
    EXPECT_EQ(logged(check), checks + 3);
    EXPECT_EQ(LightDelay, 50000) << "far behind: the frames are skipped at the base period";
    EXPECT_GT(FrameSkip, 4);

    CalculateNewChannelOutputDelay(position - 1.0f);
    EXPECT_EQ(logged(check), checks + 4) << "a jump back of 2 s or more checks at once";
}

// ---- Frames held within the byte budget ----

// A reader slower than the frame rate, as on a loaded player: the show drops
// frames and keeps to its clock, rather than throwing away every frame read
// because the position moved on while it was read.
TEST_F(SequenceTest, AReaderSlowerThanTheFrameRateDropsFramesButKeepsShowingThem) {
    writeSequence("slow.fseq", 200, 20);
    sequence = new Sequence();
    // From frame 3 on every frame takes three periods to read.
    sequence->beforeFetch = [](uint32_t frame) {
        if (frame >= 3)
            std::this_thread::sleep_for(60ms);
    };
    ASSERT_EQ(sequence->OpenSequenceFile("slow.fseq"), 1);
    sequence->StartSequence();
    ASSERT_TRUE(recorder->waitFor(
        [](const auto& sent) { return !sent.empty() && frameOf(sent.back().channels) >= 60; }, 30s))
        << "the show stopped at frame " << frameOf(recorder->last().channels);
    std::vector<int> shown = distinctFrames(recorder->sent());
    shown.erase(std::remove(shown.begin(), shown.end(), BLANK), shown.end());
    ASSERT_FALSE(shown.empty());
    // Onwards only, each frame once: whatever was read late was shown, or
    // dropped when a newer one was there.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
    sequence->CloseSequenceFile();
}

// The first frames of a show are read before its clock starts: a slow start
// (the first block loading) delays the start, and then every frame from the
// first goes out in order.
TEST_F(SequenceTest, TheFirstFramesAreReadAheadBeforeTheClockStarts) {
    writeSequence("start.fseq", 60, 20);
    sequence = new Sequence();
    sequence->beforeFetch = [](uint32_t frame) {
        if (frame < 5)
            std::this_thread::sleep_for(100ms);
    };
    ASSERT_EQ(sequence->OpenSequenceFile("start.fseq"), 1);
    EXPECT_EQ(shownFrame(), 0) << "the first frame is in the buffer before the start";
    sequence->StartSequence();
    ASSERT_TRUE(eventually([] { return !sequence->IsSequenceRunning(); }, 30s));
    ASSERT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) == BLANK; }));
    std::vector<int> shown = distinctFrames(recorder->sent());
    std::vector<int> expected;
    for (int frame = 0; frame < 60; frame++)
        expected.push_back(frame);
    expected.push_back(BLANK);
    EXPECT_EQ(shown, expected);
}

TEST(SequenceFrameBudgetTest, OrdinaryFramesKeepTheFullCountsAndLargeOnesTheBudget) {
    using Held = Sequence::HeldFrames;
    const uint64_t budget = Sequence::FRAME_BUDGET_BYTES;
    struct Case {
        const char* what;
        uint64_t frameBytes;
        Held held;
    };
    const Case cases[] = {
        { "no channels read", 0, { 40, 21 } },
        { "one universe", 512, { 40, 21 } },
        { "800 universes", 409600, { 40, 21 } },
        { "a million channels", 1000000, { 16, 8 } },
        { "the whole channel buffer", NRPD_MAX_CHANNELS, { 5, 3 } },
        { "more than any budget", UINT32_MAX, { 5, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Held held = Sequence::heldFrames(c.frameBytes, budget);
        EXPECT_EQ(held, c.held) << held.readAhead << " read ahead, " << held.history << " kept";
        if (held.readAhead > 5 && held.history > 3) {
            EXPECT_LE((held.readAhead + held.history) * c.frameBytes, budget);
        }
    }
}

// A budget no frame fits: the read-ahead holds 5 frames and the history 3,
// as with the largest frames, while the test files stay small.
constexpr uint64_t FLOOR_BUDGET = 1;

// Target and last read frame of the read-ahead restarting for a seek to `target`.
std::pair<int, int> seekRestart(const std::vector<std::string>& messages, int target) {
    std::string prefix = "Seeking to " + std::to_string(target) + ".";
    for (const std::string& message : messages) {
        int seekTo = 0;
        int lastRead = 0;
        if (message.rfind(prefix, 0) == 0 && sscanf(message.c_str(), "Seeking to %d.   Last read is %d", &seekTo,
                                                     &lastRead) == 2)
            return { seekTo, lastRead };
    }
    return { -1, -1 };
}

TEST_F(SequenceTest, AtTheBudgetsFloorASequencePlaysWholeEachTimeItIsPlayed) {
    writeSequence("loop.fseq", 30, 50);
    sequence = new Sequence(FLOOR_BUDGET);
    std::vector<int> expected;
    for (int frame = 0; frame < 30; frame++)
        expected.push_back(frame);
    expected.push_back(BLANK);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t before = recorder->count();
        ASSERT_EQ(sequence->OpenSequenceFile("loop.fseq"), 1);
        sequence->StartSequence();
        ASSERT_TRUE(eventually([] { return !sequence->IsSequenceRunning(); }));
        ASSERT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) == BLANK; }));
        auto sent = recorder->sent();
        sent.erase(sent.begin(), sent.begin() + std::ptrdiff_t(before));
        std::vector<int> shown = distinctFrames(sent);
        // The last round's blank frame may still be going out as this one starts.
        if (!shown.empty() && shown.front() == BLANK)
            shown.erase(shown.begin());
        // A loaded machine may drop a frame that came too late; the rest of
        // the file plays in order, to its last frame and the blank after it.
        ASSERT_GE(shown.size(), 2u);
        ASSERT_TRUE(std::is_sorted(shown.begin(), shown.end() - 1)) << testing::PrintToString(shown);
        EXPECT_TRUE(std::includes(expected.begin(), expected.end() - 1, shown.begin(), shown.end() - 1))
            << testing::PrintToString(shown);
        EXPECT_GE(shown.size(), expected.size() * 3 / 4) << testing::PrintToString(shown);
        EXPECT_EQ(shown.back(), BLANK);
        EXPECT_EQ(shown[shown.size() - 2], 29);
    }
}

TEST_F(SequenceTest, AtTheBudgetsFloorPauseStepsAndSeeksShowTheFramesAskedFor) {
    // A long period leaves the reader time for every frame read again.
    writeSequence("floor.fseq", 200, 100);
    sequence = new Sequence(FLOOR_BUDGET);
    play("floor.fseq", 30);
    int paused = pause();
    ASSERT_GE(paused, 30);

    step(false, paused + 1);
    // Three played frames are kept; further back they are read again.
    for (int back = 0; back <= 8; back++)
        step(true, paused - back);
    step(false, paused - 7);

    // Past the five read ahead, to the next one, behind the three kept, to
    // the start and near the end.
    for (int target : { paused + 20, paused + 21, paused - 20, 0, 190 }) {
        sequence->SeekSequenceFile(target);
        step(false, target);
    }
    sequence->ToggleSequencePause();
    EXPECT_TRUE(eventually([] { return !sequence->IsSequenceRunning(); }));
    ASSERT_TRUE(recorder->waitFor([](const auto& sent) { return frameOf(sent.back().channels) == BLANK; }));
    std::vector<int> tail = distinctFrames(recorder->sent());
    tail.erase(tail.begin(), std::find(tail.begin(), tail.end(), 190));
    EXPECT_EQ(tail, (std::vector<int>{ 190, 191, 192, 193, 194, 195, 196, 197, 198, 199, BLANK }));
}

TEST_F(SequenceTest, AtTheBudgetsFloorNoMoreFramesAreReadAheadOrKept) {
    writeSequence("held.fseq", 200, 100);
    sequence = new Sequence(FLOOR_BUDGET);
    play("held.fseq", 30);
    int paused = pause();

    // While paused the reader fills the read-ahead and waits. A skip of four
    // frames, as a player following its master makes, finds its frame there.
    sequence->SeekSequenceFile(paused + 5);
    EXPECT_EQ(seekRestart(LogMessages(), paused + 5).first, -1) << "the frame was not read ahead";
    // The read-ahead then ends five frames on, so a frame ten on is read anew.
    sequence->SeekSequenceFile(paused + 10);
    auto [target, lastRead] = seekRestart(LogMessages(), paused + 10);
    ASSERT_EQ(target, paused + 10) << "the frame was read ahead already";
    EXPECT_GE(lastRead, paused + 5);
    EXPECT_LE(lastRead, paused + 9);
    step(false, paused + 10);

    // Of the frames played only the last three are kept: two steps back find
    // theirs, the third reads its frame again.
    sequence->ToggleSequencePause();
    ASSERT_TRUE(recorder->waitFor([&](const auto& sent) { return frameOf(sent.back().channels) >= paused + 16; }));
    paused = pause();
    const std::string readAgain = "Stepping back to frame ";
    for (int back = 1; back <= 3; back++) {
        step(true, paused - back);
        EXPECT_EQ(logged(readAgain), back < 3 ? 0 : 1) << back << " back";
    }
    EXPECT_EQ(logged(readAgain + std::to_string(paused - 3) + ","), 1);
}

} // namespace
