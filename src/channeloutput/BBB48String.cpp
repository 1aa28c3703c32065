// The plug-in library nrp-co-BBB48String.

#include "channeloutput/BBB48String.h"

#include <algorithm>
#include <cstring>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/BBB48StringBuild.h"
#include "channeloutput/PRUControlBlock.h"
#include "channeloutput/PRUProgramBuild.h"
#include "channeloutput/PixelString.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/BBBPruUtils.h"
#include "util/CapeUtils.h"
#include "util/GPIOUtils.h"

namespace {

constexpr const char* CONFIG_FILE = "co-bbbStrings.json";
constexpr const char* PROGRAM_CORE1 = "/tmp/TarvelWS281x.out";
constexpr const char* PROGRAM_CORE0 = "/tmp/TarvelWS281x_gpio0.out";
constexpr int MAX_SLOTS = 48;
// Strings on GPIO bank 0 stay on core 1 while both cores' longest strings together stay below this.
constexpr int SHARED_CORE_LIMIT = 2000;
constexpr int EXIT_WAIT_MS = 25;
// Word 3 of core 1's block: the DDR address of the current bank-0 frame.
constexpr int GPIO0_FRAME_ADDRESS = 3;
// Bytes 16 to 271 of each block are cleared once the programs run.
constexpr size_t CONTROL_SCRATCH = 16;
constexpr size_t CONTROL_SCRATCH_SIZE = 256;
// The pieces of a frame copied into the PRU memories: PRU1's data RAM, the
// other core's data RAM, the shared RAM. The second piece repeats the last
// 52 bytes of the first.
constexpr size_t PRU_RAM_FRAME_OFFSET = 512;
constexpr size_t PRU_RAM_PIECE = 7680;
constexpr size_t SECOND_PIECE_START = 7628;
// The third piece overlaps the second in the same way: the second ends at 7628 + 7680 = 15308,
// which is 52 bytes past this start.
constexpr size_t THIRD_PIECE_START = 15256;
constexpr size_t SHARED_RAM_PIECE = 12288;
constexpr size_t COMPARED_BYTES = 24576;
// Test frames: green, red, blue by cycle.
constexpr uint8_t TEST_COLOURS[3][3] = { { 0, 255, 0 }, { 255, 0, 0 }, { 0, 0, 255 } };

std::string scriptPath(const std::string& name) {
    return getNRPDDir("/src/non-gpl/BBB48String/" + name);
}

// One core's share of the DDR area: its frame rounded down to pages, and two pages more.
uint32_t ddrBlock(const BBB48StringOutput::FrameData& data) {
    // A frame of 10000 bytes gives 2 * 4096 + 8192 = 16384. The rounding drops at most 4095 bytes,
    // so a block is at least 4097 bytes longer than its frame, and an empty frame still takes
    // 8192.
    return (uint32_t(data.frameSize) / 4096) * 4096 + 8192;
}

} // namespace

BBB48StringOutput::BBB48StringOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "BBB48StringOutput::BBB48StringOutput(%u, %u)\n", startChannel, channelCount);
}

// Frees the strings, which this object owns. StopPRU nulls pru1 and pru0 after deleting them, so
// after a Close that stopped the cores these two deletes do nothing.
BBB48StringOutput::~BBB48StringOutput() {
    LogDebug(LOG_CHANNELOUT, "BBB48StringOutput::~BBB48StringOutput()\n");
    for (PixelString* string : strings)
        delete string;
    delete pru1;
    delete pru0;
}

