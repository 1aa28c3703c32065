// Tests of the UDP output on a real cable: frames sent as E1.31 from a veth
// named eth0 to receivers in a peer namespace, the destinations it refuses,
// reachability checks of receivers, the output interface losing and getting
// its address, batching, segmentation offload, workers, and the sockets it
// owns.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "NetworkMonitor.h"
#include "Plugin.h"
#include "Plugins.h"
#include "Warnings.h"
#include "channeloutput/E131.h"
#include "channeloutput/E131Packet.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "e131bridge.h"
#include "ping.h"
#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"
#include "support/TestPeerNamespace.h"

namespace {

constexpr const char* LOCAL_ADDRESS = "10.98.0.1";
// Addresses the peer holds; .4 and .5 are used by the reachability tests.
const std::vector<std::string> PEER_ADDRESSES = { "10.98.0.2", "10.98.0.3", "10.98.0.4", "10.98.0.5",
                                                  "10.98.0.6", "10.98.0.7", "10.98.0.8", "10.98.0.9" };

uint8_t channelValue(int frame, int channel) {
    return static_cast<uint8_t>(frame * 31 + channel * 7);
}

struct Datagram {
    std::vector<uint8_t> data;
    std::string from;
    int fromPort = 0;
    std::string to;
};

std::string textOf(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// A UDP socket in the peer namespace that catches what the output sends,
// with the address each datagram was sent to.
class Receiver {
public:
    Receiver(PeerNamespace& peer, int port, const std::vector<std::string>& groups = {}) {
        peer.run([&] {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int size = 16 * 1024 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            int on = 1;
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            for (const std::string& group : groups) {
                ip_mreqn membership{};
                inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
                membership.imr_ifindex = static_cast<int>(if_nametoindex("peer0"));
                setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
            }
        });
    }
    ~Receiver() { close(fd); }

    // Waits until `expected` datagrams arrived (workers may still be sending
    // when SendData returns), at most `timeoutMs`, then takes whatever else is
    // already there: a test sees too many as well as too few.
    std::vector<Datagram> collect(size_t expected, int timeoutMs = 10000) {
        std::vector<Datagram> got;
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            int waitMs = got.size() < expected ? static_cast<int>(std::max<int64_t>(left.count(), 0)) : 0;
            pollfd ready{ fd, POLLIN, 0 };
            if (poll(&ready, 1, waitMs) <= 0)
                break;
            Datagram datagram;
            datagram.data.resize(2048);
            sockaddr_in from{};
            iovec part{ datagram.data.data(), datagram.data.size() };
            alignas(cmsghdr) char control[256];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof(from);
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            ssize_t length = recvmsg(fd, &message, 0);
            if (length < 0)
                break;
            datagram.data.resize(length);
            datagram.from = textOf(from.sin_addr);
            datagram.fromPort = ntohs(from.sin_port);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    datagram.to = textOf(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr);
            }
            got.push_back(std::move(datagram));
        }
        return got;
    }

    // True when nothing arrives for `ms`.
    bool quietFor(int ms) { return collect(1, ms).empty(); }

private:
    int fd = -1;
};

// A web server in the peer namespace that answers every request with 200.
class WebServer {
public:
    WebServer(PeerNamespace& peer, const std::string& address) {
        peer.run([&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(80);
            inet_pton(AF_INET, address.c_str(), &where.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where));
            listen(fd, 8);
        });
        thread = std::thread([this] { serve(); });
    }
    ~WebServer() {
        stop = true;
        thread.join();
        close(fd);
    }
    int requests() const { return served; }

private:
    void serve() {
        while (!stop) {
            pollfd ready{ fd, POLLIN, 0 };
            if (poll(&ready, 1, 50) <= 0)
                continue;
            int client = accept(fd, nullptr, nullptr);
            if (client < 0)
                continue;
            char request[1024];
            pollfd readable{ client, POLLIN, 0 };
            if (poll(&readable, 1, 1000) > 0 && read(client, request, sizeof(request)) > 0) {
                const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
                ssize_t ignored = write(client, answer, sizeof(answer) - 1);
                (void)ignored;
                served++;
            }
            close(client);
        }
    }

    int fd = -1;
    std::atomic<bool> stop{ false };
    std::atomic<int> served{ 0 };
    std::thread thread;
};

// An output made and initialised the way the set-up does it, closed before
// it is deleted.
class RunningOutput {
public:
    explicit RunningOutput(const std::string& json) : output(std::make_unique<UDPOutput>(0, 1)) {
        initResult = output->Init(LoadJsonFromString(json));
    }
    ~RunningOutput() {
        output->Close();
        output.reset();
    }
    UDPOutput* operator->() { return output.get(); }
    UDPOutput& operator*() { return *output; }

    int initResult = 0;

private:
    std::unique_ptr<UDPOutput> output;
};

// The cores the calling thread may run on.
size_t coresOfThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? size_t(CPU_COUNT(&set)) : 1;
}

// Holds the calling thread to the core it is on, until destroyed.
class OnOneCore {
public:
    OnOneCore() {
        sched_getaffinity(0, sizeof(saved), &saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(std::max(0, sched_getcpu()), &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OnOneCore() { sched_setaffinity(0, sizeof(saved), &saved); }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

private:
    cpu_set_t saved;
};

std::string config(const std::string& universes, int threaded = 1, int enabled = 1) {
    return R"({"type": "universes", "enabled": )" + std::to_string(enabled) +
           R"(, "startChannel": 1, "channelCount": -1, "threaded": )" + std::to_string(threaded) +
           R"(, "universes": [)" + universes + "]}";
}

std::vector<std::pair<int, int>> rangesOf(UDPOutput& output) {
    std::vector<std::pair<int, int>> ranges;
    output.GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    return ranges;
}

bool hasWarning(const std::string& text) {
    auto warnings = WarningHolder::GetWarnings();
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// A counter of the calling thread's network namespace from /proc/net/snmp,
// such as "Udp:" "OutDatagrams" (one for each datagram the stack built: a
// run sent with segmentation offload counts once); 0 before the group has
// counted anything.
long snmpCounter(const std::string& group, const std::string& field) {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind(group, 0) != 0)
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == field)
                return std::stol(value);
        }
    }
    return 0;
}

// Echo requests the peer namespace has received so far.
long echoRequestsSeen(PeerNamespace& peer) {
    long count = 0;
    peer.run([&] { count = snmpCounter("IcmpMsg:", "InType8"); });
    return count;
}

