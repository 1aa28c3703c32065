#pragma once
// Playback through libvlc: audio on remote players, which follow the
// master's position by nudging the rate, and video on the HDMI display.

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "mediaoutput/mediaoutput.h"

struct libvlc_instance_t;
struct libvlc_media_player_t;
class VLCPlayback;

// VLCInstanceArguments, VLCManager, vlcManager and LogVLCMessage belong to
// the media library (libnrpmedia.so): only programs linking it use them.

// The arguments the daemon's libvlc instance is made with.
std::vector<std::string> VLCInstanceArguments();

// Holds the one libvlc instance every VLC output plays through; it is made
// by the first output and released when the manager goes.
class VLCManager {
public:
    VLCManager() = default;
    ~VLCManager();
    VLCManager(const VLCManager&) = delete;
    VLCManager& operator=(const VLCManager&) = delete;

    // Made on first use; null when libvlc could not make it.
    libvlc_instance_t* Instance();
    // Replaces VLCInstanceArguments() for an instance not made yet, so tests
    // can play into a file instead of a sound card.
    void SetInstanceArguments(const std::vector<std::string>& arguments);

private:
    std::mutex m_lock;
    libvlc_instance_t* m_instance = nullptr;
    std::vector<std::string> m_arguments;
    bool m_argumentsSet = false;
};

extern VLCManager vlcManager;

// Where libvlc's own log lines go (MediaOut logger); `level` is libvlc's.
void LogVLCMessage(int level, const char* format, va_list args);

class VLCOutput : public MediaOutputBase {
public:
    // The video output name is not used: libvlc chooses its own.
    VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut);
    ~VLCOutput() override;

    bool Start(int msTime = 0) override;
    bool Stop() override;
    bool Process() override;
    bool AdjustSpeed(float masterMediaPosition) override;
    bool Close() override;
    bool IsPlaying() override;

    // Plays the media again from its start.
    virtual bool Restart();
    // Called on libvlc's event thread when the media opens and when it ends.
    virtual void Starting() {}
    virtual void Stopped() {}

    // -100..100: moves the level that share of the way to -20 or +20 dB.
    void SetVolumeAdjustment(int volumeAdjust);

    // The libvlc player, for callers that ask libvlc about it directly; null
    // when the file was not found or the output has stopped.
    libvlc_media_player_t* MediaPlayer() const;

private:
    // The libvlc player, made by the media library; null when the file was
    // not found or media playback is unavailable.
    VLCPlayback* m_data = nullptr;
    bool m_allowSpeedAdjust = true;
};
