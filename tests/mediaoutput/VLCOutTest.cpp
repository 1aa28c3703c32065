// The libvlc output against real libvlc players that play into a raw file
// at real pace: what comes out, the status it reports, the rate it follows a
// master with, the volume adjustment, its log lines and its display.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <vlc/vlc.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <set>
#include <cmath>
#include <memory>
#include <thread>

#include "mediaoutput/VLCOut.h"
#include "Sequence.h"
#include "common.h"
#include "settings.h"
#include "support/TestAudio.h"
#include "support/TestFiles.h"
#include "support/TestMedia.h"
#include "support/TestMountNamespace.h"

namespace {
using Clock = std::chrono::steady_clock;

class VLCOutputTest : public LoggedTest {
protected:
    static void SetUpTestSuite() {
        files = new ScratchDirectory("nrptest.vlc.");
        VLCOutputFile();
        // Playing positions pace the channel output through the sequence.
        sequence = new Sequence();
    }
    static void TearDownTestSuite() {
        delete sequence;
        sequence = nullptr;
        delete files;
        files = nullptr;
    }

    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_FALSE(files->path().empty());
    }
    void TearDown() override {
        SetSetting("remoteIgnoreSync", 0);
        NRPLogger::INSTANCE.SetLevel("MediaOut", LOG_LEVEL_INFO);
        LoggedTest::TearDown();
    }

    // A noise WAV of `seconds`, made once per name.
    static std::string Source(const std::string& name, double seconds, std::vector<int16_t>* samples = nullptr) {
        std::vector<int16_t> noise = NoiseSamples(static_cast<size_t>(seconds * TEST_AUDIO_RATE));
        std::string path = files->path(name);
        if (!FileExists(path))
            WriteWav(path, noise);
        if (samples)
            *samples = std::move(noise);
        return path;
    }

    static std::vector<int16_t> Output() { return ReadRawSamples(VLCOutputFile()); }

    // Processes the output as the main loop does until it stops playing;
    // false when it still played at the deadline.
    static bool PlayToEnd(VLCOutput& output, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto until = Clock::now() + deadline;
        while (output.Process()) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    static ScratchDirectory* files;
    MediaOutputStatus status;
};
ScratchDirectory* VLCOutputTest::files = nullptr;

TEST_F(VLCOutputTest, PlaysTheSourceSampleForSampleAndGoesIdleAtTheEnd) {
    std::vector<int16_t> source;
    std::string path = Source("two.wav", 2.0, &source);
    {
        VLCOutput output(path, &status, "--Disabled--");
        ASSERT_TRUE(output.Start(0));
        EXPECT_TRUE(output.IsPlaying());
        ASSERT_TRUE(PlayToEnd(output));
        EXPECT_EQ(status.status, MEDIAOUTPUTSTATUS_IDLE);
        EXPECT_FALSE(output.IsPlaying());
        EXPECT_NEAR(status.mediaSeconds, 2.0, 0.01);
        EXPECT_EQ(status.secondsRemaining, 0);
        EXPECT_EQ(status.subSecondsRemaining, 0);
    }
    std::vector<int16_t> out = Output();
    long at = FindSamples(out, source.data(), 256);
    ASSERT_GE(at, 0) << "the start of the source is not in " << out.size() << " output samples";
    ASSERT_GE(out.size(), at + source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), out.begin() + at));
}

