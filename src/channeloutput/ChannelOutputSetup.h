#pragma once
// The configured channel outputs: built once at start from the media
// directory's configuration files, closed once at shutdown, and the one
// place through which the sequence and the output thread reach every output.
// Also the channel ranges the outputs need, the output thread's frame
// counter and the output processors.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channeloutput/ChannelOutput.h"

class OutputProcessors;

// An output reached through plain functions rather than a ChannelOutput
// object (the SPI daughterboard). `privateData` is the block that open()
// allocates with malloc; the set-up frees it after close().
struct ChannelOutputFunctions {
    int (*maxChannels)(void* privateData);
    // Non-zero on success.
    int (*open)(const char* config, void** privateData);
    int (*close)(void* privateData);
    int (*isConfigured)();
    int (*isActive)(void* privateData);
    int (*send)(void* privateData, const char* channelData, int channelCount);
    int (*startThread)(void* privateData);
    int (*stopThread)(void* privateData);
};

// One configured output: either `functions` (with `privateData`) or `output`.
struct NRPChannelOutputInstance {
    // 0-based offset of the first channel; the block lies inside the buffer.
    int startChannel = 0;
    int channelCount = 0;
    const ChannelOutputFunctions* functions = nullptr;
    std::unique_ptr<ChannelOutput> output;
    void* privateData = nullptr;
};

// (start, count) pairs of 0-based channels.
typedef std::vector<std::pair<uint32_t, uint32_t>> OutputRanges;

extern std::vector<NRPChannelOutputInstance> channelOutputs;
// The frame being output, and the media position followed (seconds).
extern std::atomic<uint32_t> channelOutputFrame;
extern std::atomic<float> mediaElapsedSeconds;
extern OutputProcessors outputProcessors;
// Legacy output types and the plug-in type that serves each.
extern const std::map<std::string, std::string> OUTPUT_REMAPS;

// Builds the output list, the output processors and the ranges; always 1.
int InitializeChannelOutputs();
// Closes every output, last first, then deletes them and empties the list.
void CloseChannelOutputs();

// The output processors, then every output's PrepData with the whole buffer.
int PrepareChannelData(char* channelData);
// Hands the frame to every output, each from its own start channel.
int SendChannelData(const char* channelData);
// The output thread starts or stops sending.
void StartingOutput();
void StoppingOutput();

void SetChannelOutputFrameNumber(int frameNumber);
void ResetChannelOutputFrameNumber();

// The channel ranges the outputs and processors read: `precise` ones with
// gaps of up to 1,025 channels filled, or widened to multiples of 8 and
// merged only where they meet. Never empty: (0, 8) when nothing needs more.
const OutputRanges& GetOutputRanges(bool precise);
// "first-last" pairs joined by ","; channel numbers from 1 when `oneBased`.
std::string GetOutputRangesAsString(bool precise, bool oneBased);

// The types of the outputs that can show test patterns of their own.
std::set<std::string> GetOutputTypes();
// Lets each output that supports testing, and whose type is in `types`
// (any type when empty), write its test pattern into the buffer.
void OverlayOutputTestData(const std::set<std::string>& types, unsigned char* channelData, int cycleNum,
                           int testType);

// The legacy one-line form of an output configuration: enabled, type, start
// channel and count, then every member as name=value.
std::string ChannelOutputJSON2CSV(const Json::Value& config);
