// The libvlc output's side in nrpcore: it finds the file and keeps the status
// record, and plays through a libvlc player that the media library makes, so
// that nrpcore itself never links libvlc.

#include "mediaoutput/VLCOut.h"

#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/MediaBackend.h"
#include "settings.h"

// The status record is reset before the player is made, because the player writes to it through
// this object. If no file is found, m_data stays null and Start() returns false.
VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOut) {
    LogExcess(LOG_MEDIAOUT, "VLCOutput::VLCOutput(%s)\n", mediaFilename.c_str());
    m_mediaFilename = mediaFilename;
    m_mediaOutputStatus = status;
    m_mediaOutputStatus->mediaSeconds = 0.0f;
    m_mediaOutputStatus->subSecondsElapsed = 0;
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    // Read once here, so a later change of the setting affects only outputs made afterwards.
    m_allowSpeedAdjust = getSettingInt("remoteIgnoreSync", 0) == 0;

    // The name is tried as given, then under music, then under videos; a file in both directories
    // plays from music.
    std::string path = mediaFilename;
    if (!FileExists(path)) {
        path = getNRPMediaDir("/music") + "/" + mediaFilename;
    }
    if (!FileExists(path)) {
        path = getNRPMediaDir("/videos") + "/" + mediaFilename;
    }
    if (!FileExists(path)) {
        LogErr(LOG_MEDIAOUT, "%s does not exist!\n", path.c_str());
        return;
    }
    if (MediaBackend* backend = GetMediaBackend()) {
        m_data = backend->CreateVLCPlayback(this, path);
    }
    if (startsWith(getSetting("AudioCardType"), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
}

VLCOutput::~VLCOutput() {
    LogExcess(LOG_MEDIAOUT, "VLCOutput::~VLCOutput(%p) %0.3f\n", this, GetTime() / 1000000.0);
    // Stops the player and detaches its event callbacks, which point into m_data, before that is
    // deleted.
    Close();
    delete m_data;
}

libvlc_media_player_t* VLCOutput::MediaPlayer() const {
    return m_data ? m_data->MediaPlayer() : nullptr;
}

bool VLCOutput::Start(int msTime) {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Start(%p, %d) %0.3f\n", this, msTime, GetTime() / 1000000.0);
    if (!m_data) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return false;
    }
    return m_data->Start(msTime);
}

bool VLCOutput::Restart() {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Restart(%p) %0.3f\n", this, GetTime() / 1000000.0);
    if (!m_data) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return false;
    }
    return m_data->Restart();
}

// Can be repeated, since m_data lives until the destructor. The libvlc player is released, though,
// so a later Start() on this object returns false.
bool VLCOutput::Stop() {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Stop(%p) %0.3f\n", this, GetTime() / 1000000.0);
    if (m_data) {
        m_data->Stop();
    }
    // The player's own Stop() leaves the status untouched, so it is set here.
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    return true;
}

bool VLCOutput::Close() {
    LogDebug(LOG_MEDIAOUT, "VLCOutput::Close() %0.3f\n", GetTime() / 1000000.0);
    Stop();
    return MediaOutputBase::Close();
}

// Reads the status record, not libvlc, so the end of the media shows only after Process() has
// noticed it.
bool VLCOutput::IsPlaying() {
    LogExcess(LOG_MEDIAOUT, "VLCOutput::IsPlaying() %0.3f\n", GetTime() / 1000000.0);
    return m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

bool VLCOutput::Process() {
    return m_data && m_data->Process();
}

bool VLCOutput::AdjustSpeed(float masterMediaPosition) {
    if (m_data && m_allowSpeedAdjust) {
        m_data->AdjustSpeed(masterMediaPosition);
    }
    // True even when no adjustment was made.
    return true;
}

void VLCOutput::SetVolumeAdjustment(int volumeAdjust) {
    // Zero would change nothing, so no equalizer is created for it. Calls accumulate, each
    // starting from the current preamp: at 12 dB, 50 gives 12 + 50 * 8 / 100 = 16 dB.
    if (m_data && volumeAdjust != 0) {
        m_data->SetVolumeAdjustment(volumeAdjust);
    }
}
