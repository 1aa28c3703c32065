// Tests of local playback through FFmpeg and SDL: what the audio device
// plays (SDL's disk driver writes exactly what is queued to a file, in real
// time), the position reported while it plays, video frames drawn into an
// overlay model, and stopping while the output thread draws. Media are made
// with ffmpeg at run time; the tests run from a temporary installation root.

#include "mediaoutput/SDLOut.h"

#include <SDL.h>
#include <gtest/gtest.h>
extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mediaoutput/MediaBackend.h"
#include "overlays/OverlayFixture.h"
#include "settings.h"
#include "support/TestMedia.h"

namespace {

using namespace overlaytest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int STEREO_S16 = 4;

// Two tones that differ per channel and start away from zero, so a swapped
// channel, a shifted byte or a lost start shows.
std::string tone(int rate, const std::string& seconds) {
    return "-f lavfi -i \"aevalsrc=0.5*cos(2*PI*440*t)|0.3*cos(2*PI*660*t):s=" + std::to_string(rate) +
           ":d=" + seconds + "\"";
}

// 64 x 32 frames of one colour each, telling their number: red 6 × N,
// green 255 - 6 × N.
std::string numberedFrames(const std::string& seconds, const std::string& extraFilter = "") {
    return "-f lavfi -i \"color=c=black:s=64x32:r=20:d=" + seconds +
           ",format=rgb24,geq=r='6*N':g='255-6*N':b=128" + extraFilter + "\"";
}

// The part between the silence the device plays before the start and after
// the end, in whole sample frames.
std::vector<uint8_t> withoutSilence(const std::vector<uint8_t>& bytes, size_t frameBytes) {
    auto silent = [&](size_t frame) {
        for (size_t i = 0; i < frameBytes; i++)
            if (bytes[frame * frameBytes + i])
                return false;
        return true;
    };
    size_t frames = bytes.size() / frameBytes;
    size_t first = 0;
    while (first < frames && silent(first))
        first++;
    size_t end = frames;
    while (end > first && silent(end - 1))
        end--;
    return std::vector<uint8_t>(bytes.begin() + long(first * frameBytes), bytes.begin() + long(end * frameBytes));
}

// Empty when the 16-bit samples agree within `tolerance` over the same
// length, else where and how they first differ.
std::string sampleDifference(const std::vector<uint8_t>& played, const std::vector<uint8_t>& expected,
                             int tolerance) {
    if (played.size() != expected.size())
        return "played " + std::to_string(played.size()) + " bytes, expected " + std::to_string(expected.size());
    for (size_t i = 0; i + 1 < played.size(); i += 2) {
        int16_t a, b;
        memcpy(&a, &played[i], 2);
        memcpy(&b, &expected[i], 2);
        if (std::abs(a - b) > tolerance)
            return "byte " + std::to_string(i) + ": played " + std::to_string(a) + ", expected " + std::to_string(b);
    }
    return "";
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t length) {
    from = std::min(from, bytes.size());
    length = std::min(length, bytes.size() - from);
    return std::vector<uint8_t>(bytes.begin() + long(from), bytes.begin() + long(from + length));
}

// The one audio device open in this process: SDL numbers open devices from 1
// up and reports an unknown number as stopped.
SDL_AudioDeviceID openAudioDevice() {
    for (SDL_AudioDeviceID id = 1; id < 16; id++)
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED)
            return id;
    return 0;
}

