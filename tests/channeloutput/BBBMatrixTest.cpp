// Tests of the BeagleBone panel output on a simulated board: the pin header
// and the options a stub build script at the installation root receives, the
// images it leaves loaded into the PRU cores of the simulated /dev/mem, and
// the frames a fake PRU finds through the control block, decoded back into
// bit planes and compared with the channels through the gamma curve.

#include "channeloutput/BBBMatrix.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "settings.h"
#include "support/SimulatedBoard.h"
#include "support/TestFiles.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

namespace fs = std::filesystem;

// Both arrays here and the next one are indexed by PRU core number. SimulatedBoard takes these
// physical addresses directly. The first word of a core's data RAM holds the frame address and the
// word at offset 4 holds the command.
constexpr off_t DATA_RAM[2] = { 0x4A300000, 0x4A302000 };
// The tests expect 2 here while a core runs, HALTED after Close, and 0 when Init failed before it
// touched the core.
constexpr off_t CONTROL[2] = { 0x4A322000, 0x4A324000 };
constexpr off_t INST_RAM[2] = { 0x4A334000, 0x4A338000 };
// This must equal the address that useDdr writes as text into the uio map file, because the slot
// addresses the tests expect are counted from it.
constexpr uint32_t DDR = 0x8F000000;
constexpr uint32_t HALTED = 1;
// The single instruction word of the image that elfImage builds. Finding it in a core's
// instruction RAM shows that the image was really loaded there.
constexpr uint32_t CODE_WORD = 0x13572468;

// Where a pin lives: GPIO bank and line, from the board's header table.
struct TestPin {
    const char* name;
    int bank;
    int line;
};

// The cape's control lines (bank 1) and the data pins of its four outputs.
const TestPin LATCH = { "P8-15", 1, 15 };
const TestPin OE = { "P8-12", 1, 12 }; // PRU 0 output 14
const TestPin CLOCK = { "P8-16", 1, 14 };
const TestPin SELECTS[] = { { "P8-22", 1, 5 }, { "P8-23", 1, 4 }, { "P8-24", 1, 1 }, { "P8-21", 1, 30 } };
// The first index is the zero-based output, the second follows the order of COLOURS. No two
// entries share a bank and line, nor do they clash with the control pins, and expectFrameShows
// relies on that to assign each set bit to a single pixel. Bank 3 carries no data, which is what
// makes its macro empty in the expected header.
const TestPin DATA[4][6] = {
    { { "P8-03", 1, 6 }, { "P8-04", 1, 7 }, { "P8-05", 1, 2 },
      { "P8-06", 1, 3 }, { "P8-25", 1, 0 }, { "P8-26", 1, 29 } },
    { { "P8-07", 2, 2 }, { "P8-08", 2, 3 }, { "P8-09", 2, 5 },
      { "P8-10", 2, 4 }, { "P8-18", 2, 1 }, { "P8-27", 2, 22 } },
    { { "P8-13", 0, 23 }, { "P8-14", 0, 26 }, { "P8-17", 0, 27 },
      { "P8-19", 0, 22 }, { "P8-31", 0, 10 }, { "P8-32", 0, 11 } },
    { { "P8-28", 2, 24 }, { "P8-29", 2, 23 }, { "P8-30", 2, 25 },
      { "P8-33", 0, 9 }, { "P8-35", 0, 8 }, { "P8-20", 1, 31 } },
};
const char* const COLOURS[6] = { "r1", "g1", "b1", "r2", "g2", "b2" };

// Index 2 is the dash of a header name such as P8-03, so the directory becomes ocp:P8_03_pinmux. A
// name with a longer prefix would have the wrong character replaced.
std::string muxState(const std::string& pin) {
    std::string mux = pin;
    mux[2] = '_';
    return "/sys/devices/platform/ocp/ocp:" + mux + "_pinmux/state";
}
std::string direction(const TestPin& pin) {
    return "/sys/class/gpio/gpio" + std::to_string(pin.bank * 32 + pin.line) + "/direction";
}

// The list includes the sel4 pin, which a panel with eight row addresses does not use, so tests
// that walk it have to leave that pin out.
std::vector<TestPin> allPins() {
    std::vector<TestPin> pins = { LATCH, OE, CLOCK };
    pins.insert(pins.end(), std::begin(SELECTS), std::end(SELECTS));
    for (const auto& output : DATA)
        pins.insert(pins.end(), std::begin(output), std::end(output));
    return pins;
}

Json::Value control(const char* type, const TestPin& pin) {
    Json::Value line;
    line["type"] = type;
    line["pin"] = pin.name;
    return line;
}

