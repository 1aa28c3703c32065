// The LOR output on a pseudo-terminal, read back through a decoder of the
// protocol's messages: intensity commands for changed channels only, unit and
// circuit numbering, the heartbeat's pace, and the outputs it refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "channeloutput/LOR.h"
#include "common.h"
#include "log.h"
#include "support/SerialPort.h"
#include "support/TestFiles.h"

namespace {

// One message on the wire: an intensity command, or a heartbeat (unit 0).
struct Message {
    int unit = 0;
    int intensity = 0;
    int circuit = 0;
    bool operator==(const Message&) const = default;
};
const Message HEARTBEAT{};

std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << "{unit " << m.unit << ", intensity " << m.intensity << ", circuit " << m.circuit << "}";
}

// The stream as messages: 00 FF 81 56 00 is the heartbeat, 00 uu 03 ii cc 00
// an intensity command. Anything else, a cut-off message included, fails the
// test at its offset.
std::vector<Message> decode(const Bytes& stream) {
    std::vector<Message> messages;
    for (size_t at = 0; at < stream.size();) {
        Bytes rest(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 6));
        if (rest.size() >= 5 && Bytes(rest.begin(), rest.begin() + 5) == Bytes{ 0x00, 0xFF, 0x81, 0x56, 0x00 }) {
            messages.push_back(HEARTBEAT);
            at += 5;
        } else if (rest.size() == 6 && rest[0] == 0x00 && rest[2] == 0x03 && rest[5] == 0x00) {
            messages.push_back({ rest[1], rest[3], rest[4] });
            at += 6;
        } else {
            ADD_FAILURE() << "no whole message at offset " << at << " of " << stream.size();
            break;
        }
    }
    return messages;
}

std::vector<Message> withoutHeartbeats(std::vector<Message> messages) {
    std::erase(messages, HEARTBEAT);
    return messages;
}

class LOROutputTest : public PtyOutputTest<LOROutput> {
protected:

    // An output of `count` channels on the pty; `members` are more JSON members.
    int start(int count, const std::string& members = "") {
        output = std::make_unique<LOROutput>(0, count);
        return output->Init(LoadJsonFromString(R"({"type": "LOR", "device": ")" + pty.deviceName() + "\"" +
                                               members + "}"));
    }
    std::vector<Message> send(std::vector<uint8_t> frame) {
        EXPECT_EQ(output->SendData(frame.data()), static_cast<int>(frame.size()));
        return decode(pty.readUntilQuiet(std::chrono::milliseconds(100)));
    }
    bool logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

};

TEST_F(LOROutputTest, ChangedChannelsGetIntensityCommandsOnTheirUnitAndCircuit) {
    ASSERT_EQ(start(9), 1) << LogText();
    // Channels at 0 match the starting values: only the heartbeat goes.
    EXPECT_EQ(send(std::vector<uint8_t>(9, 0)), std::vector<Message>{ HEARTBEAT });
    EXPECT_EQ(withoutHeartbeats(send(std::vector<uint8_t>(9, 200))).size(), 9u);

    // Percent of full: 0 is F0, 1 % E2, 50 % 80, 51 % 7E, 100 % 01.
    std::vector<uint8_t> values = { 0, 1, 2, 3, 127, 128, 129, 254, 255 };
    std::vector<int> bytes = { 0xF0, 0xF0, 0xE2, 0xE2, 0x80, 0x80, 0x7E, 0x01, 0x01 };
    std::vector<Message> expected;
    for (int i = 0; i < 9; i++)
        expected.push_back({ 1, bytes[i], 0x80 + i });
    EXPECT_EQ(withoutHeartbeats(send(values)), expected);

    // Only the channel that changed.
    values[4] = 255;
    EXPECT_EQ(withoutHeartbeats(send(values)), (std::vector<Message>{ { 1, 0x01, 0x84 } }));
}

