// Tests of the network input bridge through its real sockets, inside a fresh
// network namespace: E1.31, ArtDmx and DDP packets (good, short, malformed,
// oversized) and exactly which channels each one changes; more datagrams
// than one receive batch; DDP queries logged once however many come;
// statistics and their reset; sequence-number gaps; the configuration file; poll replies;
// warnings on an unconfigured bridge and their cap; a port held elsewhere;
// multicast groups joined on an interface that gets its address after start.
// Runs from a temporary installation root (rooted_tests).

#include "e131bridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "NetworkMonitor.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"
#include "support/TestNetNamespace.h"
#include "support/TestTime.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// UDP ports, by which socketFor tells the bridge's sockets apart. Art-Net's 6454 is 0x1936, which
// the poll reply test expects as the bytes 0x36, 0x19, low byte first.
constexpr int E131 = 5568;
constexpr int DDP = 4048;
constexpr int ARTNET = 6454;

// Universes 1 to 4 of 100 channels from channel 1 (E1.31); universe 10 of
// 512 from channel 1001 (Art-Net); universe 20 inactive.
const char* const CONFIG = R"({"channelInputs": [
    {"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 1, "universeCount": 4, "startChannel": 1, "channelCount": 100, "type": 0},
        {"active": 1, "id": 10, "startChannel": 1001, "channelCount": 512, "type": 3, "address": "10.97.0.9"},
        {"active": 0, "id": 20, "startChannel": 2001, "channelCount": 10, "type": 1}]}]})";

// A byte pattern that differs per seed, never 0 so a stored byte always shows.
Bytes pattern(size_t count, int seed) {
    // Byte i is (13i + 29 seed) mod 255, plus 1, so it lies in 1 to 255. With seed 1 the run
    // starts 30, 43, 56. 13 shares no factor with 255, so a run repeats only after 255 bytes, and
    // data stored shifted by a few channels shows up as different.
    Bytes data(count);
    for (size_t i = 0; i < count; i++)
        data[i] = uint8_t((i * 13 + seed * 29) % 255 + 1);
    return data;
}

// Builds an E1.31 data packet: 126 bytes up to and including the start code at byte 125, then the
// channels. A propertyCount of 0 or more replaces the true count, so that a test can make the
// header disagree with the data.
Bytes e131Data(int universe, int sequence, const Bytes& channels, int propertyCount = -1) {
    Bytes packet(126, 0);
    packet[1] = 0x10;
    memcpy(packet.data() + 4, "ASC-E1.17", 9);
    packet[21] = 4;
    packet[40] = 0;
    packet[43] = 2; // framing vector: data
    packet[111] = uint8_t(sequence);
    packet[113] = uint8_t(universe >> 8);
    packet[114] = uint8_t(universe);
    packet[117] = 2; // DMP vector
    // The property count includes the start code, hence the 1 added: 100 channels give 101, and a
    // count of 41 stands for 40 channels.
    int properties = propertyCount >= 0 ? propertyCount : int(channels.size()) + 1;
    packet[123] = uint8_t(properties >> 8);
    packet[124] = uint8_t(properties);
    packet.insert(packet.end(), channels.begin(), channels.end());
    // Root layer flags and length: everything after the preamble.
    int rootLength = int(packet.size()) - 16;
    // The length takes 12 bits, its top four sharing a byte with the flags 0x7. For 512 channels
    // it is 638 - 16 = 622 = 0x26E, so the bytes are 0x72 and 0x6E.
    packet[16] = uint8_t(0x70 | (rootLength >> 8));
    packet[17] = uint8_t(rootLength);
    return packet;
}

// Builds a 49-byte packet of the extended kind, root vector 8 where data packets have 4. Framing
// vector 1 makes it a synchronisation packet; the tests pass 2 for a kind that the bridge counts
// as an error.
Bytes e131Sync(int framingVector = 1) {
    Bytes packet(49, 0);
    packet[1] = 0x10;
    memcpy(packet.data() + 4, "ASC-E1.17", 9);
    packet[21] = 8;
    packet[43] = uint8_t(framingVector);
    return packet;
}