// A cape layout with four outputs; control lines on `controlBank`.
Json::Value pinLayout(int controlBank = 1, int pru = 0) {
    // The bank number goes into the JSON as it is and leaves the pin names alone. A test can
    // therefore give each layout its own number and recognise it later in the generated header.
    Json::Value layout;
    layout["longName"] = "Test cape";
    layout["timing"] = 2;
    layout["pru"] = pru;
    layout["controls"]["gpio"] = controlBank;
    layout["controls"]["latch"] = control("gpio", LATCH);
    layout["controls"]["oe"] = control("pruout", OE);
    layout["controls"]["clock"] = control("gpio", CLOCK);
    for (int i = 0; i < 3; ++i)
        layout["controls"]["sel" + std::to_string(i)] = control("gpio", SELECTS[i]);
    // sel3 is declared but unused, so the header is expected to go from sel2 straight to sel4 when
    // 32 row addresses are needed.
    layout["controls"]["sel3"]["type"] = "none";
    layout["controls"]["sel4"] = control("gpio", SELECTS[3]);
    for (int o = 0; o < 4; ++o) {
        for (int s = 0; s < 6; ++s)
            layout["outputs"][o]["pins"][COLOURS[s]] = DATA[o][s].name;
    }
    return layout;
}

// Both numbers count from zero, while the driver's messages and the names in the header count
// outputs from one.
struct PanelPlace {
    int output;
    int chain;
};

// 32x16 panels at column chain·32, row output·16.
Json::Value outputConfig(const std::vector<PanelPlace>& places) {
    // Only the keys the tests depend on are set. Depth, brightness, scan and output order are left
    // out, so a test that does not add them checks the driver's defaults.
    Json::Value config;
    config["type"] = "BBBMatrix";
    config["panelWidth"] = 32;
    config["panelHeight"] = 16;
    config["gamma"] = "2.2";
    config["panels"] = Json::arrayValue;
    for (const PanelPlace& place : places) {
        Json::Value panel;
        panel["outputNumber"] = place.output;
        panel["panelNumber"] = place.chain;
        panel["xOffset"] = place.chain * 32;
        panel["yOffset"] = place.output * 16;
        panel["orientation"] = "N";
        config["panels"].append(panel);
    }
    return config;
}

// A 32-bit ELF whose one executable segment is CODE_WORD at address 0.
std::string elfImage() {
    // 52 bytes of ELF header and one 32-byte program header, zeroed so that the fields not set
    // below read as 0.
    std::string image(52 + 32, '\0');
    // The literal is split after \x7F because E is a hex digit and would otherwise be taken into
    // the escape. The three bytes after the name mark a 32-bit, little-endian, version 1 file.
    memcpy(&image[0], "\x7F" "ELF\x01\x01\x01", 7);
    auto put = [&](size_t at, uint32_t value) { memcpy(&image[at], &value, 4); };
    // The program header table starts right behind the ELF header, and the 16-bit count written
    // next says that it has one entry.
    put(0x1C, 52);
    uint16_t count = 1;
    memcpy(&image[0x2C], &count, 2);
    put(52, 1);
    // The file offset of the segment is the size before the code is appended, 52 + 32 = 84. This
    // line must therefore stay ahead of the append at the end.
    put(52 + 4, static_cast<uint32_t>(image.size()));
    put(52 + 8, 0);
    put(52 + 16, 4);
    put(52 + 20, 4);
    // Flags 5 are read plus execute, which marks the segment as code.
    put(52 + 24, 5);
    image.append(reinterpret_cast<const char*>(&CODE_WORD), 4);
    return image;
}

// The order the eight planes go out in at depth 8.
const std::vector<int> DEPTH_8_ORDER = { 7, 3, 5, 1, 2, 6, 4, 0 };

class BBBMatrixTest : public LoggedTest {
protected:
    // Builds a complete board on which Init succeeds, so that each test only has to change what it
    // is about. BadSetupsFailInitWithAnErrorAndLeaveThePrusAlone calls this again for each case,
    // so it has to work on a fixture that is already set up.
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(board.makeMemory());
        // Device tree strings end in a NUL byte, and the simulated file keeps it so that the
        // driver reads what a real board would give it.
        board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
        board.write("/sys/class/gpio/export", "");
        board.makeDirectory("/tmp");
        useDdr(0x100000);
        // The files start out empty, so a pin that the driver never touched can be told from one
        // that it set to "gpio" or "default".
        for (const TestPin& pin : allPins()) {
            board.write(muxState(pin.name), "");
            board.write(direction(pin), "");
        }
        PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());
        std::ofstream(Path("image.elf"), std::ios::binary) << elfImage();
        chmod(Path("image.elf").c_str(), 0644);
        writeBuildScript(0, true);
        writeLayout(getNRPMediaDir("/tmp/panels/Hexaquill.json"), pinLayout());
    }
    // Removes whole directories below the media and installation roots, so those roots must belong
    // to the tests. Without this, a layout or dimming file left by one test would be picked up by
    // the next. It has to tolerate a second call in a row, since the bad setup test runs it after
    // each case and the framework runs it once more.
    void TearDown() override {
        PinCapabilities::InitGPIO("NRPD", nullptr);
        std::error_code ignored;
        for (const std::string& path : { getNRPMediaDir("/tmp/panels"), getNRPMediaDir("/config/ledscape_dimming"),
                                         getNRPDDir("/src/pru"), getNRPDDir("/capes") })
            fs::remove_all(path, ignored);
        LoggedTest::TearDown();
    }

    // The map files hold hexadecimal text with a 0x prefix and a newline. Call this before Init; a
    // test that wants another size simply overwrites the files that SetUp made.
    void useDdr(uint32_t size) const {
        board.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
        board.write("/sys/class/uio/uio0/maps/map1/size", "0x" + hex(size) + "\n");
    }
    static std::string hex(uint32_t value) {
        char text[16];
        snprintf(text, sizeof(text), "%x", value);
        return text;
    }
    static void writeLayout(const std::string& path, const Json::Value& layout) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << layout.toStyledString();
    }
    // The stand-in for the PRU build: records its arguments and the header,
    // and leaves the test's image as both programs unless told not to.
    void writeBuildScript(int exitStatus, bool leavesImages) const {
        // The script prints one argument per line and copies the header at the moment it runs, so
        // the copy proves that the header was finished before the build was started. Each run
        // overwrites both records, and the tests see those of the latest build.
        std::string script = getNRPDDir("/src/pru/compileMatrix.sh");
        fs::create_directories(fs::path(script).parent_path());
        std::ofstream out(script);
        out << "printf '%s\\n' \"$@\" > '" << Path("argv") << "'\n"
            << "cp '" << board.path("/tmp/PanelPinConfiguration.hp") << "' '" << Path("header") << "'\n";
        // Leaving the images out is independent of the exit status, so a build can claim success
        // and still produce nothing.
        if (leavesImages) {
            for (const char* image : { "/tmp/TarvelMatrix.out", "/tmp/TarvelMatrixPRUCpy.out" })
                out << "install -m 0644 '" << Path("image.elf") << "' '" << board.path(image) << "'\n";
        }
        out << "exit " << exitStatus << "\n";
    }
    std::vector<std::string> argv() const {
        // If no build ran since the test began, the file is missing and the list comes back empty.
        std::vector<std::string> args;
        std::ifstream in(Path("argv"));
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }

    SimulatedBoard board;
};

