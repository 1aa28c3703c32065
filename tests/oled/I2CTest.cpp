// The OLED's I2C device functions on a simulated bus.

#include <gtest/gtest.h>

#include "oled/I2C.h"
#include "support/DeviceRecords.h"

namespace {

const std::string BUS = "/dev/i2c-2";

class I2CTest : public ::testing::Test {
protected:
    // The fd and address live in the global I2C_DEV_2, so a descriptor left open by one test would
    // reach the next. The check on fd skips the close when no device was opened.
    void TearDown() override {
        if (I2C_DEV_2.fd > 0)
            Close_device(I2C_DEV_2.fd);
        I2C_DEV_2 = {};
    }
    SimulatedBoard board;
};

} // namespace

TEST_F(I2CTest, OpeningSelectsTheSlaveAndWritesAreSingleTransfers) {
    plugDevice(board, BUS);
    ASSERT_EQ(init_i2c_dev2(BUS, 0x3C), 0);
    EXPECT_EQ(I2C_DEV_2.path, BUS);
    EXPECT_EQ(I2C_DEV_2.address, 0x3C);
    EXPECT_GT(I2C_DEV_2.fd, 0);
    // i2c_multiple_writes takes no register argument: 0x40 is simply the first of the four bytes,
    // and the returned 4 counts it.
    const uint8_t bytes[] = { 0x40, 1, 2, 3 };
    EXPECT_EQ(i2c_write(I2C_DEV_2.fd, 0xAE), 1);
    EXPECT_EQ(i2c_write_register(I2C_DEV_2.fd, 0x00, 0xAF), 2);
    EXPECT_EQ(i2c_multiple_writes(I2C_DEV_2.fd, 4, bytes), 4);
    auto write = [](std::vector<uint8_t> data) {
        return DeviceEvent{ DeviceOperation::Write, 0x3C, false, 0, 0, 0, 0, std::move(data) };
    };
    // The whole event list is compared, so a second select, or a register number sent apart from
    // its value, fails here.
    EXPECT_EQ(deviceEvents(board, BUS),
              (std::vector<DeviceEvent>{ selectEvent(0x3C), write({ 0xAE }), write({ 0x00, 0xAF }),
                                         write({ 0x40, 1, 2, 3 }) }));
}

TEST_F(I2CTest, ReadsAnswerFromTheDevice) {
    plugDevice(board, BUS);
    setDeviceAnswers(board, BUS, { 0x12, 0x34, 0x56 });
    ASSERT_EQ(init_i2c_dev2(BUS, 0x3C), 0);
    uint8_t value = 0;
    // The set answers are used up in order across calls: 0x12 goes to this read, 0x34 and 0x56 to
    // the next.
    EXPECT_EQ(i2c_read_register(I2C_DEV_2.fd, 0x05, value), 1);
    EXPECT_EQ(value, 0x12);
    uint8_t buffer[2] = {};
    EXPECT_EQ(i2c_read_registers(I2C_DEV_2.fd, 2, 0x06, buffer), 2);
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[1], 0x56);
    EXPECT_EQ(i2c_read(I2C_DEV_2.fd, value), 1);
}

TEST_F(I2CTest, FailuresGiveMinusOneWithTheirMessage) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_i2c_dev2("/dev/i2c-9", 0x3C), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("I2C: Failed to open device |: "), std::string::npos);

    plugDevice(board, BUS);
    // One failure is enough: opening still succeeds and selecting the slave takes it.
    failDeviceOperations(board, BUS, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_i2c_dev2(BUS, 0x3C), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("I2C: Failed to connect to slave device |: "),
              std::string::npos);
    // The descriptor stays open for the caller to close.
    EXPECT_GT(I2C_DEV_2.fd, 0);

    uint8_t value = 0;
    const uint8_t bytes[] = { 1, 2 };
    // One failure for each of the next four calls. The register read spends its own on sending the
    // register number, hence the write message.
    failDeviceOperations(board, BUS, 4);
    EXPECT_EQ(i2c_write(I2C_DEV_2.fd, 1), -1);
    EXPECT_EQ(i2c_write_register(I2C_DEV_2.fd, 1, 2), -1);
    EXPECT_EQ(i2c_multiple_writes(I2C_DEV_2.fd, 2, bytes), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(i2c_read_register(I2C_DEV_2.fd, 1, value), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("I2C: Failed to write |"), std::string::npos);
    // A negative count gives -1 as well.
    EXPECT_EQ(i2c_multiple_writes(I2C_DEV_2.fd, -1, bytes), -1);
}
