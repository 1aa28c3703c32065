// Tests of MultiSync's own entries in the systems table, gathered from the
// interfaces of a private network namespace, of the model and type texts the
// entries report, and of what MultiSync sends, received in a peer namespace
// and decoded by the offsets of the wire format.

#include "MultiSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <json/json.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MultiSyncPacket.h"
#include "NetworkMonitor.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/TestCommands.h"
#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"
#include "support/TestNetNamespace.h"
#include "support/TestPeerNamespace.h"
#include "version.h"

namespace {

struct NamespaceResult {
    // Set when the environment could not be built. The two documents are then null and the caller
    // skips its test.
    std::string skipReason;
    Json::Value systems;          // GetSystems(true, false)
    Json::Value systemsWithTimes; // GetSystems(true, true)
};

// MultiSync's tables only ever grow, so each set-up runs in a child process
// of its own, which enters a fresh network namespace, builds the interfaces
// there, starts MultiSync and writes the systems documents back through a pipe.
NamespaceResult SystemsInNetworkNamespace(const std::function<bool()>& buildInterfaces) {
    // The child writes into fds[1] and the parent reads from fds[0]. Each closes the end it does
    // not use.
    int fds[2];
    if (pipe(fds) != 0) {
        return { std::string("pipe: ") + strerror(errno), {}, {} };
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Sends the text and ends the child, so nothing after a call of reply runs; that is why
        // the failure branches below need no return. The loop is there because a write to a pipe
        // may take only part of the text. _exit leaves out the exit handlers and buffered output
        // copied from the test program, which belong to the parent.
        auto reply = [&](const std::string& text) {
            size_t done = 0;
            while (done < text.size()) {
                ssize_t n = write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) {
                    break;
                }
                done += (size_t)n;
            }
            _exit(0);
        };
        // Never left: the namespace ends with the child.
        TestNetNamespace netns;
        if (!netns.enter()) {
            reply("SKIP cannot create a network namespace");
        }
        if (!buildInterfaces()) {
            reply("SKIP cannot set up the test interfaces with ip");
        }
        // A container address from the environment would replace the interfaces.
        unsetenv("NRP_DOCKER_IP");
        // Settings changed here live in the child's copy of memory; the test program keeps its
        // own.
        SetSetting("HostName", "stage-left");
        SetSetting("SystemUUID", "M1-0042");
        SetSetting("HostDescription", "Left of stage");
        // The fork copied whatever the process's own instance gathered in
        // earlier tests: a fresh one holds this namespace's entries alone.
        // The child ends with _exit, so it is never deleted.
        MultiSync* fresh = new MultiSync();
        fresh->Init();
        // The pipe carries one text, so both documents travel as members of one object and are
        // taken apart again by the parent.
        Json::Value both;
        both["plain"] = fresh->GetSystems(true, false);
        both["timed"] = fresh->GetSystems(true, true);
        reply(SaveJsonToString(both, ""));
    }
    // Needed for the loop below to end: read reports the end of the pipe only when no process
    // holds its write end open any more, this one included.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    // The pipe is emptied before waiting for the child. The other way round, a reply larger than
    // the pipe holds would leave the child stuck in write and the parent stuck in waitpid.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    // Collects the ended child, so that it does not stay behind as a zombie for the rest of the
    // test run.
    waitpid(pid, &status, 0);

    NamespaceResult result;
    // JSON text cannot start with this word, so a reason to skip and a document cannot be
    // confused.
    if (startsWith(output, "SKIP ")) {
        result.skipReason = output.substr(5);
        return result;
    }
    Json::Value both = LoadJsonFromString(output);
    result.systems = both["plain"];
    result.systemsWithTimes = both["timed"];
    return result;
}

// Entering a network namespace needs root. A skip in SetUp also keeps the test body from running,
// so the tests need no check of their own.
class MultiSyncLocalSystemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
    }
};

// A new network namespace holds nothing but the loopback interface, so building no interfaces is
// the whole set-up.
TEST_F(MultiSyncLocalSystemsTest, OnlyLoopbackGivesNoEntries) {
    NamespaceResult result = SystemsInNetworkNamespace([] { return true; });
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    // Null also has size 0. Without this check, a child that died before replying would pass as
    // one that found no entries.
    ASSERT_TRUE(result.systems["systems"].isArray()) << result.systems;
    EXPECT_EQ(result.systems["systems"].size(), 0u);
}

TEST_F(MultiSyncLocalSystemsTest, OneEntryPerUsableAddress) {
    // Taken before the child starts. Together with the time read after it, this bounds lastSeen
    // without a fixed clock.
    time_t before = time(nullptr);
    NamespaceResult result = SystemsInNetworkNamespace([] {
        // veth0: two addresses, up. usb0: up, but a USB gadget link never
        // carries MultiSync. br0: has an address but is down.
        return TestNetNamespace::addVethPair("veth0", { "192.0.2.10/24", "198.51.100.7/24" }, "usb0",
                                             { "203.0.113.9/24" }) &&
               TestNetNamespace::addBridge("br0", { "203.0.113.5/24" }, false);
    });
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    const Json::Value& systems = result.systems["systems"];
    // Of the four addresses set up, the two on veth0 remain: each usable address gets an entry of
    // its own, even on one interface.
    ASSERT_EQ(systems.size(), 2u) << result.systems;
    EXPECT_EQ(systems[0]["address"].asString(), "192.0.2.10");
    EXPECT_EQ(systems[1]["address"].asString(), "198.51.100.7");

    const Json::Value& entry = systems[0];
    EXPECT_EQ(entry["hostname"].asString(), "stage-left");
    EXPECT_EQ(entry["uuid"].asString(), "M1-0042");
    EXPECT_EQ(entry["HostDescription"].asString(), "Left of stage");
    EXPECT_EQ(entry["nrpMode"].asInt(), getNRPmode());
    EXPECT_EQ(entry["nrpModeString"].asString(), getNRPmodeStr(getNRPmode()));
    EXPECT_FALSE(entry["multisync"].asBool());
    EXPECT_EQ(entry["version"].asString(), getNRPVersion());
    EXPECT_EQ(entry["majorVersion"].asUInt(), (unsigned)atoi(getNRPMajorVersion()));
    EXPECT_EQ(entry["minorVersion"].asUInt(), (unsigned)atoi(getNRPMinorVersion()));
    // The child ran on this same machine, so its model and type are compared with what the
    // functions give here rather than with fixed texts.
    std::string model = MultiSync::GetHardwareModel();
    EXPECT_EQ(entry["model"].asString(), model);
    systemType type = MultiSync::ModelStringToType(model);
    EXPECT_EQ(entry["typeId"].asInt(), (int)type);
    EXPECT_EQ(entry["type"].asString(), MultiSync::GetTypeString(type, true));
    EXPECT_EQ(entry["local"], Json::Value(1));
    EXPECT_EQ(entry["multiSyncCapable"], Json::Value(0));
    // The outputs' channels; with none configured, the first eight.
    EXPECT_EQ(entry["channelRanges"].asString(), "0-7");
    // Times are left out unless the second argument of GetSystems asks for them; the timed
    // document below has them.
    EXPECT_FALSE(entry.isMember("lastSeen"));
    EXPECT_FALSE(entry.isMember("lastSeenStr"));

    const Json::Value& timed = result.systemsWithTimes["systems"];
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_GE(timed[0]["lastSeen"].asInt64(), (int64_t)before);
    EXPECT_LE(timed[0]["lastSeen"].asInt64(), (int64_t)time(nullptr));
    EXPECT_TRUE(timed[0].isMember("lastSeenStr"));
}

// Several of these texts contain a shorter one that stands for another type: the B+ text contains
// the plain B one, and Black Wireless contains Black. The more specific text has to win. Upper and
// lower case count, so macos is no match and gets the general type, as does a text that names no
// known board.
TEST(MultiSyncTypesTest, ModelTextGivesType) {
    struct Case {
        const char* model;
        systemType type;
    } cases[] = {
        { "Raspberry Pi Model B Rev 2", kSysTypeNRPRaspberryPiB },
        { "Raspberry Pi Model B+", kSysTypeNRPRaspberryPiBPlus },
        { "Raspberry Pi 2 Model B 1.1", kSysTypeNRPRaspberryPi2B },
        { "Raspberry Pi 2 Model B Rev 1.2", kSysTypeNRPRaspberryPi2BNew },
        { "Raspberry Pi 3 Model B Plus Rev 1.3", kSysTypeNRPRaspberryPi3BPlus },
        { "Raspberry Pi Zero W Rev 1.1", kSysTypeNRPRaspberryPiZeroW },
        { "Raspberry Pi Zero 2 W Rev 1.0", kSysTypeNRPRaspberryPiZero2W },
        { "Raspberry Pi 4 Model B Rev 1.4", kSysTypeNRPRaspberryPi4 },
        { "Raspberry Pi Compute Module 4 Rev 1.0", kSysTypeNRPRaspberryPi4 },
        { "SanCloud BeagleBone Enhanced", kSysTypeNRPSanCloudBeagleBoneEnhanced },
        { "TI AM335x BeagleBone Black Wireless", kSysTypeNRPBeagleBoneBlackWireless },
        { "TI AM335x BeagleBone Black", kSysTypeNRPBeagleBoneBlack },
        { "TI AM335x BeagleBone Green Wireless", kSysTypeNRPBeagleBoneGreenWireless },
        { "TI AM335x PocketBeagle", kSysTypeNRPPocketBeagle },
        { "MacOS", kSysTypeMacOS },
        { "Armbian", kSysTypeNRPArmbian },
        { "Standard PC (Q35 + ICH9, 2009)", kSysTypeNRP },
        { "macos", kSysTypeNRP },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MultiSync::ModelStringToType(c.model), c.type) << c.model;
    }
}

