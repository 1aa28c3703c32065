// The plug-in library nrp-co-USBRenard: Renard controllers on a serial port.

#include "channeloutput/USBRenard.h"

#include <cerrno>
#include <cstring>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/serialutil.h"
#include "common.h"
#include "log.h"

static constexpr unsigned char RENARD_PAD = 0x7D;
static constexpr unsigned char RENARD_SYNC = 0x7E;
static constexpr unsigned char RENARD_ESCAPE = 0x7F;
static constexpr unsigned char RENARD_FIRST_ADDRESS = 0x80;
// A pad byte precedes every block, which lets a controller's clock catch up
// with a faster sender.
static constexpr int RENARD_BLOCK = 100;

// The result sizes the frame buffer in Init() and is the limit that SendData() checks. A rate
// outside the table gives 0, so any output with at least one channel is then refused at every
// frame.
int RenardMaxChannels(int speed) {
    switch (speed) {
    case 19200:
        return 94;
    case 38400:
        return 190;
    case 57600:
        return 286;
    case 115200:
        return 574;
    case 230400:
        return 1146;
    case 460800:
        return 2292;
    case 921600:
        return 4584;
    default:
        return 0;
    }
}

USBRenardOutput::USBRenardOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
}

USBRenardOutput::~USBRenardOutput() {
    // The pointer is null when Init() never ran. After Close() the port is still there, but its fd
    // is -1.
    if (renardPrivData)
        SerialClose(renardPrivData->fd);
}

int USBRenardOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "USBRenard_Open()\n");
    // Created before anything can fail, so a refused configuration still leaves a port with fd -1
    // for Close(), DumpConfig() and the destructor. SendData() and DumpConfig() dereference the
    // pointer unchecked and need Init() to have been called.
    renardPrivData = std::make_unique<RenardPort>();
    RenardPort& port = *renardPrivData;

    ConfigEntry entry(config, "co-other.json", "the USB Renard output", LOG_CHANNELOUT);
    std::string device = entry.Text("device", "UNKNOWN");
    LogDebug(LOG_CHANNELOUT, "Using %s for Renard output\n", device.c_str());
    if (entry.has("renardspeed")) {
        port.speed = entry.Int("renardspeed", 0, 0);
        LogDebug(LOG_CHANNELOUT, "Sending Renard at %d speed\n", port.speed);
    }
    if (entry.has("renardparm")) {
        std::string parm = entry.Text("renardparm");
        // Three characters, as in the default "8N1". Text of any other length is logged and the
        // default stays in force; it does not fail Init().
        if (parm.size() == 3)
            port.serialParm = parm;
        else
            LogWarn(LOG_CHANNELOUT, "Invalid length on serial parameters: %s\n", parm.c_str());
    }
    if (!entry.valid())
        return 0;
    // "UNKNOWN" is the fallback given to entry.Text() above, so this catches a configuration
    // without a device.
    if (device == "UNKNOWN") {
        LogErr(LOG_CHANNELOUT, "Invalid Config: %s\n", SaveJsonToString(config, "").c_str());
        return 0;
    }
    // A negative count would slip past the upper limit in SendData() and come back as its result,
    // so it is stopped here.
    if (m_channelCount < 0) {
        LogErr(LOG_CHANNELOUT, "Invalid Config: a Renard output needs a channel count, not %d\n", m_channelCount);
        return 0;
    }
    std::string path;
    if (!SerialDevicePath(device, path))
        return 0;
    // The array must also hold the terminating zero, so the longest path is 1023 characters. The
    // message counts the device name alone: 1024 - 1 - 5 for "/dev/" leaves 1018.
    if (path.size() >= sizeof(port.filename)) {
        LogErr(LOG_CHANNELOUT, "Invalid Config: the device name of %zu characters is longer than %zu\n", device.size(),
               sizeof(port.filename) - 1 - strlen("/dev/"));
        return 0;
    }
    memcpy(port.filename, path.c_str(), path.size() + 1);

    LogInfo(LOG_CHANNELOUT, "Opening %s for Renard output\n", port.filename);
    port.fd = SerialOpenOutputPort(port.filename, port.speed, port.serialParm);
    if (port.fd < 0)
        return 0;
    // The buffer is sized once for the largest frame the rate allows, so SendData() can write
    // without checking the space. At 115200 that is 574 channels in 6 blocks: 2 + 574 + 6 = 582
    // bytes. With a limit of 0 there is still room for the sync and address bytes.
    port.maxChannels = RenardMaxChannels(port.speed);
    // Sync, address, and a pad byte before every block.
    port.outputData.resize(2 + port.maxChannels + (port.maxChannels + RENARD_BLOCK - 1) / RENARD_BLOCK);
    return ChannelOutput::Init(std::move(config));
}

int USBRenardOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "USBRenard_Close()\n");
    if (renardPrivData) {
        SerialClose(renardPrivData->fd);
        // Marks the port as closed, so the destructor does not hand the old descriptor number to
        // SerialClose() again.
        renardPrivData->fd = -1;
    }
    return ChannelOutput::Close();
}

int USBRenardOutput::SendData(unsigned char* channelData) {
    LogDebug(LOG_CHANNELDATA, "USBRenard_SendData()\n");
    RenardPort& port = *renardPrivData;
    // This check is what keeps the writes below inside outputData. The frame is refused whole, not
    // cut short, and 0 is returned.
    if (m_channelCount > port.maxChannels) {
        if (WillLog(LOG_LEVEL_ERROR, LOG_CHANNELOUT))
            _LogWriteLimited(__FILE__, __LINE__, LOG_LEVEL_ERROR, LOG_CHANNELOUT, port.refusals,
                             "USBRenard_SendData() tried to send %d bytes when max is %d\n", m_channelCount,
                             port.maxChannels);
        return 0;
    }
    unsigned char* out = port.outputData.data();
    size_t length = 0;
    out[length++] = RENARD_SYNC;
    out[length++] = RENARD_FIRST_ADDRESS;
    // The pad goes in ahead of channels 0, 100, 200 and so on. A frame of 250 channels therefore
    // has 3 pads and is 2 + 250 + 3 = 255 bytes long.
    for (int i = 0; i < m_channelCount; ++i) {
        if (i % RENARD_BLOCK == 0)
            out[length++] = RENARD_PAD;
        // Worked on as a copy, so the caller's channel data stays as it is. 0x7D and 0x7E go out
        // as 0x7C, and 0x7F as 0x80; other values pass unchanged.
        unsigned char value = channelData[i];
        // The protocol's codes are sent as the nearest level that is not one.
        if (value == RENARD_PAD || value == RENARD_SYNC)
            value = 0x7C;
        else if (value == RENARD_ESCAPE)
            value = 0x80;
        out[length++] = value;
    }
    SerialWriteFrame(port.fd, out, length, port.filename);
    return m_channelCount;
}

void USBRenardOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Channel numbers are inclusive at both ends: start channel 0 with 286 channels gives 0 to
    // 285.
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelCount - 1);
}

void USBRenardOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    const RenardPort& port = *renardPrivData;
    LogDebug(LOG_CHANNELOUT, "    filename   : %s\n", port.filename);
    LogDebug(LOG_CHANNELOUT, "    fd         : %d\n", port.fd);
    LogDebug(LOG_CHANNELOUT, "    maxChannels: %i\n", port.maxChannels);
    LogDebug(LOG_CHANNELOUT, "    speed      : %d\n", port.speed);
    LogDebug(LOG_CHANNELOUT, "    serial Parm: %s\n", port.serialParm.c_str());
}

class USBRenardPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    USBRenardPlugin() : NRPPlugins::Plugin("USBRenard") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new USBRenardOutput(startChannel, channelCount);
    }
};

// The unmangled C name lets a loader find this function by name. The caller receives an object
// made with new.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new USBRenardPlugin();
}