// Reads the strings, sorts them by GPIO bank into the cores' slot lists, pads the lists, builds
// the programs, sizes the frames, starts the cores and then places the frame buffers. Later stages
// use the slot lists and lengths settled earlier, so the order matters. Returns 0 on failure;
// strings already read stay in the list for the destructor.
int BBB48StringOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "BBB48StringOutput::Init(JSON)\n");
    ConfigEntry entry(config, CONFIG_FILE, "the BeagleBone pixel-string output", LOG_CHANNELOUT);
    subType = entry.Text("subType");
    m_channelCount = entry.Int("channelCount", m_channelCount, 0, NRPD_MAX_CHANNELS);
    int pixelTiming = entry.Int("pixelTiming", 0);
    std::string pinout = entry.Text("pinoutVersion");
    // A missing serialInUse counts as in use, so the second core is taken only when the
    // configuration says 0.
    bool serialInUse = !entry.has("serialInUse") || entry.Int("serialInUse", 1, 0, 1) != 0;
    const Json::Value& outputs = entry.Array("outputs");
    if (!entry.valid() || !isLayoutName("subType", subType))
        return 0;
    if (outputs.size() > MAX_SLOTS) {
        LogErr(LOG_CHANNELOUT, "%s: the BeagleBone pixel-string output lists %u outputs; at most %d can be driven\n",
               CONFIG_FILE, outputs.size(), MAX_SLOTS);
        return 0;
    }
    gpio0Data.copyToPru = false;

    int longest = 0;
    for (const Json::Value& output : outputs) {
        PixelString* string = new PixelString(true);
        if (!string->Init(output)) {
            delete string;
            return 0;
        }
        strings.push_back(string);
        longest = std::max(longest, string->outputChannels);
    }
    if (!ChannelOutput::Init(std::move(config)))
        return 0;
    if (longest == 0) {
        LogErr(LOG_CHANNELOUT, "No pixels configured in any string\n");
        // Counts as success: the slot lists are still empty, and PrepData, SendData and Close test
        // for that and leave the cores alone.
        return 1;
    }

    std::vector<std::string> core1 = { "-DRUNNING_ON_PRU1" };
    std::vector<std::string> core0 = { "-DRUNNING_ON_PRU0" };
    std::vector<std::string> common;
    if (pixelTiming)
        common.push_back("-DPIXELTYPE_SLOW");

    Json::Value layout;
    std::string suffix;
    if (!CapeUtils::INSTANCE.getStringConfig(subType, layout)) {
        // The plain subType is tried first, then the name with the pinout's suffix: "-v2" for
        // "2.x", "-v3" for "3.x". Another pinout value repeats the plain name.
        suffix = pinout == "2.x" ? "-v2" : pinout == "3.x" ? "-v3" : "";
        if (!CapeUtils::INSTANCE.getStringConfig(subType + suffix, layout)) {
            LogErr(LOG_CHANNELOUT, "Could not read pin configuration for %s%s\n", subType.c_str(), suffix.c_str());
            return 0;
        }
    }
    const Json::Value& pins = layout.isObject() ? layout["outputs"] : Json::Value::nullSingleton();
    int layoutOutputs = pins.isArray() ? int(pins.size()) : 0;

    std::vector<int> used;
    for (size_t i = 0; i < strings.size(); i++) {
        // A string without channels gets no pin set up and no slot, but keeps its place in
        // strings, so the slot numbers still index that list.
        if (strings[i]->outputChannels <= 0)
            continue;
        const PinCapabilities& pin = layoutPin(pins, i);
        pin.configPin("gpio", true);
        used.push_back(int(i));
        FrameData& data = pin.gpioChip != 0 ? mainData : gpio0Data;
        data.slots.push_back(int(i));
        data.maxLen = std::max(data.maxLen, strings[i]->outputChannels);
    }
    if (mainData.slots.empty()) {
        // With strings on bank 0 alone, core 1 takes them as its main data. gpio0Data then has
        // length 0, which also rules out the split below.
        std::swap(mainData.slots, gpio0Data.slots);
        std::swap(mainData.maxLen, gpio0Data.maxLen);
    }

    bool split = !serialInUse && gpio0Data.maxLen > 0;
    if (!split) {
        if (gpio0Data.maxLen > 0 && gpio0Data.maxLen + mainData.maxLen < SHARED_CORE_LIMIT) {
            // Rounded up to a multiple of four: 5 strings on bank 0 give GPIO0OUTPUTS=8. Longest
            // strings of 900 and 1000 add up to 1900 and take this branch; 1000 and 1000 reach the
            // limit and do not.
            int bank0 = std::min(MAX_SLOTS, int((gpio0Data.slots.size() + 3) / 4 * 4));
            common.push_back("-DSPLIT_GPIO0");
            common.push_back("-DGPIO0OUTPUTS=" + std::to_string(bank0));
        }
        mainData.slots = used;
        mainData.maxLen = longest;
        gpio0Data.slots.clear();
        gpio0Data.maxLen = 0;
    }
    for (FrameData* data : { &mainData, &gpio0Data }) {
        // Slot lists grow to a multiple of four with -1 entries: 5 strings on a 16-output layout
        // become 8 slots. The count is capped by the layout's outputs before rounding, and a list
        // already that long is left as it is.
        size_t m = std::min(size_t(layoutOutputs), data->slots.size());
        size_t filled = std::min(size_t(MAX_SLOTS), (m + 3) / 4 * 4);
        if (data->slots.size() < filled)
            data->slots.resize(filled, -1);
    }

    if (!buildPrograms(split, layout, common, core1, core0))
        return 0;
    // One byte per slot for each position, padding included: 8 slots with a longest string of 300
    // channels need 2400 bytes. StartPRU checks the DDR room against this size, so it must be set
    // first.
    for (FrameData* data : { &mainData, &gpio0Data })
        data->frameSize = int(data->slots.size()) * data->maxLen;
    if (!StartPRU(split))
        return 0;

    // Four blocks in a row: main current, main last, bank-0 current, bank-0 last, which is the sum
    // StartPRU compared with the area's size. With blocks of 16384 and 8192 bytes they start at 0,
    // 16384, 32768 and 40960.
    uint32_t blockMain = ddrBlock(mainData);
    mainData.curData = pru1->ddr;
    mainData.lastData = pru1->ddr + blockMain;
    gpio0Data.curData = pru1->ddr + 2 * blockMain;
    gpio0Data.lastData = gpio0Data.curData + ddrBlock(gpio0Data);
    memset(pru1Control + CONTROL_SCRATCH, 0, CONTROL_SCRATCH_SIZE);
    if (pru0Control)
        memset(pru0Control + CONTROL_SCRATCH, 0, CONTROL_SCRATCH_SIZE);

    PixelString::AutoCreateOverlayModels(strings);
    return 1;
}

