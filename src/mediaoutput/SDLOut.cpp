// Local audio and video playback. FFmpeg decodes the file; libswresample
// converts the audio to the format of the one SDL audio device, which plays
// it from its queue, and libswscale scales video frames to an overlay model.
// A process-wide manager owns SDL, the device and the decode thread that
// keeps the device queue and the video frame list filled ahead of playback.

#include "mediaoutput/SDLOut.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <SDL.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MultiSync.h"
#include "Warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/MediaLibrary.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"
#include "settings.h"

namespace {

// Decoding pauses while more frames than this wait to be shown.
constexpr int MAX_QUEUED_FRAMES = 30;
// Video levels of the decode thread: full, high, and short (decode without sleeping).
constexpr int FULL_FRAMES = 29;
constexpr int HIGH_FRAMES = 23;
constexpr int SHORT_FRAMES = 14;
// Decoding steps per phase of one decode-thread pass.
constexpr int STEPS_PER_PHASE = 5;
// A packet the decoder keeps refusing without giving frames is given up.
constexpr int MAX_FRUITLESS_REFUSALS = 1000;
// Sample frames per device buffer. SDL's device thread wakes once a buffer,
// and each wake-up costs about as much as decoding a buffer of MP3: at 1024
// frames those wake-ups cost more than the decoding. 4096 frames (93 ms at
// 44.1 kHz) wake it 11 times a second.
constexpr int DEVICE_SAMPLES = 4096;
// Buffers a sound card's driver still holds when SDL takes the next one from
// the queue (SDL's ALSA driver asks for two periods of a buffer each): not
// heard yet, so the position leaves them out. The disk and dummy drivers
// hold nothing past what they take.
constexpr int CARD_HELD_BUFFERS = 2;
// After the position moved, it cannot move again before most of a device
// buffer has played: until then Process reads nothing from the device.
constexpr double QUIET_PART_OF_BUFFER = 0.75;
// Unchanged played-byte readings before the audio counts as stalled.
constexpr int STALL_READINGS = 50;
constexpr int DEVICE_WARNING_SECONDS = 60;
// Sleeps of the decode thread between bursts of audio: at least the first,
// so it never spins; at most the second, so a change of buffering is seen;
// the third once the file has ended and everything went to the device.
constexpr int MIN_AUDIO_SLEEP_MS = 10;
constexpr int MAX_AUDIO_SLEEP_MS = 1000;
constexpr int ENDED_SLEEP_MS = 1000;
// Used only for frames without a timestamp in a stream that gives no rate.
constexpr int64_t FALLBACK_FRAME_MS = 50;

const char* const NO_VIDEO_OUTPUTS[] = { "", "--Disabled--", "--HDMI--", "HDMI" };

// "AudioLayout" values 1..15 as FFmpeg channel masks; anything else is stereo.
uint64_t outputLayout(int audioLayout) {
    static const uint64_t LAYOUTS[] = {
        AV_CH_LAYOUT_STEREO,      AV_CH_LAYOUT_2POINT1,     AV_CH_LAYOUT_2_1,     AV_CH_LAYOUT_SURROUND,
        AV_CH_LAYOUT_3POINT1,     AV_CH_LAYOUT_4POINT0,     AV_CH_LAYOUT_2_2,     AV_CH_LAYOUT_QUAD,
        AV_CH_LAYOUT_4POINT1,     AV_CH_LAYOUT_5POINT0,     AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1,
        AV_CH_LAYOUT_5POINT1_BACK, AV_CH_LAYOUT_6POINT1,    AV_CH_LAYOUT_7POINT0, AV_CH_LAYOUT_7POINT1,
    };
    return LAYOUTS[audioLayout >= 1 && audioLayout <= 15 ? audioLayout : 0];
}

// "AudioFormat": device rate and SDL sample format; 0 leaves both to SDL.
void deviceFormat(int audioFormat, int& rate, SDL_AudioFormat& format) {
    static const int RATES[] = { 44100, 48000, 96000 };
    static const SDL_AudioFormat FORMATS[] = { AUDIO_S16LSB, AUDIO_S32LSB, AUDIO_F32LSB };
    rate = 0;
    format = 0;
    if (audioFormat == 0 || audioFormat == 1) {
        rate = 44100;
        format = AUDIO_S16LSB;
    } else if (audioFormat >= 2 && audioFormat <= 9) {
        rate = RATES[(audioFormat - 1) / 3];
        format = FORMATS[(audioFormat - 1) % 3];
    }
}

// ------------------------------------------------------------ FFmpeg's log

std::mutex ffmpegLogLock;
char lastFFmpegLine[256];
std::string currentMediaFilename;

void setCurrentMediaFilename(const std::string& name) {
    std::lock_guard<std::mutex> lock(ffmpegLogLock);
    currentMediaFilename = name;
}

void ffmpegLog(void*, int level, const char* format, va_list args) {
    // FFmpeg hands every line to the callback, its debug chatter included.
    if (level >= AV_LOG_DEBUG && !WillLog(LOG_LEVEL_EXCESS, LOG_MEDIAOUT))
        return;
    char line[sizeof(lastFFmpegLine)];
    vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(ffmpegLogLock);
    // Demuxers repeat some complaints for every packet.
    if (strcmp(line, lastFFmpegLine) == 0)
        return;
    memcpy(lastFFmpegLine, line, sizeof(line));
    const char* name = currentMediaFilename.c_str();
    if (level >= AV_LOG_DEBUG) {
        LogExcess(LOG_MEDIAOUT, "Debug: \"%s\" - %s", name, line);
    } else if (level >= AV_LOG_VERBOSE) {
        LogDebug(LOG_MEDIAOUT, "Verbose: \"%s\" - %s", name, line);
    } else if (level >= AV_LOG_INFO) {
        LogInfo(LOG_MEDIAOUT, "Info: \"%s\" - %s", name, line);
    } else if (level >= AV_LOG_WARNING) {
        // Harmless for playback and common in ordinary files.
        if (strstr(line, "Could not update timestamps") || strstr(line, "Estimating duration from bitrate"))
            LogDebug(LOG_MEDIAOUT, "Verbose: \"%s\" - %s", name, line);
        else
            LogWarn(LOG_MEDIAOUT, "Warn: \"%s\" - %s", name, line);
    } else {
        LogErr(LOG_MEDIAOUT, "\"%s\" - %s", name, line);
    }
}

// ------------------------------------------------------------ the manager

struct DeviceFormat {
    int rate = 0;
    int bytesPerSample = 2;
    int channels = 2;
    bool isFloat = false;
    uint64_t layout = AV_CH_LAYOUT_STEREO;
    // Sample frames the device takes at a time.
    int samples = DEVICE_SAMPLES;
    // Sample frames taken from the queue but not heard yet.
    int heldSamples = 0;
};

enum ManagerState {
    SDL_NOTHING = 0,
    SDL_INITIALISED = 1,
    SDL_DEVICE_OPEN = 2,
    SDL_PLAYING = 3,
    SDL_STOPPING = 4,
    SDL_THREAD_ENDED = 5,
};

class SDLManager {
public:
    ~SDLManager();

