// Media output: the back end chosen for a file, the rules that find media in
// the media directory, the output a remote player drives from its master's
// reports, and the system volume set through the sound card's mixer.

#include "mediaoutput/mediaoutput.h"

#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "MultiSync.h"
#include "Plugins.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "mediadetails.h"
#include "mediaoutput/MediaBackend.h"
#include "mediaoutput/VLCOut.h"
#include "settings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;
float masterMediaPosition = 0.0f;

namespace {

// Set from HTTP, command and main threads.
std::atomic<int> volume{ 70 };
// Both guarded by mediaOutputLock.
bool firstOutCreate = true;
std::set<std::string> alreadyWarned;
// A master can name any number of missing files; past this many the
// warnings are rate-limited instead of remembered.
constexpr size_t MAX_WARNED_NAMES = 256;

const std::set<std::string> AUDIO_EXTS = { "mp3", "ogg", "m4a", "m4p", "wav", "au", "wma", "flac", "aac",
                                           "MP3", "OGG", "M4A", "M4P", "WAV", "AU", "WMA", "FLAC", "AAC" };
// Iterated in key order when looking for a video beside an audio file.
const std::map<std::string, std::string> VIDEO_EXTS = {
    { "mp4", "mp4" }, { "avi", "avi" }, { "mov", "mov" }, { "mkv", "mkv" }, { "mpg", "mpg" }, { "mpeg", "mpeg" },
    { "MP4", "mp4" }, { "AVI", "avi" }, { "MOV", "mov" }, { "MKV", "mkv" }, { "MPG", "mpg" }, { "MPEG", "mpeg" },
};

// A report that moved corrects this fraction of the difference, so the
// uneven timing of single reports averages out over a few of them.
constexpr double CLOCK_PULL = 0.125;
// How much of a report's difference (seconds) adjusts the speed the clock
// runs at; a driver's clock is off by a few parts in a thousand at most.
constexpr double CLOCK_SPEED_PULL = 0.02;
constexpr double CLOCK_MAX_SPEED_ERROR = 0.02;
// Farther off than this the device has jumped (or stalled for long): the
// clock starts again from the report, though never behind where it was.
constexpr double CLOCK_RESYNC_SECONDS = 0.5;
// Without a new report the clock runs on at most this far past the last one,
// more than a driver's buffer and a reading interval.
constexpr double CLOCK_MAX_AHEAD_SECONDS = 0.1;
// The report moved at some time since the previous reading, and at most a
// driver buffer ago (the smallest move seen): half the shorter of the two,
// and of this, is taken as how long the device has played on since.
constexpr double CLOCK_MAX_READING_GAP = 0.05;

// The text after the last dot; none without a dot.
std::optional<std::string> ExtensionOf(const std::string& filename) {
    size_t dot = filename.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    return filename.substr(dot + 1);
}

// A folder or a device of that name is no media.
bool IsMediaFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::string MusicPath(const std::string& name) {
    return getNRPMediaDir("/music/" + name);
}

// A name the master reports is looked up below the music and videos folders
// only: an absolute name or one that climbs out with ".." is refused.
bool IsPlainMediaName(const std::string& name) {
    bool plain = !name.empty() && name[0] != '/';
    for (size_t start = 0; plain && start <= name.size();) {
        size_t end = std::min(name.find('/', start), name.size());
        plain = name.compare(start, end - start, "..") != 0;
        start = end + 1;
    }
    if (!plain)
        LogLimited(LOG_LEVEL_WARN, LOG_MEDIAOUT, "Refusing media name '%s': not a plain name in the media folders\n",
                   name.c_str());
    return plain;
}

bool OutputExists() {
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    return mediaOutput != nullptr;
}

// Called with mediaOutputLock held.
void WarnNoMediaOnce(const std::string& name) {
    if (alreadyWarned.size() < MAX_WARNED_NAMES) {
        if (alreadyWarned.insert(name).second)
            LogDebug(LOG_MEDIAOUT, "No video found for remote playing of %s\n", name.c_str());
    } else if (!alreadyWarned.count(name)) {
        LogLimited(LOG_LEVEL_DEBUG, LOG_MEDIAOUT, "No video found for remote playing of %s\n", name.c_str());
    }
}

} // namespace