// The pin header and the check chain add options of their own (-DNOOUT, -DFIRST_CHECK), so both
// are made before the scripts run. Without a split, gpio0Data has no slots: no chain is written
// for it and core 0's options are not passed on.
bool BBB48StringOutput::buildPrograms(bool split, const Json::Value& layout, const std::vector<std::string>& common,
                                      std::vector<std::string>& core1, std::vector<std::string>& core0) {
    core1.push_back("-DOUTPUTS=" + std::to_string(mainData.slots.size()));
    if (!writeBuildFile("/tmp/PinConfiguration.hp", stringPinHeader(mainData.slots, layout, core1)))
        return false;
    if (split) {
        core1.push_back("-DDDRONLY");
        mainData.copyToPru = false;
        gpio0Data.copyToPru = true;
        core0.push_back("-DOUTPUTS=" + std::to_string(gpio0Data.slots.size()));
        if (!writeBuildFile("/tmp/PinConfigurationGPIO0.hp", stringPinHeader(gpio0Data.slots, layout, core0)))
            return false;
    }
    if (!createOutputLengths(mainData, "", core1) || !createOutputLengths(gpio0Data, "GPIO0_", core0))
        return false;
    core1.push_back("-DDATA_LEN=" + std::to_string(mainData.maxLen));
    core0.push_back("-DDATA_LEN=" + std::to_string(gpio0Data.maxLen));

    auto build = [&](const char* script, const std::vector<std::string>& core, const char* image) {
        std::vector<std::string> options = common;
        options.insert(options.end(), core.begin(), core.end());
        return buildPRUProgram("BBB48StringOutput", scriptPath(script), options, { image });
    };
    return build("compileWS2811x.sh", core1, PROGRAM_CORE1) &&
           (!split || build("compileWS2811x_gpio0.sh", core0, PROGRAM_CORE0));
}

bool BBB48StringOutput::createOutputLengths(const FrameData& data, const std::string& prefix,
                                            std::vector<std::string>& options) {
    if (data.slots.empty())
        return true;
    std::string chain = stringCheckChain(data.slots, strings, data.maxLen, prefix, options);
    return writeBuildFile("/tmp/OutputLengths" + prefix + ".hp", chain);
}

