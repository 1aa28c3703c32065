#pragma once
// DMX universes or Pixelnet streams on up to 8 header pins of a BeagleBone
// cape, timed by a program on PRU core 0 that is built for the cape's pins
// at start. Each frame interleaves the outputs byte by byte into one block
// in the DDR area the PRU reads.

#include <cstdint>
#include <memory>
#include <vector>

#include "channeloutput/ThreadedChannelOutput.h"

class BBBPru;

class BBBSerialOutput : public ThreadedChannelOutput {
public:
    BBBSerialOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBBSerialOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

private:
    // Reads the cape's serial layout for `device`; false after an error line.
    bool readLayout(const std::string& device, const std::string& suffix, Json::Value& layout);
    // Starts the built program on core 0; false after an error line.
    bool startPRU();
    // Channels per output, and the framing bytes before them.
    int channelsPerOutput() const;
    int headerLength() const;
    int frameLength() const;

    int outputCount = 0;
    int pixelnet = 0;
    std::vector<int> outputStarts;
    std::vector<uint8_t> lastFrame;
    std::vector<uint8_t> curFrame;
    int frameCount = 0;
    std::unique_ptr<BBBPru> pru;
    uint8_t* control = nullptr;
};
