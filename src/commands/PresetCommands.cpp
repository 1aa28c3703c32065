// The preset and script commands: thin wrappers over the registry's preset
// triggering and the script runner.

#include "commands/PresetCommands.h"

#include <optional>
#include <utility>

#include "common.h"
#include "scripts.h"
#include "settings.h"

namespace {

// Slot 0 holds the entries saved without a slot (converted legacy events
// among them); user interfaces offer 1 to 255.
constexpr int FIRST_SLOT = 0;
constexpr int FIRST_OFFERED_SLOT = 1;
constexpr int LAST_SLOT = 255;

Command::CommandArg SlotArg(const std::string& name, const std::string& description) {
    Command::CommandArg arg(name, "int", description);
    arg.min = FIRST_OFFERED_SLOT;
    arg.max = LAST_SLOT;
    return arg;
}

// Every slot command reads its slots here: a text without digits is slot 0,
// a number outside 0 to 255 is refused.
std::optional<int> SlotArgValue(const std::vector<std::string>& args, size_t index) {
    return Command::IntArg(args, index, 0, FIRST_SLOT, LAST_SLOT);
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
    if (args.size() != 1) {
        return NotFound();
    }
    std::optional<int> slot = SlotArgValue(args, 0);
    if (!slot) {
        return BadIntArg(args, 0, FIRST_SLOT, LAST_SLOT);
    }
    if (!CommandManager::INSTANCE.TriggerPreset(*slot)) {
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
    // All slots are read before any runs, so a refused one triggers nothing
    // rather than half of the list. An empty argument is no slot.
    std::vector<int> slots;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i].empty()) {
            continue;
        }
        std::optional<int> slot = SlotArgValue(args, i);
        if (!slot) {
            return BadIntArg(args, i, FIRST_SLOT, LAST_SLOT);
        }
        slots.push_back(*slot);
    }
    for (int slot : slots) {
        CommandManager::INSTANCE.TriggerPreset(slot);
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