MediaOutputBase::MediaOutputBase() {
    LogDebug(LOG_MEDIAOUT, "MediaOutputBase::MediaOutputBase()\n");
}

MediaOutputBase::~MediaOutputBase() {
    LogDebug(LOG_MEDIAOUT, "MediaOutputBase::~MediaOutputBase()\n");
    MediaOutputBase::Close();
}

bool MediaOutputBase::Close() {
    LogDebug(LOG_MEDIAOUT, "MediaOutputBase::Close\n");
    std::lock_guard<std::mutex> lock(m_outputLock);
    for (int& pipe : m_childPipe) {
        if (pipe) {
            close(pipe);
            pipe = 0;
        }
    }
    return true;
}

bool MediaOutputBase::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_outputLock);
    return m_childPID > 0;
}

bool MediaOutputBase::isChildRunning() {
    std::lock_guard<std::mutex> lock(m_outputLock);
    return m_childPID > 0 && waitpid(m_childPID, nullptr, WNOHANG) == 0;
}

bool IsExtensionAudio(const std::string& extension) {
    return AUDIO_EXTS.count(extension) != 0;
}

bool IsExtensionVideo(const std::string& extension) {
    return VIDEO_EXTS.count(extension) != 0;
}

// Null when media playback is unavailable.
static MediaOutputBase* NewSDLOutput(const std::string& mediaFilename, const std::string& videoOutput) {
    MediaBackend* backend = GetMediaBackend();
    return backend ? backend->CreateSDLOutput(mediaFilename, &mediaOutputStatus, videoOutput) : nullptr;
}

MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput) {
    std::optional<std::string> extension = ExtensionOf(mediaFilename);
    if (!extension) {
        LogDebug(LOG_MEDIAOUT, "Unable to determine extension of media file %s\n", mediaFilename.c_str());
        return nullptr;
    }
    toLower(*extension);
    if (IsExtensionAudio(*extension)) {
        // Remotes play audio through libvlc, which can follow the master by
        // changing its rate.
        if (getNRPmode() == REMOTE_MODE)
            return new VLCOutput(mediaFilename, &mediaOutputStatus, "--Disabled--");
        return NewSDLOutput(mediaFilename, "--Disabled--");
    }
    if (IsExtensionVideo(*extension)) {
        if (videoOutput == "--HDMI--" || videoOutput == "HDMI")
            return new VLCOutput(mediaFilename, &mediaOutputStatus, videoOutput);
        return NewSDLOutput(mediaFilename, videoOutput);
    }
    return nullptr;
}

bool HasAudioForMedia(std::string& mediaFilename) {
    std::vector<std::string> candidates;
    std::string host = getSetting("HostName");
    size_t dot = mediaFilename.rfind('.');
    // A name without an extension has no host-specific form.
    if (!host.empty() && dot != std::string::npos) {
        std::string hostName = mediaFilename.substr(0, dot) + "-" + host + mediaFilename.substr(dot);
        candidates.push_back(hostName);
        candidates.push_back(MusicPath(hostName));
    }
    candidates.push_back(mediaFilename);
    candidates.push_back(MusicPath(mediaFilename));
    for (const std::string& candidate : candidates) {
        if (IsMediaFile(candidate)) {
            mediaFilename = candidate;
            return true;
        }
    }
    return false;
}

