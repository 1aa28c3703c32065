// Tests of the generic UDP output: datagrams built from templates byte for
// byte, de-duplication, broadcast addresses, what it refuses, and the output
// loaded from its library handing its destinations to the UDP output, which
// sends them over a cable to a peer namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "Plugin.h"
#include "Plugins.h"
#include "channeloutput/GenericUDPOutput.h"
#include "channeloutput/UDPDestinationFixture.h"
#include "ping.h"
#include "support/TestPeerNamespace.h"

namespace {

std::unique_ptr<GenericUDPOutputData> destination(const std::string& json) {
    return makeDestination<GenericUDPOutputData>(json);
}

// A destination from channel 7 on to 10.98.0.2:7000; `more` holds members
// that replace or add to those.
std::string configOf(const std::string& tokens, int channelCount, const std::string& more = "") {
    Json::Value config;
    config["tokens"] = tokens;
    config["channelCount"] = channelCount;
    config["startChannel"] = 7;
    config["address"] = "10.98.0.2";
    config["port"] = 7000;
    // `more` is the inside of a JSON object without its braces; left empty it becomes "{}" and
    // changes nothing.
    Json::Value extra = LoadJsonFromString("{" + more + "}");
    // Copied in last, so a member such as "port" replaces the one set above instead of standing
    // beside it.
    for (const std::string& name : extra.getMemberNames())
        config[name] = extra[name];
    return SaveJsonToString(config, "");
}

using Bytes = std::vector<uint8_t>;

using GenericUDPDataTest = UDPDestinationTest;

// Spaces separate tokens and add no bytes of their own. Hexadecimal tokens give one byte each:
// 0x1FF keeps its low byte 0xFF and #100 becomes 0x00, while in #1G the digits before the bad one
// count, giving 0x01. A bare "0x", "#" or "#1" goes out as its characters.
TEST_F(GenericUDPDataTest, BuildsTheDatagramItsTemplateDescribes) {
    // An empty piece stands for the destination's channels.
    const Bytes DATA;
    // `pieces` are joined in order to form the expected datagram. Since an empty piece means
    // channel data, an empty datagram is written as an empty list, as for "ABC" and "": one
    // message is still queued, with no bytes in it.
    struct Case {
        std::string tokens;
        int channelCount;
        std::vector<Bytes> pieces;
    };
    // Upper-case count tokens put the low byte first, lower-case ones the high byte. 300 channels
    // are 0x012C, so {S2} gives 2C 01; 1500 channels are 500 pixels of three, 0x01F4, so {p2}
    // gives 01 F4.
    const Case cases[] = {
        { "0x41 {S2} {data} #0D", 300, { { 0x41, 0x2C, 0x01 }, DATA, { 0x0D } } },
        { "{p2}", 1500, { { 0x01, 0xF4 } } },
        { "AB CD", 4, { { 'A', 'B', 'C', 'D' } } },
        { "ABC", 4, {} },
        { "", 4, {} },
        { "{data} 0x7E {data}", 10, { DATA, { 0x7E }, DATA } },
        { "{data}", 5, { DATA } },
        { "0x01   0x02 ", 3, { { 0x01, 0x02 } } },
        // 1000 channels are 333 = 0x014D pixels, 0x03E8 channels.
        { "{P} {p} {P1} {p1} {P2} {p2} {S} {s} {S1} {s1} {S2} {s2}",
          1000,
          { { 0x4D, 0x4D, 0x4D, 0x4D, 0x4D, 0x01, 0x01, 0x4D, 0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 0x03, 0x03, 0xE8 } } },
        // Counts wider than their bytes keep their low bytes: 70000 = 0x011170.
        { "{S2} {s2} {S}", 70000, { { 0x70, 0x11, 0x11, 0x70, 0x70 } } },
        { "{x} {data {S3}", 3, { { '{', 'x', '}', '{', 'd', 'a', 't', 'a', '{', 'S', '3', '}' } } },
        { "0x 0x1 # #1 #ff 0x1FF #100 0xG1 #1G",
          3,
          { { '0', 'x', 0x01, '#', '#', '1', 0xFF, 0xFF, 0x00, 0x00, 0x01 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.tokens + "\"");
        auto output = destination(configOf(c.tokens, c.channelCount));
        ASSERT_TRUE(output->active) << LogText();
        Bytes expected;
        for (const Bytes& piece : c.pieces) {
            // The configuration's startChannel 7 counts from one, hence index 6 in the buffer. The
            // conditional yields a temporary, which the const reference keeps alive to the end of
            // the loop body.
            const Bytes& bytes =
                piece.empty() ? Bytes(channels.begin() + 6, channels.begin() + 6 + c.channelCount) : piece;
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        auto queued = frame(*output);
        ASSERT_EQ(queued.size(), 1u);
        // The queue is keyed by the destination's IPv4 address in network byte order, just as it
        // stands in socketAddress.
        EXPECT_EQ(queued.begin()->first, output->socketAddress.sin_addr.s_addr);
        ASSERT_EQ(queued.begin()->second.size(), 1u);
        const mmsghdr& message = queued.begin()->second[0];
        EXPECT_EQ(destinationOf(message), "10.98.0.2:7000");
        EXPECT_EQ(message.msg_len, expected.size());
        EXPECT_EQ(datagramOf(message), expected);
    }
    // Unknown tokens in braces are named where a user sees them.
    EXPECT_NE(LogText().find("Unknown GenericUDP template token -{S3}-"), std::string::npos);
    // A bad hexadecimal token is reported but does not disable the output: 0xG1 still put a 0x00
    // into the datagram above.
    EXPECT_NE(LogText().find("GenericUDP template token -0xG1- is not a hexadecimal number"), std::string::npos);
}

// One destination is used for both frames, so the second one shows that channel data is taken from
// the buffer anew and not kept from the time the template was parsed.
TEST_F(GenericUDPDataTest, ChannelsFollowTheBufferFrameByFrame) {
    auto output = destination(configOf("0x02 {data}", 3));
    EXPECT_EQ(datagramOf(frame(*output).begin()->second[0]), (Bytes{ 0x02, channels[6], channels[7], channels[8] }));
    channels[7] = 0xAB;
    EXPECT_EQ(datagramOf(frame(*output).begin()->second[0]), (Bytes{ 0x02, channels[6], 0xAB, channels[8] }));
    int first = -1;
    int last = -1;
    // The range counts from zero and includes both ends: start channel 7 with three channels is 6
    // to 8. Starting from -1 shows that both values get set.
    output->GetRequiredChannelRange(first, last);
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 8);
}

TEST_F(GenericUDPDataTest, DeDuplicationSendsOnlyFramesWhoseChannelsChanged) {
    // Without "{data}" the channels are still what decides.
    for (const char* tokens : { "0x01 {data}", "0x01" }) {
        SCOPED_TRACE(tokens);
        // A new destination for each template, so no earlier frame or skip count carries over.
        auto output = destination(configOf(tokens, 4, R"("deDuplicate": 1)"));
        auto sent = [&] { return frame(*output).size(); };
        EXPECT_EQ(sent(), 1u);
        EXPECT_EQ(sent(), 0u);
        // Index 9 is the last of the four channels 6 to 9, so a comparison that stopped one short
        // would miss it. The XOR changes the byte whatever value it held.
        channels[9] ^= 0xFF;
        EXPECT_EQ(sent(), 1u);
        // Skips are counted over frames, not in a row: after more than nine
        // one goes out anyway.
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(sent(), 0u) << "frame " << i;
        // One skip before the change and nine after it make ten; the frame sent in between did not
        // reset the count. The next unchanged frame goes out, and the one after that is skipped
        // again.
        EXPECT_EQ(output->skippedFrames, 10);
        EXPECT_EQ(sent(), 1u);
        EXPECT_EQ(sent(), 0u);
    }
    // Without "deDuplicate" unchanged frames go out too.
    auto everyFrame = destination(configOf("0x01", 4));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frame(*everyFrame).size(), 1u);
}

TEST_F(GenericUDPDataTest, ABroadcastAddressGoesThroughTheBroadcastSocketAndIsNeverPinged) {
    struct Case {
        const char* address;
        bool broadcast;
        std::string sentTo;
    };
    const Case cases[] = {
        { "10.98.0.255", true, "10.98.0.255:7000" },
        { "192.168.1.255", true, "192.168.1.255:7000" },
        { "10.98.0.254", false, "10.98.0.254:7000" },
        { "10.255.0.1", false, "10.255.0.1:7000" },
        { "controller.test", false, "10.98.0.77:7000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto output = destination(configOf("0x01", 1, std::string(R"("address": ")") + c.address + "\""));
        ASSERT_TRUE(output->active) << LogText();
        EXPECT_EQ(output->broadcast, c.broadcast);
        EXPECT_EQ(output->IsPingable(), !c.broadcast);
        auto queued = frame(*output);
        ASSERT_EQ(queued.size(), 1u);
        // Broadcast messages share one fixed key instead of being filed under their own address,
        // which is what leads them to the broadcast socket.
        EXPECT_EQ(queued.begin()->first, c.broadcast ? UDP_KEY_BROADCAST : output->socketAddress.sin_addr.s_addr);
        EXPECT_EQ(destinationOf(queued.begin()->second.at(0)), c.sentTo);
    }
}

TEST_F(GenericUDPDataTest, RefusesWhatItCannotSend) {
    auto output = destination(configOf("0x01 {data}", 4));
    expectSilentWhenUnreachableOrInactive(*output);

    // The first quotes are empty because configOf sets no "description"; the case with "bar" shows
    // where one appears.
    const std::string to = "GenericUDP output '' to '10.98.0.2': ";
    // The warning quotes the port as the configuration gave it, so text such as "many" is repeated
    // and a missing port shows as ''.
    auto notAPort = [&](const std::string& port) {
        return to + "port '" + port + "' is not a UDP port (1 to 65535) - disabling output";
    };
    struct Case {
        std::string config;
        std::string warning;
    };
    // The sums behind the last refusals: 8388600 + 1440 runs past 8388608; start channel 0 would
    // be index -1; and one byte plus twice 32754 channels is 65509, two more than the 65507 that
    // remain of 65535 after 20 bytes of IP and 8 of UDP header.
    const Case cases[] = {
        // A port past 65535 would wrap round to another one.
        { configOf("0x01", 4, R"("port": 70000)"), notAPort("70000") },
        { configOf("0x01", 4, R"("port": 65536)"), notAPort("65536") },
        { configOf("0x01", 4, R"("port": 0)"), notAPort("0") },
        { configOf("0x01", 4, R"("port": -1)"), notAPort("-1") },
        { configOf("0x01", 4, R"("port": "many")"), notAPort("many") },
        { R"({"tokens": "0x01", "startChannel": 1, "channelCount": 4, "address": "10.98.0.2"})", notAPort("") },
        { configOf("0x01", 4, R"("address": "no-such-host.invalid")"),
          "Could not resolve host name no-such-host.invalid - disabling output" },
        // A misspelled key names what is missing, not an empty host name.
        { R"({"tokens": "0x01", "port": 9000, "startChannel": 1, "channelCount": 4, "adress": "10.98.0.2",
              "description": "bar"})",
          "GenericUDP output 'bar' has no \"address\" - disabling output" },
        // Said even of a destination that is switched off.
        { configOf("0x01", 4, R"("address": "10.0.0", "active": 0)"),
          "Could not resolve host name 10.0.0 - disabling output" },
        { configOf("{data}", 1440, R"("startChannel": 8388600)"),
          to + "start channel 8388600 and 1440 channels do not lie inside the channel buffer of 8388608 channels - "
               "disabling output" },
        { configOf("{data}", 4, R"("startChannel": 0)"),
          to + "start channel 0 and 4 channels do not lie inside the channel buffer of 8388608 channels - "
               "disabling output" },
        { configOf("0x01 {data} {data}", 32754),
          to + "a datagram of 65509 bytes in 3 parts does not fit in one UDP datagram (at most 65507 bytes in 1024 "
               "parts) - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto refused = destination(c.config);
        expectRefused(*refused, c.warning);
    }

