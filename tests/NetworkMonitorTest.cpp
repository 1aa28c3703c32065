// Tests of the network monitor: listener ids, and the events it reads from
// the kernel (and from hand-made netlink datagrams) in a private namespace.

#include "NetworkMonitor.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/TestNetNamespace.h"

namespace {

// Drives the process-wide monitor both by direct calls and through its netlink socket, which is
// filled by link and address changes in a network namespace or by crafted datagrams. The fixture
// takes the socket and its reader function from Init; tests then poll that socket and call the
// reader, which passes events to two callbacks that append to one vector. No main loop runs here,
// so an event reaches the vector only when a test calls the reader or callCallbacks. The suite
// closes an old socket before Init, and each fixture test empties the socket before registering
// its listeners.
TEST(NetworkMonitorTest, IdsGrowAndAreNeverReused) {
    NetworkMonitor& monitor = NetworkMonitor::INSTANCE;
    auto ignore = [](NetworkMonitor::NetEventType, int, const std::string&) {};
    int first = monitor.registerCallback(ignore);
    int second = monitor.registerCallback(ignore);
    EXPECT_EQ(second, first + 1);

    monitor.removeCallback(first);
    monitor.removeCallback(first + 1000); // unknown: nothing happens
    int third = monitor.registerCallback(ignore);
    // Neither the freed id nor the unknown one affects the counter: with ids 5 and 6 given out and
    // 5 removed, the next is 7.
    EXPECT_EQ(third, second + 1);

    monitor.removeCallback(second);
    monitor.removeCallback(third);
}

// One recorded callback call. The listener number, 1 or 2, is kept so that the order of delivery
// across listeners can be compared too.
struct Event {
    int listener;
    NetworkMonitor::NetEventType type;
    int flag;
    std::string name;
    bool operator==(const Event&) const = default;
};

// Lets a failed comparison print readable events; googletest finds it because it shares Event's
// namespace.
std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << "{listener " << event.listener << ", type " << event.type << ", flag " << event.flag << ", "
               << event.name << "}";
}

class NetworkMonitorEventsTest : public NetNamespaceTest<> {
protected:
    static void SetUpTestSuite() {
        NetNamespaceTest<>::SetUpTestSuite();
        if (!skipReason.empty())
            return;
        // A socket left from an earlier run hears the namespace that run
        // made, not this one.
        NetworkMonitor::INSTANCE.closeSocket();
        std::map<int, std::function<bool(int)>> callbacks;
        NetworkMonitor::INSTANCE.Init(callbacks);
        // Init reports its socket by adding a descriptor and a handler to the map. Without exactly
        // one entry there is nothing to poll, so the suite gets a skip reason.
        if (callbacks.size() != 1) {
            skipReason = "no netlink socket";
            return;
        }
        socketFd = callbacks.begin()->first;
        reader = callbacks.begin()->second;
    }
    static void TearDownTestSuite() {
        NetworkMonitor::INSTANCE.closeSocket();
        NetNamespaceTest<>::TearDownTestSuite();
    }
    void SetUp() override {
        NetNamespaceTest<>::SetUp();
        // Must come before the registration below, or messages caused by the previous test would
        // be recorded as events of this one. While socketFd is still -1, poll ignores the entry
        // and this only costs its 100 ms timeout.
        drain();
        for (int listener : { 1, 2 }) {
            ids.push_back(NetworkMonitor::INSTANCE.registerCallback(
                [this, listener](NetworkMonitor::NetEventType type, int flag, const std::string& name) {
                    events.push_back({ listener, type, flag, name });
                }));
        }
    }
    void TearDown() override {
        // The callbacks hold `this`, and the monitor outlives the fixture object, so a callback
        // left registered would write into a destroyed vector.
        for (int id : ids)
            NetworkMonitor::INSTANCE.removeCallback(id);
    }

    // Reads what is waiting now, without listeners.
    void drain() {
        // Ends at the first 100 ms of silence, or when poll fails.
        while (true) {
            pollfd ready{ socketFd, POLLIN, 0 };
            if (poll(&ready, 1, 100) <= 0)
                return;
            EXPECT_FALSE(reader(socketFd));
        }
    }

