#pragma once
// A playlist entry that runs one named command of the command registry and
// plays until the command's result is complete.

#include <memory>

#include "PlaylistEntryBase.h"
#include "commands/Commands.h"

class PlaylistEntryCommand : public PlaylistEntryBase {
public:
    PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryCommand() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    // The command description alone, without the common keys.
    Json::Value GetConfig() override;

    // The result of the last run, null before the first.
    Command::Result* GetResult() const { return m_result.get(); }

private:
    // "command", "args" and the MultiSync keys, as the registry runs them.
    std::unique_ptr<Json::Value> m_command;
    std::unique_ptr<Command::Result> m_result;
};