class SDLOutTest : public OverlayFixture {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        SetSetting("AudioFormat", 0);
        SetSetting("AudioLayout", 0);
        LOG_MEDIAOUT.level = LOG_LEVEL_DEBUG;
    }

    void TearDown() override {
        LOG_MEDIAOUT.level = LOG_LEVEL_INFO;
        OverlayFixture::TearDown();
    }

    std::string media(const std::string& name, const std::string& args) {
        std::string path = Path(name);
        EXPECT_TRUE(makeMedia(path, args)) << name;
        return path;
    }

    // A new output whose device writes into a file of its own.
    std::unique_ptr<SDLOutput> output(const std::string& path, const std::string& videoOut = "--Disabled--") {
        deviceFile = Path("device" + std::to_string(++devices) + ".raw");
        setenv("SDL_DISKAUDIOFILE", deviceFile.c_str(), 1);
        return std::make_unique<SDLOutput>(path, &status, videoOut);
    }

    // Processes the output as the main loop does until it stops playing or
    // `done` holds; false at the deadline.
    template <typename Done>
    bool processUntil(SDLOutput& out, Done done, std::chrono::seconds limit = 30s) {
        auto deadline = Clock::now() + limit;
        while (out.Process() && !done()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool playToEnd(SDLOutput& out) {
        return processUntil(out, [] { return false; });
    }

    // What the device played; complete only once the output (and with it
    // the device) is closed.
    std::vector<uint8_t> played(std::unique_ptr<SDLOutput>& out) {
        out.reset();
        return fileContents(deviceFile);
    }

    // A 64 x 32 model the video is drawn into.
    PixelOverlayModel* videoModel() { return add(channelModel("video", 1, 64 * 32 * 3, 32)); }

    // The frame number the model's middle pixel shows, -1 for a colour that
    // is no numbered frame.
    static int shownFrame(PixelOverlayModel* model) {
        const auto& map = model->getNodeMap();
        size_t pixel = size_t(16 * model->getWidth() + 32) * 3;
        int r = model->getData()[map[pixel]];
        int g = model->getData()[map[pixel + 1]];
        int number = (r + 3) / 6;
        return std::abs(g - (255 - 6 * number)) <= 4 ? number : -1;
    }

    // Draws the frame due at `ms` until frame `expected` shows (decoding may
    // still have to reach it); the frame shown last.
    static int drawUntil(PixelOverlayModel* model, unsigned ms, int expected) {
        auto deadline = Clock::now() + 20s;
        int shown = -1;
        while (Clock::now() < deadline) {
            SDLOutput::ProcessVideoOverlay(ms);
            shown = shownFrame(model);
            if (shown == expected)
                break;
            std::this_thread::sleep_for(2ms);
        }
        return shown;
    }

    MediaOutputStatus status;
    std::string deviceFile;
    int devices = 0;
};

// ---------------------------------------------------------------- audio

struct PcmCase {
    const char* what;
    const char* file;
    std::string args;
    int tolerance;
    int secondsTotal;
};

void PrintTo(const PcmCase& c, std::ostream* out) {
    *out << c.what;
}

class SDLOutPcmTest : public SDLOutTest, public ::testing::WithParamInterface<PcmCase> {};

TEST_P(SDLOutPcmTest, DevicePlaysTheWholeFileAsFFmpegDecodesIt) {
    const PcmCase& c = GetParam();
    std::string path = media(c.file, c.args);
    std::vector<uint8_t> expected = decodedSamples(path, "s16le", 44100, 2);
    ASSERT_FALSE(expected.empty());

    auto out = output(path);
    EXPECT_EQ(status.minutesTotal, 0);
    EXPECT_EQ(status.secondsTotal, c.secondsTotal);
    ASSERT_TRUE(out->Start(0));
    EXPECT_TRUE(out->IsPlaying());
    ASSERT_TRUE(playToEnd(*out)) << "still playing at the deadline";
    EXPECT_FALSE(out->IsPlaying());
    EXPECT_NEAR(status.mediaSeconds, 1.3, 0.1);

    std::string difference =
        sampleDifference(withoutSilence(played(out), STEREO_S16), withoutSilence(expected, STEREO_S16), c.tolerance);
    EXPECT_EQ(difference, "");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SDLOutPcmTest,
    ::testing::Values(PcmCase{ "wav", "tone.wav", tone(44100, "1.3"), 0, 1 },
                      PcmCase{ "flac", "tone.flac", tone(44100, "1.3"), 0, 1 },
                      PcmCase{ "mp3", "tone.mp3", tone(44100, "1.3") + " -b:a 192k", 1, 1 },
                      PcmCase{ "ogg", "tone.ogg", tone(44100, "1.3") + " -c:a libvorbis", 1, 1 },
                      // The resampler holds the last samples back until it is flushed.
                      PcmCase{ "resampled", "tone48k.wav", tone(48000, "1.3"), 1, 1 },
                      // Written to a pipe, the file never learns its length: unknown is 0.
                      PcmCase{ "unknown length", "streamed.flac", tone(44100, "1.3") + " -f flac pipe:1 >", 0, 0 }),
    [](const ::testing::TestParamInfo<PcmCase>& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(SDLOutTest, StartAtThirtySecondsSkipsThatMuchAudio) {
    SetSetting("AudioFormat", 4);
    std::string path = media("long.wav", tone(48000, "31"));
    std::vector<uint8_t> expected = decodedSamples(path, "s16le", 48000, 2);
    ASSERT_EQ(expected.size(), size_t(31 * 48000 * STEREO_S16));

    auto out = output(path);
    ASSERT_TRUE(out->Start(30000));
    out->Process();
    // Less the device buffer still to be heard; a loaded machine may let
    // the device play on a while before the first reading.
    EXPECT_GE(status.mediaSeconds, 29.95f);
    EXPECT_LT(status.mediaSeconds, 31.0f);
    ASSERT_TRUE(playToEnd(*out));

    // 48000 × 30 sample frames of 4 bytes.
    std::string difference = sampleDifference(withoutSilence(played(out), STEREO_S16),
                                              slice(expected, 5760000, expected.size()), 0);
    EXPECT_EQ(difference, "");
}

TEST_F(SDLOutTest, OffsetsThatAreNoWholeSampleFrameStartOnOne) {
    std::string path = media("tone.wav", tone(44100, "1"));
    std::vector<uint8_t> expected = decodedSamples(path, "s16le", 44100, 2);
    for (int ms : { 1, 3, 7, 333 }) {
        SCOPED_TRACE("start at " + std::to_string(ms) + " ms");
        auto out = output(path);
        ASSERT_TRUE(out->Start(ms));
        // The position runs on smoothly between the device's writes, so it
        // may be a write ahead of the file: wait for more than is checked.
        ASSERT_TRUE(processUntil(*out, [&] { return status.mediaSeconds > ms / 1000.0 + 0.2; }));
        std::vector<uint8_t> sound = withoutSilence(played(out), STEREO_S16);
        ASSERT_GE(sound.size(), size_t(4410 * STEREO_S16));
        size_t skipped = size_t(int64_t(44100) * ms / 1000) * STEREO_S16;
        EXPECT_EQ(sampleDifference(sound, slice(expected, skipped, sound.size()), 0), "");
    }
}

TEST_F(SDLOutTest, StartPastTheEndOfTheAudioBeginsThereAndEnds) {
    auto out = output(media("short.wav", tone(44100, "1")));
    ASSERT_TRUE(out->Start(5000));
    out->Process();
    EXPECT_GE(status.mediaSeconds, 4.95f);
    EXPECT_TRUE(playToEnd(*out));
    EXPECT_FALSE(out->IsPlaying());
}

struct DeviceCase {
    int audioFormat;
    int audioLayout;
    int rate;
    int sdlFormat;
    int channels;
    const char* samples; // as ffmpeg names the device's sample format
    int bytesPerSample;
};

TEST_F(SDLOutTest, DeviceOpensAsTheAudioSettingsSay) {
    const DeviceCase cases[] = {
        { 0, 0, 44100, 0x8010, 2, "s16le", 2 },  { 1, 0, 44100, 0x8010, 2, "s16le", 2 },
        { 2, 0, 44100, 0x8020, 2, "s32le", 4 },  { 3, 0, 44100, 0x8120, 2, "f32le", 4 },
        { 4, 0, 48000, 0x8010, 2, "s16le", 2 },  { 6, 0, 48000, 0x8120, 2, "f32le", 4 },
        { 8, 0, 96000, 0x8020, 2, "s32le", 4 },
        // SDL's own defaults.
        { 12, 0, 22050, 0x8010, 2, "s16le", 2 },
        { 0, 1, 44100, 0x8010, 3, "s16le", 2 }, { 0, 2, 44100, 0x8010, 3, "s16le", 2 },
        { 0, 6, 44100, 0x8010, 4, "s16le", 2 }, { 0, 9, 44100, 0x8010, 5, "s16le", 2 },
        { 0, 11, 44100, 0x8010, 6, "s16le", 2 }, { 0, 14, 44100, 0x8010, 7, "s16le", 2 },
        { 3, 15, 44100, 0x8120, 8, "f32le", 4 }, { 0, 16, 44100, 0x8010, 2, "s16le", 2 },
        { 0, -1, 44100, 0x8010, 2, "s16le", 2 },
    };
    std::string path = media("tone.wav", tone(44100, "0.3"));
    const std::regex opened(
        "Rates: +(-?\\d+) -> (\\d+) +AudioFormat: +([0-9A-F]+) -> ([0-9A-F]+) +Channels: +(\\d+) -> (\\d+)");
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE("AudioFormat " + std::to_string(c.audioFormat) + ", AudioLayout " + std::to_string(c.audioLayout));
        SetSetting("AudioFormat", c.audioFormat);
        SetSetting("AudioLayout", c.audioLayout);
        size_t logBefore = LogText().size();
        auto out = output(path);
        std::smatch found;
        std::string log = LogText().substr(logBefore);
        ASSERT_TRUE(std::regex_search(log, found, opened)) << log;
        EXPECT_EQ(std::stoi(found[2]), c.rate);
        EXPECT_EQ(std::stoi(found[4], nullptr, 16), c.sdlFormat);
        EXPECT_EQ(std::stoi(found[6]), c.channels);

        ASSERT_TRUE(out->Start(0));
        ASSERT_TRUE(playToEnd(*out));
        // The first two channels carry the file's left and right, as ffmpeg
        // converts them to the device's rate and sample format.
        size_t frameBytes = size_t(c.channels) * c.bytesPerSample;
        std::vector<uint8_t> sound = withoutSilence(played(out), frameBytes);
        std::vector<uint8_t> expected = withoutSilence(
            decodedSamples(path, c.samples, c.rate, 2), size_t(2) * c.bytesPerSample);
        ASSERT_EQ(sound.size() / frameBytes, expected.size() / (2 * c.bytesPerSample));
        std::vector<uint8_t> frontPair;
        for (size_t frame = 0; frame < sound.size() / frameBytes; frame++) {
            auto first = sound.begin() + long(frame * frameBytes);
            frontPair.insert(frontPair.end(), first, first + 2 * c.bytesPerSample);
        }
        EXPECT_TRUE(frontPair == expected);
    }
}

TEST_F(SDLOutTest, AudioIsQueuedBetweenTwoSecondsAndTheHighMarkAhead) {
    // Stereo 16-bit at 44100: 352,800 bytes low mark, 705,600 high.
    auto out = output(media("long.wav", tone(44100, "10")));
    ASSERT_TRUE(out->Start(0));
    SDL_AudioDeviceID device = openAudioDevice();
    ASSERT_NE(device, 0u);
    // Less the device's first buffers (4096 sample frames each), which it takes at once.
    EXPECT_GE(SDL_GetQueuedAudioSize(device), 352800u - 2 * 16384u);
    uint32_t least = UINT32_MAX, most = 0;
    ASSERT_TRUE(processUntil(*out, [&] {
        uint32_t queued = SDL_GetQueuedAudioSize(device);
        least = std::min(least, queued);
        most = std::max(most, queued);
        return status.mediaSeconds > 1.5f;
    }));
    EXPECT_GE(least, 352800u / 2) << "the decode thread let the queue run short";
    EXPECT_LE(most, 705600u);
}

// How often the thread named `name` (or, ending in '*', any thread whose
// name starts so) has gone to sleep or waited so far; -1 when there is none.
long threadWaits(const std::string& name) {
    const bool prefix = !name.empty() && name.back() == '*';
    const std::string stem = prefix ? name.substr(0, name.size() - 1) : name;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (prefix ? comm.rfind(stem, 0) != 0 : comm != name)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

long decodeThreadWaits() {
    return threadWaits("nrp-decode");
}

TEST_F(SDLOutTest, DecodingSleepsWhileTheDeviceHasEnoughToPlay) {
    auto out = output(media("long.wav", tone(44100, "10")));
    ASSERT_TRUE(out->Start(0));
    // Counted over media time, not the machine's: two seconds of playing
    // with the queue filled ahead need a wake-up or two for each second
    // decoded, not one every few tens of milliseconds.
    ASSERT_TRUE(processUntil(*out, [&] { return status.mediaSeconds > 1.0f; }));
    long before = decodeThreadWaits();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(processUntil(*out, [&] { return status.mediaSeconds > 3.0f; }));
    long waits = decodeThreadWaits() - before;
    EXPECT_LT(waits, 20);
}

TEST_F(SDLOutTest, DeviceTakesLargeBuffersSoItsThreadWakesSeldom) {
    // SDL's device thread wakes once a buffer: 43 times a second of audio
    // with buffers of 1024 sample frames, 11 with buffers of 4096.
    auto out = output(media("long.wav", tone(44100, "10")));
    ASSERT_TRUE(out->Start(0));
    ASSERT_TRUE(processUntil(*out, [&] { return status.mediaSeconds > 1.0f; }));
    long before = threadWaits("SDLAudioP*");
    ASSERT_GE(before, 0);
    ASSERT_TRUE(processUntil(*out, [&] { return status.mediaSeconds > 3.0f; }));
    long waits = threadWaits("SDLAudioP*") - before;
    EXPECT_LT(waits, 40) << "over two seconds of audio";
}

TEST_F(SDLOutTest, DecodeThreadWaitsWithoutWakingWhileNothingPlays) {
    auto out = output(media("short.wav", tone(44100, "1")));
    ASSERT_TRUE(out->Start(0));
    ASSERT_TRUE(playToEnd(*out));
    out.reset();
    long before = decodeThreadWaits();
    ASSERT_GE(before, 0);
    // A window of the monotonic clock to count wake-ups in, not a wait for
    // anything: polling four times a second would show as several.
    auto until = Clock::now() + 1500ms;
    while (Clock::now() < until)
        std::this_thread::sleep_until(until);
    EXPECT_LE(decodeThreadWaits() - before, 1);
}

TEST_F(SDLOutTest, PositionStaysWithinTheAudioAndNeverGoesBack) {
    // 256 sample frames: less than one device buffer.
    auto out = output(media("blip.wav", tone(44100, "1") + " -af atrim=end_sample=256"));
    ASSERT_TRUE(out->Start(0));
    std::vector<float> positions;
    ASSERT_TRUE(processUntil(*out, [&] {
        positions.push_back(status.mediaSeconds);
        EXPECT_GE(status.secondsElapsed, 0);
        EXPECT_GE(status.subSecondsElapsed, 0);
        return false;
    }));
    // On a loaded machine the blip can end before the first pass looks: the
    // report of the pass that saw the end counts too.
    positions.push_back(status.mediaSeconds);
    EXPECT_GE(positions.front(), 0.0f);
    for (size_t i = 1; i < positions.size(); i++)
        EXPECT_GE(positions[i], positions[i - 1]);
    EXPECT_LE(positions.back(), 256.0f / 44100 + 0.1f);
}

TEST_F(SDLOutTest, MissingOrUndecodableFilesDoNotStart) {
    std::string text = Path("notes.mp3");
    std::ofstream(text) << "this is no audio";
    struct Case {
        std::string path;
        const char* logged;
    };
    for (const Case& c : { Case{ Path("absent.mp3"), "absent.mp3 does not exist!" },
                           Case{ text, "Could not find suitable input stream!" } }) {
        SCOPED_TRACE(c.path);
        auto out = output(c.path);
        EXPECT_FALSE(out->Start(0));
        EXPECT_FALSE(out->IsPlaying());
        EXPECT_FALSE(out->Process());
        EXPECT_TRUE(logged(c.logged));
    }
}

TEST_F(SDLOutTest, FFmpegLinesAreLoggedByLevelAndRepeatsDropped) {
    auto out = output(media("tone.wav", tone(44100, "0.2")));
    struct Case {
        int level;
        const char* line;
        const char* logged; // null: not logged at the debug level
    };
    const Case cases[] = {
        { AV_LOG_ERROR, "bad header\n", "\"%s\" - bad header" },
        { AV_LOG_WARNING, "odd packet\n", "Warn: \"%s\" - odd packet" },
        { AV_LOG_WARNING, "Estimating duration from bitrate, this may be inaccurate\n",
          "Verbose: \"%s\" - Estimating duration" },
        { AV_LOG_WARNING, "Could not update timestamps for skipped samples.\n", "Verbose: \"%s\" - Could not update" },
        { AV_LOG_INFO, "stream info\n", "Info: \"%s\" - stream info" },
        { AV_LOG_VERBOSE, "verbose detail\n", "Verbose: \"%s\" - verbose detail" },
        { AV_LOG_DEBUG, "debug detail\n", nullptr },
    };
    std::string path = Path("tone.wav");
    for (const Case& c : cases) {
        // Twice in a row: the second is dropped.
        av_log(nullptr, c.level, "%s", c.line);
        av_log(nullptr, c.level, "%s", c.line);
    }
    av_log(nullptr, AV_LOG_ERROR, "bad header\n");
    std::string log = LogText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.logged) {
            EXPECT_FALSE(logged(c.line));
            continue;
        }
        char expected[512];
        snprintf(expected, sizeof(expected), c.logged, path.c_str());
        size_t first = log.find(expected);
        ASSERT_NE(first, std::string::npos);
        size_t again = log.find(expected, first + 1);
        // Only "bad header" comes back, after other lines.
        EXPECT_EQ(again != std::string::npos, strcmp(c.line, "bad header\n") == 0);
    }
}

// ---------------------------------------------------------------- video

struct VideoCase {
    const char* what;
    const char* file;
    std::string args;
    // Media times and the frame due at each.
    std::vector<std::pair<unsigned, int>> due;
};

TEST_F(SDLOutTest, OverlayShowsTheFrameDueAtTheMediaTime) {
    const std::vector<std::pair<unsigned, int>> twentyPerSecond = {
        { 0, 0 }, { 75, 1 }, { 510, 10 }, { 1234, 24 }, { 1960, 39 }
    };
    const VideoCase cases[] = {
        { "mp4", "video.mp4", numberedFrames("2") + " -c:v libx264 -pix_fmt yuv420p -g 10", twentyPerSecond },
        // Matroska keeps no frame count or stream length.
        { "mkv", "video.mkv", numberedFrames("2") + " -c:v libx264 -pix_fmt yuv420p", twentyPerSecond },
        // Frame N at N² × 2.5 ms: no constant rate to count frames by.
        { "variable frame times", "vfr.mkv",
          numberedFrames("2", ",settb=1/1000,setpts='N*N*2.5'") + " -fps_mode vfr -c:v libx264 -pix_fmt yuv420p",
          { { 0, 0 }, { 40, 4 }, { 100, 6 }, { 1000, 20 }, { 1100, 20 }, { 1200, 21 }, { 3000, 34 } } },
    };
    PixelOverlayModel* model = videoModel();
    ASSERT_NE(model, nullptr);
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = output(media(c.file, c.args), model->getName());
        ASSERT_TRUE(out->Start(0));
        EXPECT_TRUE(SDLOutput::IsOverlayingVideo());
        for (auto [ms, frame] : c.due)
            EXPECT_EQ(drawUntil(model, ms, frame), frame) << "at " << ms << " ms";
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        out.reset();
    }
}