// pru1 is created first because its DDR area holds the frames of both cores. On failure,
// StopPRU(false) releases what was created and nulls the pointers, without waiting for a program
// to exit.
bool BBB48StringOutput::StartPRU(bool split) {
    frameCount = 0;
    pru1 = new BBBPru(1, true, true);
    uint64_t needed = 2 * uint64_t(ddrBlock(mainData)) + 2 * uint64_t(ddrBlock(gpio0Data));
    if (!pru1->data_ram || needed > pru1->ddr_size) {
        LogErr(LOG_CHANNELOUT, "The PRU DDR area (%u bytes) cannot hold the string frames (%llu bytes)\n",
               pru1->ddr_size, (unsigned long long)needed);
        StopPRU(false);
        return false;
    }
    struct Core {
        BBBPru*& pru;
        uint8_t*& control;
        int number;
        const char* image;
    };
    std::vector<Core> cores = { { pru1, pru1Control, 1, PROGRAM_CORE1 } };
    if (split)
        cores.push_back({ pru0, pru0Control, 0, PROGRAM_CORE0 });
    for (Core& core : cores) {
        if (!core.pru)
            core.pru = new BBBPru(core.number);
        core.control = core.pru->data_ram;
        PRUControl::write(core.control, PRUControl::COMMAND, 0);
        PRUControl::write(core.control, PRUControl::FRAME_ADDRESS, core.pru->ddr_phy);
        if (core.pru->run(core.image) != 0) {
            StopPRU(false);
            return false;
        }
    }
    return true;
}

void BBB48StringOutput::StopPRU(bool wait) {
    // Both cores are asked to exit before either is waited for, so the second can already be
    // finishing while the first is waited for.
    for (uint8_t* control : { pru1Control, pru0Control }) {
        if (control)
            PRUControl::requestExit(control);
    }
    struct Core {
        BBBPru*& pru;
        uint8_t*& control;
    };
    for (Core core : { Core{ pru1, pru1Control }, Core{ pru0, pru0Control } }) {
        if (!core.pru)
            continue;
        if (wait && core.control)
            PRUControl::waitForExit(core.control, EXIT_WAIT_MS);
        core.pru->stop();
        delete core.pru;
        core.pru = nullptr;
        core.control = nullptr;
    }
}

int BBB48StringOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "BBB48StringOutput::Close()\n");
    if (!mainData.slots.empty() || !gpio0Data.slots.empty())
        StopPRU(true);
    return ChannelOutput::Close();
}

void BBB48StringOutput::PrepData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "BBB48StringOutput::PrepData(%p)\n", channelData);
    if (mainData.slots.empty() && gpio0Data.slots.empty())
        return;
    frameCount++;
    prepareFrame(mainData, channelData);
    prepareFrame(gpio0Data, channelData);
    // A test pattern lasts one frame: OverlayTestData has to set the cycle again before the next
    // PrepData.
    testCycle = -1;
}

void BBB48StringOutput::prepareFrame(FrameData& data, const unsigned char* channelData) {
    size_t n = data.slots.size();
    for (size_t i = 0; i < n; i++) {
        int s = data.slots[i];
        if (s < 0)
            continue;
        const PixelString& string = *strings[s];
        const uint8_t* colour = TEST_COLOURS[testCycle >= 0 ? testCycle % 3 : 0];
        // In a test the first 3 * (s + 1) channels of string s go to 255, so with three channels
        // per pixel the first string starts with one full-on pixel and the third with three. The
        // count shows which string is which.
        int fullOn = 3 * (s + 1);
        for (int k = 0; k < string.outputChannels; k++) {
            int channel = string.outputMap[k];
            uint8_t value;
            // Channel numbers from NRPD_MAX_CHANNELS up are read from channelData even during a
            // test and do not use up the full-on count.
            if (testCycle < 0 || channel >= NRPD_MAX_CHANNELS)
                value = channelData[channel];
            else if (fullOn > 0)
                value = 255, fullOn--;
            else
                value = colour[channel % 3];
            // The bytes of one position lie side by side across the slots: with 8 slots, byte 5 of
            // slot 2 goes to 5 * 8 + 2 = 42. Bytes of empty slots and those past a shorter
            // string's end are not written.
            data.curData[size_t(k) * n + i] = string.brightnessMaps[k][value];
        }
    }
}

