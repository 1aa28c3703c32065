// The colour-order processor.

#include "channeloutput/processors/ColorOrderOutputProcessor.h"

#include <json/json.h>

#include "log.h"

// Rearranges the three channels of each pixel in a block, in place, by a three-digit order code.
// The constructor turns the 1-based start from the configuration into a 0-based index; a start of
// 0 or less becomes -1, which ChannelsInBuffer refuses.
ColorOrderOutputProcessor::ColorOrderOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    start = config["start"].asInt();
    count = config["count"].asInt();
    colorOrder = config["colorOrder"].asInt();
    LogInfo(LOG_CHANNELOUT, "Color Order:   %d-%lld => %d\n", start,
            static_cast<long long>(start) + static_cast<long long>(count) * 3 - 1, colorOrder);
    start = start > 0 ? start - 1 : -1;
}

void ColorOrderOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* pixel = channelData + start;
    for (int i = 0; i < count; ++i, pixel += 3) {
        // All three are copied first because the cases overwrite the pixel in place. With 231,
        // channels 10, 20, 30 become 20, 30, 10.
        unsigned char a = pixel[0], b = pixel[1], c = pixel[2];
        switch (colorOrder) {
        case 132:
            pixel[1] = c;
            pixel[2] = b;
            break;
        case 213:
            pixel[0] = b;
            pixel[1] = a;
            break;
        case 231:
            pixel[0] = b;
            pixel[1] = c;
            pixel[2] = a;
            break;
        case 312:
            pixel[0] = c;
            pixel[1] = a;
            pixel[2] = b;
            break;
        case 321:
            pixel[0] = c;
            pixel[2] = a;
            break;
        default:
            // A code not listed above leaves the block as it is, so the loop ends at the first
            // pixel.
            return;
        }
    }
}

void ColorOrderOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(start, start + count * 3 - 1);
}
