#pragma once
// Chips that take raw data on SPI (pixel strings of the SPI kind): the
// output's channel bytes go out unchanged, one transfer per frame.

#include <memory>

#include "channeloutput/ThreadedChannelOutput.h"

class SPIUtils;

class GenericSPIOutput : public ThreadedChannelOutput {
public:
    GenericSPIOutput(unsigned int startChannel, unsigned int channelCount);
    ~GenericSPIOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

private:
    std::unique_ptr<SPIUtils> spi;
    // Chip select N of "/dev/spidev0.N"; -1 for none.
    int port = -1;
    // Clock in Hz; 0 leaves the device's own.
    int speed = 0;
};
