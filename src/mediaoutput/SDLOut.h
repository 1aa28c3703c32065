#pragma once
// Local audio and video playback: FFmpeg decodes into one SDL audio device,
// whose played bytes are the media clock; video is drawn into an overlay
// model frame by frame on the channel-output thread.

#include <string>

#include "mediaoutput/mediaoutput.h"

struct SDLInternalData;

class SDLOutput : public MediaOutputBase {
public:
    SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut);
    ~SDLOutput() override;

    bool Start(int msTime = 0) override;
    bool Stop() override;
    bool Process() override;
    bool Close() override;
    bool IsPlaying() override;

    // True while a video is being shown through an overlay model.
    static bool IsOverlayingVideo();
    // Puts the video frame due at `mediaMS` into its model; always 0.
    static int ProcessVideoOverlay(unsigned int mediaMS);

private:
    SDLInternalData* m_data = nullptr;
};
