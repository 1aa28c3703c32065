// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryBoth.h"

PlaylistEntryBoth::PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "both";
}

PlaylistEntryBoth::~PlaylistEntryBoth() {
}