    // With no channels each round adds one byte but two parts, so 513 rounds give 513 bytes in
    // 1026 parts: the limit on parts is passed while the size is far below its own.
    std::string manyParts;
    for (int i = 0; i < 513; ++i)
        manyParts += "0x01 {data} ";
    auto refused = destination(configOf(manyParts, 0));
    expectRefused(*refused, to + "a datagram of 513 bytes in 1026 parts does not fit in one UDP datagram (at most "
                                 "65507 bytes in 1024 parts) - disabling output");

    // The bounds themselves are fine.
    for (const std::string& config : { configOf("0x01", 4, R"("port": 1)"), configOf("0x01", 4, R"("port": 65535)"),
                                       configOf("0x01 {data}", 65506) }) {
        // In the last case one byte and 65506 channels make exactly 65507.
        SCOPED_TRACE(config);
        EXPECT_TRUE(destination(config)->active) << LogText();
    }
    EXPECT_EQ(ntohs(destination(configOf("0x01", 4, R"("port": 65535)"))->socketAddress.sin_port), 65535);
}

TEST_F(GenericUDPDataTest, DescribesItselfWithoutADumpLine) {
    auto output = destination(configOf("0x01", 4));
    EXPECT_EQ(output->GetOutputTypeString(), "GenericUDP");
    // Counted after the destination is made, so that lines logged while creating it do not matter.
    size_t before = LogMessages().size();
    int savedLevel = LOG_CHANNELOUT.level;
    // At debug level a dump line would show up if there were one. The level is global, so it is
    // put back for the tests that follow.
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    output->DumpConfig();
    LOG_CHANNELOUT.level = savedLevel;
    EXPECT_EQ(LogMessages().size(), before);
}

