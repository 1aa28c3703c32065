// Playback through libvlc: one process-wide instance, a media player per
// output, the status record filled from the player's time, and the rate
// changes a remote player follows its master with.

#include "mediaoutput/VLCOut.h"

#include <vlc/vlc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "MultiSync.h"
#include "Warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

VLCManager vlcManager;

namespace {
// How far past libvlc's last report the time is carried forward. libvlc 3
// reports about every 250 ms; a report that is later than this means the
// player is stalled, and the time then holds instead of running on.
constexpr int64_t MAX_CARRY_FORWARD_MS = 500;

// The last rates set by any output, only for the averaged diagnostic line.
std::mutex rateHistoryLock;
std::list<float> lastRates;
float rateSum = 0.0f;

void RememberRate(float rate) {
    lastRates.push_back(rate);
    rateSum += rate;
    if (lastRates.size() > 20) {
        rateSum -= lastRates.front();
        lastRates.pop_front();
    }
}

void ResetRates() {
    lastRates.clear();
    lastRates.push_back(1.0f);
    rateSum = 1.0f;
}

int Thousandths(float value) {
    return static_cast<int>(value * 1000.0f);
}

int64_t MonotonicMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LogFromVLC(void*, int level, const libvlc_log_t*, const char* format, va_list args) {
    LogVLCMessage(level, format, args);
}
} // namespace

struct VLCInternalData {
    VLCOutput* owner = nullptr;
    libvlc_media_player_t* player = nullptr;
    libvlc_media_t* media = nullptr;
    libvlc_equalizer_t* equalizer = nullptr;
    std::string path;
    int64_t length = 0;
    int64_t lastTime = 0;
    float rate = 1.0f;
    int prevDiff = -1;
    int rateDiff = 0; // 2 % steps applied; positive is slowed down

    // The carry-forward between libvlc's time reports: the last raw report,
    // and the time it stood for at a moment of the monotonic clock.
    int64_t reportedTime = -1;
    int64_t anchorTime = 0;
    int64_t anchorAt = 0;
};

std::vector<std::string> VLCInstanceArguments() {
    std::vector<std::string> arguments{ "--no-osd" };
    if (getSettingInt("HardwareDecoding", 1) == 0) {
        arguments.push_back("--no-hw-dec");
    }
    for (const char* argument : { "-A", "alsa", "-I", "dummy" }) {
        arguments.push_back(argument);
    }
    return arguments;
}

VLCManager::~VLCManager() {
    if (m_instance) {
        libvlc_release(m_instance);
    }
}

void VLCManager::SetInstanceArguments(const std::vector<std::string>& arguments) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_arguments = arguments;
    m_argumentsSet = true;
}

libvlc_instance_t* VLCManager::Instance() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_instance) {
        return m_instance;
    }
    // A desktop player shows video on the local X display even when the
    // daemon was started without one.
    if (FileExists("/etc/nrp/desktop") && !getenv("DISPLAY")) {
        setenv("DISPLAY", ":0", 1);
    }
    std::vector<std::string> arguments = m_argumentsSet ? m_arguments : VLCInstanceArguments();
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    m_instance = libvlc_new(static_cast<int>(argv.size()), argv.data());
    if (!m_instance) {
        WarningHolder::AddWarningTimeout("Could not create Video Ouput Device.", 60);
        return nullptr;
    }
    libvlc_log_set(m_instance, LogFromVLC, nullptr);
    return m_instance;
}

