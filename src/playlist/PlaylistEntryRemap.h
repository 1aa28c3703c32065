#pragma once
// A playlist entry that adds or removes a channel remap.

#include "PlaylistEntryBase.h"

class PlaylistEntryRemap : public PlaylistEntryBase {
public:
    PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryRemap() override;
};
