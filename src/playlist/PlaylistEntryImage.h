#pragma once
// A playlist entry that shows a picture, or one picked at random from a
// folder, on an overlay model.

#include "PlaylistEntryBase.h"

class PlaylistEntryImage : public PlaylistEntryBase {
public:
    PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryImage() override;
};
