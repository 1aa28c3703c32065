#pragma once
// Expands a block of RGB pixels into RGBW pixels in place, taking white out
// of the colours by one of two algorithms.

#include "channeloutput/processors/OutputProcessor.h"

class ThreeToFourOutputProcessor : public OutputProcessor {
public:
    explicit ThreeToFourOutputProcessor(const Json::Value& config);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return THREE_TO_FOUR; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    // The output is four channels a pixel: the block grows by a third.
    bool ChannelsInBuffer() const override { return count >= 0 && spanInBuffer(start, int64_t(count) * 4); }

private:
    int start;
    // Pixels.
    int count;
    // 4123 puts white first; anything else last.
    int colorOrder;
    // 1: white only for pure greys; 2: white from the colours' common part.
    int algorithm;
};
