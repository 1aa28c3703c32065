// Tests of the Art-Net destination: ArtDmx packets byte for byte, universe
// and length fields, the per-frame sequence, one ArtSync per frame after all
// destinations' packets, de-duplication, and the addresses it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/ArtNet.h"
#include "channeloutput/UDPDestinationFixture.h"

namespace {

// Builds Art-Net destinations from JSON, runs them through whole frames and checks the datagrams
// they queue. The frame helper takes each destination through PrepareData, PostPrepareData and
// FrameSent in the order the tests rely on, and returns the queued messages for comparison with
// expected headers and with the fixture's channel data. Sequence numbers and de-duplication carry
// over from frame to frame inside a destination, so those tests keep one object and count its
// frames. The refusal cases check that a bad configuration logs its reason and disables the
// output.
std::unique_ptr<ArtNetOutputData> destination(const std::string& json) {
    return makeDestination<ArtNetOutputData>(json);
}

// The eight-byte Art-Net ID with its terminating zero, the opcode 0x5200 low byte first, protocol
// version 14 high byte first, and two zero bytes.
const std::vector<uint8_t> ART_SYNC{ 'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x52, 0x00, 0x0E, 0, 0 };

// Compares the whole datagram; an ArtDmx packet already differs in the opcode's second byte, 0x50
// instead of 0x52.
bool isSync(const mmsghdr& message) {
    return datagramOf(message) == ART_SYNC;
}

class ArtNetTest : public UDPDestinationTest {
protected:
    // One frame of several destinations, as the UDP output prepares and sends it.
    std::vector<mmsghdr> frameOf(const std::vector<ArtNetOutputData*>& outputs) {
        UDPOutputMessages messages;
        // All destinations queue their packets before the first PostPrepareData call, so whatever
        // that call appends lands behind every packet. Merging the two loops would lose this
        // order.
        for (ArtNetOutputData* output : outputs)
            output->PrepareData(channels.data(), messages);
        for (ArtNetOutputData* output : outputs) {
            output->PostPrepareData(channels.data(), messages);
            output->FrameSent();
        }
        // Everything must sit under a single key, otherwise the list returned below would not be
        // the complete frame.
        EXPECT_EQ(messages.messages.size(), 1u);
        // An mmsghdr holds pointers, not packet bytes. The payload pointer leads into channels, so
        // a list has to be read before channels is changed for the next frame.
        return messages.GetMessages(UDP_KEY_ARTNET);
    }
};

TEST_F(ArtNetTest, ArtDmxPacketsMatchTheProtocolBytes) {
    struct Case {
        const char* config;
        std::string address;
        int firstUniverse;
        int universes;
        int firstChannel; // 1-based
        int channelsPerUniverse;
    };
    // The first case gives an address, yet type 2 broadcasts. The last one has no id and a
    // universeCount of 0, which become universe 0 and one universe.
    const Case cases[] = {
        { R"({"type": 2, "id": 291, "startChannel": 1, "channelCount": 170, "address": "10.98.0.2"})",
          "255.255.255.255:6454", 0x0123, 1, 1, 170 },
        { R"({"type": 3, "id": 255, "universeCount": 3, "startChannel": 1001, "channelCount": 512,
              "address": "10.98.0.2"})",
          "10.98.0.2:6454", 255, 3, 1001, 512 },
        { R"({"type": 3, "universeCount": 0, "startChannel": 5, "channelCount": 1, "address": "localhost"})",
          "127.0.0.1:6454", 0, 1, 5, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto output = destination(c.config);
        ASSERT_TRUE(output->active) << LogText();
        EXPECT_EQ(output->IsPingable(), output->type == 3);
        EXPECT_EQ(output->ipAddress.empty(), output->type == 2);
        int first = -1;
        int last = -1;
        output->GetRequiredChannelRange(first, last);
        EXPECT_EQ(first, c.firstChannel - 1);
        // The range is zero-based and includes its last channel: start 1001 with 3 * 512 channels
        // gives 1000 to 2535.
        EXPECT_EQ(last, c.firstChannel - 2 + c.universes * c.channelsPerUniverse);

        std::vector<mmsghdr> list = frameOf({ output.get() });
        // One message per universe plus the closing ArtSync.
        ASSERT_EQ(list.size(), size_t(c.universes) + 1);
        for (int i = 0; i < c.universes; ++i) {
            SCOPED_TRACE("universe " + std::to_string(i));
            EXPECT_EQ(destinationOf(list[i]), c.address);
            // sendmmsg fills in msg_len only on sending; here the output has already set it to the
            // 18 header bytes plus the channels.
            EXPECT_EQ(list[i].msg_len, size_t(18 + c.channelsPerUniverse));
            std::vector<uint8_t> packet = datagramOf(list[i]);
            ASSERT_EQ(packet.size(), size_t(18 + c.channelsPerUniverse));
            int u = c.firstUniverse + i;
            int n = c.channelsPerUniverse;
            // Sequence 1, as this is a new output's first frame. The universe goes low byte first
            // and the length high byte first: universe 256 is 0, 1 and length 512 is 2, 0.
            const std::vector<uint8_t> header{ 'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00, 0x0E, 1, 0,
                                               uint8_t(u % 256), uint8_t(u / 256), uint8_t(n >> 8), uint8_t(n) };
            EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 18), header);
            const uint8_t* expected = channels.data() + c.firstChannel - 1 + i * n;
            // The payload is not copied: the second iovec must point straight into the channel
            // buffer. For start 1001, universe index 1 begins at offset 1000 + 512 = 1512.
            EXPECT_EQ(list[i].msg_hdr.msg_iov[1].iov_base, expected);
            EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 18, packet.end()),
                      std::vector<uint8_t>(expected, expected + n));
        }
        EXPECT_TRUE(isSync(list.back()));
        // The sync is broadcast even when the data went to a single address.
        EXPECT_EQ(destinationOf(list.back()), "255.255.255.255:6454");
        EXPECT_EQ(list.back().msg_len, 14u);
    }
}

