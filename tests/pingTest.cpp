// Tests of ping: answers, unknown and silent hosts, callers on several
// threads, and the datagram socket used without the superuser's rights.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// The shared socket stays in the namespace it was opened in: the suite's
// pings open one in its own, whatever ran before.
class PingTest : public NetNamespaceTest<> {
protected:
    static void SetUpTestSuite() {
        NetNamespaceTest<>::SetUpTestSuite();
        pingCloseSocket();
    }
    static void TearDownTestSuite() {
        pingCloseSocket();
        NetNamespaceTest<>::TearDownTestSuite();
    }
};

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
    // It gives up rather than waiting on: a bound far beyond the timeout, so
    // a loaded machine never reaches it.
    EXPECT_LT(elapsed, std::chrono::seconds(120));
}

// Sends echo replies from `source` to this host, every 10 ms while it lives,
// with the identifier and sequence of this process's request to `target`.
class ForgedReplies {
public:
    ForgedReplies(const char* source, const char* target) {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        uint8_t packet[20 + 64] = {};
        packet[0] = 0x45; // IPv4, 20-byte header; the kernel fills length and checksum
        packet[8] = 64;
        packet[9] = IPPROTO_ICMP;
        inet_pton(AF_INET, source, packet + 12);
        inet_pton(AF_INET, "127.0.0.1", packet + 16);
        uint8_t* icmp = packet + 20; // type 0: echo reply
        uint16_t identifier = static_cast<uint16_t>(getpid());
        memcpy(icmp + 4, &identifier, 2);
        in_addr to{};
        inet_pton(AF_INET, target, &to);
        memcpy(icmp + 6, reinterpret_cast<uint8_t*>(&to.s_addr) + 2, 2);
        uint32_t sum = 0;
        for (size_t i = 0; i < 64; i += 2)
            sum += uint32_t(icmp[i]) << 8 | icmp[i + 1];
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        icmp[2] = static_cast<uint8_t>(~sum >> 8);
        icmp[3] = static_cast<uint8_t>(~sum);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread = std::thread([this, local, packet]() mutable {
            while (!stop) {
                sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&local), sizeof(local));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~ForgedReplies() {
        stop = true;
        thread.join();
        close(fd);
    }
    bool ok() const { return fd >= 0; }

private:
    int fd = -1;
    std::atomic<bool> stop{ false };
    std::thread thread;
};

// A reply counts only when it comes from the host that was asked: the
// sequence carries just the last two bytes of its address.
TEST_F(PingTest, TakesOnlyTheTargetsOwnReply) {
    struct Case {
        const char* source;
        bool answered;
    };
    const Case cases[] = { { TestNetNamespace::SILENT_HOST, true }, { "10.96.0.2", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ForgedReplies replies(c.source, TestNetNamespace::SILENT_HOST);
        ASSERT_TRUE(replies.ok());
        int result = ping(TestNetNamespace::SILENT_HOST, 500);
        if (c.answered)
            EXPECT_GT(result, 0);
        else
            EXPECT_EQ(result, 0);
    }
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