TEST_F(LOROutputTest, UnitsCountFromTheFirstControllerId) {
    struct Case {
        const char* firstControllerId;
        int channel;
        Message message;
    };
    const Case cases[] = {
        { "1", 0, { 1, 0x01, 0x80 } },     { "1", 15, { 1, 0x01, 0x8F } },   { "1", 16, { 2, 0x01, 0x80 } },
        { "5", 17, { 6, 0x01, 0x81 } },    { "0", 17, { 2, 0x01, 0x81 } },   { "-3", 17, { 2, 0x01, 0x81 } },
        // From F0 the unit byte is used as it is.
        { "240", 0, { 0xF0, 0x01, 0x80 } }, { "240", 16, { 0xF0, 0x01, 0x80 } }, { "242", 16, { 0xF2, 0x01, 0x80 } },
        { "256", 16, { 1, 0x01, 0x80 } },
    };
    for (const Case& c : cases) {
        PseudoTerminal port;
        ASSERT_TRUE(port.ok());
        LOROutput lor(0, 32);
        ASSERT_EQ(lor.Init(LoadJsonFromString(R"({"device": ")" + port.deviceName() + R"(", "firstControllerId": )" +
                                              c.firstControllerId + "}")),
                  1);
        std::vector<uint8_t> frame(32, 0);
        frame[c.channel] = 255;
        lor.SendData(frame.data());
        EXPECT_EQ(withoutHeartbeats(decode(port.readUntilQuiet(std::chrono::milliseconds(100)))),
                  std::vector<Message>{ c.message })
            << "firstControllerId " << c.firstControllerId << ", channel " << c.channel;
        lor.Close();
    }
}

TEST_F(LOROutputTest, ARepeatedFrameSendsOnlyTheHeartbeatAtMostEvery300ms) {
    ASSERT_EQ(start(16), 1);
    std::vector<uint8_t> frame(16, 77);
    // Measured on the output's own clock, from before its first heartbeat.
    int64_t first = GetTime();
    std::vector<Message> messages = send(frame);
    EXPECT_EQ(messages.back(), HEARTBEAT);
    EXPECT_EQ(withoutHeartbeats(messages).size(), 16u);

    // Frames about every 25 ms until three more heartbeats came: nothing but
    // heartbeats, and no more of them than 300 ms periods have begun since
    // the first. A loaded machine only stretches the run, never the count.
    int heartbeats = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (heartbeats < 3 && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_EQ(output->SendData(frame.data()), 16);
        // Whole heartbeats only, as nothing else is sent.
        for (const Message& m : decode(pty.read(5, std::chrono::milliseconds(25))))
            heartbeats += m == HEARTBEAT ? 1 : (ADD_FAILURE() << m, 0);
    }
    for (const Message& m : decode(pty.readUntilQuiet(std::chrono::milliseconds(100))))
        heartbeats += m == HEARTBEAT ? 1 : (ADD_FAILURE() << m, 0);
    int64_t elapsed = GetTime() - first;
    EXPECT_GE(heartbeats, 3);
    EXPECT_LE(heartbeats, elapsed / LOR_HEARTBEAT_INTERVAL_US);
}

TEST_F(LOROutputTest, MoreThan240UnitsOfChannelsAreRefusedEveryFrame) {
    ASSERT_EQ(start(3841), 1);
    std::vector<uint8_t> frame(3841, 255);
    EXPECT_EQ(output->SendData(frame.data()), 0);
    EXPECT_TRUE(logged("LOR_SendData() tried to send 3841 bytes when max is 3840 at 19200 baud"));
    EXPECT_TRUE(pty.readUntilQuiet(std::chrono::milliseconds(100)).empty());
}

TEST_F(LOROutputTest, InitRefusesDevicesItCannotOrMustNotOpen) {
    struct Case {
        std::string device;
        std::string error;
    };
    const Case cases[] = {
        { "", "Missing Device Name" },
        { "../etc/passwd", "Invalid serial device name '../etc/passwd'" },
        { "pts/../../etc/passwd", "Invalid serial device name" },
        // The device path has 1024 characters with its terminating zero.
        { std::string(1019, 'x'), "LOR device name of 1019 characters is too long (at most 1018)" },
        // One character less is tried (the name is too long for the file system).
        { std::string(1018, 'x'), " opening /dev/" + std::string(1018, 'x') + ":" },
        { "nrp-no-such-port", "Error 2 opening /dev/nrp-no-such-port: No such file or directory" },
    };
    for (const Case& c : cases) {
        LOROutput lor(0, 16);
        std::string members = c.device.empty() ? "" : R"(, "device": ")" + c.device + "\"";
        EXPECT_EQ(lor.Init(LoadJsonFromString(R"({"type": "LOR")" + members + "}")), 0) << c.device;
        EXPECT_TRUE(logged(c.error)) << c.error << "\n" << LogText();
        lor.Close();
    }
}

}