TEST(MultiSyncTypesTest, TypeCodeGivesText) {
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeNRP, false), "NRP (unknown hardware)");
    // With the second argument true, only the start of the text is fixed here.
    EXPECT_TRUE(startsWith(MultiSync::GetTypeString(kSysTypeNRP, true), "NRP ("));
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeNRPRaspberryPi2BNew), "Raspberry Pi 2 B v1.2+");
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeNRPBeagleBoneBlack, true), "BeagleBone Black");
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeWLED), "WLED");
    // A number outside the known types gives a text as well, so a code received from another
    // system can be shown as it is.
    EXPECT_EQ(MultiSync::GetTypeString((systemType)42), "Unknown System Type");
}

// The address and the interface name are judged separately, and an empty address leaves the
// decision to the name. The name lo must match whole, so lo1 is usable, while usb, tether and
// SoftAp count as beginnings. An address is refused when it begins with 127 and a dot: a bare 127
// passes, and so does an address with 127 further in.
TEST(MultiSyncTypesTest, UsableInterfaces) {
    struct Case {
        const char* address;
        const char* interfaceName;
        bool usable;
    } cases[] = {
        { "", "eth0", true },         { "192.0.2.1", "wlan0", true }, { "", "usb0", false },
        { "", "lo", false },          { "", "lo1", true },            { "", "tether0", false },
        { "", "SoftAp0", false },     { "127.0.0.2", "eth0", false }, { "127", "eth0", true },
        { "10.127.0.1", "eth0", true },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MultiSync::isSupportedForMultisync(c.address, c.interfaceName), c.usable)
            << c.address << " on " << c.interfaceName;
    }
}

} // namespace

// ---------------------------------------------------------------- sending

namespace {

// The peer's end of the cable holds the remotes' addresses.
constexpr const char* REMOTE_A = "10.0.0.5";
constexpr const char* REMOTE_B = "10.0.0.9";

// The kernel lists groups in /proc/net/igmp as eight hex digits of the address taken as a plain
// number in memory order. Printing s_addr without converting it gives the same text on either byte
// order.
std::string GroupHex() {
    in_addr group{};
    inet_pton(AF_INET, MULTISYNC_MULTICAST_GROUP, &group);
    char text[9];
    snprintf(text, sizeof(text), "%08X", group.s_addr);
    return text;
}

// The interfaces of the caller's namespace that are in the MultiSync group.
std::set<std::string> InterfacesInGroup() {
    std::set<std::string> names;
    std::istringstream igmp(readFile("/proc/net/igmp"));
    // Kept from line to line: the list names a device on one line and its groups on the indented
    // lines after it, so a group belongs to the device read last.
    std::string device;
    for (std::string line; std::getline(igmp, line);) {
        // Device lines start with their index, and the heading and group lines do not. The cast is
        // needed because isdigit takes no negative values, which a plain char can have.
        if (!line.empty() && isdigit((unsigned char)line[0])) {
            std::istringstream fields(line);
            std::string index;
            fields >> index >> device;
        } else if (line.find(GroupHex()) != std::string::npos) {
            names.insert(device);
        }
    }
    return names;
}

// One decoded sync datagram, read by offsets of the wire format.
struct Sync {
    int action;
    int fileType;
    uint32_t frame;
    float seconds;
    std::string name;
    // Compares the seconds exactly. That works because the tests compute the expected value with
    // the same float expression they pass to the sender, and the wire carries all 32 bits of it.
    bool operator==(const Sync&) const = default;
};

// Lets the test library print a readable report when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Sync& s) {
    return out << "{" << s.action << "," << s.fileType << "," << s.frame << "," << s.seconds << "," << s.name << "}";
}

std::optional<Sync> DecodeSync(const std::vector<uint8_t>& d) {
    // A report has 7 header bytes, 10 fixed body bytes and a name that is at least its closing
    // zero, which makes 18. The length field counts what follows the header: 20 in the 27 bytes of
    // a report for show.fseq.
    if (d.size() < 18 || memcmp(d.data(), "NRPD", 4) != 0 || d[4] != 1 || d[5] + d[6] * 256 + 7 != (int)d.size()) {
        return std::nullopt;
    }
    Sync s;
    s.action = d[7];
    s.fileType = d[8];
    // The low byte comes first. The cast keeps a top byte of 128 or more from being shifted into
    // the sign of an int.
    s.frame = d[9] | d[10] << 8 | d[11] << 16 | (uint32_t)d[12] << 24;
    uint32_t bits = d[13] | d[14] << 8 | d[15] << 16 | (uint32_t)d[16] << 24;
    // Copies the bit pattern into the float; a cast would convert the number instead.
    memcpy(&s.seconds, &bits, 4);
    s.name = std::string(reinterpret_cast<const char*>(d.data()) + 17);
    return s;
}

// A blanking packet: type 3 with an empty body. Most send tests use it as a closing mark, sent
// last, so that everything received before it is what the test caused.
const std::vector<uint8_t> BLANK = { 'N', 'R', 'P', 'D', 3, 0, 0 };

// A UDP socket on port 32320 in the peer's namespace.
class PeerReceiver {
public:
    PeerReceiver(PeerNamespace& peer, const std::string& address, bool joinGroup = false) {
        // The socket is created inside the peer's namespace and stays part of it, so the test can
        // read from it later without going back in. A constructor cannot stop a test, so success
        // is left in `bound` for the caller to check.
        peer.run([&] {
            sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            // Lets a test hold several receivers on the same port, such as one for the group and
            // one for any address.
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            int size = 8 << 20;
            // Tests send first and read afterwards, up to 600 datagrams in one of them, so the
            // socket must hold them all. The forced form may go beyond the system's limit, which
            // takes privileges the tests already need.
            setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(MULTISYNC_PORT);
            inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            // Only what is sent to the bound address, not every group of the host.
            int off = 0;
            setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
            bound = bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
            if (joinGroup) {
                ip_mreqn request{};
                inet_pton(AF_INET, MULTISYNC_MULTICAST_GROUP, &request.imr_multiaddr);
                // Joins on the peer's end of the cable by its index, so that the kernel does not
                // have to pick an interface from the routes.
                request.imr_ifindex = (int)if_nametoindex("peer0");
                // The result of the bind is kept: a failed one is not covered up by a successful
                // join.
                bound = bound && setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
            }
        });
    }
    ~PeerReceiver() { close(sock); }

    // The next datagram, or nothing after `seconds`.
    std::optional<std::vector<uint8_t>> next(double seconds = 10.0) {
        pollfd ready{ sock, POLLIN, 0 };
        // Anything but one ready socket ends the wait, an error as well as the time running out.
        if (poll(&ready, 1, (int)(seconds * 1000)) != 1) {
            return std::nullopt;
        }
        // Larger than a UDP datagram can be, so nothing is cut off and the sizes tests compare are
        // the real ones.
        std::vector<uint8_t> data(65536);
        ssize_t n = recv(sock, data.data(), data.size(), 0);
        data.resize(n > 0 ? (size_t)n : 0);
        return data;
    }

    // Every datagram before `marker` (which ends the wait); fails when the
    // marker does not come.
    std::vector<std::vector<uint8_t>> until(const std::vector<uint8_t>& marker) {
        // Each datagram gets the full default wait of next, so a slow sender is no failure while
        // something still arrives. The mark itself is not part of the result.
        std::vector<std::vector<uint8_t>> got;
        while (auto data = next()) {
            if (*data == marker) {
                return got;
            }
            got.push_back(*data);
        }
        ADD_FAILURE() << "the closing datagram did not arrive";
        return got;
    }

    int sock = -1;
    bool bound = false;
};

// The sync reports a peer received before the blanking packet sent last.
std::vector<Sync> SyncsUntilBlank(PeerReceiver& remote) {
    std::vector<Sync> got;
    for (const std::vector<uint8_t>& data : remote.until(BLANK)) {
        std::optional<Sync> sync = DecodeSync(data);
        EXPECT_TRUE(sync) << "a datagram that is no sync report";
        if (sync)
            got.push_back(*sync);
    }
    return got;
}

// Records every hook call as text.
class RecordingHook : public MultiSyncPlugin {
public:
    void SendSeqOpenPacket(const std::string& f) override { calls.push_back("SeqOpen " + f); }
    void SendSeqSyncStartPacket(const std::string& f) override { calls.push_back("SeqStart " + f); }
    void SendSeqSyncStopPacket(const std::string& f) override { calls.push_back("SeqStop " + f); }
    void SendSeqSyncPacket(const std::string& f, int frame, float s) override {
        // to_string writes a float with six decimals, so 5.5 becomes 5.500000. The expected texts
        // are written that way.
        calls.push_back("SeqSync " + f + " " + std::to_string(frame) + " " + std::to_string(s));
    }
    void ShutdownSync() override { calls.push_back("Shutdown"); }
    void SendMediaOpenPacket(const std::string& f) override { calls.push_back("MediaOpen " + f); }
    void SendMediaSyncStartPacket(const std::string& f) override { calls.push_back("MediaStart " + f); }
    void SendMediaSyncStopPacket(const std::string& f) override { calls.push_back("MediaStop " + f); }
    void SendMediaSyncPacket(const std::string& f, float s) override {
        calls.push_back("MediaSync " + f + " " + std::to_string(s));
    }
    void SendBlankingDataPacket() override { calls.push_back("Blank"); }
    void SendPluginData(const std::string& name, const uint8_t* data, int length) override {
        calls.push_back("Plugin " + name + " " + std::string(reinterpret_cast<const char*>(data), (size_t)length));
    }
    void SendNRPCommandPacket(const std::string& hosts, const std::string& command,
                              const std::vector<std::string>& args) override {
        // Records how many arguments came, not their texts.
        calls.push_back("Command " + hosts + " " + command + " " + std::to_string(args.size()));
    }
    std::vector<std::string> calls;
};

