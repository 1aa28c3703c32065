#pragma once
// LED panels driven through a ColorLight 5A-75 receiver card on a spare
// Ethernet port: raw Ethernet frames, two fixed ones per picture and one per
// slice of each display row, sent with a few multi-message calls.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PanelCardLayout.h"
#include "channeloutput/PanelCardSocket.h"

class ColorLight5a75Output : public ChannelOutput {
public:
    static constexpr size_t HEADER_SIZE = 14;
    static constexpr size_t ROW_HEADER_SIZE = 21;
    // Pixels in one row frame; a longer row is cut into several.
    static constexpr int SLICE_PIXELS = 497;

    ColorLight5a75Output(unsigned int startChannel, unsigned int channelCount);
    ~ColorLight5a75Output() override;

    std::string GetOutputType() const override { return "ColorLight Panels"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

private:
    void BuildFrames();
    // Card slot of a panel at chain position `chain`.
    int Slot(int chain) const { return m_legacyLayout ? chain : m_layout.longestChain - 1 - chain; }

    PanelCardLayout m_layout;
    PanelCardSocket m_socket;
    // Old configurations number panels from the far end of the chain and
    // hang them the other way up.
    bool m_legacyLayout = false;
    int m_rowSize = 0;
    // The card's rows (outputs × panel height) of m_rowSize bytes each.
    std::vector<uint8_t> m_outputBuffer;

    std::array<uint8_t, HEADER_SIZE> m_startHeader{};
    std::array<uint8_t, HEADER_SIZE> m_brightnessHeader{};
    std::array<uint8_t, 98> m_startPayload{};
    std::array<uint8_t, 63> m_brightnessPayload{};
    std::vector<std::array<uint8_t, ROW_HEADER_SIZE>> m_rowHeaders;
    std::vector<iovec> m_iovecs;
    std::vector<mmsghdr> m_messages;
    int m_slowFrames = 0;
};
