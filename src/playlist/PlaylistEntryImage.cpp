// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryImage.h"

PlaylistEntryImage::PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "image";
}

PlaylistEntryImage::~PlaylistEntryImage() {
}
