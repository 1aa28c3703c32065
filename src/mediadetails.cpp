// Tags and audio properties of a media file: found here, read with TagLib by
// the media library.

#include "mediadetails.h"

#include <filesystem>
#include <system_error>

#include "common.h"
#include "log.h"
#include "mediaoutput/MediaBackend.h"
#include "settings.h"

// Finds a media file, checks it and has the media backend fill the fields. ParseMedia settles on a
// path first, clears the old details once the path has passed its checks, and then logs the result
// at debug level.
MediaDetails MediaDetails::INSTANCE;

namespace {

// Longest path looked at, as the media names players exchange are bounded.
constexpr size_t MAX_MEDIA_PATH = 2047;

} // namespace

// Assigning a fresh object returns each field to its initial value, so a new field needs no line
// here.
void MediaDetails::Clear() {
    *this = MediaDetails();
}

void MediaDetails::ParseMedia(const char* mediaFilename) {
    if (!mediaFilename)
        return;
    LogDebug(LOG_MEDIAOUT, "ParseMedia(%s)\n", mediaFilename);

    std::string name = mediaFilename;
    std::string path;
    // An absolute path that does not exist is not refused yet: it is looked up below the media
    // folders like a plain name.
    if (name[0] == '/' && FileExists(name)) {
        if (name.size() > MAX_MEDIA_PATH) {
            LogErr(LOG_MEDIAOUT, "Unable to parse media details for %s, path name too long\n", mediaFilename);
            return;
        }
        path = name;
    } else {
        // Music comes first, so a name present in both folders means the music file.
        path = getNRPMediaDir("/music/" + name);
        if (!FileExists(path))
            path = getNRPMediaDir("/videos/" + name);
        if (path.size() > MAX_MEDIA_PATH) {
            LogErr(LOG_MEDIAOUT, "Unable to parse media details for %s, full path name too long\n", mediaFilename);
            return;
        }
        if (!FileExists(path)) {
            LogErr(LOG_MEDIAOUT, "Unable to find %s media file to parse meta data\n", mediaFilename);
            return;
        }
    }
    // TagLib would block on a FIFO and read a device until it ends.
    std::error_code error;
    // The error_code form does not throw; a failed query counts as not a regular file.
    if (!std::filesystem::is_regular_file(path, error)) {
        LogErr(LOG_MEDIAOUT, "Unable to parse media details for %s, not a regular file\n", mediaFilename);
        return;
    }

    // Cleared this late so that a refused file keeps the previous details. Without a backend the
    // fields stay empty.
    Clear();
    MediaBackend* backend = GetMediaBackend();
    if (!backend)
        return;
    backend->ReadMediaDetails(path, *this);

    LogDebug(LOG_MEDIAOUT, "  Title        : %s\n", title.c_str());
    LogDebug(LOG_MEDIAOUT, "  Artist       : %s\n", artist.c_str());
    LogDebug(LOG_MEDIAOUT, "  Album        : %s\n", album.c_str());
    LogDebug(LOG_MEDIAOUT, "  Year         : %d\n", year);
    LogDebug(LOG_MEDIAOUT, "  Comment      : %s\n", comment.c_str());
    LogDebug(LOG_MEDIAOUT, "  Track        : %d\n", track);
    LogDebug(LOG_MEDIAOUT, "  Genre        : %s\n", genre.c_str());
    LogDebug(LOG_MEDIAOUT, "  Properties:\n");
    LogDebug(LOG_MEDIAOUT, "    Length     : %d\n", length);
    LogDebug(LOG_MEDIAOUT, "    Seconds    : %d\n", seconds);
    LogDebug(LOG_MEDIAOUT, "    Minutes    : %d\n", minutes);
    LogDebug(LOG_MEDIAOUT, "    Bitrate    : %d\n", bitrate);
    LogDebug(LOG_MEDIAOUT, "    Sample Rate: %d\n", sampleRate);
    LogDebug(LOG_MEDIAOUT, "    Channels   : %d\n", channels);
}
