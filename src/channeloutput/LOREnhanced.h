#pragma once
// The LOR enhanced output: LOR pixel units on a serial port, each sent one
// run-length framed packet of its pixels every frame, then the heartbeat.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

// The longest packet a unit takes, the closing 00 included.
constexpr size_t LOR_ENHANCED_MAX_PACKET = 518;

struct LOREnhancedOutputUnit {
    int unitId = 1;
    int numOfPixels = 0;
    // The unit's first pixel (from 1) that this output feeds.
    int lorStartPixel = 0;
    // Where the unit's data starts in the output's block, from channel 1.
    int startAddr = 0;
};

struct LOREnhancedPrivData {
    std::string filename;
    int fd = -1;
    int speed = 500000;
    int64_t lastHeartbeat = 0;
    std::vector<LOREnhancedOutputUnit> units;
    // The packets and heartbeat of one frame; kept to spare an allocation each frame.
    std::vector<uint8_t> frame;
};

class LOREnhancedOutput : public ChannelOutput {
public:
    LOREnhancedOutput(unsigned int startChannel, unsigned int channelCount);
    ~LOREnhancedOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    // Appends the unit's packet to the frame, or logs why the unit is skipped.
    void addPacket(const LOREnhancedOutputUnit& unit, const unsigned char* channelData);

    std::unique_ptr<LOREnhancedPrivData> lorEnhancedPrivData;
};
