// Effect commands: each reads its text arguments, calls the effects unit or
// the sequence and answers a short text; a failure answers an error result.

#include "commands/EffectCommands.h"

#include <json/json.h>

#include "Sequence.h"
#include "effects.h"
#include "log.h"

namespace {

// The effects unit has logged why.
std::unique_ptr<Command::Result> Started(int effectID) {
    // Only a negative ID means failure. ID 0 is a started effect like any higher one, so the test
    // must not become `<= 0`.
    if (effectID < 0)
        return std::make_unique<Command::ErrorResult>("Effect Start Failed");
    return std::make_unique<Command::Result>("Effect Started");
}

// Shared by the FSEQ start and stop commands, so both describe the name the same way and offer the
// same list.
Command::CommandArg FSEQNameArg() {
    return Command::Arg("effect", "string", "FSEQ Name", "api/sequence");
}

} // namespace

// The order of these calls is the order in which `run` reads its texts: 0 name, 1 start channel, 2
// loop, 3 background, 4 the guard. An argument added in the middle shifts every index after it.
StartEffectCommand::StartEffectCommand() : Command("Effect Start") {
    args.push_back(Arg("effect", "string", "Effect Name", "api/effects"));
    args.push_back(Arg("startChannel", "int", "Start Channel"));
    args.push_back(Arg("loop", "bool", "Loop Effect", "", "true"));
    args.push_back(Arg("bg", "bool", "Background"));
    args.push_back(OptionalBoolArg("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return NotFound();
    // The guard comes before the start channel is parsed, so a name that is already running
    // answers "Effect NOT Started" even when the channel text is bad.
    if (IsTrueArg(args, 4)) {
        const Json::Value running = GetRunningEffectsJson();
        for (const Json::Value& effect : running) {
            // The names must match exactly, including case. One match is enough to end the
            // command.
            if (effect["name"].asString() == args[0]) {
                LogDebug(LOG_COMMAND, "Effect Already running, configured not to start it again\n");
                // A plain result, not an error: the caller asked for this skip.
                return std::make_unique<Result>("Effect NOT Started");
            }
        }
    }
    std::optional<int> startChannel = IntArg(args, 1);
    if (!startChannel)
        return BadIntArg(args, 1);
    // Loop is handed over as an int and background as a bool. The returned ID goes straight to
    // `Started`, which picks the answer.
    return Started(StartEffect(args[0], *startChannel, IsTrueArg(args, 2) ? 1 : 0, IsTrueArg(args, 3)));
}

StartFSEQAsEffectCommand::StartFSEQAsEffectCommand() : Command("FSEQ Effect Start") {
    args.push_back(FSEQNameArg());
    args.push_back(Arg("loop", "bool", "Loop Effect", "", "true"));
    args.push_back(Arg("bg", "bool", "Background"));
}

std::unique_ptr<Command::Result> StartFSEQAsEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return NotFound();
    // There is no start channel here, so loop and background sit one index lower than in
    // `StartEffectCommand`.
    return Started(StartFSEQAsEffect(args[0], IsTrueArg(args, 1) ? 1 : 0, IsTrueArg(args, 2)));
}

StopEffectCommand::StopEffectCommand()
    : StopEffectCommand("Effect Stop", "Stop the specified effect.",
                        Arg("effect", "datalist", "Effect Name", "api/effects/ALL")) {
}

StopEffectCommand::StopEffectCommand(const std::string& commandName, const std::string& commandDescription,
                                     const CommandArg& arg)
    : Command(commandName, commandDescription) {
    // The subclass differs only in this argument and the texts. `run` is inherited and reads index
    // 0, so the name has to stay first.
    args.push_back(arg);
}

// Stopping a name that runs nowhere is not a failure: it is stopped.
std::unique_ptr<Command::Result> StopEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return NotFound();
    StopEffect(args[0]);
    return std::make_unique<Result>("Effect Stopped");
}

StopFSEQAsEffectCommand::StopFSEQAsEffectCommand() : StopEffectCommand("FSEQ Effect Stop", "", FSEQNameArg()) {
}

StopAllEffectsCommand::StopAllEffectsCommand() : Command("Effects Stop", "Stop all running effects.") {
}

std::unique_ptr<Command::Result> StopAllEffectsCommand::run(const std::vector<std::string>&) {
    StopAllEffects();
    return std::make_unique<Result>("Effects Stopped");
}

AllLightsOffCommand::AllLightsOffCommand() : Command("All Lights Off", "Turn all lights off.") {
}

std::unique_ptr<Command::Result> AllLightsOffCommand::run(const std::vector<std::string>&) {
    // Commands can arrive (over MQTT) before the daemon has made the sequence.
    if (!sequence)
        return std::make_unique<ErrorResult>("No channel data to blank yet");
    sequence->SendBlankingData();
    return std::make_unique<Result>("All Lights Off");
}