std::string GetVideoFilenameForMedia(const std::string& mediaFilename, std::string& videoExtension) {
    videoExtension.clear();
    size_t dot = mediaFilename.rfind('.');
    bool hasDot = dot != std::string::npos;
    std::string base = hasDot ? mediaFilename.substr(0, dot + 1) : "";
    std::string extension = hasDot ? mediaFilename.substr(dot + 1) : mediaFilename;
    std::string lowerExtension = toLowerCopy(extension);

    // Host-specific names come first: "song.mp3" on host H is "song-H." plus
    // a video extension.
    std::vector<std::string> prefixes;
    std::string host = getSetting("HostName");
    if (!host.empty())
        prefixes.push_back(mediaFilename.substr(0, hasDot ? dot : 0) + "-" + host + ".");
    prefixes.push_back(base);

    // Names relative to the videos folder, each with its lower-case extension.
    std::vector<std::pair<std::string, std::string>> candidates;
    if (IsExtensionVideo(lowerExtension)) {
        for (const std::string& prefix : prefixes) {
            candidates.emplace_back(prefix + extension, lowerExtension);
            candidates.emplace_back(prefix + lowerExtension, lowerExtension);
        }
    } else if (IsExtensionAudio(lowerExtension)) {
        for (const auto& [key, lower] : VIDEO_EXTS) {
            for (const std::string& prefix : prefixes)
                candidates.emplace_back(prefix + key, lower);
        }
    }
    for (const auto& [name, lower] : candidates) {
        if (IsMediaFile(getNRPMediaDir("/videos/" + name))) {
            videoExtension = lower;
            return name;
        }
    }
    return "";
}

bool HasVideoForMedia(std::string& mediaFilename) {
    std::string extension;
    std::string video = GetVideoFilenameForMedia(mediaFilename, extension);
    if (video.empty())
        return false;
    mediaFilename = video;
    return true;
}

void InitMediaOutput() {
    int configured = getSettingInt("volume", 70);
    setVolume(configured < 0 ? 70 : configured);
}

void CleanupMediaOutput() {
    CloseMediaOutput();
}

void CloseMediaOutput() {
    LogDebug(LOG_MEDIAOUT, "CloseMediaOutput()\n");
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_IDLE;
    MediaOutputBase* output = nullptr;
    {
        // Taken out of the global before stopping, so a second closer finds
        // nothing to stop or delete.
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        std::swap(output, mediaOutput);
    }
    if (!output)
        return;
    if (output->IsPlaying())
        output->Stop();
    std::string filename = output->m_mediaFilename;
    if (MultiSync::INSTANCE.sendingEnabled())
        MultiSync::INSTANCE.SendMediaSyncStopPacket(filename);
    CommandManager::INSTANCE.TriggerPreset("MEDIA_STOPPED", { { "MEDIA_NAME", filename } });
    delete output;

    Json::Value playlist;
    playlist["name"] = "NRP Remote";
    playlist["desc"] = "NRP Remote Mode";
    playlist["currentEntry"]["type"] = "media";
    playlist["currentEntry"]["mediaFilename"] = "";
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    MediaDetails::INSTANCE.Clear();
    PluginManager::INSTANCE.mediaCallback(playlist, MediaDetails::INSTANCE);
}

