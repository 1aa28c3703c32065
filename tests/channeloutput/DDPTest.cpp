// Tests of the DDP destination: the packets a frame is cut into, byte for
// byte, the offsets of both types, sequence numbers, the push packet under
// de-duplication, and the addresses it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/DDP.h"
#include "channeloutput/UDPDestinationFixture.h"

namespace {

// Fixes the output type, so that the tests pass only the JSON text. The caller owns the
// destination, whose sequence and de-duplication state last as long as it does.
std::unique_ptr<DDPOutputData> destination(const std::string& json) {
    return makeDestination<DDPOutputData>(json);
}

// The fields of one packet as plain numbers, so that they compare directly with literals; data
// holds what follows the ten header bytes.
struct DDPPacket {
    int flags;
    int sequence;
    uint32_t offset;
    int length;
    std::vector<uint8_t> data;
};

// Rebuilds the fields with the high byte first: offset bytes 00 01 11 6F give 69999 and length
// bytes 01 2C give 300. The two fixed bytes are checked here, so each test that decodes a packet
// checks them as well.
DDPPacket decodeDDP(const std::vector<uint8_t>& packet) {
    EXPECT_GE(packet.size(), 10u);
    EXPECT_EQ(packet[2], 0x01) << "data type";
    EXPECT_EQ(packet[3], 0x01) << "destination id";
    DDPPacket decoded;
    decoded.flags = packet[0];
    decoded.sequence = packet[1];
    // The first byte is widened to uint32_t before the shift by 24, because a value of 0x80 or
    // more would not fit in a signed int. The other bytes fit after the usual promotion.
    decoded.offset = (uint32_t(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) | packet[7];
    decoded.length = (packet[8] << 8) | packet[9];
    decoded.data.assign(packet.begin() + 10, packet.end());
    EXPECT_EQ(decoded.data.size(), size_t(decoded.length)) << "length field";
    return decoded;
}

using DDPTest = UDPDestinationTest;

// Type 4 offsets count from the start of the whole channel buffer, type 5 offsets from the
// destination's own first channel. Starting at 1001 with 1441 channels, type 4 gives 1000 and
// 2440, type 5 gives 0 and 1440. Flags 0x41 mark the last packet of a frame, 0x40 the ones before
// it.
TEST_F(DDPTest, CutsTheBlockIntoPacketsWithOffsetsOfEitherType) {
    struct Expected {
        int flags;
        uint32_t offset;
        int length;
    };
    struct Case {
        const char* config;
        int firstChannel; // 1-based
        std::vector<Expected> packets;
    };
    // The counts sit on the packet limit: 1440 channels fill one packet, 1441 spill a single
    // channel into a second, and 2880 fill two without an empty third. The last case uses the
    // final channel of the buffer, 8388608.
    const Case cases[] = {
        { R"({"type": 4, "startChannel": 1, "channelCount": 1440, "address": "10.98.0.2"})", 1,
          { { 0x41, 0, 1440 } } },
        { R"({"type": 4, "startChannel": 1001, "channelCount": 1441, "address": "10.98.0.2"})", 1001,
          { { 0x40, 1000, 1440 }, { 0x41, 2440, 1 } } },
        { R"({"type": 5, "startChannel": 1001, "channelCount": 1441, "address": "10.98.0.2"})", 1001,
          { { 0x40, 0, 1440 }, { 0x41, 1440, 1 } } },
        { R"({"type": 5, "startChannel": 7, "channelCount": 2880, "address": "localhost"})", 7,
          { { 0x40, 0, 1440 }, { 0x41, 1440, 1440 } } },
        { R"({"type": 4, "startChannel": 8388608, "channelCount": 1, "address": "10.98.0.2"})", 8388608,
          { { 0x41, 8388607, 1 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto output = destination(c.config);
        ASSERT_TRUE(output->active) << LogText();
        EXPECT_TRUE(output->IsPingable());
        int first = -1;
        int last = -1;
        output->GetRequiredChannelRange(first, last);
        EXPECT_EQ(first, c.firstChannel - 1);
        // Both ends are zero-based and inclusive, hence the 2: start 1001 with 1441 channels
        // covers 1000 to 2440.
        EXPECT_EQ(last, c.firstChannel - 2 + output->channelCount);

        auto queued = frame(*output);
        ASSERT_EQ(queued.size(), 1u);
        // The queue is keyed by the IPv4 address in network byte order, so one destination yields
        // one key with its packets in sending order.
        EXPECT_EQ(queued.begin()->first, output->socketAddress.sin_addr.s_addr);
        const auto& list = queued.begin()->second;
        // Must stop the test on a mismatch, since the loop below indexes c.packets by the position
        // in list.
        ASSERT_EQ(list.size(), c.packets.size());
        for (size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            std::string host = output->ipAddress == "localhost" ? "127.0.0.1" : output->ipAddress;
            EXPECT_EQ(destinationOf(list[i]), host + ":4048");
            EXPECT_EQ(list[i].msg_len, 10u + c.packets[i].length);
            DDPPacket packet = decodeDDP(datagramOf(list[i]));
            EXPECT_EQ(packet.flags, c.packets[i].flags);
            // Each case builds a new destination, so numbering starts at 1 every time.
            EXPECT_EQ(packet.sequence, int(i) + 1);
            EXPECT_EQ(packet.offset, c.packets[i].offset);
            EXPECT_EQ(packet.length, c.packets[i].length);
            // Whatever the type, packet i carries the channels 1440 * i on.
            const uint8_t* expected = channels.data() + c.firstChannel - 1 + i * 1440;
            // Comparing addresses, not just bytes, shows that the second iovec points into the
            // channel buffer and that no copy is made.
            EXPECT_EQ(list[i].msg_hdr.msg_iov[1].iov_base, expected);
            EXPECT_EQ(packet.data, std::vector<uint8_t>(expected, expected + c.packets[i].length));
        }
    }
}

// A start channel above 65536 makes three of the four offset bytes non-zero, so a swapped or
// dropped byte shows up.
TEST_F(DDPTest, HeaderMatchesTheProtocolBytes) {
    auto output = destination(R"({"type": 4, "startChannel": 70000, "channelCount": 300, "address": "10.98.0.2"})");
    std::vector<uint8_t> packet = datagramOf(frame(*output).begin()->second.at(0));
    // 69999 = 0x0001116F, 300 = 0x012C.
    const std::vector<uint8_t> header{ 0x41, 0x01, 0x01, 0x01, 0x00, 0x01, 0x11, 0x6F, 0x01, 0x2C };
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 10), header);
    EXPECT_EQ(packet.size(), 310u);
}

// 4000 channels make three packets (1440, 1440 and 1120), so six frames give 18 numbers: 1 to 15,
// then 1 to 3. Zero is not used, and the count carries on from one frame to the next.
TEST_F(DDPTest, SequenceAdvancesPerPacketFromOneToFifteen) {
    auto output = destination(R"({"type": 5, "startChannel": 1, "channelCount": 4000, "address": "10.98.0.2"})");
    std::vector<int> sequences;
    for (int i = 0; i < 6; ++i) {
        auto queued = frame(*output);
        for (const mmsghdr& message : queued.begin()->second)
            sequences.push_back(decodeDDP(datagramOf(message)).sequence);
    }
    ASSERT_EQ(sequences.size(), 18u);
    for (size_t i = 0; i < sequences.size(); ++i)
        EXPECT_EQ(sequences[i], int(i % 15) + 1) << "packet " << i;
}

TEST_F(DDPTest, DeDuplicationStillPushesAChangedFrame) {
    auto output = destination(
        R"({"type": 4, "startChannel": 1, "channelCount": 4000, "address": "10.98.0.2", "deDuplicate": 1})");
    // Each call builds a new frame and advances the de-duplication state, so the calls below
    // depend on their order.
    auto sentOffsets = [&]() {
        std::vector<std::pair<uint32_t, int>> offsetsAndFlags;
        for (auto& [key, list] : frame(*output)) {
            for (const mmsghdr& message : list) {
                DDPPacket packet = decodeDDP(datagramOf(message));
                offsetsAndFlags.emplace_back(packet.offset, packet.flags);
            }
        }
        return offsetsAndFlags;
    };
    using Sent = std::vector<std::pair<uint32_t, int>>;
    EXPECT_EQ(sentOffsets(), (Sent{ { 0, 0x40 }, { 1440, 0x40 }, { 2880, 0x41 } }));
    EXPECT_EQ(sentOffsets(), Sent{});
    // The count is 1 although three packets were held back: it counts frames with a skip, not
    // packets.
    EXPECT_EQ(output->skippedFrames, 1);

    // Only the first packet's channels changed: the push packet follows it.
    channels[5] ^= 0xFF;
    EXPECT_EQ(sentOffsets(), (Sent{ { 0, 0x40 }, { 2880, 0x41 } }));
    // The middle packet, at offset 1440, was held back in this frame, which is enough to count it.
    EXPECT_EQ(output->skippedFrames, 2);

    // A change in the last packet alone sends that packet only.
    channels[3999] ^= 0xFF;
    EXPECT_EQ(sentOffsets(), (Sent{ { 2880, 0x41 } }));

    // Skips are counted over frames; after more than nine the first packet goes out.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(sentOffsets(), Sent{});
    // Two frames with skips before, the one that sent only its last packet, and these seven make
    // ten. The limit is tested at the next frame, so the tenth is still silent.
    EXPECT_EQ(output->skippedFrames, 10);
    EXPECT_EQ(sentOffsets(), (Sent{ { 0, 0x40 }, { 2880, 0x41 } }));
}

// No channels at all is a valid set-up that stays active with nothing to queue, whereas an address
// that does not resolve or a range outside the buffer switches the output off.
TEST_F(DDPTest, QueuesNothingWhenItCannotOrNeedNotSend) {
    auto empty = destination(R"({"type": 4, "startChannel": 1, "channelCount": 0, "address": "10.98.0.2"})");
    EXPECT_TRUE(empty->active);
    EXPECT_TRUE(frame(*empty).empty());

    auto output = destination(R"({"type": 4, "startChannel": 1, "channelCount": 4, "address": "10.98.0.2"})");
    expectSilentWhenUnreachableOrInactive(*output);

    struct Case {
        const char* config;
        std::string warning;
    };
    // From channel 8388600 only 9 channels are left in the buffer, far fewer than the 1440 asked
    // for. The negative count is refused with the same message, while the zero count above is
    // accepted.
    const Case cases[] = {
        { R"({"type": 4, "startChannel": 1, "channelCount": 4, "address": "10.0.0"})",
          "Could not resolve host name 10.0.0 - disabling output" },
        { R"({"type": 5, "startChannel": 1, "channelCount": 4, "address": "no-such-host.invalid"})",
          "Could not resolve host name no-such-host.invalid - disabling output" },
        { R"({"type": 4, "startChannel": 8388600, "channelCount": 1440, "address": "10.98.0.2"})",
          "DDP output '' to '10.98.0.2': start channel 8388600 and 1440 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
        { R"({"type": 4, "startChannel": 1, "channelCount": -1, "address": "10.98.0.2", "description": "d"})",
          "DDP output 'd' to '10.98.0.2': start channel 1 and -1 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto refused = destination(c.config);
        expectRefused(*refused, c.warning);
    }
}

// Quoted numbers are read like plain ones: start channel 3, 16 channels and type 5 show up as
// 3:16:5 in the dumped line.
TEST_F(DDPTest, DescribesItself) {
    auto output = destination(
        R"({"type": "5", "startChannel": "3", "channelCount": 16, "address": "10.98.0.2", "description": "tree"})");
    EXPECT_EQ(dumped(*output), "DDP: tree   1:3:16:5  10.98.0.2");
    EXPECT_EQ(output->GetOutputTypeString(), "DDP");
}

} // namespace
