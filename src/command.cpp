// The legacy command socket: opening, draining and closing it, and the one
// interpreter of its command words, which MultiSync command packets use too.

#include "command.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include "Player.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeltester/ChannelTester.h"
#include "commands/Commands.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/Playlist.h"
#include "settings.h"
#include "util/ExtGPIO.h"

// Each datagram becomes a Request, is acted on through the player, scheduler, sequence, effects or
// channel tester, and goes back to its sender as one text. Command_Initialize has to run before
// CommandProc, because both work through the descriptor kept in commandSock, and CloseCommand
// gives that descriptor up again. ProcessCommand itself touches no socket, so other callers can
// use it with plain text. It picks the word and leaves longer jobs to the static functions above
// it, which check their fields through Request before they act. A refused request still produces
// an answer text.
static const char* const SOCKET_DIR = "/run/nrpd";
static const char* const SOCKET_PATH = "/run/nrpd/NRPD";
static const char* const SOCKET_LINK = "/tmp/NRPD";
// Longest request taken from one datagram; the rest of a longer one is lost.
static constexpr size_t MAX_REQUEST = 4095;
// Command words are compared on this many characters at most.
static constexpr size_t MAX_WORD = 63;

time_t nrpdStartTime = 0;

// -1 means that no socket is open. CloseCommand tests for it and sets it again, so a second close
// cannot hit a descriptor number that has since been reused.
static int commandSock = -1;

// Takes errno first, because logging may overwrite it, and puts it back for perror. It never
// returns, so callers need no error path after it.
[[noreturn]] static void FailCommandSocket(const char* what) {
    int error = errno;
    LogErr(LOG_COMMAND, "%s: %s\n", what, strerror(error));
    errno = error;
    perror(what);
    exit(1);
}

// The group that may use the socket besides root: that of the system user
// "nrp", under which the web user interface and the client run; root's own
// group when there is no such user.
static gid_t SocketGroup() {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwnam_r returns 0 with a null result when the user does not exist, so both are tested.
    // Only the group number leaves the function; the strings of the entry live in the local buffer
    // and end with it.
    if (getpwnam_r("nrp", &entry, buffer, sizeof(buffer), &found) == 0 && found)
        return found->pw_gid;
    return 0;
}

// Only the daemon's user and the group reach the socket: whoever can send
// to it can stop the show, run effects and change settings.
static void RestrictToGroup(const char* path, mode_t mode, gid_t group) {
    // An owner of -1 leaves the owner as it is and changes the group alone. A failure here or in
    // chmod is only logged, so the daemon starts anyway.
    if (chown(path, (uid_t)-1, group) != 0)
        LogWarn(LOG_COMMAND, "Unable to give %s to group %d: %s\n", path, (int)group, strerror(errno));
    if (chmod(path, mode) != 0)
        LogWarn(LOG_COMMAND, "Unable to set the mode of %s: %s\n", path, strerror(errno));
}

int Command_Initialize() {
    LogInfo(LOG_COMMAND, "Initializing Command Module\n");

    // Non-blocking lets CommandProc read until the queue is empty without hanging the main loop.
    // Close-on-exec keeps programs started by the daemon from inheriting the socket.
    commandSock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (commandSock < 0) {
        FailCommandSocket("server: socket");
    }

    gid_t group = SocketGroup();
    // The folder may be left from an earlier run with another mode or group.
    mkdir(SOCKET_DIR, 0770);
    // The umask cuts down the mode given to mkdir, and mkdir changes nothing when the folder
    // exists, so mode and group are set here in both cases. If the folder could not be made at
    // all, bind fails below.
    RestrictToGroup(SOCKET_DIR, 0770, group);

    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, SOCKET_PATH);
    // bind refuses a path that already exists, even when no process uses it any more, so a file
    // left by an earlier run has to go first.
    unlink(SOCKET_PATH);

    // The socket is born 0660, so no other user can reach it before its
    // group is set.
    mode_t oldMask = umask(0117);
    int bound = bind(commandSock, (struct sockaddr*)&address, sizeof(address));
    // 0777 without the bits of 0117 leaves 0660. The mask belongs to the whole process, so it is
    // put back at once, whether bind worked or not, before other files are created under it.
    umask(oldMask);
    if (bound < 0) {
        // close may change errno, so the reason bind failed is kept across it for the message.
        int error = errno;
        close(commandSock);
        commandSock = -1;
        errno = error;
        FailCommandSocket("command socket bind");
    }
    RestrictToGroup(SOCKET_PATH, 0660, group);

    // symlink does not replace an existing name, so the old link is removed first. Failing to link
    // is only a warning, because clients can still use the real path.
    unlink(SOCKET_LINK);
    if (symlink(SOCKET_PATH, SOCKET_LINK) < 0) {
        LogWarn(LOG_COMMAND, "Could not link %s to %s: %s\n", SOCKET_LINK, SOCKET_PATH, strerror(errno));
    }

    nrpdStartTime = time(nullptr);
    return commandSock;
}