// Builds an ArtDmx packet: an 18-byte header, then the channels. A lengthField of 0 or more is
// written in place of the true channel count.
Bytes artDmx(int universe, int sequence, const Bytes& channels, int lengthField = -1) {
    Bytes packet{ 'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14, uint8_t(sequence), 0 };
    int length = lengthField >= 0 ? lengthField : int(channels.size());
    // The two fields differ in byte order: the universe goes low byte first, the length high byte
    // first. Universe 10 with 512 channels gives 10, 0, 2, 0.
    packet.push_back(uint8_t(universe));
    packet.push_back(uint8_t(universe >> 8));
    packet.push_back(uint8_t(length >> 8));
    packet.push_back(uint8_t(length));
    packet.insert(packet.end(), channels.begin(), channels.end());
    return packet;
}

// Builds an Art-Net packet that is only a header with the given opcode, low byte first, filled
// with zeros to `size`. The 12 bytes listed here set the least useful size, as a smaller one would
// cut into the version field.
Bytes artNet(int opcode, size_t size = 14) {
    Bytes packet{ 'A', 'r', 't', '-', 'N', 'e', 't', 0, uint8_t(opcode), uint8_t(opcode >> 8), 0, 14 };
    packet.resize(size, 0);
    return packet;
}

// Builds a DDP packet with a 10-byte header, or 14 bytes when flag 0x10 adds a time code. The
// offset is a 0-based channel. In the flags, 0x40 is the protocol version, 0x01 push and 0x02 a
// query. Id 1 addresses channel data, and sequence 0 means unnumbered, so packets made with the
// defaults cause no gap errors.
Bytes ddp(uint32_t offset, const Bytes& channels, uint8_t flags = 0x40, int lengthField = -1, int id = 1,
          int sequence = 0) {
    Bytes packet{ flags, uint8_t(sequence), 1, uint8_t(id) };
    // High byte first: offset 6000 = 0x1770 becomes 0, 0, 0x17, 0x70.
    for (int shift : { 24, 16, 8, 0 })
        packet.push_back(uint8_t(offset >> shift));
    int length = lengthField >= 0 ? lengthField : int(channels.size());
    packet.push_back(uint8_t(length >> 8));
    packet.push_back(uint8_t(length));
    // The filler is not zero, so that a reader which took the time code for channel data would
    // store 238 and fail the comparison.
    if (flags & 0x10)
        packet.insert(packet.end(), 4, 0xEE); // time code
    packet.insert(packet.end(), channels.begin(), channels.end());
    return packet;
}

// Takes the packet by value, so the caller's bytes stay as they were. `at` must lie inside the
// packet, as the index is not checked.
Bytes corrupt(Bytes packet, size_t at, uint8_t value) {
    packet[at] = value;
    return packet;
}

// Shortens a packet but leaves its length fields alone, so they then promise more than the
// datagram holds. A `length` above the packet's size would pad it with zeros instead.
Bytes cut(Bytes packet, size_t length) {
    packet.resize(length);
    return packet;
}

// A row of the statistics by its "id" text; null when absent.
// The statistics rows (kept in a value: a loop over a member of the returned
// temporary would outlive it).
Json::Value statisticsRows() {
    return GetE131UniverseBytesReceived()["universes"];
}

// Compares ids as text because universe rows carry a number and the other rows a name: "1" finds
// universe 1, "Ignored" the row of that name. A universe that is not configured gives a null
// value.
Json::Value statisticsRow(const std::string& id) {
    for (const Json::Value& row : statisticsRows()) {
        if (row["id"].asString() == id)
            return row;
    }
    return Json::Value();
}

// Counters arrive as text. An absent row or a "-" reads as 0, so a test can take a difference
// across the packet that first makes a row appear.
int counter(const std::string& id, const char* field) {
    Json::Value row = statisticsRow(id);
    return row.isNull() || row[field].asString() == "-" ? 0 : std::stoi(row[field].asString());
}

// The multicast groups the kernel holds on `device` for this namespace, each
// with its number of users.
std::map<std::string, int> groupsOn(const std::string& device) {
    // The file has one unindented line for an interface, with its index and name, followed by
    // tab-indented lines for its groups. inDevice remembers whose groups are being read. The path
    // names the calling thread, because a network namespace belongs to a thread and not to the
    // whole process.
    std::map<std::string, int> groups;
    std::ifstream igmp("/proc/thread-self/net/igmp");
    bool inDevice = false;
    for (std::string line; std::getline(igmp, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (line.empty() || line[0] != '\t') {
            std::string name;
            words >> name;
            inDevice = name == device;
        } else if (inDevice) {
            int users = 0;
            words >> users;
            in_addr group{ in_addr_t(std::stoul(first, nullptr, 16)) };
            groups[inet_ntoa(group)] = users;
        }
    }
    return groups;
}

// One packet with all the effects it may have, checked by expectCases. The cases of a list share
// one running bridge, so the frame and the sequence numbers carry over from one to the next and
// their order matters.
struct PacketCase {
    const char* name;
    Bytes packet;
    int first;      // 0-based channel of the stored bytes
    Bytes expected; // stored bytes; empty when nothing may change
    // What the socket's callback returns: true when the packet asks for a frame to go out now, as
    // a sync or a DDP push does.
    bool result;
    int errors;     // added to the protocol's error count
    int ignored;    // added to the ignored-packet count
};

// Fixture that runs the real bridge and plays the part of the output loop: start() fills
// `callbacks`, deliver() sends datagrams to a bridge socket and calls its callback by hand, and
// composed() builds the frame in which stored data becomes visible. The statistics, warnings,
// settings and log level belong to the process, so tests have to reset them or measure
// differences.
class BridgeTest : public NetNamespaceTest<LoggedTest> {
protected:
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        // A skip in the base class only returns from its own SetUp, so it is checked here too.
        // TearDown makes the same check, as nothing was set that it could put back.
        if (IsSkipped())
            return;
        savedLevel = LOG_E131BRIDGE.level;
        LOG_E131BRIDGE.level = LOG_LEVEL_DEBUG;
        // Put back afterwards: other tests of the program take the host name
        // the installation root gives.
        savedHostName = getSetting("HostName");
        // start() writes its file into this directory, and an ofstream does not create missing
        // directories.
        fs::create_directories(getNRPMediaDir("/config"));
        // The bridge and composed() work on this global, so it has to exist before start() runs.
        sequence = new Sequence();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            // The bridge and the output thread stop before the sequence is deleted below, so that
            // neither is left working on freed memory.
            Bridge_Shutdown();
            StopChannelOutputThread();
            for (int fd : senders)
                close(fd);
            delete sequence;
            sequence = nullptr;
            fs::remove(configPath());
            SetSetting("DisableFakeNetworkBridges", "");
            SetSetting("HostName", savedHostName);
            // Warnings outlive the bridge, and UnconfiguredBridgeWarnsOncePerSenderUpToACap
            // compares the whole list, so none may be left for a later test.
            for (const std::string& warning : WarningHolder::GetWarnings())
                WarningHolder::RemoveWarning(warning);
            LOG_E131BRIDGE.level = savedLevel;
            // The bridge answers and joins groups on every interface.
            TestNetNamespace::removeAddedLinks();
        }
        // The base class goes last, as the steps above still need the namespace and the log it set
        // up. It runs for a skipped test as well.
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    static std::string configPath() { return getNRPMediaDir("/config/ci-universes.json"); }

    // Starts the bridge on `config` (none: no file). The output thread it
    // starts is stopped so the test composes frames itself.
    void start(const char* config = CONFIG) {
        // The stream is a temporary that closes at the end of its statement, so the file is
        // complete before the bridge reads it. A null `config` removes the file, which is not the
        // same case as an empty one.
        if (config)
            std::ofstream(configPath()) << config;
        else
            fs::remove(configPath());
        Bridge_Initialize(callbacks);
        StopChannelOutputThread();
        // The counters last for the process, so a test starts them from zero here. The "Ignored"
        // and "E1.31 Sync" rows survive this call, which is why tests compare those as
        // differences.
        ResetBytesReceived();
    }

    // The bridge's socket on `port`, -1 when it has none in the map.
    int socketFor(int port) {
        // The map is keyed by descriptor and says nothing about protocols, so each descriptor is
        // asked for the local port it is bound to.
        for (const auto& [fd, callback] : callbacks) {
            sockaddr_in address{};
            socklen_t length = sizeof(address);
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                ntohs(address.sin_port) == port)
                return fd;
        }
        return -1;
    }

    // A sending socket bound to `from` (any 127/8 address).
    int sender(const std::string& from = "127.0.0.1") {
        // The port stays 0, so the kernel picks a free one, and several senders can exist side by
        // side. Binding to different 127/8 addresses makes them look like different hosts to the
        // bridge.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &address.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // TearDown closes it, so callers must not. The first entry is also the socket deliver()
        // uses by default.
        senders.push_back(fd);
        return fd;
    }

    // Sends the datagrams to the bridge's `port` and runs its callback once;
    // the callback's result.
    bool deliver(int port, const std::vector<Bytes>& packets, int from = -1) {
        int fd = socketFor(port);
        EXPECT_GE(fd, 0) << "no bridge socket on port " << port;
        // gtest's ASSERT macros need a function returning void, so the failure is recorded by the
        // EXPECT above and the return is written out. Going on would let callbacks[fd] insert an
        // empty function and call it.
        if (fd < 0)
            return false;
        // Reusing one socket keeps the source address the same from call to call, which matters
        // where the bridge warns once per sender.
        if (from < 0)
            from = senders.empty() ? sender() : senders.front();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const Bytes& packet : packets) {
            // All datagrams are sent before the callback runs, so they wait together in the
            // bridge's socket and one call has to deal with them all.
            EXPECT_EQ(sendto(from, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      ssize_t(packet.size()));
        }
        return callbacks[fd](fd);
    }

    // The channel buffer after composing a frame with the bridge data held.
    const uint8_t* composed() {
        // Stored data shows only after a composition. The pointer leads into the sequence's own
        // buffer, so anything needed after the next composition has to be copied first, as
        // expectStored does.
        sequence->ProcessSequenceData(0, 0);
        return reinterpret_cast<const uint8_t*>(sequence->channelData());
    }

    // Delivers one packet and checks that the frame changed in exactly
    // [first, first + expected.size()) to `expected`, and the result.
    void expectStored(int port, const Bytes& packet, int first, const Bytes& expected, bool result,
                      const std::string& name) {
        SCOPED_TRACE(name);
        const uint8_t* frame = composed();
        // The wanted frame is the one from before the packet with `expected` laid over it, so data
        // left by earlier packets must survive. With 40 bytes expected at 200, channels 240 to 299
        // have to keep what they held. An empty `expected` demands that nothing changes.
        Bytes wanted(frame, frame + NRPD_MAX_CHANNELS);
        std::copy(expected.begin(), expected.end(), wanted.begin() + first);
        EXPECT_EQ(deliver(port, { packet }), result);
        frame = composed();
        if (memcmp(frame, wanted.data(), wanted.size()) != 0) {
            size_t channel = 0;
            // The loop needs no bound, as memcmp has just found a difference. The number reported
            // is 0-based.
            while (frame[channel] == wanted[channel])
                channel++;
            ADD_FAILURE() << "channel " << channel << " is " << int(frame[channel]) << ", wanted "
                          << int(wanted[channel]);
        }
    }

    // Each case through expectStored, with what it adds to the protocol's
    // error row (`errorRow`) and to the ignored-packet row.
    void expectCases(int port, const std::vector<PacketCase>& cases, const std::string& errorRow) {
        // Differences are checked, not totals, as the rows add up over the list and "Ignored" also
        // holds what earlier tests sent.
        for (const PacketCase& test : cases) {
            int errors = counter(errorRow, "errors");
            int ignored = counter("Ignored", "packetsReceived");
            expectStored(port, test.packet, test.first, test.expected, test.result, test.name);
            EXPECT_EQ(counter(errorRow, "errors") - errors, test.errors) << test.name;
            EXPECT_EQ(counter("Ignored", "packetsReceived") - ignored, test.ignored) << test.name;
        }
    }

    // Socket descriptor to the function that reads it, filled in by Bridge_Initialize. The bridge
    // owns these sockets; the test only looks them up.
    std::map<int, std::function<bool(int)>> callbacks;
    std::vector<int> senders;
    int savedLevel = 0;
    std::string savedHostName;
};

