#pragma once
// Runs a test body with empty /run and /tmp of its own, in a private mount
// namespace, so files the code under test places there at fixed paths never
// reach the machine or the rest of the test program. Needs root.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

// Runs `body` on a thread of its own that has left the process's mount
// namespace (gtest assertions work from there) and waits for it; the mounts
// go with that thread. Empty when the body ran, else why it could not.
inline std::string runWithPrivateRunAndTmp(const std::function<void()>& body) {
    if (geteuid() != 0)
        return "needs root for a private mount namespace";
    std::string failure;
    std::thread thread([&] {
        auto fail = [&](const char* what, const char* path) {
            int error = errno;
            failure = std::string(what) + path + ": " + strerror(error);
        };
        // CLONE_FS too: a thread cannot leave a mount namespace it shares
        // its root and working directory with the other threads.
        if (unshare(CLONE_FS | CLONE_NEWNS) != 0)
            return fail("unshare(CLONE_FS | CLONE_NEWNS)", "");
        // Otherwise the new mounts would propagate back to the machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("making private ", "/");
        for (const char* dir : { "/run", "/tmp" }) {
            if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0)
                return fail("mounting a tmpfs on ", dir);
        }
        body();
    });
    thread.join();
    return failure;
}
