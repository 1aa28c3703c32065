#pragma once
// A chain of 74HC595 shift registers on three GPIO pins: one channel a bit,
// shifted out by the output's own thread.

#include "channeloutput/ThreadedChannelOutput.h"

class PinCapabilities;

class GPIO595Output : public ThreadedChannelOutput {
public:
    GPIO595Output(unsigned int startChannel, unsigned int channelCount);
    ~GPIO595Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int RawSendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    const PinCapabilities* clockPin = nullptr;
    const PinCapabilities* dataPin = nullptr;
    const PinCapabilities* latchPin = nullptr;
};
