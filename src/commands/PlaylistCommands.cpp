// Playlist commands: each reads its text arguments, calls the player and
// answers a short text; the player logs what it cannot do.

#include "commands/PlaylistCommands.h"

#include "Player.h"
#include "log.h"

namespace {

// Only these two texts are true; "True", "yes" and "2" are not.
bool IsTrue(const std::string& text) {
    return text == "true" || text == "1";
}

bool IsTrueArg(const std::vector<std::string>& args, size_t index) {
    return args.size() > index && IsTrue(args[index]);
}

// The "ifNotRunning" guard looks at the name only, not at the player's status.
bool AlreadyRunning(const std::vector<std::string>& args, size_t guardIndex) {
    return IsTrueArg(args, guardIndex) && Player::INSTANCE.GetPlaylistName() == args[0];
}

Command::CommandArg BoolArg(const std::string& name, const std::string& description, bool optional) {
    Command::CommandArg arg(name, "bool", description, optional);
    if (optional)
        arg.defaultValue = "false";
    return arg;
}

Command::CommandArg PlaylistNameArg() {
    Command::CommandArg arg("name", "string", "Playlist Name");
    arg.contentListUrl = "api/playlists/playable";
    return arg;
}

} // namespace

StopPlaylistCommand::StopPlaylistCommand() : Command("Stop Now") {
}

std::unique_ptr<Command::Result> StopPlaylistCommand::run(const std::vector<std::string>&) {
    Player::INSTANCE.StopNow(1);
    return std::make_unique<Result>("Stopped");
}

StopGracefullyPlaylistCommand::StopGracefullyPlaylistCommand() : Command("Stop Gracefully") {
    args.push_back(BoolArg("loop", "After Loop", false));
}

std::unique_ptr<Command::Result> StopGracefullyPlaylistCommand::run(const std::vector<std::string>& args) {
    Player::INSTANCE.StopGracefully(1, IsTrueArg(args, 0) ? 1 : 0);
    return std::make_unique<Result>("Stopping");
}

StartPlaylistCommand::StartPlaylistCommand() : Command("Start Playlist") {
    args.push_back(PlaylistNameArg());
    args.push_back(BoolArg("repeat", "Repeat", true));
    args.push_back(BoolArg("ifNotRunning", "If Not Running", true));
}

std::unique_ptr<Command::Result> StartPlaylistCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        LogWarn(LOG_COMMAND, "Ignoring StartPlaylistCommand as no Playlist was supplied\n");
        return std::make_unique<Result>("Playlist is a requirement argument");
    }
    if (!AlreadyRunning(args, 2))
        Player::INSTANCE.StartPlaylist(args[0], IsTrueArg(args, 1) ? 1 : 0, -1, -1, 1);
    return std::make_unique<Result>("Playlist Starting");
}
