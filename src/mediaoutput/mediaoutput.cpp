// Media output. No media back end exists yet, so nothing ever plays; the
// volume is kept for when one does.

#include "mediaoutput/mediaoutput.h"

#include <algorithm>
#include <atomic>

#include "log.h"
#include "settings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;

// Set from HTTP, command and main threads.
static std::atomic<int> volume{ 70 };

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
