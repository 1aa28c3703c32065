// CPU time per second of media played through SDLOutput against bare FFmpeg
// decoding of the same files in the same run, with the same conversion: audio
// to the device's 16-bit stereo at 44,100 Hz, video (720p) scaled to a 64 x 32
// model drawn as the output thread would. Each file plays for its whole length,
// several times, bare and played in turn; each run's figures are printed and
// the ratio's median and spread.
//
// The audio plays through SDL's disk driver into /dev/null. It stands for a
// sound card fairly: its device thread takes a buffer from the queue and
// sleeps a buffer's time, waking once a buffer as a card's thread waits for
// room once a period, and a write to /dev/null costs a system call without
// the file system's work, as handing a period to a card does. Its default
// file in the working directory would add page-cache writes no card makes.
// SDL's "dummy" driver would leave out the write altogether.
//
// CPU is read from the kernel's nanosecond clocks, not /proc's tick counts:
// the output's threads (decode thread, SDL's device thread, FFmpeg's
// workers, those that ended included) are the process's time less the main
// thread's, and SDL's device thread and the decode thread are also shown on
// their own; the calls into the output on the main thread (construction,
// Start, Process, the overlay, deletion) are timed one by one, less the
// measured cost of reading the clock. The main loop's own waiting between
// passes is left out. Beside the ratio stands its floor on this machine: bare
// decoding plus the device thread's wake-ups, each at what a wake-up costs a
// thread that does nothing else.
// Usage: media_decode [seconds] [runs] [kind]   (defaults 30, 3, every kind;
// kinds are MP3, FLAC and H.264, as printed)

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "BenchSupport.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"

namespace {

const char* const ROOT_MARKER = "NRP_MEDIA_DECODE_ROOT";
constexpr int WIDTH = 64;
constexpr int HEIGHT = 32;

// Decodes the file's best stream of `type` as fast as it can, converting as the player does.
bool bareDecode(const std::string& path, AVMediaType type) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0)
        return false;
    const AVCodec* codec = nullptr;
    int index = av_find_best_stream(input, type, -1, -1, &codec, 0);
    if (index < 0)
        return false;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, input->streams[index]->codecpar);
    context->thread_count = int(std::thread::hardware_concurrency()) + 1;
    if (avcodec_open2(context, codec, nullptr) < 0)
        return false;

    SwrContext* resampler = nullptr;
    SwsContext* scaler = nullptr;
    std::vector<uint8_t> out(size_t(1) << 20);
    if (type == AVMEDIA_TYPE_AUDIO) {
        AVChannelLayout stereo, inLayout;
        av_channel_layout_from_mask(&stereo, AV_CH_LAYOUT_STEREO);
        av_channel_layout_default(&inLayout, context->ch_layout.nb_channels);
        swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, 44100, &inLayout, context->sample_fmt,
                            context->sample_rate, 0, nullptr);
        swr_init(resampler);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            uint8_t* data = out.data();
            if (resampler) {
                swr_convert(resampler, &data, int(out.size() / 4), const_cast<const uint8_t**>(frame->extended_data),
                            frame->nb_samples);
            } else {
                scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format), WIDTH,
                                              HEIGHT, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
                int stride = WIDTH * 3;
                sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, &data, &stride);
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(input, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(context, packet) == 0)
            receive();
        av_packet_unref(packet);
    }
    avcodec_send_packet(context, nullptr);
    receive();

    av_frame_free(&frame);
    av_packet_free(&packet);
    sws_freeContext(scaler);
    swr_free(&resampler);
    avcodec_free_context(&context);
    avformat_close_input(&input);
    return true;
}

// CPU seconds a timed region costs with nothing in it: the two clock
// readings, taken as in the play loop, after a main-loop pause each.
double emptyRegionCPU() {
    constexpr int N = 200;
    double total = 0;
    for (int i = 0; i < N; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        total += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }
    return total / N;
}

// CPU seconds a thread that does nothing but sleep and wake costs a wake-up,
// sleeping as long as SDL's device thread does between buffers (4,096 frames
// at 44.1 kHz). Any player whose device thread wakes once a buffer pays this
// on top of decoding, whatever it does when awake.
double emptyWakeCPU() {
    constexpr int WAKES = 40;
    constexpr auto BUFFER_TIME = std::chrono::microseconds(4096 * 1000000LL / 44100);
    double cpu = 0;
    std::thread([&] {
        double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < WAKES; i++)
            std::this_thread::sleep_for(BUFFER_TIME);
        cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }).join();
    return cpu / WAKES;
}

