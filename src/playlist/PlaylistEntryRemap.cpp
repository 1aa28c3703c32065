// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryRemap.h"

PlaylistEntryRemap::PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "remap";
}

PlaylistEntryRemap::~PlaylistEntryRemap() {
}
