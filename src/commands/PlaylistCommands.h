/*
 * Covers playlist control with two families of command classes. Those that need no arguments
 * derive from PlayerActionCommand and add only a constructor, which fixes the name, the player
 * method and the answer; they share its run. The others derive from Command directly, each with a
 * run of its own that gets the caller's arguments as texts.
 */
#pragma once
// The built-in commands that start, stop, step, pause, resume and insert
// playlists through the player.

#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"

// The declaration alone is enough, because this header only forms pointers to the player's
// methods; includers are spared the player's own header.
class Player;

// A command without arguments that makes one call on the player and answers
// a fixed text; extra arguments are ignored.
class PlayerActionCommand : public Command {
public:
    // The pointer type takes only a non-const method without parameters or result. A method with
    // parameters does not convert to it, even if all have defaults, so such a call needs a class
    // with its own run.
    PlayerActionCommand(const std::string& name, void (Player::*action)(), const std::string& answer)
        : Command(name), m_action(action), m_answer(answer) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

private:
    // Says which method to call but not on which object; run has to supply the player.
    void (Player::*m_action)();
    std::string m_answer;
};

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

class RestartPlaylistCommand : public PlayerActionCommand {
public:
    RestartPlaylistCommand();
};

class NextPlaylistCommand : public PlayerActionCommand {
public:
    NextPlaylistCommand();
};

class PrevPlaylistCommand : public PlayerActionCommand {
public:
    PrevPlaylistCommand();
};

class PlaylistPauseCommand : public PlayerActionCommand {
public:
    PlaylistPauseCommand();
};

class PlaylistResumeCommand : public PlayerActionCommand {
public:
    PlaylistResumeCommand();
};

class StartPlaylistCommand : public Command {
public:
    StartPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class TogglePlaylistCommand : public Command {
public:
    TogglePlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StartPlaylistAtCommand : public Command {
public:
    StartPlaylistAtCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StartPlaylistAtRandomCommand : public Command {
public:
    StartPlaylistAtRandomCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class InsertPlaylistCommand : public Command {
public:
    InsertPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class InsertPlaylistImmediate : public Command {
public:
    InsertPlaylistImmediate();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