// ---- the output, with the UDP output over a cable -------------------------------

constexpr int UNICAST_PORT = 7001;
// The configurations below spell 7001 and 7002 out in their JSON text, so these constants and
// those texts have to change together.
constexpr int BROADCAST_PORT = 7002;

// A UDP socket in the peer namespace.
class Receiver {
public:
    // A socket belongs to the network namespace it was created in, so only its creation and bind
    // need to run in the peer; the test can then poll and read it from its own side. The address
    // is left at zero, which means any local address, so broadcasts arrive as well.
    Receiver(PeerNamespace& peer, int port) {
        peer.run([&] {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        });
    }
    ~Receiver() { close(fd); }

    // The next datagram, or nothing after `timeoutMs`.
    std::optional<Bytes> next(int timeoutMs = 10000) {
        pollfd ready{ fd, POLLIN, 0 };
        // A timeout and a failed poll both count as no datagram.
        if (poll(&ready, 1, timeoutMs) <= 0)
            return std::nullopt;
        // Larger than the biggest UDP payload of 65507 bytes, so a datagram is never cut short and
        // its length can be compared.
        Bytes data(70000);
        ssize_t length = recv(fd, data.data(), data.size(), 0);
        if (length < 0)
            return std::nullopt;
        data.resize(length);
        return data;
    }

private:
    int fd = -1;
};