TEST_F(ArtNetTest, OneArtSyncPerFrameAfterEveryDestinationsPackets) {
    auto one = destination(R"({"type": 2, "id": 1, "startChannel": 1, "channelCount": 4})");
    auto two = destination(R"({"type": 3, "id": 2, "universeCount": 2, "startChannel": 5, "channelCount": 4,
                               "address": "10.98.0.2"})");
    std::vector<mmsghdr> list = frameOf({ one.get(), two.get() });
    // One universe from the first destination, two from the second and one shared ArtSync.
    ASSERT_EQ(list.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(isSync(list[i])) << i;
    EXPECT_TRUE(isSync(list[3]));
}

TEST_F(ArtNetTest, SequenceRunsOncePerFrameFromOneTo255) {
    auto output = destination(R"({"type": 2, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 4})");
    // 257 frames reach past the wrap: frame 254 carries 255, frame 255 carries 1 and frame 256
    // carries 2. Zero is left out because in Art-Net it switches sequencing off.
    for (int frameNumber = 0; frameNumber < 257; ++frameNumber) {
        std::vector<mmsghdr> list = frameOf({ output.get() });
        ASSERT_EQ(list.size(), 3u);
        int expected = frameNumber % 255 + 1;
        ASSERT_EQ(datagramOf(list[0])[12], expected) << "frame " << frameNumber;
        ASSERT_EQ(datagramOf(list[1])[12], expected) << "frame " << frameNumber;
    }
}

