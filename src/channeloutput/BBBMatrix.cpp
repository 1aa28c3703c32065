// The plug-in library nrp-co-matrix-BBBMatrix: the BeagleBone panel output
// and its plug-in.

#include "channeloutput/BBBMatrix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Plugin.h"
#include "channeloutput/PRUProgramBuild.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/BBBPruUtils.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"
#include "util/SystemRoot.h"

namespace {

// The build script's contract: it reads the header and leaves the images at these names.
constexpr const char* HEADER_FILE = "/tmp/PanelPinConfiguration.hp";
constexpr const char* MAIN_IMAGE = "/tmp/TarvelMatrix.out";
constexpr const char* COPY_IMAGE = "/tmp/TarvelMatrixPRUCpy.out";
constexpr const char* STATS_FILE = "/tmp/framerates.txt";

// Control block in the main core's data RAM.
constexpr size_t CONTROL_ADDRESS = 0;
constexpr size_t CONTROL_COMMAND = 4;
constexpr size_t CONTROL_CLEARED_END = 28;
// The statistics follow the cleared words: entry n starts at byte 28 + 12 * n, so 128 entries end
// at 28 + 1536 = 1564.
constexpr size_t STATS_ENTRIES = 128;
constexpr size_t STATS_ENTRY_SIZE = 12;
constexpr uint8_t COMMAND_SHOW = 1;
constexpr uint8_t COMMAND_STOP = 0xFF;
// The copy core's words the host clears before its program starts.
constexpr size_t COPY_CONTROL_SIZE = 24;

constexpr int STATS_EVERY = 20;
constexpr size_t PAGE = 4096;
// A cape layout is a small file.
constexpr size_t PIN_LAYOUT_LIMIT = 256 * 1024;

const char* const COLOUR_PINS[6] = { "r1", "g1", "b1", "r2", "g2", "b2" };

// The member `key` of an object, or null.
const Json::Value& memberOf(const Json::Value& object, const char* key) {
    // Static, so the returned reference stays valid. Accepting a non-object lets lookups be
    // chained through members that may be missing: the last one then yields null.
    static const Json::Value NONE;
    if (!object.isObject())
        return NONE;
    const Json::Value* found = object.find(key, key + strlen(key));
    return found ? *found : NONE;
}

} // namespace

BBBMatrix::BBBMatrix(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "BBBMatrix::BBBMatrix(%u, %u)\n", startChannel, channelCount);
}

BBBMatrix::~BBBMatrix() {
    LogDebug(LOG_CHANNELOUT, "BBBMatrix::~BBBMatrix()\n");
}

// Two kinds of bad input are treated differently: too many outputs, too long a chain or no panels
// make it fail, while an odd brightness, colour depth or gamma falls back to a default.
bool BBBMatrix::ReadPanelSettings(const Json::Value& config) {
    if (!m_layout.Read(config, m_startChannel, "the BBBMatrix output", false))
        return false;
    if (m_layout.outputs > MAX_OUTPUTS) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: a panel hangs on output %d; the cape has outputs 1 to %d\n",
               m_layout.outputs, MAX_OUTPUTS);
        return false;
    }
    if (m_layout.longestChain > MAX_CHAIN) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: a chain of %d panels is longer than the %d the PRU timing covers\n",
               m_layout.longestChain, MAX_CHAIN);
        return false;
    }
    if (m_layout.outputs == 0) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: no panels are configured\n");
        return false;
    }
    m_outputs = m_layout.outputs;
    m_longestChain = m_layout.longestChain;

    ConfigEntry entry(config, "channeloutputs.json", "the BBBMatrix output", LOG_CHANNELOUT);
    m_addressingAB = entry.Int("panelAddressing", 0) == 1;
    int brightness = entry.Int("brightness", 10);
    int depth = entry.Int("panelColorDepth", 8);
    m_outputByRow = entry.Int("panelOutputOrder", 0, 0, 1) != 0;
    m_blankRow = entry.Int("panelOutputBlankRow", 0, 0, 1) != 0;
    std::string interleave = entry.Text("panelInterleave");
    m_rows = entry.Int("panelScan", 0, 0, 64);
    std::string gamma = entry.Text("gamma", "2.2");
    if (!entry.valid())
        return false;

    m_brightness = brightness >= 1 && brightness <= 10 ? brightness : 10;
    // A negative depth also turns the blank row on: -11 means 11 bits with m_blankRow set. Depths
    // outside 6 to 12 then become 8, but the blank row stays on.
    if (depth < 0) {
        depth = -depth;
        m_blankRow = true;
    }
    m_colorDepth = depth >= 6 && depth <= 12 ? depth : 8;
    m_interleave = ParseInterleave(interleave);
    if (m_rows == 0)
        m_rows = 8;
    // Two lines lit at once cover the panel when rows * 2 equals its height. A 32-high panel at
    // scan 8 gives 16, so without a configured interleave it gets 8; at scan 16 it stays as it is.
    if (m_rows * 2 != m_layout.panelHeight && m_interleave.interleave == 0)
        m_interleave.interleave = 8;
    // strtod leaves end at the start of the text when it finds no number, which gives 2.2 here. A
    // number followed by other text is accepted.
    char* end = nullptr;
    m_gamma = std::strtod(gamma.c_str(), &end);
    if (end == gamma.c_str())
        m_gamma = 2.2;
    // Bytes per row of the longest chain, three colours a pixel: 64 wide and 4 panels give 768.
    m_rowSize = m_layout.panelWidth * m_longestChain * 3;
    return true;
}

