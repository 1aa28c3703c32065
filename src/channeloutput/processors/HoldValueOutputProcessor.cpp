// The hold-value processor.

#include "channeloutput/processors/HoldValueOutputProcessor.h"

#include <json/json.h>

#include "log.h"

// Replaces zeros in a block of channels with the last non-zero value each channel had, changing
// the buffer in place. The held values start zeroed, so a channel that has had no value yet stays
// at 0.
HoldValueOutputProcessor::HoldValueOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    start = config["start"].asInt();
    count = config["count"].asInt();
    LogInfo(LOG_CHANNELOUT, "Hold Channel Values:   %d-%lld\n", start, static_cast<long long>(start) + count - 1);
    start = start > 0 ? start - 1 : -1;
    // A block outside the buffer is refused before it is used; it gets no memory.
    if (ChannelsInBuffer())
        heldValues = std::make_unique<unsigned char[]>(count);
}

void HoldValueOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* channel = channelData + start;
    for (int i = 0; i < count; ++i) {
        // Values 0, 80, 0, 50 over four calls come out as 0, 80, 80, 50.
        if (channel[i])
            heldValues[i] = channel[i];
        else
            channel[i] = heldValues[i];
    }
}

void HoldValueOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(start, start + count - 1);
}
