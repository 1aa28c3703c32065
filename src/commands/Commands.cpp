// The command registry: registration, lookup by name, running commands from
// texts, JSON arrays and command objects, and the descriptions user
// interfaces build their editors from.

#include "commands/Commands.h"

#include <json/json.h>

#include "MultiSync.h"
#include "common.h"
#include "log.h"

CommandManager CommandManager::INSTANCE;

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
        if (arg.min != arg.max) {
            a["min"] = arg.min;
            a["max"] = arg.max;
        }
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
        result["args"].append(a);
    }
    return result;
}

CommandManager::~CommandManager() {
    Cleanup();
}

void CommandManager::Init() {
}

void CommandManager::Cleanup() {
    while (!commands.empty()) {
        auto first = commands.begin();
        Command* command = first->second;
        commands.erase(first);
        if (command->name != "GPIO") {
            delete command;
        }
    }
}

void CommandManager::addCommand(Command* command) {
    commands[command->name] = command;
}

std::unique_ptr<Command::Result> CommandManager::noCommand(const std::string& command) {
    LogWarn(LOG_COMMAND, "No command found for \"%s\"\n", command.c_str());
    return std::make_unique<Command::ErrorResult>("No Command: " + command);
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& command,
                                                     const std::vector<std::string>& args) {
    auto found = commands.find(command);
    if (found == commands.end()) {
        return noCommand(command);
    }
    LogDebug(LOG_COMMAND, "Running command \"%s\"\n", command.c_str());
    return found->second->run(args);
}

// Scalars as jsoncpp turns them into text (5 -> "5", true -> "true", null ->
// ""); a nested array or object, which has no such text, as compact JSON.
static std::string ArgumentText(const Json::Value& value) {
    if (value.isConvertibleTo(Json::stringValue)) {
        return value.asString();
    }
    return SaveJsonToString(value, "");
}

// Anything but an array (a missing "args" among them) gives no arguments.
static std::vector<std::string> ArgumentTexts(const Json::Value& args) {
    std::vector<std::string> texts;
    if (args.isArray()) {
        for (const Json::Value& arg : args) {
            texts.push_back(ArgumentText(arg));
        }
    }
    return texts;
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& command, const Json::Value& args) {
    auto found = commands.find(command);
    if (found == commands.end()) {
        return noCommand(command);
    }
    std::vector<std::string> texts = ArgumentTexts(args);
    if (WillLog(LOG_LEVEL_DEBUG, LOG_COMMAND)) {
        std::string joined;
        for (size_t i = 0; i < texts.size(); i++) {
            joined += (i ? "," : "") + texts[i];
        }
        LogDebug(LOG_COMMAND, "Running command \"%s(%s)\"\n", command.c_str(), joined.c_str());
    }
    return found->second->run(texts);
}

std::unique_ptr<Command::Result> CommandManager::run(const Json::Value& command) {
    // Reading members of anything but an object throws in jsoncpp.
    if (!command.isObject()) {
        return noCommand("");
    }
    std::string name = ArgumentText(command["command"]);
    const Json::Value& multisync = command["multisyncCommand"];
    if (multisync.isConvertibleTo(Json::booleanValue) && multisync.asBool()) {
        multiSync->SendNRPCommandPacket(ArgumentText(command["multisyncHosts"]), name, ArgumentTexts(command["args"]));
        return std::make_unique<Command::Result>("Command Sent");
    }
    return run(name, command["args"]);
}

bool CommandManager::TriggerPreset(const std::string& name) {
    return TriggerPreset(name, {});
}

bool CommandManager::TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords) {
    return false;
}

bool CommandManager::TriggerPreset(int slot) {
    return true;
}