// ---- Answers ----------------------------------------------------------------

// printf into a string of any length: names and test configurations are
// echoed whole, however long the request was.
static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs vsnprintf twice: once without a buffer to measure, once to write. The first pass uses up
// its argument list, hence the copy. For "%d,%d" with 2 and 1 it measures 3, makes a string of 3
// and writes "2,1"; the extra byte in the second call is the string's own terminator. A formatting
// error gives an empty string.
static std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? length : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// The answer of a word that reports nothing of its own: it tells the client
// that the word arrived and whether it was acted on.
static std::string Acknowledge(const std::string& word, bool acted) {
    return Format("%d,%d,%s,,,,,,,,,,\n", getNRPmode(), acted ? 1 : 0, word.c_str());
}

// The fixed-width line "mode,flag,text" of most words.
static std::string Answer(bool success, const char* text) {
    return Format("%d,%d,%s,,,,,,,,,,\n", getNRPmode(), success ? 1 : 0, text);
}

// There is no mode in front here: "Not playing" is the second field, whereas in the answer StopNow
// gives it is the third.
static const std::string NOT_PLAYING = "0,Not playing,,,,,,,,,,,\n";

// ---- Requests ---------------------------------------------------------------

// The fields after the command word. An empty field counts as absent, so
// "v,," never mutes the show by reading nothing as 0.
struct Request {
    // Kept whole beside the split fields, because SetTestMode needs everything after the first
    // comma, further commas included.
    std::string text;
    std::string word;
    // Index 0 is the first field after the word, not the word itself. Test has() before indexing,
    // as a short request leaves this shorter than a handler expects.
    std::vector<std::string> args;

    bool has(size_t index) const { return index < args.size() && !args[index].empty(); }
    // The field read as strtol reads decimal; empty when absent or beyond
    // min..max, so no word acts on a wrapped number.
    std::optional<int> number(size_t index, int min = INT_MIN, int max = INT_MAX) const {
        if (!has(index))
            return std::nullopt;
        return Command::IntArg(args, index, 0, min, max);
    }
};

// "e,Snow,1,0" becomes the word "e" with the arguments "Snow", "1" and "0". If splitting yields no
// field, the word stays empty and ProcessCommand answers it as an invalid command.
static Request ParseRequest(const std::string& text) {
    Request request;
    request.text = text;
    std::vector<std::string> fields = split(text, ',');
    if (!fields.empty()) {
        request.word = fields[0].substr(0, MAX_WORD);
        request.args.assign(fields.begin() + 1, fields.end());
    }
    return request;
}

// ---- Status -----------------------------------------------------------------

static std::string TextOf(const Json::Value& object, const char* key) {
    // jsoncpp's operator[] may be used only on an object or null, so the type is tested first. On
    // a const object a missing key reads as null, which is not a string and so gives the empty
    // text.
    if (!object.isObject() || !object[key].isString())
        return "";
    return object[key].asString();
}

