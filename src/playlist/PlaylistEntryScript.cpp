// Not built yet: the entry plays like the base until something stops it.

#include "PlaylistEntryScript.h"

PlaylistEntryScript::PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "script";
}

PlaylistEntryScript::~PlaylistEntryScript() {
}
