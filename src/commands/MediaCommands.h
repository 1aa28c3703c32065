#pragma once
// The built-in commands that change this player's volume and the "URL"
// command, whose answer arrives after `run` returns.

#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

// The four volume commands read one whole number and differ only in how it
// moves the volume.
class VolumeCommand : public Command {
public:
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

protected:
    // `direction` 0 sets the volume to the number, 1 adds it, -1 subtracts it.
    VolumeCommand(const std::string& commandName, const std::string& commandDescription, int min, int max,
                  const std::string& defaultValue, int direction);

private:
    const int m_direction;
};

class SetVolumeCommand : public VolumeCommand {
public:
    SetVolumeCommand();
};

class AdjustVolumeCommand : public VolumeCommand {
public:
    AdjustVolumeCommand();
};

class IncreaseVolumeCommand : public VolumeCommand {
public:
    IncreaseVolumeCommand();
};

class DecreaseVolumeCommand : public VolumeCommand {
public:
    DecreaseVolumeCommand();
};

// An HTTP or HTTPS request that advances one non-blocking step each time it
// is polled. Deleting it before it is done waits about a second for it to
// finish, then cuts it off.
class CURLResult : public Command::Result {
public:
    // Arguments: URL, method (only "POST" posts; anything else is a GET), post data.
    explicit CURLResult(const std::vector<std::string>& args);
    ~CURLResult() override;

    bool isDone() override;
    // The request could not be set up or the transfer machinery failed; an
    // HTTP error status or a refused connection is no error.
    bool isError() override;

private:
    // One step of the transfer; true once it completed or failed.
    bool step();
    void release();

    void* m_easy = nullptr;
    void* m_multi = nullptr;
    bool m_done = false;
};

class URLCommand : public Command {
public:
    URLCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Registers the volume commands and "URL".
void AddMediaCommands(CommandManager& manager);
