#pragma once
// A playlist entry that fetches a web address or posts to it.

#include <string>

#include "PlaylistEntryBase.h"
#include "PlaylistTransfer.h"

class PlaylistEntryURL : public PlaylistEntryBase {
public:
    PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryURL() override;

    int Init(Json::Value& config) override;
    // Makes the request and waits for it, then finishes; 1 when the
    // exchange completed, whatever the HTTP status.
    int StartPlaying() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;
    std::string ReplaceMatches(std::string text) override;

    // The answer to the last request.
    const std::string& GetResponse() const { return m_transfer.Answer(); }

private:
    std::string m_url;
    std::string m_method;
    std::string m_data;
    PlaylistTransfer m_transfer;
};
