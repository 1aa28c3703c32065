#pragma once
// The base class of every channel output, in the core and in plug-in
// libraries. Plug-ins derive from it across the library boundary, so the
// order of its virtual operations and members is part of the plug-in
// interface: add nothing in between.
//
// Life of an output: made by its plug-in's createChannelOutput(start, count),
// Init() once with its JSON configuration, asked for the channel ranges it
// reads, then fed every frame from the channel-output thread (PrepData with
// the whole buffer, SendData with the output's own first channel), and at
// shutdown Close()d and only then deleted.

#include <cstdint>
#include <functional>
#include <string>

namespace Json {
class Value;
}

// Channels in the channel buffer; 8 spare bytes follow them.
#ifndef NRPD_MAX_CHANNELS
#define NRPD_MAX_CHANNELS 8388608
#endif

class ChannelOutput {
public:
    // `startChannel` is the 0-based offset of the output's first channel.
    ChannelOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~ChannelOutput();

    // The run-time class name; outputs that support testing give a readable one.
    virtual std::string GetOutputType() const;
    // Reads the configuration ("type", and the "base" "gpios" pins); 0 when
    // the output cannot work. Derived outputs check their own keys first and
    // end with their base's Init.
    virtual int Init(Json::Value config);
    virtual int Close();
    // The whole channel buffer, on the output thread while the frame is composed.
    virtual void PrepData(unsigned char* channelData);
    // The buffer from the output's first channel, on the output thread; must
    // not wait for a device.
    virtual int SendData(unsigned char* channelData) = 0;
    // Calls `addRange` once per block of channels the output reads, first and
    // last channel as 0-based inclusive offsets.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) = 0;
    // The output thread starts and stops sending.
    virtual void StartingOutput();
    virtual void StoppingOutput();
    // Writes the output's own test pattern into the channel buffer.
    virtual void OverlayTestData(unsigned char* channelData, int cycleNum, int testType);
    virtual bool SupportsTesting() const;
    virtual void DumpConfig();
    // The legacy one-line form of an output configuration.
    virtual std::string ConvertToCSV(const Json::Value& config);

protected:
    std::string m_outputType;
    unsigned int m_startChannel;
    int m_channelCount;
};
