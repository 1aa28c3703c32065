#pragma once
// Local audio and video playback; its video is drawn into an overlay model
// frame by frame on the channel-output thread.

class SDLOutput {
public:
    // True while a video is being shown through an overlay model.
    static bool IsOverlayingVideo();
    // Puts the video frame due at `mediaMS` into its model; always 0.
    static int ProcessVideoOverlay(unsigned int mediaMS);
};
