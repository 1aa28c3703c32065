// The legacy command socket: opening, draining and closing it, and the
// command words it understands so far (stopping the daemon, running sequences).

#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include "Player.h"
#include "Sequence.h"
#include "common.h"
#include "log.h"
#include "playlist/Playlist.h"

static const char* const SOCKET_DIR = "/run/nrpd";
static const char* const SOCKET_PATH = "/run/nrpd/NRPD";
static const char* const SOCKET_LINK = "/tmp/NRPD";

time_t nrpdStartTime = 0;

static int commandSock = -1;

[[noreturn]] static void FailCommandSocket(const char* what) {
    int error = errno;
    LogErr(LOG_COMMAND, "%s: %s\n", what, strerror(error));
    errno = error;
    perror(what);
    exit(1);
}

int Command_Initialize() {
    LogInfo(LOG_COMMAND, "Initializing Command Module\n");

    commandSock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (commandSock < 0) {
        FailCommandSocket("server: socket");
    }

    // Clients may run as other users, so the directory is open to all; the
    // mode is set again because mkdir applies the umask and the directory may
    // already exist.
    mkdir(SOCKET_DIR, 0777);
    chmod(SOCKET_DIR, 0777);

    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, SOCKET_PATH);
    unlink(SOCKET_PATH);

    // Socket file mode 0766, so clients of any user may send to it.
    mode_t oldMask = umask(011);
    int bound = bind(commandSock, (struct sockaddr*)&address, sizeof(address));
    umask(oldMask);
    if (bound < 0) {
        int error = errno;
        close(commandSock);
        commandSock = -1;
        errno = error;
        FailCommandSocket("command socket bind");
    }

    unlink(SOCKET_LINK);
    if (symlink(SOCKET_PATH, SOCKET_LINK) < 0) {
        LogWarn(LOG_COMMAND, "Could not link %s to %s: %s\n", SOCKET_LINK, SOCKET_PATH, strerror(errno));
    }

    nrpdStartTime = time(nullptr);
    return commandSock;
}

// A sequence may be paused or stepped by hand unless a playlist plays
// something other than a sequence. Runs on the main loop, which is where the
// current playlist changes hands, so it cannot go away meanwhile.
static bool sequenceUnderManualControl() {
    if (!sequence->IsSequenceRunning())
        return false;
    if (!Player::INSTANCE.IsPlaying())
        return true;
    Playlist* current = playlist;
    return current && current->GetCurrentEntry()["type"].asString() == "sequence";
}

static void startSequence(const std::string& request, const std::vector<std::string>& fields) {
    if (fields.size() < 3) {
        LogDebug(LOG_COMMAND, "Invalid command: %s\n", request.c_str());
        return;
    }
    if (Player::INSTANCE.GetStatus() != PLAYLIST_IDLE || sequence->IsSequenceRunning()) {
        LogErr(LOG_COMMAND, "Tried to start a sequence when a playlist or sequence is already running\n");
        return;
    }
    int startSecond = int(strtol(fields[2].c_str(), nullptr, 10));
    if (sequence->OpenSequenceFile(fields[1], 0, startSecond))
        sequence->StartSequence();
}

void ProcessCommand(const std::string& request) {
    std::vector<std::string> fields = split(request, ',');
    std::string word = fields.empty() ? "" : fields[0];
    TrimWhiteSpace(word);
    if (word == "restart") {
        ShutdownNRPD(true);
    } else if (word == "q") {
        ShutdownNRPD(false);
    } else if (word == "StartSequence") {
        startSequence(request, fields);
    } else if (word == "StopSequence") {
        if (Player::INSTANCE.GetStatus() == PLAYLIST_IDLE && sequence->IsSequenceRunning())
            sequence->CloseSequenceFile();
        else
            LogDebug(LOG_COMMAND, "Tried to stop a sequence when no sequence is running\n");
    } else if (word == "ToggleSequencePause") {
        if (sequenceUnderManualControl())
            sequence->ToggleSequencePause();
    } else if (word == "SingleStepSequence") {
        if (sequenceUnderManualControl() && sequence->SequenceIsPaused())
            sequence->SingleStepSequence();
    } else if (word == "SingleStepSequenceBack") {
        if (sequenceUnderManualControl() && sequence->SequenceIsPaused())
            sequence->SingleStepSequenceBack();
    } else {
        LogDebug(LOG_COMMAND, "Unhandled command socket words: %s\n", request.c_str());
    }
}

void CommandProc() {
    char request[4096];
    ssize_t length = recv(commandSock, request, sizeof(request) - 1, 0);
    if (length <= 0) {
        LogWarn(LOG_COMMAND, "Command socket received but no bytes\n");
        return;
    }
    // The socket is non-blocking, so this ends when nothing more is waiting.
    while (length > 0) {
        ProcessCommand(std::string(request, length));
        length = recv(commandSock, request, sizeof(request) - 1, 0);
    }
}

void CloseCommand() {
    if (commandSock < 0) {
        return;
    }
    close(commandSock);
    commandSock = -1;
    unlink(SOCKET_PATH);
}