// A sender in the test's namespace cabled ("ms0", 10.0.0.1) to a peer
// namespace ("peer0") that holds both remotes' addresses.
class MultiSyncSendTest : public NetNamespaceTest<LoggedTest> {
protected:
    static void SetUpTestSuite() {
        // The base class enters the test's namespace and may set skipReason. Nothing below may run
        // in that case, since it would change the interfaces of the machine itself.
        NetNamespaceTest<LoggedTest>::SetUpTestSuite();
        if (!skipReason.empty()) {
            return;
        }
        // The cable is first made in this namespace and its far end then moved to the peer. The
        // far end gets its addresses only after the move, because an interface loses them when it
        // changes namespace.
        peer = new PeerNamespace();
        // With broadcast addresses, as a network configuration gives them.
        if (!peer->ok() || !TestNetNamespace::addVethPair("ms0", {}, "peer0", {}) ||
            !TestNetNamespace::run({ "ip", "addr", "add", "10.0.0.1/24", "brd", "+", "dev", "ms0" }) ||
            !peer->adopt("peer0", {}) ||
            !peer->command({ "ip", "addr", "add", std::string(REMOTE_A) + "/24", "brd", "+", "dev", "peer0" }) ||
            !peer->command({ "ip", "addr", "add", std::string(REMOTE_B) + "/24", "brd", "+", "dev", "peer0" })) {
            skipReason = "cannot set up the cable to the peer namespace";
        }
    }
    static void TearDownTestSuite() {
        // Deleting null is allowed, so this also holds when the suite was skipped before the peer
        // was made.
        delete peer;
        peer = nullptr;
        NetNamespaceTest<LoggedTest>::TearDownTestSuite();
    }
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        // A skip in the base class's SetUp only returns from that function, so it has to be asked
        // for here.
        if (IsSkipped()) {
            return;
        }
        syncLevel = LOG_SYNC.level;
        // Several tests count log messages that would not show at a higher threshold.
        LOG_SYNC.level = LOG_LEVEL_DEBUG;
        // All the settings that choose where datagrams go start out empty or off, so a test
        // receives only what it turns on itself.
        for (const char* name : { "MultiSyncRemotes", "MultiSyncExtraRemotes" }) {
            SetSetting(name, "");
        }
        for (const char* name : { "MultiSyncEnabled", "MultiSyncBroadcast", "MultiSyncMulticast" }) {
            SetSetting(name, "0");
        }
    }
    void TearDown() override {
        // When SetUp stopped early, syncLevel was never filled in, and restoring it would set a
        // level nobody had chosen.
        if (!IsSkipped()) {
            LOG_SYNC.level = syncLevel;
        }
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    // Log messages that contain `text`.
    int Logged(const std::string& text) {
        // Counts messages that hold the text, so a message in which it appears twice still counts
        // once.
        std::vector<std::string> messages = LogMessages();
        return (int)std::count_if(messages.begin(), messages.end(),
                                  [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }

    // Shared by the tests of the suite, since building the namespace and the cable for each would
    // be slow. Tests that add interfaces or addresses have to allow for what stays behind.
    static inline PeerNamespace* peer = nullptr;
    int syncLevel = LOG_LEVEL_INFO;
};

// The first position after a start goes out whatever its number. Up to frame 32 the next one is
// due 4 frames after the last sent, later only after 10. So in the long run 32 is followed by 42,
// not 36, and in the late start frame 42 is held back because it is 9 past 33, while 43 goes out.
TEST_F(MultiSyncSendTest, SequencePositionsAreThinnedOut) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    PeerReceiver remote(*peer, REMOTE_A);
    ASSERT_TRUE(remote.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());

    struct Case {
        const char* what;
        std::vector<int> frames;
        std::vector<uint32_t> sent;
    } cases[] = {
        { "frames 0 to 60", {}, { 0, 4, 8, 12, 16, 20, 24, 28, 32, 42, 52 } },
        { "frame 100 first", { 100, 101, 109, 110 }, { 100, 110 } },
        { "a late start", { 5, 6, 9, 10, 33, 42, 43 }, { 5, 9, 33, 43 } },
    };
    // The first case is filled in here rather than in the table: all frames from 0 to 60.
    for (int f = 0; f <= 60; f++) {
        cases[0].frames.push_back(f);
    }
    for (const Case& c : cases) {
        // The start also forgets the last position sent. Without that, the third case, beginning
        // at frame 5 after the second ended at 110, would not send its first frame.
        sender.SendSeqSyncStartPacket("show.fseq");
        for (int frame : c.frames) {
            sender.SendSeqSyncPacket("show.fseq", frame, frame * 0.05f);
        }
        sender.SendSeqSyncStopPacket("show.fseq");
        std::vector<Sync> expected = { { SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" } };
        for (uint32_t frame : c.sent) {
            // The same expression as in the call above, so the floats agree to the last bit.
            expected.push_back({ SYNC_PKT_SYNC, SYNC_FILE_SEQ, frame, frame * 0.05f, "show.fseq" });
        }
        expected.push_back({ SYNC_PKT_STOP, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" });
        std::vector<Sync> got;
        // Reads just as many datagrams as expected. One too many would turn up as the first of the
        // next case, or before the blanking packet after the last case.
        for (size_t i = 0; i < expected.size(); i++) {
            auto data = remote.next();
            ASSERT_TRUE(data) << c.what << ": datagram " << i << " missing";
            auto sync = DecodeSync(*data);
            ASSERT_TRUE(sync) << c.what;
            got.push_back(*sync);
        }
        EXPECT_EQ(got, expected) << c.what;
    }
    sender.SendBlankingDataPacket();
    EXPECT_TRUE(remote.until(BLANK).empty()) << "more sync datagrams than expected";
}

// The frame clock can read the sequence as running just before the main loop
// stops it: a position reported after the stop would start it again on
// every remote, with no master left to stop it.
TEST_F(MultiSyncSendTest, NoPositionFollowsTheStopUntilTheSequenceStartsAgain) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    PeerReceiver remote(*peer, REMOTE_A);
    ASSERT_TRUE(remote.bound);
    MultiSync sender;
    RecordingHook hook;
    sender.addMultiSyncPlugin(&hook);
    ASSERT_TRUE(sender.OpenControlSockets());

    sender.SendSeqSyncStartPacket("show.fseq");
    sender.SendSeqSyncPacket("show.fseq", 100, 5.0f);
    sender.SendSeqSyncStopPacket("show.fseq");
    // The late position of the frame clock. It belongs to the file just stopped and must not go
    // out.
    sender.SendSeqSyncPacket("show.fseq", 110, 5.5f);
    // Only the stopped file is held back; a position of another file passes without a start.
    sender.SendSeqSyncPacket("other.fseq", 0, 0.0f);
    // Opening the stopped file again lifts the block, so position 0 below is sent although no
    // start came in between.
    sender.SendSeqOpenPacket("show.fseq");
    sender.SendSeqSyncPacket("show.fseq", 0, 0.0f);
    sender.SendBlankingDataPacket();

    std::vector<Sync> got = SyncsUntilBlank(remote);
    std::vector<Sync> expected = {
        { SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" },
        { SYNC_PKT_SYNC, SYNC_FILE_SEQ, 100, 5.0f, "show.fseq" },
        { SYNC_PKT_STOP, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" },
        { SYNC_PKT_SYNC, SYNC_FILE_SEQ, 0, 0.0f, "other.fseq" },
        { SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" },
        { SYNC_PKT_SYNC, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" },
    };
    EXPECT_EQ(got, expected);
    // The hooks are not told of the late position either. This differs from a position merely
    // thinned out, which hooks do see.
    EXPECT_EQ(std::count(hook.calls.begin(), hook.calls.end(), "SeqSync show.fseq 110 5.500000"), 0);
}

TEST_F(MultiSyncSendTest, MediaPositionsAtMostTwiceASecond) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    PeerReceiver remote(*peer, REMOTE_A);
    ASSERT_TRUE(remote.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());

    sender.SendMediaOpenPacket("song.mp3");
    sender.SendMediaSyncStartPacket("song.mp3");
    // Time is cut into half seconds, and a position is sent when it lies in a later half than the
    // one before. 0.2 and 0.4 lie in the first half and are held back, 0.6 is sent, 0.9 shares its
    // half, 1.0 opens the next and 1.4 shares that. The distance is not what counts: 0.6 and 1.0
    // are only 0.4 s apart.
    for (float seconds : { 0.2f, 0.4f, 0.6f, 0.9f, 1.0f, 1.4f }) {
        sender.SendMediaSyncPacket("song.mp3", seconds);
    }
    sender.SendMediaSyncStopPacket("song.mp3");
    sender.SendBlankingDataPacket();

    std::vector<Sync> got = SyncsUntilBlank(remote);
    std::vector<Sync> expected = {
        { SYNC_PKT_OPEN, SYNC_FILE_MEDIA, 0, 0.0f, "song.mp3" },
        { SYNC_PKT_START, SYNC_FILE_MEDIA, 0, 0.0f, "song.mp3" },
        { SYNC_PKT_SYNC, SYNC_FILE_MEDIA, 0, 0.6f, "song.mp3" },
        { SYNC_PKT_SYNC, SYNC_FILE_MEDIA, 0, 1.0f, "song.mp3" },
        { SYNC_PKT_STOP, SYNC_FILE_MEDIA, 0, 0.0f, "song.mp3" },
    };
    EXPECT_EQ(got, expected);
}

TEST_F(MultiSyncSendTest, HooksSeeEveryReportAsCalled) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    MultiSync sender;
    RecordingHook hook;
    RecordingHook twice;
    sender.addMultiSyncPlugin(&hook);

    // Closed socket: an error line and no hook.
    sender.SendBlankingDataPacket();
    sender.SendSeqOpenPacket("show.fseq");
    // A hook hears only of what could be sent: with the socket closed, neither call reaches it.
    EXPECT_TRUE(hook.calls.empty());
    EXPECT_EQ(Logged("ERROR: Tried to send blanking data packet but control socket is not open."), 1);
    EXPECT_EQ(Logged("ERROR: Tried to send start packet but sync socket is not open."), 1);

    ASSERT_TRUE(sender.OpenControlSockets());
    sender.addMultiSyncPlugin(&twice);
    // Registering the same hook twice is accepted and kept as two entries. This is checked through
    // `doubled` below.
    sender.addMultiSyncPlugin(&twice);
    // No file name: nothing at all.
    sender.SendSeqOpenPacket("");
    // An empty name stops a call before the hooks, so none of these three appears in the expected
    // list, although the socket is open by now.
    sender.SendMediaSyncPacket("", 1.0f);
    sender.SendPluginData("", nullptr, 0);

    sender.SendSeqOpenPacket("show.fseq");
    sender.SendSeqSyncStartPacket("show.fseq");
    sender.SendSeqSyncPacket("show.fseq", 0, 0.0f);
    sender.SendSeqSyncPacket("show.fseq", 1, 0.05f); // held back, hooks still called
    sender.SendSeqSyncStopPacket("show.fseq");
    sender.SendMediaOpenPacket("song.mp3");
    sender.SendMediaSyncStartPacket("song.mp3");
    sender.SendMediaSyncPacket("song.mp3", 0.25f); // held back
    sender.SendMediaSyncStopPacket("song.mp3");
    sender.SendBlankingDataPacket();
    const uint8_t data[] = { 'x', 'y' };
    sender.SendPluginData("lights", data, 2);
    sender.SendNRPCommandPacket("10.0.0.9", "Stop Now", { "a", "b" });
    // Takes away one of the two entries, so the shutdown that follows is reported to this hook
    // once, not twice.
    sender.removeMultiSyncPlugin(&twice);
    sender.ShutdownSync();
    // The shutdown closed the socket, so this call reaches no hook and Shutdown stays the last
    // entry.
    sender.SendBlankingDataPacket();

    std::vector<std::string> expected = {
        "SeqOpen show.fseq",       "SeqStart show.fseq",  "SeqSync show.fseq 0 0.000000",
        "SeqSync show.fseq 1 0.050000", "SeqStop show.fseq", "MediaOpen song.mp3",
        "MediaStart song.mp3",     "MediaSync song.mp3 0.250000", "MediaStop song.mp3",
        "Blank",                   "Plugin lights xy",    "Command 10.0.0.9 Stop Now 2",
    };
    EXPECT_EQ(hook.calls, [&] {
        std::vector<std::string> all = expected;
        all.push_back("Shutdown");
        return all;
    }());
    // Added twice, called twice; removing it takes one of the two away.
    std::vector<std::string> doubled;
    for (const std::string& call : expected) {
        doubled.push_back(call);
        doubled.push_back(call);
    }
    doubled.push_back("Shutdown");
    EXPECT_EQ(twice.calls, doubled);
}

// Hooks come and go while another thread reports every frame: once removal
// returns, the hook is never called again, so it can be deleted at once.
TEST_F(MultiSyncSendTest, HooksRemovedWhileReportsRun) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());
    std::atomic<bool> stop{ false };
    std::thread output([&] {
        // The frame number wraps at 30 so that the thread goes on reporting low positions for as
        // long as the test runs. Hooks are called for positions held back too, so each call walks
        // the list.
        for (int frame = 0; !stop; frame++) {
            sender.SendSeqSyncPacket("show.fseq", frame % 30, 0.0f);
        }
    });
    // Several at a time, so that the list also grows into new storage.
    for (int i = 0; i < 2000; i++) {
        std::vector<std::unique_ptr<RecordingHook>> hooks;
        for (int j = 0; j < 6; j++) {
            hooks.push_back(std::make_unique<RecordingHook>());
            sender.addMultiSyncPlugin(hooks.back().get());
        }
        // All six are removed before the vector goes out of scope and deletes them. If a call were
        // still running in a removed hook, the other thread would use freed memory and the test
        // would crash.
        for (const auto& hook : hooks) {
            sender.removeMultiSyncPlugin(hook.get());
        }
    }
    // The thread uses `sender` and `stop` by reference, so it must have ended before they are
    // destroyed.
    stop = true;
    output.join();
}

TEST_F(MultiSyncSendTest, EachRemoteOnceNamesLookedUpUnknownOnesSkipped) {
    // Runs the test with a hosts file of its own in which player2 is the second remote. An empty
    // result means it ran; otherwise it holds the reason why it could not.
    std::string failure = runWithPrivateHosts(std::string(REMOTE_B) + " player2\n", [&] {
        // One address appears twice and the name has spaces around it. After trimming, lookup and
        // dropping the repeat, two remotes are left, and the unknown name of the second setting
        // adds none.
        SetSetting("MultiSyncRemotes", std::string(REMOTE_A) + ", player2 ," + REMOTE_A);
        SetSetting("MultiSyncExtraRemotes", "no-such-player");
        PeerReceiver a(*peer, REMOTE_A);
        PeerReceiver b(*peer, REMOTE_B);
        ASSERT_TRUE(a.bound && b.bound);
        MultiSync sender;
        ASSERT_TRUE(sender.OpenControlSockets());
        sender.SendBlankingDataPacket();
        // The blanking packet is what is being counted here, so a stop report serves as the
        // closing mark instead.
        sender.SendSeqSyncStopPacket("end");
        for (PeerReceiver* remote : { &a, &b }) {
            std::vector<std::vector<uint8_t>> got;
            while (auto data = remote->next()) {
                if (DecodeSync(*data)) {
                    break;
                }
                got.push_back(*data);
            }
            // Exactly one: a remote listed twice must not get each datagram twice.
            EXPECT_EQ(got, std::vector<std::vector<uint8_t>>{ BLANK });
        }
        EXPECT_EQ(Logged("Error looking up Remote hostname: no-such-player"), 1);
        EXPECT_EQ(Logged("2 Remote Sync systems configured"), 1);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

// Text that is no address is left out; it never becomes 255.255.255.255,
// which the control socket may not send to and which would stop the batch.
TEST_F(MultiSyncSendTest, RemoteThatIsNoAddressIsSkipped) {
    // One entry has a number above 255 and one has five parts. Both stand before or behind good
    // ones, so the good ones must get through in either place.
    SetSetting("MultiSyncRemotes", std::string(REMOTE_A) + ",10.0.0.256," + REMOTE_B + ",10.0.0.1.2");
    PeerReceiver a(*peer, REMOTE_A);
    PeerReceiver b(*peer, REMOTE_B);
    // Bound to the broadcast address, this socket receives only what is sent there.
    PeerReceiver all(*peer, "255.255.255.255");
    ASSERT_TRUE(a.bound && b.bound && all.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());
    sender.SendBlankingDataPacket();
    for (PeerReceiver* remote : { &a, &b }) {
        auto data = remote->next();
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, BLANK);
    }
    // Both remotes have received their datagram by now, so a stray broadcast from the same send
    // would be here too and a short wait is enough.
    EXPECT_FALSE(all.next(0.2));
    EXPECT_EQ(Logged("Error: Remote '10.0.0.256' is neither a host name nor an IPv4 address"), 1);
    EXPECT_EQ(Logged("Error: Remote '10.0.0.1.2' is neither a host name nor an IPv4 address"), 1);
    EXPECT_EQ(Logged("Unable to send multisync packet"), 0);
}

// A remote without a route fails on every retry; the sender gives up after
// its window instead of spinning on the caller's thread (the output thread).
TEST_F(MultiSyncSendTest, RetryOfAFailingRemoteEnds) {
    // The second remote lies outside the cable's network and no route leads to it, so each attempt
    // to send to it fails at once.
    SetSetting("MultiSyncRemotes", std::string(REMOTE_A) + ",10.200.0.1");
    PeerReceiver a(*peer, REMOTE_A);
    ASSERT_TRUE(a.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());
    // Sent from another thread, so that a send that never returns can be noticed at all.
    auto done = std::async(std::launch::async, [&] { sender.SendBlankingDataPacket(); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the send to a remote without a route never returned";
        // Leaves the whole program. Returning would destroy the future, and one made by std::async
        // waits in its destructor for its thread, which is the thread that hangs.
        std::_Exit(1);
    }
    auto data = a.next();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, BLANK);
    // The failing remote is the last in the list, so no others are left waiting behind it.
    EXPECT_EQ(Logged("Error: Unable to send multisync packet to 10.200.0.1 and 0 more within 10 ms"), 1);
}

// Two threads sending at once: each datagram goes out as its sender built it.
TEST_F(MultiSyncSendTest, ConcurrentSendersKeepTheirOwnDatagrams) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    PeerReceiver remote(*peer, REMOTE_A);
    ASSERT_TRUE(remote.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());
    // At debug level the 600 sends would fill the log, which this test does not read.
    LOG_SYNC.level = LOG_LEVEL_INFO;
    constexpr int EACH = 300;
    // The two threads differ in name, size and fill byte, so a datagram mixed from both equals
    // neither of the expected ones.
    const std::vector<uint8_t> small(10, 's');
    const std::vector<uint8_t> large(100, 'L');
    auto send = [&](const char* name, const std::vector<uint8_t>& data) {
        for (int i = 0; i < EACH; i++) {
            sender.SendPluginData(name, data.data(), (int)data.size());
        }
    };
    // A thread copies its arguments unless told otherwise. The references are fine here, as both
    // threads are joined before the vectors go away.
    std::thread first(send, "s", std::cref(small));
    std::thread second(send, "large", std::cref(large));
    first.join();
    second.join();

    MultiSyncBuffer buffer;
    // The expected datagrams are made with the same builder and copied out, since the buffer is
    // used for both in turn.
    size_t size = BuildPluginPacket(buffer, "s", small.data(), small.size());
    std::vector<uint8_t> smallDatagram(buffer.begin(), buffer.begin() + size);
    size = BuildPluginPacket(buffer, "large", large.data(), large.size());
    std::vector<uint8_t> largeDatagram(buffer.begin(), buffer.begin() + size);
    int smallCount = 0;
    int largeCount = 0;
    // Waits long while some of the 600 are still due, then only briefly, to catch one too many.
    while (auto data = remote.next(smallCount + largeCount < 2 * EACH ? 10.0 : 0.2)) {
        if (*data == smallDatagram) {
            smallCount++;
        } else if (*data == largeDatagram) {
            largeCount++;
        } else {
            ADD_FAILURE() << "a datagram of " << data->size() << " bytes that neither thread sent";
        }
    }
    EXPECT_EQ(smallCount, EACH);
    EXPECT_EQ(largeCount, EACH);
}

TEST_F(MultiSyncSendTest, DatagramsOverTheLimitAreRefused) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    PeerReceiver remote(*peer, REMOTE_A);
    ASSERT_TRUE(remote.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.OpenControlSockets());
    std::vector<uint8_t> data(3000, 'd');
    // 7 + "p" and its zero + 1,491 bytes = 1,500.
    sender.SendPluginData("p", data.data(), 1491);
    // One byte more than the datagram above makes 1,501, the smallest that must be refused.
    sender.SendPluginData("p", data.data(), 1492);
    sender.SendPluginData("p", data.data(), 3000);
    sender.SendPluginData("p", data.data(), -1);
    // A sync report needs 18 bytes around its name, so 1,483 letters also come to 1,501.
    sender.SendSeqOpenPacket(std::string(1483, 'f'));
    sender.SendNRPCommandPacket("", "Stop Now", { std::string(1500, 'a') });
    // A datagram passed in ready-made meets the same limit, with a message of its own.
    sender.SendControlPacket(data.data(), 1501);
    sender.SendBlankingDataPacket();
    std::vector<std::vector<uint8_t>> got = remote.until(BLANK);
    // Of all the calls above only the first got through, and at the full 1,500 bytes, so the limit
    // itself is still allowed.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1500u);
    // The data of 1,492 and of 3,000 bytes. A negative length is a different error and is logged
    // as such.
    EXPECT_EQ(Logged("Error: MultiSync plugin data datagram for 'p' would be over 1500 bytes; not sent"), 2);
    EXPECT_EQ(Logged("Error: Plugin data for 'p' has no valid bytes (length -1); not sent"), 1);
    EXPECT_EQ(Logged("Error: MultiSync sync datagram for 'fff"), 1);
    EXPECT_EQ(Logged("Error: MultiSync command datagram for 'Stop Now' would be over 1500 bytes; not sent"), 1);
    EXPECT_EQ(Logged("Error: MultiSync datagram of 1501 bytes not sent; at most 1500 fit"), 1);
}

// Host names resolve from an empty hosts file, so no query leaves.
TEST_F(MultiSyncSendTest, NamedCommandsGoWhereTheHostListSays) {
    std::string failure = runWithPrivateHosts("", [&] {
        SetSetting("MultiSyncRemotes", REMOTE_A);
        SetSetting("HostName", "stage-left");
        PeerReceiver a(*peer, REMOTE_A);
        PeerReceiver b(*peer, REMOTE_B);
        ASSERT_TRUE(a.bound && b.bound);
        auto* echo = new EchoCommand("Echo", "e");
        CommandManager::INSTANCE.addCommand(echo);
        MultiSync sender;
        sender.FillLocalSystemInfo();
        ASSERT_TRUE(sender.OpenControlSockets());

        MultiSyncBuffer buffer;
        // An empty list or one with a comma goes to all the configured remotes, which decide for
        // themselves, and runs here when it includes this system. A single name is settled by the
        // sender: its own name runs here and nothing is sent, while any other is looked up and
        // gets the command by unicast.
        struct Case {
            std::string hosts;
            bool toRemotes; // the configured remote (REMOTE_A)
            bool toB;       // REMOTE_B alone, by unicast
            int runsHere;
        } cases[] = {
            { "", true, false, 1 },
            { "player2,stage-left", true, false, 1 },
            { "player2,player3", true, false, 0 },
            { "stage-left", false, false, 1 },
            { REMOTE_B, false, true, 0 },
            { "Stage-Left", false, false, 0 }, // an unresolvable single host: nothing
        };
        for (const Case& c : cases) {
            // The counter of the command keeps rising over the cases, so each is judged by the
            // difference.
            int before = echo->runs;
            sender.SendNRPCommandPacket(c.hosts, "Echo", { "1" });
            size_t size = BuildCommandPacket(buffer, c.hosts, "Echo", { "1" });
            std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + size);
            sender.SendBlankingDataPacket();
            // The second remote is not configured, so the blanking packet above does not reach it.
            // It gets its closing mark by unicast.
            sender.SendUnicastPacket(REMOTE_B, BLANK.data(), (int)BLANK.size());
            using Got = std::vector<std::vector<uint8_t>>;
            EXPECT_EQ(a.until(BLANK), c.toRemotes ? Got{ datagram } : Got{}) << c.hosts;
            // Both receivers are read to their mark in every case, so nothing is left in a socket
            // for the next one.
            EXPECT_EQ(b.until(BLANK), c.toB ? Got{ datagram } : Got{}) << c.hosts;
            EXPECT_EQ(echo->runs - before, c.runsHere) << c.hosts;
        }
        // Removed before it is deleted, as the manager would otherwise keep a dangling pointer.
        CommandManager::INSTANCE.removeCommand(echo);
        delete echo;
});
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

// With sending on and no remotes configured, reports go to the group only.
TEST_F(MultiSyncSendTest, NoRemotesMeansMulticast) {
    SetSetting("MultiSyncEnabled", "1");
    PeerReceiver group(*peer, MULTISYNC_MULTICAST_GROUP, true);
    // Not a member of the group, and told to leave out groups joined by others, so this socket
    // sees just unicast and broadcast datagrams.
    PeerReceiver any(*peer, "0.0.0.0");
    ASSERT_TRUE(group.bound && any.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.Init());
    // Checked first, because with sending off the silence at `any` below would prove nothing.
    ASSERT_TRUE(sender.sendingEnabled());
    sender.SendSeqOpenPacket("show.fseq");
    auto data = group.next();
    ASSERT_TRUE(data);
    EXPECT_EQ(DecodeSync(*data), (Sync{ SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq" }));
    EXPECT_FALSE(group.next(0.2));
    EXPECT_FALSE(any.next(0.2)) << "something besides the group datagram arrived";
}

TEST_F(MultiSyncSendTest, BroadcastWhenAskedFor) {
    SetSetting("MultiSyncRemotes", REMOTE_A);
    SetSetting("MultiSyncBroadcast", "1");
    // Bound to any address, so the unicast and the broadcast datagram both end up in this one
    // socket. They are equal byte for byte, so the test goes by their number.
    PeerReceiver any(*peer, "0.0.0.0");
    ASSERT_TRUE(any.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.Init());
    ASSERT_TRUE(sender.OpenControlSockets());
    sender.SendBlankingDataPacket();
    // One to the remote, one to the cable's broadcast address; nothing to the group.
    std::vector<std::vector<uint8_t>> got;
    // Waits long for the two expected, then briefly for a third, which would mean that something
    // else was sent.
    while (auto data = any.next(got.size() < 2 ? 10.0 : 0.2)) {
        got.push_back(*data);
    }
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{ BLANK, BLANK }));
}

// usb, lo, tether and SoftAp interfaces never carry MultiSync; the group is
// joined on every other interface with an IPv4 address, whatever the address.
TEST_F(MultiSyncSendTest, GroupJoinedOnUsableInterfacesOnly) {
    // Both ends of these pairs stay in this namespace, which gives four interfaces: three with
    // names that are ruled out and one usable.
    ASSERT_TRUE(TestNetNamespace::addVethPair("usb0", { "10.1.0.1/24" }, "tether0", { "10.1.1.1/24" }));
    ASSERT_TRUE(TestNetNamespace::addVethPair("SoftAp0", { "10.1.2.1/24" }, "eth7", { "127.0.0.2/8" }));
    MultiSync sender;
    ASSERT_TRUE(sender.Init());
    // eth7 has an address from the loopback range, which isSupportedForMultisync refuses when it
    // is given one. Joining goes by the name of the interface, so it is in the group all the same.
    EXPECT_EQ(InterfacesInGroup(), (std::set<std::string>{ "eth7", "ms0" }));
    sender.ShutdownSync();
    // Shutting down must leave the group on every interface it joined.
    EXPECT_EQ(InterfacesInGroup(), std::set<std::string>{});
    // Deleting one end of a pair removes the other as well. This has to happen, because the tests
    // of the suite share the namespace.
    TestNetNamespace::run({ "ip", "link", "del", "usb0" });
    TestNetNamespace::run({ "ip", "link", "del", "SoftAp0" });
}

// Addresses coming and going, as the network monitor reports them.
TEST_F(MultiSyncSendTest, AddressChangesJoinAndLeaveTheGroup) {
    MultiSync sender;
    ASSERT_TRUE(sender.Init());
    // The other end is called usb5 so that it can never join, which leaves nc0 as the only
    // interface to come and go.
    ASSERT_TRUE(TestNetNamespace::addVethPair("nc0", {}, "usb5", {}));
    // Makes the change with ip and then calls the callbacks by hand, so the change has been dealt
    // with on this thread before the next check.
    auto changed = [](NetworkMonitor::NetEventType event, const std::vector<std::string>& ip) {
        EXPECT_TRUE(TestNetNamespace::run(ip));
        NetworkMonitor::INSTANCE.callCallbacks(event, event == NetworkMonitor::NEW_ADDR ? 1 : 0, "nc0");
    };
    changed(NetworkMonitor::NEW_ADDR, { "ip", "addr", "add", "10.2.0.1/24", "dev", "nc0" });
    EXPECT_EQ(InterfacesInGroup(), (std::set<std::string>{ "ms0", "nc0" }));
    // The same again: nothing new, the re-join fails quietly.
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "nc0");
    EXPECT_EQ(Logged("Could not setup Multicast Group for interface nc0"), 1);
    // The failed join must not appear as a warning: it is the normal outcome when an interface
    // that is already in the group gets another address.
    EXPECT_EQ(LogText().find("[Sync]") != std::string::npos && LogText().find("WARN") != std::string::npos, false);

    // One of two addresses going leaves the interface in the group.
    changed(NetworkMonitor::NEW_ADDR, { "ip", "addr", "add", "10.2.1.1/24", "dev", "nc0" });
    changed(NetworkMonitor::DEL_ADDR, { "ip", "addr", "del", "10.2.0.1/24", "dev", "nc0" });
    EXPECT_EQ(InterfacesInGroup(), (std::set<std::string>{ "ms0", "nc0" }));
    // Only now is the last address gone, so only now may the interface leave the group.
    changed(NetworkMonitor::DEL_ADDR, { "ip", "addr", "del", "10.2.1.1/24", "dev", "nc0" });
    EXPECT_EQ(InterfacesInGroup(), std::set<std::string>{ "ms0" });
    EXPECT_EQ(Logged("Removing interface nc0 - 10.2.1.1"), 1);
    EXPECT_EQ(Logged("Did not drop"), 0);
    TestNetNamespace::run({ "ip", "link", "del", "nc0" });
}

TEST_F(MultiSyncSendTest, ANewAddressIsAnnounced) {
    PeerReceiver group(*peer, MULTISYNC_MULTICAST_GROUP, true);
    ASSERT_TRUE(group.bound);
    MultiSync sender;
    ASSERT_TRUE(sender.Init());
    // This pair has no link to the peer. The ping therefore arrives over ms0, which shows that a
    // new address is announced on the other interfaces too.
    ASSERT_TRUE(TestNetNamespace::addVethPair("na0", {}, "na1", {}));
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "addr", "add", "10.3.0.1/24", "dev", "na0" }));
    NetworkMonitor::INSTANCE.callCallbacks(NetworkMonitor::NEW_ADDR, 1, "na0");
    std::optional<std::vector<uint8_t>> ping = group.next();
    ASSERT_TRUE(ping);
    // The full size of a ping this player builds: 7 header bytes and a body of 294.
    ASSERT_EQ(ping->size(), 301u);
    EXPECT_EQ((*ping)[4], CTRL_PKT_PING);
    EXPECT_EQ((*ping)[8], 0) << "no discovery request";
    TestNetNamespace::run({ "ip", "link", "del", "na0" });
}

// A discovery request asks every player to answer. The answer goes to the
// datagram's source, and to the address the request claims only when that
// is a neighbour: else any stranger could aim this player's answers at a
// third party.
TEST_F(MultiSyncSendTest, DiscoveryRequestsAreAnsweredAtTheirSourceAndNeighboursOnly) {
    const char* const AWAY = "198.51.100.9";
    // Reachable, but only through the peer.
    ASSERT_TRUE(peer->command({ "ip", "addr", "replace", std::string(AWAY) + "/32", "dev", "peer0" }));
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "route", "replace", "198.51.100.0/24", "via", REMOTE_A }));
    PeerReceiver atSource(*peer, REMOTE_A);
    PeerReceiver neighbour(*peer, REMOTE_B);
    PeerReceiver away(*peer, AWAY);
    ASSERT_TRUE(atSource.bound && neighbour.bound && away.bound);

    SetSetting("HostName", "stage-left");
    MultiSync answering;
    answering.FillInInterfaces();
    answering.FillLocalSystemInfo();
    // The answers need no control sockets, so only this one is opened. The interfaces were filled
    // in before it, since they tell which addresses are neighbours.
    ASSERT_TRUE(answering.OpenBroadcastSocket());

    struct Case {
        const char* what;
        const char* claimed;
        const char* hostname;
        // How many answers each of the three receivers must get. All requests come from the same
        // source, so only the claimed address and the host name differ between the cases.
        int atSource, atNeighbour, atAway;
    } cases[] = {
        { "claims a neighbour", REMOTE_B, "far", 1, 1, 0 },
        { "claims a far address", AWAY, "far", 1, 0, 0 },
        { "claims nothing", "0.0.0.0", "far", 1, 0, 0 },
        { "claims its source", REMOTE_A, "far", 1, 0, 0 },
        { "has this host name", REMOTE_B, "stage-left", 0, 0, 0 },
        { "claims this machine's address", "10.0.0.1", "far", 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultiSyncSystem asking;
        asking.hostname = c.hostname;
        inet_pton(AF_INET, c.claimed, asking.addressBytes);
        MultiSyncBuffer request;
        // The 1 marks the ping as a discovery request; with 0 it would be a mere announcement.
        size_t size = MultiSync::CreatePingPacket(asking, request, 1);
        MultiSyncDatagram datagram{ request.data(), int(size), {}, 0 };
        datagram.source.sin_family = AF_INET;
        inet_pton(AF_INET, REMOTE_A, &datagram.source.sin_addr);
        answering.ProcessDatagrams(&datagram, 1, false);
        // Sent after the answers, so each receiver has had them when it arrives.
        for (const char* to : { REMOTE_A, REMOTE_B, AWAY }) {
            answering.SendUnicastPacket(to, BLANK.data(), int(BLANK.size()));
        }
        int expected[] = { c.atSource, c.atNeighbour, c.atAway };
        PeerReceiver* receivers[] = { &atSource, &neighbour, &away };
        for (int i = 0; i < 3; i++) {
            std::vector<std::vector<uint8_t>> answers = receivers[i]->until(BLANK);
            // The claimed far address gets nothing although a route leads there, so being
            // reachable is not enough. When the claimed address is the source itself, one answer
            // serves for both.
            EXPECT_EQ((int)answers.size(), expected[i]) << "receiver " << i;
            for (const std::vector<uint8_t>& answer : answers) {
                ASSERT_EQ(answer.size(), 301u);
                EXPECT_EQ(answer[8], 0) << "an answer asks for no answers";
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()) + 19), "stage-left");
            }
        }
    }
    // The case that claims nothing carries an address of zeros. It is answered at its source but
    // must not enter the table under that address.
    for (const Json::Value& system : answering.GetSystems(false, false)["systems"]) {
        EXPECT_NE(system["address"], "0.0.0.0") << "a bare request is no system";
    }
    // Settings outlive the test, so the name is cleared for the ones that follow.
    SetSetting("HostName", "");
}

