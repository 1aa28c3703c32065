#pragma once
// Reorders the three colours of every pixel in a block of RGB pixels.

#include "channeloutput/processors/OutputProcessor.h"

class ColorOrderOutputProcessor : public OutputProcessor {
public:
    explicit ColorOrderOutputProcessor(const Json::Value& config);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return COLOR_ORDER; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    bool ChannelsInBuffer() const override { return count >= 0 && spanInBuffer(start, int64_t(count) * 3); }

private:
    int start;
    // Pixels of 3 channels.
    int count;
    // The new order of the colours 1, 2, 3 as digits: 132, 213, 231, 312 or 321.
    int colorOrder;
};
