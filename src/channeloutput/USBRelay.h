#pragma once
// Relay boards on a USB serial port: one bit per relay, eight relays a byte.
// An ICStation board is asked how many relays it has when the output starts.

#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

class USBRelayOutput : public ChannelOutput {
public:
    USBRelayOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBRelayOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    enum RelayType { RELAY_TYPE_NONE = 0, RELAY_TYPE_BIT = 1, RELAY_TYPE_ICSTATION = 2 };

    // Asks an ICStation board for its relay count and starts it.
    void probeICStation();

    std::string deviceName;
    int fd = -1;
    int relayType = RELAY_TYPE_NONE;
    int relayCount = 0;
    // One frame's relay bytes.
    std::vector<unsigned char> relayBytes;
};