    // Runs the main loop's reader until an event of listener 1 satisfies
    // `wanted`, or 5 s pass.
    bool readUntil(const std::function<bool(const Event&)>& wanted) {
        // A round waits at most 100 ms and ends sooner when data arrives, so 50 rounds bound the
        // wait at about 5 s.
        for (int waited = 0; waited < 50; ++waited) {
            // Looks at recorded events before polling, so one that was read earlier also counts.
            // Tests therefore clear the vector before waiting for a state they have already seen.
            for (const Event& event : events) {
                if (event.listener == 1 && wanted(event))
                    return true;
            }
            pollfd ready{ socketFd, POLLIN, 0 };
            if (poll(&ready, 1, 100) > 0) {
                EXPECT_FALSE(reader(socketFd));
            }
        }
        return false;
    }

    // The socket and reader are made once for the suite, so they are static; ids and events belong
    // to a single test.
    static inline int socketFd = -1;
    static inline std::function<bool(int)> reader;
    std::vector<int> ids;
    std::vector<Event> events;
};

TEST_F(NetworkMonitorEventsTest, ReportsLinksGoingDownAndUpAndIPv4Addresses) {
    ASSERT_TRUE(TestNetNamespace::addVethPair("nmA", {}, "nmB", {}));
    using Type = NetworkMonitor::NetEventType;
    auto is = [](Type type, int flag, const char* name) {
        return [=](const Event& event) { return event.type == type && event.flag == flag && event.name == name; };
    };
    // A veth end has a carrier only while its peer is up as well. Events with flag 0 that arrive
    // before that are passed over.
    ASSERT_TRUE(readUntil(is(NetworkMonitor::NEW_LINK, 1, "nmA")));

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "nmA", "down" }));
    EXPECT_TRUE(readUntil(is(NetworkMonitor::NEW_LINK, 0, "nmA")));
    // Without this, the flag 1 event from the pair's creation would end the next wait at once.
    events.clear();
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "nmA", "up" }));
    EXPECT_TRUE(readUntil(is(NetworkMonitor::NEW_LINK, 1, "nmA")));

    // IPv6 addresses are not reported; the IPv4 one that follows is.
    events.clear();
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", "fd00:98::1/64", "dev", "nmA", "nodad" }));
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", "10.99.0.1/24", "dev", "nmA" }));
    EXPECT_TRUE(readUntil(is(NetworkMonitor::NEW_ADDR, 1, "nmA")));
    for (const Event& event : events)
        EXPECT_NE(event.type, NetworkMonitor::DEL_ADDR) << event;
    // The IPv4 address makes one event for each of the two listeners. Had the IPv6 address been
    // reported by now as well, the count would be 4.
    int added = 0;
    for (const Event& event : events)
        added += event.type == NetworkMonitor::NEW_ADDR;
    EXPECT_EQ(added, 2) << "one per listener";

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "del", "10.99.0.1/24", "dev", "nmA" }));
    EXPECT_TRUE(readUntil(is(NetworkMonitor::DEL_ADDR, 0, "nmA")));

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "del", "nmA" }));
    // The name of an interface that is gone can no longer be looked up.
    EXPECT_TRUE(readUntil([](const Event& event) { return event.type == NetworkMonitor::DEL_LINK; }));
}

// A netlink message of `type` whose payload is `payload`.
template <class Payload>
void appendMessage(std::vector<uint8_t>& datagram, uint16_t type, const Payload& payload) {
    nlmsghdr header{};
    // The length field excludes padding, while the buffer grows by the padded size so that the
    // next header is aligned. An 8-byte ifaddrmsg gives 16 + 8 = 24.
    header.nlmsg_len = NLMSG_LENGTH(sizeof(Payload));
    header.nlmsg_type = type;
    size_t at = datagram.size();
    datagram.resize(at + NLMSG_SPACE(sizeof(Payload)));
    memcpy(datagram.data() + at, &header, sizeof(header));
    memcpy(datagram.data() + at + NLMSG_HDRLEN, &payload, sizeof(payload));
}

