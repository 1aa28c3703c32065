// The preset and script commands: thin wrappers over the registry's preset
// triggering and the script runner.

#include "commands/PresetCommands.h"

#include <utility>

#include "common.h"
#include "log.h"
#include "scripts.h"
#include "settings.h"

namespace {

constexpr int FIRST_SLOT = 1;
constexpr int LAST_SLOT = 255;

Command::CommandArg SlotArg(const std::string& name, const std::string& description) {
    Command::CommandArg arg(name, "int", description);
    arg.min = FIRST_SLOT;
    arg.max = LAST_SLOT;
    return arg;
}

// "NAME=value" items separated by commas outside quotes; an item without "="
// names itself as both.
std::vector<std::pair<std::string, std::string>> EnvironmentPairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& item : splitWithQuotes(text, ',')) {
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            pairs.emplace_back(item, item);
        } else {
            pairs.emplace_back(item.substr(0, equals), item.substr(equals + 1));
        }
    }
    return pairs;
}

} // namespace

TriggerPresetCommand::TriggerPresetCommand() : Command("Trigger Command Preset") {
    args.push_back(Arg("name", "datalist", "Preset Name", "api/commandPresets?names=true"));
}

std::unique_ptr<Command::Result> TriggerPresetCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1 || !CommandManager::INSTANCE.TriggerPreset(args[0])) {
        return NotFound();
    }
    return std::make_unique<Result>("Preset Triggered");
}

TriggerPresetSlotCommand::TriggerPresetSlotCommand() : Command("Trigger Command Preset Slot") {
    args.push_back(SlotArg("slot", "Preset Slot"));
}

std::unique_ptr<Command::Result> TriggerPresetSlotCommand::run(const std::vector<std::string>& args) {
    // A slot that is no slot names no preset.
    std::optional<int> slot = IntArg(args, 0, 0, FIRST_SLOT, LAST_SLOT);
    if (args.size() != 1 || !slot || !CommandManager::INSTANCE.TriggerPreset(*slot)) {
        return NotFound();
    }
    return std::make_unique<Result>("Preset Triggered");
}

TriggerMultiplePresetSlotsCommand::TriggerMultiplePresetSlotsCommand()
    : Command("Trigger Multiple Command Preset Slots") {
    for (const char* letter : { "A", "B", "C", "D" }) {
        args.push_back(SlotArg(std::string("Slot") + letter, std::string("Preset Slot ") + letter));
    }
}

std::unique_ptr<Command::Result> TriggerMultiplePresetSlotsCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return NotFound();
    }
    // A slot that is no slot triggers nothing; the others still run.
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i].empty()) {
            continue;
        }
        if (std::optional<int> slot = IntArg(args, i, 0, FIRST_SLOT, LAST_SLOT)) {
            CommandManager::INSTANCE.TriggerPreset(*slot);
        } else {
            LogWarn(LOG_COMMAND, "%s: skipping slot '%s', slots are %d to %d\n", name.c_str(),
                    ShortForLog(args[i]).c_str(), FIRST_SLOT, LAST_SLOT);
        }
    }
    return std::make_unique<Result>("Presets Triggered");
}

RunScriptEvent::RunScriptEvent() : Command("Run Script") {
    args.push_back(Arg("script", "string", "Script Name", "api/scripts"));
    CommandArg scriptArgs("args", "string", "Script Arguments");
    scriptArgs.adjustable = true;
    args.push_back(scriptArgs);
    args.emplace_back("env", "string", "Environment Variables");
}

std::unique_ptr<Command::Result> RunScriptEvent::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return NotFound();
    }
    // Commands arrive from the network: only a file the user put into the
    // scripts folder may run.
    if (!IsScriptInFolder(getNRPMediaDir("/scripts"), args[0])) {
        return NotFound();
    }
    std::vector<std::pair<std::string, std::string>> environment;
    if (args.size() > 2) {
        environment = EnvironmentPairs(args[2]);
    }
    if (RunScript(args[0], args.size() > 1 ? args[1] : "", environment) < 0) {
        return std::make_unique<ErrorResult>("Script not started");
    }
    return std::make_unique<Result>("Script Started");
}
