#pragma once
// HUB75 LED panels on the GPIO pins of a BeagleBone panel cape. A PRU
// program does the timing-critical shifting; the host builds that program
// for the cape's pin layout and the panels' geometry, loads it, and every
// frame encodes the channel data into bit-plane words in a DDR slot whose
// address it hands the PRU through the core's data RAM.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/BBBMatrixEncoding.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PanelCardLayout.h"

class BBBPru;
class PinCapabilities;

class BBBMatrix : public ChannelOutput {
public:
    // A cape has 8 panel outputs; the PRU timing tables cover chains of up to 16 panels.
    static constexpr int MAX_OUTPUTS = 8;
    static constexpr int MAX_CHAIN = 16;
    static constexpr int MAX_SLOTS = 8;

    BBBMatrix(unsigned int startChannel, unsigned int channelCount);
    ~BBBMatrix() override;

    std::string GetOutputType() const override { return "BBB Panels"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

private:
    // Everything Init does before the base Init; false after an error line.
    bool Setup(const Json::Value& config);
    // Stops the PRU programs and gives the pins back.
    void Release();
    bool ReadPanelSettings(const Json::Value& config);
    bool FindPinLayout(const std::string& wiringPinout, std::string& path, Json::Value& pinLayout) const;
    bool ConfigurePin(const std::string& name, const std::string& mode, const PinCapabilities*& pin);
    bool WritePinHeader(const Json::Value& pinLayout);
    std::vector<std::string> BuildOptions();
    bool BuildPruPrograms(const std::vector<std::string>& options);
    bool StartPrus();
    void SetCommand(uint32_t frameAddress, uint8_t command);
    void PrintStats();

    PanelCardLayout m_layout;
    PanelFrameEncoder m_encoder;
    std::unique_ptr<InterleaveHandler> m_interleaveHandler;
    std::unique_ptr<BBBPru> m_pru;
    std::unique_ptr<BBBPru> m_copyPru;
    bool m_pruStarted = false;
    bool m_copyStarted = false;

    int m_pruNumber = 0;
    bool m_singlePRU = false;
    uint32_t m_dataOffset = 0;
    int m_timing = 0;
    int m_outputs = 0;
    int m_longestChain = 0;
    int m_brightness = 10;
    int m_colorDepth = 8;
    InterleaveSetting m_interleave;
    int m_rows = 8;
    bool m_addressingAB = false;
    bool m_outputByRow = false;
    bool m_blankRow = false;
    double m_gamma = 2.2;
    int m_rowSize = 0;
    PlaneTiming m_planeTiming;
    std::array<uint16_t, 256> m_gammaTable{};

    std::vector<OutputPins> m_outputPins;
    std::vector<std::string> m_usedPins;

    std::vector<uint32_t> m_outputBuffer;
    uint32_t m_frameLength = 0;
    uint32_t m_slotStride = 0;
    std::array<uint8_t*, MAX_SLOTS> m_frameBuffers{};
    int m_slotCount = 0;
    int m_currentSlot = 0;
    unsigned int m_statsFrames = 0;
};
