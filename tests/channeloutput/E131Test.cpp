// Tests of the E1.31 destination: the packets it prepares for a frame (read
// back by an independent decoder), sequence numbers, de-duplication, and the
// configurations it refuses rather than send somewhere wrong.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "Warnings.h"
#include "channeloutput/E131.h"
#include "channeloutput/E131Packet.h"
#include "channeloutput/UDPDestinationFixture.h"
#include "support/TestFiles.h"

namespace {

std::unique_ptr<E131OutputData> destination(const std::string& json) {
    return makeDestination<E131OutputData>(json);
}

// A class of its own gives these tests their suite name; the channel buffer and the helpers come
// unchanged from the shared fixture.
class E131Test : public UDPDestinationTest {};

// Runs multicast (type 0) and unicast (type 1) set-ups through one frame and compares the decoded
// packets with the configuration. The packets are decoded by separate code, so an error in the
// writer cannot cancel itself out.
TEST_F(E131Test, PacketsCarryTheConfiguredUniversesAndChannels) {
    struct Case {
        const char* config;
        // Unicast messages are queued under the IPv4 address in network byte order, while the
        // universes of a multicast output share one key.
        uint32_t key;
        std::vector<std::string> addresses; // one per universe
        std::vector<int> universes;
        int priority;
        int firstChannel; // 1-based
        int channelsPerUniverse;
    };
    // A multicast address carries the universe in its last two bytes: 300 = 1 * 256 + 44 gives
    // 239.255.1.44. Priority is sent as one byte, so 356 arrives as 356 - 256 = 100. Universe
    // counts of 0 and -4 are taken as 1. The third case ends exactly on the last channel, 8388097
    // + 511 = 8388608.
    const Case cases[] = {
        { R"({"type": 0, "id": 300, "startChannel": 1, "channelCount": 512, "priority": 356})",
          UDP_KEY_E131_MULTICAST, { "239.255.1.44:5568" }, { 300 }, 100, 1, 512 },
        { R"({"type": 0, "id": 1, "universeCount": 3, "startChannel": 1001, "channelCount": 170})",
          UDP_KEY_E131_MULTICAST, { "239.255.0.1:5568", "239.255.0.2:5568", "239.255.0.3:5568" }, { 1, 2, 3 }, 0,
          1001, 170 },
        { R"({"type": 1, "id": 63999, "universeCount": 0, "startChannel": 8388097, "channelCount": 512,
              "address": "10.98.0.2", "priority": 200})",
          inet_addr("10.98.0.2"), { "10.98.0.2:5568" }, { 63999 }, 200, 8388097, 512 },
        { R"({"type": 1, "id": 7, "universeCount": -4, "startChannel": 5, "channelCount": 1,
              "address": "controller.test"})",
          inet_addr("10.98.0.77"), { "10.98.0.77:5568" }, { 7 }, 0, 5, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto output = destination(c.config);
        ASSERT_TRUE(output->active) << LogText();
        EXPECT_EQ(output->universeCount, static_cast<int>(c.universes.size()));
        // Type 1 has a single host that can be pinged; a multicast group has not.
        EXPECT_EQ(output->IsPingable(), output->type == 1);
        int first = -1;
        int last = -1;
        output->GetRequiredChannelRange(first, last);
        EXPECT_EQ(first, c.firstChannel - 1);
        // The inclusive, zero-based end covers all universes: start 1001 with 3 universes of 170
        // gives 999 + 510 = 1509.
        EXPECT_EQ(last, c.firstChannel - 2 + static_cast<int>(c.universes.size()) * c.channelsPerUniverse);

        auto queued = frame(*output);
        ASSERT_EQ(queued.size(), 1u);
        ASSERT_EQ(queued.begin()->first, c.key);
        const auto& list = queued.begin()->second;
        // Must hold before the loop, which uses the position in list to index the expected
        // addresses and universes.
        ASSERT_EQ(list.size(), c.universes.size());
        for (size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE("universe " + std::to_string(c.universes[i]));
            EXPECT_EQ(destinationOf(list[i]), c.addresses[i]);
            // The 126 header bytes include the start code, so the channel values follow directly.
            EXPECT_EQ(list[i].msg_len, 126u + c.channelsPerUniverse);
            EXPECT_EQ(list[i].msg_hdr.msg_flags, 0);
            // A length left over here would make the kernel look for control data that does not
            // exist.
            EXPECT_EQ(list[i].msg_hdr.msg_controllen, 0u);
            E131Packet packet = decodeE131(datagramOf(list[i]));
            // On an error the decoder returns early and leaves the numeric fields at -1, so
            // comparing them would only hide the real reason.
            ASSERT_EQ(packet.error, "");
            EXPECT_EQ(packet.universe, c.universes[i]);
            EXPECT_EQ(packet.priority, c.priority);
            // Every universe has its own counter, so each one starts at 1 in the first frame.
            EXPECT_EQ(packet.sequence, 1);
            EXPECT_EQ(packet.cid, E131_CID);
            EXPECT_EQ(packet.sourceName, E131_SOURCE_NAME);
            EXPECT_EQ(packet.syncAddress, 0);
            EXPECT_EQ(packet.options, 0);
            EXPECT_EQ(packet.startCode, 0);
            // The payload is the channel buffer itself, not a copy.
            const uint8_t* expected = channels.data() + c.firstChannel - 1 + i * c.channelsPerUniverse;
            EXPECT_EQ(list[i].msg_hdr.msg_iov[1].iov_base, expected);
            EXPECT_EQ(packet.values, std::vector<uint8_t>(expected, expected + c.channelsPerUniverse));
        }
    }
}