    bool initSDL();
    // Opens the device described by the audio settings; only when SDL is
    // initialised and no device is open. Without a device, id 0.
    void openDevice();
    void closeDevice();
    void startDecodeThread();

    // Makes `data` the state the decode and output threads work on. Returns
    // only once neither thread still works on the previous one, so that one
    // may then be stopped and freed.
    void setCurrent(SDLInternalData* data);
    SDLInternalData* getCurrent() {
        std::lock_guard<std::mutex> lock(m_overlayLock);
        return m_current;
    }

    std::atomic<int> state{ SDL_NOTHING };
    SDL_AudioDeviceID deviceId = 0;
    DeviceFormat format;
    // The device error and whether it was logged.
    std::string noDeviceError;
    bool noDeviceWarning = false;

    // Held by the output thread while it reads or draws the current state.
    std::mutex m_overlayLock;
    SDLInternalData* m_current = nullptr;

private:
    void decodeLoop();

    // Held by the decode thread for each pass over the current state.
    std::mutex m_decodeLock;
    std::condition_variable m_wake;
    std::thread m_decodeThread;
};

SDLManager sdlManager;

} // namespace

// ------------------------------------------------------------ decode state

struct VideoFrame {
    int64_t timeMS = 0;
    std::vector<uint8_t> pixels;
    // Written by the decode thread once the frame is complete, read by the output thread.
    std::atomic<VideoFrame*> next{ nullptr };
};

struct SDLInternalData {
    explicit SDLInternalData(const DeviceFormat& device);
    ~SDLInternalData();

    bool open(const std::string& path, const std::string& videoOut);
    // Decodes until more than the low mark of audio or the most frames wait.
    void preFill();
    // An audio packet, or packets until a video frame came out. False when
    // nothing was read (file ended, or the frame list is full).
    bool decodeStep();
    // Start at an offset: drops the audio and frames before it.
    void skipTo(int ms);
    // One pass of the decode thread; how long to sleep afterwards (ms).
    int decodePass();
    // The pass for audio alone into a device: decodes in bursts up to the
    // high mark, then sleeps for as long as the device has enough to play.
    int audioPass();

    // Hands buffered audio to the device when its queue runs short (or the
    // file ended); without a device the audio is counted and dropped.
    void handOver();
    int64_t queuedAndBuffered();
    void freeShownFrames();
    void dropAllFrames();
    int64_t frameBytes() const { return int64_t(device.bytesPerSample) * device.channels; }
    bool hasAudio() const { return audioStreamIndex >= 0; }
    bool hasVideo() const { return videoStreamIndex >= 0; }

    std::atomic<int> stopped{ 0 };
    // The media file name, for log lines.
    std::string name;
    DeviceFormat device;
    int64_t lowMark = 0;
    int64_t highMark = 0;

    AVFormatContext* input = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool ended = false;
    // Read by Process while the decode thread may set it.
    std::atomic<bool> eof{ false };
    std::atomic<bool> audioStalled{ false };

    AVCodecContext* audioCodec = nullptr;
    int audioStreamIndex = -1;
    SwrContext* resampler = nullptr;
    int64_t totalBytesProduced = 0;
    int64_t expectedTotalBytes = 0;
    float totalSeconds = 0;
    // Converted audio not yet queued to the device.
    std::vector<uint8_t> audio;
    size_t audioLen = 0;

    AVCodecContext* videoCodec = nullptr;
    int videoStreamIndex = -1;
    AVStream* videoStream = nullptr;
    SwsContext* scaler = nullptr;
    PixelOverlayModel* model = nullptr;
    int modelWidth = 0;
    int modelHeight = 0;
    // 0 while unknown; then the end is the last frame's time.
    std::atomic<int64_t> videoLengthMS{ 0 };
    int64_t frameStepMS = FALLBACK_FRAME_MS;
    int64_t lastFrameMS = -1;