// Turns whatever the player reports into an int without letting jsoncpp throw: true counts as 1,
// 12.9 is cut to 12, and text, null or a number outside the int range gives 0.
static int NumberOf(const Json::Value& object, const char* key) {
    if (!object.isObject())
        return 0;
    const Json::Value& value = object[key];
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isIntegral() && value.isConvertibleTo(Json::intValue))
        return value.asInt();
    if (value.isDouble() && value.isConvertibleTo(Json::intValue))
        return int(value.asDouble());
    return 0;
}

// Returns a reference rather than a copy, so the object passed in must outlive the result. A
// missing member gives one shared null value, on which TextOf and NumberOf return their empty
// results, so lookups can be nested without checks.
static const Json::Value& MemberOf(const Json::Value& object, const char* key) {
    static const Json::Value none;
    return object.isObject() && object.isMember(key) ? object[key] : none;
}

static std::string PlaylistStatus(int status, int volume, const std::string& nextName,
                                  const std::string& nextStart) {
    Json::Value info = Player::INSTANCE.GetInfo();
    // A pointer, so that it can be moved to the inner entry below. It points into info, which
    // therefore has to stay alive until the answer is formatted.
    const Json::Value* entry = &MemberOf(info, "currentEntry");
    // A dynamic entry reports the entry it is playing.
    if (entry->isObject() && entry->isMember("dynamic"))
        entry = &(*entry)["dynamic"];
    std::string type = TextOf(*entry, "type");
    std::string sequenceName;
    std::string mediaName;
    int elapsed = 0;
    int remaining = 0;
    // With both running, the times come from the media and not from the sequence, so the client
    // sees the position of what is heard.
    if (type == "both") {
        const Json::Value& media = MemberOf(*entry, "media");
        sequenceName = TextOf(MemberOf(*entry, "sequence"), "sequenceName");
        mediaName = TextOf(media, "mediaFilename");
        elapsed = NumberOf(media, "secondsElapsed");
        remaining = NumberOf(media, "secondsRemaining");
    } else if (type == "media") {
        mediaName = TextOf(*entry, "mediaFilename");
        elapsed = NumberOf(*entry, "secondsElapsed");
        remaining = NumberOf(*entry, "secondsRemaining");
    } else if (type == "sequence") {
        sequenceName = TextOf(*entry, "sequenceName");
        // The sequence counts in milliseconds and the answer in whole seconds, rounded down: 12999
        // becomes 12.
        elapsed = sequence->seqMSElapsed / 1000;
        remaining = sequence->seqMSRemaining / 1000;
    } else if (type == "pause") {
        remaining = NumberOf(*entry, "remaining");
        // A pause reports only its length and what is left: with a duration of 30 and 12
        // remaining, 18 have elapsed.
        elapsed = NumberOf(*entry, "duration") - remaining;
    }
    return Format("%d,%d,%d,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,%d\n", getNRPmode(), status, volume,
                  TextOf(info, "name").c_str(), type.c_str(), sequenceName.c_str(), mediaName.c_str(),
                  Player::INSTANCE.GetPosition(), NumberOf(info, "size"), elapsed, remaining, nextName.c_str(),
                  nextStart.c_str(), NumberOf(info, "repeat"));
}

// What a remote plays: the media it follows when there is one, else the
// sequence.
static std::string RemoteStatus(int volume) {
    std::string sequenceName;
    int elapsed = 0;
    int remaining = 0;
    if (sequence->IsSequenceRunning()) {
        sequenceName = sequence->GetSequenceName();
        elapsed = sequence->seqMSElapsed / 1000;
        remaining = sequence->seqMSRemaining / 1000;
    }
    std::string mediaName;
    {
        // Held from the null test to the last read, so code that takes the same lock cannot
        // replace the output in between. The block ends before formatting to keep the lock short.
        // Media times overwrite those of the sequence.
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        if (mediaOutput) {
            mediaName = mediaOutput->m_mediaFilename;
            elapsed = mediaOutputStatus.secondsElapsed;
            remaining = mediaOutputStatus.secondsRemaining;
        }
    }
    return Format("%d,%d,%d,%s,%s,%d,%d\n", getNRPmode(), 0, volume, sequenceName.c_str(), mediaName.c_str(),
                  elapsed, remaining);
}

