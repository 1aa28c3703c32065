// The crash handler. A signal may arrive with any lock held (the allocator's
// among them), so the handler itself makes only async-signal-safe calls: it
// logs through the signal-safe writer, starts the prepared helper programs
// with fork and execve, waits for them a bounded while, and falls back to its
// own backtrace. Everything that needs memory is built beforehand.

#include "CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "settings.h"

extern char** environ;

namespace {

const int CRASH_SIGNALS[] = { SIGFPE, SIGILL, SIGBUS, SIGSEGV };
struct sigaction savedActions[4];
bool actionsSaved = false;
std::atomic<int> inCrashHandler{ 0 };

// Room for the handler on a stack overflow, when the thread's own stack is used up.
alignas(16) char alternateStack[256 * 1024];

// The helper traces for at most 20 s; this only covers a helper that hangs itself.
constexpr long TRACE_HELPER_LIMIT_MS = 30000;
// Packing plus an upload bounded to a minute.
constexpr long ARCHIVE_HELPER_LIMIT_MS = 120000;
constexpr long HELPER_POLL_MS = 50;
constexpr int MAX_FRAMES = 128;

// Everything the handler reads: fixed storage, no allocation.
struct PreparedReport {
    static constexpr size_t STORAGE = 4 * PATH_MAX;
    static constexpr size_t MAX_WORDS = 12;
    char storage[STORAGE];
    char* traceArgv[MAX_WORDS];
    char* archiveArgv[MAX_WORDS];
    const char* crashLog;
    int shareLevel;
};

// Two slots: the handler reads the active one while a new one is written into
// the other and then made active.
PreparedReport preparedSlots[2];
std::atomic<PreparedReport*> activeReport{ nullptr };
std::vector<std::string> preparedWords;

// Copies `words` into the slot's storage; `argv` receives the pointers, ended
// by nullptr. False when they do not fit.
bool storeWords(PreparedReport& slot, size_t& used, const std::vector<std::string>& words, char** argv) {
    if (words.size() >= PreparedReport::MAX_WORDS)
        return false;
    for (size_t i = 0; i < words.size(); i++) {
        size_t length = words[i].size() + 1;
        if (used + length > PreparedReport::STORAGE)
            return false;
        argv[i] = slot.storage + used;
        memcpy(argv[i], words[i].c_str(), length);
        used += length;
    }
    argv[words.size()] = nullptr;
    return true;
}

// Read every pass of the main loop's periodic work, so without the
// per-read log line of getSetting.
std::string quietSetting(const char* name, const char* fallback) {
    std::string value;
    return settings.GetValue(name, value) ? value : fallback;
}

std::string ownProgramPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, length) : std::string();
}

long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(long ms) {
    struct timespec pause = { ms / 1000, (ms % 1000) * 1000000 };
    nanosleep(&pause, nullptr);
}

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

// A debugger already attached (TracerPid not 0) shows the crash itself.
bool debuggerAttached() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[1024];
    ssize_t length = read(fd, status, sizeof(status) - 1);
    close(fd);
    if (length <= 0)
        return false;
    status[length] = '\0';
    const char* field = strstr(status, "TracerPid:");
    if (!field)
        return false;
    field += strlen("TracerPid:");
    while (*field == ' ' || *field == '\t')
        field++;
    return *field >= '1' && *field <= '9';
}

// Starts a helper with the prepared argument vector and waits for it at most
// `limitMs`, then kills it. With `mayTrace` only that helper (and the
// debugger it starts) may trace this process while it runs; the helper waits
// for that permission on its standard input.
void runHelper(char* const* argv, long limitMs, bool mayTrace) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return;
    pid_t helper = _Fork();
    if (helper == 0) {
        if (gate[0] == STDIN_FILENO)
            fcntl(STDIN_FILENO, F_SETFD, 0);
        else
            dup2(gate[0], STDIN_FILENO);
        execve(argv[0], argv, environ);
        _exit(127);
    }
    close(gate[0]);
    if (helper > 0 && mayTrace)
        prctl(PR_SET_PTRACER, helper, 0, 0, 0);
    close(gate[1]);
    if (helper < 0)
        return;

    long deadline = monotonicMs() + limitMs;
    while (true) {
        pid_t found = waitpid(helper, nullptr, WNOHANG);
        // ECHILD: the kernel reaped it already (children are not waited for).
        if (found == helper || (found < 0 && errno != EINTR))
            break;
        if (monotonicMs() >= deadline) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
            break;
        }
        sleepMs(HELPER_POLL_MS);
    }
    if (mayTrace)
        prctl(PR_SET_PTRACER, 0, 0, 0, 0);
}

bool hasContent(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char first;
    bool found = read(fd, &first, 1) == 1;
    close(fd);
    return found;
}

