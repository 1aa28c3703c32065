// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryURL.h"

PlaylistEntryURL::PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "url";
}

PlaylistEntryURL::~PlaylistEntryURL() {
}