class UDPOutputTest : public NetNamespaceTest<LoggedTest> {
protected:
    static void SetUpTestSuite() {
        NetNamespaceTest<LoggedTest>::SetUpTestSuite();
        if (!skipReason.empty())
            return;
        // The receiver checks ping from this namespace, not from the one an
        // earlier suite opened the shared socket in.
        pingCloseSocket();
        peer = new PeerNamespace();
        std::vector<std::string> peerAddresses;
        for (const std::string& address : PEER_ADDRESSES)
            peerAddresses.push_back(address + "/24");
        if (!peer->ok() ||
            !TestNetNamespace::addVethPair("eth0", { std::string(LOCAL_ADDRESS) + "/24" }, "peer0", {}) ||
            !peer->adopt("peer0", peerAddresses))
            skipReason = "cannot set up the veth cable to a peer namespace";
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
        pingCloseSocket();
        NetNamespaceTest<LoggedTest>::TearDownTestSuite();
    }
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        savedLevel = LOG_CHANNELOUT.level;
        channels.assign(NRPD_MAX_CHANNELS + 8, 0);
    }
    void TearDown() override {
        LOG_CHANNELOUT.level = savedLevel;
        for (const std::string& warning : WarningHolder::GetWarnings())
            WarningHolder::RemoveWarning(warning);
        // Art-Net borrows the bridge's socket, made in this test's namespace.
        Bridge_Shutdown();
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    // Fills the channels of frame `frame` and has the output prepare and send it.
    int sendFrame(UDPOutput& output, int frame, int channelCount = 4096) {
        for (int channel = 0; channel < channelCount; ++channel)
            channels[channel] = channelValue(frame, channel);
        output.PrepData(channels.data());
        return output.SendData(channels.data());
    }

    size_t countContaining(const std::string& text) const {
        auto messages = LogMessages();
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& message) { return message.find(text) != std::string::npos; });
    }

    // Sends that left datagrams behind. A send that delivered everything but
    // took long is logged too; a loaded machine makes those, so they do not count.
    size_t countIncompleteSends() const {
        auto messages = LogMessages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
            int sent = 0, total = 0;
            size_t at = message.find("output count: ");
            return message.find("sendmmsg() failed") != std::string::npos && at != std::string::npos &&
                   sscanf(message.c_str() + at, "output count: %d/%d", &sent, &total) == 2 && sent != total;
        });
    }

    int countOf(const std::string& message) const {
        auto messages = LogMessages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    }

    static inline PeerNamespace* peer = nullptr;
    std::vector<uint8_t> channels;
    int savedLevel = LOG_LEVEL_INFO;
};

// What a received E1.31 datagram must hold: `frame` is its sequence number.
void expectFrameOfUniverse(const Datagram& datagram, int firstChannel, int channelsPerUniverse, int priority) {
    E131Packet packet = decodeE131(datagram.data);
    ASSERT_EQ(packet.error, "");
    EXPECT_EQ(datagram.from, LOCAL_ADDRESS);
    EXPECT_EQ(packet.priority, priority);
    EXPECT_EQ(packet.cid, E131_CID);
    EXPECT_EQ(packet.sourceName, E131_SOURCE_NAME);
    EXPECT_EQ(packet.startCode, 0);
    std::vector<uint8_t> expected;
    for (int channel = firstChannel - 1; channel < firstChannel - 1 + channelsPerUniverse; ++channel)
        expected.push_back(channelValue(packet.sequence, channel));
    EXPECT_EQ(packet.values, expected) << "universe " << packet.universe << " frame " << packet.sequence;
}

TEST_F(UDPOutputTest, SendsEveryUniverseOfEachFrameAsE131) {
    for (int threaded : { 0, 1 }) {
        SCOPED_TRACE(threaded ? "threaded" : "not threaded");
        Receiver receiver(*peer, E131_PORT, { "239.255.0.1", "239.255.0.2" });
        RunningOutput output(config(R"(
            {"type": 0, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 100},
            {"type": 1, "id": 10, "universeCount": 3, "startChannel": 201, "channelCount": 50,
             "address": "10.98.0.2", "priority": 150},
            {"type": 1, "id": 20, "startChannel": 401, "channelCount": 512, "address": "10.98.0.3"})",
                                       threaded));
        ASSERT_EQ(output.initResult, 1);
        EXPECT_EQ(output->outputInterface(), "eth0");
        EXPECT_EQ(rangesOf(*output), (std::vector<std::pair<int, int>>{ { 0, 199 }, { 200, 349 }, { 400, 911 } }));
        for (int frame = 1; frame <= 3; ++frame)
            EXPECT_EQ(sendFrame(*output, frame), 1);

        // Universe -> (first channel, channels, priority, address sent to).
        struct Expected {
            int firstChannel, channelCount, priority;
            std::string to;
        };
        std::map<int, Expected> universes = {
            { 1, { 1, 100, 0, "239.255.0.1" } },    { 2, { 101, 100, 0, "239.255.0.2" } },
            { 10, { 201, 50, 150, "10.98.0.2" } },  { 11, { 251, 50, 150, "10.98.0.2" } },
            { 12, { 301, 50, 150, "10.98.0.2" } },  { 20, { 401, 512, 0, "10.98.0.3" } },
        };
        std::map<int, std::vector<int>> sequences;
        for (const Datagram& datagram : receiver.collect(universes.size() * 3)) {
            E131Packet packet = decodeE131(datagram.data);
            ASSERT_TRUE(universes.count(packet.universe)) << packet.universe << " " << packet.error;
            const Expected& expected = universes[packet.universe];
            EXPECT_EQ(datagram.to, expected.to);
            expectFrameOfUniverse(datagram, expected.firstChannel, expected.channelCount, expected.priority);
            sequences[packet.universe].push_back(packet.sequence);
        }
        for (const auto& [universe, expected] : universes)
            EXPECT_EQ(sequences[universe], (std::vector<int>{ 1, 2, 3 })) << "universe " << universe;
        EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
    }
}

