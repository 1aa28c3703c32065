// Other programs started without a shell.

#include "common.h"

#include <fcntl.h>
#include <spawn.h>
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
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

int runProgram(const std::vector<std::string>& command, const SpawnOptions& options) {
    pid_t child = spawnProgram(command, options);
    if (child < 0)
        return -1;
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
    pid_t child = startProgram(command, options, error);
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