    // Only the decode thread appends at the tail and frees before the shown
    // frame; only the output thread moves the shown frame on.
    VideoFrame* head = nullptr;
    VideoFrame* tail = nullptr;
    std::atomic<VideoFrame*> shown{ nullptr };
    std::atomic<int> frameCount{ 0 };

    int64_t startTimeMS = 0;
    int64_t lastPlayedBytes = -1;
    // Monotonic seconds before which the played position cannot have moved.
    double nextReadAt = 0;
    // The position the device reports moves a buffer at a time; what the
    // show follows is this clock, smoothed between the reports.
    MediaClock clock;
    int stallReadings = 0;

    // Guards the device queue calls and bytesWritten.
    std::mutex lock;
    SDL_AudioDeviceID deviceId = 0;
    int64_t bytesWritten = 0;

private:
    AVCodecContext* openDecoder(AVMediaType type, int& streamIndex);
    // Reads the next packet of a stream in use; false at the end of the file,
    // after the decoders and the resampler gave up what they held.
    bool readPacket();
    // True when a video frame came out.
    bool decodePacket(AVCodecContext* codec, const AVPacket* pkt);
    void receiveFrames(AVCodecContext* codec, bool& gotVideo);
    void convertAudio(const AVFrame* decoded);
    void addVideoFrame(const AVFrame* decoded);
    int64_t frameTime(const AVFrame* decoded);
    void finish();
};

SDLInternalData::SDLInternalData(const DeviceFormat& format) : device(format) {
    lowMark = int64_t(device.rate) * device.bytesPerSample * device.channels * 2;
    highMark = lowMark * device.channels;
    audio.resize(size_t(highMark));
    packet = av_packet_alloc();
    frame = av_frame_alloc();
}

SDLInternalData::~SDLInternalData() {
    dropAllFrames();
    sws_freeContext(scaler);
    swr_free(&resampler);
    avcodec_free_context(&audioCodec);
    avcodec_free_context(&videoCodec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&input);
}

AVCodecContext* SDLInternalData::openDecoder(AVMediaType type, int& streamIndex) {
    streamIndex = -1;
    const char* kind = av_get_media_type_string(type);
    const AVCodec* codec = nullptr;
    int index = av_find_best_stream(input, type, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND)
        return nullptr;
    if (index < 0 || !codec) {
        LogErr(LOG_MEDIAOUT, "Failed to find %s codec\n", kind);
        return nullptr;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        LogErr(LOG_MEDIAOUT, "Failed to allocate the %s codec context\n", kind);
        return nullptr;
    }
    if (avcodec_parameters_to_context(context, input->streams[index]->codecpar) < 0) {
        LogErr(LOG_MEDIAOUT, "Failed to copy %s codec parameters to decoder context\n", kind);
        avcodec_free_context(&context);
        return nullptr;
    }
    context->thread_count = int(std::thread::hardware_concurrency()) + 1;
    context->pkt_timebase = input->streams[index]->time_base;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        LogErr(LOG_MEDIAOUT, "Failed to open %s codec\n", kind);
        avcodec_free_context(&context);
        return nullptr;
    }
    streamIndex = index;
    return context;
}

bool SDLInternalData::open(const std::string& path, const std::string& videoOut) {
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0) {
        LogErr(LOG_MEDIAOUT, "Could not find suitable input stream!\n");
        avformat_close_input(&input);
        return false;
    }
    audioCodec = openDecoder(AVMEDIA_TYPE_AUDIO, audioStreamIndex);

    if (std::find(std::begin(NO_VIDEO_OUTPUTS), std::end(NO_VIDEO_OUTPUTS), videoOut) == std::end(NO_VIDEO_OUTPUTS))
        model = PixelOverlayManager::INSTANCE.getModel(videoOut);
    if (model)
        videoCodec = openDecoder(AVMEDIA_TYPE_VIDEO, videoStreamIndex);
    if (!videoCodec)
        model = nullptr;

    // An unknown container duration is INT64_MIN; the audio stream may know better.
    int64_t durationUS = input->duration;
    if (durationUS == AV_NOPTS_VALUE && hasAudio()) {
        AVStream* stream = input->streams[audioStreamIndex];
        if (stream->duration != AV_NOPTS_VALUE)
            durationUS = av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q);
    }
    durationUS = std::max<int64_t>(durationUS == AV_NOPTS_VALUE ? 0 : durationUS, 0);
    totalSeconds = float((durationUS + 5000) / 1000000.0);

    if (hasAudio()) {
        AVSampleFormat outFormat = device.bytesPerSample == 2 ? AV_SAMPLE_FMT_S16
                                   : device.isFloat           ? AV_SAMPLE_FMT_FLT
                                                              : AV_SAMPLE_FMT_S32;
        AVChannelLayout inLayout;
        if (audioCodec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&inLayout, audioCodec->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&inLayout, &audioCodec->ch_layout);
        AVChannelLayout outLayout;
        av_channel_layout_from_mask(&outLayout, device.layout);
        int result = swr_alloc_set_opts2(&resampler, &outLayout, outFormat, device.rate, &inLayout,
                                         audioCodec->sample_fmt, audioCodec->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (result < 0 || swr_init(resampler) < 0) {
            LogErr(LOG_MEDIAOUT, "Cannot convert the audio of %s to the device's format\n", path.c_str());
            swr_free(&resampler);
            avcodec_free_context(&audioCodec);
            audioStreamIndex = -1;
        }
        expectedTotalBytes = int64_t(double(device.rate) * totalSeconds) * frameBytes();
    }

    if (hasVideo()) {
        videoStream = input->streams[videoStreamIndex];
        modelWidth = model->getWidth();
        modelHeight = model->getHeight();
        AVRational rate = videoStream->avg_frame_rate.num > 0 ? videoStream->avg_frame_rate : videoStream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0)
            frameStepMS = std::max<int64_t>(1, av_rescale(1000, rate.den, rate.num));
        if (videoStream->duration != AV_NOPTS_VALUE && videoStream->duration > 0)
            videoLengthMS = av_rescale_q(videoStream->duration, videoStream->time_base, AVRational{ 1, 1000 });
        else
            videoLengthMS = durationUS / 1000;
    }
    return hasAudio() || hasVideo();
}