// Reads what a PRU program would through the control block of core `pru`:
// the frame named by word 0 once command byte 4 says 1.
class FakeMatrixPru {
public:
    // Keeps a reference to the board, which must outlive this object. The frame length is in bytes
    // and has to be worked out by the test from panel size, chain length and depth.
    FakeMatrixPru(const SimulatedBoard& board, int pru, uint32_t frameLength)
        : m_board(board), m_pru(pru), m_frameLength(frameLength) {}

    // 1 means a frame is waiting, 0 that it was taken, and 0xFF that the program should stop.
    uint32_t command() const { return m_board.memoryWord(DATA_RAM[m_pru] + 4); }
    uint32_t address() const { return m_board.memoryWord(DATA_RAM[m_pru]); }
    // The frame the host handed over, as words; takes the command back to 0.
    std::vector<uint32_t> take() const {
        // The physical address doubles as the offset into the simulated /dev/mem. Setting the
        // command back to 0 matters for the next frame: a 1 seen after the next SendData must then
        // be new and cannot be left over from this one.
        std::vector<uint32_t> words(m_frameLength / 4);
        std::ifstream memory(m_board.path("/dev/mem"), std::ios::binary);
        memory.seekg(address());
        memory.read(reinterpret_cast<char*>(words.data()), m_frameLength);
        m_board.setMemoryWord(DATA_RAM[m_pru] + 4, 0);
        return words;
    }

private:
    const SimulatedBoard& m_board;
    int m_pru;
    uint32_t m_frameLength;
};

// Turns a frame of 32x16 panels, 8 row addresses, output by depth, back into
// each pixel's levels and compares them with the channels through `gamma`;
// every bit of the frame must belong to some pixel.
void expectFrameShows(const std::vector<uint32_t>& frame, const std::vector<uint8_t>& channels, int matrixWidth,
                      const std::vector<PanelPlace>& places, int chain, const std::vector<int>& bitOrder,
                      const std::array<uint16_t, 256>& gamma) {
    // A frame holds one block per bit plane, in it one block per row address, and in that four
    // words per column, one for each GPIO bank. With two chained panels a row takes 4 * 2 * 32 =
    // 256 words, and eight planes of eight rows make 65536 bytes.
    const int width = 32, rows = 8;
    const size_t rowWords = 4 * size_t(chain) * width;
    size_t expectedBits = 0;
    int mismatches = 0;
    for (const PanelPlace& place : places) {
        // The data shifted out first ends up in the panel furthest down the chain, so the chain is
        // stored backwards. In a chain of two, panel 1 starts at word 0 and panel 0 at word 128.
        const size_t panelStart = size_t(4) * width * (chain - place.chain - 1);
        for (int k = 0; k < rows; ++k) {
            for (int x = 0; x < width; ++x) {
                for (int s = 0; s < 6; ++s) {
                    const TestPin& pin = DATA[place.output][s];
                    // One row address lights two rows at once: the first three colours belong to
                    // the upper half of the panel and the other three to the row eight further
                    // down.
                    const int y = place.output * 16 + k + (s < 3 ? 0 : 8);
                    // For output 1, chain 1, k = 2, x = 3 and g2 on a matrix 64 wide, y is 16 + 2
                    // + 8 = 26 and the channel is (26 * 64 + 32 + 3) * 3 + 1 = 5098.
                    const size_t channel = (size_t(y) * matrixWidth + place.chain * 32 + x) * 3 + s % 3;
                    const uint16_t wanted = gamma[channels[channel]];
                    uint16_t level = 0;
                    // The plane sent at position n carries bit bitOrder[n] of the level, so the
                    // level is put together again from one bit per plane.
                    for (size_t n = 0; n < bitOrder.size(); ++n) {
                        uint32_t word = frame[n * rows * rowWords + k * rowWords + panelStart + 4 * x + pin.bank];
                        if (word & (1u << pin.line))
                            level |= uint16_t(1u << bitOrder[n]);
                    }
                    // Only the first five mismatches are printed, to keep a wholly wrong frame
                    // from flooding the log.
                    if (level != wanted && ++mismatches <= 5)
                        ADD_FAILURE() << "output " << place.output << " chain " << place.chain << " row " << k
                                      << " column " << x << " " << COLOURS[s] << ": " << level << ", not " << wanted;
                    expectedBits += __builtin_popcount(wanted);
                }
            }
        }
    }
    // When every pixel matches, the frame holds at least the expected bits. A higher total then
    // means that a control line, an unused pin or the place of an absent panel was set.
    size_t bits = 0;
    for (uint32_t word : frame)
        bits += __builtin_popcount(word);
    EXPECT_EQ(bits, expectedBits) << "bits that belong to no pixel";
}