// The four universes start at offsets 0, 100, 200 and 300, so a packet that stored too much would
// spill into its neighbour's channels and fail the comparison of the whole frame.
TEST_F(BridgeTest, E131PacketsStoreOnlyWhatTheyHoldAndCountTheRest) {
    start();
    Bytes fits = pattern(100, 1);
    Bytes wide = pattern(512, 2);
    Bytes partial = pattern(100, 3);
    Bytes cutShort = pattern(100, 4);
    // Rejected packets for universe 1 all carry number 3, which stays free for the good packet at
    // the end. The oversized one has an ordinary count of 101, so only its 126 + 1600 = 1726 bytes
    // set it apart.
    std::vector<PacketCase> cases = {
        { "good", e131Data(1, 1, fits), 0, fits, false, 0, 0 },
        { "more channels than configured", e131Data(2, 1, wide), 100, Bytes(wide.begin(), wide.begin() + 100), false,
          0, 0 },
        { "property count below the data", e131Data(3, 1, partial, 41), 200, Bytes(partial.begin(),
                                                                                   partial.begin() + 40),
          false, 0, 0 },
        { "datagram shorter than its property count", cut(e131Data(4, 1, cutShort), 126 + 30), 300,
          Bytes(cutShort.begin(), cutShort.begin() + 30), false, 0, 0 },
        { "zero channels", e131Data(1, 2, {}), 0, {}, false, 0, 0 },
        { "short data packet", cut(e131Data(1, 3, pattern(100, 5)), 125), 0, {}, false, 1, 0 },
        { "wrong identifier", corrupt(e131Data(1, 3, pattern(100, 6)), 6, 'X'), 0, {}, false, 1, 0 },
        { "tiny", Bytes(10, 0x10), 0, {}, false, 1, 0 },
        { "non-zero start code", corrupt(e131Data(1, 3, pattern(100, 7)), 125, 0xDD), 0, {}, false, 1, 0 },
        { "unknown root vector", corrupt(e131Data(1, 3, pattern(100, 8)), 21, 9), 0, {}, false, 1, 0 },
        { "oversized datagram", e131Data(1, 3, pattern(1600, 9), 101), 0, {}, false, 1, 0 },
        { "unconfigured universe", e131Data(7, 1, pattern(100, 10)), 0, {}, false, 0, 1 },
        { "synchronisation", e131Sync(), 0, {}, true, 0, 0 },
        { "unknown extended packet", e131Sync(2), 0, {}, false, 1, 0 },
        { "short extended packet", cut(e131Sync(), 40), 0, {}, false, 1, 0 },
    };
    expectCases(E131, cases, "E1.31 Errors");
    // The good packet and the one with zero channels: an empty packet counts as received but adds
    // no bytes. The rejected ones went to "E1.31 Errors" and not to this row.
    EXPECT_EQ(counter("1", "packetsReceived"), 2);
    EXPECT_EQ(counter("1", "bytesReceived"), 100);
    // Stored bytes are counted, not sent ones: 100 of the 512 here, then 40 of 100 and 30 of 100
    // for universes 3 and 4.
    EXPECT_EQ(counter("2", "bytesReceived"), 100);
    EXPECT_EQ(counter("3", "bytesReceived"), 40);
    EXPECT_EQ(counter("4", "bytesReceived"), 30);
    std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Received e1.31 data packet for unconfigured universe 7"), log.end());

    // Ignored E1.31 bytes are the root layer's length, not the channels:
    // 622 for a full universe, 210 for 100 channels.
    int ignoredBytes = counter("Ignored", "bytesReceived");
    deliver(E131, { e131Data(8, 1, pattern(512, 11)), e131Data(9, 1, pattern(100, 12)) });
    EXPECT_EQ(counter("Ignored", "bytesReceived") - ignoredBytes, 622 + 210);
    // Read before the packet is sent, so the time measured from here can only be longer than the
    // one the bridge reports.
    int64_t before = GetTimeMS();
    deliver(E131, { e131Data(1, 3, fits) });
    EXPECT_TRUE(HasBridgeData());
    // Counted from this packet: no longer ago than it was delivered.
    double since = GetSecondsFromInputPacket();
    EXPECT_GE(since, 0.0);
    EXPECT_LE(since, double(GetTimeMS() - before) / 1000.0);
}

