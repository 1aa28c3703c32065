#pragma once
// One channel on one GPIO pin: switched on and off, or dimmed by the pin's
// hardware PWM, optionally inverted.

#include "channeloutput/ChannelOutput.h"

class PinCapabilities;

class GPIOOutput : public ChannelOutput {
public:
    GPIOOutput(unsigned int startChannel, unsigned int channelCount);
    ~GPIOOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    const PinCapabilities* pin = nullptr;
    int invertOutput = 0;
    int pwm = 0;
};