int BBB48StringOutput::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "BBB48StringOutput::SendData(%p)\n", channelData);
    if (mainData.slots.empty() && gpio0Data.slots.empty())
        return 0;
    sendFrame(mainData, pru1Control);
    // Moved on by 4 * 3 = 12 bytes, so that word 0 as sendFrame writes it is word 3 of core 1's
    // block. This happens without bank-0 strings too; the frame is then empty.
    sendFrame(gpio0Data, pru1Control + 4 * GPIO0_FRAME_ADDRESS);
    if (pru0Control)
        PRUControl::write(pru0Control, PRUControl::FRAME_ADDRESS,
                          PRUControl::read(pru1Control, GPIO0_FRAME_ADDRESS));
    // Signalled last, when the addresses of both frames are in place.
    PRUControl::raiseNewFrame(pru1Control);
    if (pru0Control)
        PRUControl::raiseNewFrame(pru0Control);
    return m_channelCount;
}

void BBB48StringOutput::sendFrame(FrameData& data, uint8_t* word) {
    size_t size = size_t(data.frameSize);
    // The first frame is copied without a comparison, as lastData holds no sent frame yet. Later
    // ones are compared with the frame sent before, which the swap below leaves in lastData.
    if (data.copyToPru &&
        (frameCount == 1 || memcmp(data.curData, data.lastData, std::min(size, COMPARED_BYTES)) != 0)) {
        auto piece = [&](uint8_t* to, size_t from, size_t length) {
            if (size > from)
                memcpy(to, data.curData + from, std::min(size - from, length));
        };
        piece(pru1->data_ram + PRU_RAM_FRAME_OFFSET, 0, PRU_RAM_PIECE);
        piece(pru1->other_data_ram + PRU_RAM_FRAME_OFFSET, SECOND_PIECE_START, PRU_RAM_PIECE);
        piece(pru1->shared_ram, THIRD_PIECE_START, SHARED_RAM_PIECE);
    }
    PRUControl::write(word, 0, pru1->ddr_phy + uint32_t(data.curData - pru1->ddr));
    std::swap(data.lastData, data.curData);
}

// Adds one range per string, from its lowest to its highest channel, gaps included: a map of 30,
// 31, 32, 3, 4, 5 asks for 3 to 32. Channels from NRPD_MAX_CHANNELS up are left out, and a string
// with no others asks for nothing.
void BBB48StringOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    for (const PixelString* string : strings) {
        int lowest = NRPD_MAX_CHANNELS;
        int highest = -1;
        for (int k = 0; k < string->outputChannels; k++) {
            int channel = string->outputMap[k];
            if (channel < NRPD_MAX_CHANNELS) {
                lowest = std::min(lowest, channel);
                highest = std::max(highest, channel);
            }
        }
        if (highest >= 0)
            addRange(lowest, highest);
    }
}

// Leaves channelData as it is: the pattern is made in prepareFrame, where the string and position
// of each byte are known.
void BBB48StringOutput::OverlayTestData(unsigned char* channelData, int cycleNum, int testType) {
    testCycle = cycleNum;
}

void BBB48StringOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "BBB48StringOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    type          : %s\n", subType.c_str());
    LogDebug(LOG_CHANNELOUT, "    strings       : %d\n", int(strings.size()));
    LogDebug(LOG_CHANNELOUT, "    longest string: %d channels\n", std::max(mainData.maxLen, gpio0Data.maxLen));
    for (size_t i = 0; i < strings.size(); i++) {
        LogDebug(LOG_CHANNELOUT, "    string #%02d\n", int(i));
        strings[i]->DumpConfig();
    }
    ChannelOutput::DumpConfig();
}

class BBB48StringPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    BBB48StringPlugin() : NRPPlugins::Plugin("BBB48String") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new BBB48StringOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new BBB48StringPlugin();
}
