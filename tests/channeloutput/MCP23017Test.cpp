// The MCP23017 output on the simulated board's I2C bus 1: the register
// writes at start and per frame, and the addresses it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/MCP23017.h"
#include "common.h"
#include "support/DeviceRecords.h"
#include "support/TestFiles.h"

namespace {

// Runs an MCP23017 output against a simulated I2C bus and compares the recorded traffic, in order,
// with the expected register writes. The frame tests plug a device into the bus, start the output
// from a JSON string and send one frame. Refused configurations are judged by Init's 0 and an
// exact log line, and bad addresses also by an empty event list.
const std::string BUS1 = "/dev/i2c-1";

class MCP23017OutputTest : public LoggedTest {
protected:
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        LoggedTest::TearDown();
    }

    int start(const std::string& config, unsigned channelCount) {
        output = std::make_unique<MCP23017Output>(0, channelCount);
        return output->Init(LoadJsonFromString(config));
    }
    bool logged(const std::string& message) const {
        std::vector<std::string> lines = LogMessages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    SimulatedBoard board;
    std::unique_ptr<MCP23017Output> output;
};

// The device address is fixed at 0x20, so this matches only outputs started with deviceID 32.
DeviceEvent byteWrite(uint8_t reg, uint8_t value) {
    return smbusEvent(0x20, false, reg, 2, { value });
}

TEST_F(MCP23017OutputTest, SetsAllPinsAsOutputsThenWritesBothPortsEachFrame) {
    plugDevice(board, BUS1);
    // The address as text is read as a decimal number.
    ASSERT_EQ(start(R"({"deviceID": "32"})", 3), 1) << LogText();
    // Any value but zero turns a pin on, so 1 counts as much as 255: channels 0 and 2 give bits 0
    // and 2, 0x05. Port B is written too, as 0x00, though no channel reaches it.
    std::vector<unsigned char> frame = { 255, 0, 1 };
    EXPECT_EQ(output->SendData(frame.data()), 3);
    EXPECT_EQ(deviceEvents(board, BUS1), (std::vector<DeviceEvent>{ selectEvent(0x20), byteWrite(0x0A, 0x20),
                                                                    byteWrite(0x00, 0x00), byteWrite(0x01, 0x00),
                                                                    byteWrite(0x12, 0x05), byteWrite(0x13, 0x00) }));
}

TEST_F(MCP23017OutputTest, ChannelsEightToFifteenArePortBAndFurtherOnesHaveNoEffect) {
    plugDevice(board, BUS1);
    ASSERT_EQ(start(R"({"deviceID": 32})", 20), 1) << LogText();
    std::vector<unsigned char> frame(20, 9);
    // Channel 1 clears bit 1 of port A: 0xFF becomes 0xFD. Channels 8 and 14 clear bits 0 and 6 of
    // port B, giving 0xBE. Channels 16 to 19 have no pin but still count in the returned 20.
    frame[1] = frame[8] = frame[14] = 0;
    EXPECT_EQ(output->SendData(frame.data()), 20);
    std::vector<DeviceEvent> events = deviceEvents(board, BUS1);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4], byteWrite(0x12, 0xFD));
    EXPECT_EQ(events[5], byteWrite(0x13, 0xBE));
}

TEST_F(MCP23017OutputTest, AddressesOutsideTheChipsEightAreRefusedBeforeTheBusIsOpened) {
    plugDevice(board, BUS1);
    struct Case {
        const char* config;
        const char* message;
    };
    // 40 (0x28) and 31 (0x1F) lie just outside 0x20 to 0x27, and a missing deviceID reads as 0.
    const Case cases[] = {
        { R"({"deviceID": 40})", "Invalid MSCP23017 Address: 28" },
        { R"({"deviceID": 31})", "Invalid MSCP23017 Address: 1F" },
        { R"({})", "Invalid MSCP23017 Address: 0" },
        { R"({"deviceID": "0x20"})",
          R"(co-other.json: the MCP23017 output "deviceID" is "0x20", not a whole number; skipping it)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(start(c.config, 16), 0);
        EXPECT_TRUE(logged(c.message)) << LogText();
    }
    EXPECT_EQ(deviceEvents(board, BUS1), std::vector<DeviceEvent>{});
}

TEST_F(MCP23017OutputTest, ABusThatDoesNotOpenFailsTheOutput) {
    // 39 is 0x27, the highest valid address, so the refusal comes from the bus: no device was
    // plugged in.
    EXPECT_EQ(start(R"({"deviceID": 39})", 16), 0);
    EXPECT_TRUE(logged("Error opening I2C device for MCP23017 output")) << LogText();
}

} // namespace