// The other destination types reach their receivers through the same
// output; their bytes are checked in their own tests.
TEST_F(UDPOutputTest, SendsArtNetDdpAndKiNetOverTheCable) {
    Receiver artNet(*peer, 6454);
    Receiver ddp(*peer, 4048);
    Receiver kiNet(*peer, 6038);
    RunningOutput output(config(R"(
        {"type": 3, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 100, "address": "10.98.0.2"},
        {"type": 4, "startChannel": 201, "channelCount": 1500, "address": "10.98.0.3"},
        {"type": 7, "id": 4, "startChannel": 1701, "channelCount": 170, "address": "10.98.0.4"})"));
    ASSERT_EQ(output.initResult, 1);
    EXPECT_EQ(rangesOf(*output), (std::vector<std::pair<int, int>>{ { 0, 199 }, { 200, 1699 }, { 1700, 1869 } }));
    EXPECT_EQ(sendFrame(*output, 1), 1);

    auto payloadOf = [](const Datagram& datagram, size_t header) {
        return std::vector<uint8_t>(datagram.data.begin() + std::min(header, datagram.data.size()),
                                    datagram.data.end());
    };
    auto channelsFrom = [](int first, int count) {
        std::vector<uint8_t> values;
        for (int channel = first - 1; channel < first - 1 + count; ++channel)
            values.push_back(channelValue(1, channel));
        return values;
    };
    auto got = artNet.collect(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].to, "10.98.0.2");
    EXPECT_EQ(payloadOf(got[0], 18), channelsFrom(1, 100));
    EXPECT_EQ(payloadOf(got[1], 18), channelsFrom(101, 100));
    // The ArtSync follows the frame's packets as a broadcast.
    EXPECT_EQ(got[2].data.size(), 14u);
    EXPECT_EQ(got[2].data[9], 0x52);
    EXPECT_EQ(got[2].to, "255.255.255.255");

    got = ddp.collect(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].to, "10.98.0.3");
    EXPECT_EQ(payloadOf(got[0], 10), channelsFrom(201, 1440));
    EXPECT_EQ(payloadOf(got[1], 10), channelsFrom(1641, 60));
    EXPECT_EQ(got[1].data[0], 0x41);

    got = kiNet.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to, "10.98.0.4");
    EXPECT_EQ(payloadOf(got[0], 24), channelsFrom(1701, 170));
    EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
}

// The output thread composes a frame again before sending it when a
// sequence starts or ends or bridge data arrives, and may send a frame it
// sent already: receivers still see each number once, in order, and
// de-duplication compares with what really went out.
TEST_F(UDPOutputTest, SequenceNumbersCountOnlyFramesThatWentOut) {
    Receiver e131(*peer, E131_PORT);
    Receiver artNet(*peer, 6454);
    Receiver ddp(*peer, 4048);
    Receiver kiNet(*peer, 6038);
    RunningOutput output(config(R"(
        {"type": 1, "id": 1, "startChannel": 1, "channelCount": 8, "address": "10.98.0.2"},
        {"type": 1, "id": 2, "startChannel": 9, "channelCount": 8, "address": "10.98.0.2", "deDuplicate": 1},
        {"type": 3, "id": 1, "startChannel": 1, "channelCount": 8, "address": "10.98.0.2"},
        {"type": 4, "startChannel": 1, "channelCount": 8, "address": "10.98.0.3"},
        {"type": 7, "id": 1, "startChannel": 1, "channelCount": 8, "address": "10.98.0.4"})"));
    auto prepare = [&](int frame) {
        for (int channel = 0; channel < 16; ++channel)
            channels[channel] = channelValue(frame, channel);
        output->PrepData(channels.data());
    };
    prepare(1);
    output->SendData(channels.data());
    // Composed again with the same data, then with new data.
    prepare(2);
    prepare(2);
    output->SendData(channels.data());
    prepare(3);
    prepare(4);
    output->SendData(channels.data());
    // Sent again without being prepared again.
    output->SendData(channels.data());

    // Sequence numbers and the frame each packet carries.
    using Packets = std::vector<std::pair<int, int>>;
    const Packets expected = { { 1, 1 }, { 2, 2 }, { 3, 4 } };
    auto frameOf = [](const uint8_t* values, int firstChannel) {
        for (int frame : { 1, 2, 3, 4 }) {
            bool all = true;
            for (int channel = 0; channel < 8; ++channel)
                all = all && values[channel] == channelValue(frame, firstChannel + channel);
            if (all)
                return frame;
        }
        return 0;
    };
    std::map<int, Packets> e131Universes;
    for (const Datagram& datagram : e131.collect(6)) {
        E131Packet packet = decodeE131(datagram.data);
        ASSERT_EQ(packet.error, "");
        int first = packet.universe == 1 ? 0 : 8;
        e131Universes[packet.universe].emplace_back(packet.sequence, frameOf(packet.values.data(), first));
    }
    EXPECT_EQ(e131Universes, (std::map<int, Packets>{ { 1, expected }, { 2, expected } }));
    Packets artDmx;
    for (const Datagram& datagram : artNet.collect(6)) {
        if (datagram.data.size() > 14)
            artDmx.emplace_back(datagram.data[12], frameOf(datagram.data.data() + 18, 0));
    }
    EXPECT_EQ(artDmx, expected);
    Packets ddpPackets;
    for (const Datagram& datagram : ddp.collect(3))
        ddpPackets.emplace_back(datagram.data[1], frameOf(datagram.data.data() + 10, 0));
    EXPECT_EQ(ddpPackets, expected);
    Packets kiNetPackets;
    for (const Datagram& datagram : kiNet.collect(3))
        kiNetPackets.emplace_back(datagram.data[8], frameOf(datagram.data.data() + 24, 0));
    EXPECT_EQ(kiNetPackets, expected);
}

TEST_F(UDPOutputTest, LoadsFromItsLibraryAndRefusesWhatItCannotSendTo) {
    auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("UDPOutput", "nrp-co-UDPOutput"));
    ASSERT_TRUE(plugin) << LogText();
    EXPECT_EQ(dynamic_cast<NRPPlugins::Plugin*>(plugin)->getName(), "UDP");
    std::unique_ptr<ChannelOutput> made(plugin->createChannelOutput(0, 0));
    UDPOutput* output = dynamic_cast<UDPOutput*>(made.get());
    ASSERT_TRUE(output);
    EXPECT_EQ(UDPOutput::INSTANCE, output);

    Receiver receiver(*peer, E131_PORT, { "239.255.0.1" });
    std::string universes = R"(
        {"type": 9, "id": 1, "startChannel": 1, "channelCount": 4},
        {"type": 0, "id": 1, "startChannel": 1, "channelCount": 10},
        {"type": 1, "id": 2, "startChannel": 11, "channelCount": 10, "address": "10.98.0.1"},
        {"type": 1, "id": 3, "startChannel": 21, "channelCount": 10, "address": "127.0.0.1"},
        {"type": 1, "id": 4, "startChannel": 31, "channelCount": 10, "address": "10.0.0"},
        {"type": 1, "id": 5, "startChannel": 41, "channelCount": 10, "address": "10.98.0.2", "active": 0},
        {"type": 0, "id": {}, "startChannel": 51, "channelCount": 10},
        {"type": 1, "id": 6, "startChannel": 61, "channelCount": 10, "address": ["10.98.0.2"]},
        {"type": 0, "id": 7, "universeCount": 2147483647, "startChannel": 1, "channelCount": 512},
        "not a destination",
        {"type": 1, "id": 8, "startChannel": 71, "channelCount": 10, "adress": "10.98.0.2"},
        {"type": 4, "startChannel": 81, "channelCount": 10, "active": 0})";
    ASSERT_EQ(output->Init(LoadJsonFromString(config(universes))), 1);
    EXPECT_EQ(countOf("Unknown IP output type 9"), 1);
    // Wrong JSON types skip their destination with one line naming file and key.
    EXPECT_EQ(countOf("co-universes.json: universe entry 7 \"id\" is {}, not a whole number; skipping it"), 1);
    EXPECT_EQ(countOf("co-universes.json: universe entry 8 \"address\" is [\"10.98.0.2\"], not a text; skipping it"),
              1);
    EXPECT_EQ(countOf("co-universes.json: universe entry 10 is \"not a destination\", not a JSON object; skipping it"),
              1);
    // A misspelled address names the entry, the key and the file; a switched
    // off entry needs none.
    const std::string noAddress = "co-universes.json: universe entry 11 (type 1, id 8) has no \"address\" - "
                                  "disabling it";
    EXPECT_EQ(countOf(noAddress), 1);
    EXPECT_TRUE(hasWarning(noAddress));
    EXPECT_EQ(countContaining("has no \"address\""), 1u);
    EXPECT_EQ(countOf("Error looking up hostname: "), 0);
    // A count of billions is refused before any table is sized from it.
    EXPECT_TRUE(hasWarning("e1.31 output '' to '': start channel 1 and 1099511627264 channels do not lie inside the "
                           "channel buffer of 8388608 channels - disabling output"));
    EXPECT_TRUE(hasWarning("UDP Output set to send data to myself.  Disabling 10.98.0.1"));
    EXPECT_TRUE(hasWarning("UDP Output set to send data to myself.  Disabling 127.0.0.1"));
    EXPECT_EQ(countOf("UDP Output set to send data to myself.  Disabling 10.98.0.1"), 1);
    EXPECT_TRUE(hasWarning("Could not resolve host name 10.0.0 - disabling output"));
    // Only the destinations left active read channels.
    EXPECT_EQ(rangesOf(*output), (std::vector<std::pair<int, int>>{ { 0, 9 } }));

    EXPECT_EQ(sendFrame(*output, 1), 1);
    auto got = receiver.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decodeE131(got[0].data).universe, 1);
    output->Close();
    made.reset();
    EXPECT_EQ(UDPOutput::INSTANCE, nullptr);
    PluginManager::INSTANCE.Cleanup();

    // Switched off: no channels, nothing prepared, nothing sent.
    RunningOutput disabled(config(R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 10})", 1, 0));
    EXPECT_TRUE(rangesOf(*disabled).empty());
    EXPECT_EQ(sendFrame(*disabled, 1), 0);
    EXPECT_TRUE(receiver.quietFor(200));
}

