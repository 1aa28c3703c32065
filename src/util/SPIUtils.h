#pragma once
// One chip select of SPI bus 0 in mode 0 at 8 bits per word, for the outputs
// that clock data into a chip or a pixel string.

#include <cstdint>

class SPIUtils {
public:
    // Opens and sets up "/dev/spidev0.<channel>" at `speed` Hz.
    SPIUtils(int channel, int speed);
    ~SPIUtils();
    SPIUtils(const SPIUtils&) = delete;
    SPIUtils& operator=(const SPIUtils&) = delete;

    bool isOk() const { return file != -1; }

    // One full-duplex transfer of `length` bytes; with no `receive` buffer
    // the received bytes replace the sent ones in `transmit`. The bytes
    // transferred, or -1.
    int xfer(uint8_t* transmit, uint8_t* receive, int length);

private:
    int file = -1;
    int channel;
    uint32_t speed;
    uint32_t bits = 8;
};
