// Local audio and video playback. Nothing is decoded yet, so no video is shown.

#include "mediaoutput/SDLOut.h"

SDLOutput::SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut) {
    m_mediaFilename = mediaFilename;
    m_mediaOutputStatus = status;
}

SDLOutput::~SDLOutput() {
}

bool SDLOutput::Start(int msTime) {
    return false;
}

bool SDLOutput::Stop() {
    return true;
}

bool SDLOutput::Process() {
    return false;
}

bool SDLOutput::Close() {
    return MediaOutputBase::Close();
}

bool SDLOutput::IsPlaying() {
    return m_mediaOutputStatus && m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

bool SDLOutput::IsOverlayingVideo() {
    return false;
}

int SDLOutput::ProcessVideoOverlay(unsigned int mediaMS) {
    return 0;
}
