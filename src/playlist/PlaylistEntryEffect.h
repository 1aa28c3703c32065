#pragma once
// A playlist entry that starts an effect sequence and lets the playlist move
// on at its next pass; the effect runs on by itself.

#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryEffect : public PlaylistEntryBase {
public:
    PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryEffect() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // The file's name in the effects folder, without ".eseq".
    std::string m_effectName;
    // 1-based; 0 leaves the effect where its file puts it.
    int m_startChannel = 0;
    int m_repeat = 0;
    int m_blocking = 0;
    // The started effect while a blocking entry plays, else -1. The effects
    // module owns the effect; the entry never stops it.
    int m_effectID = -1;
};