// The order of the cases matters: an active player wins even in remote mode, then comes a remote,
// then a sequence running without a playlist, and last the idle line. The lines differ in length,
// so a reader has to look at the mode and the second field before it counts on later ones.
static std::string StatusReport() {
    std::string nextName = scheduler ? scheduler->GetNextPlaylistName() : "";
    std::string nextStart = scheduler ? scheduler->GetNextPlaylistStartStr() : "";
    int volume = getVolume();
    int status = Player::INSTANCE.GetStatus();
    if (status != PLAYLIST_IDLE)
        return PlaylistStatus(status, volume, nextName, nextStart);
    if (getNRPmode() == REMOTE_MODE)
        return RemoteStatus(volume);
    if (sequence->IsSequenceRunning()) {
        // Keeps the field places of PlaylistStatus, leaving playlist name, type and media empty
        // and setting position, size and repeat to 0, so one parser can read both lines. The
        // status is a fixed 1, as the player itself is idle.
        return Format("%d,%d,%d,,,%s,,0,0,%d,%d,%s,%s,0\n", getNRPmode(), 1, volume,
                      sequence->GetSequenceName().c_str(), sequence->seqMSElapsed / 1000,
                      sequence->seqMSRemaining / 1000, nextName.c_str(), nextStart.c_str());
    }
    return Format("%d,%d,%d,%s,%s\n", getNRPmode(), 0, volume, nextName.c_str(), nextStart.c_str());
}

// ---- Words ------------------------------------------------------------------

// "P" plays once, "p" repeats. A playlist the schedule covers right now is
// left to the scheduler, so it runs as its scheduled run with its end time.
static std::string StartPlaylist(const Request& request) {
    if (!request.has(0))
        return Answer(false, "Unknown Playlist");
    const std::string& name = request.args[0];
    int repeat = request.word == "p" ? 1 : 0;
    // An absent or empty start item is the first.
    std::optional<int> position = request.has(1) ? request.number(1) : 0;
    if (!position)
        return Answer(false, "Error Starting Playlist");

    int scheduledRepeat = 0;
    std::string scheduled = scheduler ? scheduler->GetPlaylistThatShouldBePlaying(scheduledRepeat) : "";
    bool started;
    // Name and kind of repeat must both match. If the schedule has "Main" repeating now, "p,Main"
    // goes to the scheduler, while "P,Main" is started directly as a single run.
    if (Player::INSTANCE.GetStatus() == PLAYLIST_IDLE && scheduler && scheduled == name &&
        (scheduledRepeat != 0) == (repeat != 0)) {
        Player::INSTANCE.ClearForceStopped();
        scheduler->CheckIfShouldBePlayingNow(1, -1);
        // The scheduler call is not asked for a result, so success is read from whether the player
        // has left the idle state.
        started = Player::INSTANCE.GetStatus() != PLAYLIST_IDLE;
    } else {
        started = Player::INSTANCE.StartPlaylist(name, repeat, *position, -1, 1) != 0;
    }
    return started ? Answer(true, "Playlist Started") : Answer(false, "Error Starting Playlist");
}

static std::string StopGracefully(int afterLoop) {
    int status = Player::INSTANCE.GetStatus();
    // The other way of stopping gracefully is accepted too, so a client can change its mind. "S"
    // during a stop after the loop turns it into a plain graceful stop, but a second "S" after
    // that is answered with NOT_PLAYING.
    int alsoStopping = afterLoop ? PLAYLIST_STOPPING_GRACEFULLY : PLAYLIST_STOPPING_AFTER_LOOP;
    if (status != PLAYLIST_PLAYING && status != alsoStopping)
        return NOT_PLAYING;
    Player::INSTANCE.StopGracefully(1, afterLoop);
    return Answer(true, afterLoop ? "Playlist Stopping Gracefully After Loop" : "Playlist Stopping Gracefully");
}

