#pragma once
// The Linsn RV9 receiver card output: a wall of LED panels sent as fixed-size
// raw Ethernet frames, per picture one frame-start packet and then a card
// image of fixed width in numbered 1440-byte pieces.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PanelCardLayout.h"
#include "channeloutput/PanelCardSocket.h"

class LinsnRV9Output : public ChannelOutput {
public:
    // One picture size the card takes: the image is `width` × `height` RGB
    // pixels starting `dataOffset` bytes into it; `code` and `d27` go into
    // the frame-start packet.
    struct FormatCode {
        uint32_t code;
        uint32_t width;
        uint32_t height;
        uint32_t dataOffset;
        uint32_t d27;
    };

    static constexpr int PACKET_SIZE = 1486;
    static constexpr int HEADER_START = 14;
    static constexpr int DATA_START = 46;
    static constexpr int DATA_SIZE = PACKET_SIZE - DATA_START;

    // Waits between the discovery packets: a sleep unless a test replaces it.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    LinsnRV9Output(unsigned int startChannel, unsigned int channelCount);
    ~LinsnRV9Output() override;

    std::string GetOutputType() const override;
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, int testType) override;
    bool SupportsTesting() const override;
    void DumpConfig() override;

    void setPause(Pause pause) { m_pause = std::move(pause); }
    // Packets a picture takes, its frame-start packet included; 0 before Init.
    int framePackets() const { return m_framePackets; }
    // The card format Init chose, null before.
    const FormatCode* format() const;

private:
    // The card format that holds the matrix and every panel's place in the
    // card image, and the end of the last panel pixel in that image; false
    // with an error line when there is none.
    bool chooseFormat(int& lastPixelEnd);
    // The frame-start packet in the frame buffer, to the card or, for the
    // discovery, to every station.
    void buildFrameStart(const MacAddress& destination);
    // The frame buffer to the card; false with an error line.
    bool send();
    // Greets the card twice, a second apart, so that it takes the pictures.
    bool discover();

    PanelCardLayout m_layout;
    PanelCardSocket m_socket;
    // The frame buffer every packet is built in.
    std::array<uint8_t, PACKET_SIZE> m_packet{};
    int m_pktSize = PACKET_SIZE;
    int m_framePackets = 0;
    // Zero-padded to whole data packets, so that the last piece never reads
    // past it.
    std::vector<uint8_t> m_image;
    // Format width × height × 3 + data offset, as the card counts it.
    int m_imageSize = 0;
    int m_formatIndex = -1;
    std::vector<FormatCode> m_formats;
    MacAddress m_hostMAC{};
    int m_width = 0;
    int m_height = 0;
    Pause m_pause;
};
