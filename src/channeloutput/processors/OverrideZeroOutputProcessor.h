#pragma once
// Replaces every zero in a block of channels by a fixed value.

#include <cstdint>

#include "channeloutput/processors/OutputProcessor.h"

class OverrideZeroOutputProcessor : public OutputProcessor {
public:
    explicit OverrideZeroOutputProcessor(const Json::Value& config);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return OVERRIDE_ZERO; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    bool ChannelsInBuffer() const override { return spanInBuffer(start, count); }

private:
    int start;
    int count;
    uint8_t value;
};
