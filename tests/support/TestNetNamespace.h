#pragma once
// Runs network tests inside a fresh network namespace whose interfaces and
// routes the tests make themselves, so the machine's own are never touched.
// Needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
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

    // Back to the namespace enter() left; the one it made goes with its last
    // user, and its interfaces with it. False when the way back failed.
    bool leave() {
        if (originalFd < 0)
            return true;
        bool back = setns(originalFd, CLONE_NEWNET) == 0;
        close(originalFd);
        originalFd = -1;
        return back;
    }

    // An empty bridge: it holds addresses and routes like any interface
    // (this kernel has no "dummy" links).
    static bool addBridge(const std::string& name, const std::vector<std::string>& addresses, bool up = true) {
        return run({ "ip", "link", "add", name, "type", "bridge" }) && configure(name, addresses, up);
    }

    // Both ends of a virtual cable, both up.
    static bool addVethPair(const std::string& name, const std::vector<std::string>& addresses,
                            const std::string& peer, const std::vector<std::string>& peerAddresses) {
        return run({ "ip", "link", "add", name, "type", "veth", "peer", "name", peer }) &&
               configure(name, addresses, true) && configure(peer, peerAddresses, true);
    }

    // Deletes every link but loopback that the tests of a suite added, so
    // the next test, in whatever order, finds only what it makes itself.
    // Deleting one end of a veth pair takes the other with it.
    static void removeAddedLinks() {
        std::vector<std::string> names;
        if (struct if_nameindex* links = if_nameindex()) {
            for (struct if_nameindex* link = links; link->if_index != 0; ++link) {
                if (std::string(link->if_name) != "lo")
                    names.emplace_back(link->if_name);
            }
            if_freenameindex(links);
        }
        for (const std::string& name : names) {
            if (if_nametoindex(name.c_str()) != 0)
                run({ "ip", "link", "del", name });
        }
    }

    // Runs a program with an argument vector (no shell); true when it exits with 0.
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
    // Addresses are "a.b.c.d/prefix".
    static bool configure(const std::string& name, const std::vector<std::string>& addresses, bool up) {
        for (const std::string& address : addresses) {
            if (!run({ "ip", "addr", "add", address, "dev", name }))
                return false;
        }
        return !up || run({ "ip", "link", "set", name, "up" });
    }

    int originalFd = -1;
};

// A fixture whose suite runs all its tests inside one namespace, entered
// before the first test and left after the last; the tests are skipped when
// it cannot be made. `Base` is the fixture the tests build on otherwise.
template <class Base = ::testing::Test>
class NetNamespaceTest : public Base {
protected:
    static void SetUpTestSuite() { skipReason = netns.enter() ? "" : "needs root to create a network namespace"; }
    static void TearDownTestSuite() {
        if (!netns.leave())
            ADD_FAILURE() << "cannot return to the original network namespace";
    }
    void SetUp() override {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        Base::SetUp();
    }

    static inline TestNetNamespace netns;
    // Set by a suite's own SetUpTestSuite when its interfaces cannot be made.
    static inline std::string skipReason;
};
