#pragma once
// The DDP destination of the UDP output: one block of channels sent to one
// controller on UDP port 4048, cut into packets of at most 1440 data bytes.

#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "channeloutput/UDPOutput.h"

constexpr int DDP_PORT = 4048;
constexpr int DDP_HEADER_LENGTH = 10;
constexpr int DDP_MAX_DATA_LENGTH = 1440;

// Header bytes.
constexpr int DDP_FLAGS_INDEX = 0;
constexpr int DDP_SEQUENCE_INDEX = 1;
constexpr int DDP_OFFSET_INDEX = 4;
constexpr int DDP_LENGTH_INDEX = 8;
constexpr uint8_t DDP_FLAGS_VERSION_1 = 0x40;
// Tells the controller to show what it holds now.
constexpr uint8_t DDP_FLAGS_PUSH = 0x01;

// Type 4 puts the absolute channel offset in each header; type 5 numbers the
// block from 0, for controllers that hold only this block.
class DDPOutputData : public UDPOutputData {
public:
    explicit DDPOutputData(const Json::Value& config);
    ~DDPOutputData() override;

    bool IsPingable() override;
    void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    void DumpConfig() override;
    std::string GetOutputTypeString() const override;

    // The next sequence number, 1 to 15: 0 would tell the receiver to ignore it.
    uint8_t sequenceNumber = 1;
    // sequenceNumber before the frame being prepared.
    uint8_t sequenceBefore = 1;
    sockaddr_in socketAddress{};
    int packetCount = 0;
    // Two per packet: the header and the packet's channels.
    std::vector<iovec> iovecs;
    std::vector<std::array<uint8_t, DDP_HEADER_LENGTH>> headers;
};
