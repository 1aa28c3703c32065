#pragma once
// Renard on a serial port: a sync byte and the first controller's address,
// then the channels in blocks of 100, each after a pad byte. The codes 7D
// (pad), 7E (sync) and 7F (escape) never go out as channel values. Written
// from the frame thread; the baud rate bounds the channels a frame can carry.

#include <memory>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "log.h"

// The channels a frame can carry at a rate; 0 for a rate without an entry.
int RenardMaxChannels(int speed);

class USBRenardOutput : public ChannelOutput {
public:
    USBRenardOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBRenardOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    struct RenardPort {
        // "/dev/" + the device name.
        char filename[1024] = {};
        // The frame on the wire, room for maxChannels channels.
        std::vector<unsigned char> outputData;
        int fd = -1;
        int maxChannels = 0;
        int speed = 0;
        std::string serialParm = "8N1";
        // A frame too large for the rate is refused at every frame: say so now and then.
        LogRateLimit refusals;
    };
    std::unique_ptr<RenardPort> renardPrivData;
};
