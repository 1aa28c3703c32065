// The plug-in library nrp-co-BBBSerial.

#include "channeloutput/BBBSerial.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/PRUControlBlock.h"
#include "channeloutput/PRUProgramBuild.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/BBBPruUtils.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

// Init copies this into outputCount, which is also the stride of the interleaved frame: byte n of
// slot i lies at n · 8 + i, and unused slots keep their column.
constexpr int MAX_OUTPUTS = 8;
constexpr int DMX_CHANNELS = 512;
constexpr int PIXELNET_CHANNELS = 4096;
constexpr uint8_t PIXELNET_HEADER[] = { 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D };
// The frame sits this far before the end of the DDR area.
constexpr uint32_t DDR_FRAME_OFFSET_FROM_END = 0x15000;
constexpr int EXIT_WAIT_MS = 50;
// About one frame: a program that has not taken the last frame by then
// misses this one rather than holding the sender (and Close) up.
constexpr auto COMMAND_WAIT = std::chrono::milliseconds(50);
// startPRU loads the same path that Init hands to the build, so the two uses must stay equal.
constexpr const char* PROGRAM = "/tmp/TarvelSerial.out";
constexpr const char* PIN_HEADER = "/tmp/SerialPinConfiguration.hp";
constexpr int POCKETBEAGLE = 4;

} // namespace

BBBSerialOutput::BBBSerialOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "BBBSerialOutput::BBBSerialOutput(%u, %u)\n", startChannel, channelCount);
}

BBBSerialOutput::~BBBSerialOutput() {
    LogDebug(LOG_CHANNELOUT, "BBBSerialOutput::~BBBSerialOutput()\n");
}

int BBBSerialOutput::channelsPerOutput() const {
    return pixelnet ? PIXELNET_CHANNELS : DMX_CHANNELS;
}

int BBBSerialOutput::headerLength() const {
    return pixelnet ? sizeof(PIXELNET_HEADER) : 1;
}

// Bytes one slot takes in the frame: 1 + 512 = 513 for DMX, 6 + 4096 = 4102 for Pixelnet. Eight
// slots make 4104 or 32816 bytes, both below the 0x15000 (86016) bytes kept at the end of the DDR
// area.
int BBBSerialOutput::frameLength() const {
    return headerLength() + channelsPerOutput();
}