void LogVLCMessage(int level, const char* format, va_list args) {
    // Errors libvlc reports on every normal run of a headless player.
    static const char* const IGNORED[] = {
        "buffer deadlock prevented",
        "cannot estimate delay: Input/output error",
        "cannot connect to session bus: Unable to autolaunch a dbus-daemon without a $DISPLAY for X11",
        "kms window error: cannot open /dev/dri/card0",
        "cannot open /dev/dri/card0",
    };
    if (level == LIBVLC_DEBUG) {
        if (WillLog(LOG_LEVEL_EXCESS, LOG_MEDIAOUT)) {
            char buffer[512];
            vsnprintf(buffer, sizeof(buffer), format, args);
            LogExcess(LOG_MEDIAOUT, "%s\n", buffer);
        }
    } else if (level == LIBVLC_NOTICE || level == LIBVLC_WARNING) {
        if (WillLog(LOG_LEVEL_DEBUG, LOG_MEDIAOUT)) {
            char buffer[255];
            vsnprintf(buffer, sizeof(buffer), format, args);
            LogDebug(LOG_MEDIAOUT, "%s\n", buffer);
        }
    } else if (level == LIBVLC_ERROR) {
        if (WillLog(LOG_LEVEL_WARN, LOG_MEDIAOUT)) {
            char buffer[255];
            vsnprintf(buffer, sizeof(buffer), format, args);
            for (const char* ignored : IGNORED) {
                if (strcmp(buffer, ignored) == 0) {
                    return;
                }
            }
            LogWarn(LOG_MEDIAOUT, "%s\n", buffer);
        }
    }
}

static void StartingCallback(const libvlc_event_t*, void* data) {
    static_cast<VLCInternalData*>(data)->owner->Starting();
}

static void StoppedCallback(const libvlc_event_t*, void* data) {
    static_cast<VLCInternalData*>(data)->owner->Stopped();
}

VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut) {
    LogExcess(LOG_MEDIAOUT, "VLCOutput::VLCOutput(%s)\n", mediaFilename.c_str());
    m_mediaFilename = mediaFilename;
    m_mediaOutputStatus = status;
    m_mediaOutputStatus->mediaSeconds = 0.0f;
    m_mediaOutputStatus->subSecondsElapsed = 0;
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    m_allowSpeedAdjust = getSettingInt("remoteIgnoreSync", 0) == 0;

    std::string path = mediaFilename;
    if (!FileExists(path)) {
        path = getNRPMediaDir("/music") + "/" + mediaFilename;
    }
    if (!FileExists(path)) {
        path = getNRPMediaDir("/videos") + "/" + mediaFilename;
    }
    if (!FileExists(path)) {
        LogErr(LOG_MEDIAOUT, "%s does not exist!\n", path.c_str());
        return;
    }
    m_data = new VLCInternalData();
    m_data->owner = this;
    m_data->path = path;

    libvlc_instance_t* instance = vlcManager.Instance();
    if (instance) {
        m_data->media = libvlc_media_new_path(instance, path.c_str());
    }
    if (m_data->media) {
        m_data->player = libvlc_media_player_new_from_media(m_data->media);
    }
    if (m_data->player) {
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(m_data->player);
        libvlc_event_attach(events, libvlc_MediaPlayerOpening, StartingCallback, m_data);
        libvlc_event_attach(events, libvlc_MediaPlayerEndReached, StoppedCallback, m_data);
        m_data->length = std::max<int64_t>(0, libvlc_media_get_duration(m_data->media));
    }
    if (startsWith(getSetting("AudioCardType"), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
}

VLCOutput::~VLCOutput() {
    LogExcess(LOG_MEDIAOUT, "VLCOutput::~VLCOutput(%p) %0.3f\n", this, GetTime() / 1000000.0);
    Close();
    if (m_data) {
        if (m_data->media) {
            libvlc_media_release(m_data->media);
        }
        delete m_data;
    }
}

libvlc_media_player_t* VLCOutput::MediaPlayer() const {
    return m_data ? m_data->player : nullptr;
}

void VLCOutput::SetStatusLength(int64_t lengthMs) {
    int seconds = static_cast<int>(lengthMs / 1000);
    m_mediaOutputStatus->secondsRemaining = seconds;
    m_mediaOutputStatus->minutesTotal = seconds / 60;
    m_mediaOutputStatus->secondsTotal = seconds % 60;
    m_mediaOutputStatus->subSecondsRemaining = 0;
}

bool VLCOutput::Start(int msTime) {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Start(%p, %d) %0.3f\n", this, msTime, GetTime() / 1000000.0);
    if (!m_data || !m_data->player) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return false;
    }
    if (msTime != 0) {
        // libvlc 3 plays the first moments before a jump made right after
        // play; the media starting there plays nothing before it.
        char option[32];
        snprintf(option, sizeof(option), ":start-time=%.3f", msTime / 1000.0);
        libvlc_media_add_option(m_data->media, option);
    }
    libvlc_media_player_play(m_data->player);
    int64_t length = libvlc_media_player_get_length(m_data->player);
    if (length > 0) {
        m_data->length = length;
    }
    SetStatusLength(m_data->length);
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return true;
}

bool VLCOutput::Restart() {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Restart(%p) %0.3f\n", this, GetTime() / 1000000.0);
    if (!m_data) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return false;
    }
    if (m_data->player) {
        // A player that reached the end plays again only with a media set
        // anew; a fresh one, so no start time of an earlier Start applies,
        // and no jump to 0, which libvlc 3 would make after playing the
        // first moments.
        libvlc_instance_t* instance = vlcManager.Instance();
        libvlc_media_t* media = instance ? libvlc_media_new_path(instance, m_data->path.c_str()) : nullptr;
        if (media) {
            libvlc_media_release(m_data->media);
            m_data->media = media;
        }
        libvlc_media_player_set_media(m_data->player, m_data->media);
        libvlc_media_player_play(m_data->player);
    }
    SetStatusLength(m_data->length);
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return true;
}