static bool PlaylistActive(int status) {
    return status == PLAYLIST_PLAYING || status == PLAYLIST_STOPPING_GRACEFULLY ||
           status == PLAYLIST_STOPPING_AFTER_LOOP;
}

static std::string StopNow() {
    int status = Player::INSTANCE.GetStatus();
    if (PlaylistActive(status)) {
        Player::INSTANCE.StopNow(1);
        return Answer(true, "Playlist Stopping Now");
    }
    // A sequence is closed directly only while the player is idle; otherwise it may belong to a
    // playlist, and the player has to end it.
    if (status == PLAYLIST_IDLE && sequence->IsSequenceRunning()) {
        sequence->CloseSequenceFile();
        return Answer(true, "Sequence Stopping Now");
    }
    return Answer(false, "Not playing");
}

static std::string Quit(const std::string& word) {
    // The playlist stops at once; the rest of the show closes in the
    // daemon's stop order once the main loop ends.
    if (PlaylistActive(Player::INSTANCE.GetStatus()))
        Player::INSTANCE.StopNow(1);
    ShutdownNRPD(false);
    return Acknowledge(word, true);
}

static std::string StartEffect(const Request& request) {
    // The 0 is the lowest channel accepted, not a default. Channel and loop must both be given, as
    // an absent field yields no number and the request is refused.
    std::optional<int> startChannel = request.number(1, 0);
    std::optional<int> loop = request.number(2);
    if (!request.has(0) || !startChannel || !loop)
        return Answer(false, "Invalid Effect");
    int id = StartEffect(request.args[0], *startChannel, *loop);
    if (id < 0)
        return Answer(false, "Invalid Effect");
    return Format("%d,%d,Starting Effect,%d,,,,,,,,,\n", getNRPmode(), 1, id);
}

// A value of 1 or more is a slot; anything else, 0 included, names a preset.
static std::string TriggerPreset(const Request& request) {
    if (!request.has(0))
        return Acknowledge(request.word, false);
    // Text without leading digits reads as 0 and so counts as a name, but "12 Days" reads as slot
    // 12. The value is capped at 256 before it is narrowed to int, so 4294967297 is refused
    // instead of wrapping round to slot 1.
    long slot = strtol(request.args[0].c_str(), nullptr, 10);
    // Slots above 255 do not exist; the registry refuses them.
    bool found = slot >= 1 ? CommandManager::INSTANCE.TriggerPreset(int(std::min(slot, 256L)))
                           : CommandManager::INSTANCE.TriggerPreset(request.args[0]);
    // The success flag is fixed at 1 and the outcome is in the fourth field. For a name it tells
    // whether such a preset exists; for a slot it tells only that the number is in range, since
    // TriggerPreset returns true even when no entry uses that slot.
    return Format("%d,%d,Command Preset Triggered,%d,,,,,,,,,\n", getNRPmode(), 1, found ? 1 : 0);
}

static std::string SetTestMode(const Request& request) {
    // The configuration is cut from the raw text, because splitting at commas would tear JSON
    // apart.
    size_t comma = request.text.find(',');
    std::string config = comma == std::string::npos ? "" : request.text.substr(comma + 1);
    if (config.empty())
        return Acknowledge(request.word, false);
    bool running = ChannelTester::INSTANCE.SetupTest(config) != 0;
    return running ? "0,1,Test Mode Activated,,,,,,,,,\n" : "0,1,Test Mode Deactivated,,,,,,,,,\n";
}

// Tells the user while any logger is at a verbose level, which slows a show.
static void WarnAboutVerboseLogging() {
    // Both warnings go before the level is looked at, so one that no longer applies disappears and
    // the two never stand together. The lowest level of all loggers decides, so a single verbose
    // one is enough to warn.
    WarningHolder::RemoveWarning("A Log Level is set to Excessive");
    WarningHolder::RemoveWarning("A Log Level is set to Debug");
    int level = NRPLogger::INSTANCE.MinimumLogLevel();
    if (level == LOG_LEVEL_EXCESS)
        WarningHolder::AddWarning("A Log Level is set to Excessive");
    else if (level == LOG_LEVEL_DEBUG)
        WarningHolder::AddWarning("A Log Level is set to Debug");
}

