#pragma once
// A playlist entry that starts an effect sequence.

#include "PlaylistEntryBase.h"

class PlaylistEntryEffect : public PlaylistEntryBase {
public:
    PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryEffect() override;
};
