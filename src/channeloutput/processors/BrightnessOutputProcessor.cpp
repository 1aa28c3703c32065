// The brightness and gamma processor.

#include "channeloutput/processors/BrightnessOutputProcessor.h"

#include <cmath>

#include <json/json.h>

#include "log.h"

BrightnessOutputProcessor::BrightnessOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    start = config["start"].asInt();
    count = config["count"].asInt();
    brightness = config["brightness"].asInt();
    gamma = config["gamma"].asFloat();
    LogInfo(LOG_CHANNELOUT, "Brightness:   %d-%lld => Brightness:%d   Gamma: %f\n", start,
            static_cast<long long>(start) + count - 1, brightness, gamma);
    start = start > 0 ? start - 1 : -1;
    // Single precision where the curve has always been computed in it, so
    // every value rounds the way configurations were tuned against.
    float scale = brightness * 2.55f;
    for (int x = 0; x < 256; ++x) {
        float level = x / 255.0f;
        float v = static_cast<float>(static_cast<double>(scale) * std::pow(static_cast<double>(level), gamma));
        table[x] = v > 255 ? 255 : v > 0 ? static_cast<uint8_t>(std::roundf(v)) : 0;
    }
}

void BrightnessOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* channel = channelData + start;
    for (int i = 0; i < count; ++i)
        channel[i] = table[channel[i]];
}

void BrightnessOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(start, start + count - 1);
}
