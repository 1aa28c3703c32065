// Playback through libvlc: one process-wide instance, a media player per
// output, the status record filled from the player's time, and the rate
// changes a remote player follows its master with. Part of the media
// library; VLCOutput reaches a player through the VLCPlayback interface.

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
#include "mediaoutput/MediaBackend.h"
#include "mediaoutput/MediaLibrary.h"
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


namespace {

class VLCInternalData : public VLCPlayback {
public:
    VLCInternalData(VLCOutput* owner, const std::string& path);
    ~VLCInternalData() override;

    bool Start(int msTime) override;
    bool Restart() override;
    void Stop() override;
    bool Process() override;
    void AdjustSpeed(float masterMediaPosition) override;
    void SetVolumeAdjustment(int volumeAdjust) override;
    libvlc_media_player_t* MediaPlayer() const override { return player; }

private:
    static void StartingCallback(const libvlc_event_t*, void* data) {
        static_cast<VLCInternalData*>(data)->owner->Starting();
    }
    static void StoppedCallback(const libvlc_event_t*, void* data) {
        static_cast<VLCInternalData*>(data)->owner->Stopped();
    }

    // Fills the length fields of the status record from `lengthMs`.
    void SetStatusLength(int64_t lengthMs);
    // The player's time in ms, carried forward between libvlc's coarse updates.
    int64_t PlayerTime();
    // Sets the player's rate and restarts the carry-forward from where it is.
    void SetRate(float rate);
    void DetachEvents();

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

VLCInternalData::VLCInternalData(VLCOutput* output, const std::string& mediaPath) : owner(output), path(mediaPath) {
    libvlc_instance_t* instance = vlcManager.Instance();
    if (instance) {
        media = libvlc_media_new_path(instance, path.c_str());
    }
    if (media) {
        player = libvlc_media_player_new_from_media(media);
    }
    if (player) {
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
        libvlc_event_attach(events, libvlc_MediaPlayerOpening, StartingCallback, this);
        libvlc_event_attach(events, libvlc_MediaPlayerEndReached, StoppedCallback, this);
        length = std::max<int64_t>(0, libvlc_media_get_duration(media));
    }
}

VLCInternalData::~VLCInternalData() {
    Stop();
    if (media) {
        libvlc_media_release(media);
    }
}

void VLCInternalData::SetStatusLength(int64_t lengthMs) {
    MediaOutputStatus& status = *owner->m_mediaOutputStatus;
    int seconds = static_cast<int>(lengthMs / 1000);
    status.secondsRemaining = seconds;
    status.minutesTotal = seconds / 60;
    status.secondsTotal = seconds % 60;
    status.subSecondsRemaining = 0;
}

bool VLCInternalData::Start(int msTime) {
    if (!player) {
        owner->m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return false;
    }
    if (msTime != 0) {
        // libvlc 3 plays the first moments before a jump made right after
        // play; the media starting there plays nothing before it.
        char option[32];
        snprintf(option, sizeof(option), ":start-time=%.3f", msTime / 1000.0);
        libvlc_media_add_option(media, option);
    }
    libvlc_media_player_play(player);
    int64_t playerLength = libvlc_media_player_get_length(player);
    if (playerLength > 0) {
        length = playerLength;
    }
    SetStatusLength(length);
    owner->m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return true;
}

bool VLCInternalData::Restart() {
    if (player) {
        // A player that reached the end plays again only with a media set
        // anew; a fresh one, so no start time of an earlier Start applies,
        // and no jump to 0, which libvlc 3 would make after playing the
        // first moments.
        libvlc_instance_t* instance = vlcManager.Instance();
        libvlc_media_t* fresh = instance ? libvlc_media_new_path(instance, path.c_str()) : nullptr;
        if (fresh) {
            libvlc_media_release(media);
            media = fresh;
        }
        libvlc_media_player_set_media(player, media);
        libvlc_media_player_play(player);
    }
    SetStatusLength(length);
    owner->m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return true;
}

void VLCInternalData::DetachEvents() {
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
    // Waits for a callback that is running, so none reaches the output later.
    libvlc_event_detach(events, libvlc_MediaPlayerOpening, StartingCallback, this);
    libvlc_event_detach(events, libvlc_MediaPlayerEndReached, StoppedCallback, this);
}

void VLCInternalData::Stop() {
    if (!player) {
        return;
    }
    DetachEvents();
    // Synchronous in libvlc 3: never called from libvlc's event thread.
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    player = nullptr;
    if (media) {
        libvlc_media_release(media);
        media = nullptr;
    }
    if (equalizer) {
        libvlc_audio_equalizer_release(equalizer);
        equalizer = nullptr;
    }
}

int64_t VLCInternalData::PlayerTime() {
    int64_t reported = libvlc_media_player_get_time(player);
    int64_t now = MonotonicMS();
    if (reported != reportedTime) {
        reportedTime = reported;
        anchorTime = reported;
        anchorAt = now;
        return reported;
    }
    if (reported <= 0 || libvlc_media_player_get_state(player) != libvlc_Playing) {
        return reported;
    }
    int64_t carried = std::min(now - anchorAt, MAX_CARRY_FORWARD_MS);
    return anchorTime + std::llround(carried * static_cast<double>(rate));
}

void VLCInternalData::SetRate(float newRate) {
    // The time carried so far ran at the old rate; carry on from there at the new one.
    int64_t now = PlayerTime();
    anchorTime = now;
    anchorAt = MonotonicMS();
    libvlc_media_player_set_rate(player, newRate);
    rate = newRate;
}

bool VLCInternalData::Process() {
    if (!player) {
        return false;
    }
    MediaOutputStatus& status = *owner->m_mediaOutputStatus;
    int64_t t = PlayerTime();
    if (length == 0) {
        length = std::max<int64_t>(0, libvlc_media_player_get_length(player));
        SetStatusLength(length);
    }
    lastTime = t;
    // Opening and buffering after a start or a jump are not the end: only
    // libvlc's own word ends the media.
    libvlc_state_t state = libvlc_media_player_get_state(player);
    bool ended = state == libvlc_Ended || state == libvlc_Stopped || state == libvlc_Error;
    if (!ended && t <= 0 && libvlc_media_player_get_position(player) < -0.5f) {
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
        multiSync->SendMediaSyncPacket(owner->m_mediaFilename, status.mediaSeconds);
    }
    LogExcess(LOG_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d  Total %.2d:%.2d\n", status.secondsElapsed,
              status.subSecondsElapsed, status.secondsRemaining, status.minutesTotal, status.secondsTotal);
    CalculateNewChannelOutputDelay(status.mediaSeconds);
    return status.status == MEDIAOUTPUTSTATUS_PLAYING;
}

void VLCInternalData::AdjustSpeed(float masterMediaPosition) {
    if (!player) {
        return;
    }
    float local = owner->m_mediaOutputStatus->mediaSeconds;
    if (local < 0.01f) {
        LogDebug(LOG_MEDIAOUT, "Can't adjust speed if not playing yet (%0.3f/%0.3f)\n", masterMediaPosition, local);
        return;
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
             local, rate);

    bool flipped = (prevDiff < 0 && sign == 1) || (prevDiff > 0 && sign == -1);
    if (flipped && rate != 1.0f) {
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tFlipped, reset speed to normal\t(%0.3f)\n", diff, 1.0f);
        SetRate(1.0f);
        ResetRates();
        prevDiff = diff;
        rateDiff = 0;
        return;
    }
    if (rawdiff <= 29) {
        if (flipped || rate == 1.0f) {
            return;
        }
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tVery close, use normal rate\t(%0.3f)\n", diff, 1.0f);
        SetRate(1.0f);
        RememberRate(1.0f);
        prevDiff = diff;
        rateDiff = 0;
        return;
    }
    if (rawdiff > 10000) {
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tVery far, jumping to: %0.3f\t(currently at %0.3f)\n", diff,
                 masterMediaPosition, local);
        libvlc_media_player_set_time(player, std::llround(masterMediaPosition * 1000.0));
        SetRate(1.0f);
        RememberRate(1.0f);
        prevDiff = -1;
        rateDiff = 0;
        return;
    }
    if (rawdiff <= 99 && prevDiff == 0) {
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tVery close but could be transient, wait till next time\n", diff);
        prevDiff = diff;
        return;
    }

