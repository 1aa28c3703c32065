#pragma once
// The built-in commands that run a command of another player through its
// HTTP API: the first argument names the player, the rest go to the command
// there unchanged.

#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

// Runs `remoteCommand` on the player named by the first argument. With
// `exactArgs` the command takes the player and exactly one more argument;
// otherwise the player and any number. Another count answers "Not found" and
// sends nothing.
class RemoteCommand : public Command {
public:
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

protected:
    RemoteCommand(const std::string& name, const std::string& remoteCommand, bool exactArgs);

private:
    std::string m_remoteCommand;
    bool m_exactArgs;
};

class TriggerRemotePresetCommand : public RemoteCommand {
public:
    TriggerRemotePresetCommand();
};

class TriggerRemotePresetSlotCommand : public RemoteCommand {
public:
    TriggerRemotePresetSlotCommand();
};

class StartRemoteEffectCommand : public RemoteCommand {
public:
    StartRemoteEffectCommand();
};

class StopRemoteEffectCommand : public RemoteCommand {
public:
    StopRemoteEffectCommand();
};

class RunRemoteScriptEvent : public RemoteCommand {
public:
    RunRemoteScriptEvent();
};

class StartRemoteFSEQEffectCommand : public RemoteCommand {
public:
    StartRemoteFSEQEffectCommand();
};

class StartRemotePlaylistCommand : public RemoteCommand {
public:
    StartRemotePlaylistCommand();
};

// Registers the seven, in this order; after every local command.
void AddRemoteCommands(CommandManager& manager);