std::vector<uint8_t> randomChannels(unsigned seed) {
    std::vector<uint8_t> channels(NRPD_MAX_CHANNELS);
    std::mt19937 random(seed);
    // Fills a matrix of up to 64x96 pixels and leaves the remaining channels at 0. The generator's
    // sequence is fixed by the standard, so a seed gives the same frame on each run and a failure
    // can be repeated.
    for (size_t i = 0; i < 64 * 96 * 3; ++i)
        channels[i] = static_cast<uint8_t>(random());
    return channels;
}

// The numbers count down while the planes go out in DEPTH_8_ORDER, so each value is 138 shifted
// left by the bit of its plane. BRIGHTNESS8 is for bit 7, 138 * 128 = 17664, and BRIGHTNESS7 for
// bit 3, 138 * 8 = 1104.
const std::vector<std::string> DEPTH_8_BRIGHTNESS = {
    "-DBRIGHTNESS8=17664", "-DDELAY8=0", "-DBRIGHTNESS7=1104", "-DDELAY7=0", "-DBRIGHTNESS6=4416", "-DDELAY6=0",
    "-DBRIGHTNESS5=276",   "-DDELAY5=0", "-DBRIGHTNESS4=552",  "-DDELAY4=0", "-DBRIGHTNESS3=8832", "-DDELAY3=0",
    "-DBRIGHTNESS2=2208",  "-DDELAY2=0", "-DBRIGHTNESS1=138",  "-DDELAY1=0",
};

// The options are compared as a whole list, so the order of head, brightness and tail is part of
// what is tested.
std::vector<std::string> withBrightness(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), DEPTH_8_BRIGHTNESS.begin(), DEPTH_8_BRIGHTNESS.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

} // namespace

TEST_F(BBBMatrixTest, TheHeaderAndOptionsFollowTheLayoutCutToItsFourOutputs) {
    // Panels on outputs 0-5; the layout has pins for four.
    std::vector<PanelPlace> places = { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 0 }, { 5, 0 } };
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(outputConfig(places)), 1) << LogText();

    // The output enable is named by its PRU output number, 14, while the other controls are named
    // by their GPIO line.
    std::string expected =
        "#define gpio_latch 15\n\n"
        "#define pru_oe 14\n\n"
        "#define gpio_clock 14\n\n"
        "#define gpio_sel0 5\n#define gpio_sel1 4\n#define gpio_sel2 1\n\n"
        "#define CONTROLS_GPIO_BASE GPIO1\n#define gpio_controls_led_mask gpio1_led_mask\n\n";
    for (int o = 0; o < 4; ++o) {
        for (int s = 0; s < 6; ++s) {
            // The output number goes between the colour letter and the half: r1 of the third
            // output becomes r31, and g2 of the second becomes g22.
            std::string name = std::string(1, COLOURS[s][0]) + std::to_string(o + 1) + COLOURS[s][1];
            expected += "#define " + name + "_gpio " + std::to_string(DATA[o][s].bank) + "\n";
            expected += "#define " + name + "_pin  " + std::to_string(DATA[o][s].line) + "\n";
            if (s == 2 || s == 5)
                expected += "\n";
        }
    }
    // Bank 1 gets the force-clear variant because it carries the controls as well as data. Banks 0
    // and 2 carry data alone, and bank 3 has none.
    expected += "#define NO_OUTPUT_5\n\n#define NO_OUTPUT_6\n\n#define NO_OUTPUT_7\n\n#define NO_OUTPUT_8\n\n\n"
                "#define OUTPUT_GPIO_0(a, b, c, d) OUTPUT_GPIO a, b, c, d\n"
                "#define OUTPUT_GPIO_1(a, b, c, d) OUTPUT_GPIO_FORCE_CLEAR a, b, c, d\n"
                "#define OUTPUT_GPIO_2(a, b, c, d) OUTPUT_GPIO a, b, c, d\n"
                "#define OUTPUT_GPIO_3(a, b, c, d)\n\n\n";
    EXPECT_EQ(readFile(Path("header")), expected);
    EXPECT_EQ(board.read("/tmp/PanelPinConfiguration.hp"), expected);

    // Seven panels were configured, but OUTPUTS is cut to 4. ROW_LEN is 64 because output 1 has
    // two panels of 32 columns, and ROWS is 8 because a panel 16 high shows two rows per address.
    EXPECT_EQ(argv(), withBrightness({ "-DRUNNING_ON_PRU0", "-DRUNNING_ON_PRU=0", "-DOUTPUTS=4", "-DROWS=8",
                                       "-DBITS=8", "-DROW_LEN=64" },
                                     { "-DOUTPUTBYDEPTH" }));

    // Both cores run the image the build left; the PRU is told to show slot 0.
    for (int core : { 0, 1 }) {
        EXPECT_EQ(board.memoryWord(INST_RAM[core]), CODE_WORD) << core;
        EXPECT_EQ(board.memoryWord(CONTROL[core]), 2u) << core;
    }
    EXPECT_EQ(board.memoryWord(DATA_RAM[0]), DDR);
    EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 1u);
    for (const TestPin& pin : allPins()) {
        if (std::string(pin.name) == SELECTS[3].name)
            continue; // sel4 is only for 32 row addresses
        EXPECT_EQ(board.read(muxState(pin.name)), std::string(pin.name) == OE.name ? "pruout\n" : "gpio\n") << pin.name;
        EXPECT_EQ(board.read(direction(pin)), "out\n") << pin.name;
    }
    output.Close();
}

