// The plug-in entry keeps every base behaviour; nothing in the player ends it.

#include "PlaylistEntryPlugin.h"

PlaylistEntryPlugin::PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "plugin";
}

PlaylistEntryPlugin::~PlaylistEntryPlugin() {
}
