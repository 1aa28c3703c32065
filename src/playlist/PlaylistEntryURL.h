#pragma once
// A playlist entry that fetches a web address or posts to it.

#include "PlaylistEntryBase.h"

class PlaylistEntryURL : public PlaylistEntryBase {
public:
    PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryURL() override;
};
