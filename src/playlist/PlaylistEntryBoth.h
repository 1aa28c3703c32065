#pragma once
// A playlist entry that plays a sequence and its media together; the media
// is the clock the sequence follows.

#include "PlaylistEntryBase.h"

class PlaylistEntryBoth : public PlaylistEntryBase {
public:
    PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryBoth() override;
};