void SDLInternalData::preFill() {
    while (!ended && (!hasAudio() || int64_t(audioLen) <= lowMark) && frameCount <= MAX_QUEUED_FRAMES) {
        if (!readPacket())
            break;
        decodePacket(packet->stream_index == audioStreamIndex ? audioCodec : videoCodec, packet);
        av_packet_unref(packet);
    }
}

bool SDLInternalData::readPacket() {
    while (!ended) {
        int result = av_read_frame(input, packet);
        if (result < 0) {
            if (result != AVERROR_EOF) {
                char text[AV_ERROR_MAX_STRING_SIZE];
                av_strerror(result, text, sizeof(text));
                LogWarn(LOG_MEDIAOUT, "Reading %s stopped early: %s\n", name.c_str(), text);
            }
            finish();
            return false;
        }
        if (packet->stream_index == audioStreamIndex || packet->stream_index == videoStreamIndex)
            return true;
        av_packet_unref(packet);
    }
    return false;
}

bool SDLInternalData::decodePacket(AVCodecContext* codec, const AVPacket* pkt) {
    bool gotVideo = false;
    int fruitless = 0;
    while (true) {
        int result = avcodec_send_packet(codec, pkt);
        if (result != AVERROR(EAGAIN)) {
            // Taken at once too, so that each step moves the output on.
            receiveFrames(codec, gotVideo);
            break;
        }
        int64_t producedBefore = totalBytesProduced;
        int framesBefore = frameCount;
        receiveFrames(codec, gotVideo);
        if (totalBytesProduced == producedBefore && frameCount == framesBefore && ++fruitless > MAX_FRUITLESS_REFUSALS)
            break;
    }
    return gotVideo;
}

void SDLInternalData::receiveFrames(AVCodecContext* codec, bool& gotVideo) {
    while (avcodec_receive_frame(codec, frame) == 0) {
        if (codec == audioCodec) {
            convertAudio(frame);
        } else {
            addVideoFrame(frame);
            gotVideo = true;
        }
        av_frame_unref(frame);
    }
}

void SDLInternalData::convertAudio(const AVFrame* decoded) {
    int inSamples = decoded ? decoded->nb_samples : 0;
    int room = swr_get_out_samples(resampler, inSamples);
    if (room <= 0)
        return;
    size_t needed = audioLen + size_t(room) * size_t(frameBytes());
    if (needed > audio.size())
        audio.resize(needed);
    uint8_t* out = audio.data() + audioLen;
    // A null input asks the resampler for what it still holds.
    const uint8_t** in = decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr;
    int converted = swr_convert(resampler, &out, room, in, inSamples);
    if (converted > 0) {
        audioLen += size_t(converted) * size_t(frameBytes());
        totalBytesProduced += converted * frameBytes();
    }
}

int64_t SDLInternalData::frameTime(const AVFrame* decoded) {
    int64_t time = lastFrameMS < 0 ? 0 : lastFrameMS + frameStepMS;
    int64_t pts = decoded->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
        time = av_rescale_q(pts, videoStream->time_base, AVRational{ 1, 1000 });
        // Audio is counted from its first sample; the container's start is the common origin.
        if (input->start_time != AV_NOPTS_VALUE)
            time -= input->start_time / 1000;
    }
    time = std::max(time, std::max<int64_t>(lastFrameMS, 0));
    lastFrameMS = time;
    return time;
}

void SDLInternalData::addVideoFrame(const AVFrame* decoded) {
    auto* entry = new VideoFrame();
    entry->timeMS = frameTime(decoded);
    int rowBytes = modelWidth * 3;
    entry->pixels.resize(size_t(rowBytes) * modelHeight);
    scaler = sws_getCachedContext(scaler, decoded->width, decoded->height, AVPixelFormat(decoded->format), modelWidth,
                                  modelHeight, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler) {
        uint8_t* planes[1] = { entry->pixels.data() };
        int strides[1] = { rowBytes };
        sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height, planes, strides);
    }
    if (!tail) {
        head = tail = entry;
        shown = entry;
    } else {
        tail->next = entry;
        tail = entry;
    }
    frameCount++;
}

void SDLInternalData::finish() {
    bool gotVideo = false;
    if (audioCodec && avcodec_send_packet(audioCodec, nullptr) == 0)
        receiveFrames(audioCodec, gotVideo);
    if (resampler) {
        // The resampler holds back the last few samples until asked for them.
        int64_t before;
        do {
            before = totalBytesProduced;
            convertAudio(nullptr);
        } while (totalBytesProduced != before);
    }
    if (videoCodec && avcodec_send_packet(videoCodec, nullptr) == 0)
        receiveFrames(videoCodec, gotVideo);
    if (hasVideo() && videoLengthMS <= 0 && lastFrameMS >= 0)
        videoLengthMS = lastFrameMS + frameStepMS;
    expectedTotalBytes = totalBytesProduced;
    ended = true;
    eof = true;
}

