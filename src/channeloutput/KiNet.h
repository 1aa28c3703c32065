#pragma once
// The KiNet destination of the UDP output: one packet per output port of a
// KiNet power supply on UDP port 6038, as version 1 DMXOUT packets (type 6)
// or version 2 PORTOUT packets (type 7).

#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "channeloutput/UDPOutput.h"

constexpr int KINET_PORT = 6038;
constexpr int KINET_V1_HEADER_LENGTH = 21;
constexpr int KINET_V2_HEADER_LENGTH = 24;
constexpr int KINET_MAX_CHANNELS = 512;
constexpr int KINET_MAX_PORTS = 255;

// Header bytes.
constexpr int KINET_V1_PORT_INDEX = 12;
constexpr int KINET_V2_SEQUENCE_INDEX = 8;
constexpr int KINET_V2_PORT_INDEX = 16;

class KiNetOutputData : public UDPOutputData {
public:
    explicit KiNetOutputData(const Json::Value& config);
    ~KiNetOutputData() override;

    bool IsPingable() override;
    void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    void DumpConfig() override;
    void GetRequiredChannelRange(int& first, int& last) override;
    std::string GetOutputTypeString() const override;

    bool isVersion2() const { return type == 7; }
    int headerLength() const { return isVersion2() ? KINET_V2_HEADER_LENGTH : KINET_V1_HEADER_LENGTH; }

    // The number of the first port.
    int universe = 0;
    // Ports, 1 to 255.
    int universeCount = 1;
    sockaddr_in socketAddress{};
    // Two per port: the header and the port's channels.
    std::vector<iovec> iovecs;
    // One per port, of headerLength() bytes; a version 2 header holds the
    // port's own sequence counter.
    std::vector<std::array<uint8_t, KINET_V2_HEADER_LENGTH>> headers;
    // Each version 2 port's counter as it stood before the frame being prepared.
    std::vector<uint32_t> sequenceBefore;
};