TEST_F(NetworkMonitorEventsTest, DeliversEveryMessageOfADatagramInOrderToEveryListener) {
    sockaddr_nl monitorAddress{};
    socklen_t length = sizeof(monitorAddress);
    // The socket's port id is read back because the datagrams below must be addressed to it.
    ASSERT_EQ(getsockname(socketFd, reinterpret_cast<sockaddr*>(&monitorAddress), &length), 0);
    int lo = static_cast<int>(if_nametoindex("lo"));

    ifinfomsg running{};
    running.ifi_index = lo;
    // Both link messages carry IFF_UP and differ only in IFF_RUNNING, so the expected NEW_LINK
    // flags, 1 and 0, follow the running state and not the up state.
    running.ifi_flags = IFF_UP | IFF_RUNNING;
    ifinfomsg stopped = running;
    stopped.ifi_flags = IFF_UP;
    ifaddrmsg ipv4{};
    ipv4.ifa_family = AF_INET;
    ipv4.ifa_index = static_cast<uint32_t>(lo);
    ifaddrmsg ipv6 = ipv4;
    ipv6.ifa_family = AF_INET6;
    std::vector<uint8_t> datagram;
    appendMessage(datagram, RTM_NEWADDR, ipv4);
    appendMessage(datagram, RTM_NEWADDR, ipv6); // skipped
    appendMessage(datagram, RTM_NEWLINK, running);
    appendMessage(datagram, RTM_DELADDR, ipv4);
    appendMessage(datagram, RTM_DELLINK, stopped);
    appendMessage(datagram, NLMSG_DONE, 0); // ends the walk
    appendMessage(datagram, RTM_NEWLINK, running);

    int sender = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(sender, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // A port id of 0 would send the datagram to the kernel instead of the monitor's socket.
    to.nl_pid = monitorAddress.nl_pid;
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
    // A message whose length runs past the datagram ends the walk too.
    std::vector<uint8_t> truncated;
    appendMessage(truncated, RTM_NEWLINK, stopped);
    appendMessage(truncated, RTM_NEWLINK, running);
    // The second header starts after the first message's 32 bytes and now claims 4096 bytes where
    // 32 remain. If it were read all the same, it would add events with flag 1.
    reinterpret_cast<nlmsghdr*>(truncated.data() + NLMSG_SPACE(sizeof(ifinfomsg)))->nlmsg_len = 4096;
    ASSERT_GT(sendto(sender, truncated.data(), truncated.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              0);
    close(sender);

    pollfd ready{ socketFd, POLLIN, 0 };
    ASSERT_GT(poll(&ready, 1, 2000), 0);
    // One call has to read both datagrams, since the expected list ends with the event of the
    // second.
    EXPECT_FALSE(reader(socketFd));
    using N = NetworkMonitor;
    // Ordered by message, then by listener: four reported messages from the first datagram and one
    // from the second, times two listeners, make ten events.
    std::vector<Event> expected = {
        { 1, N::NEW_ADDR, 1, "lo" }, { 2, N::NEW_ADDR, 1, "lo" }, { 1, N::NEW_LINK, 1, "lo" },
        { 2, N::NEW_LINK, 1, "lo" }, { 1, N::DEL_ADDR, 0, "lo" }, { 2, N::DEL_ADDR, 0, "lo" },
        { 1, N::DEL_LINK, 0, "lo" }, { 2, N::DEL_LINK, 0, "lo" }, { 1, N::NEW_LINK, 0, "lo" },
        { 2, N::NEW_LINK, 0, "lo" },
    };
    EXPECT_EQ(events, expected);
}

TEST_F(NetworkMonitorEventsTest, ListenersMayRemoveThemselvesWhileCalled) {
    int self = -1;
    int calls = 0;
    // `self` is captured by reference because the id is known only after registerCallback has
    // returned.
    self = NetworkMonitor::INSTANCE.registerCallback([&](NetworkMonitor::NetEventType, int, const std::string&) {
        calls++;
        NetworkMonitor::INSTANCE.removeCallback(self);
    });
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "eth0");
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::DEL_ADDR, 0, "eth0");
    EXPECT_EQ(calls, 1);
    // Two rounds reach both fixture listeners, which gives 4: the removal during the first round
    // must not make the monitor skip anyone else.
    EXPECT_EQ(events.size(), 4u);
}

} // namespace
