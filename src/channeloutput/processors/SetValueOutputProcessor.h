/*
 * Declares a processor that holds a block of channels at one configured value, whatever the buffer
 * held before.
 */
#pragma once
// Fixes a block of channels at one value.

#include "channeloutput/processors/OutputProcessor.h"

class SetValueOutputProcessor : public OutputProcessor {
public:
    explicit SetValueOutputProcessor(const Json::Value& config);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return SET_VALUE; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    bool ChannelsInBuffer() const override { return spanInBuffer(start, count); }

private:
    // 0-based; -1 when the configured start is below 1.
    int start;
    int count;
    int value;
};