void VLCOutput::DetachEvents() {
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(m_data->player);
    // Waits for a callback that is running, so none reaches this output later.
    libvlc_event_detach(events, libvlc_MediaPlayerOpening, StartingCallback, m_data);
    libvlc_event_detach(events, libvlc_MediaPlayerEndReached, StoppedCallback, m_data);
}

bool VLCOutput::Stop() {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Stop(%p) %0.3f\n", this, GetTime() / 1000000.0);
    if (m_data && m_data->player) {
        DetachEvents();
        // Synchronous in libvlc 3: never called from libvlc's event thread.
        libvlc_media_player_stop(m_data->player);
        libvlc_media_player_release(m_data->player);
        m_data->player = nullptr;
        if (m_data->media) {
            libvlc_media_release(m_data->media);
            m_data->media = nullptr;
        }
        if (m_data->equalizer) {
            libvlc_audio_equalizer_release(m_data->equalizer);
            m_data->equalizer = nullptr;
        }
    }
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    return true;
}

bool VLCOutput::Close() {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Close() %0.3f\n", GetTime() / 1000000.0);
    Stop();
    return MediaOutputBase::Close();
}

bool VLCOutput::IsPlaying() {
    LogExcess(LOG_MEDIAOUT, "VLCOutput::IsPlaying() %0.3f\n", GetTime() / 1000000.0);
    return m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

int64_t VLCOutput::PlayerTime() {
    int64_t reported = libvlc_media_player_get_time(m_data->player);
    int64_t now = MonotonicMS();
    if (reported != m_data->reportedTime) {
        m_data->reportedTime = reported;
        m_data->anchorTime = reported;
        m_data->anchorAt = now;
        return reported;
    }
    if (reported <= 0 || libvlc_media_player_get_state(m_data->player) != libvlc_Playing) {
        return reported;
    }
    int64_t carried = std::min(now - m_data->anchorAt, MAX_CARRY_FORWARD_MS);
    return m_data->anchorTime + std::llround(carried * static_cast<double>(m_data->rate));
}

void VLCOutput::SetRate(float rate) {
    // The time carried so far ran at the old rate; carry on from there at the new one.
    int64_t now = PlayerTime();
    m_data->anchorTime = now;
    m_data->anchorAt = MonotonicMS();
    libvlc_media_player_set_rate(m_data->player, rate);
    m_data->rate = rate;
}

bool VLCOutput::Process() {
    if (!m_data || !m_data->player) {
        return false;
    }
    MediaOutputStatus& status = *m_mediaOutputStatus;
    int64_t t = PlayerTime();
    if (m_data->length == 0) {
        m_data->length = std::max<int64_t>(0, libvlc_media_player_get_length(m_data->player));
        SetStatusLength(m_data->length);
    }
    m_data->lastTime = t;
    int64_t length = m_data->length;
    // Opening and buffering after a start or a jump are not the end: only
    // libvlc's own word ends the media.
    libvlc_state_t state = libvlc_media_player_get_state(m_data->player);
    bool ended = state == libvlc_Ended || state == libvlc_Stopped || state == libvlc_Error;
    if (!ended && t <= 0 && libvlc_media_player_get_position(m_data->player) < -0.5f) {
        ended = true;
    }
    if (ended) {
        status.status = MEDIAOUTPUTSTATUS_IDLE;
        t = length;
    } else if (t <= 0) {
        t = 0;
    }
    status.mediaSeconds = static_cast<float>(t / 1000.0);
    status.secondsElapsed = static_cast<int>(t / 1000);
    status.subSecondsElapsed = static_cast<int>((t / 10) % 100);
    int64_t remaining = std::max<int64_t>(0, length - t);
    status.secondsRemaining = static_cast<int>(remaining / 1000);
    status.subSecondsRemaining = static_cast<int>((remaining / 10) % 100);

    if (multiSync && multiSync->sendingEnabled()) {
        multiSync->SendMediaSyncPacket(m_mediaFilename, status.mediaSeconds);
    }
    LogExcess(LOG_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d  Total %.2d:%.2d\n", status.secondsElapsed,
              status.subSecondsElapsed, status.secondsRemaining, status.minutesTotal, status.secondsTotal);
    CalculateNewChannelOutputDelay(status.mediaSeconds);
    return status.status == MEDIAOUTPUTSTATUS_PLAYING;
}

bool VLCOutput::AdjustSpeed(float masterMediaPosition) {
    if (!m_data || !m_data->player || !m_allowSpeedAdjust) {
        return true;
    }
    VLCInternalData& data = *m_data;
    float local = m_mediaOutputStatus->mediaSeconds;
    if (local < 0.01f) {
        LogDebug(LOG_MEDIAOUT, "Can't adjust speed if not playing yet (%0.3f/%0.3f)\n", masterMediaPosition, local);
        return true;
    }
    std::lock_guard<std::mutex> lock(rateHistoryLock);
    if (lastRates.empty()) {
        ResetRates();
    }
    int diff = static_cast<int>(local * 1000.0f) - static_cast<int>(masterMediaPosition * 1000.0f);
    int rawdiff = std::abs(diff);
    int sign = diff >= 0 ? 1 : -1;
    int level = (local < 1.0f || rawdiff > 3000) ? LOG_LEVEL_DEBUG : LOG_LEVEL_EXCESS;
    LogMaybe(level, LOG_MEDIAOUT, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, masterMediaPosition,
             local, data.rate);

    bool flipped = (data.prevDiff < 0 && sign == 1) || (data.prevDiff > 0 && sign == -1);
    if (flipped && data.rate != 1.0f) {
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tFlipped, reset speed to normal\t(%0.3f)\n", diff, 1.0f);
        SetRate(1.0f);
        ResetRates();
        data.prevDiff = diff;
        data.rateDiff = 0;
        return true;
    }
    if (rawdiff <= 29) {
        if (flipped || data.rate == 1.0f) {
            return true;
        }
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tVery close, use normal rate\t(%0.3f)\n", diff, 1.0f);
        SetRate(1.0f);
        RememberRate(1.0f);
        data.prevDiff = diff;
        data.rateDiff = 0;
        return true;
    }
    if (rawdiff > 10000) {
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tVery far, jumping to: %0.3f\t(currently at %0.3f)\n", diff,
                 masterMediaPosition, local);
        libvlc_media_player_set_time(data.player, std::llround(masterMediaPosition * 1000.0));
        SetRate(1.0f);
        RememberRate(1.0f);
        data.prevDiff = -1;
        data.rateDiff = 0;
        return true;
    }
    if (rawdiff <= 99 && data.prevDiff == 0) {
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tVery close but could be transient, wait till next time\n", diff);
        data.prevDiff = diff;
        return true;
    }

    float goalSteps = local > 10.0f ? std::min(rawdiff / 100.0f, 10.0f) : std::min(rawdiff / 50.0f, 20.0f);
    int goal = static_cast<int>(std::lround(sign * goalSteps));
    LogExcess(LOG_MEDIAOUT, "Diff: %d\trateDiffI: %d  data->rateDiff: %d\n", diff, goal, data.rateDiff);
    float newRate = data.rate;
    if (data.rateDiff > goal) {
        for (int step = goal; step < data.rateDiff; ++step) {
            newRate = static_cast<float>(newRate * 1.02);
        }
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tSpeedUp  %0.3f/%0.3f [goal/current]\n", diff, newRate, data.rate);
    } else if (data.rateDiff == goal) {
        LogExcess(LOG_MEDIAOUT, "Diff: %d\tno rate change\n", diff);
        return true;
    } else {
        for (int step = data.rateDiff; step < goal; ++step) {
            newRate = static_cast<float>(newRate * 0.98);
        }
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tSlowDown %0.3f/%0.3f [goal/current]\n", diff, newRate, data.rate);
    }

    RememberRate(newRate);
    LogExcess(LOG_MEDIAOUT, "Diff: %d\toldDiff: %d\tnewRate: %0.3f oldRate: %0.3f avgRate: %0.3f rateSum: %0.3f/%d \n",
              diff, data.prevDiff, newRate, data.rate, rateSum / lastRates.size(), rateSum,
              static_cast<int>(lastRates.size()));

    if ((newRate > 1.0f && data.rate < 1.0f) || (newRate < 1.0f && data.rate > 1.0f)) {
        data.rateDiff = 0;
        if (Thousandths(data.rate) != 1000) {
            LogDebug(LOG_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, 1.0f);
            SetRate(1.0f);
        }
    } else {
        newRate = std::clamp(newRate, 0.5f, 2.0f);
        if (Thousandths(newRate) != Thousandths(data.rate)) {
            LogDebug(LOG_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, newRate);
            SetRate(newRate);
            data.rateDiff = newRate == 1.0f ? 0 : goal;
        }
    }
    data.prevDiff = diff;
    return true;
}

void VLCOutput::SetVolumeAdjustment(int volumeAdjust) {
    if (!m_data || volumeAdjust == 0) {
        return;
    }
    LogDebug(LOG_MEDIAOUT, "Volume Adjustment:\t%d\n", volumeAdjust);
    if (!m_data->equalizer) {
        m_data->equalizer = libvlc_audio_equalizer_new_from_preset(0);
    }
    if (!m_data->equalizer) {
        return;
    }
    float preamp = libvlc_audio_equalizer_get_preamp(m_data->equalizer);
    if (volumeAdjust > 0) {
        preamp += volumeAdjust * (20.0f - preamp) / 100.0f;
    } else {
        preamp += volumeAdjust * (preamp + 20.0f) / 100.0f;
    }
    libvlc_audio_equalizer_set_preamp(m_data->equalizer, preamp);
    if (m_data->player) {
        libvlc_media_player_set_equalizer(m_data->player, m_data->equalizer);
    }
}
