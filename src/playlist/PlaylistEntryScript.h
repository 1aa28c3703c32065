#pragma once
// A playlist entry that runs a user script, waiting for it or not.

#include "PlaylistEntryBase.h"

class PlaylistEntryScript : public PlaylistEntryBase {
public:
    PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryScript() override;
};