TEST_F(MultiSyncSendTest, AFloodOfDiscoveryRequestsGetsABurstOfAnswers) {
    PeerReceiver atSource(*peer, REMOTE_A);
    ASSERT_TRUE(atSource.bound);
    SetSetting("HostName", "stage-left");
    MultiSync answering;
    answering.FillInInterfaces();
    answering.FillLocalSystemInfo();
    ASSERT_TRUE(answering.OpenBroadcastSocket());

    MultiSyncSystem asking;
    asking.hostname = "far";
    inet_pton(AF_INET, REMOTE_A, asking.addressBytes);
    MultiSyncBuffer request;
    size_t size = MultiSync::CreatePingPacket(asking, request, 1);
    // Points at the bytes in `request`, so the same datagram can be delivered again and again.
    MultiSyncDatagram datagram{ request.data(), int(size), {}, 0 };
    datagram.source.sin_family = AF_INET;
    inet_pton(AF_INET, REMOTE_A, &datagram.source.sin_addr);
    // Each answer waits a few milliseconds on the main loop; a flood must
    // not buy one for every request.
    for (int i = 0; i < 40; i++) {
        answering.ProcessDatagrams(&datagram, 1, false);
    }
    answering.SendUnicastPacket(REMOTE_A, BLANK.data(), int(BLANK.size()));
    // The 40 requests come back to back, so the allowance for answers runs out after eight. The
    // requests beyond it are dropped without an answer, not put off.
    EXPECT_EQ(atSource.until(BLANK).size(), 8u);
    EXPECT_EQ(answering.GetSyncStats()["systems"][0]["pktPing"], 40) << "every request is still taken in";
    SetSetting("HostName", "");
}

