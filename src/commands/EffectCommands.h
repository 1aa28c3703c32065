#pragma once
// The built-in commands that start and stop effects and blank every output.

#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

class StartEffectCommand : public Command {
public:
    StartEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StartFSEQAsEffectCommand : public Command {
public:
    StartFSEQAsEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// "Effect Stop" and "FSEQ Effect Stop" differ only in how user interfaces
// list the names; both stop effects by name or pattern.
class StopEffectCommand : public Command {
public:
    StopEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

protected:
    StopEffectCommand(const std::string& commandName, const std::string& commandDescription, const CommandArg& arg);
};

class StopFSEQAsEffectCommand : public StopEffectCommand {
public:
    StopFSEQAsEffectCommand();
};

class StopAllEffectsCommand : public Command {
public:
    StopAllEffectsCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class AllLightsOffCommand : public Command {
public:
    AllLightsOffCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
