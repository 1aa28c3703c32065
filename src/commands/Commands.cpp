// The command registry: registration, lookup by name, running commands from
// texts, JSON arrays and command objects, and the descriptions user
// interfaces build their editors from.

#include "commands/Commands.h"

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "MultiSync.h"
#include "commands/EffectCommands.h"
#include "commands/MediaCommands.h"
#include "commands/PlayMediaCommand.h"
#include "commands/PlaylistCommands.h"
#include "commands/PresetCommands.h"
#include "commands/PresetWorker.h"
#include "commands/RemoteCommands.h"
#include "common.h"
#include "log.h"

// Built during static initialization, when the constructor makes only an empty preset object;
// commands arrive with Init(). At exit the destructor runs Cleanup() again, whether or not it was
// called before.
CommandManager CommandManager::INSTANCE;

// Optional keys are written only when they carry something, so a reader must treat a missing key
// as "not set" rather than expect an empty value.
Json::Value Command::getDescription() {
    Json::Value result;
    result["name"] = name;
    if (!description.empty()) {
        result["description"] = description;
    }
    for (const CommandArg& arg : args) {
        Json::Value a;
        a["name"] = arg.name;
        a["type"] = arg.type;
        a["description"] = arg.description;
        a["optional"] = arg.optional;
        // The defaults, -1 and -1, therefore give no range, and a range of a single value can't be
        // expressed: 5..5 is left out just the same.
        if (arg.min != arg.max) {
            a["min"] = arg.min;
            a["max"] = arg.max;
        }
        // "allowBlanks" goes out only beside a content URL; for a fixed `contents` list the flag
        // is never written.
        if (!arg.contentListUrl.empty()) {
            a["contentListUrl"] = arg.contentListUrl;
            a["allowBlanks"] = arg.allowBlanks;
        } else if (!arg.contents.empty()) {
            Json::Value contents(Json::arrayValue);
            for (const std::string& c : arg.contents) {
                contents.append(c);
            }
            a["contents"] = contents;
        }
        if (!arg.defaultValue.empty()) {
            a["default"] = arg.defaultValue;
        }
        if (arg.adjustable) {
            a["adjustable"] = true;
            if (!arg.adjustableGetValueURL.empty()) {
                a["adjustableGetValueURL"] = arg.adjustableGetValueURL;
            }
        }
        // The first append creates "args" as an array, so a command without arguments has no
        // "args" key at all.
        result["args"].append(std::move(a));
    }
    return result;
}

namespace {
// Reads `text` as strtol does in base 10; empty when the number lies outside
// min..max, or when `needDigits` and no digit was read.
std::optional<int> ReadInt(const std::string& text, int min, int max, bool needDigits) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
    // would refuse a good number.
    errno = 0;
    long long value = strtoll(start, &end, 10);
    // "12abc" reads as 12. "abc" leaves `end` at `start`: refused with `needDigits`, otherwise 0,
    // which must still lie in min..max. "99999999999" fits a long long and is refused by the
    // comparison with `max`; a number too long even for that is caught by ERANGE.
    if ((needDigits && end == start) || errno == ERANGE || value < min || value > max) {
        return std::nullopt;
    }
    // The cast can't lose anything, because the value already lies between two ints.
    return static_cast<int>(value);
}
} // namespace

std::optional<int> Command::IntArg(const std::vector<std::string>& args, size_t index, int fallback, int min,
                                   int max) {
    // Only a missing argument gives `fallback`, which is returned without a range check. An empty
    // text counts as present and is read as 0.
    if (args.size() <= index) {
        return fallback;
    }
    return ReadInt(args[index], min, max, false);
}

std::optional<int> Command::NumberArg(const std::vector<std::string>& args, size_t index, int min, int max) {
    if (args.size() <= index) {
        return std::nullopt;
    }
    return ReadInt(args[index], min, max, true);
}

std::unique_ptr<Command::Result> Command::BadIntArg(const std::vector<std::string>& args, size_t index, int min,
                                                    int max) const {
    // `this->args` holds the descriptions, while the parameter `args` holds the texts of this call
    // and hides it. An argument without a description is named by its position counted from 1:
    // index 2 becomes "3".
    std::string argName = index < this->args.size() ? this->args[index].name : std::to_string(index + 1);
    std::string text = index < args.size() ? ShortForLog(args[index]) : "";
    std::string answer = "Invalid argument " + argName + ": '" + text + "' is not a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max);
    LogWarn(LOG_COMMAND, "%s: %s\n", name.c_str(), answer.c_str());
    return std::make_unique<ErrorResult>(answer);
}

std::unique_ptr<Command::Result> Command::NotFound() {
    return std::make_unique<ErrorResult>("Not found");
}

Command::CommandArg Command::Arg(const std::string& argName, const std::string& argType,
                                 const std::string& argDescription, const std::string& contentListUrl,
                                 const std::string& defaultValue) {
    CommandArg arg(argName, argType, argDescription);
    arg.contentListUrl = contentListUrl;
    arg.defaultValue = defaultValue;
    return arg;
}

