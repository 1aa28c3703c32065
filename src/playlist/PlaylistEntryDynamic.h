#pragma once
// A playlist entry whose steps are fetched when it starts, from a file, a web
// address or a plug-in page.

#include "PlaylistEntryBase.h"

class PlaylistEntryDynamic : public PlaylistEntryBase {
public:
    PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryDynamic() override;
};
