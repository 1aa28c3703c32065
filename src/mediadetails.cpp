// Nothing reads tags yet, so every file is described as unknown.

#include "mediadetails.h"

MediaDetails MediaDetails::INSTANCE;

void MediaDetails::Clear() {
    *this = MediaDetails();
}

void MediaDetails::ParseMedia(const char* mediaFilename) {
}