Command::CommandArg Command::RangeArg(const std::string& argName, const std::string& argType,
                                      const std::string& argDescription, const std::string& defaultValue,
                                      int32_t min, int32_t max) {
    // The empty text fills the `contentListUrl` position, so that `defaultValue` lands in its own
    // parameter.
    CommandArg arg = Arg(argName, argType, argDescription, "", defaultValue);
    arg.min = min;
    arg.max = max;
    return arg;
}

Command::CommandArg Command::OptionalBoolArg(const std::string& argName, const std::string& argDescription) {
    CommandArg arg = Arg(argName, "bool", argDescription, "", "false");
    arg.optional = true;
    return arg;
}

CommandManager::CommandManager() : presets(std::make_unique<Json::Value>(Json::objectValue)) {}

// The map holds raw pointers, so without this call the registered commands would not be deleted
// with the registry.
CommandManager::~CommandManager() {
    Cleanup();
}

// The order of the registrations doesn't show in the command list, which follows the map's name
// order. It counts only when two commands share a name, where the later one stays.
void CommandManager::Init() {
    LoadPresets();
    addCommand(new StopPlaylistCommand());
    addCommand(new StopGracefullyPlaylistCommand());
    addCommand(new RestartPlaylistCommand());
    addCommand(new NextPlaylistCommand());
    addCommand(new PrevPlaylistCommand());
    addCommand(new StartPlaylistCommand());
    addCommand(new TogglePlaylistCommand());
    addCommand(new StartPlaylistAtCommand());
    addCommand(new StartPlaylistAtRandomCommand());
    addCommand(new InsertPlaylistCommand());
    addCommand(new InsertPlaylistImmediate());
    addCommand(new PlaylistPauseCommand());
    addCommand(new PlaylistResumeCommand());
    addCommand(new TriggerPresetCommand());
    addCommand(new TriggerPresetSlotCommand());
    addCommand(new TriggerMultiplePresetSlotsCommand());
    addCommand(new RunScriptEvent());
    addCommand(new StartEffectCommand());
    addCommand(new StartFSEQAsEffectCommand());
    addCommand(new StopFSEQAsEffectCommand());
    addCommand(new StopEffectCommand());
    addCommand(new StopAllEffectsCommand());
    addCommand(new AllLightsOffCommand());
    AddMediaCommands(*this);
    addCommand(new PlayMediaCommand());
    // Last: they run the local commands above on other players.
    AddRemoteCommands(*this);
}

void CommandManager::Cleanup() {
    // The worker runs registered commands; it must be gone before they are.
    stopPresetWorker();
    forgetDescriptionsText();
    while (!commands.empty()) {
        // Each round takes the first entry afresh and removes it before deleting its command, so
        // the map never holds a pointer to a deleted object, and no iterator is kept across a
        // destructor.
        auto first = commands.begin();
        Command* command = first->second;
        commands.erase(first);
        if (command->name != "GPIO") {
            delete command;
        }
    }
}

void CommandManager::addCommand(Command* command) {
    // The map changes before the cached text is dropped, so a text made after this call includes
    // the new command.
    commands[command->name] = command;
    forgetDescriptionsText();
}

void CommandManager::removeCommand(Command* command) {
    // The entry is found by name and not by pointer, so whichever command holds that name now is
    // taken out. The caller still has the object to delete; an unregistered name changes nothing.
    commands.erase(command->name);
    forgetDescriptionsText();
}

// descriptionsText() calls this while holding `descriptionsLock`, which is not recursive: a
// getDescription() that added or removed a command would block on it. Starting from an array makes
// an empty registry answer [] and not null.
Json::Value CommandManager::getDescriptions() {
    Json::Value descriptions(Json::arrayValue);
    for (const auto& [name, command] : commands) {
        if (!command->hidden()) {
            descriptions.append(command->getDescription());
        }
    }
    return descriptions;
}

Command* CommandManager::findCommand(const std::string& name) const {
    // The name must match exactly, including case. Looking up with [] instead would add a null
    // entry for an unknown name.
    auto found = commands.find(name);
    return found == commands.end() ? nullptr : found->second;
}

std::unique_ptr<Command::Result> CommandManager::noCommand(const std::string& command) {
    LogWarn(LOG_COMMAND, "No command found for \"%s\"\n", command.c_str());
    return std::make_unique<Command::ErrorResult>("No Command: " + command);
}

// Command objects and argument arrays come from HTTP bodies, MQTT payloads,
// preset files and playlists; one of the wrong shape is refused here rather
// than read with jsoncpp accessors that throw on it.
static std::unique_ptr<Command::Result> InvalidCommand(const std::string& problem) {
    LogWarn(LOG_COMMAND, "Invalid command: %s\n", problem.c_str());
    return std::make_unique<Command::ErrorResult>("Invalid command: " + problem);
}