TEST_F(VLCOutputTest, StartAtThirtySecondsBeginsWithTheSourceAtThirtySeconds) {
    std::vector<int16_t> source;
    std::string path = Source("thirtytwo.wav", 32.0, &source);
    {
        VLCOutput output(path, &status, "--Disabled--");
        ASSERT_TRUE(output.Start(30000));
        // Opening and buffering at the start time are not the end of the media.
        auto until = Clock::now() + std::chrono::seconds(30);
        while (status.mediaSeconds < 30.2f && Clock::now() < until) {
            ASSERT_TRUE(output.Process()) << "ended at " << status.mediaSeconds << " s";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(output.IsPlaying());
        ASSERT_TRUE(PlayToEnd(output));
    }
    std::vector<int16_t> out = Output();
    const size_t thirty = 30 * TEST_AUDIO_RATE;
    long at = FindSamples(out, source.data() + thirty, 256);
    ASSERT_GE(at, 0) << "the source at 30 s is not in " << out.size() << " output samples";
    ASSERT_GE(out.size(), at + source.size() - thirty);
    EXPECT_TRUE(std::equal(source.begin() + thirty, source.end(), out.begin() + at));
    // libvlc 3 may let its first demuxed block out before it takes the
    // start time when its threads are starved; at most that block of the
    // first 30 s is heard.
    long before = std::count_if(out.begin(), out.begin() + at, [](int16_t s) { return s != 0; });
    EXPECT_LT(before, TEST_AUDIO_RATE / 4) << before << " samples played before the start time";
}

TEST_F(VLCOutputTest, RestartPlaysFromTheStartAgain) {
    std::vector<int16_t> source;
    std::string path = Source("three.wav", 3.0, &source);
    {
        VLCOutput output(path, &status, "--Disabled--");
        ASSERT_TRUE(output.Start(2000));
        ASSERT_TRUE(PlayToEnd(output));
        ASSERT_TRUE(output.Restart());
        EXPECT_TRUE(output.IsPlaying());
        ASSERT_TRUE(PlayToEnd(output));
    }
    std::vector<int16_t> out = Output();
    long at = FindSamples(out, source.data(), 256);
    ASSERT_GE(at, 0) << "the start of the source was not played after the restart";
    ASSERT_GE(out.size(), at + source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), out.begin() + at));
}

