// CPU time per second of media played through SDLOutput (SDL's disk driver
// plays the audio into /dev/null in real time; a 720p video is drawn into a
// 64 x 32 model as the output thread would) against bare FFmpeg decoding of
// the same files in the same run, with the same conversion: audio to the
// device's 16-bit stereo at 44,100 Hz, video scaled to 64 x 32 RGB. Each
// file plays for its whole length. The output counts with its own threads
// and the calls into it; the main loop's waiting between passes is left out. Usage: media_decode [seconds] (default 10)

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

// CPU seconds of every thread of this process but the calling one.
double otherThreadsCPU() {
    double ticks = 0;
    std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self)
            continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Fields after the command name, which ends with the last ')': utime and stime are 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 1; i <= 13 && fields >> field; i++) {
            if (i >= 12)
                ticks += std::stod(field);
        }
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

struct PlayCPU {
    double threads = -1; // decoding, FFmpeg's workers, the SDL device
    double calls = 0;    // construction, Start, Process, the overlay, deletion
};

// Plays the file to its end as a playlist would; threads -1 when it does not
// start. The main loop's own waiting between passes is left out.
PlayCPU play(const std::string& path, const std::string& videoOut) {
    double calls = 0;
    auto timed = [&](auto call) {
        double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        auto result = call();
        calls += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        return result;
    };
    double threadsBefore = otherThreadsCPU();
    MediaOutputStatus status;
    auto output = timed([&] { return std::make_unique<SDLOutput>(path, &status, videoOut); });
    if (!timed([&] { return output->Start(0); }))
        return {};
    while (timed([&] { return output->Process(); })) {
        timed([&] {
            if (SDLOutput::IsOverlayingVideo())
                SDLOutput::ProcessVideoOverlay(unsigned(status.mediaSeconds * 1000));
            return 0;
        });
        // About one main-loop pass while a playlist plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FFmpeg's workers end with the output.
    double threads = otherThreadsCPU() - threadsBefore;
    timed([&] {
        output.reset();
        return 0;
    });
    return { threads, calls };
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
    int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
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
        if (!runShell(m.make + " " + m.file)) {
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

    printf("CPU time per second of media, %d s files:\n", seconds);
    int status = 0;
    for (const Media& m : media) {
        std::string videoOut = m.type == AVMEDIA_TYPE_VIDEO ? model["Name"].asString() : "--Disabled--";
        double bare = bareCPU(m.file, m.type);
        PlayCPU played = play(m.file, videoOut);
        double player = played.threads + played.calls;
        if (bare < 0 || played.threads < 0) {
            fprintf(stderr, "%s did not play\n", m.file.c_str());
            status = 1;
            continue;
        }
        printf("  %-24s : SDLOutput %7.2f ms/s (threads %7.2f, calls %5.2f)   bare FFmpeg %7.2f ms/s   ratio %5.2f\n",
               m.what, player * 1000 / seconds, played.threads * 1000 / seconds, played.calls * 1000 / seconds,
               bare * 1000 / seconds, player / bare);
    }

    PixelOverlayManager::INSTANCE.loadModelMap();
    frameClock.unlock();
    StopChannelOutputThread();
    delete sequence;
    sequence = nullptr;
    runShell("rm -rf " + dir);
    return status;
}
