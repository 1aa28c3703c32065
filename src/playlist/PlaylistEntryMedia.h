#pragma once
// A playlist entry that plays one audio or video file, or one picked at random
// from the music or videos folder, through a media output of its own.

#include "PlaylistEntryBase.h"

class PlaylistEntryMedia : public PlaylistEntryBase {
public:
    PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryMedia() override;
};
