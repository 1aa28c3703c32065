#pragma once
// A placeholder playlist step for plug-ins: it starts like any entry and
// plays until something stops it.

#include "PlaylistEntryBase.h"

class PlaylistEntryPlugin : public PlaylistEntryBase {
public:
    PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryPlugin() override;
};
