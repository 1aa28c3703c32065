// The plug-in library nrp-co-USBDMX: DMX on "DMX-Pro" and "DMX-Open" dongles.

#include "channeloutput/USBDMX.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/serialutil.h"
#include "common.h"
#include "log.h"

// The Pro message "send DMX": start, label, data length (low byte first),
// data, end.
static constexpr unsigned char PRO_START = 0x7E;
static constexpr unsigned char PRO_SEND_DMX = 0x06;
static constexpr unsigned char PRO_END = 0xE7;
// Four message bytes plus the DMX start code, which the length field counts as data, so the first
// channel sits at index 5.
static constexpr int PRO_HEADER = 5;
// Break and mark-after-break times of an open dongle, in µs: within DMX's
// minimums (88 and 8 µs) with room for a slow adapter.
static constexpr int OPEN_BREAK_US = 200;
static constexpr int OPEN_MARK_US = 20;

// The break and the mark must come directly before the bytes, as a DMX receiver finds the start of
// a frame by them. A Pro dongle gets the bare message, since the framing bytes already delimit it.
bool SendDMXFrame(int fd, bool breakFirst, const unsigned char* frame, int length, const std::string& path) {
    if (breakFirst) {
        SerialSendBreak(fd, OPEN_BREAK_US);
        usleep(OPEN_MARK_US);
    }
    return SerialWriteFrame(fd, frame, length, path);
}

USBDMXOutput::USBDMXOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "USBDMXOutput::USBDMXOutput(%u, %u)\n", startChannel, channelCount);
    maxWait = 250;
    useDoubleBuffer = 1;
}

USBDMXOutput::~USBDMXOutput() {
    LogDebug(LOG_CHANNELOUT, "USBDMXOutput::~USBDMXOutput()\n");
    // Only an output never closed still sends or holds its port here.
    StopOutputThread();
    // Comes after the thread has stopped, because sendFrame uses this descriptor.
    SerialClose(fd);
}

int USBDMXOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "USBDMXOutput::Init()\n");
    ConfigEntry entry(config, "co-other.json", "the USB DMX output", LOG_CHANNELOUT);
    // Without the key the name stays "UNKNOWN", which the check below refuses together with an
    // unrecognised type.
    if (entry.has("device"))
        deviceName = entry.Text("device");
    std::string type = entry.Text("type");
    if (!entry.valid())
        return 0;
    if (type == "DMX-Open") {
        LogDebug(LOG_CHANNELOUT, "Treating device as DMX-Open compatible\n");
        dongleType = DMX_DONGLE_OPEN;
    } else if (type == "DMX-Pro") {
        LogDebug(LOG_CHANNELOUT, "Treating device as DMX-Pro compatible\n");
        dongleType = DMX_DONGLE_PRO;
    }
    if (deviceName == "UNKNOWN" || dongleType == DMX_DONGLE_NONE) {
        LogErr(LOG_CHANNELOUT, "Invalid Config.  Unknown device or type.\n");
        return 0;
    }
    // This bound also keeps the writes inside outputData: 512 channels need 518 bytes in Pro
    // framing, and the buffer has 519.
    if (m_channelCount < 1 || m_channelCount > USBDMX_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "Invalid Config.  A DMX universe carries 1 to %d channels, not %d.\n",
               USBDMX_MAX_CHANNELS, m_channelCount);
        return 0;
    }
    std::string path;
    if (!SerialDevicePath(deviceName, path))
        return 0;
    deviceName = path;

    bool open = dongleType == DMX_DONGLE_OPEN;
    fd = SerialOpenOutputPort(deviceName, open ? 250000 : 115200, open ? "8N2" : "8N1");
    if (fd < 0)
        return 0;
    if (open) {
        if (SerialResetRTS(fd) < 0) {
            // Copied at once, since later calls may change errno.
            int error = errno;
            LogErr(LOG_CHANNELOUT, "Error %d resetting RTS on %s: %s\n", error, deviceName.c_str(), strerror(error));
            SerialClose(fd);
            // Forgets the closed descriptor, so the destructor doesn't hand the same number to
            // SerialClose again after it may have been reused.
            fd = -1;
            return 0;
        }
        // outputData[0] stays 0, the DMX start code.
        outputPacketSize = m_channelCount + 1;
    } else {
        // The start code counts as data: 512 channels give 513, or 0x0201, sent as 0x01 then 0x02.
        // The end byte then lands at index 517 and the packet is 518 bytes long.
        int length = m_channelCount + 1;
        outputData[0] = PRO_START;
        outputData[1] = PRO_SEND_DMX;
        outputData[2] = length & 0xFF;
        outputData[3] = length >> 8;
        outputData[4] = 0;
        outputData[PRO_HEADER + m_channelCount] = PRO_END;
        dataOffset = PRO_HEADER;
        outputPacketSize = m_channelCount + PRO_HEADER + 1;
    }
    // Comes last, when the port, the fixed bytes, dataOffset and outputPacketSize that sending
    // relies on are all in place.
    return ThreadedChannelOutput::Init(std::move(config));
}

int USBDMXOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "USBDMXOutput::Close()\n");
    // The base class closes first, while the port is still open for a frame being sent; only then
    // is the descriptor given up.
    int result = ThreadedChannelOutput::Close();
    SerialClose(fd);
    fd = -1;
    return result;
}

void USBDMXOutput::sendFrame() {
    SendDMXFrame(fd, dongleType == DMX_DONGLE_OPEN, outputData, outputPacketSize, deviceName);
}

// Overwrites only the channel bytes, from index 1 for an open dongle and 5 for a Pro one; the
// framing written by Init stays in place from frame to frame. channelData must hold m_channelCount
// bytes.
int USBDMXOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "USBDMXOutput::RawSendData(%p)\n", channelData);
    memcpy(outputData + dataOffset, channelData, m_channelCount);
    sendFrame();
    return m_channelCount;
}

// Needs no channel data: outputData still holds the last frame, or zero levels if none has been
// copied yet.
void USBDMXOutput::WaitTimedOut() {
    sendFrame();
}

// The range is inclusive, hence the minus one: start 10 with 4 channels gives 10 to 13.
void USBDMXOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelCount - 1);
}

void USBDMXOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "USBDMXOutput::DumpConfig()\n");
    const char* type = dongleType == DMX_DONGLE_PRO ? "Pro" : dongleType == DMX_DONGLE_OPEN ? "Open" : "UNKNOWN";
    LogDebug(LOG_CHANNELOUT, "    Dongle Type: %s\n", type);
    LogDebug(LOG_CHANNELOUT, "    Device Name: %s\n", deviceName.c_str());
    LogDebug(LOG_CHANNELOUT, "    fd         : %d\n", fd);
    ThreadedChannelOutput::DumpConfig();
}

class USBDMXPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    USBDMXPlugin() : NRPPlugins::Plugin("USBDMX") {}

    // The new output has no port yet; Init opens it once the configuration has passed its checks.
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new USBDMXOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol name unmangled, so it can be looked up in the shared library as plain
// "createPlugin".
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new USBDMXPlugin();
}
