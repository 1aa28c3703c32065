// Crash handling: a fatal signal leaves one line in the log and ends the
// process with status 255, so a supervisor sees the crash and restarts it.

#include "CrashHandler.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "log.h"

namespace {

const int CRASH_SIGNALS[] = { SIGFPE, SIGILL, SIGBUS, SIGSEGV };
struct sigaction savedActions[4];
bool actionsSaved = false;
volatile sig_atomic_t inCrashHandler = 0;

// Only async-signal-safe work here: no allocation, no stdio, no locks.
void appendNumber(char* buffer, size_t size, int value) {
    char digits[16];
    int count = 0;
    unsigned int magnitude = value < 0 ? -(unsigned int)value : value;
    do {
        digits[count++] = '0' + magnitude % 10;
        magnitude /= 10;
    } while (magnitude > 0 && count < (int)sizeof(digits));
    size_t at = strlen(buffer);
    if (value < 0 && at + 1 < size)
        buffer[at++] = '-';
    while (count > 0 && at + 1 < size)
        buffer[at++] = digits[--count];
    buffer[at] = '\0';
}

} // namespace

void handleCrash(int signal) {
    if (inCrashHandler)
        return;
    inCrashHandler = 1;
    char line[64] = "Crash handler called:  ";
    appendNumber(line, sizeof(line), signal);
    strncat(line, "\n", sizeof(line) - strlen(line) - 1);
    LogFromSignalHandler(line);
    _exit(255);
}

bool setupExceptionHandlers() {
    if (actionsSaved) {
        bool restored = true;
        for (int i = 0; i < 4; i++) {
            if (sigaction(CRASH_SIGNALS[i], &savedActions[i], nullptr) != 0)
                restored = false;
        }
        actionsSaved = false;
        if (!restored)
            LogWarn(LOG_GENERAL, "Failed to install default signal handlers.\n");
        return restored;
    }

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handleCrash;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    for (int i = 0; i < 4; i++) {
        if (sigaction(CRASH_SIGNALS[i], &action, &savedActions[i]) != 0)
            installed = false;
    }
    actionsSaved = true;

    // Scripts and plug-in callbacks are never waited for: let the kernel reap them.
    struct sigaction childAction;
    memset(&childAction, 0, sizeof(childAction));
    childAction.sa_handler = SIG_DFL;
    childAction.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&childAction.sa_mask);
    if (sigaction(SIGCHLD, &childAction, nullptr) != 0)
        installed = false;

    if (!installed)
        LogWarn(LOG_GENERAL, "Failed to install our signal handler.\n");
    return installed;
}

void PublishStatsBackground(std::string reason) {
    LogDebug(LOG_GENERAL, "Statistics report (%s) is not published by this system\n", reason.c_str());
}
