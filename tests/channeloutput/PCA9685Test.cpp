// The PCA9685 output on the simulated board's I2C bus: the frequency set-up,
// the pulse width of each data type and zero rule, writes of changed ports
// only, and the entries it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/PCA9685.h"
#include "common.h"
#include "support/DeviceRecords.h"
#include "support/TestFiles.h"

namespace {

const std::string BUS1 = "/dev/i2c-1";
constexpr uint8_t ADDRESS = 0x40;

// An entry whose 16 ports all have `port`'s settings.
std::string entryWith(const std::string& port, const std::string& more = R"("frequency": 50)") {
    std::string ports;
    for (int n = 0; n < PCA9685Output::PORT_COUNT; n++)
        ports += (n ? ", " : "") + port;
    return R"({"deviceID": 64, )" + more + R"(, "ports": [)" + ports + "]}";
}

DeviceEvent pulseWrite(int port, int pulse) {
    return smbusEvent(ADDRESS, false, uint8_t(0x06 + 4 * port), 8,
                      { 0, 0, uint8_t(pulse & 0xFF), uint8_t(pulse >> 8) });
}

class PCA9685OutputTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        plugDevice(board, BUS1);
    }
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        LoggedTest::TearDown();
    }

    int start(const std::string& config, unsigned channelCount) {
        output = std::make_unique<PCA9685Output>(0, channelCount);
        return output->Init(LoadJsonFromString(config));
    }
    // The bus's records since the last call.
    std::vector<DeviceEvent> newEvents() {
        std::vector<DeviceEvent> all = deviceEvents(board, BUS1);
        std::vector<DeviceEvent> fresh(all.begin() + std::min(seen, all.size()), all.end());
        seen = all.size();
        return fresh;
    }
    int send(std::vector<unsigned char> frame) {
        // Exactly the output's channels, so a read past them is caught.
        channels = std::make_unique<unsigned char[]>(frame.size());
        std::copy(frame.begin(), frame.end(), channels.get());
        return output->SendData(channels.get());
    }
    bool logged(const std::string& message) const {
        std::vector<std::string> lines = LogMessages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    SimulatedBoard board;
    std::unique_ptr<PCA9685Output> output;
    std::unique_ptr<unsigned char[]> channels;
    size_t seen = 0;
};

