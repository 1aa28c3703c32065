#pragma once
// The built-in commands that trigger command presets by name or slot and
// start user scripts from the media directory's scripts folder.

#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

class TriggerPresetCommand : public Command {
public:
    TriggerPresetCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class TriggerPresetSlotCommand : public Command {
public:
    TriggerPresetSlotCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class TriggerMultiplePresetSlotsCommand : public Command {
public:
    TriggerMultiplePresetSlotsCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class RunScriptEvent : public Command {
public:
    RunScriptEvent();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
