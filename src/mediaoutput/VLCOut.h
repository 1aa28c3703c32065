#pragma once
// Playback through libvlc: audio on remote players, which follow the
// master's position by nudging the rate, and video on the HDMI display.

#include <string>

#include "mediaoutput/mediaoutput.h"

struct VLCInternalData;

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

private:
    VLCInternalData* m_data = nullptr;
};
