// Tests of the relay output: the ICStation board's probe, played by a
// responder on the pty, and a board without relays.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/SerialPort.h"

namespace {

using USBRelayTest = SerialOutputTest;

// Each case plays one exchange: the output sends 0x50, the board thread answers or stays silent,
// and the reply decides how many relays, and so how many channels, the output takes.
TEST_F(USBRelayTest, AsksAnICStationBoardForItsRelays) {
    struct Case {
        std::optional<uint8_t> reply;  // none: the board stays silent
        int relays;
        const char* message;
    };
    const Case cases[] = {
        { 0xAB, 4, "Found a 4-channel ICStation relay module" },
        { 0xAC, 8, "Found a 8-channel ICStation relay module" },
        { 0xAD, 2, "Found a 2-channel ICStation relay module" },
        { 0x42, 3,
          "Warning: ICStation USB Relay response of 0x42 doesn't match known values.  Unable to detect number of "
          "relays." },
        { std::nullopt, 3,
          "Did not receive a response byte from ICstation relay, unable to confirm number of relays.  Using "
          "configuration value from UI" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Bytes query;
        // The board must already be listening when start() runs, since the probe waits for its
        // answer inside that call. The join comes before the first ASSERT, which could otherwise
        // return with a joinable thread and end the process; it also makes query safe to read.
        std::thread board([&] {
            query = pty.read(1);
            if (c.reply)
                pty.answer({ *c.reply });
        });
        int result = start("USBRelay", R"({"subType": "ICStation", "startChannel": 11, "channelCount": 3})");
        board.join();
        ASSERT_EQ(result, 1) << LogText();
        EXPECT_EQ(query, Bytes{ 0x50 });
        EXPECT_TRUE(logged(c.message)) << LogText();
        // 3 is the configured channelCount and no known reply maps to it, so it marks the fallback
        // cases. A recognised board with 3 relays would break this test.
        bool recognised = c.relays != 3;
        // A recognised board is started before any relay byte.
        if (recognised)
            EXPECT_EQ(pty.read(1), Bytes{ 0x51 });
        // Ranges are zero-based and inclusive: startChannel 11 with 4 relays gives 10 to 13.
        EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{ { 10, 10 + c.relays - 1 } }));

        EXPECT_EQ(send(Bytes(c.relays, 1)), c.relays);
        // One bit per relay, all on: 4 relays give 0x0F, 8 give 0xFF, the fallback 3 give 0x07.
        EXPECT_EQ(pty.read(1), Bytes{ uint8_t((1 << c.relays) - 1) });
        EXPECT_EQ(pty.readUntilQuiet(std::chrono::milliseconds(100)), Bytes{});
        output->Close();
    }
}

TEST_F(USBRelayTest, ABoardWithoutRelaysReadsAndSendsNothing) {
    ASSERT_EQ(start("USBRelay", R"({"subType": "Bit", "channelCount": 0})"), 1) << LogText();
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{}));
    EXPECT_EQ(send({ 1 }), 0);
    EXPECT_EQ(pty.readUntilQuiet(std::chrono::milliseconds(100)), Bytes{});
}

TEST_F(USBRelayTest, RefusesEntriesWithoutDeviceOrKnownType) {
    // The first entry fails on its subType, the second on its empty device; both end in the same
    // message.
    for (const char* config : { R"({"subType": "Byte", "channelCount": 8})",
                                R"({"subType": "Bit", "device": "", "channelCount": 8})" }) {
        SCOPED_TRACE(config);
        EXPECT_EQ(start("USBRelay", config), 0);
        EXPECT_EQ(LogMessages().back(), "Invalid Config, missing device or invalid type");
    }
}

}  // namespace