static std::string SetLogLevel(const Request& request) {
    std::string logger = request.has(0) ? request.args[0] : "";
    std::string level = request.has(1) ? request.args[1] : "";
    bool updated = !logger.empty() && !level.empty() && NRPLogger::INSTANCE.SetLevel(logger.c_str(), level.c_str());
    if (updated)
        WarnAboutVerboseLogging();
    return Format("%d,%d,%s,%s,%s,,,,,,,,,\n", getNRPmode(), updated ? 1 : 0,
                  updated ? "Log Level Updated" : "Error Updating Log Level", logger.c_str(), level.c_str());
}

static std::string StopEffectByName(const Request& request) {
    if (!request.has(0) || !StopEffect(request.args[0]))
        return Answer(false, "Stop Effect Failed");
    return Format("%d,%d,Stopping Effect,%s,,,,,,,,,\n", getNRPmode(), 1, request.args[0].c_str());
}

static std::string StopEffectById(const Request& request) {
    std::optional<int> id = request.number(0);
    // The optional is tested first, since reading an empty one is undefined. Its int value selects
    // the StopEffect overload that takes an id.
    if (!id || !StopEffect(*id))
        return Answer(false, "Stop Effect Failed");
    return Format("%d,%d,Stopping Effect,%d,,,,,,,,,\n", getNRPmode(), 1, *id);
}

static std::string RunningEffects() {
    char* list = nullptr;
    // The call hands over a buffer that must be released with free, so the text is copied before
    // that. A null list gives an empty answer, and freeing null does nothing.
    int length = GetRunningEffects(Format("%d,%d,Running Effects", getNRPmode(), 1).c_str(), &list);
    std::string answer(list ? list : "", list ? length : 0);
    free(list);
    return answer;
}

static std::string StartSequence(const Request& request) {
    std::optional<int> startSecond = request.number(1);
    if (!request.has(0) || !startSecond) {
        LogLimited(LOG_LEVEL_DEBUG, LOG_COMMAND, "Invalid command: %s\n", request.text.c_str());
        return Acknowledge(request.word, false);
    }
    // Both are checked because a sequence can run while the player is idle, and opening a second
    // one would take over the shared sequence object.
    if (Player::INSTANCE.GetStatus() != PLAYLIST_IDLE || sequence->IsSequenceRunning()) {
        // MultiSync command datagrams reach this word from any sender at any rate.
        LogLimited(LOG_LEVEL_ERROR, LOG_COMMAND,
                   "Tried to start a sequence when a playlist or sequence is already running\n");
        return Acknowledge(request.word, false);
    }
    bool opened = sequence->OpenSequenceFile(request.args[0], 0, *startSecond) != 0;
    if (opened)
        sequence->StartSequence();
    return Acknowledge(request.word, opened);
}

static std::string StopSequence(const Request& request) {
    // Refused while a playlist is active, even if a sequence is running, because that sequence is
    // part of the playlist. "StopNow" ends either kind.
    if (Player::INSTANCE.GetStatus() != PLAYLIST_IDLE || !sequence->IsSequenceRunning()) {
        LogLimited(LOG_LEVEL_DEBUG, LOG_COMMAND, "Tried to stop a sequence when no sequence is running\n");
        return Acknowledge(request.word, false);
    }
    sequence->CloseSequenceFile();
    return Acknowledge(request.word, true);
}

// A sequence may be paused or stepped by hand unless a playlist plays
// something other than a sequence. Runs on the main loop, which is where the
// current playlist changes hands, so it cannot go away meanwhile.
static bool SequenceUnderManualControl() {
    if (!sequence->IsSequenceRunning())
        return false;
    if (!Player::INSTANCE.IsPlaying())
        return true;
    Playlist* current = playlist;
    return current && current->GetCurrentEntry()["type"].asString() == "sequence";
}

