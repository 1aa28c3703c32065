#pragma once
// Runs a test body in a private mount namespace with files of its own at
// fixed paths: empty /run and /tmp, so files the code under test places there
// never reach the machine or the rest of the test program; or a hosts file of
// its own, so host names never reach the machine's resolver. Needs root.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/TestFiles.h"

// Why a mount step failed, with the system's reason.
inline std::string mountFailure(const std::string& what) {
    return what + ": " + strerror(errno);
}

// Runs `body` on a thread of its own that has left the process's mount
// namespace (gtest assertions work from there) and waits for it; `mountAll`
// first makes that thread's mounts and returns why it could not, or "". The
// mounts go with the thread. Empty when the body ran, else why it could not.
inline std::string runInPrivateMountNamespace(const std::function<std::string()>& mountAll,
                                              const std::function<void()>& body) {
    if (geteuid() != 0)
        return "needs root for a private mount namespace";
    std::string failure;
    std::thread thread([&] {
        // CLONE_FS too: a thread cannot leave a mount namespace it shares
        // its root and working directory with the other threads.
        if (unshare(CLONE_FS | CLONE_NEWNS) != 0) {
            failure = mountFailure("unshare(CLONE_FS | CLONE_NEWNS)");
            return;
        }
        // Otherwise the new mounts would propagate back to the machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = mountFailure("making / private");
            return;
        }
        failure = mountAll();
        if (failure.empty())
            body();
    });
    thread.join();
    return failure;
}

inline std::string runWithPrivateRunAndTmp(const std::function<void()>& body) {
    return runInPrivateMountNamespace(
        [] {
            for (const char* dir : { "/run", "/tmp" }) {
                if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0)
                    return mountFailure(std::string("mounting a tmpfs on ") + dir);
            }
            return std::string();
        },
        body);
}

// Host names in `body` resolve from `hosts` (lines as in /etc/hosts) alone:
// the name service looks at files only, so no query leaves for a name server
// and the machine's own hosts file is not read.
inline std::string runWithPrivateHosts(const std::string& hosts, const std::function<void()>& body) {
    ScratchDirectory files("nrptest.hosts.");
    if (files.path().empty())
        return "cannot create a scratch directory in /tmp";
    std::ofstream(files.path("hosts")) << hosts;
    std::ofstream(files.path("nsswitch.conf")) << "hosts: files\n";
    return runInPrivateMountNamespace(
        [&] {
            for (const char* name : { "hosts", "nsswitch.conf" }) {
                std::string target = std::string("/etc/") + name;
                if (mount(files.path(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    return mountFailure("binding a file of the test's own over " + target);
            }
            return std::string();
        },
        body);
}