// Tries three places in order: the board's own name under /tmp/panels, then CapePanels.json there,
// then the layouts under /capes. With "v2" on a board other than the pocket one the first is
// Hexaquill-v2.json; pinout values other than "v2" and "v3" add no suffix.
bool BBBMatrix::FindPinLayout(const std::string& wiringPinout, std::string& path, Json::Value& pinLayout) const {
    const bool pocket = getBeagleBoneType() == 4;
    std::string platform = pocket ? "pb" : "bbb";
    std::string name = pocket ? "Minaquill" : "Hexaquill";
    if (wiringPinout == "v2" || wiringPinout == "v3")
        name += "-" + wiringPinout;
    path = getNRPMediaDir("/tmp/panels/" + name + ".json");
    if (!FileExists(path) && FileExists(getNRPMediaDir("/tmp/panels/CapePanels.json"))) {
        name = "CapePanels";
        path = getNRPMediaDir("/tmp/panels/CapePanels.json");
    }
    if (!FileExists(path))
        path = getNRPDDir("/capes/" + platform + "/panels/" + name + ".json");
    if (!FileExists(path)) {
        LogErr(LOG_CHANNELOUT, "No output pin configuration for %s - %s\n", name.c_str(), path.c_str());
        return false;
    }
    LogDebug(LOG_CHANNELOUT, "Using panel pinout from %s\n", path.c_str());
    std::string text;
    if (!ReadFileContents(path, text) || text.size() > PIN_LAYOUT_LIMIT || !ParseJsonQuietly(text, pinLayout) ||
        !pinLayout.isObject()) {
        LogErr(LOG_CHANNELOUT, "Could not read pin configuration for %s - %s\n", name.c_str(), path.c_str());
        return false;
    }
    const Json::Value& longName = memberOf(pinLayout, "longName");
    LogDebug(LOG_CHANNELOUT, "Using pin configuration for %s from %s\n",
             longName.isString() ? longName.asCString() : name.c_str(), path.c_str());
    return true;
}

// Looks the pin up, checks that it can serve in this mode and switches it. Banks above 3 are
// refused because the caller indexes dataOnBank[4] with the bank.
bool BBBMatrix::ConfigurePin(const std::string& name, const std::string& mode, const PinCapabilities*& pin) {
    pin = PinCapabilities::getPinByName(name).ptr();
    if (!pin || pin->gpioChip > 3) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: the panel layout names pin \"%s\", which is no GPIO pin of this board\n",
               ShortForLog(name, 40).c_str());
        return false;
    }
    if (mode == "pruout" && pin->pruPin < 0) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: pin %s has no PRU output\n", name.c_str());
        return false;
    }
    // Noted before the switch, so Release puts the pin back to its default even when configPin
    // fails.
    m_usedPins.push_back(name);
    return pin->configPin(mode, true) == 0;
}

