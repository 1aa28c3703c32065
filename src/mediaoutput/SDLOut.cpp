// Local audio and video playback. Nothing is decoded yet, so no video is shown.

#include "mediaoutput/SDLOut.h"

bool SDLOutput::IsOverlayingVideo() {
    return false;
}

int SDLOutput::ProcessVideoOverlay(unsigned int mediaMS) {
    return 0;
}
