#pragma once
// Holds the last non-zero value of each channel in a block: a channel that
// drops to zero keeps showing what it had.

#include <memory>

#include "channeloutput/processors/OutputProcessor.h"

class HoldValueOutputProcessor : public OutputProcessor {
public:
    explicit HoldValueOutputProcessor(const Json::Value& config);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return HOLD_VALUE; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    bool ChannelsInBuffer() const override { return spanInBuffer(start, count); }

private:
    int start;
    int count;
    // One per channel, touched only by ProcessData on the output thread.
    std::unique_ptr<unsigned char[]> heldValues;
};