TEST_F(VLCOutputTest, StatusCountsFromTheLength) {
    std::string path = Source("long.wav", 65.5);
    VLCOutput output(path, &status, "--Disabled--");
    ASSERT_TRUE(output.Start(0));
    auto until = Clock::now() + std::chrono::seconds(30);
    while (status.mediaSeconds < 0.5f && Clock::now() < until) {
        ASSERT_TRUE(output.Process());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(status.mediaSeconds, 0.5f);
    EXPECT_EQ(status.minutesTotal, 1);
    EXPECT_EQ(status.secondsTotal, 5);
    EXPECT_EQ(status.secondsElapsed, static_cast<int>(status.mediaSeconds));
    int remainingMs = status.secondsRemaining * 1000 + status.subSecondsRemaining * 10;
    int elapsedMs = status.secondsElapsed * 1000 + status.subSecondsElapsed * 10;
    EXPECT_NEAR(remainingMs + elapsedMs, 65500, 20);
    EXPECT_TRUE(output.Stop());
    EXPECT_EQ(status.status, MEDIAOUTPUTSTATUS_IDLE);
    EXPECT_FALSE(output.Start(0)) << "a stopped output has no player left to start";
}

TEST_F(VLCOutputTest, HdmiVideoPlaysItsPicturesToTheEnd) {
    std::string path = files->path("film.mp4");
    ASSERT_TRUE(makeMedia(path, "-f lavfi -i testsrc=s=64x32:r=25:d=2 -c:v mpeg4"));
    VLCOutput output(path, &status, "--HDMI--");
    ASSERT_TRUE(output.Start(0));
    unsigned width = 0, height = 0;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (output.Process() && Clock::now() < until) {
        if (width == 0)
            libvlc_video_get_size(output.MediaPlayer(), 0, &width, &height);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status.status, MEDIAOUTPUTSTATUS_IDLE);
    EXPECT_NEAR(status.mediaSeconds, 2.0, 0.1);
    EXPECT_EQ(width, 64u) << "no picture reached the video output";
    EXPECT_EQ(height, 32u);
}

// libvlc 3 moves its time on in steps of about 250 ms; the position the
// master is followed by must move with the clock in between, or the dead
// band of the rate following chases those steps.
TEST_F(VLCOutputTest, PositionMovesWithTheClockBetweenLibvlcReports) {
    std::string path = Source("three.wav", 3.0);
    // A loaded machine can stall libvlc's audio output for a moment, which
    // the clock does not share: such a play is measured again, three plays
    // at most. A position that moves only in libvlc's steps fails every one.
    std::vector<std::string> failed;
    for (int play = 0; play < 3; play++) {
        VLCOutput output(path, &status, "--Disabled--");
        ASSERT_TRUE(output.Start(0));
        auto until = Clock::now() + std::chrono::seconds(30);
        while (status.mediaSeconds < 0.5f && Clock::now() < until) {
            ASSERT_TRUE(output.Process());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(status.mediaSeconds, 0.5f);
        std::vector<double> ahead; // media position minus clock, seconds
        std::set<float> positions;
        auto start = Clock::now();
        while (status.mediaSeconds < 2.5f && output.Process()) {
            double clock = std::chrono::duration<double>(Clock::now() - start).count();
            ahead.push_back(status.mediaSeconds - clock);
            positions.insert(status.mediaSeconds);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(ahead.size(), 20u);
        auto [low, high] = std::minmax_element(ahead.begin(), ahead.end());
        if (*high - *low < 0.06 && positions.size() > ahead.size() / 2)
            return;
        failed.push_back("the position strays from the clock by " + std::to_string(int((*high - *low) * 1000)) +
                         " ms and takes " + std::to_string(positions.size()) + " values in " +
                         std::to_string(ahead.size()) + " readings");
    }
    ADD_FAILURE() << testing::PrintToString(failed);
}

// One step of following the master: positions in, the rate libvlc then
// plays at out.
struct Follow {
    float master;
    float local;
    float rate;
};

struct FollowCase {
    const char* what;
    std::vector<Follow> steps;
    const char* logged = nullptr; // a line the last step writes
};

TEST_F(VLCOutputTest, FollowingTheMasterChangesTheRate) {
    std::string path = Source("twominutes.wav", 120.0);
    std::vector<Follow> toHalf;
    // Alternating goals of 20 steps and 1 step wear the rate down, 2 % at a
    // time, until the lower bound holds it.
    for (int i = 0; i < 60; ++i) {
        toHalf.push_back({ 4.0f, 5.0f, -1.0f });
        toHalf.push_back({ 4.96f, 5.0f, -1.0f });
    }
    toHalf.push_back({ 4.0f, 5.0f, 0.5f });
    const FollowCase cases[] = {
        { "250 ms ahead past 10 s slows by three steps, then holds",
          { { 12.0f, 12.25f, 0.941f }, { 12.0f, 12.25f, 0.941f } } },
        { "20 ms ahead at a lowered rate returns to normal",
          { { 5.0f, 5.1f, 0.960f }, { 5.0f, 5.02f, 1.0f } },
          "Very close, use normal rate" },
        { "1 s ahead below 10 s slows by twenty steps", { { 4.0f, 5.0f, 0.668f } } },
        { "1 s behind below 10 s speeds up by twenty steps", { { 5.0f, 4.0f, 1.486f } } },
        { "behind after being ahead resets to normal",
          { { 12.0f, 12.25f, 0.941f }, { 12.25f, 12.0f, 1.0f } },
          "Flipped, reset speed to normal" },
        { "up to 29 ms either way at normal rate changes nothing",
          { { 12.0f, 12.025f, 1.0f }, { 12.02f, 12.0f, 1.0f }, { 12.0f, 12.029f, 1.0f } } },
        { "a small difference after being level may be a transient",
          { { 5.0f, 5.1f, 0.960f }, { 5.0f, 5.0f, 1.0f }, { 5.0f, 5.05f, 1.0f } },
          "Very close but could be transient" },
        { "not yet playing", { { 5.0f, 0.0f, 1.0f } }, "Can't adjust speed if not playing yet" },
        { "the rate never drops below half", toHalf },
    };
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetLogFile("");
        std::remove(LogPath().c_str());
        SetLogFile(LogPath().c_str());
        NRPLogger::INSTANCE.SetLevel("MediaOut", LOG_LEVEL_DEBUG);
        VLCOutput output(path, &status, "--Disabled--");
        ASSERT_TRUE(output.Start(0));
        for (const Follow& step : c.steps) {
            status.mediaSeconds = step.local;
            EXPECT_TRUE(output.AdjustSpeed(step.master));
            if (step.rate > 0)
                EXPECT_NEAR(libvlc_media_player_get_rate(output.MediaPlayer()), step.rate, 0.0005)
                    << "master " << step.master << " local " << step.local;
        }
        if (c.logged)
            EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
        output.Stop();
    }
}

TEST_F(VLCOutputTest, FarBehindJumpsToTheMaster) {
    std::string path = Source("twominutes.wav", 120.0);
    VLCOutput output(path, &status, "--Disabled--");
    ASSERT_TRUE(output.Start(0));
    status.mediaSeconds = 85.0f;
    output.AdjustSpeed(100.0f);
    EXPECT_NEAR(libvlc_media_player_get_time(output.MediaPlayer()), 100000, 300);
    EXPECT_FLOAT_EQ(libvlc_media_player_get_rate(output.MediaPlayer()), 1.0f);
    // The difference before the jump is forgotten: 50 ms ahead now counts
    // as a change of side and is acted on at once.
    status.mediaSeconds = 100.05f;
    output.AdjustSpeed(100.0f);
    EXPECT_NEAR(libvlc_media_player_get_rate(output.MediaPlayer()), 0.98f, 0.0005);
}

TEST_F(VLCOutputTest, IgnoringSyncNeverChangesTheRate) {
    SetSetting("remoteIgnoreSync", 1);
    std::string path = Source("twominutes.wav", 120.0);
    VLCOutput output(path, &status, "--Disabled--");
    ASSERT_TRUE(output.Start(0));
    for (Follow step : { Follow{ 12.0f, 12.25f, 1.0f }, Follow{ 4.0f, 5.0f, 1.0f }, Follow{ 100.0f, 85.0f, 1.0f } }) {
        status.mediaSeconds = step.local;
        output.AdjustSpeed(step.master);
        EXPECT_FLOAT_EQ(libvlc_media_player_get_rate(output.MediaPlayer()), 1.0f);
    }
    EXPECT_LT(libvlc_media_player_get_time(output.MediaPlayer()), 50000) << "it jumped";
}

TEST_F(VLCOutputTest, VolumeAdjustmentMovesThePreamp) {
    // The equalizer's bands reach 16 kHz: a source at a lower rate would
    // put some of them past what it can hold.
    std::vector<int16_t> source = NoiseSamples(44100);
    std::string path = files->path("cd.wav");
    ASSERT_TRUE(WriteWav(path, source, 44100));
    auto play = [&](int adjust) {
        {
            VLCOutput output(path, &status, "--Disabled--");
            output.SetVolumeAdjustment(adjust);
            EXPECT_TRUE(output.Start(0));
            EXPECT_TRUE(PlayToEnd(output));
        }
        return Output();
    };
    auto rms = [](const std::vector<int16_t>& samples) {
        double sum = 0;
        for (int16_t s : samples)
            sum += double(s) * s;
        return std::sqrt(sum / std::max<size_t>(samples.size(), 1));
    };
    std::vector<int16_t> plain = play(0);
    long at = FindSamples(plain, source.data(), 256);
    ASSERT_GE(at, 0) << "0 changed the samples";
    // Preset 0's preamp of +12 dB makes up for the equalizer's own 12 dB of
    // headroom; -50 moves it halfway to -20 dB, to -4 dB: 16 dB quieter.
    std::vector<int16_t> quieter = play(-50);
    double dB = 20 * std::log10(rms(quieter) / rms(plain));
    EXPECT_NEAR(dB, -16.0, 1.0);
}

// Writes one libvlc log line as libvlc's log callback hands it over.
void VLCLogLine(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogVLCMessage(level, format, args);
    va_end(args);
}

TEST_F(VLCOutputTest, LibvlcLogLinesAreFilteredAndMapped) {
    struct Case {
        int vlcLevel;
        LogLevel loggerLevel;
        const char* text;
        const char* logged; // the level shown in the line, or null for none
    };
    const Case cases[] = {
        { LIBVLC_DEBUG, LOG_LEVEL_EXCESS, "decoder ready", "[MediaOut]" },
        { LIBVLC_DEBUG, LOG_LEVEL_DEBUG, "decoder ready", nullptr },
        { LIBVLC_NOTICE, LOG_LEVEL_DEBUG, "notice text", "[MediaOut]" },
        { LIBVLC_WARNING, LOG_LEVEL_DEBUG, "warning text", "[MediaOut]" },
        { LIBVLC_WARNING, LOG_LEVEL_INFO, "warning text", nullptr },
        { LIBVLC_ERROR, LOG_LEVEL_WARN, "real failure", "[MediaOut]" },
        { LIBVLC_ERROR, LOG_LEVEL_ERROR, "real failure", nullptr },
        { LIBVLC_ERROR, LOG_LEVEL_EXCESS, "buffer deadlock prevented", nullptr },
        { LIBVLC_ERROR, LOG_LEVEL_EXCESS, "cannot estimate delay: Input/output error", nullptr },
        { LIBVLC_ERROR, LOG_LEVEL_EXCESS,
          "cannot connect to session bus: Unable to autolaunch a dbus-daemon without a $DISPLAY for X11", nullptr },
        { LIBVLC_ERROR, LOG_LEVEL_EXCESS, "kms window error: cannot open /dev/dri/card0", nullptr },
        { LIBVLC_ERROR, LOG_LEVEL_EXCESS, "cannot open /dev/dri/card0", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetLogFile("");
        std::remove(LogPath().c_str());
        SetLogFile(LogPath().c_str());
        NRPLogger::INSTANCE.SetLevel("MediaOut", c.loggerLevel);
        VLCLogLine(c.vlcLevel, "%s", c.text);
        std::vector<std::string> messages = LogMessages();
        if (c.logged) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], c.text);
        } else {
            EXPECT_TRUE(messages.empty()) << LogText();
        }
    }
    // Lines are cut to the buffer of their level, never overrun.
    NRPLogger::INSTANCE.SetLevel("MediaOut", LOG_LEVEL_EXCESS);
    SetLogFile("");
    std::remove(LogPath().c_str());
    SetLogFile(LogPath().c_str());
    std::string longText(2000, 'x');
    VLCLogLine(LIBVLC_ERROR, "%s", longText.c_str());
    VLCLogLine(LIBVLC_DEBUG, "%s", longText.c_str());
    std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 254u);
    EXPECT_EQ(messages[1].size(), 511u);
}

