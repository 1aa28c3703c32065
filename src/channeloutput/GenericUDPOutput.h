#pragma once
// The generic UDP output: one datagram per frame in a layout the user writes
// as a line of tokens, for devices no protocol of their own covers. The
// output sends nothing itself; it hands its destination to the UDP output,
// which carries it with the rest of the frame.

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/UDPOutput.h"

// One datagram: fixed byte runs from the template, with the destination's
// channels wherever the template says "{data}".
class GenericUDPOutputData : public UDPOutputData {
public:
    explicit GenericUDPOutputData(const Json::Value& config);

    bool IsPingable() override;
    void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    void DumpConfig() override;
    std::string GetOutputTypeString() const override;

    std::string tokens;
    int port = 0;
    // Sent through the UDP output's broadcast socket, and never pinged.
    bool broadcast = false;
    sockaddr_in socketAddress{};
    // The datagram's parts in order; a channel-data part is empty here.
    std::vector<std::vector<uint8_t>> segments;
    // Positions in segments of the channel-data parts.
    std::vector<int> dataIndexes;
    // One per segment.
    std::vector<iovec> iovecs;

private:
    void parseTemplate();
    // Bytes of one datagram, template and channels.
    size_t datagramLength = 0;
};

class GenericUDPOutput : public ChannelOutput {
public:
    GenericUDPOutput(unsigned int startChannel, unsigned int channelCount);
    ~GenericUDPOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
};
