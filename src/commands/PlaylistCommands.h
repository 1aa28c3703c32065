#pragma once
// The built-in commands that start and stop playlists through the player.

#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

class StopPlaylistCommand : public Command {
public:
    StopPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StopGracefullyPlaylistCommand : public Command {
public:
    StopGracefullyPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StartPlaylistCommand : public Command {
public:
    StartPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