bool SDLInternalData::decodeStep() {
    if (ended || frameCount > MAX_QUEUED_FRAMES) {
        if (audioStalled)
            LogWarn(LOG_MEDIAOUT, "Stalled audio, buffers are full.  %d\n", int(ended));
        return false;
    }
    if (audioStalled)
        LogWarn(LOG_MEDIAOUT, "Stalled audio, buffers still filling.\n");
    while (readPacket()) {
        bool isAudio = packet->stream_index == audioStreamIndex;
        bool gotVideo = decodePacket(isAudio ? audioCodec : videoCodec, packet);
        av_packet_unref(packet);
        if (!hasVideo() || gotVideo)
            break;
    }
    return true;
}

void SDLInternalData::freeShownFrames() {
    VideoFrame* current = shown;
    while (head && head != current) {
        VideoFrame* next = head->next;
        delete head;
        head = next;
        frameCount--;
    }
}

void SDLInternalData::dropAllFrames() {
    while (head) {
        VideoFrame* next = head->next;
        delete head;
        head = next;
    }
    tail = nullptr;
    shown = nullptr;
    frameCount = 0;
}

void SDLInternalData::skipTo(int ms) {
    // Whole sample frames only: a part of one would shift the channels.
    const int64_t skip = int64_t(device.rate) * ms / 1000 * frameBytes();
    bytesWritten = 0;
    while (true) {
        size_t drop = size_t(std::min<int64_t>(int64_t(audioLen), skip - bytesWritten));
        memmove(audio.data(), audio.data() + drop, audioLen - drop);
        audioLen -= drop;
        bytesWritten += int64_t(drop);

        // The frame due at the offset stays: the last one whose time has come.
        while (head && head->next && head->next.load()->timeMS <= ms) {
            VideoFrame* next = head->next;
            delete head;
            head = next;
            frameCount--;
        }
        shown = head;

        bool audioDone = !hasAudio() || bytesWritten >= skip;
        bool videoDone = !hasVideo() || (tail && tail->timeMS >= ms);
        // A file whose audio or video ends before the offset stops the skip too.
        if ((audioDone && videoDone) || !decodeStep())
            break;
    }
    // The position starts at the offset even when the audio ran out first.
    bytesWritten = skip;
}

void SDLInternalData::handOver() {
    if (audioLen == 0)
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (deviceId) {
        if (SDL_GetQueuedAudioSize(deviceId) >= uint32_t(lowMark) && !ended)
            return;
        SDL_QueueAudio(deviceId, audio.data(), uint32_t(audioLen));
    }
    bytesWritten += int64_t(audioLen);
    audioLen = 0;
}

int64_t SDLInternalData::queuedAndBuffered() {
    std::lock_guard<std::mutex> guard(lock);
    return (deviceId ? int64_t(SDL_GetQueuedAudioSize(deviceId)) : 0) + int64_t(audioLen);
}

int SDLInternalData::decodePass() {
    const bool video = hasVideo();
    if (!video && deviceId)
        return audioPass();
    if (video)
        freeShownFrames();
    handOver();

    auto full = [&] {
        return ended || (video ? frameCount > FULL_FRAMES : queuedAndBuffered() >= highMark);
    };
    auto afterStep = [&] {
        if (video)
            freeShownFrames();
        else
            handOver();
    };
    auto sleepMS = [&](bool refilled) {
        if (video && !ended && frameCount <= SHORT_FRAMES)
            return 0;
        return refilled || !deviceId ? 10 : 25;
    };

    if (full())
        return sleepMS(false);
    bool refilled = false;
    auto belowLow = [&] { return video ? frameCount <= HIGH_FRAMES : queuedAndBuffered() < lowMark; };
    if (belowLow()) {
        refilled = true;
        for (int step = 0; step < STEPS_PER_PHASE && belowLow(); step++) {
            decodeStep();
            afterStep();
            if (full())
                return sleepMS(true);
        }
    }
    // Some audio each pass, a tenth of a second at most, keeps the queue topped up.
    const int64_t tenth = int64_t(device.rate) * frameBytes() / 10;
    const int64_t producedBefore = totalBytesProduced;
    for (int step = 0; step < STEPS_PER_PHASE; step++) {
        decodeStep();
        if (totalBytesProduced - producedBefore > tenth)
            break;
        afterStep();
        if (full())
            break;
    }
    return sleepMS(refilled);
}

int SDLInternalData::audioPass() {
    handOver();
    if (!ended) {
        for (int step = 0; step < STEPS_PER_PHASE && !ended && queuedAndBuffered() < highMark; step++) {
            decodeStep();
            handOver();
        }
        // More to decode: the next pass follows at once, the lock let go in between.
        if (!ended && queuedAndBuffered() < highMark)
            return 0;
    }
    if (ended)
        return ENDED_SLEEP_MS;

    // Full: nothing to do until the device has played down to the refill
    // level, or (with audio waiting here) its queue to the low mark.
    const int64_t perSecond = int64_t(device.rate) * frameBytes();
    int64_t queued;
    {
        std::lock_guard<std::mutex> guard(lock);
        queued = int64_t(SDL_GetQueuedAudioSize(deviceId));
    }
    const int64_t refill = std::min(lowMark + (highMark - lowMark) / 2, highMark - perSecond / 2);
    int64_t playable = queued + int64_t(audioLen) - refill;
    if (audioLen > 0)
        playable = std::min(playable, queued - lowMark);
    return int(std::clamp<int64_t>(playable * 1000 / std::max<int64_t>(perSecond, 1), MIN_AUDIO_SLEEP_MS,
                                   MAX_AUDIO_SLEEP_MS));
}