// Works in a fixed order: read the slots, match them to the cape's pins, build the program,
// prepare both frame buffers, start the core and only then hand over to the base class. Returns 0
// on an error. With no slot to drive it returns 1 early, and `control` stays null, so RawSendData
// does nothing.
int BBBSerialOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "BBBSerialOutput::Init(JSON)\n");
    outputCount = MAX_OUTPUTS;
    ConfigEntry entry(config, "co-bbbStrings.json", "the BeagleBone serial output", LOG_CHANNELOUT);
    pixelnet = entry.Text("subType") == "Pixelnet" ? 1 : 0;
    std::string device = entry.Text("device");
    std::string pinout = entry.Text("pinoutVersion");
    m_channelCount = entry.Int("channelCount", m_channelCount, 0, NRPD_MAX_CHANNELS);
    // -1 marks a slot as unused; the other values are zero-based channel numbers, one less than
    // the configured start.
    outputStarts.assign(outputCount, -1);
    int largestCount = 0;
    const Json::Value& outputs = entry.Array("outputs");
    for (Json::ArrayIndex i = 0; i < outputs.size(); i++) {
        ConfigEntry output(outputs[i], "co-bbbStrings.json", "serial output " + std::to_string(i + 1),
                           LOG_CHANNELOUT);
        int number = output.Int("outputNumber", 0, 0, outputCount - 1);
        // Each slot sends its whole 512 or 4096 channels from its start, which
        // may lie outside the entry's own range but not past the channel buffer.
        int start = output.Int("startChannel", 1, 1, NRPD_MAX_CHANNELS - channelsPerOutput() + 1);
        // The largest count over the entries sets DATALEN further down; the counts do not limit
        // how many channels RawSendData copies.
        largestCount = std::max(largestCount, output.Int("channelCount", 0, 0, NRPD_MAX_CHANNELS));
        if (!output.valid())
            return 0;
        // When two entries name the same slot, the later one wins.
        outputStarts[number] = start - 1;
    }
    // The device name becomes part of a file path in readLayout, so it has to pass isLayoutName
    // first.
    if (!entry.valid() || !isLayoutName("device", device))
        return 0;

    std::vector<std::string> options = { pixelnet ? "-DPIXELNET" : "-DDMX", "-DRUNNING_ON_PRU0" };
    std::string suffix = pinout == "2.x" ? "-v2" : pinout == "3.x" ? "-v3" : "";
    Json::Value layout;
    if (!readLayout(device, suffix, layout))
        return 0;
    // A layout that is no object, or has no "serial" array, counts as zero pins. That is not an
    // error: it ends at the early return for no used slots.
    const Json::Value& serial = layout.isObject() ? layout["serial"] : Json::Value::nullSingleton();
    int pinCount = serial.isArray() ? int(serial.size()) : 0;
    if (pinCount > outputCount) {
        LogErr(LOG_CHANNELOUT, "The serial layout %s%s lists %d pins; at most %d can be driven\n", device.c_str(),
               suffix.c_str(), pinCount, outputCount);
        return 0;
    }

    std::string header;
    int used = 0;
    for (int x = 0; x < pinCount; x++) {
        const PinCapabilities& pin = layoutPin(serial, x);
        std::string n = std::to_string(x + 1);
        // Every pin of the layout gets its defines, numbered from 1 (slot 0 is ser1), but only
        // pins whose slot has a start channel are switched to the PRU.
        header += "#define ser" + n + "_gpio  " + std::to_string(pin.gpioChip) + "\n";
        header += "#define ser" + n + "_pin  " + std::to_string(pin.gpioLine) + "\n\n";
        header += "#define ser" + n + "_pru30  " + std::to_string(pin.pruPin) + "\n\n";
        if (outputStarts[x] >= 0) {
            pin.configPin("pruout", true);
            used++;
        }
    }
    if (!writeBuildFile(PIN_HEADER, header))
        return 0;
    // Slots without a pin are dropped here, so neither RawSendData nor GetRequiredChannelRanges
    // sees them. With a four-pin layout, slots 4 to 7 go back to -1.
    for (int x = pinCount; x < outputCount; x++)
        outputStarts[x] = -1;
    if (used == 0) {
        LogInfo(LOG_CHANNELOUT, "No Serial Ouput Data needed\n");
        return 1;
    }

    // The extra one is the start code: a largest count of 100 gives 101. A count of 0 or above 512
    // falls back to the full 513.
    if (!pixelnet)
        options.push_back("-DDATALEN=" + std::to_string(largestCount >= 1 && largestCount <= DMX_CHANNELS
                                                            ? largestCount + 1
                                                            : DMX_CHANNELS + 1));
    options.push_back("-DNUMOUT=" + std::to_string(pinCount));
    if (!buildPRUProgram("BBBSerial", getNRPDDir("/src/pru/compileSerial.sh"), options, { PROGRAM }))
        return 0;

    // DMX's start code is the 0 the frame starts with; Pixelnet's header goes on every slot.
    lastFrame.assign(size_t(outputCount) * frameLength(), 0);
    // Header byte k of slot i goes to k · 8 + i, so byte 1 of slot 2 is at index 10.
    for (int i = 0; pixelnet && i < outputCount; i++) {
        for (size_t k = 0; k < sizeof(PIXELNET_HEADER); k++)
            lastFrame[k * outputCount + i] = PIXELNET_HEADER[k];
    }
    // RawSendData swaps the two buffers and writes only behind the header, so both must carry the
    // header from the start.
    curFrame = lastFrame;
    if (!startPRU())
        return 0;
    return ThreadedChannelOutput::Init(std::move(config));
}

// A layout in the media directory takes precedence over the one in the capes directory for this
// board type. Device "abc" with suffix "-v2" is looked up as /strings/abc-v2.json below either
// place.
bool BBBSerialOutput::readLayout(const std::string& device, const std::string& suffix, Json::Value& layout) {
    std::string name = "/strings/" + device + suffix + ".json";
    std::string path = getNRPMediaDir("/tmp" + name);
    if (!FileExists(path))
        path = getNRPDDir(std::string("/capes/") + (getBeagleBoneType() == POCKETBEAGLE ? "pb" : "bbb") + name);
    if (!FileExists(path)) {
        LogErr(LOG_CHANNELOUT, "No output pin configuration for %s%s\n", device.c_str(), suffix.c_str());
        return false;
    }
    std::string text;
    if (!ReadFileContents(path, text) || !ParseJsonQuietly(text, layout)) {
        LogErr(LOG_CHANNELOUT, "Could not read pin configuration for %s%s\n", device.c_str(), suffix.c_str());
        return false;
    }
    return true;
}

// Fills the control block before the core runs, so the program finds a frame address and no
// leftover command. `control` points into the memory of `pru`, and it is left null on failure.
bool BBBSerialOutput::startPRU() {
    LogDebug(LOG_CHANNELOUT, "Using program %s\n", PROGRAM);
    // The size check below also keeps the unsigned subtraction of the frame offset from wrapping
    // around.
    pru = std::make_unique<BBBPru>(0);
    // The whole interleaved frame must fit the space kept for it at the end of the area.
    if (!pru->data_ram || pru->ddr_size < DDR_FRAME_OFFSET_FROM_END) {
        LogErr(LOG_CHANNELOUT, "The PRU DDR area (%u bytes) cannot hold the serial frame of %zu bytes\n",
               pru->ddr_size, curFrame.size());
        pru.reset();
        return false;
    }
    control = pru->data_ram;
    PRUControl::write(control, PRUControl::FRAME_ADDRESS, pru->ddr_phy + pru->ddr_size - DDR_FRAME_OFFSET_FROM_END);
    PRUControl::write(control, PRUControl::COMMAND, 0);
    PRUControl::write(control, PRUControl::STATUS, 0);
    if (pru->run(PROGRAM) != 0) {
        pru.reset();
        control = nullptr;
        return false;
    }
    return true;
}