// The second argument is one more name this system answers to, so show matches without being in
// the table. List entries are compared as they stand, without trimming or folding case, and an
// empty entry matches nothing. An empty list does not match either: that it addresses everyone has
// to be decided before this function is asked.
TEST(MultiSyncHostsTest, HostListNamesThisSystem) {
    std::vector<MultiSyncSystem> local(2);
    local[0].address = "192.0.2.10";
    local[0].hostname = "stage-left";
    local[1].address = "198.51.100.7";
    local[1].hostname = "stage-left";
    struct Case {
        const char* hosts;
        bool matches;
    } cases[] = {
        { "stage-left", true },       { "show", true },          { "198.51.100.7", true },
        { "a,b,192.0.2.10", true },   { "Stage-Left", false },   { " stage-left", false },
        { "192.0.2.1", false },       { "", false },             { "a,,b", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MyHostMatches(c.hosts, "show", local), c.matches) << c.hosts;
    }
}

} // namespace

// ---------------------------------------------------------------- systems table

namespace {

// Pairs are a start and a count, so 0 and 512 print as 0-511. While the text is longer than the
// limit, the two neighbours with the smallest gap are joined: at 15, the gap of 88 channels closes
// before the one of 1,300, and the result is exactly 15 characters long. At 5 a single range
// remains, which stays although it has 6. A joined range also covers the channels in the gap.
TEST(MultiSyncRangesTest, NeighboursMergeUntilTheTextFits) {
    std::vector<std::pair<uint32_t, uint32_t>> three = { { 0, 512 }, { 600, 100 }, { 2000, 10 } };
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        int limit;
        const char* text;
    } cases[] = {
        { three, 999999, "0-511,600-699,2000-2009" },
        { three, 15, "0-699,2000-2009" },
        { three, 5, "0-2009" },
        { {}, 120, "" },
        // The first pair wins a tie.
        { { { 0, 10 }, { 20, 10 }, { 40, 10 } }, 10, "0-29,40-49" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(createRanges(c.ranges, c.limit), c.text) << "limit " << c.limit;
    }
}

TEST(MultiSyncRangesTest, DiscoveryAnswersWaitDifferentTimes) {
    // Players asked within one second must not all pick the same wait.
    std::set<long> waits;
    for (int i = 0; i < 50; i++) {
        // The result is in microseconds, from 0 up to but not including the limit given.
        long wait = (long)MultiSync::AnswerDelay(std::chrono::microseconds(5000)).count();
        EXPECT_GE(wait, 0);
        EXPECT_LT(wait, 5000);
        waits.insert(wait);
    }
    // Deliberately loose: random waits may repeat, but 50 draws from 5,000 values that gave ten or
    // fewer would not be spread.
    EXPECT_GT(waits.size(), 10u);
    // A limit of zero leaves no range to draw from and has to give no wait.
    EXPECT_EQ(MultiSync::AnswerDelay(std::chrono::microseconds(0)).count(), 0);
}

// The tests' clock, moved only by hand. It is not a member because the function given to setClock
// captures nothing and so can only read something at this level.
time_t testNow = 1700000000;

// A MultiSync on a test clock in a network namespace of its own, so that the
// pings it sends go nowhere.
class MultiSyncTableTest : public NetNamespaceTest<LoggedTest> {
protected:
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        if (IsSkipped()) {
            return;
        }
        syncLevel = LOG_SYNC.level;
        LOG_SYNC.level = LOG_LEVEL_DEBUG;
        // The tests move the clock forward, so each begins again from the same time.
        testNow = 1700000000;
        table.setClock([] { return testNow; });
    }
    void TearDown() override {
        if (!IsSkipped()) {
            LOG_SYNC.level = syncLevel;
            SetSetting("MultiSyncInterface", "");
        }
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    // A ping's worth of values, heard through MultiSync or from a web page.
    void Heard(const std::string& address, const std::string& hostname, bool multiSync = true,
               const std::string& uuid = "Unknown") {
        // The two kinds of source differ in type, version, mode, model and ranges, so a test can
        // tell from an entry which of them was kept. A web page's entry is also marked as not
        // capable of MultiSync.
        table.UpdateSystem(multiSync ? kSysTypeNRPBeagleBoneBlack : kSysTypeOtherSystem, multiSync ? 7 : 1,
                           multiSync ? 3 : 0, multiSync ? 6 : 1, address, hostname, multiSync ? "7.3" : "web",
                           multiSync ? "BeagleBone Black" : "web model", multiSync ? "0-9" : "", uuid, multiSync,
                           multiSync);
    }
    // Asks with times, since many of the tests check lastSeen.
    Json::Value Systems() { return table.GetSystems(false, true)["systems"]; }
    // Keeps the order in which the messages were logged, so a test can compare the whole sequence.
    std::vector<std::string> Messages(const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& message : LogMessages()) {
            if (startsWith(message, prefix)) {
                found.push_back(message);
            }
        }
        return found;
    }

