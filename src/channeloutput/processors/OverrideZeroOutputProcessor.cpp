// The override-zero processor.

#include "channeloutput/processors/OverrideZeroOutputProcessor.h"

#include <json/json.h>

#include "log.h"

// Fills gaps in a block of channels: the constructor reads a 1-based start and keeps it 0-based,
// and ProcessData then writes the value over channels that hold zero, leaving the others as they
// are.
OverrideZeroOutputProcessor::OverrideZeroOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    start = config["start"].asInt();
    count = config["count"].asInt();
    value = static_cast<uint8_t>(config["value"].asInt());
    LogInfo(LOG_CHANNELOUT, "Override Zero Channel Range:   %d-%lld Value: %d\n", start,
            static_cast<long long>(start) + count - 1, value);
    // A start of 1 becomes 0, and 0 or less becomes -1.
    start = start > 0 ? start - 1 : -1;
}

void OverrideZeroOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* channel = channelData + start;
    for (int i = 0; i < count; ++i) {
        if (!channel[i])
            channel[i] = value;
    }
}

void OverrideZeroOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(start, start + count - 1);
}
