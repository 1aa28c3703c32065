// Playlist commands: each reads its text arguments, calls the player and
// answers a short text; the player logs what it cannot do.

#include "commands/PlaylistCommands.h"

#include "Player.h"
#include "Scheduler.h"
#include "common.h"
#include "log.h"

namespace {

// A 1-based item number as a 0-based position; 0 and below mean none (-1).
int ItemPosition(int item) {
    // Item 1 gives 0 and item 3 gives 2, while 0 and -1 both give -1. Comparing before subtracting
    // also keeps the lowest int from overflowing.
    return item >= 1 ? item - 1 : -1;
}

// The "ifNotRunning" guard looks at the name only, not at the player's status.
bool AlreadyRunning(const std::vector<std::string>& args, size_t guardIndex) {
    // Reads `args[0]` without a size check, so callers must first have made sure that a name
    // arrived. The name is compared only when the guard argument is true.
    return Command::IsTrueArg(args, guardIndex) && Player::INSTANCE.GetPlaylistName() == args[0];
}

// The error answered when fewer arguments than the command's required ones
// arrive; null when enough are there.
std::unique_ptr<Command::Result> MissingArguments(const Command& command, const std::vector<std::string>& args,
                                                  size_t required) {
    // Null tells the caller to go on, which is why callers return the result only when it is set.
    if (args.size() >= required)
        return nullptr;
    // Arguments are positional, so the count received is also the index of the first one missing.
    // "Start Playlist At Item" with only a name has size 1, and `args[1]` is "item". This holds
    // while `required` is no larger than the number of arguments the command declares.
    const std::string& missing = command.args[args.size()].name;
    LogWarn(LOG_COMMAND, "Ignoring '%s': the argument '%s' is missing\n", command.name.c_str(), missing.c_str());
    return std::make_unique<Command::ErrorResult>("Missing argument: " + missing);
}

// The answer to a start made through the player: one it refused (a playlist
// that does not exist, cannot be read or holds nothing to play, which the
// player logs) is an error naming the playlist, not a start.
std::unique_ptr<Command::Result> StartAnswer(int started, const std::string& name) {
    if (started)
        return std::make_unique<Command::Result>("Playlist Starting");
    return std::make_unique<Command::ErrorResult>("Playlist '" + ShortForLog(name) +
                                                  "' not found or has nothing to play");
}

// The default list offers playable entries; the two commands that start at a chosen or random item
// pass "api/playlists" instead.
Command::CommandArg PlaylistNameArg(const std::string& listUrl = "api/playlists/playable") {
    return Command::Arg("name", "string", "Playlist Name", listUrl);
}

// The range and default only describe the argument. The `run` methods here do not compare the
// number received with them, so a changed limit does not change what is accepted.
Command::CommandArg ItemArg(const std::string& name, const std::string& description, bool optional, int min,
                            const std::string& defaultValue) {
    Command::CommandArg arg = Command::Arg(name, "int", description, "", defaultValue);
    arg.optional = optional;
    arg.min = min;
    arg.max = 100;
    return arg;
}

// The arguments of the two insert commands; `first` is the lowest item index
// and the default of both.
void AddInsertArgs(std::vector<Command::CommandArg>& args, int first) {
    // `RunInsert` reads these by position: 0 name, 1 start item, 2 end item, 3 the guard. The two
    // functions have to change together.
    args.push_back(PlaylistNameArg());
    args.push_back(ItemArg("startItem", "Start Item Index", true, first, std::to_string(first)));
    args.push_back(ItemArg("endItem", "End Item Index", true, first, std::to_string(first)));
    args.push_back(Command::OptionalBoolArg("ifNotRunning", "If Not Running"));
}

// Both insert commands run through here and differ only in the `Player` method they pass. Both
// numbers are parsed before the guard is looked at, so a bad item number is an error even when the
// insert would have been skipped.
std::unique_ptr<Command::Result> RunInsert(const Command& command, const std::vector<std::string>& args,
                                           void (Player::*insert)(const std::string&, int, int)) {
    if (auto missing = MissingArguments(command, args, 1))
        return missing;
    // The fallback -1 means no item, and `ItemPosition` keeps it as -1. The same holds for the end
    // item.
    std::optional<int> startItem = Command::IntArg(args, 1, -1);
    if (!startItem)
        return command.BadIntArg(args, 1);
    std::optional<int> endItem = Command::IntArg(args, 2, -1);
    if (!endItem)
        return command.BadIntArg(args, 2);
    // When the guard applies, nothing is inserted, but the answer below is the same as for a real
    // insert.
    if (!AlreadyRunning(args, 3))
        (Player::INSTANCE.*insert)(args[0], ItemPosition(*startItem), ItemPosition(*endItem));
    return std::make_unique<Command::Result>("Playlist Inserted");
}

} // namespace