    MultiSync table;
    int syncLevel = LOG_LEVEL_INFO;
};

TEST_F(MultiSyncTableTest, PingsWinOverWebPagesExceptTheUuid) {
    Heard("192.0.2.20", "far");
    testNow += 30;
    // Comes later than the ping, yet of its values only the uuid is taken over, and the time last
    // seen moves on. Pings carry no uuid, so that one can come from the web page alone.
    Heard("192.0.2.20", "far", false, "U-77");
    Json::Value systems = Systems();
    ASSERT_EQ(systems.size(), 1u) << systems;
    EXPECT_EQ(systems[0]["version"], "7.3");
    EXPECT_EQ(systems[0]["model"], "BeagleBone Black");
    EXPECT_EQ(systems[0]["typeId"], kSysTypeNRPBeagleBoneBlack);
    EXPECT_EQ(systems[0]["channelRanges"], "0-9");
    EXPECT_EQ(systems[0]["uuid"], "U-77");
    EXPECT_EQ(systems[0]["lastSeen"], (Json::UInt64)testNow) << "a web page still shows the system is there";

    // Known from its web page first, a ping replaces everything.
    Heard("192.0.2.21", "west", false);
    EXPECT_EQ(Systems()[1]["multiSyncCapable"], 0);
    Heard("192.0.2.21", "west");
    systems = Systems();
    ASSERT_EQ(systems.size(), 2u);
    EXPECT_EQ(systems[1]["version"], "7.3");
    EXPECT_EQ(systems[1]["multiSyncCapable"], 1);
    // Heard passes Unknown when no uuid is given. That word is not stored as if it were one.
    EXPECT_EQ(systems[1]["uuid"], "");
}

