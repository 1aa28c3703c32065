// Tests of the MultiSync datagrams byte by byte, against tables written from
// the wire format, and of the checks a received datagram passes and the
// lines a rejected one leaves.

#include "MultiSyncPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace {

// Copies the first `size` bytes so that gtest can compare and print them as a vector. A builder
// that refuses returns 0, which gives an empty vector here and so fails against any expected
// datagram.
std::vector<uint8_t> Bytes(const MultiSyncBuffer& buffer, size_t size) {
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + size);
}

// Gives the characters without a terminating zero; the tables write each zero themselves, so it
// stays visible as part of the format.
std::vector<uint8_t> Text(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Lets an expected datagram be written in pieces, with numbers and texts in the order they go on
// the wire.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(MultiSyncPacketTest, BlankIsTheBareHeader) {
    MultiSyncBuffer buffer;
    // A filler other than zero makes a byte the builder forgot to write show up, here most of all
    // the two zero length bytes.
    buffer.fill(0xAA);
    size_t size = BuildBlankPacket(buffer);
    EXPECT_EQ(Bytes(buffer, size), (std::vector<uint8_t>{ 'N', 'R', 'P', 'D', 3, 0, 0 }));
}

TEST(MultiSyncPacketTest, SyncDatagrams) {
    struct Case {
        SyncAction action;
        SyncFileType fileType;
        uint32_t frame;
        float seconds;
        // These bytes fix the numbers of the enums on the wire: start is 0, stop 1, sync 2 and
        // open 3, with 0 for a sequence and 1 for media. Renumbering either enum would break the
        // exchange with other players.
        std::vector<uint8_t> fields; // action, file type, frame, seconds
    } cases[] = {
        // 1.5f is 0x3FC00000; 0x01020304 shows the byte order.
        { SYNC_PKT_SYNC, SYNC_FILE_SEQ, 0x01020304, 1.5f, { 2, 0, 4, 3, 2, 1, 0x00, 0x00, 0xC0, 0x3F } },
        { SYNC_PKT_SYNC, SYNC_FILE_MEDIA, 0, -2.0f, { 2, 1, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0xC0 } },
        { SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, { 3, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { SYNC_PKT_START, SYNC_FILE_MEDIA, 0, 0.0f, { 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { SYNC_PKT_STOP, SYNC_FILE_SEQ, 0, 0.0f, { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (const Case& c : cases) {
        MultiSyncBuffer buffer;
        buffer.fill(0xAA);
        // Ten characters: body 21 (0x15), datagram 28.
        size_t size = BuildSyncPacket(buffer, c.action, c.fileType, c.frame, c.seconds, "show1.fseq");
        // The body of 21 is 10 bytes of fields (1 + 1 + 4 + 4), 10 of name and 1 closing zero; the
        // 7-byte header makes it 28.
        std::vector<uint8_t> expected =
            Join({ Text("NRPD"), { 1, 0x15, 0x00 }, c.fields, Text("show1.fseq"), { 0 } });
        ASSERT_EQ(size, 28u);
        EXPECT_EQ(Bytes(buffer, size), expected) << "action " << (int)c.action;
        // The rest of the buffer is cleared too.
        EXPECT_EQ(buffer[size], 0);
    }
}

TEST(MultiSyncPacketTest, PluginData) {
    MultiSyncBuffer buffer;
    const uint8_t data[] = { 0, 1, 0xFF };
    size_t size = BuildPluginPacket(buffer, "lights", data, sizeof(data));
    // The body of 10 is 6 for the name, 1 for its zero and 3 for the data. Of the two zeros in a
    // row, the first ends the name and the second is the first data byte, so data may contain
    // zeros and is bounded only by the length.
    EXPECT_EQ(Bytes(buffer, size), Join({ Text("NRPD"), { 5, 10, 0 }, Text("lights"), { 0, 0, 1, 0xFF } }));

    // The name ends at its first zero byte; no data is a valid body.
    size = BuildPluginPacket(buffer, std::string("ab\0cd", 5), nullptr, 0);
    // The length counts the shortened name: two letters and a zero make 3, not the 6 that the five
    // given characters would need.
    EXPECT_EQ(Bytes(buffer, size), Join({ Text("NRPD"), { 5, 3, 0 }, Text("ab"), { 0 } }));
}

TEST(MultiSyncPacketTest, NamedCommand) {
    MultiSyncBuffer buffer;
    size_t size = BuildCommandPacket(buffer, "p1,p2", "Volume Set", { "50", "" });
    // The body starts with the argument count, followed by hosts, command and arguments, each
    // closed by a zero: 1 + 6 + 11 + 3 + 1 = 22. The empty second argument is still counted and
    // still takes its zero.
    EXPECT_EQ(Bytes(buffer, size), Join({ Text("NRPD"), { 6, 22, 0, 2 }, Text("p1,p2"), { 0 }, Text("Volume Set"),
                                          { 0 }, Text("50"), { 0, 0 } }));

    size = BuildCommandPacket(buffer, "", "Stop Now", {});
    // Empty hosts keep their zero too, so the command begins at the same place in the order: 1 + 1
    // + 9 = 11.
    EXPECT_EQ(Bytes(buffer, size), Join({ Text("NRPD"), { 6, 11, 0, 0, 0 }, Text("Stop Now"), { 0 } }));
}

// Receivers take 1,500 bytes at most; one byte more is refused and nothing is written.
TEST(MultiSyncPacketTest, DatagramsOverTheLimitAreRefused) {
    MultiSyncBuffer buffer;
    // Must stay longer than the largest data size tried in the table, 1492, since the builder
    // reads that many bytes from it.
    std::vector<uint8_t> data(2000, 7);
    struct Case {
        const char* what;
        std::function<size_t(size_t)> build; // builds with a part of `n` bytes
        // Written as 1500 less everything else in the datagram. For the sync name that is 18:
        // header 7, fields 10, closing zero 1. For the arguments it is 14: header 7, count 1,
        // hosts zero 1, "c" with its zero 2, the long argument's zero 1, and "b" with its zero 2.
        size_t largest;                      // the largest n that fits
    } cases[] = {
        { "sync name",
          [&](size_t n) {
              return BuildSyncPacket(buffer, SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0, std::string(n, 'f'));
          },
          1500 - 18 },
        { "plug-in data", [&](size_t n) { return BuildPluginPacket(buffer, "p", data.data(), n); }, 1500 - 9 },
        { "plug-in name", [&](size_t n) { return BuildPluginPacket(buffer, std::string(n, 'p'), data.data(), 0); },
          1500 - 8 },
        { "hosts", [&](size_t n) { return BuildCommandPacket(buffer, std::string(n, 'h'), "c", {}); }, 1500 - 11 },
        { "command", [&](size_t n) { return BuildCommandPacket(buffer, "", std::string(n, 'c'), {}); }, 1500 - 10 },
        { "arguments",
          [&](size_t n) { return BuildCommandPacket(buffer, "", "c", { std::string(n, 'a'), "b" }); }, 1500 - 14 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.build(c.largest), 1500u) << c.what;
        // The accepted build just before left a header in the buffer, so it is filled again;
        // otherwise the check of the first byte could not tell a refusal from a write.
        buffer.fill(0xAA);
        EXPECT_EQ(c.build(c.largest + 1), 0u) << c.what;
        EXPECT_EQ(buffer[0], 0xAA) << c.what << ": written although refused";
    }
    // More than the 2,048-byte buffer holds.
    EXPECT_EQ(BuildPluginPacket(buffer, "p", data.data(), data.size()), 0u);
}

TEST(MultiSyncPacketTest, MoreArgumentsThanTheCountByteHolds) {
    MultiSyncBuffer buffer;
    // Header 7, then 4 for the count, the hosts zero and "c" with its zero, then one zero for each
    // of the 255 empty arguments.
    EXPECT_EQ(BuildCommandPacket(buffer, "", "c", std::vector<std::string>(255, "")), 7u + 4u + 255u);
    // Byte 7 is the first after the header, where the argument count stands.
    EXPECT_EQ(buffer[7], 255);
    // This datagram would take only 267 bytes, so it is the count and not the size that refuses
    // it: 256 does not fit in one byte and would wrap to 0.
    EXPECT_EQ(BuildCommandPacket(buffer, "", "c", std::vector<std::string>(256, "")), 0u);
}

TEST(MultiSyncPacketTest, ReceivedDatagramChecks) {
    std::vector<uint8_t> blank = { 'N', 'R', 'P', 'D', 3, 0, 0 };
    // The header announces 20 bytes but 19 follow, which makes 26 in all instead of 27.
    std::vector<uint8_t> twentySaysTwentySix = Join({ Text("NRPD"), { 1, 20, 0 }, std::vector<uint8_t>(19, 1) });
    std::vector<uint8_t> bodyOfTwenty = Join({ Text("NRPD"), { 1, 20, 0 }, std::vector<uint8_t>(20, 1) });
    // Length bytes 0x00, 0x01 mean 256 with the low byte first. Read the other way round they
    // would mean 1, and the datagram would be rejected.
    std::vector<uint8_t> bigLength = Join({ Text("NRPD"), { 1, 0x00, 0x01 }, std::vector<uint8_t>(256, 1) });
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        MultiSyncCheck check;
    } cases[] = {
        { "blank", blank, MultiSyncCheck::Accepted },
        { "length 20 in 27 bytes", bodyOfTwenty, MultiSyncCheck::Accepted },
        { "length 256, high byte second", bigLength, MultiSyncCheck::Accepted },
        { "length 20 in 26 bytes", twentySaysTwentySix, MultiSyncCheck::WrongLength },
        { "length 0 with a body", Join({ blank, { 0 } }), MultiSyncCheck::WrongLength },
        { "six bytes", { 'N', 'R', 'P', 'D', 3, 0 }, MultiSyncCheck::TooShort },
        { "nothing", {}, MultiSyncCheck::TooShort },
        { "other magic", { 'F', 'P', 'P', 'D', 3, 0, 0 }, MultiSyncCheck::MissingMagic },
        { "lower case magic", { 'n', 'r', 'p', 'd', 3, 0, 0 }, MultiSyncCheck::MissingMagic },
        // Family datagrams are handed over whatever their length.
        { "0x55 alone", { 0x55 }, MultiSyncCheck::FamilyController },
        { "0x55 short", { 0x55, 0x55, 0x55 }, MultiSyncCheck::FamilyController },
        { "0xCC long", Join({ { 0xCC }, std::vector<uint8_t>(1400, 0x55) }), MultiSyncCheck::FamilyController },
    };
    // The order of the checks matters. A first byte of 0x55 or 0xCC is recognised even when it is
    // the only byte, so that test comes before the 7-byte minimum, while an empty datagram has no
    // first byte to look at and must be found too short.
    for (const Case& c : cases) {
        EXPECT_EQ(CheckMultiSyncPacket(c.datagram.data(), c.datagram.size()), c.check) << c.what;
    }
}

TEST(MultiSyncPacketTest, LittleEndianReaders) {
    // The top bit of the last byte is set, so a 32-bit value put together with a sign would go
    // wrong here.
    const uint8_t bytes[] = { 0x04, 0x03, 0x02, 0x81 };
    EXPECT_EQ(ReadLE16(bytes), 0x0304);
    EXPECT_EQ(ReadLE32(bytes), 0x81020304u);
    const uint8_t half[] = { 0x00, 0x00, 0x00, 0x3F };
    // 0x3F000000 is exactly 0.5, so comparing floats for equality is sound.
    EXPECT_EQ(ReadFloatLE(half), 0.5f);
}

// Builds a ping whose texts are all too long, checks every byte of the result, then decodes it
// again. The marker "CUT" sits just past each limit, so it would appear if a text were cut too
// late.
TEST(MultiSyncPacketTest, PingOfASendingPlayer) {
    PingFields ping;
    ping.type = 0x41;
    ping.majorVersion = 7;
    ping.minorVersion = 3;
    ping.mode = 6;
    const uint8_t address[4] = { 192, 0, 2, 10 };
    memcpy(ping.address, address, 4);
    ping.hostname = std::string(64, 'h') + "CUT";
    ping.version = std::string(40, 'v') + "CUT";
    ping.model = std::string(40, 'm') + "CUT";
    ping.channelRanges = std::string(120, '1') + "CUT";
    MultiSyncBuffer buffer;
    buffer.fill(0xEE);
    // 7 header bytes and a body of 294, which is 0x0126 and stands in the header as 0x26, 0x01.
    ASSERT_EQ(BuildPingPacket(buffer, ping), 301u);
    // Both version numbers are sent high byte first, 0x00 0x07 and 0x00 0x03, unlike the length in
    // the header.
    std::vector<uint8_t> header = { 'N', 'R', 'P', 'D', 4, 0x26, 0x01, 3, 0, 0x41, 0x00, 0x07, 0x00, 0x03, 6,
                                    192, 0, 2, 10 };
    EXPECT_EQ(Bytes(buffer, 19), header);
    struct Field {
        size_t offset;
        std::string text;
        // The fields follow each other without gaps: 19 + 65 = 84, 84 + 41 = 125, 125 + 41 = 166
        // and 166 + 135 = 301. Each is wider than its longest text, so at least one zero always
        // ends it; the ranges stop at 120 characters and leave 15.
        size_t width;
    } fields[] = {
        { 19, std::string(64, 'h'), 65 },
        { 84, std::string(40, 'v'), 41 },
        { 125, std::string(40, 'm'), 41 },
        { 166, std::string(120, '1'), 135 },
    };
    for (const Field& f : fields) {
        std::vector<uint8_t> expected = Text(f.text);
        // Padding with zeros to the full width also shows that the 0xEE filler was overwritten
        // behind each text.
        expected.resize(f.width, 0);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + long(f.offset), buffer.begin() + long(f.offset + f.width)),
                  expected)
            << "field at " << f.offset;
    }

    PingFields read;
    ASSERT_EQ(DecodePingPacket(buffer.data(), 301, read), PingCheck::Accepted);
    EXPECT_EQ(read.pingVersion, 3);
    EXPECT_FALSE(read.discover);
    EXPECT_EQ(read.majorVersion, 7);
    EXPECT_EQ(read.minorVersion, 3);
    EXPECT_EQ(read.mode, 6);
    // The decoded texts are the shortened ones, because that is all the datagram carried.
    EXPECT_EQ(read.hostname, std::string(64, 'h'));
    EXPECT_EQ(read.channelRanges, std::string(120, '1'));
}

// Every version has the fixed fields of a 169-byte body; the older ones
// bound what may follow.
TEST(MultiSyncPacketTest, PingVersionsAndLengths) {
    // Version 1 takes a body of exactly 169 bytes and version 2 up to 214, while version 3 has no
    // upper bound among these rows. Version 9 is read like version 3, so newer players are still
    // understood.
    struct Case {
        uint8_t version;
        size_t body;
        PingCheck check;
        const char* ranges;
    } cases[] = {
        { 3, 168, PingCheck::TooShort, "" },   { 1, 168, PingCheck::TooShort, "" },
        { 1, 169, PingCheck::Accepted, "" },   { 1, 170, PingCheck::V1TooLong, "" },
        { 2, 169, PingCheck::Accepted, "" },   { 2, 214, PingCheck::Accepted, "0-9" },
        { 2, 215, PingCheck::V2TooLong, "" },  { 3, 169, PingCheck::Accepted, "" },
        { 3, 400, PingCheck::Accepted, "0-9" }, { 9, 400, PingCheck::Accepted, "0-9" },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> datagram(7 + c.body, 0);
        memcpy(datagram.data(), "NRPD", 4);
        datagram[4] = 4;
        // Low byte first: a body of 400 is 0x0190 and gives 0x90, then 0x01.
        datagram[5] = uint8_t(c.body);
        datagram[6] = uint8_t(c.body >> 8);
        datagram[7] = c.version;
        // The hostname starts at byte 19. The vector was made of zeros, so the text is already
        // terminated.
        memcpy(datagram.data() + 19, "far", 3);
        // Ranges are read only past the fixed part.
        memcpy(datagram.data() + 166, "0-9", 3);
        PingFields ping;
        EXPECT_EQ(DecodePingPacket(datagram.data(), datagram.size(), ping), c.check)
            << "version " << int(c.version) << " body " << c.body;
        // A rejected ping promises nothing about its fields, so they are compared only for
        // accepted ones.
        if (c.check == PingCheck::Accepted) {
            EXPECT_EQ(ping.hostname, "far");
            // With a body of 169 the datagram ends at byte 176, so the text at 166 is there but
            // must be ignored.
            EXPECT_EQ(ping.channelRanges, c.ranges) << "body " << c.body;
        }
    }
}

// A ranges text that runs to the end of the datagram is read up to its end.
TEST(MultiSyncPacketTest, PingTextsStayInsideTheDatagram) {
    // No text in it has a closing zero, so only the field widths and the datagram's end can stop
    // the reading. Two bytes more than the fixed 169 make the ranges be read at all.
    std::vector<uint8_t> datagram(7 + 171, 'x');
    memcpy(datagram.data(), "NRPD", 4);
    datagram[4] = 4;
    datagram[5] = 171;
    datagram[6] = 0;
    datagram[7] = 3;
    PingFields ping;
    ASSERT_EQ(DecodePingPacket(datagram.data(), datagram.size(), ping), PingCheck::Accepted);
    // With no zero found, the whole 65-byte field is taken and reading stops before the next one.
    EXPECT_EQ(ping.hostname, std::string(65, 'x'));
    // Twelve characters: the ranges start at byte 166 and the datagram ends at 178.
    EXPECT_EQ(ping.channelRanges, "xxxxxxxxxxxx");
}

} // namespace

namespace {

using MultiSyncRejectionTest = LoggedTest;

TEST_F(MultiSyncRejectionTest, RejectionsNameWhatWasWrong) {
    std::vector<uint8_t> wrongLength = { 'N', 'R', 'P', 'D', 1, 20, 0 };
    // Announces 20 bytes; the resize to 26 leaves 19 after the header, the two numbers the logged
    // line must name.
    wrongLength.resize(26, 1);
    const uint8_t otherMagic[] = { 'F', 'P', 'P', 'D', 3, 0, 0 };
    const uint8_t blank[] = { 'N', 'R', 'P', 'D', 3, 0, 0 };
    LogRejectedPacket(MultiSyncCheck::WrongLength, wrongLength.data(), wrongLength.size());
    LogRejectedPacket(MultiSyncCheck::MissingMagic, otherMagic, sizeof(otherMagic));
    LogRejectedPacket(MultiSyncCheck::TooShort, blank, 3);
    // Neither of these two results is a rejection, so five calls leave three lines. The list is
    // compared as a whole, which makes an extra line fail the test.
    LogRejectedPacket(MultiSyncCheck::Accepted, blank, sizeof(blank));
    LogRejectedPacket(MultiSyncCheck::FamilyController, blank, 1);
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                                 "Error: Expected 20 data bytes, received 19",
                                 "Error: Invalid Received Control Packet, missing 'NRPD' header",
                                 "Error: Received control packet too short",
                             }));
}

} // namespace