// Interleaves the live channels into curFrame, waits for the program to take the previous command,
// copies the frame to DDR if it changed, then raises the new command. The return value is the
// channel count even when nothing was sent.
int BBBSerialOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "BBBSerialOutput::RawSendData(%p)\n", channelData);
    if (!control)
        return m_channelCount;

    int channels = channelsPerOutput();
    int skip = headerLength();
    // The offset from the entry's start is computed as a signed number because it can be negative:
    // a slot at channel 0 in an entry starting at 100 reads from -100.
    for (int i = 0; i < outputCount; i++) {
        if (outputStarts[i] < 0)
            continue;
        // Not double-buffered: `channelData` is the live channel buffer at the
        // entry's first channel, and Init kept every slot's channels inside
        // that buffer, so a slot may start before the entry or end after it.
        const unsigned char* from = channelData + (outputStarts[i] - int(m_startChannel));
        // Channel 10 of Pixelnet slot 3 lands at (6 + 10) · 8 + 3 = 131.
        for (int k = 0; k < channels; k++)
            curFrame[size_t(skip + k) * outputCount + i] = from[k];
    }

    auto deadline = std::chrono::steady_clock::now() + COMMAND_WAIT;
    // The DDR block must not be overwritten while the command for it is still pending. On a
    // timeout lastFrame and frameCount stay as they were, so the next call still compares against
    // what was last copied.
    while (PRUControl::read(control, PRUControl::COMMAND) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LogLimited(LOG_LEVEL_WARN, LOG_CHANNELOUT,
                       "The serial PRU program has not taken the last frame; this frame is skipped\n");
            return m_channelCount;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    frameCount++;
    // The first frame is copied unconditionally: lastFrame then holds only Init's initial content,
    // which has not been written to DDR, and an all-zero frame would compare equal to it.
    if (frameCount == 1 || curFrame != lastFrame) {
        uint32_t offset = pru->ddr_size - DDR_FRAME_OFFSET_FROM_END;
        memcpy(pru->ddr + offset, curFrame.data(), curFrame.size());
        PRUControl::write(control, PRUControl::FRAME_ADDRESS, pru->ddr_phy + offset);
        // The swap makes the frame just copied the new reference without another copy. The old
        // channel bytes now in curFrame are overwritten on the next call.
        std::swap(lastFrame, curFrame);
    }
    // Raised for an unchanged frame too, which sends the block already in DDR again. It has to
    // follow the copy and the address.
    PRUControl::raiseNewFrame(control);
    return m_channelCount;
}

int BBBSerialOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "BBBSerialOutput::Close()\n");
    // The sender must be done with the control block before the core goes.
    StopOutputThread();
    // Skipped when the core was never started or is already closed, so a second call does no harm
    // to the PRU state.
    if (control && pru) {
        PRUControl::requestExit(control);
        PRUControl::waitForExit(control, EXIT_WAIT_MS);
        pru->stop();
        // `control` points into memory held by `pru`, so this last write has to come before the
        // reset.
        PRUControl::write(control, PRUControl::COMMAND, 0);
        pru.reset();
        control = nullptr;
    }
    LogDebug(LOG_CHANNELOUT, "BBBSerialOutput::Close() done\n");
    return ThreadedChannelOutput::Close();
}

// Reports the full 512 or 4096 channels of each used slot as an inclusive zero-based range,
// whatever count was configured: a DMX slot at 0 gives 0 to 511.
void BBBSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    for (int start : outputStarts) {
        if (start >= 0)
            addRange(start, start + channelsPerOutput() - 1);
    }
}

void BBBSerialOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "BBBSerialOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Pixelnet      : %d\n", pixelnet);
    LogDebug(LOG_CHANNELOUT, "    Outputs       :\n");
    int channels = channelsPerOutput();
    // Printed one-based and inclusive: a DMX slot stored as 0 shows as 1-512.
    for (size_t i = 0; i < outputStarts.size(); i++)
        LogDebug(LOG_CHANNELOUT, "        #%zu: %d-%d (%d Ch)\n", i + 1, outputStarts[i] + 1,
                 outputStarts[i] + channels, channels);
    ThreadedChannelOutput::DumpConfig();
}

class BBBSerialPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    BBBSerialPlugin() : NRPPlugins::Plugin("BBBSerial") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new BBBSerialOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol name unmangled, so it can be looked up by name in the loaded library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new BBBSerialPlugin();
}
