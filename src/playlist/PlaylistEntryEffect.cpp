// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryEffect.h"

PlaylistEntryEffect::PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "effect";
}

PlaylistEntryEffect::~PlaylistEntryEffect() {
}
