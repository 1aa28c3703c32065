#pragma once
// A playlist entry that adds a channel remap to the output processors, or
// takes a matching one out again, and finishes at once.

#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryRemap : public PlaylistEntryBase {
public:
    PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryRemap() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // "add" or "remove"; any other text makes the entry do nothing.
    std::string m_action;
    // 0-based channels, as the remap processor holds them.
    int m_source = 0;
    int m_destination = 0;
    int m_count = 0;
    int m_loops = 0;
    int m_reverse = 0;
};