TEST_F(BBBMatrixTest, ControlsOnABankWithoutDataAndThirtyTwoRowAddresses) {
    // Moves the controls to bank 3, where no data pin lives, and the panel program to core 1.
    writeLayout(getNRPMediaDir("/tmp/panels/Hexaquill.json"), pinLayout(3, 1));
    Json::Value config = outputConfig({ { 0, 0 } });
    config["panelHeight"] = 64;
    config["panelScan"] = 32;
    config["panelAddressing"] = 1;
    config["panels"][0]["yOffset"] = 0;
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(config), 1) << LogText();
    std::string header = readFile(Path("header"));
    // sel4 appears here because 32 row addresses need a fifth select line.
    EXPECT_NE(header.find("#define gpio_sel2 1\n#define gpio_sel4 30\n\n#define CONTROLS_GPIO_BASE GPIO3\n"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("#define OUTPUT_GPIO_3(a, b, c, d)\n\n#define NO_CONTROLS_WITH_DATA\n\n"), std::string::npos)
        << header;
    std::vector<std::string> args = argv();
    // Guards the iterator arithmetic below, which would run past the end of a shorter list. The
    // brightness options that follow the first eight are covered by other tests.
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
              (std::vector<std::string>{ "-DE_SCAN_LINE", "-DRUNNING_ON_PRU1", "-DRUNNING_ON_PRU=1", "-DOUTPUTS=1",
                                         "-DROWS=32", "-DBITS=8", "-DROW_LEN=32", "-DADDRESSING_AB=1" }));
    // The panel program runs on core 1 and is told through core 1's data RAM.
    EXPECT_EQ(board.memoryWord(DATA_RAM[1] + 4), 1u);
    EXPECT_EQ(board.memoryWord(DATA_RAM[1]), DDR);
    output.Close();
}

TEST_F(BBBMatrixTest, SettingsOutsideTheirRangeAreCorrectedInTheOptions) {
    struct Case {
        const char* what;
        const char* key;
        Json::Value value;
        std::vector<std::string> wanted; // options that must be there
    };
    // Depth 13 falls back to 8, and brightness 0 or 11 to full. At brightness 5 the on time is
    // halved, 17664 to 8832, and the delay makes up the rest of the period. With scan 4 a panel 16
    // high has 16 / (2 * 4) = 2 stretches per address, so a row grows from 32 to 64 columns; scan
    // 2 gives 128.
    const Case cases[] = {
        { "depth -10 sets the blank row", "panelColorDepth", -10, { "-DBITS=10" } },
        { "depth 13", "panelColorDepth", 13, { "-DBITS=8" } },
        { "brightness 0", "brightness", 0, { "-DBRIGHTNESS8=17664" } },
        { "brightness 11", "brightness", 11, { "-DBRIGHTNESS8=17664" } },
        { "brightness 5", "brightness", 5, { "-DBRIGHTNESS8=8832", "-DDELAY8=8832" } },
        { "scan 0", "panelScan", 0, { "-DROWS=8", "-DROW_LEN=32" } },
        { "scan 4 interleaves", "panelScan", 4, { "-DROWS=4", "-DROW_LEN=64" } },
        { "scan 2", "panelScan", 2, { "-DROWS=2", "-DROW_LEN=128" } },
        { "by row", "panelOutputOrder", true, { "-DOUTPUTBYROW" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value config = outputConfig({ { 0, 0 } });
        config[c.key] = c.value;
        BBBMatrix output(0, 0);
        ASSERT_EQ(output.Init(config), 1) << LogText();
        std::vector<std::string> args = argv();
        // Looks for the option anywhere in the list, since its position depends on the other
        // settings.
        for (const std::string& option : c.wanted)
            EXPECT_NE(std::find(args.begin(), args.end(), option), args.end()) << option;
        output.Close();
    }
    // The blank row flag from a negative depth goes out with output by row.
    Json::Value config = outputConfig({ { 0, 0 } });
    config["panelColorDepth"] = -10;
    config["panelOutputOrder"] = true;
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(config), 1) << LogText();
    std::vector<std::string> args = argv();
    // The list must end with these two, so the blank row option comes after the order option.
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
              (std::vector<std::string>{ "-DOUTPUTBYROW", "-DOUTPUTBLANKROW" }));
    output.Close();
}