TEST_F(UDPOutputTest, StaysSilentWhileTheInterfaceHasNoAddress) {
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    Receiver receiver(*peer, E131_PORT, { "239.255.0.1" });
    std::string address = std::string(LOCAL_ADDRESS) + "/24";
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "del", address, "dev", "eth0" }));
    // Named, since an interface without an address is not chosen.
    std::string named = config(R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 8})");
    named.insert(1, R"("interface": "eth0", )");
    RunningOutput output(named);
    EXPECT_EQ(output->outputInterface(), "eth0");
    EXPECT_EQ(countOf("UDPLocalAddress = 127.0.0.1"), 1);
    EXPECT_EQ(sendFrame(*output, 1), 0);

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", address, "dev", "eth0" }));
    // Another interface's address changes nothing.
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "eth1");
    EXPECT_EQ(sendFrame(*output, 2), 0);
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "eth0");
    EXPECT_EQ(countOf("UDP Interface eth0 now up"), 1);
    EXPECT_EQ(countOf("UDPLocalAddress = 10.98.0.1"), 1);
    EXPECT_EQ(sendFrame(*output, 3), 1);
    auto got = receiver.collect(1);
    ASSERT_EQ(got.size(), 1u);
    // Frames that could not go out took no sequence numbers.
    EXPECT_EQ(decodeE131(got[0].data).sequence, 1);
    EXPECT_EQ(decodeE131(got[0].data).values[0], channelValue(3, 0));

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "del", address, "dev", "eth0" }));
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::DEL_ADDR, 0, "eth0");
    EXPECT_EQ(countOf("UDP Interface eth0 now down"), 1);
    EXPECT_EQ(sendFrame(*output, 4), 0);

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", address, "dev", "eth0" }));
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "eth0");
    EXPECT_EQ(sendFrame(*output, 5), 1);
    got = receiver.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decodeE131(got[0].data).sequence, 2);
    EXPECT_EQ(decodeE131(got[0].data).values[0], channelValue(5, 0));
    EXPECT_EQ(got[0].from, LOCAL_ADDRESS);
}

// A player that starts before its network (DHCP still asking) has nothing
// but loopback to choose: once the show network gets an address the output
// moves there, says so, and sends. A configured interface never moves (see
// above: another interface's address changes nothing).
TEST_F(UDPOutputTest, MovesToTheNetworkThatComesUpAfterItStarted) {
    Receiver receiver(*peer, E131_PORT);
    std::string address = std::string(LOCAL_ADDRESS) + "/24";
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "del", address, "dev", "eth0" }));
    struct Restore {
        std::string address;
        ~Restore() { TestNetNamespace::run({ "ip", "addr", "replace", address, "dev", "eth0" }); }
    } restore{ address };
    RunningOutput output(config(R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 8,
                                    "address": "10.98.0.2", "monitor": 0})"));
    EXPECT_EQ(output->outputInterface(), "lo");
    EXPECT_EQ(sendFrame(*output, 1), 0);

    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", address, "dev", "eth0" }));
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "eth0");
    EXPECT_EQ(output->outputInterface(), "eth0");
    EXPECT_EQ(countOf("UDP output interface changes from lo to eth0"), 1) << LogText();
    EXPECT_EQ(countOf("UDP Interface eth0 now up"), 1);
    EXPECT_EQ(sendFrame(*output, 2), 1);
    auto got = receiver.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, LOCAL_ADDRESS);
    EXPECT_EQ(decodeE131(got[0].data).values[0], channelValue(2, 0));

    // An address on loopback, or again on the interface it uses, moves nothing.
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "lo");
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "eth0");
    EXPECT_EQ(output->outputInterface(), "eth0");
    EXPECT_EQ(countContaining("UDP output interface changes"), 1u);
}

