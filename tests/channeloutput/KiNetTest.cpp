// Tests of the KiNet destination: version 1 and 2 packets byte for byte, the
// bounds on ports and channels, port numbers, per-port sequences, and the
// addresses it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/KiNet.h"
#include "channeloutput/UDPDestinationFixture.h"

namespace {

// A refused configuration still yields an object, so tests look at `active` or hand it to
// expectRefused instead of checking for null.
std::unique_ptr<KiNetOutputData> destination(const std::string& json) {
    return makeDestination<KiNetOutputData>(json);
}

// The length is capped at the packet's size, so a packet that is too short gives a failed
// comparison and not a read past its end.
std::vector<uint8_t> headerOf(const std::vector<uint8_t>& packet, size_t length) {
    return std::vector<uint8_t>(packet.begin(), packet.begin() + std::min(length, packet.size()));
}

using KiNetTest = UDPDestinationTest;

TEST_F(KiNetTest, Version1PacketsMatchTheProtocolBytes) {
    auto output = destination(
        R"({"type": 6, "id": 3, "universeCount": 2, "startChannel": 101, "channelCount": 170, "address": "10.98.0.2"})");
    ASSERT_TRUE(output->active) << LogText();
    EXPECT_TRUE(output->IsPingable());
    // The second pass sends the same channel data again: without "deDuplicate" both ports must be
    // queued each time.
    for (int frameNumber = 0; frameNumber < 2; ++frameNumber) {
        auto queued = frame(*output);
        ASSERT_EQ(queued.size(), 1u);
        // Queued messages are grouped by the raw IPv4 address, in network byte order. Both ports
        // share one address, hence a single entry holding two messages.
        EXPECT_EQ(queued.begin()->first, output->socketAddress.sin_addr.s_addr);
        const auto& list = queued.begin()->second;
        ASSERT_EQ(list.size(), 2u);
        for (int port = 0; port < 2; ++port) {
            SCOPED_TRACE("port " + std::to_string(port));
            EXPECT_EQ(destinationOf(list[port]), "10.98.0.2:6038");
            EXPECT_EQ(list[port].msg_len, 21u + 170);
            std::vector<uint8_t> packet = datagramOf(list[port]);
            ASSERT_EQ(packet.size(), 191u);
            // Version 1 carries sequence 0 in every frame.
            const std::vector<uint8_t> header{ 0x04, 0x01, 0xDC, 0x4A, 0x01, 0x00, 0x01, 0x01, 0, 0, 0, 0,
                                               uint8_t(3 + port), 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0 };
            EXPECT_EQ(headerOf(packet, 21), header);
            // "startChannel" counts from 1 while the buffer counts from 0, so 101 means offset
            // 100. The second port follows directly at 100 + 170 = 270.
            const uint8_t* expected = channels.data() + 100 + port * 170;
            // This compares addresses, not contents: the payload entry has to point into the
            // channel buffer itself, without a copy in between.
            EXPECT_EQ(list[port].msg_hdr.msg_iov[1].iov_base, expected);
            EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 21, packet.end()),
                      std::vector<uint8_t>(expected, expected + 170));
        }
    }
}

TEST_F(KiNetTest, Version2PacketsCarryAFullUniverseSizeAndAPerPortSequence) {
    auto output = destination(
        R"({"type": 7, "id": 9, "universeCount": 2, "startChannel": 1, "channelCount": 170, "address": "10.98.0.2"})");
    ASSERT_TRUE(output->active) << LogText();
    auto list = frame(*output).begin()->second;
    ASSERT_EQ(list.size(), 2u);
    std::vector<uint8_t> packet = datagramOf(list[1]);
    ASSERT_EQ(packet.size(), 194u);
    // Bytes 8 to 11 hold sequence 1, the first number a port sends. Byte 16 is the port number, 9
    // + 1 = 10 for the second port. Bytes 20 and 21 give 0x0200 = 512, low byte first, although
    // only 170 channels follow.
    const std::vector<uint8_t> header{ 0x04, 0x01, 0xDC, 0x4A, 0x01, 0x00, 0x08, 0x01, 0x01, 0, 0, 0,
                                       0xFF, 0xFF, 0xFF, 0xFF, 10, 0, 0, 0, 0x00, 0x02, 0, 0 };
    EXPECT_EQ(headerOf(packet, 24), header);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 24, packet.end()),
              std::vector<uint8_t>(channels.begin() + 170, channels.begin() + 340));

    // Cuts out the four sequence bytes, lowest first, so 256 reads as 00 01 00 00.
    auto sequenceOf = [](const mmsghdr& message) {
        std::vector<uint8_t> bytes = datagramOf(message);
        return std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12);
    };
    // 255 is followed by 256: the counter is 32 bits wide.
    for (int sent = 2; sent <= 255; ++sent)
        frame(*output);
    auto last = frame(*output).begin()->second;
    EXPECT_EQ(sequenceOf(last[0]), (std::vector<uint8_t>{ 0x00, 0x01, 0x00, 0x00 }));

    // Each port counts only its own packets.
    auto deduplicated = destination(R"({"type": 7, "id": 1, "universeCount": 2, "startChannel": 1,
                                        "channelCount": 4, "address": "10.98.0.2", "deDuplicate": 1})");
    // The first frame sends both ports with sequence 1 and gives later frames something to be
    // compared with.
    frame(*deduplicated);
    // With four channels per port, offsets 0 to 3 belong to port 1 and 4 to 7 to port 2. Flipping
    // all bits guarantees a change whatever the value was.
    channels[5] ^= 0xFF; // port 2 only
    auto changed = frame(*deduplicated).begin()->second;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(datagramOf(changed[0])[16], 2);
    EXPECT_EQ(sequenceOf(changed[0]), (std::vector<uint8_t>{ 2, 0, 0, 0 }));
    // The count goes up for each port's packet held back, here port 1's, even though the other
    // port was sent in the same frame.
    EXPECT_EQ(deduplicated->skippedFrames, 1);
    channels[1] ^= 0xFF; // port 1 only
    changed = frame(*deduplicated).begin()->second;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(datagramOf(changed[0])[16], 1);
    // Port 1 was held back in the previous frame, yet its sequence is 2 and not 3: a skipped
    // packet uses up no number.
    EXPECT_EQ(sequenceOf(changed[0]), (std::vector<uint8_t>{ 2, 0, 0, 0 }));
    EXPECT_EQ(deduplicated->skippedFrames, 2);
}