static std::string PauseOrStep(const Request& request) {
    if (request.word == "ToggleSequencePause") {
        if (!SequenceUnderManualControl())
            return Acknowledge(request.word, false);
        sequence->ToggleSequencePause();
        return Acknowledge(request.word, true);
    }
    // Stepping needs a paused sequence on top of manual control, whereas the toggle above must
    // also work on a running one.
    if (!SequenceUnderManualControl() || !sequence->SequenceIsPaused())
        return Acknowledge(request.word, false);
    if (request.word == "SingleStepSequence")
        sequence->SingleStepSequence();
    else
        sequence->SingleStepSequenceBack();
    return Acknowledge(request.word, true);
}

static std::string SkipItem(const Request& request, bool next) {
    int mode = getNRPmode();
    int status = Player::INSTANCE.GetStatus();
    if (status == PLAYLIST_IDLE)
        return Format("%d,%d,No playlist running\n", mode, 0);
    if (status == PLAYLIST_STOPPING_GRACEFULLY)
        return Format("%d,%d,Playlist is stopping gracefully\n", mode, 0);
    // Skipping stays possible while the playlist finishes its loop, but not during a plain
    // graceful stop, which is answered above.
    if (status != PLAYLIST_PLAYING && status != PLAYLIST_STOPPING_AFTER_LOOP)
        return Acknowledge(request.word, false);
    if (next)
        Player::INSTANCE.NextItem();
    else
        Player::INSTANCE.PrevItem();
    return Format("%d,%d,Skipping to %s playlist item\n", mode, 1, next ? "next" : "previous");
}

static std::string SetupGPIO(const Request& request) {
    std::optional<int> gpio = request.number(0);
    if (!gpio || !request.has(1))
        return Acknowledge(request.word, false);
    const std::string& mode = request.args[1];
    // Here 0 means success, unlike the calls above that return non-zero or true. The pin number is
    // passed on as read, and this result decides the flag.
    bool configured = SetupExtGPIO(*gpio, mode) == 0;
    return Format("%d,%d,Configuring GPIO,%d,%s,,,,,,,,,\n", getNRPmode(), configured ? 1 : 0, *gpio, mode.c_str());
}

static std::string SetGPIO(const Request& request) {
    std::optional<int> gpio = request.number(0);
    std::optional<int> value = request.number(2);
    if (!gpio || !request.has(1) || !value)
        return Acknowledge(request.word, false);
    const std::string& mode = request.args[1];
    // A negative result is a failure. Any other is reported as an extra field after the value,
    // with one trailing comma fewer, so both answers have the same number of fields.
    int result = ExtGPIO(*gpio, mode, *value);
    if (result < 0)
        return Format("%d,%d,Setting GPIO,%d,%s,%d,,,,,,,,\n", getNRPmode(), 0, *gpio, mode.c_str(), *value);
    return Format("%d,%d,Setting GPIO,%d,%s,%d,%d,,,,,,,\n", getNRPmode(), 1, *gpio, mode.c_str(), *value, result);
}

