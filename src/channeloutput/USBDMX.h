#pragma once
// DMX on a USB serial dongle: the "DMX-Pro" message framing, or a plain
// "DMX-Open" serial cable that the output drives itself, break and all. The
// last frame is repeated every 250 ms so receivers keep their levels while
// the show pauses.

#include <string>

#include "channeloutput/ThreadedChannelOutput.h"

// A DMX universe: the start code and 512 slots.
constexpr int USBDMX_MAX_CHANNELS = 512;

// Puts one frame on a port, for an open dongle (`breakFirst`) after a 200 µs
// break and the 20 µs mark after it; false when it did not go out whole.
bool SendDMXFrame(int fd, bool breakFirst, const unsigned char* frame, int length, const std::string& path);

class USBDMXOutput : public ThreadedChannelOutput {
public:
    USBDMXOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBDMXOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int RawSendData(unsigned char* channelData) override;
    void WaitTimedOut() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    enum DongleType { DMX_DONGLE_NONE = 0, DMX_DONGLE_PRO = 1, DMX_DONGLE_OPEN = 2 };

    void sendFrame();

    int dongleType = DMX_DONGLE_NONE;
    std::string deviceName = "UNKNOWN";
    int fd = -1;
    // The start code and 512 slots, with the Pro message's 5-byte head and end byte.
    unsigned char outputData[USBDMX_MAX_CHANNELS + 7] = {};
    int dataOffset = 1;
    int outputPacketSize = 0;
};
