// Playback through libvlc. No libvlc instance is made yet, so nothing plays.

#include "mediaoutput/VLCOut.h"

VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut) {
    m_mediaFilename = mediaFilename;
    m_mediaOutputStatus = status;
}

VLCOutput::~VLCOutput() {
}

bool VLCOutput::Start(int msTime) {
    return false;
}

bool VLCOutput::Stop() {
    return true;
}

bool VLCOutput::Process() {
    return false;
}

bool VLCOutput::AdjustSpeed(float masterMediaPosition) {
    return true;
}

bool VLCOutput::Close() {
    return MediaOutputBase::Close();
}

bool VLCOutput::IsPlaying() {
    return m_mediaOutputStatus && m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

bool VLCOutput::Restart() {
    return false;
}

void VLCOutput::SetVolumeAdjustment(int volumeAdjust) {
}
