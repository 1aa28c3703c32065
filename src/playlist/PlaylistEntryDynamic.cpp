// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryDynamic.h"

PlaylistEntryDynamic::PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "dynamic";
}

PlaylistEntryDynamic::~PlaylistEntryDynamic() {
}