TEST_F(BBBMatrixTest, TheMediaLayoutWinsOverCapePanelsWhichWinsOverTheInstalledOne) {
    // SetUp placed a media layout, which would win over the files this test starts with.
    fs::remove_all(getNRPMediaDir("/tmp/panels"));
    // Each layout file gets a different control bank, and the bank found in the header tells which
    // file was read.
    writeLayout(getNRPDDir("/capes/bbb/panels/Hexaquill.json"), pinLayout(0));
    writeLayout(getNRPDDir("/capes/bbb/panels/Hexaquill-v2.json"), pinLayout(3));
    auto controlBankUsed = [&](const char* wiring) {
        Json::Value config = outputConfig({ { 0, 0 } });
        if (wiring)
            config["wiringPinout"] = wiring;
        BBBMatrix output(0, 0);
        EXPECT_EQ(output.Init(config), 1) << LogText();
        output.Close();
        std::string header = readFile(Path("header"));
        size_t at = header.find("CONTROLS_GPIO_BASE GPIO");
        // The search text is 23 characters long, so the bank digit follows at that offset. A
        // header without the line gives -1, which matches none of the expected banks.
        return at == std::string::npos ? -1 : header[at + 23] - '0';
    };
    EXPECT_EQ(controlBankUsed(nullptr), 0);
    EXPECT_EQ(controlBankUsed("v2"), 3);
    EXPECT_EQ(controlBankUsed("v9"), 0); // other wirings keep the plain name
    writeLayout(getNRPMediaDir("/tmp/panels/CapePanels.json"), pinLayout(2));
    EXPECT_EQ(controlBankUsed(nullptr), 2);
    // The general media layout beats even the installed file that matches the wiring name exactly.
    EXPECT_EQ(controlBankUsed("v2"), 2);
    writeLayout(getNRPMediaDir("/tmp/panels/Hexaquill.json"), pinLayout(1));
    EXPECT_EQ(controlBankUsed(nullptr), 1);
    // The plain media file does not serve a named wiring, so v2 still gets the CapePanels layout.
    EXPECT_EQ(controlBankUsed("v2"), 2);
}

TEST_F(BBBMatrixTest, FramesReachThePruInTurnThroughEverySlotAndDecodeToTheChannels) {
    // Output 2 has only the second place of its chain filled and output 3 only the first. The
    // empty places must stay dark, which the bit count in expectFrameShows checks.
    std::vector<PanelPlace> places = { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 2, 0 }, { 3, 0 }, { 3, 1 } };
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(outputConfig(places)), 1) << LogText();
    const uint32_t frameLength = 16 * 32 * 2 * 8 * 8;
    // Slots lie 8192 bytes further apart than a frame is long: 65536 + 8192 = 73728. Fourteen of
    // these would fit in the area, so its size alone does not set the count of eight.
    const uint32_t stride = frameLength + 8192;
    FakeMatrixPru pru(board, 0, frameLength);
    ASSERT_EQ(pru.command(), 1u);
    EXPECT_EQ(pru.address(), DDR);
    const std::array<uint16_t, 256> gamma = MatrixGammaTable(2.2, 8);
    // Eight slots fit the 1 MiB area: the last first, then downwards, round again.
    const int slots[] = { 7, 6, 5, 4, 3, 2, 1, 0, 7 };
    for (unsigned frame = 0; frame < 9; ++frame) {
        SCOPED_TRACE(frame);
        std::vector<uint8_t> channels = randomChannels(frame);
        output.PrepData(channels.data());
        // The return value is the number of channels the matrix covers: 64 columns, four outputs
        // of 16 rows, three colours.
        EXPECT_EQ(output.SendData(channels.data()), 64 * 64 * 3);
        ASSERT_EQ(pru.command(), 1u);
        EXPECT_EQ(pru.address(), DDR + slots[frame] * stride);
        // Frames 0 and 8 share slot 7, so decoding both also shows that nothing of the older frame
        // is left in a reused slot. The frames between are taken without decoding to reset the
        // command.
        if (frame == 0 || frame == 8)
            expectFrameShows(pru.take(), channels, 64, places, 2, DEPTH_8_ORDER, gamma);
        else
            pru.take();
    }
    output.Close();
    EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 0xFFu);
}