// Each layer's length runs from its own field to the end of the packet, with 0x7 in the top four
// bits. For 638 bytes that is 638 - 16 = 0x26E, 638 - 38 = 0x258 and 638 - 115 = 0x20B. The value
// count is 513 because the start code is counted with the 512 channels.
TEST_F(E131Test, FullUniverseHeaderMatchesTheProtocolBytes) {
    auto output = destination(R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 512, "priority": 100})");
    auto queued = frame(*output);
    std::vector<uint8_t> packet = datagramOf(queued[UDP_KEY_E131_MULTICAST].at(0));
    auto at16 = [&](size_t i) { return (packet[i] << 8) | packet[i + 1]; };
    EXPECT_EQ(at16(16), 0x726E);
    EXPECT_EQ(at16(38), 0x7258);
    EXPECT_EQ(at16(115), 0x720B);
    EXPECT_EQ(at16(123), 513);
    EXPECT_EQ(packet.size(), 638u);
}

// 258 frames take both counters past the end of a byte: frame 255 carries 255, frame 256 carries 0
// and frame 257 carries 1. Unlike the first frame, the wrap does use zero.
TEST_F(E131Test, SequenceNumbersRunThroughEveryValuePerUniverse) {
    auto output = destination(R"({"type": 0, "id": 5, "universeCount": 2, "startChannel": 1, "channelCount": 10})");
    for (int frameNumber = 1; frameNumber <= 258; ++frameNumber) {
        auto queued = frame(*output);
        const auto& list = queued[UDP_KEY_E131_MULTICAST];
        ASSERT_EQ(list.size(), 2u);
        for (const mmsghdr& message : list)
            ASSERT_EQ(decodeE131(datagramOf(message)).sequence, frameNumber % 256) << "frame " << frameNumber;
    }
}

TEST_F(E131Test, DeDuplicationSkipsUnchangedUniversesAndForcesOneAfterTenFrames) {
    auto output = destination(
        R"({"type": 0, "id": 1, "universeCount": 2, "startChannel": 11, "channelCount": 4, "deDuplicate": 1})");
    // Each call prepares a new frame and so changes the skip count and the sequence numbers; the
    // checks below rely on their order. A frame with nothing to send gives an empty list, because
    // indexing the map adds the missing key.
    auto sent = [&]() {
        std::vector<std::pair<int, int>> universesAndSequences;
        auto queued = frame(*output);
        for (const mmsghdr& message : queued[UDP_KEY_E131_MULTICAST]) {
            E131Packet packet = decodeE131(datagramOf(message));
            universesAndSequences.emplace_back(packet.universe, packet.sequence);
        }
        return universesAndSequences;
    };
    using Sent = std::vector<std::pair<int, int>>;
    EXPECT_EQ(sent(), (Sent{ { 1, 1 }, { 2, 1 } }));
    EXPECT_EQ(sent(), Sent{});
    // Both universes were held back, but the frame is counted once.
    EXPECT_EQ(output->skippedFrames, 1);

    // Index 17 is made up of the zero-based start 10, the 4 channels of universe 1 and position 3
    // in universe 2.
    channels[10 + 4 + 3] ^= 0xFF; // the last channel of universe 2
    // The number is 2 and not 3, since the silent frame before used none up. A receiver therefore
    // sees no gap.
    EXPECT_EQ(sent(), (Sent{ { 2, 2 } }));
    // Universe 1 was skipped in that frame too.
    EXPECT_EQ(output->skippedFrames, 2);

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(sent(), Sent{});
    // Two frames with skips before and these eight make ten; sending is forced only in the frame
    // after that.
    EXPECT_EQ(output->skippedFrames, 10);
    // More than nine frames with skips: the first universe checked goes out,
    // the unchanged one after it does not, and universe 1 kept its number.
    EXPECT_EQ(sent(), (Sent{ { 1, 2 } }));
    // The forced packet starts the count afresh, and universe 2, held back in the same frame,
    // brings it to 1 again.
    EXPECT_EQ(output->skippedFrames, 1);

    // Without de-duplication every frame goes out.
    auto always = destination(R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 4})");
    // The buffer does not change between these frames, so a comparison with the previous one would
    // have left the later two empty.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frame(*always)[UDP_KEY_E131_MULTICAST].size(), 1u);
}

TEST_F(E131Test, InactiveAndUnreachableDestinationsQueueNothing) {
    auto output = destination(R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4, "address": "10.98.0.2"})");
    expectSilentWhenUnreachableOrInactive(*output);
}

