#pragma once
// Copies a block of channels to another place, once or several times in a
// row, optionally reversing channels or whole 3- or 4-channel pixels.

#include "channeloutput/processors/OutputProcessor.h"

class RemapOutputProcessor : public OutputProcessor {
public:
    // "source" and "destination" are 1-based in the file.
    explicit RemapOutputProcessor(const Json::Value& config);
    // 0-based channels, stored as given; active, no description.
    RemapOutputProcessor(int source, int destination, int count, int loops, int reverse);

    void ProcessData(unsigned char* channelData) const override;
    int getType() const override { return REMAP; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    bool ChannelsInBuffer() const override;

    int getSourceChannel() const { return sourceChannel; }
    int getDestChannel() const { return destChannel; }
    int getCount() const { return count; }
    int getLoops() const { return loops; }
    int getReverse() const { return reverse; }

private:
    // Reverse modes.
    enum { COPY = 0, REVERSE_CHANNELS = 1, REVERSE_RGB_PIXELS = 2, REVERSE_RGBW_PIXELS = 3 };

    void reversePixels(unsigned char* channelData, int pixelSize) const;
    // Copies the first destination block to the later loops' places.
    void repeatFirstBlock(unsigned char* channelData) const;

    int sourceChannel;
    int destChannel;
    int count;
    int loops;
    int reverse;
};