// A link that comes back keeps its address, so only the link event tells
// that receivers dropped while it was down may answer again.
TEST_F(UDPOutputTest, ARunningLinkChecksTheReceiversAtOnce) {
    RunningOutput output(config(R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4,
                                    "address": "10.98.0.2"})"));
    long before = echoRequestsSeen(*peer);
    auto checkedWithin = [&](std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (echoRequestsSeen(*peer) > before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // A link going down, and another interface's link, ask for nothing.
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_LINK, 0, "eth0");
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_LINK, 1, "eth1");
    EXPECT_FALSE(checkedWithin(std::chrono::milliseconds(500)));
    // Well before the first periodic check, 10 s after the start.
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_LINK, 1, "eth0");
    EXPECT_TRUE(checkedWithin(std::chrono::seconds(5)));
}

TEST_F(UDPOutputTest, DropsAReceiverThatStopsAnsweringAndTakesItBack) {
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    Receiver receiver(*peer, E131_PORT);
    // The peer holds the address but ignores pings and refuses HTTP.
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "1"));
    long echoesBefore = echoRequestsSeen(*peer);
    RunningOutput output(config(R"(
        {"type": 1, "id": 30, "startChannel": 1, "channelCount": 10, "address": "10.98.0.4"},
        {"type": 1, "id": 31, "startChannel": 11, "channelCount": 10, "address": "10.98.0.4"},
        {"type": 1, "id": 32, "startChannel": 21, "channelCount": 10, "address": "10.98.0.4", "monitor": 0})"));
    // Two destinations on one address share one echo request per pass.
    EXPECT_EQ(echoRequestsSeen(*peer) - echoesBefore, 3);
    const std::string warning = "Cannot Ping e1.31 Channel Data Target 10.98.0.4";
    EXPECT_TRUE(hasWarning(warning));
    for (int failures = 1; failures <= 3; ++failures) {
        EXPECT_EQ(countOf("Could not ping host 10.98.0.4   Fail count: " + std::to_string(failures) +
                          "   Currently Valid: 1"),
                  2);
    }
    EXPECT_EQ(countOf("Could not ping host 10.98.0.4, removing from output"), 2);

    // Only the unmonitored destination still gets its channels.
    sendFrame(*output, 1);
    auto got = receiver.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decodeE131(got[0].data).universe, 32);

    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "0"));
    output->PingControllers(false);
    EXPECT_EQ(countOf("Could ping host 10.98.0.4, re-adding to outputs"), 2);
    EXPECT_FALSE(hasWarning(warning));
    sendFrame(*output, 2);
    std::set<int> universes;
    for (const Datagram& datagram : receiver.collect(3))
        universes.insert(decodeE131(datagram.data).universe);
    EXPECT_EQ(universes, (std::set<int>{ 30, 31, 32 }));

    // Failures count 1 to 5 (dropped at 3), then start again from 1.
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "1"));
    size_t before = LogMessages().size();
    for (int pass = 0; pass < 6; ++pass)
        output->PingControllers(false);
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "0"));
    std::vector<std::string> counts;
    auto messages = LogMessages();
    for (size_t i = before; i < messages.size(); ++i) {
        if (messages[i].rfind("Could not ping host 10.98.0.4   Fail count: ", 0) == 0)
            counts.push_back(messages[i].substr(44, 1));
    }
    std::vector<std::string> expected;
    for (const char* count : { "1", "2", "3", "4", "5", "1" }) {
        expected.push_back(count);
        expected.push_back(count);
    }
    EXPECT_EQ(counts, expected);
    EXPECT_TRUE(hasWarning(warning));
}

TEST_F(UDPOutputTest, KeepsAReceiverThatOnlyAnswersHttp) {
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    Receiver receiver(*peer, E131_PORT);
    WebServer web(*peer, "10.98.0.5");
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "1"));
    RunningOutput output(config(R"({"type": 1, "id": 40, "startChannel": 1, "channelCount": 10,
                                    "address": "10.98.0.5"})"));
    for (int pass = 0; pass < 3; ++pass)
        output->PingControllers(false);
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "0"));

    EXPECT_EQ(web.requests(), 2);
    // The probe answers at the second failure, which starts the count again.
    EXPECT_EQ(countOf("Could not ping host 10.98.0.5   Fail count: 2   Currently Valid: 1"), 2);
    EXPECT_EQ(countOf("Could not ping host 10.98.0.5   Fail count: 3   Currently Valid: 1"), 0);
    EXPECT_FALSE(hasWarning("Cannot Ping e1.31 Channel Data Target 10.98.0.5"));
    sendFrame(*output, 1);
    auto got = receiver.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decodeE131(got[0].data).universe, 40);
}

TEST_F(UDPOutputTest, WorkersSendEveryFrameWholeWhileTheNextIsPrepared) {
    std::vector<std::string> groups = { "239.255.0.50", "239.255.0.51" };
    Receiver receiver(*peer, E131_PORT, groups);
    std::string universes = R"({"type": 0, "id": 50, "universeCount": 2, "startChannel": 1, "channelCount": 300})";
    int id = 60;
    int start = 601;
    for (const char* address : { "10.98.0.2", "10.98.0.3", "10.98.0.6", "10.98.0.7", "10.98.0.8", "10.98.0.9" }) {
        universes += R"(, {"type": 1, "universeCount": 3, "channelCount": 200, "address": ")" + std::string(address) +
                     R"(", "id": )" + std::to_string(id) + R"(, "startChannel": )" + std::to_string(start) + "}";
        id += 3;
        start += 600;
    }
    RunningOutput output(config(universes, 1));
    const int frames = 40;
    for (int frame = 1; frame <= frames; ++frame)
        ASSERT_EQ(sendFrame(*output, frame, 5000), 1);

    std::map<int, int> perUniverse;
    for (const Datagram& datagram : receiver.collect(20 * frames)) {
        E131Packet packet = decodeE131(datagram.data);
        ASSERT_EQ(packet.error, "");
        int first = packet.universe < 60 ? 1 + (packet.universe - 50) * 300 : 601 + (packet.universe - 60) * 200;
        expectFrameOfUniverse(datagram, first, packet.universe < 60 ? 300 : 200, 0);
        perUniverse[packet.universe]++;
    }
    EXPECT_EQ(perUniverse.size(), 20u);
    for (const auto& [universe, count] : perUniverse)
        EXPECT_EQ(count, frames) << "universe " << universe;
}