// ------------------------------------------------------------ manager code

namespace {

SDLManager::~SDLManager() {
    {
        std::lock_guard<std::mutex> lock(m_decodeLock);
        state = SDL_NOTHING;
    }
    m_wake.notify_all();
    if (m_decodeThread.joinable())
        m_decodeThread.join();
    if (deviceId) {
        SDL_PauseAudioDevice(deviceId, 1);
        SDL_ClearQueuedAudio(deviceId);
        SDL_CloseAudioDevice(deviceId);
        deviceId = 0;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SDLManager::initSDL() {
    if (state != SDL_NOTHING)
        return true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
        LogErr(LOG_MEDIAOUT, "Could not initialize SDL - %s\n", SDL_GetError());
        return false;
    }
    state = SDL_INITIALISED;
    return true;
}

void SDLManager::openDevice() {
    if (state != SDL_INITIALISED)
        return;
    SDL_AudioSpec wanted;
    SDL_zero(wanted);
    deviceFormat(getSettingInt("AudioFormat", 0), wanted.freq, wanted.format);

    std::string chosen;
    std::string cardId = GetFileContents("/sys/class/sound/card" + getSetting("AudioOutput", "0") + "/id");
    TrimWhiteSpace(cardId);
    if (!cardId.empty()) {
        for (int i = 0; i < SDL_GetNumAudioDevices(0); i++) {
            const char* name = SDL_GetAudioDeviceName(i, 0);
            if (name && startsWith(name, cardId))
                chosen = name;
        }
    }
    LogDebug(LOG_MEDIAOUT, "Using output device: %s\n", chosen.c_str());

    const uint64_t layout = outputLayout(getSettingInt("AudioLayout", 0));
    const int layoutChannels = __builtin_popcountll(layout);
    wanted.channels = uint8_t(layoutChannels);
    wanted.silence = 0;
    wanted.samples = DEVICE_SAMPLES;
    wanted.callback = nullptr;

    SDL_AudioSpec obtained;
    SDL_zero(obtained);
    const char* deviceName = chosen.empty() ? nullptr : chosen.c_str();
    deviceId = SDL_OpenAudioDevice(deviceName, 0, &wanted, &obtained,
                                   SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_FORMAT_CHANGE |
                                       SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (deviceId) {
        LogDebug(LOG_MEDIAOUT,
                 "Opened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X    Channels: %d -> %d\n",
                 wanted.freq, obtained.freq, wanted.format, obtained.format, wanted.channels, obtained.channels);
        if (obtained.format != AUDIO_S16LSB && obtained.format != AUDIO_S32LSB && obtained.format != AUDIO_F32LSB) {
            LogDebug(LOG_MEDIAOUT, "    Format not supported, will reopen\n");
            SDL_CloseAudioDevice(deviceId);
            deviceId = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            LogDebug(LOG_MEDIAOUT, "Repened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X \n",
                     wanted.freq, obtained.freq, wanted.format, obtained.format);
        }
    }
    if (!deviceId) {
        noDeviceError = std::string("Could not open audio device - ") + SDL_GetError();
        if (!noDeviceWarning) {
            LogErr(LOG_MEDIAOUT, "%s\n", noDeviceError.c_str());
            noDeviceWarning = true;
        }
        obtained = wanted;
    }

    format.rate = obtained.freq;
    format.channels = obtained.channels;
    format.samples = obtained.samples > 0 ? obtained.samples : DEVICE_SAMPLES;
    const char* driver = SDL_GetCurrentAudioDriver();
    const bool writesAtOnce = driver && (strcmp(driver, "disk") == 0 || strcmp(driver, "dummy") == 0);
    format.heldSamples = writesAtOnce ? 0 : CARD_HELD_BUFFERS * format.samples;
    format.bytesPerSample = obtained.format == AUDIO_S16LSB ? 2 : 4;
    format.isFloat = SDL_AUDIO_ISFLOAT(obtained.format);
    // A device that gave other channels than asked gets the usual layout for its count.
    format.layout = layout;
    if (obtained.channels != layoutChannels) {
        AVChannelLayout usual;
        av_channel_layout_default(&usual, obtained.channels);
        format.layout = av_channel_layout_subset(&usual, ~uint64_t(0));
        av_channel_layout_uninit(&usual);
    }
    state = SDL_DEVICE_OPEN;

    if (startsWith(getSetting("AudioCardType", ""), "Dummy"))
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", DEVICE_WARNING_SECONDS);
}

void SDLManager::closeDevice() {
    if (deviceId) {
        SDL_PauseAudioDevice(deviceId, 1);
        SDL_ClearQueuedAudio(deviceId);
        SDL_CloseAudioDevice(deviceId);
        deviceId = 0;
    }
    state = SDL_INITIALISED;
}

void SDLManager::startDecodeThread() {
    if (!m_decodeThread.joinable()) {
        m_decodeThread = std::thread([this] { decodeLoop(); });
        // Named, so that its share of the work shows in top and /proc.
        pthread_setname_np(m_decodeThread.native_handle(), "nrp-decode");
    }
}

void SDLManager::setCurrent(SDLInternalData* data) {
    {
        std::scoped_lock both(m_decodeLock, m_overlayLock);
        m_current = data;
    }
    m_wake.notify_all();
}

void SDLManager::decodeLoop() {
    std::unique_lock<std::mutex> pass(m_decodeLock);
    while (state != SDL_NOTHING) {
        SDLInternalData* data = m_current;
        if (!data) {
            // Nothing to decode until an output becomes current or the manager ends; both notify.
            m_wake.wait(pass);
            continue;
        }
        int sleepMS = 0;
        try {
            sleepMS = data->decodePass();
        } catch (const std::exception& error) {
            LogErr(LOG_MEDIAOUT, "Decoding %s failed: %s\n", data->name.c_str(), error.what());
            sleepMS = 250;
        }
        // Stop waits for this lock: it is let go between passes, also without a sleep.
        if (sleepMS > 0) {
            m_wake.wait_for(pass, std::chrono::milliseconds(sleepMS));
        } else {
            pass.unlock();
            std::this_thread::yield();
            pass.lock();
        }
    }
    state = SDL_THREAD_ENDED;
}

// Elapsed and remaining fields from the position and the length (seconds).
void setTimes(MediaOutputStatus& status, double position, double remaining) {
    status.mediaSeconds = float(position);
    status.secondsElapsed = int(position);
    status.subSecondsElapsed = int((position - int(position)) * 100);
    status.secondsRemaining = int(remaining);
    status.subSecondsRemaining = int((remaining - int(remaining)) * 100);
}

} // namespace

// ------------------------------------------------------------ SDLOutput

SDLOutput::SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut) {
    LogDebug(LOG_MEDIAOUT, "SDLOutput::SDLOutput(%s)\n", mediaFilename.c_str());
    m_mediaFilename = mediaFilename;
    m_mediaOutputStatus = status;
    status->status = MEDIAOUTPUTSTATUS_IDLE;
    status->subSecondsElapsed = 0;
    status->mediaSeconds = 0;

    std::string path = mediaFilename;
    if (!FileExists(path))
        path = getNRPMediaDir("/music") + "/" + mediaFilename;
    if (!FileExists(path))
        path = getNRPMediaDir("/videos") + "/" + mediaFilename;
    if (!FileExists(path)) {
        LogErr(LOG_MEDIAOUT, "%s does not exist!\n", path.c_str());
        return;
    }

    setCurrentMediaFilename(mediaFilename);
    av_log_set_callback(ffmpegLog);
    sdlManager.initSDL();
    sdlManager.openDevice();

    auto data = std::make_unique<SDLInternalData>(sdlManager.format);
    data->name = mediaFilename;
    if (!data->open(path, videoOut))
        return;
    int seconds = int(data->totalSeconds);
    status->secondsRemaining = seconds;
    status->subSecondsRemaining = 0;
    status->minutesTotal = seconds / 60;
    status->secondsTotal = seconds % 60;
    data->preFill();
    m_data = data.release();
}

SDLOutput::~SDLOutput() {
    LogDebug(LOG_MEDIAOUT, "SDLOutput::~SDLOutput() %X\n", unsigned(reinterpret_cast<uintptr_t>(this)));
    Close();
    delete m_data;
}

bool SDLOutput::Start(int msTime) {
    LogDebug(LOG_MEDIAOUT, "SDLOutput::Start() %X\n", unsigned(msTime));
    if (!m_data) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return false;
    }
    SetChannelOutputFrameNumber(0);
    if (!sdlManager.initSDL()) {
        if (sdlManager.noDeviceWarning)
            WarningHolder::AddWarningTimeout(sdlManager.noDeviceError, DEVICE_WARNING_SECONDS);
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        Stop();
        return false;
    }
    // A previous output may have closed the device.
    sdlManager.openDevice();
    SDLInternalData& data = *m_data;
    const SDL_AudioDeviceID device = sdlManager.deviceId;
    if (!device && !data.hasVideo()) {
        if (sdlManager.noDeviceWarning)
            WarningHolder::AddWarningTimeout(sdlManager.noDeviceError, DEVICE_WARNING_SECONDS);
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        Stop();
        return false;
    }