class GenericUDPOutputTest : public UDPDestinationTest {
protected:
    static void SetUpTestSuite() {
        UDPDestinationTest::SetUpTestSuite();
        if (!skipReason.empty())
            return;
        // The receiver checks ping from this namespace, not from the one an
        // earlier suite opened the shared socket in.
        pingCloseSocket();
        peer = new PeerNamespace();
        if (!peer->ok() || !TestNetNamespace::addVethPair("eth0", { "10.98.0.1/24" }, "peer0", {}) ||
            !peer->adopt("peer0", { "10.98.0.2/24" }))
            skipReason = "cannot set up the veth cable to a peer namespace";
    }
    static void TearDownTestSuite() {
        // The peer is still null when the base set-up asked for a skip, and deleting null does
        // nothing.
        delete peer;
        peer = nullptr;
        pingCloseSocket();
        UDPDestinationTest::TearDownTestSuite();
    }

    // A generic output made by its plug-in as the set-up makes it.
    static std::unique_ptr<ChannelOutput> genericOutput(unsigned int start, unsigned int count) {
        // Yields null when the plug-in is not found or does not make channel outputs, because
        // dynamic_cast passes a null pointer on as null. `start` counts from zero, unlike
        // "startChannel". The caller owns the output.
        auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("GenericUDP", "nrp-co-GenericUDP"));
        if (!plugin)
            return nullptr;
        return std::unique_ptr<ChannelOutput>(plugin->createChannelOutput(start, count));
    }

    static inline PeerNamespace* peer = nullptr;
};

