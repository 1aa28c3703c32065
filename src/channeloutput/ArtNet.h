#pragma once
// The Art-Net destination of the UDP output: consecutive universes of equal
// size sent as ArtDmx packets, broadcast (type 2) or to one node (type 3), on
// UDP port 6454, with one ArtSync broadcast after each frame.

#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "channeloutput/UDPOutput.h"

constexpr int ARTNET_PORT = 6454;
constexpr int ARTNET_HEADER_LENGTH = 18;
constexpr int ARTNET_SYNC_LENGTH = 14;
constexpr int ARTNET_MAX_CHANNELS = 512;

// Header bytes.
constexpr int ARTNET_SEQUENCE_INDEX = 12;
constexpr int ARTNET_UNIVERSE_INDEX = 14;
constexpr int ARTNET_LENGTH_INDEX = 16;

class ArtNetOutputData : public UDPOutputData {
public:
    explicit ArtNetOutputData(const Json::Value& config);
    ~ArtNetOutputData() override;

    bool IsPingable() override;
    void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    // Appends the frame's one ArtSync, after every destination's ArtDmx packets.
    void PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    void DumpConfig() override;
    void GetRequiredChannelRange(int& first, int& last) override;
    std::string GetOutputTypeString() const override;

    int universe = 0;
    int universeCount = 1;
    // The next frame's sequence, 1 to 255: 0 tells nodes not to reorder.
    uint8_t sequenceNumber = 1;
    // sequenceNumber before the frame being prepared.
    uint8_t sequenceBefore = 1;
    sockaddr_in socketAddress{};
    // Two per universe: the header and the universe's channels.
    std::vector<iovec> iovecs;
    std::vector<std::array<uint8_t, ARTNET_HEADER_LENGTH>> headers;
};
