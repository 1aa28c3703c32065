#pragma once
// Up to 48 smart-pixel strings on the header pins of a BeagleBone or
// PocketBeagle cape. PRU core 1 (and core 0 for the strings on GPIO bank 0
// when the serial output leaves it free) times the bits, running a program
// built at start for the configured pins and string lengths; each frame is
// interleaved across the outputs into one of two DDR buffers per core.

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

class BBBPru;
class PixelString;

class BBB48StringOutput : public ChannelOutput {
public:
    BBB48StringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBB48StringOutput() override;

    std::string GetOutputType() const override { return "BBB Pixel Strings"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

    // The strings of one PRU program.
    struct FrameData {
        // Output slot i of the program sends strings[slots[i]], or nothing when -1.
        std::vector<int> slots;
        uint8_t* lastData = nullptr;
        uint8_t* curData = nullptr;
        int frameSize = 0;
        int maxLen = 0;
        // Changed frames are also copied into the PRU memories; otherwise the program reads DDR only.
        bool copyToPru = true;
    };

private:
    // Writes the check chain of `data` and adds its first-check option; false after an error line.
    bool createOutputLengths(const FrameData& data, const std::string& prefix, std::vector<std::string>& options);
    // Writes the headers, runs the build scripts; false after an error line.
    bool buildPrograms(bool split, const Json::Value& layout, const std::vector<std::string>& common,
                       std::vector<std::string>& core1, std::vector<std::string>& core0);
    bool StartPRU(bool split);
    void StopPRU(bool wait = true);
    void prepareFrame(FrameData& data, const unsigned char* channelData);
    void sendFrame(FrameData& data, uint8_t* word);

    std::string subType;
    FrameData gpio0Data;
    FrameData mainData;
    std::vector<PixelString*> strings;
    int frameCount = 0;
    BBBPru* pru1 = nullptr;
    BBBPru* pru0 = nullptr;
    uint8_t* pru1Control = nullptr;
    uint8_t* pru0Control = nullptr;
    int testCycle = -1;
};
