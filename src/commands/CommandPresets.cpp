// Command presets: named lists of command objects loaded once from the media
// directory, triggered by name or by slot number with keywords replaced.

#include <json/json.h>

#include <cstdio>
#include <utility>

#include "commands/Commands.h"
#include "commands/PresetWorker.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Entries without a slot, converted legacy events among them, are slot 0.
constexpr int MIN_PRESET_SLOT = 0;
constexpr int MAX_PRESET_SLOT = 255;
// Legacy event files were numbered 01_01 to 25_25.
constexpr int MAX_LEGACY_EVENT_ID = 25;
// A preset that triggers itself, directly or through others, would otherwise
// recurse until the stack runs out.
constexpr int MAX_PRESET_NESTING = 8;

thread_local int presetNesting = 0;

// What is wrong with an entry that cannot be run as a preset entry; empty when
// nothing is. Checked once at load, so triggering never meets a value that
// jsoncpp's accessors would throw on.
std::string PresetEntryProblem(const Json::Value& entry) {
    if (!entry.isObject()) {
        return "not a JSON object";
    }
    if (!entry["name"].isString()) {
        return "\"name\" is not a text";
    }
    if (!entry["command"].isString()) {
        return "\"command\" is not a text";
    }
    const Json::Value& args = entry["args"];
    if (!args.isNull() && !args.isArray()) {
        return "\"args\" is not an array";
    }
    for (const Json::Value& arg : args) {
        if (arg.isArray() || arg.isObject()) {
            return "an argument is an array or an object";
        }
    }
    const Json::Value& slot = entry["presetSlot"];
    if (!slot.isNull() && !slot.isInt()) {
        return "\"presetSlot\" is not a whole number";
    }
    return "";
}

// The legacy events folded into one preset document; entries that cannot be
// read or run are left out.
Json::Value ConvertLegacyEvents() {
    Json::Value commands(Json::arrayValue);
    for (int major = 1; major <= MAX_LEGACY_EVENT_ID; major++) {
        for (int minor = 1; minor <= MAX_LEGACY_EVENT_ID; minor++) {
            char id[16];
            snprintf(id, sizeof(id), "%02d_%02d", major, minor);
            std::string path = getNRPMediaDir("/events/") + id + ".fevt";
            if (!FileExists(path)) {
                continue;
            }
            LogDebug(LOG_COMMAND, "Converting old %s event to a Command Preset\n", id);
            Json::Value event;
            if (!LoadJsonFromFile(path, event)) {
                LogWarn(LOG_COMMAND, "Skipping event %s: it is not valid JSON\n", path.c_str());
                continue;
            }
            if (event.isObject()) {
                event.removeMember("majorId");
                event.removeMember("minorId");
                event["presetSlot"] = 0;
            }
            std::string problem = PresetEntryProblem(event);
            if (!problem.empty()) {
                LogWarn(LOG_COMMAND, "Skipping event %s: %s\n", path.c_str(), problem.c_str());
                continue;
            }
            commands.append(std::move(event));
        }
    }
    Json::Value root;
    root["commands"] = std::move(commands);
    return root;
}

// The entries of the preset file grouped by name, in file order.
Json::Value GroupPresets(const Json::Value& file, const std::string& path) {
    Json::Value grouped(Json::objectValue);
    if (file.isNull()) {
        // Missing or unreadable; the reader has said why.
        return grouped;
    }
    if (!file.isObject() || !file["commands"].isArray()) {
        LogWarn(LOG_COMMAND, "Ignoring %s: it has no \"commands\" array\n", path.c_str());
        return grouped;
    }
    const Json::Value& commands = file["commands"];
    for (Json::ArrayIndex i = 0; i < commands.size(); i++) {
        const Json::Value& entry = commands[i];
        std::string problem = PresetEntryProblem(entry);
        if (!problem.empty()) {
            LogWarn(LOG_COMMAND, "Skipping command preset entry %u of %s: %s\n", i + 1, path.c_str(),
                    problem.c_str());
            continue;
        }
        grouped[entry["name"].asString()].append(entry);
    }
    return grouped;
}

} // namespace