TEST_F(SDLOutTest, OverlayDrawsNothingPastTheEndOfTheVideo) {
    PixelOverlayModel* model = videoModel();
    auto out = output(media("video.mp4", numberedFrames("1") + " -c:v libx264 -pix_fmt yuv420p"), model->getName());
    ASSERT_TRUE(out->Start(0));
    ASSERT_EQ(drawUntil(model, 990, 19), 19);
    model->fillData(1, 2, 3);
    SDLOutput::ProcessVideoOverlay(1500);
    EXPECT_EQ(model->getData()[0], 1);
}

TEST_F(SDLOutTest, StartAtAnOffsetShowsTheFrameDueThere) {
    PixelOverlayModel* model = videoModel();
    struct Case {
        const char* what;
        std::string args;
    };
    const std::string h264 = " -c:v libx264 -pix_fmt yuv420p";
    for (const Case& c : { Case{ "with audio", numberedFrames("3") + " " + tone(44100, "3") + h264 + " -shortest" },
                           Case{ "without audio", numberedFrames("3") + h264 } }) {
        SCOPED_TRACE(c.what);
        auto out = output(media("offset.mp4", c.args), model->getName());
        ASSERT_TRUE(out->Start(1010));
        out->Process();
        // Less the device buffer still to be heard.
        EXPECT_GE(status.mediaSeconds, 0.95f);
        EXPECT_LT(status.mediaSeconds, 1.5f);
        // Frame 20 is due from 1000 ms on.
        SDLOutput::ProcessVideoOverlay(1010);
        EXPECT_EQ(shownFrame(model), 20);
        out.reset();
    }
}

