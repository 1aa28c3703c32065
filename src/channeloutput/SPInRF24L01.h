#pragma once
// An nRF24L01 2.4 GHz radio link on SPI: checks the radio settings and cuts
// each frame into the 30-byte packets the link carries, logging each one.
// The radio itself is not driven.

#include <memory>

#include "channeloutput/ChannelOutput.h"

class SPInRF24L01Output : public ChannelOutput {
public:
    SPInRF24L01Output(unsigned int startChannel, unsigned int channelCount);
    ~SPInRF24L01Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    struct RadioSettings {
        // Data-rate code: 0 = 250 kbit/s, 1 = 1 Mbit/s, 7 = 2 Mbit/s.
        int speed;
        // RF channel 0-125: the carrier is 2400 + channel MHz.
        int channel;
    };
    std::unique_ptr<RadioSettings> radioSettings;
};