// The subclass constructors supply the name, the `Player` method and the answer, so a new command
// of this kind needs no `run` of its own. The method must be callable without arguments, and
// whatever it may return is dropped.
std::unique_ptr<Command::Result> PlayerActionCommand::run(const std::vector<std::string>&) {
    (Player::INSTANCE.*m_action)();
    return std::make_unique<Result>(m_answer);
}

StopPlaylistCommand::StopPlaylistCommand() : Command("Stop Now") {
}

std::unique_ptr<Command::Result> StopPlaylistCommand::run(const std::vector<std::string>&) {
    // `StopNow` is called with an argument, so this command cannot be a `PlayerActionCommand`.
    Player::INSTANCE.StopNow(1);
    return std::make_unique<Result>("Stopped");
}

StopGracefullyPlaylistCommand::StopGracefullyPlaylistCommand() : Command("Stop Gracefully") {
    args.push_back(Arg("loop", "bool", "After Loop"));
}

std::unique_ptr<Command::Result> StopGracefullyPlaylistCommand::run(const std::vector<std::string>& args) {
    Player::INSTANCE.StopGracefully(1, IsTrueArg(args, 0) ? 1 : 0);
    return std::make_unique<Result>("Stopping");
}

RestartPlaylistCommand::RestartPlaylistCommand()
    : PlayerActionCommand("Restart Playlist Item", &Player::RestartItem, "Restarting") {
}

NextPlaylistCommand::NextPlaylistCommand()
    : PlayerActionCommand("Next Playlist Item", &Player::NextItem, "Next Item Playing") {
}

PrevPlaylistCommand::PrevPlaylistCommand()
    : PlayerActionCommand("Prev Playlist Item", &Player::PrevItem, "Prev Item Playing") {
}

// Both answer the insert commands' text, which callers already expect.
PlaylistPauseCommand::PlaylistPauseCommand()
    : PlayerActionCommand("Pause Playlist", &Player::Pause, "Playlist Inserted") {
}

PlaylistResumeCommand::PlaylistResumeCommand()
    : PlayerActionCommand("Resume Playlist", &Player::Resume, "Playlist Inserted") {
}