// Universe 10 starts at channel 1001, so its data lands at offset 1000. Another protocol version
// and an opcode without a handler are passed over in silence, counted neither as errors nor as
// ignored.
TEST_F(BridgeTest, ArtNetPacketsStoreOnlyWhatTheyHoldAndCountTheRest) {
    start();
    Bytes wide = pattern(600, 1);
    Bytes partial = pattern(100, 2);
    // The second packet claims 512 channels but brings 100, so offsets 1100 to 1511 must keep the
    // first packet's data. The short one has 17 bytes, one less than the header.
    std::vector<PacketCase> cases = {
        { "600 channels for 512", artDmx(10, 1, wide), 1000, Bytes(wide.begin(), wide.begin() + 512), false, 0, 0 },
        { "length field past the datagram", artDmx(10, 2, partial, 512), 1000, partial, false, 0, 0 },
        { "short ArtDmx", cut(artDmx(10, 3, pattern(20, 3)), 17), 0, {}, false, 1, 0 },
        { "wrong identifier", corrupt(artDmx(10, 3, pattern(20, 4)), 2, 'X'), 0, {}, false, 1, 0 },
        { "other protocol version", corrupt(artDmx(10, 3, pattern(20, 5)), 11, 13), 0, {}, false, 0, 0 },
        { "tiny", Bytes{ 'A', 'r', 't' }, 0, {}, false, 1, 0 },
        { "oversized datagram", artDmx(10, 3, pattern(1600, 6), 512), 0, {}, false, 1, 0 },
        { "unconfigured universe", artDmx(11, 1, pattern(20, 7)), 0, {}, false, 0, 1 },
        { "opcode without handler", artNet(0x2100, 239), 0, {}, false, 0, 0 },
        { "ArtSync", artNet(0x5200), 0, {}, true, 0, 0 },
    };
    expectCases(ARTNET, cases, "Art-Net Errors");
    EXPECT_EQ(counter("10", "packetsReceived"), 2);
    // 512 bytes from the first packet and the 100 that the second really held.
    EXPECT_EQ(counter("10", "bytesReceived"), 612);
}

// DDP addresses the channel buffer directly, without a configured universe, so offset and length
// both have to be held against the buffer's end.
TEST_F(BridgeTest, DdpPacketsStayInsideTheBufferAndTheDatagram) {
    start();
    constexpr uint32_t END = NRPD_MAX_CHANNELS;
    Bytes good = pattern(300, 1);
    Bytes timed = pattern(50, 2);
    Bytes partial = pattern(50, 3);
    Bytes tail = pattern(100, 4);
    // A run that is partly good is stored as far as it goes and still counts an error: 10 of 100
    // bytes fit at END - 10. Offset 0xFFFFFFF0 would be -16 as a signed 32-bit number, and must
    // not pass as a place before the end. The short headers have 9 and 12 bytes where 10 and 14
    // are needed.
    std::vector<PacketCase> cases = {
        { "good", ddp(0, good), 0, good, false, 0, 0 },
        { "no push flag", ddp(6000, pattern(10, 5), 0x40), 6000, pattern(10, 5), false, 0, 0 },
        { "push flag set", ddp(6000, pattern(10, 6), 0x40 | 0x01), 6000, pattern(10, 6), true, 0, 0 },
        { "time code moves the data to byte 14", ddp(7000, timed, 0x40 | 0x10), 7000, timed, false, 0, 0 },
        { "length field past the datagram", ddp(8000, partial, 0x40, 300), 8000, partial, false, 1, 0 },
        { "run past the channel buffer", ddp(END - 10, tail), int(END - 10), Bytes(tail.begin(), tail.begin() + 10),
          false, 1, 0 },
        { "offset past the channel buffer", ddp(END, pattern(10, 7)), 0, {}, false, 1, 0 },
        { "offset far past the channel buffer", ddp(0xFFFFFFF0, pattern(10, 8)), 0, {}, false, 1, 0 },
        { "short header", cut(ddp(9000, pattern(10, 9)), 9), 0, {}, false, 1, 0 },
        { "short time-code header", cut(ddp(9000, {}, 0x40 | 0x10), 12), 0, {}, false, 1, 0 },
        { "oversized datagram", ddp(9000, pattern(1600, 10)), 0, {}, false, 1, 0 },
        { "push without data", ddp(9000, {}, 0x40 | 0x01), 0, {}, true, 0, 0 },
    };
    // The "DDP" row holds both the traffic and the errors of the protocol. The packets are
    // unnumbered, so no sequence gap adds to these errors.
    expectCases(DDP, cases, "DDP");
    Json::Value row = statisticsRow("DDP");
    // The channel span outlives the counters' reset, for the life of the
    // process: the packets above reach both of its ends themselves, so what
    // earlier tests sent lies inside it.
    EXPECT_EQ(row["startChannel"].asString(), "1-" + std::to_string(END));
    // Seven packets count as received: the four good ones, the two cut to what fits, and the push
    // without data, which adds no bytes.
    EXPECT_EQ(row["packetsReceived"].asString(), "7");
    EXPECT_EQ(row["bytesReceived"].asString(), std::to_string(300 + 10 + 10 + 50 + 50 + 10));
}