// The desktop marker lives in /etc, which the test cannot touch: a private
// mount namespace lays a writable layer over it.
std::string MountDesktopMarker(const std::string& layers) {
    if (mount("tmpfs", layers.c_str(), "tmpfs", 0, nullptr) != 0)
        return mountFailure("mounting a tmpfs for the /etc layer");
    std::string upper = layers + "/upper", work = layers + "/work";
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return mountFailure("laying a writable layer over /etc");
    mkdir("/etc/nrp", 0755);
    std::ofstream("/etc/nrp/desktop") << "";
    return "";
}

TEST_F(VLCOutputTest, DesktopPlayerGetsTheLocalDisplayWhenItHasNone) {
    ScratchDirectory layers("nrptest.etc.");
    const char* before = getenv("DISPLAY");
    std::string saved = before ? before : "";
    std::string failure = runInPrivateMountNamespace([&] { return MountDesktopMarker(layers.path()); },
                                                     [&] {
                                                         unsetenv("DISPLAY");
                                                         VLCManager first;
                                                         first.SetInstanceArguments({ "--aout=dummy", "--vout=dummy" });
                                                         EXPECT_NE(first.Instance(), nullptr);
                                                         ASSERT_NE(getenv("DISPLAY"), nullptr);
                                                         EXPECT_STREQ(getenv("DISPLAY"), ":0");

                                                         setenv("DISPLAY", ":7", 1);
                                                         VLCManager second;
                                                         second.SetInstanceArguments({ "--aout=dummy", "--vout=dummy" });
                                                         EXPECT_NE(second.Instance(), nullptr);
                                                         EXPECT_STREQ(getenv("DISPLAY"), ":7");
                                                     });
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
    if (failure == "needs root for a private mount namespace")
        GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");
    // Outside the namespace there is no marker: no display is made up.
    unsetenv("DISPLAY");
    VLCManager plain;
    plain.SetInstanceArguments({ "--aout=dummy", "--vout=dummy" });
    EXPECT_NE(plain.Instance(), nullptr);
    EXPECT_EQ(getenv("DISPLAY"), nullptr);
    if (!saved.empty())
        setenv("DISPLAY", saved.c_str(), 1);
}
} // namespace
