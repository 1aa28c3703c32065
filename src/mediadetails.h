#pragma once
// Tags and audio properties of a media file.

#include <string>

class MediaDetails {
public:
    // Describes the media that plays now.
    static MediaDetails INSTANCE;

    MediaDetails() = default;

    void Clear();
    // Fills the fields from the file, found by an absolute path or by name in
    // the music and videos folders. A file that cannot be found leaves the
    // fields as they were; one without tags clears them.
    void ParseMedia(const char* mediaFilename);

    std::string title;
    std::string artist;
    std::string album;
    int year = 0;
    std::string comment;
    int track = 0;
    std::string genre;
    int length = 0; // whole seconds
    int seconds = 0; // length modulo 60
    int minutes = 0;
    int lengthMS = 0;
    int bitrate = 0; // kbit/s
    int sampleRate = 0;
    int channels = 0;
};