bool OpenMediaOutput(const std::string& filename) {
    LogDebug(LOG_MEDIAOUT, "OpenMediaOutput(%s)\n", filename.c_str());
    if (!IsPlainMediaName(filename))
        return false;
    if (OutputExists())
        CloseMediaOutput();
    if (!ExtensionOf(filename)) {
        LogDebug(LOG_MEDIAOUT, "Unable to determine extension of media file %s\n", filename.c_str());
        return false;
    }

    bool remote = getNRPmode() == REMOTE_MODE;
    std::string file = filename;
    if (remote) {
        // A remote may show the video of the audio its master plays.
        std::string unusedExtension;
        std::string video = GetVideoFilenameForMedia(filename, unusedExtension);
        if (!video.empty()) {
            file = video;
        } else if (!HasAudioForMedia(file)) {
            std::lock_guard<std::mutex> lock(mediaOutputLock);
            WarnNoMediaOnce(filename);
            return false;
        }
        LogDebug(LOG_MEDIAOUT, "Player is playing %s audio, remote will try %s\n", filename.c_str(), file.c_str());
    }

    std::unique_lock<std::mutex> lock(mediaOutputLock);
    std::string videoOutput = getSetting("VideoOutput");
    if (videoOutput.empty())
        videoOutput = "--Disabled--";
    // Another report may have opened media while this one looked for its file.
    while (mediaOutput) {
        lock.unlock();
        CloseMediaOutput();
        lock.lock();
    }
    mediaOutput = CreateMediaOutput(file, videoOutput);
    if (!mediaOutput) {
        lock.unlock();
        LogErr(LOG_MEDIAOUT, "No Media Output handler for %s\n", file.c_str());
        return false;
    }

    Json::Value playlist;
    playlist["currentEntry"]["type"] = "media";
    playlist["currentEntry"]["mediaFilename"] = mediaOutput->m_mediaFilename;
    if (remote && firstOutCreate) {
        firstOutCreate = false;
        playlist["name"] = "NRP Remote";
        playlist["desc"] = "NRP Remote Mode";
        playlist["loop"] = false;
        playlist["repeat"] = false;
        playlist["random"] = false;
        playlist["size"] = 1;
        PluginManager::INSTANCE.playlistCallback(playlist, "start", "Main", 0);
    }
    MediaDetails::INSTANCE.ParseMedia(mediaOutput->m_mediaFilename.c_str());
    PluginManager::INSTANCE.mediaCallback(playlist, MediaDetails::INSTANCE);
    if (MultiSync::INSTANCE.sendingEnabled())
        MultiSync::INSTANCE.SendMediaOpenPacket(mediaOutput->m_mediaFilename);
    return true;
}

bool StartMediaOutput(const std::string& filename) {
    if (!IsPlainMediaName(filename))
        return false;
    if (!MatchesRunningMediaFilename(filename))
        CloseMediaOutput();
    bool playing = false;
    {
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        playing = mediaOutput && mediaOutput->IsPlaying();
    }
    // Media that already plays starts again from its beginning.
    if (playing)
        CloseMediaOutput();
    if (!OutputExists() && !OpenMediaOutput(filename))
        return false;

    std::unique_lock<std::mutex> lock(mediaOutputLock);
    if (!mediaOutput)
        return false;
    if (MultiSync::INSTANCE.sendingEnabled())
        MultiSync::INSTANCE.SendMediaSyncStartPacket(mediaOutput->m_mediaFilename);
    if (mediaOutput->Start(0)) {
        lock.unlock();
        CommandManager::INSTANCE.TriggerPreset("MEDIA_STARTED", { { "MEDIA_NAME", filename } });
        return true;
    }
    LogErr(LOG_MEDIAOUT, "Could not start media %s\n", mediaOutput->m_mediaFilename.c_str());
    delete mediaOutput;
    mediaOutput = nullptr;
    return false;
}

void UpdateMasterMediaPosition(const std::string& filename, float seconds) {
    if (getNRPmode() != REMOTE_MODE || !IsPlainMediaName(filename))
        return;
    if (!MatchesRunningMediaFilename(filename) && OpenMediaOutput(filename))
        StartMediaOutput(filename);
    masterMediaPosition = seconds;
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    // Opening or starting may have failed, leaving nothing to adjust.
    if (mediaOutput)
        mediaOutput->AdjustSpeed(seconds);
}

bool MatchesRunningMediaFilename(const std::string& filename) {
    if (!IsPlainMediaName(filename))
        return false;
    std::string running;
    {
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        if (!mediaOutput)
            return false;
        running = mediaOutput->m_mediaFilename;
    }
    // The remote may play the master's file found elsewhere, or its video.
    std::string audio = filename;
    if (HasAudioForMedia(audio) && (running == audio || running == filename))
        return true;
    std::string video = filename;
    return HasVideoForMedia(video) && (running == video || running == filename);
}