// CPU time and wake-ups of the output's two long-lived threads, read from
// the kernel's per-thread accounts (nanoseconds on the CPU; voluntary
// context switches, one per sleep the thread wakes from).
struct ThreadUse {
    double cpu = 0;
    long wakeUps = 0;
};
struct OutputThreads {
    ThreadUse device; // SDL's device thread, which feeds the sound card (here the disk driver)
    ThreadUse decode; // the player's decode thread
};

struct ThreadReading {
    bool device = false;
    ThreadUse use;
};
using ThreadReadings = std::map<long, ThreadReading>; // by thread id

// What the kernel has counted so far for each of the output's threads in this process.
ThreadReadings readOutputThreads() {
    ThreadReadings threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat"),
            status(task.path() / "status");
        std::string name, line;
        std::getline(comm, name);
        const bool device = name.rfind("SDLAudioP", 0) == 0;
        if (!device && name != "nrp-decode")
            continue;
        ThreadUse use;
        double nanoseconds = 0;
        schedstat >> nanoseconds;
        use.cpu = nanoseconds / 1e9;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                use.wakeUps = std::stol(line.substr(line.find(':') + 1));
        threads[std::stol(task.path().filename().string())] = { device, use };
    }
    return threads;
}

// What the output's threads did between two readings; a thread started in
// between counts from nothing.
OutputThreads outputThreadsSince(const ThreadReadings& before) {
    OutputThreads since;
    for (const auto& [tid, now] : readOutputThreads()) {
        ThreadUse& sum = now.device ? since.device : since.decode;
        auto earlier = before.find(tid);
        ThreadUse start = earlier == before.end() ? ThreadUse{} : earlier->second.use;
        sum.cpu += now.use.cpu - start.cpu;
        sum.wakeUps += now.use.wakeUps - start.wakeUps;
    }
    return since;
}

struct PlayCPU {
    double threads = -1; // decoding, FFmpeg's workers, the SDL device
    double calls = 0;    // construction, Start, Process, the overlay, deletion
    OutputThreads parts; // the two long-lived threads among `threads`, until deletion
};