TEST_F(KiNetTest, BoundsPortsAndChannelsAndWrapsPortNumbers) {
    struct Case {
        const char* config;
        int ports;
        int channelsPerPort;
        std::vector<int> portNumbers; // empty: not checked
    };
    // Port counts are held within 1 to 255, with 1 when none is given, and channels per port to at
    // most 512. Port numbers start at "id", or 0 without one, and wrap after a byte: 250 with ten
    // ports runs to 255, then 0 to 3.
    const Case cases[] = {
        { R"({"type": 6, "universeCount": 300, "startChannel": 1, "channelCount": 4})", 255, 4, {} },
        { R"({"type": 7, "universeCount": 0, "startChannel": 1, "channelCount": 4})", 1, 4, { 0 } },
        { R"({"type": 6, "universeCount": -3, "startChannel": 1, "channelCount": 4})", 1, 4, { 0 } },
        { R"({"type": 6, "id": 1, "universeCount": 3, "startChannel": 1, "channelCount": 600})", 3, 512,
          { 1, 2, 3 } },
        { R"({"type": 7, "id": 250, "universeCount": 10, "startChannel": 1, "channelCount": 4})", 10, 4,
          { 250, 251, 252, 253, 254, 255, 0, 1, 2, 3 } },
        { R"({"type": 6, "id": 2, "startChannel": 1, "channelCount": 4})", 1, 4, { 2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        std::string config = c.config;
        // Puts the address in front of the closing brace, so each case must end in "}" with
        // nothing after it.
        config.insert(config.size() - 1, R"(, "address": "localhost")");
        auto output = destination(config);
        ASSERT_TRUE(output->active) << LogText();
        EXPECT_EQ(output->universeCount, c.ports);
        EXPECT_EQ(output->channelCount, c.channelsPerPort);
        // Neither expected value can be -1, so a call that leaves these untouched fails. The range
        // is zero-based and includes its end: 3 ports of 512 channels give 0 to 1535.
        int first = -1;
        int last = -1;
        output->GetRequiredChannelRange(first, last);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(last, c.ports * c.channelsPerPort - 1);

        // The output is configured with "localhost", so finding its packets under this key also
        // shows that the name was resolved.
        auto list = frame(*output)[inet_addr("127.0.0.1")];
        ASSERT_EQ(list.size(), size_t(c.ports));
        // The port number sits at a different offset in each header version.
        size_t portIndex = output->isVersion2() ? 16 : 12;
        for (size_t i = 0; i < c.portNumbers.size(); ++i)
            EXPECT_EQ(datagramOf(list[i])[portIndex], c.portNumbers[i]) << "port " << i;
        EXPECT_EQ(list.back().msg_len, size_t(output->headerLength() + c.channelsPerPort));
    }
}

TEST_F(KiNetTest, QueuesNothingWhenItCannotSend) {
    auto output = destination(R"({"type": 6, "startChannel": 1, "channelCount": 4, "address": "10.98.0.2"})");
    expectSilentWhenUnreachableOrInactive(*output);

    struct Case {
        const char* config;
        std::string warning;
    };
    // The bounds check covers all ports together. From channel 8388000 one port of 512 would end
    // at 8388511 and fit, but two end at 8389023, past the buffer. Start channel 0 is refused
    // because numbering begins at 1.
    const Case cases[] = {
        { R"({"type": 6, "startChannel": 1, "channelCount": 4, "address": "10.0.0"})",
          "Could not resolve host name 10.0.0 - disabling output" },
        { R"({"type": 7, "startChannel": 1, "channelCount": 4, "address": ""})",
          "KiNet output '' has no \"address\" - disabling output" },
        { R"({"type": 7, "universeCount": 2, "startChannel": 8388000, "channelCount": 512, "address": "10.98.0.2"})",
          "KiNet output '' to '10.98.0.2': start channel 8388000 and 1024 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
        { R"({"type": 6, "startChannel": 0, "channelCount": 4, "address": "10.98.0.2"})",
          "KiNet output '' to '10.98.0.2': start channel 0 and 4 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto refused = destination(c.config);
        expectRefused(*refused, c.warning);
    }
}

TEST_F(KiNetTest, DescribesItself) {
    auto output = destination(
        R"({"type": 7, "startChannel": 5, "channelCount": 900, "address": "10.98.0.2", "description": "wash"})");
    // The text shows the channel count in effect, 512, not the 900 configured, while start channel
    // 5 appears as it was given.
    EXPECT_EQ(dumped(*output), "KiNet: wash   1:5:512:7  10.98.0.2");
    EXPECT_EQ(output->GetOutputTypeString(), "KiNet");
}

} // namespace
