// Starts user scripts through the installation's event-script wrapper without
// waiting for them; the daemon has the kernel reap its children.

#include "scripts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <set>
#include <thread>

#include "common.h"
#include "log.h"
#include "settings.h"

extern char** environ;

namespace {

// Names reach the runner from playlists, commands and HTTP requests; one that
// leaves the scripts folder could start any program with the daemon's rights,
// one starting with "-" reads as an option, and a NUL would cut the name short.
bool isInsideScriptsFolder(const std::string& script) {
    std::string scriptFile = script.substr(0, script.find(' '));
    if (scriptFile.empty() || scriptFile[0] == '/' || scriptFile[0] == '-' ||
        script.find('\0') != std::string::npos)
        return false;
    for (const std::string& part : split(scriptFile, '/')) {
        if (part == "..")
            return false;
    }
    return true;
}

constexpr const char* SCRIPT_VARIABLE = "NRP_SCRIPT";
constexpr const char* ARGS_VARIABLE = "NRP_SCRIPTARGS";

// Extra variables arrive with commands from the network. These would change
// which code the wrapper shell or any program it starts loads (a preloaded
// library, a shell start-up file, shell functions, character-set modules),
// or what the runner itself tells the script, so they never come from there.
bool isProtectedVariable(const std::string& name) {
    static const char* const EXACT[] = { "BASH_ENV",  "ENV",          "GCONV_PATH",   "SHELLOPTS",
                                         "BASHOPTS",  SCRIPT_VARIABLE, ARGS_VARIABLE };
    if (startsWith(name, "LD_") || startsWith(name, "BASH_FUNC_"))
        return true;
    return std::any_of(std::begin(EXACT), std::end(EXACT), [&name](const char* protectedName) {
        return name == protectedName;
    });
}

// The child's variables: the daemon's own, then the script's, none of them
// replacing one that is already there.
std::vector<std::string> buildEnvironment(const std::string& script, const std::string& scriptArgs,
                                          const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    std::vector<std::string> entries;
    std::set<std::string> names;
    for (char** entry = environ; entry && *entry; entry++) {
        entries.emplace_back(*entry);
        names.insert(entries.back().substr(0, entries.back().find('=')));
    }
    auto add = [&](const std::string& name, const std::string& value) {
        if (name.empty() || name.find('=') != std::string::npos)
            return;
        if (names.insert(name).second)
            entries.push_back(name + "=" + value);
    };
    add(SCRIPT_VARIABLE, script);
    add(ARGS_VARIABLE, scriptArgs);
    for (const auto& [name, value] : extraEnv) {
        if (isProtectedVariable(name)) {
            LogWarn(LOG_COMMAND, "Script %s: not setting %s, scripts never get it from their caller\n",
                    ShortForLog(script).c_str(), ShortForLog(name).c_str());
            continue;
        }
        add(name, value);
    }
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the child sends back through its close-on-exec pipe when it cannot
// run the wrapper; a successful exec closes the pipe with nothing written.
struct ChildFailure {
    enum Step : int { CHDIR = 1, EXEC = 2 };
    int step;
    int error;
};

// Between fork and exec the child of a threaded process may only make
// async-signal-safe calls: everything it needs is prepared before the fork,
// and it reports failures through `reportFd` for the parent to log.
[[noreturn]] void runChild(int reportFd, const char* dir, const char* wrapper, char* const* argv,
                           char* const* envp) {
    unsigned int keep = reportFd;
    if (keep > 3)
        close_range(3, keep - 1, 0);
    close_range(std::max(3u, keep + 1), ~0U, 0);

    ChildFailure failure{ ChildFailure::CHDIR, 0 };
    if (chdir(dir) == 0) {
        execve(wrapper, argv, envp);
        failure.step = ChildFailure::EXEC;
    }
    failure.error = errno;
    ssize_t ignored = write(reportFd, &failure, sizeof(failure));
    (void)ignored;
    _exit(1);
}

} // namespace

std::vector<std::string> splitScriptArgs(const std::string& scriptArgs) {
    std::vector<std::string> result;
    std::string group;
    char closingQuote = '"';
    for (const std::string& piece : split(scriptArgs, ' ')) {
        if (!group.empty()) {
            group += " " + piece;
            if (!piece.empty() && piece.back() == closingQuote) {
                group.pop_back();
                result.push_back(group);
                group.clear();
            }
        } else if (!piece.empty() && (piece[0] == '"' || piece[0] == '\'')) {
            // A lone quote leaves the group empty, so it opens nothing.
            closingQuote = piece[0];
            group = piece.substr(1);
            if (!group.empty() && group.back() == closingQuote) {
                group.pop_back();
                result.push_back(group);
                group.clear();
            }
        } else {
            result.push_back(piece);
        }
    }
    return result;
}

int RunScriptFrom(const std::string& scriptsDir, const std::string& wrapper, const std::string& script,
                  const std::string& scriptArgs,
                  const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    LogDebug(LOG_COMMAND, "Script %s:  Args: %s\n", script.c_str(), scriptArgs.c_str());

    if (!isInsideScriptsFolder(script)) {
        LogErr(LOG_COMMAND, "Refusing to run script '%s': it must name a file inside %s\n", script.c_str(),
               scriptsDir.c_str());
        return -1;
    }
    std::string scriptFile = script.substr(0, script.find(' '));

    // The program name and the wrapper's first argument are both the script's
    // path; words given after the name are inline arguments.
    std::string scriptPath = scriptsDir + "/" + scriptFile;
    std::vector<std::string> args{ scriptPath, scriptPath };
    std::vector<std::string> scriptWords = split(script, ' ');
    for (size_t i = 1; i < scriptWords.size(); i++) {
        if (!scriptWords[i].empty())
            args.push_back(scriptWords[i]);
    }
    for (std::string& arg : splitScriptArgs(scriptArgs))
        args.push_back(std::move(arg));
    for (size_t i = 0; i < args.size(); i++)
        LogExcess(LOG_COMMAND, "Script Arg %zu:  %s\n", i, args[i].c_str());

    std::vector<std::string> env = buildEnvironment(script, scriptArgs, extraEnv);
    std::vector<char*> argv = pointersTo(args);
    std::vector<char*> envp = pointersTo(env);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        LogErr(LOG_COMMAND, "Unable to start script %s: %s\n", script.c_str(), strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0)
        runChild(report[1], scriptsDir.c_str(), wrapper.c_str(), argv.data(), envp.data());
    int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        LogErr(LOG_COMMAND, "Unable to start script %s: %s\n", script.c_str(), strerror(forkError));
        return -1;
    }

