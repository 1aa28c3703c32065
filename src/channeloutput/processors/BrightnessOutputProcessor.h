#pragma once
// Scales a block of channels by a brightness percentage along a gamma curve,
// through a table computed once.

#include <array>
#include <cstdint>

#include "channeloutput/processors/OutputProcessor.h"

class BrightnessOutputProcessor : public OutputProcessor {
public:
    explicit BrightnessOutputProcessor(const Json::Value& config);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return BRIGHTNESS; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    bool ChannelsInBuffer() const override { return spanInBuffer(start, count); }

private:
    int start;
    int count;
    int brightness;
    float gamma;
    std::array<uint8_t, 256> table;
};
