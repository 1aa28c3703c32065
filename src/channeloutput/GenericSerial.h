#pragma once
// Channel bytes on a serial port between a fixed header and footer text, for
// controllers with a simple protocol of their own.

#include <string>
#include <vector>

#include "channeloutput/ThreadedChannelOutput.h"

class GenericSerialOutput : public ThreadedChannelOutput {
public:
    GenericSerialOutput(unsigned int startChannel, unsigned int channelCount);
    ~GenericSerialOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int RawSendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    std::string deviceName = "UNKNOWN";
    int fd = -1;
    int speed = 9600;
    int headerSize = 0;
    std::string header;
    int footerSize = 0;
    std::string footer;
    int packetSize = 0;
    // Header, channels, footer.
    std::vector<unsigned char> data;
};
