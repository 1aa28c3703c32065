// The remap processor.

#include "channeloutput/processors/RemapOutputProcessor.h"

#include <algorithm>
#include <cstring>

#include <json/json.h>

#include "log.h"

// Copies a block of source channels to a destination one or more times in a row, as read from JSON
// or given directly. ProcessData picks the work by reverse mode: a plain copy handles each loop by
// itself, while the reversing modes build the first destination block and let repeatFirstBlock
// duplicate it. ProcessData does no bounds checks, so ChannelsInBuffer has to hold before it runs.
RemapOutputProcessor::RemapOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    sourceChannel = config["source"].asInt();
    destChannel = config["destination"].asInt();
    count = config["count"].asInt();
    loops = config["loops"].asInt();
    reverse = config["reverse"].asInt();
    // Widened before multiplying, so a large count times loops does not overflow an int.
    long long copied = static_cast<long long>(count) * loops;
    LogInfo(LOG_CHANNELOUT, "Remapped Channels:   %d-%lld => %d-%lld (%lld total channels copied in %d loop(s))\n",
            sourceChannel, static_cast<long long>(sourceChannel) + count - 1, destChannel,
            static_cast<long long>(destChannel) + copied - 1, copied, loops);
    // Held 0-based; every value below 1 becomes -1 (outside the buffer) without overflow.
    sourceChannel = sourceChannel > 0 ? sourceChannel - 1 : -1;
    destChannel = destChannel > 0 ? destChannel - 1 : -1;
}

RemapOutputProcessor::RemapOutputProcessor(int source, int destination, int channelCount, int loopCount,
                                           int reverseMode)
    : sourceChannel(source), destChannel(destination), count(channelCount), loops(loopCount), reverse(reverseMode) {
}

bool RemapOutputProcessor::ChannelsInBuffer() const {
    // Pixels move whole, so a part pixel would run outside the blocks: with count 7 and 3 channels
    // a pixel, offset 6 would read from 2 channels before the source.
    if (reverse == REVERSE_RGB_PIXELS && count % 3 != 0)
        return false;
    if (reverse == REVERSE_RGBW_PIXELS && count % 4 != 0)
        return false;
    if (loops < 0)
        return false;
    // A count of 0 or 1 still copies one channel per loop.
    int64_t width = std::max(count, 1);
    return count >= 0 && spanInBuffer(sourceChannel, width) && spanInBuffer(destChannel, width * loops);
}

void RemapOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = std::min(sourceChannel, destChannel);
    // One span covers both blocks and what lies between them: source 0, destination 10, count 3
    // and 2 loops report 0 to 15.
    int last = std::max(sourceChannel, destChannel) + count * loops - 1;
    addRange(first, last);
}

void RemapOutputProcessor::repeatFirstBlock(unsigned char* channelData) const {
    for (int loop = 1; loop < loops; ++loop)
        memmove(channelData + destChannel + loop * count, channelData + destChannel, count);
}

void RemapOutputProcessor::reversePixels(unsigned char* channelData, int pixelSize) const {
    if (loops < 1)
        return;
    for (int offset = 0; offset < count; offset += pixelSize)
        memmove(channelData + destChannel + offset, channelData + sourceChannel + count - offset - pixelSize,
                pixelSize);
    repeatFirstBlock(channelData);
}

void RemapOutputProcessor::ProcessData(unsigned char* channelData) const {
    int mode = reverse;
    // A single channel has no order to reverse, and the COPY branch is the one that still copies a
    // channel when count is 0.
    if (count <= 1 && mode == REVERSE_CHANNELS)
        mode = COPY;
    switch (mode) {
    case COPY:
        for (int loop = 0; loop < loops; ++loop) {
            if (count > 1)
                memmove(channelData + destChannel + loop * count, channelData + sourceChannel, count);
            else
                channelData[destChannel + loop] = channelData[sourceChannel];
        }
        break;
    case REVERSE_CHANNELS:
        // The first block is written before the repeats, so zero loops must leave here to write
        // nothing.
        if (loops < 1)
            break;
        for (int k = 0; k < count; ++k)
            channelData[destChannel + k] = channelData[sourceChannel + count - 1 - k];
        repeatFirstBlock(channelData);
        break;
    case REVERSE_RGB_PIXELS:
        reversePixels(channelData, 3);
        break;
    case REVERSE_RGBW_PIXELS:
        reversePixels(channelData, 4);
        break;
    default:
        break;
    }
}
