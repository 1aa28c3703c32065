// The plug-in library nrp-co-GenericSerial: channel bytes framed by texts.

#include "channeloutput/GenericSerial.h"

#include <algorithm>
#include <cstring>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/serialutil.h"
#include "common.h"
#include "log.h"

// Sends each frame as one serial packet whose header and footer never change. Init lays out the
// packet buffer with both texts in place and opens the port; RawSendData then only copies the
// channel bytes into the gap between them and writes the whole packet. The buffer, its sizes and
// the descriptor are shared by these methods, so Init fills them before it calls the base class,
// and Close lets the base class finish before it gives them up.
GenericSerialOutput::GenericSerialOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "GenericSerialOutput::GenericSerialOutput(%u, %u)\n", startChannel, channelCount);
    // A slow port can take longer than a frame: 512 bytes at 9600 baud, ten bits each with 8N1,
    // need about 533 ms. Sending therefore works from a copy.
    useDoubleBuffer = 1;
}

GenericSerialOutput::~GenericSerialOutput() {
    LogDebug(LOG_CHANNELOUT, "GenericSerialOutput::~GenericSerialOutput()\n");
    // Only an output never closed still sends or holds its port here.
    StopOutputThread();
    // Close leaves -1 in fd, so a closed output does not pass on an old number that may by now
    // belong to another open file.
    SerialClose(fd);
}

int GenericSerialOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "GenericSerialOutput::Init()\n");
    ConfigEntry entry(config, "co-other.json", "the generic serial output", LOG_CHANNELOUT);
    if (entry.has("device")) {
        deviceName = entry.Text("device");
        LogDebug(LOG_CHANNELOUT, "Using %s for Generic Serial output\n", deviceName.c_str());
    }
    speed = entry.Int("speed", 9600, 1);
    footer = entry.Text("footer");
    header = entry.Text("header");
    if (!entry.valid())
        return 0;
    // A negative count would put the footer inside or before the header. Zero passes and gives a
    // packet of header and footer alone.
    if (m_channelCount < 0) {
        LogErr(LOG_CHANNELOUT, "Invalid Config: a generic serial output needs a channel count, not %d\n",
               m_channelCount);
        return 0;
    }
    footerSize = static_cast<int>(footer.size());
    headerSize = static_cast<int>(header.size());
    // A 2-byte header, 10 channels and a 3-byte footer make 15 bytes: channels at offsets 2 to 11,
    // footer from 12.
    packetSize = headerSize + m_channelCount + footerSize;
    // The extra byte stays zero and is not sent, as writes use packetSize.
    data.assign(packetSize + 1, 0);
    std::copy(header.begin(), header.end(), data.begin());
    std::copy(footer.begin(), footer.end(), data.begin() + headerSize + m_channelCount);

    std::string path;
    if (!SerialDevicePath(deviceName, path))
        return 0;
    // From here on the name is the resolved path, used for opening, writing and the dump.
    deviceName = path;
    fd = SerialOpenOutputPort(deviceName, speed, "8N1");
    if (fd < 0)
        return 0;
    return ThreadedChannelOutput::Init(std::move(config));
}

int GenericSerialOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "GenericSerialOutput::Close()\n");
    // The base class goes first: RawSendData uses both the port and the buffer released below.
    int result = ThreadedChannelOutput::Close();
    SerialClose(fd);
    fd = -1;
    data.clear();
    return result;
}

int GenericSerialOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "GenericSerialOutput::RawSendData(%p)\n", channelData);
    memcpy(data.data() + headerSize, channelData, m_channelCount);
    // Dumps the header and at most 16 bytes after it; the minimum keeps a shorter packet from
    // being read past its end.
    if (WillLog(LOG_LEVEL_EXCESS, LOG_CHANNELDATA))
        HexDump("Generic Serial", data.data(), std::min(headerSize + 16, packetSize), LOG_CHANNELDATA);
    SerialWriteFrame(fd, data.data(), packetSize, deviceName);
    return m_channelCount;
}

void GenericSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    // Both ends are inclusive: start 100 with 50 channels asks for 100 to 149.
    addRange(first, first + m_channelCount - 1);
}

void GenericSerialOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "GenericSerialOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Device Name: %s\n", deviceName.c_str());
    LogDebug(LOG_CHANNELOUT, "    fd         : %d\n", fd);
    LogDebug(LOG_CHANNELOUT, "    Port Speed : %d\n", speed);
    LogDebug(LOG_CHANNELOUT, "    Header Size: %d\n", headerSize);
    LogDebug(LOG_CHANNELOUT, "    Header     : '%s'\n", header.c_str());
    LogDebug(LOG_CHANNELOUT, "    Footer Size: %d\n", footerSize);
    LogDebug(LOG_CHANNELOUT, "    Footer     : '%s'\n", footer.c_str());
    LogDebug(LOG_CHANNELOUT, "    Packet Size: %d\n", packetSize);
    ThreadedChannelOutput::DumpConfig();
}

class GenericSerialPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    GenericSerialPlugin() : NRPPlugins::Plugin("GenericSerial") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new GenericSerialOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new GenericSerialPlugin();
}
