// The LOR enhanced output on a pseudo-terminal: the exact packets of its
// units (skip fields, runs of values, 0 sent as 01), read back through a
// decoder of the packet fields, and the units it skips with an error while
// the others are still sent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/LOREnhanced.h"
#include "common.h"
#include "log.h"
#include "support/SerialPort.h"
#include "support/TestFiles.h"

namespace {

const Bytes HEARTBEAT = { 0x00, 0xFF, 0x81, 0x56, 0x00 };

// One unit's packet as the controller reads it: the channels skipped before
// its data, then the values.
struct Packet {
    int unit = 0;
    int skipped = 0;
    Bytes values;
    bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Packet& p) {
    return out << "{unit " << p.unit << ", skipped " << p.skipped << ", " << p.values.size() << " values}";
}

// The stream as packets (00 uu 8E fields 00) and heartbeats. Fields: 21-3E
// skip 1-30 channels, 3F nn skips nn; 01-1E announce that many values, 1F nn
// announces nn. Anything else fails the test at its offset.
std::vector<Packet> decode(const Bytes& stream, int& heartbeats) {
    std::vector<Packet> packets;
    heartbeats = 0;
    size_t at = 0;
    auto fail = [&](const char* why) {
        ADD_FAILURE() << why << " at offset " << at << " of " << stream.size();
        at = stream.size();
    };
    while (at < stream.size()) {
        if (stream.size() - at >= 5 && std::equal(HEARTBEAT.begin(), HEARTBEAT.end(), stream.begin() + at)) {
            heartbeats++;
            at += 5;
            continue;
        }
        if (stream.size() - at < 4 || stream[at] != 0x00 || stream[at + 2] != 0x8E) {
            fail("no packet");
            continue;
        }
        Packet packet{ stream[at + 1], 0, {} };
        size_t start = at;
        at += 3;
        while (at < stream.size() && stream[at] != 0x00) {
            uint8_t field = stream[at++];
            if (field == 0x3F || field == 0x1F) {
                if (at == stream.size())
                    break;
                size_t count = stream[at++];
                if (field == 0x3F) {
                    packet.skipped += count;
                    continue;
                }
                field = static_cast<uint8_t>(count);
            } else if (field > 0x20 && field < 0x3F) {
                packet.skipped += field - 0x20;
                continue;
            } else if (field > 0x1E) {
                fail("unknown field");
                break;
            }
            if (stream.size() - at < field) {
                fail("cut-off values");
                break;
            }
            packet.values.insert(packet.values.end(), stream.begin() + at, stream.begin() + at + field);
            at += field;
        }
        if (at >= stream.size()) {
            fail("unterminated packet");
            break;
        }
        at++;
        EXPECT_LE(at - start, 518u) << packet;
        packets.push_back(packet);
    }
    return packets;
}

class LOREnhancedOutputTest : public PtyOutputTest<LOREnhancedOutput> {
protected:

    // An output of `count` channels on the pty with the units given as a JSON array.
    int start(int count, const std::string& units) {
        output = std::make_unique<LOREnhancedOutput>(0, count);
        return output->Init(LoadJsonFromString(R"({"type": "LOREnhanced", "device": ")" + pty.deviceName() +
                                               R"(", "units": )" + units + "}"));
    }
    // The bytes one frame writes. The frame sits at the start of its own
    // allocation, so a read before it is caught.
    Bytes send(const Bytes& frame) {
        auto copy = std::make_unique<uint8_t[]>(frame.size());
        std::copy(frame.begin(), frame.end(), copy.get());
        EXPECT_EQ(output->SendData(copy.get()), static_cast<int>(frame.size()));
        return pty.readUntilQuiet(std::chrono::milliseconds(100));
    }
    bool logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

};

