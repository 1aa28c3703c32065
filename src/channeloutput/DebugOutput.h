#pragma once
// The debug output: a sink that shows every frame of its block of channels
// in the log instead of driving hardware.

#include "channeloutput/ChannelOutput.h"

class DebugOutput : public ChannelOutput {
public:
    DebugOutput(unsigned int startChannel, unsigned int channelCount);
    ~DebugOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
};