// Words must match whole and in case: "s" reports the status, "S" stops the playlist gracefully. A
// new word needs its test before the final return, which echoes anything unmatched.
std::string ProcessCommand(const std::string& text) {
    LogLimited(LOG_LEVEL_EXCESS, LOG_COMMAND, "CMD: %s\n", text.c_str());
    Request request = ParseRequest(text);
    const std::string& word = request.word;
    int mode = getNRPmode();

    if (word == "s")
        return StatusReport();
    if (word == "P" || word == "p")
        return StartPlaylist(request);
    if (word == "S" || word == "StopGracefully")
        return StopGracefully(0);
    if (word == "L" || word == "StopGracefullyAfterLoop")
        return StopGracefully(1);
    if (word == "d" || word == "StopNow")
        return StopNow();
    if (word == "R") {
        if (scheduler)
            scheduler->ReloadScheduleFile();
        return Answer(true, "Reloading Schedule");
    }
    if (word == "v") {
        std::optional<int> volume = request.number(0);
        if (!volume)
            return Answer(false, "Invalid Volume");
        setVolume(*volume);
        return Answer(true, "Setting Volume");
    }
    if (word == "q")
        return Quit(word);
    if (word == "restart") {
        ShutdownNRPD(true);
        return Acknowledge(word, true);
    }
    if (word == "e")
        return StartEffect(request);
    if (word == "t")
        return TriggerPreset(request);
    if (word == "GetTestMode")
        return ChannelTester::INSTANCE.GetConfig() + "\n";
    if (word == "SetTestMode")
        return SetTestMode(request);
    if (word == "LogLevel")
        return SetLogLevel(request);
    if (word == "SetSetting") {
        if (!request.has(0) || !request.has(1))
            return Acknowledge(word, false);
        return Acknowledge(word, SetSetting(request.args[0], request.args[1]));
    }
    if (word == "StopAllEffects") {
        StopAllEffects();
        return Answer(true, "All Effects Stopped");
    }
    if (word == "StopEffectByName")
        return StopEffectByName(request);
    if (word == "StopEffect")
        return StopEffectById(request);
    if (word == "GetRunningEffects")
        return RunningEffects();
    // Both times come from the wall clock, so setting the system clock shifts the uptime. The cast
    // makes the argument fit %ld whatever the width of time_t.
    if (word == "GetNRPDUptime")
        return Format("%d,%d,NRPD Uptime,%ld,,,,,,,,,\n", mode, 1, long(time(nullptr) - nrpdStartTime));
    if (word == "StartSequence")
        return StartSequence(request);
    if (word == "StopSequence")
        return StopSequence(request);
    if (word == "ToggleSequencePause" || word == "SingleStepSequence" || word == "SingleStepSequenceBack")
        return PauseOrStep(request);
    if (word == "NextPlaylistItem")
        return SkipItem(request, true);
    if (word == "PrevPlaylistItem")
        return SkipItem(request, false);
    if (word == "SetupExtGPIO")
        return SetupGPIO(request);
    if (word == "ExtGPIO")
        return SetGPIO(request);
    return "Invalid command: '" + word + "'\n";
}

// ---- The socket -------------------------------------------------------------

void CommandProc() {
    char request[MAX_REQUEST + 1];
    struct sockaddr_un sender;
    socklen_t senderLength = sizeof(sender);
    // Records the sender's address, which the answer needs because a datagram socket has no
    // connection. recvfrom adds no terminating zero, so the text is bounded by the returned
    // length.
    ssize_t length = recvfrom(commandSock, request, MAX_REQUEST, 0, (struct sockaddr*)&sender, &senderLength);
    if (length <= 0) {
        LogWarn(LOG_COMMAND, "Command socket received but no bytes\n");
        return;
    }
    // The socket is non-blocking, so this ends when nothing more is waiting.
    while (length > 0) {
        // The words are text: a zero byte ends them.
        std::string text(request, strnlen(request, length));
        std::string answer = ProcessCommand(text);
        // The whole answer in one datagram, however long.
        ssize_t sent = sendto(commandSock, answer.data(), answer.size(), 0, (struct sockaddr*)&sender, senderLength);
        // errno means something only after a failed call and is taken before logging can change
        // it. A failed send is just logged: the command has already been carried out and is not
        // undone.
        int error = sent < 0 ? errno : 0;
        LogDebug(LOG_COMMAND, "%s - (%d %d %s) %s", text.c_str(), (int)sent, error, strerror(error), answer.c_str());
        // recvfrom replaces the length with that of the address it stored. Without this reset, a
        // sender with a longer path than the last would have its address cut off.
        senderLength = sizeof(sender);
        length = recvfrom(commandSock, request, MAX_REQUEST, 0, (struct sockaddr*)&sender, &senderLength);
    }
}

void CloseCommand() {
    if (commandSock < 0) {
        return;
    }
    close(commandSock);
    commandSock = -1;
    // Only the socket file is removed. The link in /tmp stays behind until the next
    // Command_Initialize replaces it.
    unlink(SOCKET_PATH);
}