// Plain values as jsoncpp turns them into text (5 -> "5", true -> "true",
// null -> ""). False, with the problem, when `args` is neither null nor an
// array of plain values.
static bool ArgumentTexts(const Json::Value& args, std::vector<std::string>& texts, std::string& problem) {
    if (args.isNull()) {
        return true;
    }
    if (!args.isArray()) {
        problem = "\"args\" is not an array";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < args.size(); i++) {
        // This check must come before asString(), which throws on arrays and objects. The problem
        // counts from 1, so [1, [2]] reports argument 2; by then `texts` already holds "1", and
        // callers drop it on failure.
        if (args[i].isArray() || args[i].isObject()) {
            problem = "argument " + std::to_string(i + 1) + " is an array or an object";
            return false;
        }
        texts.push_back(args[i].asString());
    }
    return true;
}

// Both the text and the JSON form of run() end here, which is what keeps their promise never to
// return null or throw what a command threw. Only the call to run() is covered, not later work
// done in a result's isDone().
std::unique_ptr<Command::Result> CommandManager::runCommand(Command* command, const std::vector<std::string>& args) {
    try {
        std::unique_ptr<Command::Result> result = command->run(args);
        if (result) {
            return result;
        }
        LogErr(LOG_COMMAND, "Command \"%s\" gave no result\n", command->name.c_str());
        return std::make_unique<Command::ErrorResult>("Command " + command->name + " gave no result");
    } catch (const std::exception& e) {
        LogErr(LOG_COMMAND, "Exception running command \"%s\": %s\n", command->name.c_str(), e.what());
        return std::make_unique<Command::ErrorResult>("Error running command " + command->name + ": " + e.what());
    } catch (...) {
        LogErr(LOG_COMMAND, "Unknown exception running command \"%s\"\n", command->name.c_str());
        return std::make_unique<Command::ErrorResult>("Error running command " + command->name);
    }
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& command,
                                                     const std::vector<std::string>& args) {
    Command* found = findCommand(command);
    if (!found) {
        return noCommand(command);
    }
    LogDebug(LOG_COMMAND, "Running command \"%s\"\n", command.c_str());
    return runCommand(found, args);
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& command, const Json::Value& args) {
    Command* found = findCommand(command);
    // The name is checked before the arguments, so an unknown command with malformed arguments
    // answers "No Command".
    if (!found) {
        return noCommand(command);
    }
    std::vector<std::string> texts;
    std::string problem;
    if (!ArgumentTexts(args, texts, problem)) {
        return InvalidCommand(problem);
    }
    // The joined text is built only when it will be logged, which spares ordinary runs the work.
    if (WillLog(LOG_LEVEL_DEBUG, LOG_COMMAND)) {
        // Any argument may carry a URL with a password in it ("URL", the
        // remote commands, presets that call other devices).
        std::string joined;
        for (size_t i = 0; i < texts.size(); i++) {
            joined += (i ? "," : "") + urlsForLog(texts[i]);
        }
        LogDebug(LOG_COMMAND, "Running command \"%s(%s)\"\n", command.c_str(), joined.c_str());
    }
    return runCommand(found, texts);
}

std::unique_ptr<Command::Result> CommandManager::run(const Json::Value& command) {
    // A body that parsed to null has no command in it.
    if (command.isNull()) {
        return noCommand("");
    }
    if (!command.isObject()) {
        return InvalidCommand("not a JSON object");
    }
    // `command` is const, so reading a missing member gives a null value and adds nothing to the
    // object.
    const Json::Value& name = command["command"];
    const Json::Value& multisync = command["multisyncCommand"];
    const Json::Value& hosts = command["multisyncHosts"];
    // A missing name passes this check and becomes an empty text; run locally, that ends in the
    // "No Command" answer unless a command is registered under it.
    if (!name.isNull() && !name.isString()) {
        return InvalidCommand("\"command\" is not a text");
    }
    // Only a JSON boolean is accepted: 1 or "true" in quotes is refused. A missing flag reads as
    // false below, so the command runs here.
    if (!multisync.isNull() && !multisync.isBool()) {
        return InvalidCommand("\"multisyncCommand\" is not true or false");
    }
    if (multisync.asBool()) {
        // The hosts are checked only on this branch, since a local run ignores them.
        if (!hosts.isNull() && !hosts.isString()) {
            return InvalidCommand("\"multisyncHosts\" is not a text");
        }
        std::vector<std::string> texts;
        std::string problem;
        if (!ArgumentTexts(command["args"], texts, problem)) {
            return InvalidCommand(problem);
        }
        // The name is not looked up first, so a command this player doesn't have can still be
        // sent. The answer below reports the sending, not the outcome on any other player.
        multiSync->SendNRPCommandPacket(hosts.asString(), name.asString(), texts);
        return std::make_unique<Command::Result>("Command Sent");
    }
    // This picks the JSON overload, which checks the shape of "args" itself.
    return run(name.asString(), command["args"]);
}