// Channel values 1, 2, ... 255, 1, 2 ... so every value shows where it came from.
Bytes counting(size_t count) {
    Bytes frame(count);
    for (size_t i = 0; i < count; i++)
        frame[i] = static_cast<uint8_t>(i % 255 + 1);
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(LOREnhancedOutputTest, UnitsGetExactPacketsThenTheHeartbeat) {
    const Bytes frame = counting(600);
    auto from = [&](size_t first, size_t count) { return Bytes(frame.begin() + first, frame.begin() + first + count); };
    struct Case {
        const char* unit;
        Bytes packet;
    };
    const Case cases[] = {
        { R"({"unitId": 3, "numOfPixels": 10, "lorStartPixel": 1, "nrpStartAddr": 1})",
          concat({ { 0x00, 0x03, 0x8E, 0x1E }, from(0, 30), { 0x00 } }) },
        // Skips of 15 and 33 channels before the unit's data.
        { R"({"unitId": 1, "numOfPixels": 1, "lorStartPixel": 6, "nrpStartAddr": 4})",
          concat({ { 0x00, 0x01, 0x8E, 0x2F, 0x03 }, from(3, 3), { 0x00 } }) },
        { R"({"unitId": 240, "numOfPixels": 1, "lorStartPixel": 12, "nrpStartAddr": 1})",
          concat({ { 0x00, 0xF0, 0x8E, 0x3F, 0x21, 0x03 }, from(0, 3), { 0x00 } }) },
        // A skip of 258 channels: 255 and 3.
        { R"({"unitId": 2, "numOfPixels": 1, "lorStartPixel": 87, "nrpStartAddr": 1})",
          concat({ { 0x00, 0x02, 0x8E, 0x3F, 0xFF, 0x23, 0x03 }, from(0, 3), { 0x00 } }) },
        // 300 channels: runs of 255 and 45.
        { R"({"unitId": 4, "numOfPixels": 100, "lorStartPixel": 1, "nrpStartAddr": 201})",
          concat({ { 0x00, 0x04, 0x8E, 0x1F, 0xFF }, from(200, 255), { 0x1F, 0x2D }, from(455, 45), { 0x00 } }) },
        // The most a packet holds: 518 bytes.
        { R"({"unitId": 5, "numOfPixels": 170, "lorStartPixel": 0, "nrpStartAddr": 1})",
          concat({ { 0x00, 0x05, 0x8E, 0x1F, 0xFF }, from(0, 255), { 0x1F, 0xFF }, from(255, 255), { 0x00 } }) },
    };
    std::string units = "[";
    Bytes expected;
    for (const Case& c : cases) {
        units += std::string(units.size() > 1 ? ", " : "") + c.unit;
        expected = concat({ expected, c.packet });
    }
    ASSERT_EQ(start(600, units + "]"), 1) << LogText();
    EXPECT_EQ(send(frame), concat({ expected, HEARTBEAT }));
    // Built afresh every frame; the heartbeat waits 300 ms.
    EXPECT_EQ(send(frame), expected);
}

TEST_F(LOREnhancedOutputTest, AValueOfZeroIsSentAsOne) {
    ASSERT_EQ(start(6, R"([{"unitId": 1, "numOfPixels": 2, "lorStartPixel": 1, "nrpStartAddr": 1}])"), 1);
    int heartbeats = 0;
    const std::vector<Packet> expected = { Packet{ 1, 0, { 1, 1, 2, 1, 255, 1 } } };
    EXPECT_EQ(decode(send({ 0, 1, 2, 0, 255, 0 }), heartbeats), expected);
    EXPECT_EQ(heartbeats, 1);
}

TEST_F(LOREnhancedOutputTest, UnitsThatFailACheckAreSkippedWithAnErrorEveryFrame) {
    struct Case {
        const char* unit;
        const char* error;
    };
    const Case cases[] = {
        { R"({"unitId": 9, "numOfPixels": 1, "lorStartPixel": -1, "nrpStartAddr": 1})",
          "Invalid LOR Start Pixel. Unit 9, Start Pixel -1" },
        { R"({"unitId": 9, "numOfPixels": 1, "lorStartPixel": 171, "nrpStartAddr": 1})",
          "Invalid LOR Start Pixel. Unit 9, Start Pixel 171" },
        { R"({"unitId": 9, "numOfPixels": 171, "lorStartPixel": 1, "nrpStartAddr": 1})",
          "More than 510 Channels, ie 170 pixels, per unit. Unit 9, Total channels: 513" },
        { R"({"unitId": 9, "numOfPixels": 2147483647, "lorStartPixel": 1, "nrpStartAddr": 1})",
          "More than 510 Channels, ie 170 pixels, per unit. Unit 9, Total channels: 6442450941" },
        // Data before the output's block, or past its end.
        { R"({"unitId": 9, "numOfPixels": 1, "lorStartPixel": 1, "nrpStartAddr": 0})",
          "Invalid NRP Start Address. Unit 9, Start Address 0" },
        { R"({"unitId": 9, "numOfPixels": 1, "lorStartPixel": 1, "nrpStartAddr": -2147483648})",
          "Invalid NRP Start Address. Unit 9, Start Address -2147483648" },
        { R"({"unitId": 9, "numOfPixels": 1, "lorStartPixel": 1, "nrpStartAddr": 599})",
          "Invalid NRP Channel Range. Unit 9" },
        { R"({"unitId": 9, "numOfPixels": 2, "lorStartPixel": 0, "nrpStartAddr": 596})",
          "Invalid NRP Channel Range. Unit 9" },
        { R"({"unitId": 0, "numOfPixels": 1, "lorStartPixel": 1, "nrpStartAddr": 1})", "Invalid Unit ID. Unit 0" },
        { R"({"unitId": 241, "numOfPixels": 1, "lorStartPixel": 1, "nrpStartAddr": 1})", "Invalid Unit ID. Unit 241" },
        // Passes the checks above, one pixel more than a packet holds.
        { R"({"unitId": 9, "numOfPixels": 171, "lorStartPixel": 0, "nrpStartAddr": 1})",
          "LOR packet of 522 bytes is longer than 518. Unit 9" },
    };
    const std::string good = R"({"unitId": 7, "numOfPixels": 1, "lorStartPixel": 1, "nrpStartAddr": 598})";
    const Bytes frame = counting(600);
    const std::vector<Packet> goodOnly = { Packet{ 7, 0, { frame[597], frame[598], frame[599] } } };
    for (const Case& c : cases) {
        const size_t before = LogMessages().size();
        PseudoTerminal port;
        ASSERT_TRUE(port.ok());
        LOREnhancedOutput lor(0, 600);
        ASSERT_EQ(lor.Init(LoadJsonFromString(R"({"device": ")" + port.deviceName() + R"(", "units": [)" + c.unit +
                                              ", " + good + "]}")),
                  1)
            << c.unit;
        for (int round = 0; round < 2; round++) {
            auto copy = std::make_unique<uint8_t[]>(frame.size());
            std::copy(frame.begin(), frame.end(), copy.get());
            lor.SendData(copy.get());
            int heartbeats = 0;
            EXPECT_EQ(decode(port.readUntilQuiet(std::chrono::milliseconds(100)), heartbeats), goodOnly) << c.unit;
        }
        lor.Close();
        std::vector<std::string> messages = LogMessages();
        EXPECT_EQ(std::count(messages.begin() + before, messages.end(), c.error), 2) << c.error << "\n" << LogText();
    }
}

TEST_F(LOREnhancedOutputTest, InitRefusesAMissingDeviceAndMistypedUnits) {
    LOREnhancedOutput noDevice(0, 6);
    EXPECT_EQ(noDevice.Init(LoadJsonFromString(R"({"type": "LOREnhanced", "units": []})")), 0);
    EXPECT_TRUE(logged("Missing Device Name"));
    EXPECT_EQ(start(6, R"([{"unitId": "seven"}])"), 0);
    EXPECT_TRUE(logged("\"unitId\" is \"seven\", not a whole number"));
    EXPECT_EQ(start(6, R"({"unitId": 1})"), 0);
    EXPECT_TRUE(logged("\"units\" is"));
    EXPECT_EQ(start(6, R"(["unit"])"), 0);
    EXPECT_TRUE(logged("LOR enhanced unit 1 is \"unit\", not a JSON object"));
}

}
