// Other programs started without a shell.

#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

extern char** environ;

static std::vector<char*> pointersTo(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

int startProgram(const std::vector<std::string>& command, const SpawnOptions& options, int& error) {
    if (command.empty()) {
        error = EINVAL;
        return -1;
    }
    std::vector<char*> argv = pointersTo(command);
    std::vector<char*> envp;
    if (options.environment)
        envp = pointersTo(*options.environment);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&files, options.outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files, options.outputFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    }
    if (options.errorFd >= 0)
        posix_spawn_file_actions_adddup2(&files, options.errorFd, STDERR_FILENO);
    // Whatever the daemon has open stays with the daemon, whether or not the
    // code that opened it asked for close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    if (!options.directory.empty())
        posix_spawn_file_actions_addchdir_np(&files, options.directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t child = -1;
    char** environment = options.environment ? envp.data() : environ;
    if (options.program.empty())
        error = posix_spawnp(&child, argv[0], &files, &attributes, argv.data(), environment);
    else
        error = posix_spawn(&child, options.program.c_str(), &files, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return error == 0 ? child : -1;
}

bool processNotMade(int error) {
    return error == EAGAIN || error == ENOMEM;
}

int spawnProgram(const std::vector<std::string>& command, const SpawnOptions& options) {
    int error = 0;
    int child = startProgram(command, options, error);
    if (child < 0) {
        const std::string& program = options.program.empty() && !command.empty() ? command[0] : options.program;
        LogErr(LOG_GENERAL, "Unable to run %s: %s\n", program.c_str(), strerror(error));
    }
    return child;
}

int waitProgram(int pid) {
    int status = 0;
    // __WALL: children without an exit signal are waited for only with it.
    while (waitpid(pid, &status, __WALL) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

namespace {

// Closes every descriptor from 3 up except `keep`. Only system calls: it runs
// between the clone and the exec of a child of a threaded process.
void closeDescriptorsFrom3(int keep, int highest) {
    if (keep >= 3 && syscall(SYS_close_range, 3, keep - 1, 0) == 0 &&
        syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
        return;
    for (int fd = 3; fd <= highest; fd++) {
        if (fd != keep)
            close(fd);
    }
}

// What a waited-for program needs after the clone, made before it: from
// there on, in the child of a threaded process, only system calls are safe.
struct PreparedProgram {
    const SpawnOptions& options;
    std::vector<char*> argv;
    std::vector<char*> envp;
    char** environment;
    const char* program;
    bool searchPath;
    int highest;
};

// In the program's own process: sets up its descriptors, folder and group as
// startProgram does, and executes it; on failure reports errno on `report`.
[[noreturn]] void execPrepared(const PreparedProgram& prepared, int report) {
    const SpawnOptions& options = prepared.options;
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0 && in != STDIN_FILENO)
        dup2(in, STDIN_FILENO);
    if (options.outputFd >= 0) {
        dup2(options.outputFd, STDOUT_FILENO);
        dup2(options.outputFd, STDERR_FILENO);
    } else {
        int out = open("/dev/null", O_WRONLY);
        if (out >= 0 && out != STDOUT_FILENO)
            dup2(out, STDOUT_FILENO);
        dup2(STDOUT_FILENO, STDERR_FILENO);
    }
    if (options.errorFd >= 0)
        dup2(options.errorFd, STDERR_FILENO);
    closeDescriptorsFrom3(report, prepared.highest);
    int failed = 0;
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
        failed = errno;
    if (!failed && options.ownGroup && setpgid(0, 0) != 0)
        failed = errno;
    if (!failed) {
        if (prepared.searchPath)
            execvpe(prepared.program, prepared.argv.data(), prepared.environment);
        else
            execve(prepared.program, prepared.argv.data(), prepared.environment);
        failed = errno;
    }
    ssize_t ignored = write(report, &failed, sizeof(failed));
    (void)ignored;
    _exit(127);
}

// In the go-between: ends the way the program ended, so that its wait status
// is the program's.
[[noreturn]] void endAs(int status) {
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    int signal = WTERMSIG(status);
    struct rlimit noCore = { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction plain;
    memset(&plain, 0, sizeof(plain));
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), signal);
    _exit(128 + signal);
}

} // namespace

// The daemon lets the kernel reap its children (SA_NOCLDWAIT), so a child
// made as posix_spawn makes them is gone before anyone can read its exit
// status, and a failing program would look like one that succeeded. The
// kernel reaps only children that end with SIGCHLD as their exit signal, and
// an exec sets it back to SIGCHLD; so a go-between cloned without exit
// signal, reaping nothing by itself, runs the program, waits for it and ends
// the same way. Its pid is returned.
static int startWaitedProgram(const std::vector<std::string>& command, const SpawnOptions& options, int& error) {
    if (command.empty()) {
        error = EINVAL;
        return -1;
    }
    PreparedProgram prepared{ options, pointersTo(command), {}, environ, nullptr, false, 65536 };
    if (options.environment) {
        prepared.envp = pointersTo(*options.environment);
        prepared.environment = prepared.envp.data();
    }
    prepared.program = options.program.empty() ? prepared.argv[0] : options.program.c_str();
    prepared.searchPath = options.program.empty() && !strchr(prepared.program, '/');
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        prepared.highest = int(std::min<rlim_t>(files.rlim_cur, 65536));
    // Carries errno when the program cannot be executed; at end of file once
    // it has been.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }

    long child = syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
        struct sigaction plain;
        memset(&plain, 0, sizeof(plain));
        plain.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &plain, nullptr);
        long program = syscall(SYS_clone, long(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
        if (program == 0)
            execPrepared(prepared, report[1]);
        if (program < 0) {
            int failed = errno;
            ssize_t ignored = write(report[1], &failed, sizeof(failed));
            (void)ignored;
            _exit(127);
        }
        close(report[1]);
        int status = 0;
        while (waitpid(pid_t(program), &status, 0) < 0) {
            if (errno != EINTR)
                _exit(127);
        }
        endAs(status);
    }
    close(report[1]);
    if (child < 0) {
        error = errno;
        close(report[0]);
        return -1;
    }
    int childError = 0;
    ssize_t got;
    while ((got = read(report[0], &childError, sizeof(childError))) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == ssize_t(sizeof(childError))) {
        waitProgram(int(child));
        error = childError;
        return -1;
    }
    error = 0;
    return int(child);
}

int runProgram(const std::vector<std::string>& command, const SpawnOptions& options) {
    int error = 0;
    int child = startWaitedProgram(command, options, error);
    if (child < 0) {
        const std::string& program = options.program.empty() && !command.empty() ? command[0] : options.program;
        LogErr(LOG_GENERAL, "Unable to run %s: %s\n", program.c_str(), strerror(error));
        return -1;
    }
    return waitProgram(child);
}

bool readProgramOutput(const std::vector<std::string>& command, SpawnOptions options, std::string& output,
                       size_t limit, int& error, int* waitStatus) {
    output.clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    options.outputFd = ends[1];
    pid_t child = startWaitedProgram(command, options, error);
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return false;
    }
    char chunk[512];
    while (true) {
        ssize_t count = read(ends[0], chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // A program that prints on is drained, not kept.
        if (output.size() < limit)
            output.append(chunk, std::min(size_t(count), limit - output.size()));
    }
    close(ends[0]);
    int status = waitProgram(child);
    if (waitStatus)
        *waitStatus = status;
    return true;
}

std::optional<int> HelpOnlyCommandLine(int argc, char* argv[], const char* defaultName, UsagePrinter usage) {
    if (argc <= 1)
        return std::nullopt;
    const char* program = argc > 0 ? argv[0] : defaultName;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") != 0 && strcmp(argv[i], "--help") != 0) {
            fprintf(stderr, "%s: unknown argument %s\n", program, argv[i]);
            usage(stderr, program);
            return 2;
        }
    }
    usage(stdout, program);
    return 0;
}