// Switches the pins while it collects their defines, and fills m_outputPins for the encoder. It
// may also lower m_outputs, so it runs before BuildOptions, which passes that count to the
// program. Pins already switched when it fails are put back by Release.
bool BBBMatrix::WritePinHeader(const Json::Value& pinLayout) {
    std::string header;
    const Json::Value& controls = memberOf(pinLayout, "controls");
    const Json::Value& controlBank = memberOf(controls, "gpio");
    const Json::Value& outputs = memberOf(pinLayout, "outputs");
    if (!controlBank.isIntegral() || controlBank.asInt64() < 0 || controlBank.asInt64() > 3 || !outputs.isArray()) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: the panel layout needs \"controls\" with a \"gpio\" bank 0-3 and an "
                               "\"outputs\" array\n");
        return false;
    }
    std::vector<std::string> lines = { "latch", "oe", "clock", "sel0", "sel1", "sel2", "sel3" };
    // A fifth address line is needed for 32 rows, as four select 16 at most.
    if (m_rows == 32)
        lines.push_back("sel4");
    for (size_t i = 0; i < lines.size(); ++i) {
        const Json::Value& line = memberOf(controls, lines[i].c_str());
        const Json::Value& type = memberOf(line, "type");
        const Json::Value& pinName = memberOf(line, "pin");
        std::string mode = type.isString() ? type.asString() : "none";
        if (mode != "none") {
            const PinCapabilities* pin = nullptr;
            if (!pinName.isString() || !ConfigurePin(pinName.asString(), mode, pin))
                return false;
            // pru_latch would carry the PRU output number and gpio_latch the line within its bank;
            // the prefix tells the two apart.
            if (mode == "pruout")
                header += "#define pru_" + lines[i] + " " + std::to_string(pin->pruPin) + "\n";
            else
                header += "#define gpio_" + lines[i] + " " + std::to_string(pin->gpioLine) + "\n";
        }
        if (i < 3 || i == lines.size() - 1)
            header += "\n";
    }
    const std::string bank = std::to_string(controlBank.asInt());
    header += "#define CONTROLS_GPIO_BASE GPIO" + bank + "\n";
    header += "#define gpio_controls_led_mask gpio" + bank + "_led_mask\n\n";
    // Outputs the layout does not list are dropped here; the loop below marks them NO_OUTPUT_ like
    // those without panels.
    m_outputs = std::min<int>(m_outputs, static_cast<int>(outputs.size()));

    bool dataOnBank[4] = {};
    m_outputPins.assign(MAX_OUTPUTS, OutputPins{});
    for (int o = 1; o <= MAX_OUTPUTS; ++o) {
        if (o > m_outputs || m_layout.matrix->outputPanels[o - 1].empty()) {
            header += "#define NO_OUTPUT_" + std::to_string(o) + "\n\n";
            continue;
        }
        const Json::Value& pins = memberOf(outputs[o - 1], "pins");
        for (int s = 0; s < 6; ++s) {
            const Json::Value& pinName = memberOf(pins, COLOUR_PINS[s]);
            const PinCapabilities* pin = nullptr;
            if (!pinName.isString() || !ConfigurePin(pinName.asString(), "gpio", pin)) {
                LogErr(LOG_CHANNELOUT, "BBBMatrix: output %d of the panel layout has no usable pin %s\n", o,
                       COLOUR_PINS[s]);
                return false;
            }
            m_outputPins[o - 1][s] = { static_cast<int>(pin->gpioChip), 1u << pin->gpioLine };
            dataOnBank[pin->gpioChip] = true;
            // The output number goes between the name's letter and its digit: "g2" on output 3
            // becomes g32_gpio and g32_pin.
            std::string define =
                std::string("#define ") + COLOUR_PINS[s][0] + std::to_string(o) + COLOUR_PINS[s][1];
            header += define + "_gpio " + std::to_string(pin->gpioChip) + "\n";
            header += define + "_pin  " + std::to_string(pin->gpioLine) + "\n";
            if (s == 2 || s == 5)
                header += "\n";
        }
    }
    header += "\n";
    // A bank without data pins gets a macro that expands to nothing, so the program can name the
    // four banks alike. The bank that also holds the controls gets the FORCE_CLEAR form.
    for (int b = 0; b < 4; ++b) {
        header += "#define OUTPUT_GPIO_" + std::to_string(b) + "(a, b, c, d)";
        if (!dataOnBank[b])
            header += "\n";
        else if (b == controlBank.asInt())
            header += " OUTPUT_GPIO_FORCE_CLEAR a, b, c, d\n";
        else
            header += " OUTPUT_GPIO a, b, c, d\n";
    }
    header += "\n";
    if (!dataOnBank[controlBank.asInt()])
        header += "#define NO_CONTROLS_WITH_DATA\n";
    header += "\n";
    return writeBuildFile(systemPath(HEADER_FILE), header);
}