    // Only waits until the wrapper has been executed (or has failed to be),
    // never for the script itself.
    ChildFailure failure;
    ssize_t got;
    do {
        got = read(report[0], &failure, sizeof(failure));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof(failure)) {
        if (failure.step == ChildFailure::CHDIR) {
            LogErr(LOG_COMMAND, "Unable to change directory to %s: %s\n", scriptsDir.c_str(),
                   strerror(failure.error));
        } else {
            LogErr(LOG_COMMAND,
                   "RunScript(), ERROR, we shouldn't be here, this means that execvp() failed trying to run "
                   "'%s %s': %s\n",
                   wrapper.c_str(), args[0].c_str(), strerror(failure.error));
        }
    }
    return pid;
}

bool IsScriptInFolder(const std::string& scriptsDir, const std::string& script) {
    if (!isInsideScriptsFolder(script)) {
        LogErr(LOG_COMMAND, "Refusing to run script '%s': it must name a file inside %s\n", script.c_str(),
               scriptsDir.c_str());
        return false;
    }
    // Resolved, so a symbolic link inside the folder cannot lead out of it.
    std::string scriptFile = script.substr(0, script.find(' '));
    char folder[PATH_MAX];
    char file[PATH_MAX];
    struct stat info;
    if (!realpath(scriptsDir.c_str(), folder) || !realpath((scriptsDir + "/" + scriptFile).c_str(), file) ||
        !startsWith(file, std::string(folder) + "/") || stat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        LogErr(LOG_COMMAND, "Refusing to run script '%s': it is not a file inside %s\n", script.c_str(),
               scriptsDir.c_str());
        return false;
    }
    return true;
}

int RunScript(const std::string& script, const std::string& scriptArgs,
              const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    return RunScriptFrom(getNRPMediaDir("/scripts"), getNRPDDir("/scripts/eventScript"), script, scriptArgs,
                         extraEnv);
}

int RunScript(const std::string& script, const std::string& scriptArgs) {
    return RunScript(script, scriptArgs, {});
}

namespace {

// Set once when the daemon starts to stop: the moment and the longest wait
// any script is given from then on.
std::atomic<bool> waitsLimited{ false };
std::atomic<ScriptClock::time_point> limitSince{ ScriptClock::time_point() };
std::atomic<ScriptClock::duration> limitGrace{ ScriptClock::duration::zero() };

// How often a wait looks again at deadlines that may have moved meanwhile.
constexpr std::chrono::milliseconds RECHECK(100);
// Between asking a script's group to end and making it end.
constexpr std::chrono::seconds TERM_GRACE(1);

// Waits up to `wait` for the script to end; true once it has, reaped unless
// the kernel already did that.
bool Ended(pid_t pid, int pidFd, std::chrono::milliseconds wait) {
    if (pidFd >= 0) {
        pollfd ended{ pidFd, POLLIN, 0 };
        int ready = poll(&ended, 1, static_cast<int>(wait.count()));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            return false;
        int status;
        waitpid(pid, &status, WNOHANG);
        return true;
    }
    // Without a process descriptor the wait is a poll of the process.
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(20)));
    int status;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
}

} // namespace

void LimitScriptWaits(std::chrono::milliseconds grace) {
    limitGrace = std::chrono::duration_cast<ScriptClock::duration>(grace);
    limitSince = ScriptClock::now();
    waitsLimited = true;
}

bool WaitForScript(pid_t pid, const std::string& name, ScriptClock::time_point deadline,
                   const std::atomic<ScriptClock::time_point>* stopBy) {
    const ScriptClock::time_point started = ScriptClock::now();
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        ScriptClock::time_point until = deadline;
        if (stopBy)
            until = std::min(until, stopBy->load());
        if (waitsLimited)
            until = std::min(until, std::max(started, limitSince.load()) + limitGrace.load());
        ScriptClock::time_point now = ScriptClock::now();
        if (now >= until)
            break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (Ended(pid, pidFd, std::min(left, RECHECK))) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        LogWarn(LOG_PLUGIN, "Script %s (process %d) is still running; ending it\n", name.c_str(), pid);
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        ScriptClock::time_point killAt = ScriptClock::now() + TERM_GRACE;
        bool gone = false;
        while (!gone && ScriptClock::now() < killAt)
            gone = Ended(pid, pidFd, std::chrono::ceil<std::chrono::milliseconds>(killAt - ScriptClock::now()));
        // The group too: what the script started must not outlive it.
        kill(-pid, SIGKILL);
        if (!gone) {
            kill(pid, SIGKILL);
            while (!Ended(pid, pidFd, RECHECK)) {
            }
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    return ended;
}