TEST_F(MultiSyncTableTest, EntriesMatchByAddressAndName) {
    Heard("192.0.2.30", "one");
    // The same address with another name is another system and gets its own entry.
    Heard("192.0.2.30", "two");
    // Found by address alone, named later.
    Heard("192.0.2.31", "192.0.2.31", false);
    // The entry from before has its address for a name, which counts as not named yet. The ping
    // fills it in instead of adding a second one, so three entries result from four calls.
    Heard("192.0.2.31", "east");
    Json::Value systems = Systems();
    ASSERT_EQ(systems.size(), 3u) << systems;
    EXPECT_EQ(systems[0]["hostname"], "one");
    EXPECT_EQ(systems[1]["hostname"], "two");
    EXPECT_EQ(systems[2]["hostname"], "east");
    EXPECT_EQ(systems[2]["local"], 0);
    // A name that does not resolve stays, without address bytes.
    table.UpdateSystem(kSysTypeWLED, 0, 0, 1, "no-such-host.invalid", "x", "", "", "", "", false, false);
    // An address text that cannot be looked up is logged but does not keep the system out of the
    // table.
    EXPECT_EQ(Systems().size(), 4u);
    EXPECT_EQ(Messages("Error looking up hostname: no-such-host.invalid").size(), 1u);
}

