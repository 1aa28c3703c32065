#pragma once
// Runs network tests inside a fresh network namespace whose interfaces and
// routes the tests make themselves, so the machine's own are never touched.
// Needs root.

#include <gtest/gtest.h>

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
        addedLinks().clear();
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
        return addLink({ "ip", "link", "add", name, "type", "bridge" }, name) && configure(name, addresses, up);
    }

    // Both ends of a virtual cable, both up.
    static bool addVethPair(const std::string& name, const std::vector<std::string>& addresses,
                            const std::string& peer, const std::vector<std::string>& peerAddresses) {
        return addLink({ "ip", "link", "add", name, "type", "veth", "peer", "name", peer }, name) &&
               configure(name, addresses, true) && configure(peer, peerAddresses, true);
    }

    // Deletes the links added since the namespace was entered or last swept
    // (a veth pair goes with either end), with their addresses and routes, so
    // the next test of a suite starts from the namespace enter() made.
    static void removeAddedLinks() {
        for (const std::string& name : addedLinks())
            run({ "ip", "link", "del", name });
        addedLinks().clear();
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
    static bool addLink(const std::vector<std::string>& command, const std::string& name) {
        if (!run(command))
            return false;
        addedLinks().push_back(name);
        return true;
    }

    static std::vector<std::string>& addedLinks() {
        static std::vector<std::string> names;
        return names;
    }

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
// before the first test and left after the last; the links a test adds go
// at its end. The tests are skipped when the namespace cannot be made.
// `Base` is the fixture the tests build on otherwise.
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
    void TearDown() override {
        TestNetNamespace::removeAddedLinks();
        Base::TearDown();
    }

    static inline TestNetNamespace netns;
    // Set by a suite's own SetUpTestSuite when its interfaces cannot be made.
    static inline std::string skipReason;
};