void CommandManager::LoadPresets() {
    LogDebug(LOG_COMMAND, "Loading Command Presets\n");
    std::string path = getNRPMediaDir("/config/commandPresets.json");
    Json::Value file;
    if (FileExists(path)) {
        LoadJsonFromFile(path, file);
    } else {
        file = ConvertLegacyEvents();
        if (!SaveJsonToFile(file, path, "\t")) {
            LogErr(LOG_COMMAND, "Unable to write %s\n", path.c_str());
        }
    }

    // The worker reads the store; it is stopped while the store changes.
    stopPresetWorker();
    *presets = GroupPresets(file, path);
    std::unique_ptr<PresetWorker> worker = PresetWorker::Start();
    std::lock_guard lock(presetWorkerLock);
    presetWorker = std::move(worker);
}

void CommandManager::stopPresetWorker() {
    std::unique_ptr<PresetWorker> worker;
    {
        std::lock_guard lock(presetWorkerLock);
        worker = std::move(presetWorker);
    }
    // Joined here, as it goes, outside the lock: the slot it is on may take a
    // while, and the output thread must not wait that long to queue (and
    // drop) another.
}

Json::Value CommandManager::ReplaceCommandKeywords(Json::Value command,
                                                   const std::map<std::string, std::string>& keywords) {
    // isMember first: reading a missing member of a writable value adds it.
    if (!command.isObject() || !command.isMember("args") || !command["args"].isArray()) {
        return command;
    }
    for (Json::Value& arg : command["args"]) {
        if (!arg.isArray() && !arg.isObject()) {
            arg = ReplaceKeywords(arg.asString(), keywords);
        }
    }
    return command;
}

bool CommandManager::TriggerPreset(const std::string& name) {
    return TriggerPreset(name, {});
}

bool CommandManager::TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords) {
    const Json::Value* entries = presets->find(name.data(), name.data() + name.size());
    if (!entries) {
        return false;
    }
    if (presetNesting >= MAX_PRESET_NESTING) {
        LogErr(LOG_COMMAND, "Not triggering command preset \"%s\": presets nested more than %d deep\n", name.c_str(),
               MAX_PRESET_NESTING);
        return true;
    }
    LogDebug(LOG_COMMAND, "Triggering command preset \"%s\"\n", name.c_str());
    presetNesting++;
    for (const Json::Value& entry : *entries) {
        // Never waited for: an asynchronous result settles when it is deleted.
        run(ReplaceCommandKeywords(entry, keywords));
    }
    presetNesting--;
    return true;
}

bool CommandManager::TriggerPreset(int slot) {
    return TriggerPreset(slot, {});
}

bool CommandManager::TriggerPreset(int slot, const std::map<std::string, std::string>& keywords) {
    if (slot < MIN_PRESET_SLOT || slot > MAX_PRESET_SLOT) {
        LogWarn(LOG_COMMAND, "Not triggering command preset slot %d: slots are %d to %d\n", slot, MIN_PRESET_SLOT,
                MAX_PRESET_SLOT);
        return false;
    }
    if (presetNesting >= MAX_PRESET_NESTING) {
        LogErr(LOG_COMMAND, "Not triggering command preset slot %d: presets nested more than %d deep\n", slot,
               MAX_PRESET_NESTING);
        return true;
    }
    LogDebug(LOG_COMMAND, "Triggering command preset slot %d\n", slot);
    presetNesting++;
    // Object members iterate in byte-wise name order.
    for (const Json::Value& entries : *presets) {
        for (const Json::Value& entry : entries) {
            if (entry["presetSlot"].asInt() == slot) {
                run(ReplaceCommandKeywords(entry, keywords));
            }
        }
    }
    presetNesting--;
    return true;
}

void CommandManager::QueuePresetSlot(int slot) {
    if (const char* why = queuePreset([this, slot] { TriggerPreset(slot); })) {
        LogWarn(LOG_COMMAND, "Dropping command preset slot %d: the preset worker is %s\n", slot, why);
    }
}

void CommandManager::QueuePreset(const std::string& name, const std::map<std::string, std::string>& keywords) {
    if (const char* why = queuePreset([this, name, keywords] { TriggerPreset(name, keywords); })) {
        LogWarn(LOG_COMMAND, "Dropping command preset \"%s\": the preset worker is %s\n", name.c_str(), why);
    }
}

const char* CommandManager::queuePreset(std::function<void()> trigger) {
    std::lock_guard lock(presetWorkerLock);
    if (!presetWorker)
        return "not running";
    return presetWorker->queue(std::move(trigger)) ? nullptr : "busy";
}