    if (msTime > 0) {
        data.skipTo(msTime);
        // The skip used up what the constructor buffered; without a refill
        // the device would run dry for a moment right after the start.
        data.preFill();
    } else {
        data.bytesWritten = 0;
    }
    {
        std::lock_guard<std::mutex> guard(data.lock);
        data.deviceId = device;
        if (device) {
            SDL_ClearQueuedAudio(device);
            SDL_QueueAudio(device, data.audio.data(), uint32_t(data.audioLen));
        }
        data.bytesWritten += int64_t(data.audioLen);
        data.audioLen = 0;
    }
    // Video without audio keeps its clock from here; it starts at the offset too.
    data.startTimeMS = GetTime() / 1000 - msTime;
    if (device)
        SDL_PauseAudioDevice(device, 0);
    sdlManager.startDecodeThread();
    sdlManager.setCurrent(m_data);
    sdlManager.state = SDL_PLAYING;
    if (data.model)
        StartChannelOutputThread();
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return true;
}

bool SDLOutput::Stop() {
    LogDebug(LOG_MEDIAOUT, "SDLOutput::Stop()\n");
    if (m_data) {
        if (sdlManager.getCurrent() == m_data) {
            // From here on neither the decode thread nor the output thread touches this output.
            sdlManager.setCurrent(nullptr);
            if (m_data->deviceId) {
                std::lock_guard<std::mutex> guard(m_data->lock);
                SDL_PauseAudioDevice(m_data->deviceId, 1);
                SDL_ClearQueuedAudio(m_data->deviceId);
            }
            sdlManager.state = SDL_STOPPING;
        }
        m_data->stopped++;
        if (m_data->model)
            m_data->model->setState(PixelOverlayState::Disabled);
    }
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    return true;
}

