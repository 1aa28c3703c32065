#pragma once
// Runs network tests inside a fresh network namespace holding only a loopback
// interface, so the tests own every address and route they use. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Moves the calling thread (and the threads and processes it starts later)
// into the namespace and back; a suite enters it once so that the sockets it
// creates all live in the same namespace.
class TestNetNamespace {
public:
    // On the route enter() adds through loopback: packets to it vanish
    // without an answer, so it neither replies nor refuses.
    static constexpr const char* SILENT_HOST = "10.97.0.2";

    // False when no namespace could be made (not running as root).
    bool enter() {
        if (geteuid() != 0)
            return false;
        originalFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (originalFd < 0)
            return false;
        if (unshare(CLONE_NEWNET) != 0) {
            leave();
            return false;
        }
        return run({ "ip", "link", "set", "lo", "up" }) && run({ "ip", "route", "add", "10.97.0.0/16", "dev", "lo" });
    }

    void leave() {
        if (originalFd < 0)
            return;
        setns(originalFd, CLONE_NEWNET);
        close(originalFd);
        originalFd = -1;
    }

    static bool run(const std::vector<std::string>& command) {
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int originalFd = -1;
};