TEST_F(PCA9685OutputTest, TheFrequencyIsSetWhileTheOscillatorSleepsThenTheChipRestarts) {
    struct Case {
        int frequency;
        uint8_t prescale;
    };
    // 6103.5 / 5000 rounds to 1, below the register's lowest value.
    const Case cases[] = { { 50, 122 }, { 2000, 3 }, { 5000, 3 }, { 24, 254 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        // MODE1 reads 0xFF: each write keeps exactly the bits it should.
        setDeviceAnswers(board, BUS1, { 0xFF });
        ASSERT_EQ(start(entryWith("{}", R"("frequency": )" + std::to_string(c.frequency)), 16), 1) << LogText();
        EXPECT_EQ(newEvents(), (std::vector<DeviceEvent>{
                                   selectEvent(ADDRESS),
                                   smbusEvent(ADDRESS, true, 0x00, 2, { 0xFF }),
                                   smbusEvent(ADDRESS, false, 0x00, 2, { 0x7F }),
                                   smbusEvent(ADDRESS, false, 0xFE, 2, { c.prescale }),
                                   smbusEvent(ADDRESS, false, 0x00, 2, { 0xFF }),
                                   smbusEvent(ADDRESS, false, 0x00, 2, { 0xEF }),
                                   smbusEvent(ADDRESS, true, 0x00, 2, { 0x00 }),
                                   smbusEvent(ADDRESS, true, 0xFE, 2, { 0x00 }),
                               }));
        output->Close();
    }
}

TEST_F(PCA9685OutputTest, EachDataTypeAndZeroRuleGivesItsPulseWidth) {
    struct Case {
        int dataType;
        int zeroBehavior;
        std::vector<unsigned char> channels;
        std::optional<int> pulse;  // none: nothing written
    };
    const Case cases[] = {
        // A value of 0 under each zero rule.
        { 0, 0, { 0 }, std::nullopt },
        { 0, 1, { 0 }, 1000 },
        { 0, 2, { 0 }, 1500 },
        { 0, 3, { 0 }, 0 },
        { 0, 7, { 0 }, 1000 },
        // Channel x 256 each side of the centre.
        { 0, 0, { 1 }, 1003 },
        { 0, 0, { 128 }, 1500 },
        { 0, 0, { 255 }, 1996 },
        // Reversed: 255 is near the minimum, and 0 the maximum when 0 is a value.
        { 1, 0, { 255 }, 1003 },
        { 1, 0, { 0 }, std::nullopt },
        { 1, 1, { 0 }, 2000 },
        // Low byte first; full scale reaches the maximum.
        { 2, 0, { 0xFF, 0xFF }, 2000 },
        { 2, 0, { 0x01, 0x80 }, 1500 },
        { 2, 0, { 0xFE, 0x7F }, 1499 },
        { 2, 0, { 0xFF, 0x7F }, 1500 },
        { 5, 0, { 0xFF, 0xFF }, 2000 },
        // Reversed to 0 takes the zero rule even when 0 is a value.
        { 3, 2, { 0xFF, 0xFF }, 1500 },
        { 3, 1, { 0xFF, 0xFF }, 1000 },
        { 3, 0, { 0x00, 0x00 }, std::nullopt },
        { 3, 0, { 0x00, 0x01 }, 1996 },
        // The raw value: never reversed, and below the centre.
        { 4, 0, { 255 }, 1003 },
        { 4, 1, { 0 }, 1000 },
        // Any other type reads like type 0.
        { 9, 0, { 255 }, 1996 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dataType " + std::to_string(c.dataType) + " zeroBehavior " + std::to_string(c.zeroBehavior) +
                     " channels " + std::to_string(c.channels[0]) + "," +
                     std::to_string(c.channels.size() > 1 ? c.channels[1] : -1));
        std::string port = R"({"min": 1000, "max": 2000, "center": 1500, "dataType": )" +
                           std::to_string(c.dataType) + R"(, "zeroBehavior": )" + std::to_string(c.zeroBehavior) + "}";
        ASSERT_EQ(start(entryWith(port), unsigned(c.channels.size())), 1) << LogText();
        newEvents();
        EXPECT_EQ(send(c.channels), int(c.channels.size()));
        std::vector<DeviceEvent> expected;
        if (c.pulse)
            expected.push_back(pulseWrite(0, *c.pulse));
        EXPECT_EQ(newEvents(), expected);
        output->Close();
    }
}

TEST_F(PCA9685OutputTest, MicrosecondLimitsBecomeCountsOfThePWMPeriod) {
    // At 50 Hz a count is 1000000 / (50 x 4095) us: 1000 us is 204 counts.
    ASSERT_EQ(start(R"({"deviceID": 64, "frequency": 50, "asUsec": 1, "ports": [
        {"min": 1000, "max": 2000, "zeroBehavior": 1},
        {"min": 1000, "max": 2000, "zeroBehavior": 2},
        {"min": 1000, "max": 2000, "dataType": 2}]})",
                    4),
              1)
        << LogText();
    newEvents();
    // The centre, 1500 us, was worked out before the conversion.
    send({ 0, 0, 0xFF, 0xFF });
    EXPECT_EQ(newEvents(), (std::vector<DeviceEvent>{ pulseWrite(0, 204), pulseWrite(1, 307), pulseWrite(2, 409) }));
}

TEST_F(PCA9685OutputTest, OnlyPortsWhosePulseChangedAreWritten) {
    ASSERT_EQ(start(entryWith(R"({"min": 100, "max": 300, "zeroBehavior": 1})"), 16), 1) << LogText();
    newEvents();
    std::vector<unsigned char> frame(16, 0);
    send(frame);
    std::vector<DeviceEvent> everyPort;
    for (int n = 0; n < 16; n++)
        everyPort.push_back(pulseWrite(n, 100));
    EXPECT_EQ(newEvents(), everyPort);

    send(frame);
    EXPECT_EQ(newEvents(), std::vector<DeviceEvent>{});
    frame[5] = 255;
    send(frame);
    EXPECT_EQ(newEvents(), std::vector<DeviceEvent>{ pulseWrite(5, 299) });
    send(frame);
    EXPECT_EQ(newEvents(), std::vector<DeviceEvent>{});
}