StartPlaylistCommand::StartPlaylistCommand() : Command("Start Playlist") {
    args.push_back(PlaylistNameArg());
    args.push_back(OptionalBoolArg("repeat", "Repeat"));
    args.push_back(OptionalBoolArg("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartPlaylistCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        LogWarn(LOG_COMMAND, "Ignoring StartPlaylistCommand as no Playlist was supplied\n");
        return std::make_unique<Result>("Playlist is a requirement argument");
    }
    // A skipped start gives the same answer as a successful one, so the caller cannot tell the two
    // apart.
    if (AlreadyRunning(args, 2))
        return std::make_unique<Result>("Playlist Starting");
    // The first -1 is the start position and means the beginning. The player's return value
    // decides between success and error in `StartAnswer`.
    return StartAnswer(Player::INSTANCE.StartPlaylist(args[0], IsTrueArg(args, 1) ? 1 : 0, -1, -1, 1), args[0]);
}

TogglePlaylistCommand::TogglePlaylistCommand() : Command("Toggle Playlist") {
    args.push_back(PlaylistNameArg());
    args.push_back(OptionalBoolArg("repeat", "Repeat"));
    CommandArg stop = Arg("stop", "string", "Stop Type", "", "Gracefully");
    stop.contents = { "Gracefully", "After Loop", "Now" };
    args.push_back(stop);
}

std::unique_ptr<Command::Result> TogglePlaylistCommand::run(const std::vector<std::string>& args) {
    if (auto missing = MissingArguments(*this, args, 1))
        return missing;
    // Unlike `AlreadyRunning`, this also asks whether the player is playing. A matching name alone
    // is not enough to stop; the command then goes on to start the playlist.
    if (Player::INSTANCE.IsPlaying() && Player::INSTANCE.GetPlaylistName() == args[0]) {
        std::string stopType = args.size() > 2 ? args[2] : "Gracefully";
        // Only the exact texts "Now" and "After Loop" are special. Any other text, such as "now",
        // stops gracefully without waiting for the loop.
        if (stopType == "Now")
            Player::INSTANCE.StopNow(1);
        else
            Player::INSTANCE.StopGracefully(1, stopType == "After Loop" ? 1 : 0);
        return std::make_unique<Result>("Playlist Stopping");
    }
    // Reached when nothing is playing and also when another playlist is, so toggling a different
    // name asks the player to start that one.
    return StartAnswer(Player::INSTANCE.StartPlaylist(args[0], IsTrueArg(args, 1) ? 1 : 0, -1, -1, 1), args[0]);
}

StartPlaylistAtCommand::StartPlaylistAtCommand() : Command("Start Playlist At Item") {
    args.push_back(PlaylistNameArg("api/playlists"));
    args.push_back(ItemArg("item", "Item Index", false, 1, ""));
    args.push_back(OptionalBoolArg("repeat", "Repeat"));
    args.push_back(OptionalBoolArg("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartPlaylistAtCommand::run(const std::vector<std::string>& args) {
    // Two are required here, since the item has no default, so `args[0]` and `args[1]` exist from
    // here on.
    if (auto missing = MissingArguments(*this, args, 2))
        return missing;
    // Item 0 and texts without digits give -1, the beginning; nothing clamps.
    // One less than the item must still be an int.
    std::optional<int> item = IntArg(args, 1, 0, INT_MIN + 1);
    // The lower bound repeats the one given to `IntArg`; keep the two in step.
    if (!item)
        return BadIntArg(args, 1, INT_MIN + 1);
    // Item 1 becomes position 0 and item 5 becomes 4.
    int startPosition = *item - 1;
    int repeat = IsTrueArg(args, 2) ? 1 : 0;
    if (AlreadyRunning(args, 3))
        return std::make_unique<Result>("Playlist Starting");

    // Filled in by the scheduler call below. It stays 0 when there is no scheduler.
    int scheduledRepeat = 0;
    std::string scheduled = scheduler ? scheduler->GetPlaylistThatShouldBePlaying(scheduledRepeat) : "";
    // Asking again for the playlist that is already active must go to `StartPlaylist` below, so
    // that it restarts at the requested item instead of being left to the schedule.
    bool restartsTheRunningOne =
        Player::INSTANCE.GetStatus() != PLAYLIST_IDLE && Player::INSTANCE.GetPlaylistName() == args[0];
    // The repeat values are compared as yes or no, because the scheduler's number need not be 1: a
    // scheduled 2 matches a requested 1, while 0 matches only 0. With a different repeat choice
    // the start is not the scheduled one and is made directly.
    if (!restartsTheRunningOne && scheduler && args[0] == scheduled && (scheduledRepeat != 0) == (repeat != 0)) {
        // The schedule covers this start: let it run as the scheduled run,
        // with its stop time, even though the user stopped it before.
        Player::INSTANCE.ClearForceStopped();
        // Has to come after the forced stop is cleared, since that earlier stop would otherwise
        // still count against the scheduled run.
        scheduler->CheckIfShouldBePlayingNow(1, -1);
        return std::make_unique<Result>("Playlist Starting");
    }
    return StartAnswer(Player::INSTANCE.StartPlaylist(args[0], repeat, startPosition, -1, 1), args[0]);
}

StartPlaylistAtRandomCommand::StartPlaylistAtRandomCommand() : Command("Start Playlist At Random Item") {
    args.push_back(PlaylistNameArg("api/playlists"));
    args.push_back(OptionalBoolArg("repeat", "Repeat"));
    args.push_back(OptionalBoolArg("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartPlaylistAtRandomCommand::run(const std::vector<std::string>& args) {
    if (auto missing = MissingArguments(*this, args, 1))
        return missing;
    if (AlreadyRunning(args, 2))
        return std::make_unique<Result>("Playlist Starting");
    // Position -2 asks the player for a random item, where the plain start passes -1 for the
    // beginning.
    return StartAnswer(Player::INSTANCE.StartPlaylist(args[0], IsTrueArg(args, 1) ? 1 : 0, -2, -1, 1), args[0]);
}

InsertPlaylistCommand::InsertPlaylistCommand()
    : Command("Insert Playlist After Current",
              "After the current item of the currently running playlist is complete, run the new playlist.  When "
              "complete, resumes the original playlist at the next position.") {
    // The lowest item and default shown here is -1, against 0 for the immediate insert.
    // `ItemPosition` turns both into -1, so the two defaults act alike.
    AddInsertArgs(args, -1);
}

std::unique_ptr<Command::Result> InsertPlaylistCommand::run(const std::vector<std::string>& args) {
    return RunInsert(*this, args, &Player::InsertPlaylistAsNext);
}

InsertPlaylistImmediate::InsertPlaylistImmediate()
    : Command("Insert Playlist Immediate",
              "If possible, pauses the currently running playlist and then runs the new playlist.  When complete, "
              "resumes the original playlist where it was paused.") {
    AddInsertArgs(args, 0);
}

std::unique_ptr<Command::Result> InsertPlaylistImmediate::run(const std::vector<std::string>& args) {
    return RunInsert(*this, args, &Player::InsertPlaylistImmediate);
}
