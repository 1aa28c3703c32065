#pragma once
// Pixelnet on a USB serial dongle: Lynx (115200 baud, AA start byte) or Open
// (1 Mbaud, six-byte header); every frame carries all 4096 channels, and the
// start byte AA never appears in the data.

#include <string>

#include "channeloutput/ThreadedChannelOutput.h"

constexpr int PIXELNET_CHANNELS = 4096;
constexpr int PIXELNET_HEADER = 6;

class USBPixelnetOutput : public ThreadedChannelOutput {
public:
    USBPixelnetOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBPixelnetOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int RawSendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    enum DongleType { PIXELNET_DONGLE_NONE = 0, PIXELNET_DONGLE_LYNX = 1, PIXELNET_DONGLE_OPEN = 2 };

    std::string deviceName;
    // The header area (the Lynx start byte is its last byte) and the channels.
    unsigned char rawData[PIXELNET_HEADER + PIXELNET_CHANNELS] = {};
    unsigned char* outputData = rawData;
    unsigned char* pixelnetData = rawData + PIXELNET_HEADER;
    int outputPacketSize = 0;
    int fd = -1;
    int dongleType = PIXELNET_DONGLE_NONE;
};