    float goalSteps = local > 10.0f ? std::min(rawdiff / 100.0f, 10.0f) : std::min(rawdiff / 50.0f, 20.0f);
    int goal = static_cast<int>(std::lround(sign * goalSteps));
    LogExcess(LOG_MEDIAOUT, "Diff: %d\trateDiffI: %d  data->rateDiff: %d\n", diff, goal, rateDiff);
    float newRate = rate;
    if (rateDiff > goal) {
        for (int step = goal; step < rateDiff; ++step) {
            newRate = static_cast<float>(newRate * 1.02);
        }
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tSpeedUp  %0.3f/%0.3f [goal/current]\n", diff, newRate, rate);
    } else if (rateDiff == goal) {
        LogExcess(LOG_MEDIAOUT, "Diff: %d\tno rate change\n", diff);
        return;
    } else {
        for (int step = rateDiff; step < goal; ++step) {
            newRate = static_cast<float>(newRate * 0.98);
        }
        LogDebug(LOG_MEDIAOUT, "Diff: %d\tSlowDown %0.3f/%0.3f [goal/current]\n", diff, newRate, rate);
    }

    RememberRate(newRate);
    LogExcess(LOG_MEDIAOUT, "Diff: %d\toldDiff: %d\tnewRate: %0.3f oldRate: %0.3f avgRate: %0.3f rateSum: %0.3f/%d \n",
              diff, prevDiff, newRate, rate, rateSum / lastRates.size(), rateSum,
              static_cast<int>(lastRates.size()));

    if ((newRate > 1.0f && rate < 1.0f) || (newRate < 1.0f && rate > 1.0f)) {
        rateDiff = 0;
        if (Thousandths(rate) != 1000) {
            LogDebug(LOG_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, 1.0f);
            SetRate(1.0f);
        }
    } else {
        newRate = std::clamp(newRate, 0.5f, 2.0f);
        if (Thousandths(newRate) != Thousandths(rate)) {
            LogDebug(LOG_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, newRate);
            SetRate(newRate);
            rateDiff = newRate == 1.0f ? 0 : goal;
        }
    }
    prevDiff = diff;
}

void VLCInternalData::SetVolumeAdjustment(int volumeAdjust) {
    LogDebug(LOG_MEDIAOUT, "Volume Adjustment:\t%d\n", volumeAdjust);
    if (!equalizer) {
        equalizer = libvlc_audio_equalizer_new_from_preset(0);
    }
    if (!equalizer) {
        return;
    }
    float preamp = libvlc_audio_equalizer_get_preamp(equalizer);
    if (volumeAdjust > 0) {
        preamp += volumeAdjust * (20.0f - preamp) / 100.0f;
    } else {
        preamp += volumeAdjust * (preamp + 20.0f) / 100.0f;
    }
    libvlc_audio_equalizer_set_preamp(equalizer, preamp);
    if (player) {
        libvlc_media_player_set_equalizer(player, equalizer);
    }
}

} // namespace

VLCPlayback* CreateVLCPlayback(VLCOutput* owner, const std::string& path) {
    return new VLCInternalData(owner, path);
}