// A worker still sending when SendData stops waiting for it (held back
// here, as a loaded machine would hold it), while the caller already
// composes the next frame in its buffer: every datagram still carries the
// channels of the frame whose sequence number it has.
TEST_F(UDPOutputTest, AWorkerSendingLateSendsTheChannelsOfItsOwnFrame) {
    Receiver receiver(*peer, E131_PORT);
    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false;
    RunningOutput output(config(R"({"type": 1, "id": 1, "universeCount": 4, "startChannel": 1,
                                    "channelCount": 100, "address": "10.98.0.2", "monitor": 0})"));
    output->setSendGate([&] {
        std::unique_lock<std::mutex> lock(gateLock);
        gateOpened.wait(lock, [&] { return open; });
    });
    ASSERT_EQ(sendFrame(*output, 1), 1);
    // The next frame's channels arrive before the held worker sent the first.
    for (int channel = 0; channel < 400; ++channel)
        channels[channel] = channelValue(2, channel);
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateOpened.notify_all();
    ASSERT_EQ(sendFrame(*output, 2), 1);
    ASSERT_EQ(sendFrame(*output, 3), 1);

    std::map<int, std::vector<int>> sequences;
    for (const Datagram& datagram : receiver.collect(12)) {
        E131Packet packet = decodeE131(datagram.data);
        expectFrameOfUniverse(datagram, 1 + (packet.universe - 1) * 100, 100, 0);
        sequences[packet.universe].push_back(packet.sequence);
    }
    for (int universe = 1; universe <= 4; ++universe)
        EXPECT_EQ(sequences[universe], (std::vector<int>{ 1, 2, 3 })) << "universe " << universe;
}

TEST_F(UDPOutputTest, SendsListsLongerThanOneCallTakes) {
    Receiver receiver(*peer, E131_PORT);
    RunningOutput output(config(R"({"type": 1, "id": 1, "universeCount": 1500, "startChannel": 1,
                                    "channelCount": 2, "address": "10.98.0.2"})",
                                0));
    ASSERT_EQ(sendFrame(*output, 1), 1);
    auto got = receiver.collect(1500);
    EXPECT_EQ(got.size(), 1500u);
    std::set<int> universes;
    for (const Datagram& datagram : got)
        universes.insert(decodeE131(datagram.data).universe);
    EXPECT_EQ(universes.size(), 1500u);
    EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
}

TEST_F(UDPOutputTest, AddedDestinationsAreSentAndDoNotDisturbARunningPass) {
    Receiver receiver(*peer, E131_PORT, { "239.255.0.70" });
    RunningOutput output(config(R"({"type": 1, "id": 2, "startChannel": 1, "channelCount": 4,
                                    "address": "10.98.0.2", "monitor": 1})"));
    std::atomic<bool> adding{ true };
    std::thread passes([&] {
        while (adding)
            output->PingControllers(false);
    });
    for (int i = 0; i < 200; ++i) {
        output->addOutput(new E131OutputData(LoadJsonFromString(
            R"({"type": 1, "id": 3, "startChannel": 5, "channelCount": 4, "address": "10.98.0.3", "active": 0})")));
    }
    output->addOutput(
        new E131OutputData(LoadJsonFromString(R"({"type": 0, "id": 70, "startChannel": 9, "channelCount": 4})")));
    adding = false;
    passes.join();

    EXPECT_EQ(rangesOf(*output), (std::vector<std::pair<int, int>>{ { 0, 3 }, { 8, 11 } }));
    sendFrame(*output, 1);
    std::set<int> universes;
    for (const Datagram& datagram : receiver.collect(2))
        universes.insert(decodeE131(datagram.data).universe);
    EXPECT_EQ(universes, (std::set<int>{ 2, 70 }));
}

// A full socket buffer mid-list: what went out stays out, and the rest goes
// from the key's next socket, from the first message not sent. Datagram
// sockets of a local pair hold what they sent until the peer reads it, so a
// tiny send buffer fills after a few messages.
TEST_F(UDPOutputTest, ResumesFromTheFirstUnsentMessageOnTheNextSocket) {
    int tiny[2];
    int roomy[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, tiny), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, roomy), 0);
    int smallest = 1;
    ASSERT_EQ(setsockopt(tiny[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)), 0);

    const int total = 50;
    std::vector<std::string> payloads;
    std::vector<iovec> parts(total);
    std::vector<mmsghdr> msgs(total);
    for (int i = 0; i < total; ++i)
        payloads.push_back("message " + std::to_string(i) + std::string(200, '.'));
    for (int i = 0; i < total; ++i) {
        parts[i] = { payloads[i].data(), payloads[i].size() };
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    SendSocketInfo info;
    info.sockets = { tiny[0], roomy[0] };
    info.ownsSockets = false;
    info.currentSocket = 0;
    UDPOutput output(0, 1);
    EXPECT_EQ(output.SendMessages(0x0A620002, &info, msgs), total);

    auto receive = [](int fd) {
        std::vector<std::string> got;
        char buffer[512];
        ssize_t length;
        while ((length = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            got.emplace_back(buffer, length);
        return got;
    };
    std::vector<std::string> first = receive(tiny[1]);
    std::vector<std::string> rest = receive(roomy[1]);
    ASSERT_GT(first.size(), 0u);
    ASSERT_LT(first.size(), size_t(total)) << "the send buffer never filled";
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, payloads);
    EXPECT_EQ(countOf("sendmmsg() failed for UDP output (key: A620002   Socket: " + std::to_string(tiny[0]) +
                      "   output count: " + std::to_string(total - rest.size()) + "/50) with error: 11   " +
                      strerror(EAGAIN)),
              1)
        << LogText();
    for (int fd : { tiny[0], tiny[1], roomy[0], roomy[1] })
        close(fd);
}

// The frames of every protocol that sends runs to one address, each with a
// short last datagram or a shorter destination after it, sent with
// segmentation offload and datagram by datagram: the receivers get the same
// bytes in the same order, while the offload had the stack build one
// datagram per run instead of one per universe.
TEST_F(UDPOutputTest, OffloadedRunsArriveAsTheSameDatagramsAsPlainSends) {
    const std::string destinations = config(R"(
        {"type": 1, "id": 1, "universeCount": 70, "startChannel": 1, "channelCount": 510, "address": "10.98.0.2",
         "monitor": 0},
        {"type": 1, "id": 71, "startChannel": 35701, "channelCount": 100, "address": "10.98.0.2", "monitor": 0},
        {"type": 4, "startChannel": 40001, "channelCount": 7300, "address": "10.98.0.3", "monitor": 0},
        {"type": 3, "id": 1, "universeCount": 3, "startChannel": 50001, "channelCount": 512, "address": "10.98.0.4",
         "monitor": 0},
        {"type": 7, "id": 1, "universeCount": 2, "startChannel": 52001, "channelCount": 512, "address": "10.98.0.6",
         "monitor": 0})",
                                            0);
    // Per frame: 71 E1.31, 6 DDP, 3 Art-Net and a sync, 2 KiNet.
    const std::map<int, size_t> perFrame = { { E131_PORT, 71 }, { 4048, 6 }, { 6454, 4 }, { 6038, 2 } };
    const int frames = 2;
    struct Sent {
        std::map<int, std::vector<std::pair<std::string, std::vector<uint8_t>>>> byPort;
        long built = 0;
    };
    auto send = [&](bool offload) {
        std::map<int, std::unique_ptr<Receiver>> receivers;
        for (const auto& [port, count] : perFrame)
            receivers[port] = std::make_unique<Receiver>(*peer, port);
        RunningOutput output(destinations);
        output->setSegmentationOffload(offload);
        long before = snmpCounter("Udp:", "OutDatagrams");
        for (int frame = 1; frame <= frames; ++frame)
            EXPECT_EQ(sendFrame(*output, frame, 60000), 1);
        Sent sent;
        sent.built = snmpCounter("Udp:", "OutDatagrams") - before;
        for (const auto& [port, count] : perFrame) {
            for (const Datagram& datagram : receivers[port]->collect(count * frames))
                sent.byPort[port].emplace_back(datagram.to, datagram.data);
            EXPECT_EQ(sent.byPort[port].size(), count * frames) << "port " << port;
        }
        return sent;
    };
    Sent plain = send(false);
    Sent offloaded = send(true);
    for (const auto& [port, count] : perFrame)
        EXPECT_TRUE(offloaded.byPort[port] == plain.byPort[port]) << "port " << port;
    EXPECT_EQ(plain.built, 83 * frames);
    // E1.31: 64 + 6 universes and the short one; DDP and KiNet one run
    // each. Art-Net leaves plainly from the bridge's socket, which sends
    // without checksums and so cannot offload.
    EXPECT_EQ(offloaded.built, (3 + 1 + 4 + 1) * frames);
    EXPECT_EQ(LogText().find("refused a segmentation offload"), std::string::npos) << LogText();
    EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
}

