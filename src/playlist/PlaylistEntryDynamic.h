#pragma once
// A playlist entry whose steps are fetched when it starts, from a file, a web
// address or a plug-in page.

#include <memory>
#include <string>
#include <vector>

#include "PlaylistEntryBase.h"
#include "PlaylistTransfer.h"

class PlaylistEntryDynamic : public PlaylistEntryBase {
public:
    PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryDynamic() override;

    int Init(Json::Value& config) override;
    // Reads the source and starts the first entry it lists; 0 when the read
    // brought nothing to play.
    int StartPlaying() override;
    int Prep() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

    // The playing entry of the last read, null when there is none.
    PlaylistEntryBase* GetCurrentEntry();

    // A document's entries replace the current ones only when every one of
    // them is of a kind a document may hold and initialises.
    bool ReadFromString(const std::string& text);

private:
    void ClearPlaylistEntries();
    bool ReadFromFile();
    bool ReadFromURL(const std::string& url);
    bool ReadFromPlugin();
    bool ReadFromCommand();
    bool PrepPlugin();
    bool StartedPlugin();
    bool Started();
    // Requests one of the plug-in's callback pages; the answer is not used.
    bool RequestPluginStep(const char* command);
    std::string PluginUrl(const char* command);

    std::string m_subType;
    std::string m_data;
    int m_drainQueue = 0;
    int m_currentEntry = -1;
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_entries;
    // Entries of earlier reads, deleted at the next pass: a read can happen
    // inside one of them, when its command starts this playlist again.
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_retiredEntries;
    std::string m_pluginHost;
    // Made by Init for the sources read over HTTP.
    std::unique_ptr<PlaylistTransfer> m_transfer;
};