TEST_F(BridgeTest, OneCallbackReadsEveryBatchWaiting) {
    start();
    // 130 datagrams fill two receive batches and part of a third; the sync
    // in the third must still make the callback ask for a frame.
    std::vector<Bytes> packets;
    // The universes take turns and i / 4 + 1 numbers each one without gaps, so the error counts
    // below must stay 0. Packet 128 is universe 1, number 33; universe 1 gets 33 packets and the
    // others 32, which makes 129.
    for (int i = 0; i < 129; i++)
        packets.push_back(e131Data(1 + i % 4, i / 4 + 1, pattern(100, i)));
    packets.push_back(e131Sync());
    int syncs = counter("E1.31 Sync", "packetsReceived");
    // Only the sync asks for a frame, and it is sent last, so true shows that the callback got to
    // the end of the queue and kept the answer.
    EXPECT_TRUE(deliver(E131, packets));
    int stored = 0;
    for (int universe = 1; universe <= 4; universe++) {
        stored += counter(std::to_string(universe), "packetsReceived");
        EXPECT_EQ(counter(std::to_string(universe), "errors"), 0) << universe;
    }
    EXPECT_EQ(stored, 129);
    EXPECT_EQ(counter("E1.31 Sync", "packetsReceived") - syncs, 1);
    // The last packet of universe 1 (the 129th) is what the frame holds.
    EXPECT_EQ(composed()[0], pattern(100, 128)[0]);
    uint8_t byte;
    // With MSG_DONTWAIT an empty queue gives -1 at once instead of blocking the test.
    EXPECT_LT(recv(socketFor(E131), &byte, 1, MSG_DONTWAIT), 0) << "nothing is left waiting";
}

TEST_F(BridgeTest, DdpQueriesLogTheirKindAndStoreNothing) {
    start();
    // Flags 0x42 are the version bit and the query bit. The packet still carries ten data bytes,
    // so a bridge that took it for data would change the frame.
    Bytes status = ddp(0, pattern(10, 1), 0x42, -1, 251);
    testing::internal::CaptureStdout();
    expectStored(DDP, status, 0, {}, false, "status query");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "queries never go to standard output";
    std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Query status packet: 251"), log.end());
    // A query is not counted as a packet either: the row appears only once there is DDP traffic to
    // show.
    EXPECT_TRUE(statisticsRow("DDP").isNull());

    // A flood of them is logged once, then held back.
    std::vector<Bytes> flood(200, status);
    for (int round = 0; round < 5; round++)
        deliver(DDP, flood);
    log = LogMessages();
    // The one line comes from the first query above, so the 1000 packets of the flood added none.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Query status packet: 251"), 1);
}

// A number is compared with the one before it in the same universe. Passing from 255 to 1 is
// accepted like 255 to 0, a repeated number is an error, and a jump is one error whatever its
// size: after 201, 10 counts once and 11 follows on from there.
TEST_F(BridgeTest, SequenceGapsAreCountedAcrossTheWrap) {
    start();
    struct Case {
        std::vector<int> sequence;
        int errors;
    } cases[] = {
        { { 254, 255, 0 }, 0 }, { { 255, 1 }, 0 }, { { 5, 7 }, 1 }, { { 9, 9 }, 1 }, { { 200, 201, 10, 11 }, 1 },
    };
    for (const Case& test : cases) {
        // The reset also forgets the last number of a universe: without that, the second case's
        // 255 after the first case's 0 would count as a gap.
        ResetBytesReceived();
        for (int number : test.sequence) {
            deliver(E131, { e131Data(1, number, pattern(10, number)) });
            deliver(ARTNET, { artDmx(10, number, pattern(10, number)) });
        }
        EXPECT_EQ(counter("1", "errors"), test.errors) << test.sequence.front();
        EXPECT_EQ(counter("10", "errors"), test.errors) << test.sequence.front();
    }

    // DDP numbers run 1 to 15; 0 means unnumbered and is never checked.
    // The last number lives on for the process, past the counters' reset:
    // the run starts after a 13 of its own, whatever earlier tests sent.
    deliver(DDP, { ddp(0, pattern(4, 1), 0x40, -1, 1, 13) });
    // Comes after the 13, so a gap between that number and an earlier test's last one is wiped
    // from the count.
    ResetBytesReceived();
    // 14, 15, 1 wraps without an error. The 0 is not checked and does not replace the 1, so 2
    // still follows on, and only 4 after 2 is a gap.
    for (int number : { 14, 15, 1, 0, 2, 4 })
        deliver(DDP, { ddp(0, pattern(4, 1), 0x40, -1, 1, number) });
    EXPECT_EQ(counter("DDP", "errors"), 1);
}

TEST_F(BridgeTest, StatisticsListEveryUniverseAndResetKeepsIgnoredAndSync) {
    start();
    std::vector<std::pair<int, int>> universes;
    // Universe rows have a number as their id and the others a text, which is how they are told
    // apart here.
    for (const Json::Value& row : statisticsRows()) {
        if (row["id"].isInt()) {
            universes.emplace_back(row["id"].asInt(), row["startChannel"].asInt());
            for (const char* field : { "bytesReceived", "packetsReceived", "errors" })
                EXPECT_EQ(row[field], "0");
        }
    }
    // The group of four becomes four rows, each starting 100 channels after the last. Universe 20
    // is missing because it is inactive.
    EXPECT_EQ(universes,
              (std::vector<std::pair<int, int>>{ { 1, 1 }, { 2, 101 }, { 3, 201 }, { 4, 301 }, { 10, 1001 } }));

    // One packet for each row to come: stored, unconfigured universe, sync, and a sync cut short
    // that counts as an error.
    deliver(E131, { e131Data(1, 1, pattern(100, 1)), e131Data(9, 1, pattern(100, 1)), e131Sync(),
                    cut(e131Sync(), 30) });
    deliver(DDP, { ddp(0, pattern(20, 1)) });
    int ignored = counter("Ignored", "packetsReceived");
    int syncs = counter("E1.31 Sync", "packetsReceived");
    std::vector<std::string> order;
    for (const Json::Value& row : statisticsRows())
        order.push_back(row["id"].asString());
    EXPECT_EQ(order, (std::vector<std::string>{ "DDP", "1", "2", "3", "4", "10", "E1.31 Errors", "Ignored",
                                                "E1.31 Sync" }));

    // The reset sets universe rows to zero but keeps them listed, while the "DDP" and "E1.31
    // Errors" rows go away until something new is counted.
    ResetBytesReceived();
    EXPECT_EQ(counter("1", "packetsReceived"), 0);
    EXPECT_TRUE(statisticsRow("DDP").isNull());
    EXPECT_TRUE(statisticsRow("E1.31 Errors").isNull());
    EXPECT_EQ(counter("Ignored", "packetsReceived"), ignored);
    EXPECT_EQ(counter("E1.31 Sync", "packetsReceived"), syncs);
}

