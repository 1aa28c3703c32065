#pragma once
// Commands for tests of the command registry and of the paths that run
// commands.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

// Answers its tag and the arguments it got ("tag:[a][b]"); counts its runs
// and tells when it is deleted.
class EchoCommand : public Command {
public:
    EchoCommand(const std::string& name, const std::string& tag, bool* deleted = nullptr)
        : Command(name), tag(tag), deleted(deleted) {}
    ~EchoCommand() override {
        if (deleted) {
            *deleted = true;
        }
    }

    bool hidden() override { return isHidden; }
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        runs++;
        std::string text = tag + ":";
        for (const std::string& arg : args) {
            text += "[" + arg + "]";
        }
        return std::make_unique<Result>(text);
    }

    std::string tag;
    bool* deleted;
    bool isHidden = false;
    std::atomic<int> runs{ 0 };
};