TEST_F(ArtNetTest, DeDuplicationSkipsUnchangedUniversesButStillSyncs) {
    auto output = destination(
        R"({"type": 2, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 4, "deDuplicate": 1})");
    // Sends one frame and returns the universe and sequence of each data packet. Every call
    // advances the sequence, so the order and number of calls below matter.
    auto sent = [&]() {
        std::vector<std::pair<int, int>> universesAndSequences;
        std::vector<mmsghdr> list = frameOf({ output.get() });
        EXPECT_TRUE(!list.empty() && isSync(list.back()));
        // Adding to i, rather than subtracting from size(), keeps an empty list from wrapping the
        // unsigned bound.
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            std::vector<uint8_t> packet = datagramOf(list[i]);
            universesAndSequences.emplace_back(packet[14], packet[12]);
        }
        return universesAndSequences;
    };
    using Sent = std::vector<std::pair<int, int>>;
    EXPECT_EQ(sent(), (Sent{ { 1, 1 }, { 2, 1 } }));
    EXPECT_EQ(sent(), Sent{});
    // Index 6 lies in the second universe's channels, 4 to 7, and the XOR guarantees a changed
    // value.
    channels[6] ^= 0xFF; // universe 2
    // The sequence moved on in the frame that sent nothing.
    EXPECT_EQ(sent(), (Sent{ { 2, 3 } }));
    EXPECT_EQ(output->skippedFrames, 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(sent(), Sent{});
    EXPECT_EQ(output->skippedFrames, 10);
    // Frame 12: universe 1 last went out in frame 1 and is sent again, though unchanged, after ten
    // skipped frames. Universe 2 went out in frame 3 and stays quiet.
    EXPECT_EQ(sent(), (Sent{ { 1, 12 } }));
}

TEST_F(ArtNetTest, QueuesNothingWhenItCannotSend) {
    auto output = destination(R"({"type": 3, "id": 1, "startChannel": 1, "channelCount": 4, "address": "10.98.0.2"})");
    expectSilentWhenUnreachableOrInactive(*output);

    struct Case {
        const char* config;
        std::string warning;
    };
    // The last case breaks the universe limit as well, but the channel range is what gets
    // reported. Its universe and channel counts reach the top of a 32-bit int, where careless sums
    // would overflow.
    const Case cases[] = {
        { R"({"type": 3, "id": 1, "startChannel": 1, "channelCount": 4, "address": "10.0.0"})",
          "Could not resolve host name 10.0.0 - disabling output" },
        { R"({"type": 2, "id": 1, "startChannel": 1, "channelCount": 513})",
          "Art-Net universe 1: 513 channels per universe, 1 to 512 are allowed - disabling output" },
        { R"({"type": 2, "id": 1, "universeCount": 2, "startChannel": 8388600, "channelCount": 512})",
          "ArtNet output '' to '': start channel 8388600 and 1024 channels do not lie inside the channel buffer "
          "of 8388608 channels - disabling output" },
        // Port addresses have 15 bits: 32768 would wrap round to universe 0.
        { R"({"type": 2, "id": 32767, "universeCount": 2, "startChannel": 1, "channelCount": 4})",
          "Art-Net universes 32767 to 32768 lie outside 0 to 32767 - disabling output" },
        { R"({"type": 2, "id": -1, "startChannel": 1, "channelCount": 4})",
          "Art-Net universes -1 to -1 lie outside 0 to 32767 - disabling output" },
        { R"({"type": 2, "id": 1, "universeCount": 2147483647, "startChannel": 1, "channelCount": 1})",
          "ArtNet output '' to '': start channel 1 and 2147483647 channels do not lie inside the channel buffer "
          "of 8388608 channels - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto refused = destination(c.config);
        expectRefused(*refused, c.warning);
    }
}

TEST_F(ArtNetTest, DescribesItself) {
    auto output = destination(R"({"type": 3, "id": 7, "universeCount": 2, "startChannel": 11, "channelCount": 510,
                                  "address": "10.98.0.2", "description": "stage"})");
    // After the leading 1 come the universe, universe count, start channel, channels per universe
    // and type.
    EXPECT_EQ(dumped(*output), "ArtNet Universe: stage   1:7:2:11:510:3  10.98.0.2");
    EXPECT_EQ(output->GetOutputTypeString(), "ArtNet");
}

} // namespace
