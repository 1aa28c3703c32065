#pragma once
// The 16 outputs of an MCP23017 port expander on I2C bus 1, one channel each.

#include <memory>

#include "channeloutput/ChannelOutput.h"

class I2CUtils;

class MCP23017Output : public ChannelOutput {
public:
    MCP23017Output(unsigned int startChannel, unsigned int channelCount);
    ~MCP23017Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    std::unique_ptr<I2CUtils> i2c;
    int deviceID = 0;
};
