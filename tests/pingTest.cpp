// Tests of ping: answers, unknown and silent hosts, callers on several
// threads, and the datagram socket used without the superuser's rights.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ping.h"
#include "support/TestMountNamespace.h"
#include "support/TestNetNamespace.h"

namespace {

// The targets of every open socket descriptor of this process.
std::set<std::string> openSockets() {
    std::set<std::string> sockets;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return sockets;
    while (dirent* entry = readdir(dir)) {
        char target[256];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, length).rfind("socket:", 0) == 0)
            sockets.insert(std::string(entry->d_name) + " " + std::string(target, length));
    }
    closedir(dir);
    return sockets;
}

using PingTest = NetNamespaceTest<>;

} // namespace

// Names resolve from a hosts file of the test's own, never through the
// machine's resolver.
void withTestHosts(const std::function<void()>& body) {
    std::string failure = runWithPrivateHosts("127.0.0.1 loopback.test\n", body);
    EXPECT_EQ(failure, "");
}

TEST_F(PingTest, LoopbackAnswersAndSocketIsReused) {
    EXPECT_GT(ping("127.0.0.1", 2000), 0);
    std::set<std::string> afterFirst = openSockets();
    withTestHosts([] { EXPECT_GT(ping("loopback.test", 2000), 0); });
    EXPECT_GT(ping("127.0.0.1", 2000), 0);
    EXPECT_EQ(openSockets(), afterFirst);
}

TEST_F(PingTest, UnknownHostIsAnError) {
    withTestHosts([] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ping("no-such-host.invalid", 200), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown host no-such-host.invalid\n");
    });
}

TEST_F(PingTest, SilentHostTimesOut) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(TestNetNamespace::SILENT_HOST, 300), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Each caller must get the reply to its own request, even when a silent host
// keeps another caller waiting on the shared socket.
TEST_F(PingTest, ConcurrentCallersEachGetTheirReply) {
    std::vector<int> results(4 * 10, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &results] {
            std::string host = "127.0.0." + std::to_string(t + 1);
            for (int i = 0; i < 10; i++)
                results[t * 10 + i] = ping(host, 2000);
        });
    }
    threads.emplace_back([] { ping(TestNetNamespace::SILENT_HOST, 100); });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_GT(results[i], 0) << "ping " << i;
}

// Without the superuser's rights the kernel's ICMP datagram socket is used:
// no IPv4 header in front and an identifier of the kernel's choice. Run in a
// fresh process, whose socket is not created yet.
TEST_F(PingTest, DatagramSocketWithoutSuperuser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FILE* range = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
            if (!range || fputs("0 2147483647", range) < 0 || fclose(range) != 0)
                _exit(2);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            _exit(ping("127.0.0.1", 2000) > 0 && ping(TestNetNamespace::SILENT_HOST, 200) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