// Changes an interface's MTU for a test and puts the usual one back.
class MtuOf {
public:
    MtuOf(const std::string& interface, int mtu) : name(interface) {
        ok = TestNetNamespace::run({ "ip", "link", "set", name, "mtu", std::to_string(mtu) });
    }
    ~MtuOf() { TestNetNamespace::run({ "ip", "link", "set", name, "mtu", "1500" }); }
    bool ok = false;

private:
    std::string name;
};

// Universes of 638 bytes on a link of 576: each plain datagram leaves in
// fragments, while the kernel refuses a segment that large. The key falls
// back to plain sends for good with one log line, and every frame still goes
// out whole, also when several workers share the key and meet the refusal
// at once.
TEST_F(UDPOutputTest, FallsBackToPlainSendsForGoodWhenTheOffloadIsRefused) {
    MtuOf small("eth0", 576);
    ASSERT_TRUE(small.ok);
    const std::string refusal = "refused a segmentation offload send";
    const int frames = 3;
    for (auto [threaded, universes] : { std::pair{ 0, 100 }, std::pair{ 1, 4200 } }) {
        SCOPED_TRACE("threaded " + std::to_string(threaded));
        size_t refusalsBefore = countContaining(refusal);
        Receiver receiver(*peer, E131_PORT);
        RunningOutput output(config(R"({"type": 1, "id": 1, "universeCount": )" + std::to_string(universes) +
                                        R"(, "startChannel": 1, "channelCount": 510, "address": "10.98.0.2",
                                            "monitor": 0})",
                                    threaded));
        for (int frame = 1; frame <= frames; ++frame) {
            ASSERT_EQ(sendFrame(*output, frame, universes * 510), 1);
            std::set<int> seen;
            for (const Datagram& datagram : receiver.collect(universes)) {
                E131Packet packet = decodeE131(datagram.data);
                ASSERT_EQ(packet.sequence, frame);
                expectFrameOfUniverse(datagram, 1 + (packet.universe - 1) * 510, 510, 0);
                seen.insert(packet.universe);
            }
            ASSERT_EQ(seen.size(), size_t(universes)) << "frame " << frame;
        }
        EXPECT_EQ(countContaining(refusal) - refusalsBefore, 1u) << LogText();
    }
    EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
}