// Besides the options it sets m_planeTiming, whose bit order the encoder takes, so Setup calls it
// before Configure. It relies on m_timing, m_pruNumber and m_singlePRU having been read from the
// panel layout.
std::vector<std::string> BBBMatrix::BuildOptions() {
    std::vector<std::string> options;
    if (m_rows == 32)
        options.push_back("-DE_SCAN_LINE");
    if (m_singlePRU)
        options.push_back("-DSINGLEPRU");
    options.push_back("-DRUNNING_ON_PRU" + std::to_string(m_pruNumber));
    options.push_back("-DRUNNING_ON_PRU=" + std::to_string(m_pruNumber));
    options.push_back("-DOUTPUTS=" + std::to_string(m_outputs));
    options.push_back("-DROWS=" + std::to_string(m_rows));
    options.push_back("-DBITS=" + std::to_string(m_colorDepth));
    const int panelHeight = m_layout.panelHeight;
    int rowLength = m_layout.panelWidth * m_longestChain;
    // With fewer scan rows, one scan row carries several panel rows per half. Two panels 64 wide
    // and 32 high give 128 * 2 = 256 at 8 rows and 128 * 4 = 512 at 4 rows.
    if (m_rows * 4 == panelHeight)
        rowLength *= 2;
    else if (m_rows * 8 == panelHeight)
        rowLength *= 4;
    options.push_back("-DROW_LEN=" + std::to_string(rowLength));
    if (m_addressingAB)
        options.push_back("-DADDRESSING_AB=1");
    BrightnessSettings settings;
    settings.panelWidth = m_layout.panelWidth;
    settings.panelHeight = panelHeight;
    settings.rows = m_rows;
    settings.outputs = m_outputs;
    settings.longestChain = m_longestChain;
    settings.depth = m_colorDepth;
    settings.brightness = m_brightness;
    settings.timing = m_timing;
    settings.outputByRow = m_outputByRow;
    m_planeTiming = CalcBrightnessFlags(settings, getNRPMediaDir("/config/ledscape_dimming"), options);
    if (m_planeTiming.stats)
        options.push_back("-DENABLESTATS=1");
    if (m_outputByRow) {
        options.push_back("-DOUTPUTBYROW");
        if (m_blankRow)
            options.push_back("-DOUTPUTBLANKROW");
    } else {
        options.push_back("-DOUTPUTBYDEPTH");
    }
    return options;
}

bool BBBMatrix::BuildPruPrograms(const std::vector<std::string>& options) {
    std::vector<std::string> images = { systemPath(MAIN_IMAGE) };
    if (!m_singlePRU)
        images.push_back(systemPath(COPY_IMAGE));
    return buildPRUProgram("BBBMatrix", getNRPDDir("/src/pru/compileMatrix.sh"), options, images);
}

// The address goes in first, so the PRU finds it in place when it sees the command. volatile keeps
// the compiler from dropping or reordering the two stores.
void BBBMatrix::SetCommand(uint32_t frameAddress, uint8_t command) {
    volatile uint32_t* control = reinterpret_cast<volatile uint32_t*>(m_pru->data_ram);
    control[CONTROL_ADDRESS / 4] = frameAddress;
    // One store: the PRU sees the command bytes 4-7 change together.
    control[CONTROL_COMMAND / 4] = command;
}

