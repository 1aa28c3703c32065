/*
 * Checks an SPI wrapper against a simulated spidev file that hands out prepared answer bytes and
 * logs each transfer with its speed. The cases cover full-duplex transfers with and without a
 * receive buffer, a device that is absent, a refused transfer, and one larger than the driver's
 * buffer. Each test builds its own board and must plug the device in before constructing the
 * wrapper, which opens it at once.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support/DeviceRecords.h"
#include "util/SPIUtils.h"

namespace {
const std::string CHIP_SELECT_1 = "/dev/spidev0.1";
}

TEST(SPIUtilsTest, TransferSendsTheBufferAndFillsTheReceiveBuffer) {
    SimulatedBoard board;
    plugDevice(board, CHIP_SELECT_1);
    // Five bytes for two transfers of three: the second gets 0xB1 and 0xB2, and its last byte
    // reads as 0.
    setDeviceAnswers(board, CHIP_SELECT_1, { 0xA1, 0xA2, 0xA3, 0xB1, 0xB2 });
    SPIUtils spi(1, 8000000);
    ASSERT_TRUE(spi.isOk());

    uint8_t sent[3] = { 1, 2, 3 };
    uint8_t received[3] = {};
    EXPECT_EQ(spi.xfer(sent, received, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(received, received + 3), (std::vector<uint8_t>{ 0xA1, 0xA2, 0xA3 }));
    EXPECT_EQ(std::vector<uint8_t>(sent, sent + 3), (std::vector<uint8_t>{ 1, 2, 3 }));

    // Without a receive buffer the answer replaces what was sent; the device
    // ran out of answer bytes after two.
    uint8_t both[3] = { 4, 5, 6 };
    EXPECT_EQ(spi.xfer(both, nullptr, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(both, both + 3), (std::vector<uint8_t>{ 0xB1, 0xB2, 0 }));

    std::vector<DeviceEvent> expected = { spiEvent(8000000, { 1, 2, 3 }), spiEvent(8000000, { 4, 5, 6 }) };
    EXPECT_EQ(deviceEvents(board, CHIP_SELECT_1), expected);
}

TEST(SPIUtilsTest, MissingDeviceLeavesTransfersUndone) {
    SimulatedBoard board;
    SPIUtils spi(0, 1000000);
    EXPECT_FALSE(spi.isOk());
    uint8_t sent[2] = { 7, 8 };
    uint8_t received[2] = { 9, 9 };
    // An errno no system call produces; if it survives, the transfer gave up before a call could
    // fail.
    errno = 12345;
    EXPECT_EQ(spi.xfer(sent, received, 2), -1);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(sent[0], 7);
    EXPECT_EQ(received[0], 9);
}

TEST(SPIUtilsTest, RefusedTransferGivesMinusOne) {
    SimulatedBoard board;
    plugDevice(board, CHIP_SELECT_1);
    SPIUtils spi(1, 1000000);
    ASSERT_TRUE(spi.isOk());
    // Just one operation fails. The refused transfer leaves no event, and the same object can be
    // used again right after it.
    failDeviceOperations(board, CHIP_SELECT_1);
    uint8_t sent[2] = { 7, 8 };
    EXPECT_EQ(spi.xfer(sent, nullptr, 2), -1);
    EXPECT_TRUE(deviceEvents(board, CHIP_SELECT_1).empty());
    EXPECT_EQ(spi.xfer(sent, nullptr, 2), 2);
}

// A board's spidev takes 4096 bytes a transfer unless its buffer size was
// raised; a longer transfer reads back as one event however it is stored.
TEST(SPIUtilsTest, TransfersAboveTheBufferSizeNeedItRaised) {
    SimulatedBoard board;
    plugDevice(board, CHIP_SELECT_1);
    SPIUtils spi(1, 8000000);
    ASSERT_TRUE(spi.isOk());
    // Longer than three records and not a multiple of the record size, so the last record is only
    // partly filled.
    std::vector<uint8_t> sent(3 * DeviceRecord::DATA_SIZE + 7);
    // The pattern repeats only after 256 bytes, because 7 and 256 share no factor; byte 37, for
    // instance, is 259 cut to 3.
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = uint8_t(i * 7);
    std::vector<uint8_t> received(sent.size(), 0xEE);

    EXPECT_EQ(spi.xfer(sent.data(), received.data(), int(sent.size())), -1);
    EXPECT_TRUE(deviceEvents(board, CHIP_SELECT_1).empty());

    // The wrapper is not reopened: the raised limit applies to the next transfer on the descriptor
    // it already holds.
    setSPIBufferSize(board, 32774);
    std::vector<uint8_t> answers = { 1, 2, 3 };
    setDeviceAnswers(board, CHIP_SELECT_1, answers);
    ASSERT_EQ(spi.xfer(sent.data(), received.data(), int(sent.size())), int(sent.size()));
    // Past the three prepared bytes the device answers zeros, which also have to overwrite the
    // 0xEE filler.
    answers.resize(sent.size(), 0);
    EXPECT_EQ(received, answers);
    // A short transfer after the long one shows that the records of the two are not merged into
    // one event.
    uint8_t small[2] = { 9, 8 };
    EXPECT_EQ(spi.xfer(small, nullptr, 2), 2);
    std::vector<DeviceEvent> expected = { spiEvent(8000000, sent), spiEvent(8000000, { 9, 8 }) };
    EXPECT_EQ(deviceEvents(board, CHIP_SELECT_1), expected);
}