TEST_F(SDLOutTest, VideoOutputsThatNameNoModelPlayTheAudioOnly) {
    PixelOverlayModel* model = videoModel();
    std::string path =
        media("both.mp4", numberedFrames("1") + " " + tone(44100, "1") + " -c:v libx264 -pix_fmt yuv420p -shortest");
    std::vector<uint8_t> expected = withoutSilence(decodedSamples(path, "s16le", 44100, 2), STEREO_S16);
    for (const char* videoOut : { "--Disabled--", "no-such-model" }) {
        SCOPED_TRACE(videoOut);
        auto out = output(path, videoOut);
        ASSERT_TRUE(out->Start(0));
        EXPECT_FALSE(SDLOutput::IsOverlayingVideo());
        ASSERT_TRUE(playToEnd(*out));
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
        std::vector<uint8_t> sound = withoutSilence(played(out), STEREO_S16);
        EXPECT_EQ(sampleDifference(sound, expected, 1), "");
    }
}

TEST_F(SDLOutTest, ModelIsDisabledAtStopAndClearedAtClose) {
    PixelOverlayModel* model = videoModel();
    auto out = output(media("video.mp4", numberedFrames("2") + " -c:v libx264 -pix_fmt yuv420p"), model->getName());
    ASSERT_TRUE(out->Start(0));
    ASSERT_EQ(drawUntil(model, 600, 12), 12);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);

    out->Stop();
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_FALSE(SDLOutput::IsOverlayingVideo());
    EXPECT_FALSE(out->IsPlaying());
    SDLOutput::ProcessVideoOverlay(1200);
    EXPECT_EQ(shownFrame(model), 12) << "a stopped video still drew";

    out->Close();
    const uint8_t* data = model->getData();
    EXPECT_TRUE(std::all_of(data, data + model->getChannelCount(), [](uint8_t v) { return v == 0; }));
}