bool SDLOutput::Process() {
    if (!m_data)
        return false;
    SDLInternalData& data = *m_data;
    MediaOutputStatus& status = *m_mediaOutputStatus;
    if (data.hasAudio() && data.deviceId) {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        // The device moves a buffer at a time, less often than the main loop
        // comes by. Between its moves there is nothing to read from it, but
        // the smoothed clock runs on: the show and a video follow it, not the
        // last move.
        auto between = [&](double position) {
            setTimes(status, position, data.totalSeconds - position);
            CalculateNewChannelOutputDelay(status.mediaSeconds);
            return status.status == MEDIAOUTPUTSTATUS_PLAYING;
        };
        if (now < data.nextReadAt && !data.eof)
            return between(data.clock.position(now));
        int64_t queued, written;
        {
            std::lock_guard<std::mutex> guard(data.lock);
            queued = SDL_GetQueuedAudioSize(data.deviceId);
            written = data.bytesWritten;
        }
        // What the driver holds is still to be heard.
        int64_t played = std::max<int64_t>(0, written - queued - int64_t(data.device.heldSamples) * data.frameBytes());
        const bool moved = played != data.lastPlayedBytes;
        // Before the first move the device may still be starting: read on every pass.
        if (moved && data.lastPlayedBytes > 0)
            data.nextReadAt = now + QUIET_PART_OF_BUFFER * data.device.samples / std::max(data.device.rate, 1);
        if (!moved) {
            if (++data.stallReadings >= STALL_READINGS) {
                LogWarn(LOG_MEDIAOUT, "Audio has stalled   %d\n", int(data.eof));
                data.audioStalled = true;
                data.stallReadings = 0;
            }
        } else {
            data.audioStalled = false;
            data.stallReadings = 0;
        }
        data.lastPlayedBytes = played;
        double reported = double(played) / data.device.rate / double(data.frameBytes());
        double position = data.clock.update(reported, now);
        const bool finished = data.eof && queued == 0;
        if (!moved && !finished)
            return between(position);
        setTimes(status, position, data.totalSeconds - position);
        if (finished)
            status.status = MEDIAOUTPUTSTATUS_IDLE;
    } else if (data.hasVideo()) {
        double position = double(GetTime() / 1000 - data.startTimeMS) / 1000.0;
        double remaining = double(data.videoLengthMS) / 1000.0 - position;
        setTimes(status, position, remaining);
        if (remaining < 0 && data.eof)
            status.status = MEDIAOUTPUTSTATUS_IDLE;
    }
    if (multiSync && multiSync->sendingEnabled())
        multiSync->SendMediaSyncPacket(m_mediaFilename, status.mediaSeconds);
    LogExcess(LOG_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d Total %.2d:%.2d.\n", status.secondsElapsed,
              status.subSecondsElapsed, status.secondsRemaining, status.minutesTotal, status.secondsTotal);
    CalculateNewChannelOutputDelay(status.mediaSeconds);
    return status.status == MEDIAOUTPUTSTATUS_PLAYING;
}

bool SDLOutput::Close() {
    LogDebug(LOG_MEDIAOUT, "SDLOutput::Close()\n");
    Stop();
    // Another output may play on the device already.
    if (sdlManager.state >= SDL_DEVICE_OPEN && !sdlManager.getCurrent())
        sdlManager.closeDevice();
    if (m_data && m_data->model) {
        m_data->model->clearOverlayBuffer();
        m_data->model->flushOverlayBuffer();
        m_data->model = nullptr;
    }
    return MediaOutputBase::Close();
}

bool SDLOutput::IsPlaying() {
    return m_mediaOutputStatus && m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

// ------------------------------------------------------------ the video overlay and the event queue

bool SDLIsOverlayingVideo() {
    std::lock_guard<std::mutex> lock(sdlManager.m_overlayLock);
    SDLInternalData* data = sdlManager.m_current;
    return data && data->hasVideo() && !data->stopped;
}

void SDLProcessVideoOverlay(unsigned int mediaMS) {
    std::lock_guard<std::mutex> lock(sdlManager.m_overlayLock);
    SDLInternalData* data = sdlManager.m_current;
    if (!data || data->stopped || !data->hasVideo() || !data->model)
        return;
    VideoFrame* frame = data->shown;
    if (!frame)
        return;
    for (VideoFrame* next = frame->next; next && next->timeMS <= int64_t(mediaMS); next = frame->next)
        frame = next;
    data->shown = frame;
    int64_t length = data->videoLengthMS;
    if (length > 0 && int64_t(mediaMS) > length)
        return;
    data->model->setData(frame->pixels.data());
    if (data->model->getState() == PixelOverlayState::Disabled)
        data->model->setState(PixelOverlayState::Enabled);
}

void SDLDrainEvents() {
    // Nothing here reads SDL's events; left queued they would only pile up.
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
    }
}