// Each configuration must leave the output inactive with a warning that names the cause. Most of
// them break a limit by the smallest step, such as 513 channels, universe 64000 or a block ending
// at channel 8388609.
TEST_F(E131Test, RefusesAddressesAndRangesItCannotSendTo) {
    struct Case {
        const char* config;
        std::string warning;
    };
    const std::string unresolved = "Could not resolve host name ";
    // The largest universe count gives 2147483647 * 512 = 1099511627264 channels, so the product
    // has to be formed in 64 bits; in 32 bits it would wrap and could pass the range check. The
    // misspelled "adress" key counts as no address, and a missing "id" is read as universe 0,
    // which is out of range.
    const Case cases[] = {
        // Not an address and not a name: never sent to 255.255.255.255.
        { R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4, "address": "10.0.0"})",
          unresolved + "10.0.0 - disabling output" },
        { R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4, "address": "256.1.1.1"})",
          unresolved + "256.1.1.1 - disabling output" },
        // Nothing to look up: said so, rather than an empty host name.
        { R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4, "address": ""})",
          "e1.31 output '' has no \"address\" - disabling output" },
        { R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4, "adress": "10.98.0.2", "description": "d"})",
          "e1.31 output 'd' has no \"address\" - disabling output" },
        { R"({"type": 1, "id": 1, "startChannel": 1, "channelCount": 4, "address": "no-such-host.invalid"})",
          unresolved + "no-such-host.invalid - disabling output" },
        { R"({"type": 0, "id": 1, "startChannel": 0, "channelCount": 4, "description": "zero"})",
          "e1.31 output 'zero' to '': start channel 0 and 4 channels do not lie inside the channel buffer of "
          "8388608 channels - disabling output" },
        { R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": -4, "description": "negative"})",
          "e1.31 output 'negative' to '': start channel 1 and -4 channels do not lie inside the channel buffer of "
          "8388608 channels - disabling output" },
        { R"({"type": 1, "id": 1, "startChannel": 8388098, "channelCount": 512, "address": "10.98.0.2"})",
          "e1.31 output '' to '10.98.0.2': start channel 8388098 and 512 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
        { R"({"type": 0, "id": 1, "universeCount": 2147483647, "startChannel": 1, "channelCount": 512})",
          "e1.31 output '' to '': start channel 1 and 1099511627264 channels do not lie inside the channel buffer "
          "of 8388608 channels - disabling output" },
        { R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 513})",
          "E1.31 universe 1: 513 channels per universe, 1 to 512 are allowed - disabling output" },
        { R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 0})",
          "E1.31 universe 1: 0 channels per universe, 1 to 512 are allowed - disabling output" },
        { R"({"type": 0, "startChannel": 1, "channelCount": 4})",
          "E1.31 universes 0 to 0 lie outside 1 to 63999 - disabling output" },
        { R"({"type": 0, "id": 63999, "universeCount": 2, "startChannel": 1, "channelCount": 4})",
          "E1.31 universes 63999 to 64000 lie outside 1 to 63999 - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto output = destination(c.config);
        expectRefused(*output, c.warning);
        // Warnings outlive the destination that raised them, so each is removed here; otherwise
        // the check for an empty list at the end would fail.
        WarningHolder::RemoveWarning(c.warning);
    }
    EXPECT_NE(LogText().find("Error looking up hostname: 10.0.0\n"), std::string::npos);
    // An empty address is refused before any lookup, so no failed lookup of an empty name may
    // appear in the log.
    EXPECT_EQ(LogText().find("Error looking up hostname: \n"), std::string::npos);

    // A destination switched off by the user is not reported, whatever it holds.
    auto off = destination(R"({"type": 1, "active": 0, "startChannel": -5, "channelCount": 9999, "address": "x"})");
    EXPECT_FALSE(off->active);
    // Start, count and address are all unusable here, which shows that a disabled output raises no
    // warning about them.
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

// Configuration files may hold numbers as text, as 3.0 or as plain integers, and flags as
// booleans. A value that cannot be read as a number, such as the array given for the priority,
// falls back to 0 and does not stop the set-up.
TEST_F(E131Test, ReadsConfigurationValuesOfAnyJsonType) {
    auto output = destination(R"({"type": "1", "id": "12", "startChannel": 3.0, "channelCount": "16",
                                  "address": "10.98.0.2", "monitor": false, "deDuplicate": true,
                                  "description": "mixed", "priority": [1]})");
    EXPECT_TRUE(output->active);
    EXPECT_EQ(output->type, 1);
    EXPECT_EQ(output->universe, 12);
    EXPECT_EQ(output->startChannel, 3);
    EXPECT_EQ(output->channelCount, 16);
    EXPECT_FALSE(output->Monitor());
    EXPECT_TRUE(output->deDuplicate);
    EXPECT_EQ(output->priority, 0);

    // The line repeats the converted values, not the JSON text: type 1, universe 12, start channel
    // 3 and 16 channels.
    EXPECT_EQ(dumped(*output), "E1.31 Universe: mixed   1:12:3:16:1:1  10.98.0.2");
    EXPECT_EQ(output->GetOutputTypeString(), "e1.31");
}

} // namespace