TEST_F(GenericUDPOutputTest, WithoutTheUDPOutputItLogsWhyAndStillCountsItsChannels) {
    // Holds only while no UDP output is alive, so a test that makes one has to destroy it before
    // it ends.
    ASSERT_EQ(UDPOutput::INSTANCE, nullptr);
    auto output = genericOutput(6, 3);
    ASSERT_TRUE(output);
    // Init still reports success, and SendData below returns the three channels as used although
    // nothing can be sent.
    EXPECT_EQ(output->Init(LoadJsonFromString(configOf("0x01 {data}", 3))), 1);
    EXPECT_NE(LogText().find("GenericUDPOutput Requires the UDP outputs to be enabled"), std::string::npos);
    EXPECT_EQ(output->SendData(channels.data() + 6), 3);
    output->Close();
}

TEST_F(GenericUDPOutputTest, TheUDPOutputSendsItsDatagramsAndNeverPingsABroadcast) {
    Receiver unicast(*peer, UNICAST_PORT);
    Receiver broadcast(*peer, BROADCAST_PORT);
    // Unthreaded: on a loaded machine whose workers miss the frame's wait,
    // the broadcast list of the one frame sent would be skipped.
    auto udp = std::make_unique<UDPOutput>(0, 1);
    ASSERT_EQ(udp->Init(LoadJsonFromString(R"({"type": "universes", "enabled": 1, "threaded": 0, "universes": []})")),
              1);
    // Has to hold before the generic outputs are initialised: without an instance they only log
    // that they need one.
    ASSERT_EQ(UDPOutput::INSTANCE, udp.get());

    auto toPeer = genericOutput(6, 3);
    ASSERT_EQ(toPeer->Init(LoadJsonFromString(configOf("0x41 {data} #0D", 3, R"("port": 7001)"))), 1);
    auto toAll = genericOutput(20, 2);
    ASSERT_EQ(toAll->Init(LoadJsonFromString(R"({"type": "GenericUDP", "tokens": "{S} {data}", "startChannel": 21,
        "channelCount": 2, "address": "10.98.0.255", "port": 7002})")),
              1);
    std::vector<std::pair<int, int>> ranges;
    for (ChannelOutput* output : { toPeer.get(), toAll.get() })
        output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 6, 8 }, { 20, 21 } }));
    // Returns the channel count but sends nothing itself; the check further down that no second
    // datagram arrives on the unicast port would catch it.
    EXPECT_EQ(toPeer->SendData(channels.data() + 6), 3);

    udp->PrepData(channels.data());
    EXPECT_EQ(udp->SendData(channels.data()), 1);
    EXPECT_EQ(unicast.next(), (Bytes{ 0x41, channels[6], channels[7], channels[8], 0x0D }));
    // {S} is the channel count, here 2, followed by channels 20 and 21.
    EXPECT_EQ(broadcast.next(), (Bytes{ 0x02, channels[20], channels[21] }));
    EXPECT_FALSE(unicast.next(200));

    // A receiver that stops answering is dropped after three checks; the
    // broadcast destination is never checked, so it goes on getting frames.
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "1"));
    int savedLevel = LOG_CHANNELOUT.level;
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    for (int pass = 0; pass < 3; ++pass)
        udp->PingControllers(false);
    LOG_CHANNELOUT.level = savedLevel;
    // The peer answers again, but no further ping pass follows, so the unicast destination stays
    // dropped for the frame below.
    ASSERT_TRUE(peer->sysctl("net.ipv4.icmp_echo_ignore_all", "0"));
    EXPECT_NE(LogText().find("Could not ping host 10.98.0.2, removing from output"), std::string::npos) << LogText();
    EXPECT_EQ(LogText().find("ping host 10.98.0.255"), std::string::npos) << LogText();
    // The changed channel tells this frame's datagram from the first one.
    channels[21] ^= 0xFF;
    udp->PrepData(channels.data());
    EXPECT_EQ(udp->SendData(channels.data()), 1);
    EXPECT_EQ(broadcast.next(), (Bytes{ 0x02, channels[20], channels[21] }));
    EXPECT_FALSE(unicast.next(200));

    // The generic outputs are closed while the UDP output that holds their destinations still
    // exists.
    toPeer->Close();
    toAll->Close();
    udp->Close();
    udp.reset();
}

} // namespace