TEST_F(BridgeTest, ConfigurationGroupsExpandAndBadEntriesAreLeftOut) {
    // Numbers given as text ("1", "30") are accepted, and an over-long address does not cost the
    // group its place. Left out are the list of another type, the disabled list, type 4, the
    // "yes", the object as start channel, and the run from 8388600, which is dropped whole and not
    // shortened.
    start(R"({"channelInputs": [
        {"type": "other", "enabled": 1, "universes": [{"active": 1, "id": 90, "startChannel": 1, "channelCount": 5}]},
        {"type": "universes", "enabled": 0,
         "universes": [{"active": 1, "id": 91, "startChannel": 1, "channelCount": 5}]},
        {"type": "universes", "enabled": "1", "timeout": 2000, "universes": [
            {"active": 1, "id": "30", "universeCount": 3, "startChannel": 11, "channelCount": 20, "type": 1,
             "address": "a-host-name-longer-than-fifteen"},
            {"active": 1, "id": 40, "startChannel": 1, "channelCount": 5, "type": 4},
            {"active": 1, "id": 65535, "universeCount": 2, "startChannel": 1, "channelCount": 5},
            {"active": 1, "id": 50, "startChannel": 8388600, "channelCount": 20},
            {"active": "yes", "id": 60, "startChannel": 1, "channelCount": 5},
            {"active": 1, "id": 61, "startChannel": {"x": 1}, "channelCount": 5}]}]})");
    std::vector<std::pair<int, int>> universes;
    for (const Json::Value& row : statisticsRows()) {
        if (row["id"].isInt())
            universes.emplace_back(row["id"].asInt(), row["startChannel"].asInt());
    }
    // The three universes of 20 channels start at 11, 31 and 51. Of the two from 65535 only the
    // first remains, as 65536 is no universe number.
    EXPECT_EQ(universes, (std::vector<std::pair<int, int>>{ { 30, 11 }, { 31, 31 }, { 32, 51 }, { 65535, 1 } }));

    // "timeout" 2000: data stored now is in frames composed within 2 s, and
    // a composition after that drops it.
    auto sent = std::chrono::steady_clock::now();
    deliver(E131, { e131Data(31, 1, pattern(20, 1)) });
    EXPECT_EQ(composed()[30], pattern(20, 1)[0]);
    // Expired data is dropped by a composition, so each attempt has to compose a frame before it
    // looks.
    ASSERT_TRUE(eventually([this] {
        composed();
        return sequence->hasBridgeData() == 0;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2000));
}