TEST_F(BBBMatrixTest, WithTwoSlotsSendDataCopiesTheFrameIntoTheSlotItNames) {
    // A frame is 32768 bytes and a slot 40960. The 90112 bytes given here hold two slots, 81920
    // bytes, but not a third.
    useDdr(2 * (16 * 32 * 8 * 8) + 3 * 8192);
    std::vector<PanelPlace> places = { { 0, 0 } };
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(outputConfig(places)), 1) << LogText();
    const uint32_t frameLength = 16 * 32 * 8 * 8;
    FakeMatrixPru pru(board, 0, frameLength);
    const std::array<uint16_t, 256> gamma = MatrixGammaTable(2.2, 8);
    const int slots[] = { 1, 0, 1 };
    // The third frame returns to slot 1, and each frame is decoded because the contents of the
    // slot are the point of this test.
    for (unsigned frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        std::vector<uint8_t> channels = randomChannels(100 + frame);
        output.PrepData(channels.data());
        output.SendData(channels.data());
        EXPECT_EQ(pru.address(), DDR + slots[frame] * (frameLength + 8192));
        expectFrameShows(pru.take(), channels, 32, places, 1, DEPTH_8_ORDER, gamma);
    }
    output.Close();
}

TEST_F(BBBMatrixTest, DepthTwelveLightsEveryPlaneFromTheTopBitDown) {
    // Without an order of its own the panels stayed dark at depth 12.
    Json::Value config = outputConfig({ { 0, 0 } });
    config["panelColorDepth"] = 12;
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(config), 1) << LogText();
    std::vector<std::string> args = argv();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    auto isBrightness = [](const std::string& a) { return a.rfind("-DBRIGHTNESS", 0) == 0; };
    EXPECT_EQ(std::count_if(args.begin(), args.end(), isBrightness), 12);
    // Twelve planes instead of eight lengthen the frame to 49152 bytes, and the gamma table must
    // be made for the same depth.
    FakeMatrixPru pru(board, 0, 16 * 32 * 12 * 8);
    std::vector<uint8_t> channels = randomChannels(7);
    output.PrepData(channels.data());
    output.SendData(channels.data());
    expectFrameShows(pru.take(), channels, 32, { { 0, 0 } }, 1, { 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0 },
                     MatrixGammaTable(2.2, 12));
    output.Close();
}

TEST_F(BBBMatrixTest, CloseStopsThePruHaltsBothCoresAndGivesThePinsBack) {
    BBBMatrix output(0, 0);
    ASSERT_EQ(output.Init(outputConfig({ { 0, 0 } })), 1) << LogText();
    output.Close();
    EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 0xFFu);
    EXPECT_EQ(board.memoryWord(CONTROL[0]), HALTED);
    EXPECT_EQ(board.memoryWord(CONTROL[1]), HALTED);
    // The control lines and output 1's pins; sel3 is not used, sel4 only for 32 row addresses.
    std::vector<TestPin> used = { LATCH, OE, CLOCK, SELECTS[0], SELECTS[1], SELECTS[2] };
    used.insert(used.end(), std::begin(DATA[0]), std::end(DATA[0]));
    for (const TestPin& pin : used)
        EXPECT_EQ(board.read(muxState(pin.name)), "default\n") << pin.name;
    // Output 2 has no panel, so its pins must still have the empty state file from SetUp.
    EXPECT_EQ(board.read(muxState(DATA[1][0].name)), "");
    EXPECT_EQ(board.read(direction(DATA[0][0])), "out\n"); // "default" sets no direction
    // Frames after Close go nowhere.
    std::vector<uint8_t> channels = randomChannels(1);
    output.PrepData(channels.data());
    // A closed output reports 0 channels sent and leaves the stop command in place, so a late
    // frame cannot wake the program.
    EXPECT_EQ(output.SendData(channels.data()), 0);
    EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 0xFFu);
}

