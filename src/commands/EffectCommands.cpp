// Effect commands: each reads its text arguments, calls the effects unit or
// the sequence and answers a short text; a failure answers an error result.

#include "commands/EffectCommands.h"

#include <json/json.h>

#include <cstdlib>

#include "Sequence.h"
#include "effects.h"
#include "log.h"

namespace {

// Only these two texts are true; "True", "yes" and "2" are not.
bool IsTrueArg(const std::vector<std::string>& args, size_t index) {
    return args.size() > index && (args[index] == "true" || args[index] == "1");
}

// As the C library reads a decimal: leading blanks and a sign, up to the
// first other character; 0 without digits or when missing.
int IntArg(const std::vector<std::string>& args, size_t index) {
    return args.size() > index ? int(strtol(args[index].c_str(), nullptr, 10)) : 0;
}

std::unique_ptr<Command::Result> NotFound() {
    return std::make_unique<Command::ErrorResult>("Not found");
}

// The effects unit has logged why.
std::unique_ptr<Command::Result> Started(int effectID) {
    if (effectID < 0)
        return std::make_unique<Command::ErrorResult>("Effect Start Failed");
    return std::make_unique<Command::Result>("Effect Started");
}

Command::CommandArg Arg(const std::string& name, const std::string& type, const std::string& description,
                        const std::string& contentListUrl = "", const std::string& defaultValue = "") {
    Command::CommandArg arg(name, type, description);
    arg.contentListUrl = contentListUrl;
    arg.defaultValue = defaultValue;
    return arg;
}

Command::CommandArg FSEQNameArg() {
    return Arg("effect", "string", "FSEQ Name", "api/sequence");
}

} // namespace

StartEffectCommand::StartEffectCommand() : Command("Effect Start") {
    args.push_back(Arg("effect", "string", "Effect Name", "api/effects"));
    args.push_back(Arg("startChannel", "int", "Start Channel"));
    args.push_back(Arg("loop", "bool", "Loop Effect", "", "true"));
    args.push_back(Arg("bg", "bool", "Background"));
    Command::CommandArg ifNotRunning = Arg("ifNotRunning", "bool", "If Not Running", "", "false");
    ifNotRunning.optional = true;
    args.push_back(ifNotRunning);
}

std::unique_ptr<Command::Result> StartEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return NotFound();
    if (IsTrueArg(args, 4)) {
        const Json::Value running = GetRunningEffectsJson();
        for (const Json::Value& effect : running) {
            if (effect["name"].asString() == args[0]) {
                LogDebug(LOG_COMMAND, "Effect Already running, configured not to start it again\n");
                return std::make_unique<Result>("Effect NOT Started");
            }
        }
    }
    return Started(StartEffect(args[0], IntArg(args, 1), IsTrueArg(args, 2) ? 1 : 0, IsTrueArg(args, 3)));
}

StartFSEQAsEffectCommand::StartFSEQAsEffectCommand() : Command("FSEQ Effect Start") {
    args.push_back(FSEQNameArg());
    args.push_back(Arg("loop", "bool", "Loop Effect", "", "true"));
    args.push_back(Arg("bg", "bool", "Background"));
}

std::unique_ptr<Command::Result> StartFSEQAsEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return NotFound();
    return Started(StartFSEQAsEffect(args[0], IsTrueArg(args, 1) ? 1 : 0, IsTrueArg(args, 2)));
}

StopEffectCommand::StopEffectCommand()
    : StopEffectCommand("Effect Stop", "Stop the specified effect.",
                        Arg("effect", "datalist", "Effect Name", "api/effects/ALL")) {
}

StopEffectCommand::StopEffectCommand(const std::string& commandName, const std::string& commandDescription,
                                     const CommandArg& arg)
    : Command(commandName, commandDescription) {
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