// A destination with thousands of universes goes out from several sockets
// of its key at once: every universe once a frame, frames in order; a DDP
// frame spread the same way still ends with its push.
TEST_F(UDPOutputTest, SpreadsALongListOverSeveralSocketsAndWorkers) {
    Receiver e131(*peer, E131_PORT);
    Receiver ddp(*peer, 4048);
    const int universes = 4200;
    const int ddpPackets = 2100;
    const int ddpStart = 300001;
    RunningOutput output(config(R"(
        {"type": 1, "id": 1, "universeCount": 4200, "startChannel": 1, "channelCount": 20, "address": "10.98.0.2",
         "monitor": 0},
        {"type": 4, "startChannel": 300001, "channelCount": 3024000, "address": "10.98.0.3", "monitor": 0})"));
    std::map<int, std::vector<int>> sequences;
    std::set<int> ports;
    const int frames = 3;
    for (int frame = 1; frame <= frames; ++frame) {
        ASSERT_EQ(sendFrame(*output, frame, ddpStart - 1 + ddpPackets * 1440), 1);
        for (const Datagram& datagram : e131.collect(universes)) {
            E131Packet packet = decodeE131(datagram.data);
            expectFrameOfUniverse(datagram, 1 + (packet.universe - 1) * 20, 20, 0);
            sequences[packet.universe].push_back(packet.sequence);
            ports.insert(datagram.fromPort);
        }
        auto got = ddp.collect(ddpPackets);
        ASSERT_EQ(got.size(), size_t(ddpPackets)) << "frame " << frame;
        std::set<uint32_t> offsets;
        for (int i = 0; i < ddpPackets; ++i) {
            const std::vector<uint8_t>& data = got[i].data;
            ASSERT_EQ(data.size(), 1450u);
            // Absolute offsets: the channel number of the first payload byte.
            uint32_t offset = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
            offsets.insert(offset);
            bool push = data[0] & 0x01;
            EXPECT_EQ(push, i == ddpPackets - 1) << "frame " << frame << " datagram " << i;
            for (int at : { 10, 1449 })
                ASSERT_EQ(data[at], channelValue(frame, offset + at - 10))
                    << "frame " << frame << " offset " << offset;
        }
        EXPECT_EQ(offsets.size(), size_t(ddpPackets)) << "frame " << frame;
    }
    ASSERT_EQ(sequences.size(), size_t(universes));
    for (const auto& [universe, seen] : sequences)
        ASSERT_EQ(seen, (std::vector<int>{ 1, 2, 3 })) << "universe " << universe;
    // 4,200 datagrams leave in three parts (fewer with fewer cores), each
    // from a socket of its own (the held-back last one may come from yet another).
    EXPECT_GE(ports.size(), std::min<size_t>(3, coresOfThisThread()));
    EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
}

// Parts of a list beyond the cores the output runs on would only take turns
// and contend in the kernel: started on one core, a list that would leave in
// three parts leaves whole from one worker.
TEST_F(UDPOutputTest, SplitsALongListNoFurtherThanTheCoresItRunsOn) {
    Receiver e131(*peer, E131_PORT);
    const int universes = 4200;
    std::unique_ptr<RunningOutput> output;
    {
        OnOneCore pinned;
        output = std::make_unique<RunningOutput>(config(R"(
            {"type": 1, "id": 1, "universeCount": 4200, "startChannel": 1, "channelCount": 20,
             "address": "10.98.0.2", "monitor": 0})"));
    }
    std::map<int, int> fromPorts;
    for (int frame = 1; frame <= 2; ++frame) {
        ASSERT_EQ(sendFrame(**output, frame, universes * 20), 1);
        std::vector<Datagram> got = e131.collect(universes);
        ASSERT_EQ(got.size(), size_t(universes)) << "frame " << frame;
        for (const Datagram& datagram : got)
            fromPorts[datagram.fromPort]++;
    }
    // One worker sends the list from the key's sockets in turn, a frame from
    // each (another only when one is full), never a third of it from each.
    size_t mostFromOne = 0;
    for (const auto& [port, count] : fromPorts)
        mostFromOne = std::max(mostFromOne, size_t(count));
    EXPECT_GE(mostFromOne, size_t(universes) * 9 / 10) << fromPorts.size() << " ports";
    EXPECT_EQ(countIncompleteSends(), 0u) << LogText();
}

// Parts of one list that fail count once for their key: a bad frame is one
// error, whichever of its parts failed, with the whole list's count in its
// line, and the third bad frame in a row starts over.
TEST_F(UDPOutputTest, CountsABadFrameOnceForItsKeyWhenPartsOfItFail) {
    RunningOutput output(config(R"({"type": 1, "id": 1, "universeCount": 10240, "startChannel": 1,
                                    "channelCount": 20, "address": "10.98.0.2", "monitor": 0})"));
    SendSocketInfo* info = output->findOrCreateSocket(inet_addr("10.98.0.2"));
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->sockets.size(), 5u);
    // Sends from a socket shut for writing fail with EPIPE.
    for (int slot : { 0, 1 })
        ASSERT_EQ(shutdown(info->sockets[slot], SHUT_WR), 0);
    for (uint32_t expected : { 1u, 2u, 0u, 1u }) {
        ASSERT_EQ(sendFrame(*output, 1, 204800), 1);
        // Preparing the next frame waits for the workers still sending.
        output->PrepData(channels.data());
        EXPECT_EQ(info->errCount, expected);
    }
    EXPECT_EQ(countContaining("/10240   time:"), 4u) << LogText();
    // No refusal: a dead socket fails plain sends just the same.
    EXPECT_EQ(LogText().find("segmentation offload"), std::string::npos) << LogText();
}

// A send that delivered every datagram but took longer than a frame may is
// slow, not failed: one line says so, and the frames after it in a loaded
// stretch add none.
TEST_F(UDPOutputTest, ACompleteButSlowSendIsLoggedAsSlowOnce) {
    Receiver receiver(*peer, E131_PORT);
    RunningOutput output(config(R"({"type": 1, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 10,
                                    "address": "10.98.0.2", "monitor": 0})",
                                0));
    output->setSendGate([] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); });
    for (int frame = 1; frame <= 3; ++frame)
        ASSERT_EQ(sendFrame(*output, frame), 1);
    EXPECT_EQ(receiver.collect(6).size(), 6u);
    EXPECT_EQ(countContaining("Slow send for UDP output (key: "), 1u) << LogText();
    EXPECT_EQ(countContaining("output count: 2/2   time: "), 1u) << LogText();
    EXPECT_EQ(countContaining("sendmmsg() failed"), 0u) << LogText();
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UDPOutputMessagesTest, ClosesOnlyTheSocketsItOwns) {
    UDPOutputMessages messages;
    int owned[2] = { socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET, SOCK_DGRAM, 0) };
    int foreign = socket(AF_INET, SOCK_DGRAM, 0);
    messages.sockets[UDP_KEY_E131_MULTICAST].sockets = { owned[0], -1 };
    messages.ForceSocket(UDP_KEY_ARTNET, foreign);
    EXPECT_EQ(messages.GetSocket(UDP_KEY_ARTNET), foreign);
    // Asking for a key without sockets leaves no entry behind.
    EXPECT_EQ(messages.GetSocket(1234), -1);
    EXPECT_EQ(messages.sockets.count(1234), 0u);

    // Forcing a socket onto a key closes the sockets the key owned.
    messages.sockets[UDP_KEY_BROADCAST].sockets = { owned[1] };
    int second = socket(AF_INET, SOCK_DGRAM, 0);
    messages.ForceSocket(UDP_KEY_BROADCAST, second);
    EXPECT_FALSE(isOpen(owned[1]));
    EXPECT_TRUE(isOpen(second));

    messages.GetMessages(7).push_back(mmsghdr{});
    messages.clearMessages();
    EXPECT_EQ(messages.messages.count(7), 1u);
    EXPECT_TRUE(messages.messages[7].empty());

    messages.clearSockets();
    EXPECT_TRUE(messages.sockets.empty());
    EXPECT_FALSE(isOpen(owned[0]));
    EXPECT_TRUE(isOpen(foreign));
    EXPECT_TRUE(isOpen(second));
    close(foreign);
    close(second);
}

} // namespace
