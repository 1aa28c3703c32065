/*
 * Runs full-duplex transfers on one chip select through the kernel's spidev node. The constructor
 * opens the node and offers mode, word size and clock once; xfer then repeats clock and word size
 * in each record. A failed open leaves -1, and xfer then answers -1.
 */
#include "util/SPIUtils.h"

#include <linux/spi/spidev.h>

#include <string>

#include "util/DeviceIO.h"

SPIUtils::SPIUtils(int chipSelect, int clock) : channel(chipSelect), speed(uint32_t(clock)) {
    file = DeviceIO::open("/dev/spidev0." + std::to_string(channel));
    if (file < 0) {
        file = -1;
        return;
    }
    // A controller that refuses a setting still transfers at its own; the
    // transfer record below names what each transfer wants.
    uint8_t mode = SPI_MODE_0;
    uint8_t bitsPerWord = uint8_t(bits);
    DeviceIO::ioctl(file, SPI_IOC_WR_MODE, &mode);
    DeviceIO::ioctl(file, SPI_IOC_WR_BITS_PER_WORD, &bitsPerWord);
    DeviceIO::ioctl(file, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
}

SPIUtils::~SPIUtils() {
    if (file != -1)
        DeviceIO::close(file);
}

int SPIUtils::xfer(uint8_t* transmit, uint8_t* receive, int length) {
    if (file == -1 || length < 0)
        return -1;
    // Zeroing covers the fields not set below, which would otherwise reach the kernel with random
    // contents.
    spi_ioc_transfer transfer = {};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(transmit);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(receive ? receive : transmit);
    transfer.len = uint32_t(length);
    transfer.speed_hz = speed;
    transfer.delay_usecs = 0;
    transfer.bits_per_word = uint8_t(bits);
    transfer.cs_change = 0;
    int result = DeviceIO::ioctl(file, SPI_IOC_MESSAGE(1), &transfer);
    return result < 0 ? -1 : result;
}