// Calls the video overlay as the channel-output thread does, as fast as it
// can, while it lives; taking the drawn pixels as composing does lets a
// stopping output disable the model without waiting for them.
class OutputThreadStandIn {
public:
    explicit OutputThreadStandIn(PixelOverlayModel* model)
        : m_thread([this, model] {
              for (unsigned ms = 0; !m_done; ms = (ms + 7) % 2000) {
                  if (SDLOutput::IsOverlayingVideo())
                      SDLOutput::ProcessVideoOverlay(ms);
                  else
                      std::this_thread::yield();
                  model->setBufferIsDirty(false);
              }
          }) {}
    ~OutputThreadStandIn() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{ false };
    std::thread m_thread;
};

TEST_F(SDLOutTest, StopAndDeleteWhileTheOutputThreadDraws) {
    // Big enough that drawing a frame takes longer than stopping and deleting.
    PixelOverlayModel* model = add(channelModel("big", 1, 512 * 256 * 3, 256));
    ASSERT_NE(model, nullptr);
    std::string path = media("video.mp4", numberedFrames("2") + " -c:v libx264 -pix_fmt yuv420p");
    OutputThreadStandIn outputThread(model);
    for (int round = 0; round < 8; round++) {
        auto out = output(path, model->getName());
        ASSERT_TRUE(out->Start(0));
        auto deadline = Clock::now() + 20s;
        while (model->getState() != PixelOverlayState::Enabled && Clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(model->getState(), PixelOverlayState::Enabled) << "round " << round;
        out->Stop();
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled) << "drawn again after the stop";
        out.reset();
    }
}

// The daemon's main loop drains SDL's queue on idle passes; the drain goes
// through the media library, which this program links.
TEST(SDLEventsTest, DrainingLeavesTheEventQueueEmpty) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    // SDL queues events of its own too (audio devices found, for one).
    ASSERT_GE(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 3);

    DrainMediaEvents();
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

} // namespace
