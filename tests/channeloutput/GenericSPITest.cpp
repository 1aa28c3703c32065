// Tests of the generic SPI output, loaded from its plug-in library, on a
// simulated spidev: what each frame transfers, the clock it asks for and
// the devices it takes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/DeviceRecords.h"
#include "support/PluginOutputTest.h"

namespace {

const std::string CHIP_SELECT_1 = "/dev/spidev0.1";

class GenericSPITest : public PluginOutputTest {
protected:
    void SetUp() override {
        PluginOutputTest::SetUp();
        plugDevice(board, "/dev/spidev0.0");
        plugDevice(board, CHIP_SELECT_1);
    }

    // The transfers of `device` once there are `count` of them (or after a
    // generous time).
    std::vector<DeviceEvent> waitForTransfers(const std::string& device, size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<DeviceEvent> seen = deviceEvents(board, device);
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = deviceEvents(board, device);
        }
        return seen;
    }

    SimulatedBoard board;
};

// Each frame is one transfer of exactly the output's channels, taken as they
// were when handed over: the buffer may change while the thread sends.
TEST_F(GenericSPITest, EachFrameIsOneTransferOfTheChannelsHandedOver) {
    ASSERT_EQ(start("GenericSPI", R"({"device": "spidev0.1", "speed": "1000", "startChannel": 3, "channelCount": 5})"),
              1)
        << LogText();
    std::vector<uint8_t> buffer = { 9, 9, 1, 2, 3, 4, 5, 9 };
    output->SendData(buffer.data() + 2);
    // The next frame is composed in the same buffer at once.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(waitForTransfers(CHIP_SELECT_1, 1), (std::vector<DeviceEvent>{ spiEvent(1000000, { 1, 2, 3, 4, 5 }) }));
    output->SendData(buffer.data() + 2);
    EXPECT_EQ(waitForTransfers(CHIP_SELECT_1, 2).back(), spiEvent(1000000, { 0xEE, 0xEE, 0xEE, 0xEE, 0xEE }));

    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 2, 6 } }));
}

// The clock is "speed" kHz held between 1500 Hz and 48 MHz; without a
// "speed" the device keeps its own (0).
TEST_F(GenericSPITest, ClockIsHeldToTheControllersRange) {
    const std::pair<const char*, uint32_t> cases[] = {
        { R"("speed": "0",)", 1500 },         { R"("speed": 1,)", 1500 },         { R"("speed": 2,)", 2000 },
        { R"("speed": "48000",)", 48000000 }, { R"("speed": 48001,)", 48000000 }, { R"("speed": 3000000,)", 48000000 },
        { "", 0 },
    };
    size_t transfers = 0;
    for (const auto& [speed, hz] : cases) {
        SCOPED_TRACE(speed);
        ASSERT_EQ(start("GenericSPI", std::string(R"({"device": "spidev0.0", )") + speed + R"( "channelCount": 1})"), 1)
            << LogText();
        uint8_t channel = 7;
        output->SendData(&channel);
        std::vector<DeviceEvent> seen = waitForTransfers("/dev/spidev0.0", ++transfers);
        ASSERT_EQ(seen.size(), transfers);
        EXPECT_EQ(seen.back(), spiEvent(hz, { 7 }));
    }
}

// Only the two chip selects of bus 0 are outputs; a device that does not
// open fails the output too.
TEST_F(GenericSPITest, OtherDevicesAreRefused) {
    for (const char* device : { "spidev0.2", "spidev1.0", "/dev/spidev0.0", "spidev0.0 ", "", "0" }) {
        SCOPED_TRACE(device);
        EXPECT_EQ(start("GenericSPI", std::string(R"({"channelCount": 4, "device": ")") + device + "\"}"), 0);
        EXPECT_EQ(LogMessages().back(), "Invalid Config for SPI.  Invalid port.");
    }
    EXPECT_EQ(start("GenericSPI", R"({"channelCount": 4, "device": "spidev0.0", "speed": "fast"})"), 0);

    std::filesystem::remove(board.path(CHIP_SELECT_1));
    EXPECT_EQ(start("GenericSPI", R"({"channelCount": 4, "device": "spidev0.1"})"), 0);
    EXPECT_EQ(LogMessages().back(), "Unable to open SPI device");
}

} // namespace
