#pragma once
// The commands "Test Start" and "Test Stop": the channel tester driven by
// positional arguments, as presets, playlists and schedules give them.

#include "commands/Commands.h"

// Arguments: the update interval in ms, a test pattern name, then that
// pattern's own arguments in the order the channel tester describes them.
// Answers "Started" only when the test runs; an error, with nothing started,
// when an argument is missing or malformed or the pattern cannot start.
class StartTestingCommand : public Command {
public:
    StartTestingCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StopTestingCommand : public Command {
public:
    StopTestingCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