TEST_F(MultiSyncTableTest, TheTableHasABound) {
    // At debug level a thousand systems would log far more than the one message needed here, which
    // still shows at this level.
    LOG_SYNC.level = LOG_LEVEL_WARN;
    for (int i = 0; i < 1001; i++) {
        // Makes 1,001 different addresses, 250 to each value of the third part. Number 999 ends in
        // 3.249 and is the last to fit; number 1,000 ends in 4.0 and is refused.
        Heard("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250), "h");
    }
    Json::Value systems = Systems();
    ASSERT_EQ(systems.size(), 1000u);
    EXPECT_EQ(systems[999]["address"], "10.9.3.249");
    EXPECT_EQ(Messages("Systems table full with 1000 systems; 10.9.4.0 (h) not added").size(), 1u);
    // Known systems are still refreshed.
    testNow += 10;
    // The first system again. The bound must stop only new entries, or a full table would slowly
    // lose all it knows for want of news.
    Heard("10.9.0.0", "h");
    EXPECT_EQ(Systems()[0]["lastSeen"], (Json::UInt64)testNow);
}

TEST_F(MultiSyncTableTest, APingOfASendingPlayerIsStored) {
    MultiSyncSystem sender;
    sender.typeId = kSysTypeNRPRaspberryPi4;
    sender.majorVersion = 7;
    sender.minorVersion = 3;
    sender.nrpMode = 2;
    sender.multisync = true;
    sender.hostname = "far";
    sender.version = "7.3-beta";
    sender.model = "Raspberry Pi 4 Model B";
    sender.channelRanges = "0-511";
    inet_pton(AF_INET, "192.0.2.40", sender.addressBytes);
    MultiSyncBuffer buffer;
    size_t size = MultiSync::CreatePingPacket(sender, buffer, 0);
    // The mode byte also tells that the player sends: mode 2 goes out as 6. The receiver takes the
    // two apart again, which the mode of 2 and the true multisync below confirm.
    ASSERT_EQ(buffer[14], 6);
    MultiSyncDatagram datagram{ buffer.data(), int(size), {}, 0 };
    datagram.source.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.40", &datagram.source.sin_addr);
    // The call is limited to pings, and this is the kind of datagram it must still handle.
    table.ProcessDatagrams(&datagram, 1, true);

    Json::Value systems = Systems();
    ASSERT_EQ(systems.size(), 1u);
    const Json::Value& stored = systems[0];
    EXPECT_EQ(stored["nrpMode"], 2);
    EXPECT_EQ(stored["multisync"], true);
    EXPECT_EQ(stored["multiSyncCapable"], 1);
    EXPECT_EQ(stored["local"], 0);
    EXPECT_EQ(stored["address"], "192.0.2.40");
    // The text belongs to the type code of the ping, not to its model text, which is longer.
    EXPECT_EQ(stored["type"], "Raspberry Pi 4");
    EXPECT_EQ(stored["version"], "7.3-beta");
    EXPECT_EQ(stored["channelRanges"], "0-511");
    EXPECT_EQ(stored["uuid"], "") << "pings carry none";
    EXPECT_EQ(table.GetSyncStats()["systems"][0]["pktPing"], 1);
}

TEST_F(MultiSyncTableTest, PingsOfTheWrongLengthAreCountedAsErrors) {
    struct Case {
        uint8_t version;
        int body;
        const char* message;
    } cases[] = {
        { 3, 168, "ERROR: Invalid length of received Ping packet" },
        { 1, 170, "ERROR: Ping v1 packet too long: 170" },
        { 2, 215, "ERROR: Ping v2 packet too long 215" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A header and a body of zeros. The length field set below matches the size, so it is the
        // ping's own check for its version that refuses each one.
        std::vector<uint8_t> bytes(size_t(7 + c.body), 0);
        memcpy(bytes.data(), "NRPD", 4);
        bytes[4] = CTRL_PKT_PING;
        // The bodies are all under 256 bytes, so the low length byte is enough and the high one
        // stays zero.
        bytes[5] = uint8_t(c.body);
        bytes[7] = c.version;
        MultiSyncDatagram datagram{ bytes.data(), int(bytes.size()), {}, 0 };
        datagram.source.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.50", &datagram.source.sin_addr);
        table.ResetSyncStats();
        table.ProcessDatagrams(&datagram, 1, false);
        Json::Value counters = table.GetSyncStats()["systems"][0];
        EXPECT_EQ(counters["pktError"], 1);
        // As with the other types, a refused ping raises the error counter only. It also leaves
        // nothing in the table, as the end of the test checks.
        EXPECT_EQ(counters["pktPing"], 0);
        EXPECT_EQ(Messages(c.message).size(), 1u);
    }
    EXPECT_EQ(Systems().size(), 0u);
}

// A flood of valid datagrams is taken a bounded share per call, so the main
// loop gets back to its other sources; the socket stays readable for the rest.
TEST_F(MultiSyncTableTest, OneCallTakesABoundedShareOfWhatWaits) {
    ASSERT_TRUE(table.OpenReceiveSocket());
    // A plain socket in the same namespace. What it sends to the loopback address is waiting at
    // the receiver when sendto returns.
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MULTISYNC_PORT);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    MultiSyncSystem far;
    far.hostname = "far";
    inet_pton(AF_INET, "192.0.2.60", far.addressBytes);
    MultiSyncBuffer ping;
    size_t size = MultiSync::CreatePingPacket(far, ping, 0);
    // The pings come from one sender, so its record is the first and only one. A count read before
    // anything was received is 0.
    auto pings = [&] { return table.GetSyncStats()["systems"][0]["pktPing"].asInt(); };

    struct Case {
        const char* what;
        int batches;
        std::chrono::microseconds budget;
        // Sixty datagrams are five batches. Two batches a call take 24, 24 and the remaining 12,
        // and a fourth call finds nothing. With no time at all, one batch is still taken before
        // the clock is looked at, so each call makes some progress.
        std::vector<int> countedAfterEachCall;
    } cases[] = {
        // Batches of 12 datagrams.
        { "bounded by batches", 2, std::chrono::hours(1), { 24, 48, 60, 60 } },
        { "bounded by time: one batch, then the time is up", 1000, std::chrono::microseconds(0), { 12, 24 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.ResetSyncStats();
        table.SetReceiveBound(c.batches, c.budget);
        for (int i = 0; i < 60; i++) {
            ASSERT_EQ(sendto(sender, ping.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), ssize_t(size));
        }
        for (int counted : c.countedAfterEachCall) {
            table.ProcessControlPacket(false);
            EXPECT_EQ(pings(), counted);
        }
        // What is left is taken by the calls that follow.
        for (int call = 0; call < 10 && pings() < 60; call++) {
            table.ProcessControlPacket(false);
        }
        EXPECT_EQ(pings(), 60);
    }
    close(sender);
}

// Systems silent for 80 minutes are asked again every minute, those silent
// for 2 hours forgotten, and a sweep that forgot one ends with a discovery
// request. Forgetting an entry must not skip the one after it.
TEST_F(MultiSyncTableTest, QuietSystemsAreAskedAgainAndForgotten) {
    const time_t start = testNow;
    // Sets the clock back and has the system heard at that time. Entries stay in the order they
    // are added, on which the indexes below rely.
    auto heardAgo = [&](int minutes, const std::string& address, bool multiSync) {
        testNow = start - minutes * 60;
        Heard(address, "h-" + address, multiSync);
    };
    // The two to be forgotten first stand next to each other, and the last one stands at the end
    // of the table. Those are the places where removing during a walk goes wrong most easily.
    heardAgo(121, "192.0.2.1", true);
    heardAgo(125, "192.0.2.2", false);
    heardAgo(81, "192.0.2.3", true);
    heardAgo(5, "192.0.2.4", true);
    heardAgo(81, "192.0.2.5", false);
    heardAgo(200, "192.0.2.6", true);
    testNow = start;
    table.PeriodicPing(); // starts the minute
    testNow = start + 60;
    table.PeriodicPing();
    // Exactly 60 seconds are not enough; the sweep waits until more than that has passed, which is
    // why the next call comes at 61.
    EXPECT_EQ(Messages("Have not seen").size(), 0u) << "a sweep is due once a minute has passed";

    testNow = start + 61;
    table.PeriodicPing();
    EXPECT_EQ(Messages("Have not seen"), (std::vector<std::string>{
                                             "Have not seen 192.0.2.1 in over 2 hours, removing",
                                             "Have not seen 192.0.2.2 in over 2 hours, removing",
                                             "Have not seen 192.0.2.6 in over 2 hours, removing",
                                         }));
    // The web-only system is asked over HTTP.
    EXPECT_EQ(Messages("PingSingleRemote("), std::vector<std::string>{ "PingSingleRemote(192.0.2.3, 1)" });
    // The first of these is the player's own announcement, made by the very first PeriodicPing.
    // The second, with 1 as its first argument, is the discovery request after the sweep.
    EXPECT_EQ(Messages("MultiSync::Ping("),
              (std::vector<std::string>{ "MultiSync::Ping(0, 1)", "MultiSync::Ping(1, 1)" }));
    Json::Value systems = Systems();
    ASSERT_EQ(systems.size(), 3u);
    EXPECT_EQ(systems[0]["address"], "192.0.2.3");
    EXPECT_EQ(systems[1]["address"], "192.0.2.4");
    EXPECT_EQ(systems[2]["address"], "192.0.2.5");

    // Nothing forgotten: no discovery request.
    testNow = start + 122;
    table.PeriodicPing();
    // The silent system has not answered, so it is asked once more, 61 seconds after the last
    // time.
    EXPECT_EQ(Messages("PingSingleRemote(").size(), 2u);
    EXPECT_EQ(Messages("MultiSync::Ping(").size(), 2u);
}

TEST_F(MultiSyncTableTest, ThisPlayerAnnouncesItselfHourly) {
    // The namespace has no other interface, and without one this player would have no entry of its
    // own to announce.
    SetSetting("MultiSyncInterface", "lo");
    table.FillLocalSystemInfo();
    const time_t start = testNow;
    table.PeriodicPing();
    EXPECT_EQ(Messages("MultiSync::Ping("), std::vector<std::string>{ "MultiSync::Ping(0, 1)" });
    // Any ping restarts the hour.
    testNow = start + 1000;
    // Made by hand and not by PeriodicPing. The hour is counted from the last ping of any origin.
    table.Ping(1, true);
    // Exactly an hour after that ping is still too early. One second more brings the next
    // announcement, so the count goes from two to three.
    testNow = start + 1000 + 3600;
    table.PeriodicPing();
    EXPECT_EQ(Messages("MultiSync::Ping(").size(), 2u);
    testNow = start + 1000 + 3601;
    table.PeriodicPing();
    EXPECT_EQ(Messages("MultiSync::Ping(").size(), 3u);
    // The own entry shows the current time, so this player never looks silent in its own list.
    EXPECT_EQ(table.GetSystems(true, true)["systems"][0]["lastSeen"], (Json::UInt64)testNow);
}

} // namespace
