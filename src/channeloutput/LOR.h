#pragma once
// The LOR output: classic LOR controller units of 16 circuits each on a
// serial port, sent one intensity command for every channel that changed,
// and a heartbeat that keeps the units under the computer's control. The
// heartbeat and its timing are shared with the LOR enhanced output.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/serialutil.h"
#include "log.h"

// Units 1 to 240 of 16 circuits.
constexpr int LOR_MAX_CHANNELS = 3840;
// The device path of an output lives in a record of this many characters,
// its terminating zero included.
constexpr size_t LOR_MAX_FILENAME = 1024;
constexpr std::array<uint8_t, 5> LOR_HEARTBEAT = { 0x00, 0xFF, 0x81, 0x56, 0x00 };
// The heartbeat goes out at most this often, with a frame.
constexpr int64_t LOR_HEARTBEAT_INTERVAL_US = 300000;

// Appends the heartbeat to `frame` when `fd` is open and the last one went
// out at least the interval before `now` (microseconds), and notes when.
inline void LORAddHeartbeat(std::vector<uint8_t>& frame, int fd, int64_t now, int64_t& lastHeartbeat) {
    if (lastHeartbeat < now - (LOR_HEARTBEAT_INTERVAL_US - 1) && fd > 0) {
        frame.insert(frame.end(), LOR_HEARTBEAT.begin(), LOR_HEARTBEAT.end());
        lastHeartbeat = now;
    }
}

// "/dev/" + the configured device of an LOR output in `path`; false, after
// an error line, when the device is missing, would leave /dev or does not
// fit the record.
inline bool LORDevicePath(const std::string& device, std::string& path) {
    if (device == "UNKNOWN") {
        LogErr(LOG_CHANNELOUT, "Missing Device Name\n");
        return false;
    }
    if (!SerialDevicePath(device, path))
        return false;
    if (path.size() >= LOR_MAX_FILENAME) {
        LogErr(LOG_CHANNELOUT, "LOR device name of %zu characters is too long (at most %zu)\n", device.size(),
               LOR_MAX_FILENAME - 1 - std::strlen("/dev/"));
        return false;
    }
    return true;
}

struct LORPrivData {
    std::string filename;
    int fd = -1;
    int speed = 19200;
    // The ID of the unit taking channels 1-16, minus 1.
    int controllerOffset = 0;
    int maxIntensity = 0;
    int64_t lastHeartbeat = 0;
    // The protocol's intensity byte for each channel value.
    std::array<uint8_t, 256> intensityMap{};
    std::array<uint8_t, LOR_MAX_CHANNELS> lastValues{};
    // The commands of one frame; kept to spare an allocation each frame.
    std::vector<uint8_t> frame;
};

class LOROutput : public ChannelOutput {
public:
    LOROutput(unsigned int startChannel, unsigned int channelCount);
    ~LOROutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    std::unique_ptr<LORPrivData> lorPrivData;
};
