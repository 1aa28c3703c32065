// The set-value processor.

#include "channeloutput/processors/SetValueOutputProcessor.h"

#include <cstring>

#include <json/json.h>

#include "log.h"

// Overwrites a block of channels with one value on each ProcessData call; the constructor turns
// the file's 1-based start into a 0-based one, with -1 for a start below 1.
SetValueOutputProcessor::SetValueOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    start = config["start"].asInt();
    count = config["count"].asInt();
    value = config["value"].asInt();
    LogInfo(LOG_CHANNELOUT, "Set Channel Value:   %d-%lld => %d\n", start, static_cast<long long>(start) + count - 1,
            value);
    start = start > 0 ? start - 1 : -1;
}

void SetValueOutputProcessor::ProcessData(unsigned char* channelData) const {
    // Keeps the low byte: a value of 300 writes 44.
    memset(channelData + start, static_cast<unsigned char>(value), count);
}

void SetValueOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(start, start + count - 1);
}
