// Media output. No back end is chosen yet, so nothing plays; the volume is
// kept for when one does.

#include "mediaoutput/mediaoutput.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "log.h"
#include "settings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;
float masterMediaPosition = 0.0f;

// Set from HTTP, command and main threads.
static std::atomic<int> volume{ 70 };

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
    return false;
}

bool IsExtensionVideo(const std::string& extension) {
    return false;
}

MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput) {
    return nullptr;
}

bool HasAudioForMedia(std::string& mediaFilename) {
    return false;
}

std::string GetVideoFilenameForMedia(const std::string& mediaFilename, std::string& videoExtension) {
    videoExtension.clear();
    return "";
}

bool HasVideoForMedia(std::string& mediaFilename) {
    return false;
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
}

bool OpenMediaOutput(const std::string& filename) {
    LogDebug(LOG_MEDIAOUT, "OpenMediaOutput(%s)\n", filename.c_str());
    LogDebug(LOG_MEDIAOUT, "No Media Output handler for %s\n", filename.c_str());
    return false;
}

bool StartMediaOutput(const std::string& filename) {
    return OpenMediaOutput(filename);
}

void UpdateMasterMediaPosition(const std::string& filename, float seconds) {
    if (getNRPmode() == REMOTE_MODE && !MatchesRunningMediaFilename(filename)) {
        OpenMediaOutput(filename);
    }
}

bool MatchesRunningMediaFilename(const std::string& filename) {
    // Nothing plays without a back end.
    return false;
}

void setVolume(int newVolume) {
    volume = std::clamp(newVolume, 0, 100);
    LogDebug(LOG_SETTINGS, "Volume change: %d \n", volume.load());
}

int getVolume() {
    return volume;
}