namespace {

// As a shell would show it, so the logged line can be tried by hand.
std::string CommandLineText(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty())
            text += ' ';
        text += arg.empty() ? "''" : arg;
    }
    return text;
}

// Runs amixer without a shell, so nothing in the settings can become a
// command of its own. A machine without a sound card makes it fail; that is
// worth a warning but changes nothing else.
void SetMixerVolume(int value) {
    std::string card = getSetting("AudioOutput");
    char percent[16];
    snprintf(percent, sizeof(percent), "%.2f%%", static_cast<double>(value));
    std::vector<std::string> args = { "amixer", "set", "-c", card.empty() ? "0" : card,
                                      getSetting("AudioMixerDevice"), "--", percent };
    std::string commandLine = CommandLineText(args);
    LogDebug(LOG_MEDIAOUT, "Calling amixer to set the volume: %s \n", commandLine.c_str());

    int status = runProgram(args);
    if (status < 0) {
        LogWarn(LOG_MEDIAOUT, "Could not run '%s'; the sound card's volume is unchanged\n", commandLine.c_str());
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    if (WIFEXITED(status))
        LogWarn(LOG_MEDIAOUT, "'%s' failed with exit status %d; the sound card's volume is unchanged\n",
                commandLine.c_str(), WEXITSTATUS(status));
    else
        LogWarn(LOG_MEDIAOUT, "'%s' ended by signal %d; the sound card's volume is unchanged\n", commandLine.c_str(),
                WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

void setVolume(int newVolume) {
    int clamped = std::clamp(newVolume, 0, 100);
    volume = clamped;
    LogDebug(LOG_SETTINGS, "Volume change: %d \n", clamped);
    SetMixerVolume(clamped);
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    if (mediaOutput)
        mediaOutput->SetVolume(clamped);
}

int getVolume() {
    return volume;
}

double MediaClock::position(double now) {
    if (m_moving)
        m_last = std::max(m_last, std::min(projected(now), m_report + CLOCK_MAX_AHEAD_SECONDS));
    return m_last;
}

double MediaClock::update(double position, double now) {
    const double gap = m_read ? std::clamp(now - m_lastRead, 0.0, CLOCK_MAX_READING_GAP) : 0.0;
    m_lastRead = now;
    if (!m_moving) {
        // A device that has not started (or has nothing to play yet) is where it says.
        if (!m_read || position == m_report) {
            m_read = true;
            m_report = position;
            m_last = std::max(m_last, position);
            return m_last;
        }
        m_moving = true;
        m_base = position + gap / 2;
        m_baseTime = now;
        m_report = position;
    } else if (position != m_report) {
        if (position > m_report)
            m_buffer = std::min(m_buffer, position - m_report);
        const double predicted = projected(now);
        const double observed = position + std::min(gap, m_buffer) / 2;
        const double error = observed - predicted;
        if (std::abs(error) > CLOCK_RESYNC_SECONDS) {
            m_base = observed;
        } else {
            m_base = predicted + error * CLOCK_PULL;
            // A device that keeps being ahead (or behind) plays faster (or
            // slower) than the monotonic clock runs: follow its speed slowly.
            m_speed = std::clamp(m_speed + error * CLOCK_SPEED_PULL, 1 - CLOCK_MAX_SPEED_ERROR,
                                 1 + CLOCK_MAX_SPEED_ERROR);
        }
        m_baseTime = now;
        m_report = position;
    }
    if (projected(now) > m_report + CLOCK_MAX_AHEAD_SECONDS) {
        // The device stopped moving: so does the clock, until it moves again.
        m_base = m_report + CLOCK_MAX_AHEAD_SECONDS;
        m_baseTime = now;
    }
    return MediaClock::position(now);
}