// Sets m_pruStarted and m_copyStarted just for programs that did start, which is what Release goes
// by when a later step fails. The copy core is started first, so it is running before the main
// program begins.
bool BBBMatrix::StartPrus() {
    if (!m_singlePRU) {
        m_copyPru = std::make_unique<BBBPru>(1 - m_pruNumber);
        if (!m_copyPru->data_ram)
            return false;
        memset(m_copyPru->data_ram, 0, COPY_CONTROL_SIZE);
    }
    m_pru = std::make_unique<BBBPru>(m_pruNumber);
    if (!m_pru->data_ram)
        return false;

    // Slots for frames in the DDR area, each where the one before ends, page-rounded.
    m_slotStride = (m_frameLength & ~uint32_t(PAGE - 1)) + 2 * PAGE;
    m_slotCount = 0;
    for (int k = 1; k <= MAX_SLOTS; ++k) {
        // A frame of 10000 bytes gives a stride of 8192 + 8192 = 16384. With a data offset of 0
        // and an area of 65536 bytes, k up to 3 passes this test; a fourth slot would end exactly
        // at 65536 and does not.
        if (uint64_t(m_dataOffset) + uint64_t(k) * m_slotStride < m_pru->ddr_size)
            m_slotCount = k;
    }
    if (m_slotCount == 0) {
        LogErr(LOG_CHANNELOUT,
               "BBBMatrix: the DDR area of %u bytes has no room for a frame of %u bytes after the data offset of "
               "%u bytes\n",
               m_pru->ddr_size, m_frameLength, m_dataOffset);
        return false;
    }
    for (int k = 0; k < m_slotCount; ++k)
        m_frameBuffers[k] = m_pru->ddr + m_dataOffset + size_t(k) * m_slotStride;
    // Slots are used from the last down to 0 and round again: with 3 slots 2, 1, 0, 2.
    m_currentSlot = m_slotCount - 1;

    // Sets the address with command 0. The clearing after it starts at byte 4, so the address
    // survives.
    SetCommand(m_pru->ddr_phy + m_dataOffset, 0);
    memset(m_pru->data_ram + CONTROL_COMMAND, 0, CONTROL_CLEARED_END - CONTROL_COMMAND);
    for (size_t n = 0; n < STATS_ENTRIES; ++n)
        memset(m_pru->data_ram + CONTROL_CLEARED_END + n * STATS_ENTRY_SIZE, 0, 8);
    if (m_copyPru) {
        if (m_copyPru->run(systemPath(COPY_IMAGE)) != 0)
            return false;
        m_copyStarted = true;
    }
    if (m_pru->run(systemPath(MAIN_IMAGE)) != 0)
        return false;
    m_pruStarted = true;
    return true;
}

// Setup may fail with pins already switched or a core started; Release undoes both before 0 is
// returned.
int BBBMatrix::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "BBBMatrix::Init(JSON)\n");
    if (!Setup(config)) {
        Release();
        return 0;
    }
    m_layout.AddAutoOverlayModel(config, m_startChannel);
    return ChannelOutput::Init(std::move(config));
}

// The steps depend on each other: settings, pin layout and header, options, encoder, program
// build, start. The frame length comes from the encoder, and StartPrus needs it to divide up the
// DDR area.
bool BBBMatrix::Setup(const Json::Value& config) {
    if (!ReadPanelSettings(config))
        return false;
    m_channelCount = m_layout.channelCount();

    m_interleaveHandler =
        MakeInterleaveHandler(m_interleave, m_layout.panelWidth, m_layout.panelHeight, m_rows);
    FrameGeometry geometry;
    geometry.panelWidth = m_layout.panelWidth;
    geometry.panelHeight = m_layout.panelHeight;
    geometry.rows = m_rows;
    geometry.longestChain = m_longestChain;
    geometry.depth = m_colorDepth;
    geometry.outputByRow = m_outputByRow;

    ConfigEntry entry(config, "channeloutputs.json", "the BBBMatrix output", LOG_CHANNELOUT);
    std::string wiringPinout = entry.Text("wiringPinout");
    if (!entry.valid())
        return false;
    if (!isLayoutName("wiringPinout", wiringPinout))
        return false;
    std::string layoutPath;
    Json::Value pinLayout;
    if (!FindPinLayout(wiringPinout, layoutPath, pinLayout))
        return false;
    if (!WritePinHeader(pinLayout))
        return false;
    ConfigEntry layoutEntry(pinLayout, layoutPath, "the panel layout", LOG_CHANNELOUT);
    m_timing = layoutEntry.Int("timing", 0);
    m_pruNumber = layoutEntry.Int("pru", 0, 0, 1);
    m_singlePRU = layoutEntry.Int("singlePRU", 0, 0, 1) != 0;
    // The setting is in units of 1024 bytes; its upper limit of 1 << 20 gives 1 << 30, which fits
    // in 32 bits.
    m_dataOffset = static_cast<uint32_t>(layoutEntry.Int("dataOffset", 0, 0, 1 << 20)) * 1024;
    if (!layoutEntry.valid())
        return false;

    std::vector<std::string> options = BuildOptions();
    std::string why;
    m_gammaTable = MatrixGammaTable(m_gamma, m_colorDepth);
    if (!m_encoder.Configure(geometry, *m_interleaveHandler, m_gammaTable, m_planeTiming.bitOrder, why)) {
        LogErr(LOG_CHANNELOUT, "BBBMatrix: %s\n", why.c_str());
        return false;
    }
    m_frameLength = static_cast<uint32_t>(m_encoder.frameWords() * sizeof(uint32_t));
    m_outputBuffer.assign(m_encoder.frameWords(), 0);
    if (!BuildPruPrograms(options) || !StartPrus())
        return false;
    // The programs have been started with command 0. Zeroing the area before the first
    // COMMAND_SHOW keeps leftovers in it from being shown. m_slotCount is at least 1 here, so
    // m_dataOffset is below ddr_size and the subtraction cannot wrap.
    memset(m_frameBuffers[0], 0, m_pru->ddr_size - m_dataOffset);
    SetCommand(m_pru->ddr_phy + m_dataOffset, COMMAND_SHOW);
    return true;
}

