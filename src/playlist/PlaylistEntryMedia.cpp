// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryMedia.h"

PlaylistEntryMedia::PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "media";
}

PlaylistEntryMedia::~PlaylistEntryMedia() {
}
