// Remote commands. The arguments after the player are not checked against
// the lists below: their choices exist on the other player, which applies
// its own fall-backs to what is missing.

#include "commands/RemoteCommands.h"

// The base constructor runs before the body of a derived one, so "remote" is the first argument of
// every command here and run can rely on args[0] being the player.
RemoteCommand::RemoteCommand(const std::string& name, const std::string& remoteCommand, bool exactArgs)
    : Command(name), m_remoteCommand(remoteCommand), m_exactArgs(exactArgs) {
    // User interfaces offer the players this one knows.
    args.push_back(Arg("remote", "datalist", "Remote IP", "api/remotes"));
}

std::unique_ptr<Command::Result> RemoteCommand::run(const std::vector<std::string>& args) {
    // The empty test also protects the step past the first argument below. With exactArgs, 2 means
    // the player plus one value.
    if (args.empty() || (m_exactArgs && args.size() != 2))
        return NotFound();
    // Drops the player and keeps the order: {"porch", "Intro", "true"} sends {"Intro", "true"} to
    // porch. With the player alone the list is empty and the command is still sent.
    std::vector<std::string> forwarded(args.begin() + 1, args.end());
    return CommandManager::INSTANCE.runRemoteCommand(args[0], m_remoteCommand, forwarded);
}

// The loop flags say "true" to user interfaces only; nothing fills it in.
static Command::CommandArg LoopArg() {
    return Command::Arg("loop", "bool", "Loop Effect", "", "true");
}

// The first name is the command's own on this player, the second the one asked for on the other;
// the second must match a name registered there.
TriggerRemotePresetCommand::TriggerRemotePresetCommand()
    : RemoteCommand("Remote Trigger Command Preset", "Trigger Command Preset", true) {
    args.push_back(Arg("name", "string", "Preset Name"));
}

TriggerRemotePresetSlotCommand::TriggerRemotePresetSlotCommand()
    : RemoteCommand("Remote Trigger Command Preset Slot", "Trigger Command Preset Slot", true) {
    CommandArg slot = Arg("slot", "int", "Preset Slot");
    // The range only describes the argument: run compares no values, so a slot of 300 is forwarded
    // as it is and left to the other player to judge.
    slot.min = 1;
    slot.max = 255;
    args.push_back(slot);
}

StartRemoteEffectCommand::StartRemoteEffectCommand() : RemoteCommand("Remote Effect Start", "Effect Start", false) {
    args.push_back(Arg("effect", "string", "Effect Name"));
    args.push_back(Arg("startChannel", "int", "Start Channel"));
    args.push_back(LoopArg());
    args.push_back(Arg("bg", "bool", "Background"));
}

StopRemoteEffectCommand::StopRemoteEffectCommand() : RemoteCommand("Remote Effect Stop", "Effect Stop", false) {
    args.push_back(Arg("effect", "string", "Effect Name"));
}

// Values are forwarded by position, so this order has to match what "Run Script" reads: script
// first, its arguments second, the environment third.
RunRemoteScriptEvent::RunRemoteScriptEvent() : RemoteCommand("Remote Run Script", "Run Script", false) {
    args.push_back(Arg("script", "string", "Script Name"));
    CommandArg scriptArgs = Arg("args", "string", "Script Arguments");
    scriptArgs.adjustable = true;
    args.push_back(scriptArgs);
    args.push_back(Arg("env", "string", "Environment Variables"));
}

// Without a start channel the loop flag is the second forwarded value here, while for "Effect
// Start" it is the third.
StartRemoteFSEQEffectCommand::StartRemoteFSEQEffectCommand()
    : RemoteCommand("Remote FSEQ Effect Start", "FSEQ Effect Start", false) {
    args.push_back(Arg("fseq", "string", "FSEQ Name"));
    args.push_back(LoopArg());
    args.push_back(Arg("bg", "bool", "Background"));
}

StartRemotePlaylistCommand::StartRemotePlaylistCommand()
    : RemoteCommand("Remote Playlist Start", "Start Playlist", false) {
    args.push_back(Arg("playlist", "string", "Playlist Name"));
    args.push_back(LoopArg());
    args.push_back(OptionalBoolArg("ifNotRunning", "If Not Running"));
}

// Building the commands only fills in their argument lists; no other player is contacted until one
// is run.
void AddRemoteCommands(CommandManager& manager) {
    manager.addCommand(new TriggerRemotePresetCommand());
    manager.addCommand(new TriggerRemotePresetSlotCommand());
    manager.addCommand(new StartRemoteEffectCommand());
    manager.addCommand(new StopRemoteEffectCommand());
    manager.addCommand(new RunRemoteScriptEvent());
    manager.addCommand(new StartRemoteFSEQEffectCommand());
    manager.addCommand(new StartRemotePlaylistCommand());
}
