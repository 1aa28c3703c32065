// libnrpmedia.so: registers the media back ends with nrpcore as it loads,
// and reads media tags with TagLib.

#include "mediaoutput/MediaLibrary.h"

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "mediadetails.h"
#include "mediaoutput/MediaBackend.h"
#include "mediaoutput/SDLOut.h"

// Puts one stateless object between nrpcore and the media code: its methods forward to free
// functions of this library or build an SDLOutput. Tags are read here, text first and then audio
// properties; without a tag object, `details` stays cleared, length included.
void ReadTags(const std::string& path, MediaDetails& details) {
    details.Clear();
    TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
    if (file.isNull() || !file.tag())
        return;

    const TagLib::Tag* tag = file.tag();
    details.title = tag->title().to8Bit();
    details.artist = tag->artist().to8Bit();
    details.album = tag->album().to8Bit();
    // TagLib gives 0 for a year or track that is not set.
    details.year = static_cast<int>(tag->year());
    details.comment = tag->comment().to8Bit();
    details.track = static_cast<int>(tag->track());
    details.genre = tag->genre().to8Bit();

    if (const TagLib::AudioProperties* properties = file.audioProperties()) {
        details.lengthMS = properties->lengthInMilliseconds();
        details.length = properties->lengthInSeconds();
        // Minutes do not wrap at the hour: 3725 seconds give 62 minutes and 5 seconds.
        details.seconds = details.length % 60;
        details.minutes = details.length / 60;
        details.bitrate = properties->bitrate();
        details.sampleRate = properties->sampleRate();
        details.channels = properties->channels();
    }
}

namespace {

class MediaLibrary : public MediaBackend {
public:
    MediaOutputBase* CreateSDLOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                                     const std::string& videoOut) override {
        // A missing or unreadable file still yields an object; its Start then returns false.
        return new SDLOutput(mediaFilename, status, videoOut);
    }
    VLCPlayback* CreateVLCPlayback(VLCOutput* owner, const std::string& path) override {
        // Without the leading :: the name would find this method itself and recurse without end.
        return ::CreateVLCPlayback(owner, path);
    }
    void ReadMediaDetails(const std::string& path, MediaDetails& details) override { ReadTags(path, details); }
    bool IsOverlayingVideo() override { return SDLIsOverlayingVideo(); }
    void ProcessVideoOverlay(unsigned int mediaMS) override { SDLProcessVideoOverlay(mediaMS); }
    void DrainEvents() override { SDLDrainEvents(); }
};

// Registered while the library's constructors run, before dlopen returns.
// Never destroyed: nrpcore may ask for it until the process ends.
const bool registered = [] {
    RegisterMediaBackend(new MediaLibrary());
    // The value only gives the constant an initialiser, which is what runs the registration.
    return true;
}();

} // namespace