TEST_F(BridgeTest, WrongTypesAndHugeCountsCostOnlyTheirEntryAndOneLogLine) {
    // Group 3 asks for 100000 channels times 2147483647, far more than an int holds, so the bound
    // on the count has to be worked out without that product overflowing. The last good group, id
    // 2000, shows that the bad entries before it did not end the list.
    start(R"({"channelInputs": [
        {"type": "universes", "enabled": 1, "universes": [
            {"active": 1, "id": 1, "startChannel": 1, "channelCount": 5, "type": 1, "address": {}},
            {"active": 1, "id": 2, "startChannel": 1, "channelCount": 5, "type": [0]},
            {"active": 1, "id": 3, "universeCount": 2147483647, "startChannel": 1, "channelCount": 100000},
            {"active": 1, "id": 65000, "universeCount": 2147483647, "startChannel": 1, "channelCount": 1},
            {"active": 1, "id": 4, "universeCount": "many", "startChannel": 1, "channelCount": 5},
            {"active": 1, "id": 5, "universeCount": 4000000000, "startChannel": 1, "channelCount": 5},
            "not a group",
            {"active": 1, "id": 8},
            {"active": 1, "id": 2000, "startChannel": 2, "channelCount": 5}]},
        {"type": "universes", "enabled": 1, "universes": {"active": 1, "id": 6, "channelCount": 5}},
        {"type": {"x": 1}, "enabled": 1, "universes": [{"active": 1, "id": 7, "startChannel": 1,
                                                         "channelCount": 5}]}]})");
    std::vector<int> universes;
    for (const Json::Value& row : statisticsRows()) {
        if (row["id"].isInt())
            universes.push_back(row["id"].asInt());
    }
    // Group 3 holds as many universes as the channel buffer takes, group 4 as
    // many as there are universe numbers.
    std::vector<int> expected;
    // 83 universes of 100000 channels take 8300000 channels, ids 3 to 85, and an 84th would not
    // fit. The second group stops at 65535 after 536 universes.
    for (int id = 3; id < 3 + 83; id++)
        expected.push_back(id);
    for (int id = 65000; id < 65536; id++)
        expected.push_back(id);
    expected.push_back(2000);
    // Rows keep the order of the configuration and are not sorted: 2000 comes after 65535.
    EXPECT_EQ(universes, expected);

    const std::string log = LogText();
    const std::string path = configPath();
    const std::string group = path + ": channel input 1 universe group ";
    // Inputs and groups are numbered from 1 in these messages, and bad entries keep their number:
    // the plain text is group 7. The quoted object shows its keys in alphabetical order, as
    // jsoncpp stores them, not in the order of the file.
    for (const std::string& line : {
             group + "1 \"address\" is {}, not a text; skipping it",
             group + "2 \"type\" is [0], not a whole number; skipping it",
             group + "5 \"universeCount\" is \"many\", not a whole number; skipping it",
             group + "6 \"universeCount\" is 4000000000, outside 1 to 2147483647; skipping it",
             group + "7 is \"not a group\", not a JSON object; skipping it",
             std::string("Input universe 8 has no start channel or no channel count; skipped"),
             path + ": channel input 2 \"universes\" is {\"active\":1,\"channelCount\":5,\"id\":6}, not an "
                    "array; skipping it",
             path + ": channel input 3 \"type\" is {\"x\":1}, not a text; skipping it",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // One line for each bounded group, however many universes it asked for.
    size_t boundLines = 0;
    // Counts the lines through a phrase both of them contain; the search resumes one character
    // after each find.
    for (size_t at = log.find("universes of "); at != std::string::npos; at = log.find("universes of ", at + 1))
        boundLines++;
    EXPECT_EQ(boundLines, 2u) << log;
}

TEST_F(BridgeTest, PollGetsOneReplyPerInterfaceWithBoundedNames) {
    // The interface and the host name are set up before start(), so the bridge finds them when it
    // starts.
    ASSERT_TRUE(TestNetNamespace::addVethPair("bt0", { "10.97.5.1/24" }, "bt1", {}));
    // 80 characters, more than either name field takes. The distinct beginning shows that the
    // names are cut at the end and not at the front.
    std::string host(80, 'h');
    host.replace(0, 10, "long-name-");
    SetSetting("HostName", host);
    start();
    int artnet = socketFor(ARTNET);
    ASSERT_GE(artnet, 0);
    EXPECT_FALSE(deliver(ARTNET, { artNet(0x2000) }));
    // A broadcast also comes back to the socket that sent it; the bridge
    // itself ignores its own, so the test reads it there.
    std::vector<Bytes> replies;
    uint8_t buffer[2000];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    // Reads until the queue is empty, keeping only datagrams of 240 bytes, the size of a poll
    // reply. Emptying it also matters for the last check of this test, which expects nothing to be
    // waiting.
    for (ssize_t got; (got = recvfrom(artnet, buffer, sizeof(buffer), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length)) > 0;) {
        if (got == 240)
            replies.emplace_back(buffer, buffer + got);
    }
    ASSERT_EQ(replies.size(), 1u) << "lo is never answered on, bt1 has no address";
    const Bytes& reply = replies[0];
    EXPECT_EQ(ntohs(from.sin_port), ARTNET);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10), (Bytes{ 'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x21 }));
    // The interface's own address, then port 6454 with its low byte first.
    EXPECT_EQ(Bytes(reply.begin() + 10, reply.begin() + 16), (Bytes{ 10, 97, 5, 1, 0x36, 0x19 }));
    // The short name fills all 18 bytes of its field, with no zero at its end, so it must not be
    // read as a C string.
    EXPECT_EQ(std::string(reply.begin() + 26, reply.begin() + 44), host.substr(0, 18));
    // The long name has 64 bytes: 63 characters and the closing zero at byte 107.
    EXPECT_EQ(std::string(reply.begin() + 44, reply.begin() + 107), host.substr(0, 63));
    EXPECT_EQ(reply[107], 0);
    EXPECT_TRUE(std::all_of(reply.begin() + 108, reply.begin() + 172, [](uint8_t b) { return b == 0; }));
    // Four ports, high byte of the count first, then one type byte for each.
    EXPECT_EQ(Bytes(reply.begin() + 172, reply.begin() + 178), (Bytes{ 0x00, 0x04, 0xC0, 0xC0, 0xC0, 0xC0 }));
    EXPECT_TRUE(std::all_of(reply.begin() + 178, reply.end(), [](uint8_t b) { return b == 0; }));

    // Another node's poll reply is not answered.
    EXPECT_FALSE(deliver(ARTNET, { artNet(0x2100, 240) }));
    // An answer would have been broadcast and come back to this socket as before. Without this
    // rule two bridges could go on answering each other's replies.
    EXPECT_LT(recv(artnet, buffer, sizeof(buffer), MSG_DONTWAIT), 0);
}

// Without a configuration file the bridge still listens for E1.31 and DDP, to tell the user that
// data is arriving, but not for Art-Net.
TEST_F(BridgeTest, UnconfiguredBridgeWarnsOncePerSenderUpToACap) {
    start(nullptr);
    ASSERT_GE(socketFor(E131), 0);
    ASSERT_GE(socketFor(DDP), 0);
    EXPECT_LT(socketFor(ARTNET), 0);

    // Two packets from one sender, and a single warning in the list.
    EXPECT_FALSE(deliver(E131, { e131Data(1, 1, pattern(10, 1)), e131Data(1, 2, pattern(10, 1)) }));
    EXPECT_EQ(WarningHolder::GetWarnings(), (std::list<std::string>{ "Received E1.31 data from 127.0.0.1" }));
    EXPECT_EQ(composed()[0], 0) << "nothing is stored without a configuration";

    // DDP datagrams for other ids are not data.
    deliver(DDP, { ddp(0, pattern(10, 1), 0x42, -1, 251) }, sender("127.0.0.2"));
    EXPECT_EQ(WarningHolder::GetWarnings().size(), 1u);
    deliver(DDP, { ddp(0, pattern(10, 1)) }, senders.back());
    EXPECT_EQ(WarningHolder::GetWarnings().size(), 2u);

    // Fifty new addresses, 51 senders of E1.31 with 127.0.0.1. The cap leaves 16 warnings, so only
    // 15 of the new ones are named.
    for (int host = 10; host < 60; host++)
        deliver(E131, { e131Data(1, 1, pattern(10, 1)) }, sender("127.0.0." + std::to_string(host)));
    std::list<std::string> warnings = WarningHolder::GetWarnings();
    // Only E1.31 warnings are counted, as the list also holds the DDP one.
    long e131Warnings = std::count_if(warnings.begin(), warnings.end(), [](const std::string& warning) {
        return warning.starts_with("Received E1.31 data from ");
    });
    EXPECT_EQ(e131Warnings, 16);
}

TEST_F(BridgeTest, DisabledFakeBridgesOpenNothingWithoutAConfiguration) {
    SetSetting("DisableFakeNetworkBridges", 1);
    start(nullptr);
    EXPECT_TRUE(callbacks.empty());
}

// The port is taken on all addresses before the bridge starts and without SO_REUSEADDR, so the
// bridge's own bind has to fail.
TEST_F(BridgeTest, APortHeldElsewhereLeavesTheOtherProtocolsRunning) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(E131);
    int held = socket(AF_INET, SOCK_DGRAM, 0);
    // Put here so that TearDown closes it. As the first entry it is also the socket from which
    // deliver() sends below.
    senders.push_back(held);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    start();
    EXPECT_NE(LogText().find("e131bridge bind failed: Address already in use"), std::string::npos);
    EXPECT_GE(socketFor(DDP), 0);
    EXPECT_LT(socketFor(E131), 0);
    expectStored(DDP, ddp(0, pattern(10, 1)), 0, pattern(10, 1), false, "DDP still bridged");
    expectStored(ARTNET, artDmx(10, 1, pattern(10, 2)), 1000, pattern(10, 2), false, "Art-Net still bridged");
}

TEST_F(BridgeTest, ArtNetSocketIsSharedAndClosedAtShutdown) {
    start();
    // The call returns the bridge's existing socket and not a new one, so a caller must not close
    // it.
    int shared = CreateArtNetSocket();
    EXPECT_EQ(shared, socketFor(ARTNET));
    EXPECT_EQ(CreateArtNetSocket(), shared);
    // TearDown shuts the bridge down again, so a second call has to be harmless.
    Bridge_Shutdown();
    EXPECT_LT(fcntl(shared, F_GETFD), 0) << "the bridge closes the socket it owns";
}

TEST_F(BridgeTest, MulticastGroupsAreJoinedOnceOnAnInterfaceThatGetsAnAddressLater) {
    ASSERT_TRUE(TestNetNamespace::addVethPair("mc0", {}, "mc1", {}));
    start();
    // E1.31 puts the universe number into the last two bytes of the group: universe 1 is
    // 239.255.0.1. One user for each group means that it was joined once.
    const std::map<std::string, int> universes1to4{
        { "239.255.0.1", 1 }, { "239.255.0.2", 1 }, { "239.255.0.3", 1 }, { "239.255.0.4", 1 }
    };
    auto joinedOnMc0 = [] {
        std::map<std::string, int> groups = groupsOn("mc0");
        std::erase_if(groups, [](const auto& group) { return !group.first.starts_with("239.255."); });
        return groups;
    };
    EXPECT_TRUE(joinedOnMc0().empty());

    struct EventCase {
        const char* name;
        NetworkMonitor::NetEventType event;
        int flag;
        const char* interfaceName;
        bool joined;
    };
    auto expectAfterEvents = [&](const std::vector<EventCase>& cases) {
        for (const EventCase& test : cases) {
            // The events are raised by hand, so a test decides their order and can send one that
            // does not match the interface's real state.
            NetworkMonitor::INSTANCE.callCallbacks(test.event, test.flag, test.interfaceName);
            const std::map<std::string, int> none;
            EXPECT_EQ(joinedOnMc0(), test.joined ? universes1to4 : none) << test.name;
        }
    };
    // The second case shows that the event alone is not enough: the bridge has to find an address
    // on the interface at that moment.
    expectAfterEvents({
        { "running, but no address yet", NetworkMonitor::NEW_LINK, 1, "mc0", false },
        { "an address event read after the address went again", NetworkMonitor::NEW_ADDR, 1, "mc0", false },
    });
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", "10.97.6.1/24", "dev", "mc0" }));
    // A second address on the same interface must not lead to a second join, which would show as
    // two users or as a failure in the log.
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", "10.97.7.1/24", "dev", "mc0" }));
    size_t logged = LogText().size();
    // The order matters: the first three events must leave the interface alone although it now has
    // addresses, the fourth joins, and the last two must change nothing.
    expectAfterEvents({
        { "another interface", NetworkMonitor::NEW_ADDR, 1, "mc1", false },
        { "link going down", NetworkMonitor::NEW_LINK, 0, "mc0", false },
        { "address removed", NetworkMonitor::DEL_ADDR, 0, "mc0", false },
        { "address added", NetworkMonitor::NEW_ADDR, 1, "mc0", true },
        { "link running again", NetworkMonitor::NEW_LINK, 1, "mc0", true },
        { "a renewed lease", NetworkMonitor::NEW_ADDR, 1, "mc0", true },
    });
    std::string log = LogText().substr(logged);
    EXPECT_NE(log.find("Joined 4 multicast groups on mc0"), std::string::npos) << log;
    // Searches for a second "Joined" after the first one.
    EXPECT_EQ(log.find("Joined", log.find("Joined") + 1), std::string::npos) << "joined once\n" << log;
    EXPECT_EQ(log.find("Could not setup"), std::string::npos) << "a group joined before is no failure\n" << log;
}

// A thousand multicast universes on a kernel that takes twenty groups per
// socket (the limit cannot be raised here: the bridge's write goes to a file
// of the test's own): the failures are one line, not one or two per group.
// An interface with two addresses is tried twice, and still has a thousand groups.
TEST_F(BridgeTest, GroupsPastTheKernelsLimitAreSummarisedInOneLine) {
    ScratchDirectory files("nrptest.igmp.");
    ASSERT_FALSE(files.path().empty());
    std::ofstream(files.path("limit")) << "20\n";
    // The namespace's own limit, which the bridge of an earlier test may have raised.
    ASSERT_TRUE(std::ofstream("/proc/sys/net/ipv4/igmp_max_memberships") << "20\n");
    // Debug lines would push the count of log lines past the limit checked below. TearDown puts
    // the saved level back.
    LOG_E131BRIDGE.level = LOG_LEVEL_INFO;
    struct Case {
        std::vector<std::string> addresses;
        const char* joined;
    };
    // The limit holds for a socket, not for an address, so the second address adds 1000 attempts
    // but no group: still 20 joined, now out of 2000. The failure line stays at 980 of 1000, as it
    // counts groups and not attempts.
    for (const Case& c : { Case{ { "10.97.8.1/24" }, "Joined 20 of 1000 multicast groups on 1 interfaces" },
                           Case{ { "10.97.8.1/24", "10.97.9.1/24" },
                                 "Joined 20 of 2000 multicast groups on 2 interfaces" } }) {
        SCOPED_TRACE(c.joined);
        ASSERT_TRUE(TestNetNamespace::addBridge("mc2", c.addresses));
        size_t before = LogMessages().size();
        // The first function prepares the mounts of a private namespace, the second runs inside
        // it, so the bound file is not seen by the rest of the system. An empty text means
        // success.
        std::string failure = runInPrivateMountNamespace(
            [&] {
                const char* limit = "/proc/sys/net/ipv4/igmp_max_memberships";
                // From here a write to this path changes only the scratch file, and the limit the
                // kernel applies stays at 20.
                if (mount(files.path("limit").c_str(), limit, nullptr, MS_BIND, nullptr) != 0)
                    return mountFailure(std::string("binding a file over ") + limit);
                return std::string();
            },
            [&] {
                start(R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
                    {"active": 1, "id": 1, "universeCount": 1000, "startChannel": 1, "channelCount": 100,
                     "type": 0}]}]})");
            });
        ASSERT_EQ(failure, "");
        std::vector<std::string> lines = LogMessages();
        // Drops what was logged before this case, or the second round would also count the first
        // one's lines.
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(before));
        std::string log;
        for (const std::string& line : lines)
            log += line + "\n";
        EXPECT_LT(lines.size(), 20u) << log;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find("Could not setup") != std::string::npos; }),
                  1)
            << log;
        // Groups are joined in the order of the universes: 1 to 20 succeed, so the first to fail
        // is universe 21, at 239.255.0.21.
        EXPECT_NE(log.find("   Could not setup Multicast Group for interface mc2: 980 of 1000 groups failed, the "
                           "first 239.255.0.21: "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.joined), std::string::npos) << log;
        // Closing the socket gives up its 20 groups, and removing the link frees the name mc2 for
        // the next round.
        Bridge_Shutdown();
        TestNetNamespace::removeAddedLinks();
    }
}

} // namespace
