#pragma once
// A second network namespace for the far end of a veth cable, held by a
// thread of its own: receivers, controllers that answer or ignore pings and
// web servers live there, so traffic between the two really crosses the
// cable. Sockets made by run() keep the namespace and work from any thread.
// Needs root.

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestNetNamespace.h"

class PeerNamespace {
public:
    PeerNamespace() {
        thread = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return started; });
    }
    ~PeerNamespace() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    // False when the namespace could not be made.
    bool ok() const { return threadId > 0; }

    // Runs `work` on the namespace's thread and waits for it.
    void run(const std::function<void()>& work) {
        std::unique_lock<std::mutex> lock(mutex);
        pending = &work;
        changed.notify_all();
        changed.wait(lock, [this] { return pending == nullptr; });
    }

    // Runs a program inside the namespace (no shell); true when it exits with 0.
    bool command(const std::vector<std::string>& words) {
        bool result = false;
        run([&] { result = TestNetNamespace::run(words); });
        return result;
    }

    // Moves an interface of the caller's namespace in, gives it the
    // addresses ("a.b.c.d/prefix") and brings it up.
    bool adopt(const std::string& interface, const std::vector<std::string>& addresses) {
        if (!TestNetNamespace::run({ "ip", "link", "set", interface, "netns", std::to_string(threadId) }))
            return false;
        for (const std::string& address : addresses) {
            if (!command({ "ip", "addr", "add", address, "dev", interface }))
                return false;
        }
        return command({ "ip", "link", "set", interface, "up" }) && command({ "ip", "link", "set", "lo", "up" });
    }

    // Writes a value of the namespace's own /proc/sys/net settings.
    bool sysctl(const std::string& name, const std::string& value) {
        return command({ "sysctl", "-q", "-w", name + "=" + value });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0)
            threadId = static_cast<pid_t>(syscall(SYS_gettid));
        started = true;
        changed.notify_all();
        while (true) {
            changed.wait(lock, [this] { return stopping || pending; });
            if (pending) {
                (*pending)();
                pending = nullptr;
                changed.notify_all();
                continue;
            }
            return;
        }
    }

    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool stopping = false;
    const std::function<void()>* pending = nullptr;
    pid_t threadId = 0;
};