int BBBMatrix::Close() {
    LogDebug(LOG_CHANNELOUT, "BBBMatrix::Close()\n");
    Release();
    return ChannelOutput::Close();
}

// Called by Close and after a failed Setup, and can be repeated, since flags, pointers, slot count
// and pin list are cleared. The stop command goes out before stop(), while m_pru still exists.
void BBBMatrix::Release() {
    // Cores whose program never started are left as they were.
    if (m_pruStarted) {
        SetCommand(m_pru->ddr_phy + m_dataOffset, COMMAND_STOP);
        m_pru->stop();
    }
    if (m_copyStarted)
        m_copyPru->stop();
    m_pru.reset();
    m_copyPru.reset();
    m_pruStarted = false;
    m_copyStarted = false;
    // With no slots PrepData and SendData return at once, so neither touches m_pru after this.
    m_slotCount = 0;
    for (const std::string& name : m_usedPins)
        PinCapabilities::getPinByName(name).configPin("default", false);
    m_usedPins.clear();
}

void BBBMatrix::PrepData(unsigned char* channelData) {
    if (m_slotCount == 0)
        return;
    // The overlay works on channelData itself, so it has to come before Encode reads it.
    m_layout.subMatrices->OverlaySubMatrices(channelData);
    if (m_planeTiming.stats && ++m_statsFrames % STATS_EVERY == 0)
        PrintStats();
    m_encoder.Encode(channelData + m_startChannel, *m_layout.matrix, m_outputs, m_outputPins, m_outputBuffer.data());
    // With three or more slots the current one is neither of the last two sent, so it can be
    // filled early. With one or two slots it is among them, and the copy waits until SendData.
    if (m_slotCount >= 3)
        memcpy(m_frameBuffers[m_currentSlot], m_outputBuffer.data(), m_frameLength);
}

int BBBMatrix::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "BBBMatrix::SendData(%p)\n", channelData);
    if (m_slotCount == 0)
        return 0;
    const int slot = m_currentSlot;
    if (m_slotCount <= 2)
        memcpy(m_frameBuffers[slot], m_outputBuffer.data(), m_frameLength);
    m_currentSlot = slot == 0 ? m_slotCount - 1 : slot - 1;
    uint8_t* start = m_frameBuffers[slot];
    // msync requires a page-aligned address. If the DDR area starts on a page, a data offset of 1
    // KiB puts the slots 1024 bytes into one; the start then moves back by 1024 and the length
    // grows by as much.
    size_t misalignment = reinterpret_cast<uintptr_t>(start) % PAGE;
    msync(start - misalignment, m_frameLength + misalignment, MS_SYNC);
    SetCommand(m_pru->ddr_phy + m_dataOffset + static_cast<uint32_t>(start - m_frameBuffers[0]), COMMAND_SHOW);
    return m_channelCount;
}

