// The plug-in library nrp-co-USBPixelnet: Pixelnet on Lynx and Open dongles.

#include "channeloutput/USBPixelnet.h"

#include <algorithm>
#include <cstring>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/serialutil.h"
#include "common.h"
#include "log.h"

// Sends channel data as fixed-size Pixelnet frames over a serial port, and provides the plug-in
// that creates such outputs. Init checks the configuration, opens the port and lays out one buffer
// for either dongle type, so that the channels always start at the same place and only the bytes
// before them differ. RawSendData then copies the channels in, keeps the start byte's value out of
// them and writes the whole frame. Init must have succeeded before anything is sent, and the port
// is closed only after the threaded base class has finished.
static constexpr unsigned char PIXELNET_START = 0xAA;
static constexpr unsigned char OPEN_HEADER[PIXELNET_HEADER] = { 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D };

USBPixelnetOutput::USBPixelnetOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "USBPixelnetOutput::USBPixelnetOutput(%u, %u)\n", startChannel, channelCount);
    useDoubleBuffer = 1;
}

USBPixelnetOutput::~USBPixelnetOutput() {
    LogDebug(LOG_CHANNELOUT, "USBPixelnetOutput::~USBPixelnetOutput()\n");
    // Only an output never closed still sends or holds its port here.
    StopOutputThread();
    // Comes after the thread has stopped, because RawSendData writes to this descriptor.
    SerialClose(fd);
}

int USBPixelnetOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "USBPixelnetOutput::Init()\n");
    ConfigEntry entry(config, "co-other.json", "the USB Pixelnet output", LOG_CHANNELOUT);
    deviceName = entry.Text("device");
    std::string type = entry.Text("type");
    if (!entry.valid())
        return 0;
    if (type == "Pixelnet-Lynx") {
        LogDebug(LOG_CHANNELOUT, "Treating device as Pixelnet-Lynx compatible\n");
        dongleType = PIXELNET_DONGLE_LYNX;
    } else if (type == "Pixelnet-Open") {
        LogDebug(LOG_CHANNELOUT, "Treating device as Pixelnet-Open compatible\n");
        dongleType = PIXELNET_DONGLE_OPEN;
    }
    // An unrecognised type has left dongleType at its initial value, so it is refused here before
    // any port is opened.
    if (deviceName.empty() || dongleType == PIXELNET_DONGLE_NONE) {
        LogErr(LOG_CHANNELOUT, "Invalid Config.  Unknown device or type.\n");
        return 0;
    }
    // The upper limit keeps RawSendData's copy inside rawData. Fewer channels are fine: the frame
    // keeps its full length and the unused slots stay zero.
    if (m_channelCount < 1 || m_channelCount > PIXELNET_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "Invalid Config.  A Pixelnet frame carries 1 to %d channels, not %d.\n",
               PIXELNET_CHANNELS, m_channelCount);
        return 0;
    }
    std::string path;
    if (!SerialDevicePath(deviceName, path))
        return 0;
    deviceName = path;

    LogInfo(LOG_CHANNELOUT, "Opening %s for Pixelnet output\n", deviceName.c_str());
    bool open = dongleType == PIXELNET_DONGLE_OPEN;
    fd = SerialOpenOutputPort(deviceName, open ? 1000000 : 115200, open ? "8N2" : "8N1");
    if (fd < 0)
        return 0;
    if (open) {
        // The frame starts at the front of rawData: 6 header bytes and 4096 channels, 4102 bytes
        // in all.
        outputData = rawData;
        memcpy(rawData, OPEN_HEADER, PIXELNET_HEADER);
        outputPacketSize = PIXELNET_HEADER + PIXELNET_CHANNELS;
    } else {
        // Starts the frame at rawData[5], so the single start byte directly precedes the channels
        // at rawData[6]; 4097 bytes go out and the five bytes before it are never sent.
        outputData = rawData + PIXELNET_HEADER - 1;
        outputData[0] = PIXELNET_START;
        outputPacketSize = 1 + PIXELNET_CHANNELS;
    }
    return ThreadedChannelOutput::Init(std::move(config));
}

int USBPixelnetOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "USBPixelnetOutput::Close()\n");
    // Runs before the port is closed, so a frame still being sent keeps a usable descriptor.
    int result = ThreadedChannelOutput::Close();
    SerialClose(fd);
    fd = -1;
    return result;
}

int USBPixelnetOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "USBPixelnetOutput::RawSendData(%p)\n", channelData);
    // The replacement below works on this copy, leaving the caller's levels untouched. It covers
    // only the channels, so the AA bytes in front of them survive.
    memcpy(pixelnetData, channelData, m_channelCount);
    // AA starts a frame: a channel at full AA is sent one step brighter.
    std::replace(pixelnetData, pixelnetData + m_channelCount, PIXELNET_START, static_cast<unsigned char>(0xAB));
    // Writes the full frame whatever m_channelCount is, as its length is fixed by the dongle type.
    SerialWriteFrame(fd, outputData, outputPacketSize, deviceName);
    return m_channelCount;
}

void USBPixelnetOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    // Both ends are inclusive, and only the configured channels are asked for, not all 4096.
    addRange(first, first + m_channelCount - 1);
}

void USBPixelnetOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "USBPixelnetOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Device Filename   : %s\n", deviceName.c_str());
    LogDebug(LOG_CHANNELOUT, "    fd                : %d\n", fd);
    LogDebug(LOG_CHANNELOUT, "    Output Packet Size: %d\n", outputPacketSize);
    ThreadedChannelOutput::DumpConfig();
}

class USBPixelnetPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    USBPixelnetPlugin() : NRPPlugins::Plugin("USBPixelnet") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new USBPixelnetOutput(startChannel, channelCount);
    }
};

// C linkage keeps this name unmangled for lookup in the shared library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new USBPixelnetPlugin();
}