// Plays the file to its end as a playlist would; threads -1 when it does not
// start. The main loop's own waiting between passes is left out.
PlayCPU play(const std::string& path, const std::string& videoOut, double emptyRegion) {
    double calls = 0;
    long regions = 0;
    auto timed = [&](auto call) {
        double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        auto result = call();
        calls += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        regions++;
        return result;
    };
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double mainBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto threadsBefore = readOutputThreads();
    MediaOutputStatus status;
    auto output = timed([&] { return std::make_unique<SDLOutput>(path, &status, videoOut); });
    if (!timed([&] { return output->Start(0); }))
        return {};
    while (timed([&] {
        if (!output->Process())
            return false;
        if (SDLOutput::IsOverlayingVideo())
            SDLOutput::ProcessVideoOverlay(unsigned(status.mediaSeconds * 1000));
        return true;
    })) {
        // About one main-loop pass while a playlist plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SDL's device thread ends with the output.
    const OutputThreads parts = outputThreadsSince(threadsBefore);
    timed([&] {
        output.reset();
        return 0;
    });
    const double threads = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                           (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainBefore);
    return { threads, std::max(0.0, calls - double(regions) * emptyRegion), parts };
}

// CPU seconds of the whole process for the bare decoding; -1 when it fails.
double bareCPU(const std::string& path, AVMediaType type) {
    double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!bareDecode(path, type))
        return -1;
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv(ROOT_MARKER))
        return runFromScratchRoot(argv, ROOT_MARKER, { "config" });
    int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const std::string kind = argc > 3 ? argv[3] : "";
    LOG_MEDIAOUT.level = LOG_LEVEL_WARN;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);

    char dirPattern[] = "/var/tmp/media_decode.XXXXXX";
    if (!mkdtemp(dirPattern)) {
        fprintf(stderr, "No scratch directory\n");
        return 1;
    }
    const std::string dir = dirPattern;
    const std::string length = std::to_string(seconds);
    const std::string tone = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*cos(2*PI*440*t)|0.3*cos(2*PI*660*t):s=44100:d=" + length + "\" ";
    struct Media {
        const char* what;
        std::string file;
        std::string make;
        AVMediaType type;
    };
    const Media media[] = {
        { "MP3 44.1 kHz stereo", dir + "/tone.mp3", tone + "-b:a 192k", AVMEDIA_TYPE_AUDIO },
        { "FLAC 44.1 kHz stereo", dir + "/tone.flac", tone, AVMEDIA_TYPE_AUDIO },
        { "H.264 1280x720 30 fps", dir + "/video.mp4",
          "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:d=" + length +
              " -c:v libx264 -pix_fmt yuv420p",
          AVMEDIA_TYPE_VIDEO },
    };
    for (const Media& m : media) {
        if (std::string(m.what).rfind(kind, 0) == 0 && !runShell(m.make + " " + m.file)) {
            fprintf(stderr, "Cannot make %s\n", m.file.c_str());
            return 1;
        }
    }

    sequence = new Sequence();
    // The benchmark draws the video itself; the output thread composes nothing.
    std::unique_lock<std::recursive_mutex> frameClock(outputThreadLock);
    Json::Value model;
    model["Name"] = "bench" + std::to_string(getpid()) + "-video";
    model["Type"] = "Channel";
    model["StartChannel"] = 1;
    model["ChannelCount"] = WIDTH * HEIGHT * 3;
    model["StringCount"] = HEIGHT;
    model["StrandsPerString"] = 1;
    model["Orientation"] = "horizontal";
    model["StartCorner"] = "TL";
    PixelOverlayManager::INSTANCE.addModel(model);

    const double emptyRegion = emptyRegionCPU();
    printf("CPU time per second of media, %d s files, %d runs (a timed call's clock readings, %.2f us, taken off):\n",
           seconds, runs, emptyRegion * 1e6);
    const double emptyWake = emptyWakeCPU();
    printf("a thread that only sleeps a device buffer's time and wakes: %.1f us per wake-up\n", emptyWake * 1e6);
    int status = 0;
    for (const Media& m : media) {
        if (std::string(m.what).rfind(kind, 0) != 0)
            continue;
        std::string videoOut = m.type == AVMEDIA_TYPE_VIDEO ? model["Name"].asString() : "--Disabled--";
        // Not counted: the first use of a decoder builds its tables.
        bareDecode(m.file, m.type);
        std::vector<double> ratios, floors;
        for (int run = 0; run < runs; run++) {
            double bare = bareCPU(m.file, m.type);
            PlayCPU played = play(m.file, videoOut, emptyRegion);
            double player = played.threads + played.calls;
            if (bare <= 0 || played.threads < 0) {
                fprintf(stderr, "%s did not play\n", m.file.c_str());
                status = 1;
                break;
            }
            ratios.push_back(player / bare);
            floors.push_back((bare + emptyWake * double(played.parts.device.wakeUps)) / bare);
            printf("  %-24s : SDLOutput %7.3f ms/s (threads %7.3f, calls %6.3f)   bare FFmpeg %7.3f ms/s   ratio "
                   "%5.2f\n",
                   m.what, player * 1000 / seconds, played.threads * 1000 / seconds, played.calls * 1000 / seconds,
                   bare * 1000 / seconds, player / bare);
            printf("  %-24s   of the threads: SDL's device thread %6.3f ms/s (%4.1f wake-ups/s), decode thread "
                   "%6.3f ms/s (%4.1f wake-ups/s)\n",
                   "", played.parts.device.cpu * 1000 / seconds, double(played.parts.device.wakeUps) / seconds,
                   played.parts.decode.cpu * 1000 / seconds, double(played.parts.decode.wakeUps) / seconds);
        }
        if (ratios.empty())
            continue;
        printf("  %-24s : ratio median %.2f, lowest %.2f, highest %.2f\n", m.what, percentile(ratios, 0.5),
               *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
        printf("  %-24s   floor, bare FFmpeg + the device thread's wake-ups as empty ones: median %.2f\n", "",
               percentile(floors, 0.5));
    }

    PixelOverlayManager::INSTANCE.loadModelMap();
    frameClock.unlock();
    StopChannelOutputThread();
    delete sequence;
    sequence = nullptr;
    runShell("rm -rf " + dir);
    return status;
}