// Both ends are inclusive: start 0 and 300 channels give 0 to 299. The sub-matrices add ranges of
// their own, as PrepData overlays them.
void BBBMatrix::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_channelCount > 0)
        addRange(static_cast<int>(m_startChannel), static_cast<int>(m_startChannel) + m_channelCount - 1);
    if (m_layout.subMatrices)
        m_layout.subMatrices->GetRequiredChannelRanges(addRange);
}

// Draws into channelData, so the pattern passes through Encode like ordinary data.
void BBBMatrix::OverlayTestData(unsigned char* channelData, int cycleNum, int testType) {
    if (!m_layout.matrix)
        return;
    unsigned char* data = channelData + m_startChannel;
    const PanelMatrix& matrix = *m_layout.matrix;
    const int width = m_layout.panelWidth;
    const int row = m_layout.panelHeight <= 16 ? 1 : 2;
    for (int output = 0; output < m_outputs; ++output) {
        const std::vector<int>& panels = matrix.outputPanels[output];
        const int count = static_cast<int>(panels.size());
        for (int j = 0; j < count; ++j) {
            const LEDPanel& panel = matrix.panels[panels[j]];
            panel.drawTestPattern(data, cycleNum, testType);
            panel.drawNumber(output + 1, width / 2 + 1, row, data);
            // Numbers count down along the output's list: with 4 panels the first gets 4 and the
            // last 1.
            panel.drawNumber(count - j, width / 2 + 8, row, data);
        }
    }
}

void BBBMatrix::PrintStats() {
    const uint8_t* stats = m_pru->data_ram + CONTROL_CLEARED_END;
    std::string text;
    char line[128];
    for (int i = 0; i < m_colorDepth; ++i) {
        snprintf(line, sizeof(line), "DV: %d    %8X   %8X\n", m_colorDepth - i, m_planeTiming.onTimes[i],
                 m_planeTiming.delays[i]);
        text += line;
    }
    uint64_t sum = 0;
    int entries = 0;
    for (int r = 0; r < m_rows; ++r) {
        for (int n = m_colorDepth; n >= 1; --n) {
            uint32_t words[3];
            // Entries are in row order, highest bit first: at depth 8, row 2 and bit 7 are entry 2
            // * 8 + 1 = 17, at byte 28 + 12 * 17 = 232.
            memcpy(words, stats + STATS_ENTRY_SIZE * (size_t(r) * m_colorDepth + (m_colorDepth - n)), sizeof(words));
            snprintf(line, sizeof(line), "r%2d  b%2d:   %8X   %8X   %8X\n", r, n, words[0], words[1], words[2]);
            text += line;
            sum += words[0];
            ++entries;
        }
    }
    // Averages the first word of the entries. The divisor is at least 6, as m_rows is at least 1
    // and the depth at least 6.
    snprintf(line, sizeof(line), "Average Per Row/Bit:   %8X\n", static_cast<unsigned>(sum / entries));
    text += line;
    writeBuildFile(systemPath(STATS_FILE), text);
}

void BBBMatrix::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "BBBMatrix::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Width          : %d\n", m_layout.matrix ? m_layout.matrix->width : 0);
    LogDebug(LOG_CHANNELOUT, "    Height         : %d\n", m_layout.matrix ? m_layout.matrix->height : 0);
    LogDebug(LOG_CHANNELOUT, "    Rows           : %d\n", m_outputs * m_layout.panelHeight);
    LogDebug(LOG_CHANNELOUT, "    Row Size       : %d\n", m_rowSize);
    LogDebug(LOG_CHANNELOUT, "    Color Depth    : %d\n", m_colorDepth);
    LogDebug(LOG_CHANNELOUT, "    Outputs        : %d\n", m_outputs);
    LogDebug(LOG_CHANNELOUT, "    Longest Chain  : %d\n", m_longestChain);
    LogDebug(LOG_CHANNELOUT, "    Inverted Data  : %d\n", m_layout.invertedData ? 1 : 0);
    ChannelOutput::DumpConfig();
}

class BBBMatrixPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    BBBMatrixPlugin() : NRPPlugins::Plugin("BBBMatrix") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new BBBMatrix(startChannel, channelCount);
    }
};

// C linkage keeps the name unmangled, so that it can be looked up in the loaded library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new BBBMatrixPlugin();
}
