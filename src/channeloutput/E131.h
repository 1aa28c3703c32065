#pragma once
// The E1.31 (streaming ACN) destination of the UDP output: consecutive
// universes of equal size, sent to each universe's multicast group (type 0)
// or to one controller (type 1) on UDP port 5568.

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "channeloutput/UDPOutput.h"

constexpr int E131_PORT = 5568;
constexpr int E131_HEADER_LENGTH = 126;
// A DMX universe: the start code is sent in front of at most 512 channels.
constexpr int E131_MAX_CHANNELS = 512;
// Universe numbers the protocol allows for data.
constexpr int E131_FIRST_UNIVERSE = 1;
constexpr int E131_LAST_UNIVERSE = 63999;

// Byte offsets into the packet header.
constexpr int E131_PRIORITY_INDEX = 108;
constexpr int E131_SEQUENCE_INDEX = 111;
constexpr int E131_UNIVERSE_INDEX = 113;

class E131OutputData : public UDPOutputData {
public:
    explicit E131OutputData(const Json::Value& config);
    ~E131OutputData() override;

    bool IsPingable() override;
    void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    void DumpConfig() override;
    void GetRequiredChannelRange(int& first, int& last) override;
    std::string GetOutputTypeString() const override;

    int universe = 0;
    int universeCount = 1;
    int priority = 0;
    // One per universe, port 5568.
    std::vector<sockaddr_in> addresses;
    // Two per universe: the header and the universe's channels.
    std::vector<iovec> iovecs;
    // One packet header per universe; its sequence number byte is the
    // universe's counter.
    std::vector<std::array<uint8_t, E131_HEADER_LENGTH>> headers;
    // Each universe's counter as it stood before the frame being prepared.
    std::vector<uint8_t> sequenceBefore;
};
