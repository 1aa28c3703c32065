// The legacy command socket's life: opening, draining and closing it.

#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common.h"
#include "log.h"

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

// Only the daemon's stop and restart words are understood so far; the other
// words of the command-line client are dropped unanswered.
static void ProcessCommandWords(const std::string& request) {
    std::string word = request.substr(0, request.find(','));
    TrimWhiteSpace(word);
    if (word == "restart") {
        ShutdownNRPD(true);
    } else if (word == "q") {
        ShutdownNRPD(false);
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
        ProcessCommandWords(std::string(request, length));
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