TEST_F(PCA9685OutputTest, PortsTakeWholeChannelBlocksAndStopWhereTheOutputsChannelsEnd) {
    // Two channels a port: the second port would need channels 2 and 3 of three.
    ASSERT_EQ(start(entryWith(R"({"min": 0, "max": 4000, "dataType": 2})"), 3), 1) << LogText();
    newEvents();
    EXPECT_EQ(send({ 0xFF, 0xFF, 0xFF }), 3);
    EXPECT_EQ(newEvents(), std::vector<DeviceEvent>{ pulseWrite(0, 4000) });

    // No channels: nothing is read or written.
    ASSERT_EQ(start(entryWith("{}"), 0), 1) << LogText();
    newEvents();
    EXPECT_EQ(output->SendData(nullptr), 0);
    EXPECT_EQ(newEvents(), std::vector<DeviceEvent>{});
}

TEST_F(PCA9685OutputTest, EntriesThatCannotWorkAreRefusedBeforeAnyDeviceIsOpened) {
    // A file the device names would reach if they were taken as paths.
    board.write("/etc/mem", "");
    struct Case {
        std::string config;
        const char* message;
    };
    const Case cases[] = {
        { entryWith("{}", R"("frequency": 0)"), "PCA9685 frequency 0 Hz refused: the chip runs at 24 Hz or more" },
        { R"({"deviceID": 64, "ports": []})", "PCA9685 frequency 0 Hz refused: the chip runs at 24 Hz or more" },
        { entryWith("{}", R"("frequency": 23)"), "PCA9685 frequency 23 Hz refused: the chip runs at 24 Hz or more" },
        { entryWith("{}", R"("frequency": 50, "device": "../etc/mem")"),
          R"(PCA9685 device "../etc/mem" is not a device name under /dev)" },
        { entryWith("{}", R"("frequency": 50, "device": "..")"),
          R"(PCA9685 device ".." is not a device name under /dev)" },
        { entryWith("{}", R"("frequency": 50, "device": "i2c-1/x")"),
          R"(PCA9685 device "i2c-1/x" is not a device name under /dev)" },
        { R"({"deviceID": 64, "frequency": 50})", R"(PCA9685 output without "ports")" },
        { entryWith(R"({"min": "low"})"),
          R"(co-other.json: PCA9685 port 0 "min" is "low", not a whole number; skipping it)" },
        { entryWith(R"({"max": 70000})"),
          R"(co-other.json: PCA9685 port 0 "max" is 70000, outside 0 to 65534; skipping it)" },
        { entryWith(R"({"max": 30000})", R"("frequency": 1000, "asUsec": 1)"),
          "PCA9685 port 0: 30000 us at 1000 Hz does not fit a pulse width" },
        { entryWith("{}", R"("frequency": 50, "deviceID": 128)"),
          R"(co-other.json: the PCA9685 output "deviceID" is 128, outside 0 to 127; skipping it)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(start(c.config, 16), 0);
        EXPECT_TRUE(logged(c.message)) << LogText();
    }
    EXPECT_EQ(deviceEvents(board, BUS1), std::vector<DeviceEvent>{});
    EXPECT_EQ(board.read("/etc/mem"), "");
}

TEST_F(PCA9685OutputTest, TheNamedBusIsUsedAndOneThatDoesNotOpenFailsTheOutput) {
    plugDevice(board, "/dev/i2c-2");
    ASSERT_EQ(start(entryWith("{}", R"("frequency": 50, "device": "i2c-2")"), 16), 1) << LogText();
    EXPECT_EQ(deviceEvents(board, "/dev/i2c-2").front(), selectEvent(ADDRESS));
    EXPECT_EQ(start(entryWith("{}", R"("frequency": 50, "device": "i2c-7")"), 16), 0);
    EXPECT_TRUE(logged("Error opening I2C device /dev/i2c-7 for PCA9685 output")) << LogText();
    EXPECT_EQ(deviceEvents(board, BUS1), std::vector<DeviceEvent>{});
}

} // namespace