TEST_F(BBBMatrixTest, BadSetupsFailInitWithAnErrorAndLeaveThePrusAlone) {
    struct Case {
        const char* what;
        // Runs after SetUp and before Init. It may edit the config or replace files on the board,
        // and the error text must then turn up in the log.
        std::function<void(Json::Value&)> change;
        const char* error;
    };
    // The configured numbers count from zero: outputNumber 8 is output 9, and panelNumber 16 makes
    // a chain of 17. The small DDR area holds the 32768 bytes of a frame but not the extra 8192 of
    // a slot.
    const Case cases[] = {
        { "a panel on output 9", [](Json::Value& c) { c["panels"][0]["outputNumber"] = 8; }, "outputs 1 to 8" },
        { "a chain of 17", [](Json::Value& c) { c["panels"][0]["panelNumber"] = 16; }, "chain of 17" },
        { "no panels", [](Json::Value& c) { c["panels"] = Json::arrayValue; }, "no panels" },
        { "a wiring name with a path", [](Json::Value& c) { c["wiringPinout"] = "../../etc/x"; }, "Refusing the layout name" },
        { "a wiring name with dots", [](Json::Value& c) { c["wiringPinout"] = ".."; }, "Refusing the layout name" },
        { "an interleave off the panel", [](Json::Value& c) { c["panelScan"] = 16; }, "outside the panel" },
        { "a DDR area without room for a frame",
          [this](Json::Value&) { useDdr(16 * 32 * 8 * 8 + 4096); }, "no room for a frame" },
        { "a data offset past the DDR area",
          [this](Json::Value&) {
              Json::Value layout = pinLayout();
              layout["dataOffset"] = 1024;
              writeLayout(getNRPMediaDir("/tmp/panels/Hexaquill.json"), layout);
          },
          "no room for a frame" },
        { "no layout file", [](Json::Value&) { fs::remove_all(getNRPMediaDir("/tmp/panels")); },
          "No output pin configuration for Hexaquill" },
        { "a layout that is no JSON",
          [](Json::Value&) { std::ofstream(getNRPMediaDir("/tmp/panels/Hexaquill.json")) << "{ nonsense"; },
          "Could not read pin configuration" },
        { "a layout without controls",
          [this](Json::Value&) {
              Json::Value layout = pinLayout();
              layout.removeMember("controls");
              writeLayout(getNRPMediaDir("/tmp/panels/Hexaquill.json"), layout);
          },
          "\"controls\"" },
        { "an unknown data pin",
          [this](Json::Value&) {
              Json::Value layout = pinLayout();
              layout["outputs"][0]["pins"]["g2"] = "P12-99";
              writeLayout(getNRPMediaDir("/tmp/panels/Hexaquill.json"), layout);
          },
          "P12-99" },
        { "a failing build", [this](Json::Value&) { writeBuildScript(3, true); }, "failed" },
        { "a build without images", [this](Json::Value&) { writeBuildScript(0, false); }, "does not exist!" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a fresh board, layout and build script, so that what the previous case
        // broke cannot cause this failure.
        SetUp();
        Json::Value config = outputConfig({ { 0, 0 } });
        c.change(config);
        BBBMatrix output(0, 0);
        EXPECT_EQ(output.Init(config), 0);
        EXPECT_NE(LogText().find(c.error), std::string::npos) << LogText();
        // Close must also cope with an Init that failed. The checks below want zeros, so it may
        // neither send the stop command nor halt a core that was never started.
        output.Close();
        for (int core : { 0, 1 }) {
            EXPECT_EQ(board.memoryWord(CONTROL[core]), 0u) << core;
            EXPECT_EQ(board.memoryWord(DATA_RAM[core] + 4), 0u) << core;
        }
        TearDown();
        // Without this, an error logged by an earlier case could satisfy the search of a later
        // one, as two pairs of cases expect the same text.
        fs::remove(LogPath());
    }
}

TEST_F(BBBMatrixTest, FixedTmpNamesArePlacedAfreshNeverWrittenThroughALink) {
    const std::string victim = Path("victim");
    // Both fixed names become links to this file, so any write that follows a link would change
    // its text.
    std::ofstream(victim) << "keep";
    for (const char* name : { "/tmp/PanelPinConfiguration.hp", "/tmp/framerates.txt" })
        fs::create_symlink(victim, board.path(name));
    // A build that leaves the image of an earlier build at its name would be loaded as new.
    std::ofstream(board.path("/tmp/TarvelMatrix.out")) << elfImage();
    // The build reports success but leaves no image, so Init can only fail if the stale one was
    // removed beforehand.
    writeBuildScript(0, false);
    fs::create_directories(getNRPMediaDir("/config"));
    // With this file in place the second Init below passes -DENABLESTATS=1. The exact option list
    // in the first test, which runs without it, has no such option.
    std::ofstream(getNRPMediaDir("/config/ledscape_dimming")) << "01\n";
    BBBMatrix output(0, 0);
    EXPECT_EQ(output.Init(outputConfig({ { 0, 0 } })), 0);
    EXPECT_FALSE(fs::exists(board.path("/tmp/TarvelMatrix.out")));
    // symlink_status looks at the name itself without following it, so a link that was still there
    // would not count as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(board.path("/tmp/PanelPinConfiguration.hp"))));
    EXPECT_EQ(readFile(victim), "keep");

    // Statistics: the build is told, and every 20th frame writes the file.
    writeBuildScript(0, true);
    BBBMatrix stats(0, 0);
    ASSERT_EQ(stats.Init(outputConfig({ { 0, 0 } })), 1) << LogText();
    std::vector<std::string> args = argv();
    EXPECT_NE(std::find(args.begin(), args.end(), "-DENABLESTATS=1"), args.end());
    // Set after Init and before the frames, so that the statistics find a known count. This word
    // turns up in the file as row 0, bit 8.
    board.setMemoryWord(DATA_RAM[0] + 28, 0x40);
    std::vector<uint8_t> channels(NRPD_MAX_CHANNELS);
    // PrepData alone counts the frames; nothing has to be sent or taken for the file to appear.
    for (int frame = 0; frame < 20; ++frame)
        stats.PrepData(channels.data());
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(board.path("/tmp/framerates.txt"))));
    std::string text = board.read("/tmp/framerates.txt");
    // The figures are hexadecimal: 4500 is the 17664 of BRIGHTNESS8, followed by its delay of 0.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "DV: 8        4500          0\n");
    EXPECT_NE(text.find("r 0  b 8:         40          0          0\n"), std::string::npos) << text;
    // The one count of 0x40 = 64 is spread over 8 rows and 8 bits, which gives an average of 1.
    EXPECT_NE(text.find("Average Per Row/Bit:          1\n"), std::string::npos) << text;
    EXPECT_EQ(readFile(victim), "keep");
    stats.Close();
}
