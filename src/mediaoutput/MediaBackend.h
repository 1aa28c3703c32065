#pragma once
// The media back ends (FFmpeg decoding into SDL, libvlc, TagLib) live in a
// library of their own, libnrpmedia.so beside nrpcore. It is loaded on the
// first use of media, so a process that plays nothing never maps the codecs
// and the hundred-odd libraries they bring. The library registers its back
// ends here as it loads, whether dlopen or the program's own linking loads it.

#include <string>

class MediaDetails;
class MediaOutputBase;
class VLCOutput;
struct MediaOutputStatus;
struct libvlc_media_player_t;

// One libvlc player behind a VLCOutput; VLCOutput says what each call does.
class VLCPlayback {
public:
    virtual ~VLCPlayback() = default;
    virtual bool Start(int msTime) = 0;
    virtual bool Restart() = 0;
    virtual void Stop() = 0;
    virtual bool Process() = 0;
    virtual void AdjustSpeed(float masterMediaPosition) = 0;
    virtual void SetVolumeAdjustment(int volumeAdjust) = 0;
    virtual libvlc_media_player_t* MediaPlayer() const = 0;
};

class MediaBackend {
public:
    virtual ~MediaBackend() = default;
    // An SDLOutput for the file.
    virtual MediaOutputBase* CreateSDLOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                                             const std::string& videoOut) = 0;
    // The player for an existing file `path`; it calls back into `owner`.
    virtual VLCPlayback* CreateVLCPlayback(VLCOutput* owner, const std::string& path) = 0;
    // Clears `details` and fills them from the tags of the regular file `path`.
    virtual void ReadMediaDetails(const std::string& path, MediaDetails& details) = 0;
    virtual bool IsOverlayingVideo() = 0;
    virtual void ProcessVideoOverlay(unsigned int mediaMS) = 0;
    // Polls SDL's event queue until it is empty, discarding every event.
    virtual void DrainEvents() = 0;
};

// Called by the media library as it loads.
void RegisterMediaBackend(MediaBackend* backend);
// The back ends, loading the library on the first call. Null when it cannot
// be loaded: that is logged once, and media stays unavailable.
MediaBackend* GetMediaBackend();
// The back ends when the library is loaded already, else null; never loads it.
MediaBackend* LoadedMediaBackend();
// Discards SDL's pending events; does nothing while media has not been loaded.
void DrainMediaEvents();