// The file into the log (and standard output), in pieces the stack can hold.
void copyIntoLog(const char* path, bool toStandardOutput) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    char piece[512];
    ssize_t length;
    while ((length = read(fd, piece, sizeof(piece) - 1)) > 0) {
        piece[length] = '\0';
        LogFromSignalHandler(piece);
        if (toStandardOutput) {
            ssize_t ignored = write(STDOUT_FILENO, piece, length);
            (void)ignored;
        }
    }
    close(fd);
}

// This thread's own frames, one "  <symbol>" line each, into a new crash log
// and from there into the log and onto standard output.
void ownBacktrace(const char* crashLog) {
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    int fd = openNewCrashLog(crashLog);
    if (fd < 0) {
        LogFromSignalHandler("Unable to create the crash log; backtrace on standard error\n");
        fd = STDERR_FILENO;
    }
    for (int i = 0; i < count; i++) {
        ssize_t ignored = write(fd, "  ", 2);
        (void)ignored;
        backtrace_symbols_fd(&frames[i], 1, fd);
    }
    ssize_t ignored = write(fd, "\n", 1);
    (void)ignored;
    if (fd != STDERR_FILENO) {
        close(fd);
        copyIntoLog(crashLog, true);
    }
}

} // namespace

void PrepareCrashReports(const std::string& crashLog) {
    if (inCrashHandler)
        return;
    std::string program = ownProgramPath();
    std::string logFile = quietSetting("logFile", "");
    // 0 and below share nothing, 3 and above everything.
    int shareLevel = (int)std::clamp(strtol(quietSetting("ShareCrashData", "3").c_str(), nullptr, 10), 0L, 3L);
    std::vector<std::string> traceWords = { program,  CRASH_HELPER_OPTION, CRASH_HELPER_TRACE,
                                            logFile,  program,             std::to_string(getpid()),
                                            crashLog };
    std::vector<std::string> archiveWords = { program, CRASH_HELPER_OPTION, CRASH_HELPER_ARCHIVE,
                                              logFile, getNRPMediaDir(),    crashLog,
                                              std::to_string(shareLevel), quietSetting("CrashReportURL", "") };
    std::vector<std::string> words = traceWords;
    words.insert(words.end(), archiveWords.begin(), archiveWords.end());
    if (words == preparedWords && activeReport)
        return;

    PreparedReport* slot = activeReport == &preparedSlots[0] ? &preparedSlots[1] : &preparedSlots[0];
    size_t used = 0;
    if (program.empty() || !storeWords(*slot, used, traceWords, slot->traceArgv) ||
        !storeWords(*slot, used, archiveWords, slot->archiveArgv)) {
        LogErr(LOG_GENERAL, "Unable to prepare crash reports for %s: paths too long\n", program.c_str());
        return;
    }
    slot->crashLog = slot->traceArgv[6];
    slot->shareLevel = shareLevel;
    activeReport = slot;
    preparedWords = words;
}

void handleCrash(int signal) {
    bool fatal = signal != SIGQUIT && signal != SIGUSR1;
    if (inCrashHandler.exchange(1)) {
        // Another thread is reporting. Returning would only fault again at
        // once, so a crashed thread waits for the report to end the process.
        while (fatal && inCrashHandler)
            sleepMs(HELPER_POLL_MS);
        return;
    }
    int savedErrno = errno;

    char line[64] = "Crash handler called:  ";
    appendNumber(line, sizeof(line), signal);
    strncat(line, "\n", sizeof(line) - strlen(line) - 1);
    LogFromSignalHandler(line);

    const PreparedReport* report = activeReport;
    const char* crashLog = report ? report->crashLog : CRASH_LOG_PATH;
    bool traced = report && !debuggerAttached();
    if (traced) {
        // A crash log of an earlier report must not pass for this one's.
        unlink(crashLog);
        runHelper(report->traceArgv, TRACE_HELPER_LIMIT_MS, true);
    }
    if (traced && hasContent(crashLog)) {
        LogFromSignalHandler("Stack: \n");
        copyIntoLog(crashLog, false);
        LogFromSignalHandler("\n");
    } else {
        ownBacktrace(crashLog);
    }
    if (report && report->shareLevel > 0)
        runHelper(report->archiveArgv, ARCHIVE_HELPER_LIMIT_MS, false);

    if (fatal)
        _exit(255);
    errno = savedErrno;
    inCrashHandler = 0;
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

    // backtrace loads its unwinder on first use, which allocates: not in the handler.
    void* warmUp[1];
    backtrace(warmUp, 1);

    stack_t alternate;
    memset(&alternate, 0, sizeof(alternate));
    alternate.ss_sp = alternateStack;
    alternate.ss_size = sizeof(alternateStack);
    bool installed = sigaltstack(&alternate, nullptr) == 0;

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handleCrash;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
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
