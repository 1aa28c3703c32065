// The BeagleBone pixel-string output on a simulated board: which core gets
// which strings, the options and headers its build scripts get, the images
// it loads, the interleaved frames fake PRU programs take from the DDR area
// and the copies in the PRU memories, test frames, the exit handshake, and
// the configurations and builds that fail Init. Every test runs with a
// private /tmp.

#include "channeloutput/BBB48String.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"
#include "Plugins.h"
#include "common.h"
#include "settings.h"
#include "support/SimulatedBoard.h"
#include "support/SimulatedPru.h"
#include "support/StubProgram.h"
#include "support/TestFiles.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

using namespace SimulatedPru;

namespace {

// The script paths are relative to the NRPD folder, so the expected command lines pass them
// through getNRPDDir. The image paths are absolute and therefore land in the private /tmp of the
// running test. The suffix 1 or 0 is the PRU core that the script builds for.
constexpr const char* SCRIPT1 = "/src/non-gpl/BBB48String/compileWS2811x.sh";
constexpr const char* SCRIPT0 = "/src/non-gpl/BBB48String/compileWS2811x_gpio0.sh";
constexpr const char* IMAGE1 = "/tmp/TarvelWS281x.out";
constexpr const char* IMAGE0 = "/tmp/TarvelWS281x_gpio0.out";
// Layout outputs 0 to 5 (banks 1, 1, 0, 1, 1, 1); the rest repeat the last pin.
const std::vector<std::pair<std::string, int>> PINS = { { "P8-11", 45 }, { "P8-12", 44 }, { "P9-11", 30 },
                                                        { "P8-03", 38 }, { "P8-04", 39 }, { "P8-05", 34 } };

// The check is not fatal: malformed text is printed with the failure, and the test goes on with
// whatever the parser left in the value.
Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonQuietly(text, value)) << text;
    return value;
}

// A port of `pixels` pixels from `start`, in `count` strings (RGB unless `order` says otherwise).
std::string port(int number, int pixels, int start = 0, int count = 1, const std::string& order = "RGB") {
    std::string strings;
    // String i starts where i strings of three channels a pixel would end: port(1, 1250, 7500, 2)
    // gives the start channels 7500 and 11250. The step does not look at the colour order, so
    // several "W" strings in one port would leave gaps between them.
    for (int i = 0; i < count; i++)
        strings += std::string(i ? "," : "") + "{\"pixelCount\":" + std::to_string(pixels) +
                   ",\"startChannel\":" + std::to_string(start + i * pixels * 3) + ",\"colorOrder\":\"" + order +
                   "\",\"brightness\":100,\"gamma\":\"1.0\"}";
    return "{\"portNumber\":" + std::to_string(number) + ",\"virtualStrings\":[" + strings + "]}";
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    // The comma depends on the text gathered so far, not on an index, so an empty first part would
    // get no comma after it.
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}

// Bytes of the simulated /dev/mem from physical `address`.
std::vector<uint8_t> memoryBytes(const SimulatedBoard& board, off_t address, size_t count) {
    // The buffer starts as zeros, so a short read leaves zeros at its end and shows up as a
    // mismatch against any frame that is not zero there.
    std::vector<uint8_t> bytes(count);
    std::ifstream in(board.path("/dev/mem"), std::ios::binary);
    in.seekg(address);
    in.read(reinterpret_cast<char*>(bytes.data()), count);
    return bytes;
}

// Runs the output against the simulated board with PINS as its pins. The tests pick one of the two
// layouts written in SetUp by name, through the subType of their configuration.
class BBB48StringTest : public OutputTest {
protected:
    BBB48StringTest() : OutputTest(PINS) {}
    void SetUp() override {
        // The base set-up can skip the test or fail fatally, but either one only returns from the
        // base function. Without the check below, the layouts would still be written for a test
        // that is not going to run.
        OutputTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // T48 repeats the pin P8-05 from output 5 on; T4 stops after output 3, so it holds P8-11,
        // P8-12, P9-11 and P8-03.
        writeLayout("T48", 48);
        writeLayout("T4", 4);
    }
    void TearDown() override {
        // The overloads with an error code do not throw, so a folder that a test never created, or
        // that is already gone, does not disturb the tear-down. The folders go before the base
        // class undoes its own set-up.
        std::error_code ignored;
        std::filesystem::remove_all(getNRPDDir("/capes"), ignored);
        std::filesystem::remove_all(getNRPDDir("/src/non-gpl"), ignored);
        OutputTest::TearDown();
    }

    static void writeLayout(const std::string& name, int outputs) {
        std::string pins;
        // The index is capped at the last entry of PINS, so any number of outputs can be asked
        // for: outputs 5 and 47 both get P8-05.
        for (int i = 0; i < outputs; i++)
            pins += std::string(i ? "," : "") + "{\"pin\":\"" + PINS[std::min<size_t>(i, PINS.size() - 1)].first +
                    "\"}";
        std::string path = getNRPDDir("/capes/bbb/strings/" + name + ".json");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the whole layout
        // is on disk before a test calls Init.
        std::ofstream(path, std::ios::trunc) << "{\"outputs\":[" + pins + "]}";
    }
    // The text in `more` is pasted in directly after the outputs array, so it has to start with a
    // comma, as in ,"serialInUse":true.
    static Json::Value config(const std::vector<std::string>& ports, const std::string& more = "",
                              const std::string& layout = "T48") {
        return parse(R"({"type":"BBB48String","subType":")" + layout + R"(","channelCount":100000,"outputs":[)" +
                     join(ports) + "]" + more + "}");
    }
    void inPrivateTmp(const std::function<void()>& body) {
        OutputTest::inPrivateTmp([&] {
            // The cape detection probes the I2C bus through this program.
            StubProgram i2cdetect("i2cdetect");
            body();
        });
    }

    // GoogleTest builds a new fixture for each test, so the channels start as zeros every time and
    // a test sets only the ones it needs.
    std::vector<uint8_t> channels = std::vector<uint8_t>(NRPD_MAX_CHANNELS + 8);
};

// Ports 0 and 1 are on bank 1 and port 2 is on bank 0. With serialInUse false, the bank 0 string
// is built as a program for core 0, while core 1 keeps the other two.
TEST_F(BBB48StringTest, WithTheSerialPortFreeBankZeroStringsGetCoreZerosOwnProgramAndFrames) {
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    inPrivateTmp([&] {
        BuildStub core1(SCRIPT1, IMAGE1);
        BuildStub core0(SCRIPT0, IMAGE0);
        // The size is the longest string times four slots: 20 pixels are 60 bytes and make 240 for
        // core 1, 30 pixels are 90 bytes and make 360 for core 0.
        FakeProgram program1(board, 1, 240);
        FakeProgram program0(board, 0, 360);
        BBB48StringOutput output(0, 100000);
        ASSERT_EQ(output.Init(config({ port(0, 20), port(1, 10, 60), port(2, 30, 90) },
                                     R"(,"serialInUse":false,"pixelTiming":1)")),
                  1)
            << LogText();

        // Two strings in four slots leave slots 3 and 4 switched off. FIRST_CHECK names the end of
        // the shorter string, 10 pixels or 30 bytes, and DATA_LEN is the longer one, 60 bytes.
        EXPECT_EQ(core1.argv(), (std::vector<std::string>{ getNRPDDir(SCRIPT1), "-DPIXELTYPE_SLOW",
                                                            "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4",
                                                            "-DDDRONLY", "-DFIRST_CHECK=CHECK_30", "-DDATA_LEN=60" }));
        // Core 0 has a single string, so its first check and its data length are both 90, and
        // three of its four slots are off. -DDDRONLY is given to core 1 alone.
        EXPECT_EQ(core0.argv(),
                  (std::vector<std::string>{ getNRPDDir(SCRIPT0), "-DPIXELTYPE_SLOW", "-DRUNNING_ON_PRU0",
                                             "-DOUTPUTS=4", "-DNOOUT2", "-DNOOUT3", "-DNOOUT4",
                                             "-DFIRST_CHECK=CHECK_GPIO0_90", "-DDATA_LEN=90" }));
        EXPECT_TRUE(logHas("BBB48StringOutput::compilePRUCode() args: " + getNRPDDir(SCRIPT0) +
                           " -DPIXELTYPE_SLOW -DRUNNING_ON_PRU0 -DOUTPUTS=4 -DNOOUT2 -DNOOUT3 -DNOOUT4 "
                           "-DFIRST_CHECK=CHECK_GPIO0_90 -DDATA_LEN=90\n"))
            << LogText();
        // Every header is in place before the first script runs.
        EXPECT_EQ(core1.header("PinConfiguration.hp"),
                  "#define o1_gpio  1\n#define o1_pin  13\n\n#define o2_gpio  1\n#define o2_pin  12\n\n");
        // GPIO 30 is bank 0, pin 30. The numbering starts again at o1 because this header belongs
        // to core 0's program, while GPIO 45 and 44 above became bank 1, pins 13 and 12 (45 = 32 +
        // 13).
        EXPECT_EQ(core1.header("PinConfigurationGPIO0.hp"), "#define o1_gpio  0\n#define o1_pin  30\n\n");
        // After 30 bytes the shorter string, o2, is taken out of the mask of its bank and the next
        // check is set to 60. Nothing is left to clear at 60, where the longest string ends, so
        // that label only returns.
        EXPECT_EQ(core1.header("OutputLengths.hp"),
                  "\nCHECK_30:\n    QBNE skip_30, cur_data, 30\n"
                  "        CLR GPIO_MASK(o2_gpio), GPIO_MASK(o2_gpio), o2_pin\n"
                  "        LDI next_check, $CODE(CHECK_60)\nskip_30:\n        RET\n\nCHECK_60:\n    RET\n\n");
        EXPECT_EQ(core1.header("OutputLengthsGPIO0_.hp"), "\nCHECK_GPIO0_90:\n    RET\n\n");
        for (const auto& [name, gpio] : std::vector<std::pair<std::string, int>>(PINS.begin(), PINS.begin() + 3))
            EXPECT_EQ(pinMode(board, name), "gpio\n") << name;
        // After Init both cores hold the loaded image in their instruction memory, and their
        // control words read 2, the value these tests take for a running core.
        for (int core : { 0, 1 }) {
            EXPECT_EQ(board.memoryWord(INST_RAM[core]), CODE_WORD) << core;
            EXPECT_EQ(board.memoryWord(CONTROL[core]), 2u) << core;
        }

        // The values run from 1 to 180, so none is zero or wraps, and each byte of a frame tells
        // which channel it came from: string 0 starts with 1, string 1 with 61 and string 2 with
        // 91.
        for (int c = 0; c < 180; c++)
            channels[c] = uint8_t(c + 1);
        output.PrepData(channels.data());
        EXPECT_EQ(output.SendData(channels.data() + 0), 100000);
        ASSERT_TRUE(program1.waitForFrames(1));
        ASSERT_TRUE(program0.waitForFrames(1));
        // Core 1 reads its frame from DDR only; core 0's frame is also in the PRU memories.
        FakeProgram::Frame main = program1.frame(0);
        EXPECT_EQ(main.address, DDR);
        EXPECT_EQ(main.bytes[0], 1);
        EXPECT_EQ(main.bytes[1], 61);
        FakeProgram::Frame bank0 = program0.frame(0);
        // Core 1's two buffers of 8192 bytes come first in the DDR area, so core 0's first buffer
        // is 16384 bytes in. The same address is expected in the word at DATA_RAM[1] + 12.
        EXPECT_EQ(bank0.address, DDR + 2 * 8192);
        EXPECT_EQ(board.memoryWord(DATA_RAM[1] + 12), DDR + 2 * 8192);
        // Core 0's only string sits in the first of four slots, so its byte k is at k * 4. The
        // values run from 91 to 180.
        for (int k = 0; k < 90; k++)
            ASSERT_EQ(bank0.bytes[k * 4], 91 + k) << k;
        EXPECT_EQ(memoryBytes(board, DATA_RAM[1] + 512, 360), bank0.bytes);

        // Close asks the programs to exit, and both fakes have to answer. Afterwards the control
        // words read 1 instead of 2.
        EXPECT_EQ(output.Close(), 1);
        EXPECT_TRUE(program1.waitForExitAnswer());
        EXPECT_TRUE(program0.waitForExitAnswer());
        for (int core : { 0, 1 })
            EXPECT_EQ(board.memoryWord(CONTROL[core]), 1u) << core;
    });
}

TEST_F(BBB48StringTest, OtherwiseOneProgramDrivesEveryStringInIndexOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> ports;
        std::string more;
        // The arguments expected after the script's path, compared in full and in order, so a
        // missing, extra or moved option fails the case.
        std::vector<std::string> options;
        std::string pinHeader;
    };
    const std::string o1 = "#define o1_gpio  1\n#define o1_pin  13\n\n";
    const std::string o2 = "#define o2_gpio  1\n#define o2_pin  12\n\n";
    // The third case shows the limit of the split: 367 pixels on bank 1 and 300 on bank 0 are 1101
    // and 900 bytes, 2001 together, and -DSPLIT_GPIO0 is gone. In the fourth, port 1 has no pixels
    // and gets no define, so port 2's pin 30 is listed as o2. In the last, five strings no longer
    // fit four slots, so eight are built and slots 6 to 8 are off.
    const std::vector<Case> cases = {
        { "bank 0 fits beside", { port(0, 20), port(1, 10), port(2, 30) }, "",
          { "-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT4",
            "-DFIRST_CHECK=CHECK_30", "-DDATA_LEN=90" },
          o1 + o2 + "#define o3_gpio  0\n#define o3_pin  30\n\n" },
        { "serial in use", { port(0, 20), port(1, 10), port(2, 30) }, R"(,"serialInUse":true)",
          { "-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT4",
            "-DFIRST_CHECK=CHECK_30", "-DDATA_LEN=90" },
          o1 + o2 + "#define o3_gpio  0\n#define o3_pin  30\n\n" },
        { "2000 bytes together", { port(0, 367), port(1, 10), port(2, 300) }, "",
          { "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT4", "-DFIRST_CHECK=CHECK_30", "-DDATA_LEN=1101" },
          o1 + o2 + "#define o3_gpio  0\n#define o3_pin  30\n\n" },
        { "a string without pixels keeps its place", { port(0, 10), port(1, 0), port(2, 10) }, "",
          { "-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4", "-DFIRST_CHECK=CHECK_30",
            "-DDATA_LEN=30" },
          o1 + "#define o2_gpio  0\n#define o2_pin  30\n\n" },
        { "five strings fill 8 slots",
          { port(0, 10), port(1, 10), port(2, 10), port(3, 10), port(4, 10) }, R"(,"serialInUse":true)",
          { "-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1", "-DOUTPUTS=8", "-DNOOUT6", "-DNOOUT7", "-DNOOUT8", "-DFIRST_CHECK=CHECK_30",
            "-DDATA_LEN=30" },
          o1 + o2 + "#define o3_gpio  0\n#define o3_pin  30\n\n#define o4_gpio  1\n#define o4_pin  6\n\n"
                    "#define o5_gpio  1\n#define o5_pin  7\n\n" },
    };
    inPrivateTmp([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            BuildStub core1(SCRIPT1, IMAGE1);
            BuildStub core0(SCRIPT0, IMAGE0);
            BBB48StringOutput output(0, 100000);
            ASSERT_EQ(output.Init(config(c.ports, c.more)), 1) << LogText();
            std::vector<std::string> argv = { getNRPDDir(SCRIPT1) };
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            EXPECT_EQ(core1.argv(), argv);
            EXPECT_EQ(core1.header("PinConfiguration.hp"), c.pinHeader);
            // With a single program there must be no trace of core 0: no pin header, no run of its
            // script, and a control word still at 0.
            EXPECT_FALSE(core1.hasHeader("PinConfigurationGPIO0.hp"));
            EXPECT_TRUE(core0.argv().empty());
            EXPECT_EQ(board.memoryWord(CONTROL[0]), 0u);
            EXPECT_EQ(board.memoryWord(CONTROL[1]), 2u);
            output.Close();
            // The records of this run are removed so that the arguments and headers read in the
            // next case are its own. The same goes for a core 0 header in /tmp, which would
            // otherwise reach the next case's check.
            std::filesystem::remove_all(getNRPDDir("/stub-records"));
            std::filesystem::remove("/tmp/PinConfigurationGPIO0.hp");
        }
    });
}

TEST_F(BBB48StringTest, FramesInterleaveTheStringsAlternateBuffersAndCopyOnlyChanges) {
    inPrivateTmp([&] {
        BuildStub core1(SCRIPT1, IMAGE1);
        // String 0 is the longest with 2 pixels, or 6 bytes, and four slots make 24 bytes a frame.
        FakeProgram program(board, 1, 24);
        BBB48StringOutput output(0, 100000);
        ASSERT_EQ(output.Init(config({ port(0, 2), port(1, 1, 6), port(2, 1, 20, 1, "W") }, "", "T4")), 1)
            << LogText();
        std::vector<std::pair<int, int>> ranges;
        output.GetRequiredChannelRanges([&](int first, int last) { ranges.push_back({ first, last }); });
        // Both ends of a range are included: 2 RGB pixels from 0 need channels 0 to 5, while the
        // single "W" pixel at 20 needs just that one channel.
        EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 0, 5 }, { 6, 8 }, { 20, 20 } }));

        for (int c = 0; c < 21; c++)
            channels[c] = uint8_t(100 + c);
        // `frames` is the number of frames sent since the program started, not the number to send
        // now, so successive calls have to count up by one. The frame returned is the latest one.
        auto send = [&](size_t frames) {
            output.PrepData(channels.data());
            output.SendData(channels.data());
            EXPECT_TRUE(program.waitForFrames(frames));
            return program.frame(frames - 1);
        };
        FakeProgram::Frame first = send(1);
        EXPECT_EQ(first.address, DDR);
        // Each group of four holds one byte from every slot. String 1 ends after three bytes and
        // string 2 after one, so their places are zero from there on, and the fourth slot, which
        // has no string, stays zero throughout.
        const std::vector<uint8_t> expected = { 100, 106, 120, 0, 101, 107, 0, 0, 102, 108, 0, 0,
                                                103, 0,   0,   0, 104, 0,   0, 0, 105, 0,   0, 0 };
        EXPECT_EQ(first.bytes, expected);
        EXPECT_EQ(memoryBytes(board, DATA_RAM[1] + 512, 24), expected);

        // The same frame again: the other buffer, and no copy into the PRU memory.
        board.setMemoryWord(DATA_RAM[1] + 512, 0xA5A5A5A5);
        FakeProgram::Frame second = send(2);
        EXPECT_EQ(second.address, DDR + 8192);
        EXPECT_EQ(second.bytes, expected);
        EXPECT_EQ(board.memoryWord(DATA_RAM[1] + 512), 0xA5A5A5A5u);
        EXPECT_EQ(send(3).address, DDR);
        EXPECT_EQ(board.memoryWord(DATA_RAM[1] + 512), 0xA5A5A5A5u);

        // Test cycle 4 is red; string s shows its first s + 1 pixels full on.
        output.OverlayTestData(channels.data(), 4, 0);
        FakeProgram::Frame test = send(4);
        EXPECT_EQ(test.address, DDR + 8192);
        // String 0 has its first pixel white and its second red: 255, 255, 255, 255, 0, 0. String
        // 1 would show two white pixels but has only one, and string 2 shows its single channel
        // full on.
        const std::vector<uint8_t> red = { 255, 255, 255, 0, 255, 255, 0, 0, 255, 255, 0, 0,
                                           255, 0,   0,   0, 0,   0,   0, 0, 0,   0,   0, 0 };
        EXPECT_EQ(test.bytes, red);
        EXPECT_EQ(memoryBytes(board, DATA_RAM[1] + 512, 24), red);
        // The channels were not written again, so this also shows that the test pattern lasts for
        // one frame and leaves the caller's data as it was.
        EXPECT_EQ(send(5).bytes, expected);

        EXPECT_EQ(output.Close(), 1);
        EXPECT_TRUE(program.waitForExitAnswer());
        EXPECT_EQ(board.memoryWord(CONTROL[1]), 1u);
    });
}

TEST_F(BBB48StringTest, ALargeFrameIsCopiedInThreeOverlappingPiecesIntoThePruMemories) {
    inPrivateTmp([&] {
        BuildStub core1(SCRIPT1, IMAGE1);
        FakeProgram program(board, 1, 30000);
        BBB48StringOutput output(0, 100000);
        std::vector<std::string> ports;
        // Each port carries two strings of 1250 pixels, 7500 bytes in all, so four ports make a
        // frame of 30000 bytes.
        for (int i = 0; i < 4; i++)
            ports.push_back(port(i, 1250, i * 7500, 2));
        ASSERT_EQ(output.Init(config(ports, "", "T4")), 1) << LogText();
        // The term c / 256 keeps the pattern from repeating every 256 bytes, so a piece copied
        // from the wrong offset does not match by chance.
        for (int c = 0; c < 30000; c++)
            channels[c] = uint8_t(c * 13 + c / 256);
        output.PrepData(channels.data());
        output.SendData(channels.data());
        ASSERT_TRUE(program.waitForFrames(1));
        std::vector<uint8_t> frame = program.frame(0).bytes;
        // The last byte of the frame, index 29999, belongs to slot 3 and has to be the last
        // channel, 3 * 7500 + 7499 = 29999.
        EXPECT_EQ(frame[4 * 7499 + 3], channels[3 * 7500 + 7499]);
        auto piece = [&](size_t from, size_t count) {
            return std::vector<uint8_t>(frame.begin() + from, frame.begin() + from + count);
        };
        // Each piece starts 52 bytes before the end of the one before it: 7680 - 7628 and 15308 -
        // 15256. The third ends at 27544, so the last 2456 bytes of this frame are in the DDR area
        // only.
        EXPECT_EQ(memoryBytes(board, DATA_RAM[1] + 512, 7680), piece(0, 7680));
        EXPECT_EQ(memoryBytes(board, DATA_RAM[0] + 512, 7680), piece(7628, 7680));
        EXPECT_EQ(memoryBytes(board, SHARED_RAM, 12288), piece(15256, 12288));
        output.Close();
    });
}

TEST_F(BBB48StringTest, BadConfigurationsAndFailedBuildsFailInitWithoutStartingACore) {
    // The defaults describe a build that works: the script succeeds, leaves its image, and the DDR
    // area is large enough. A case names just what it breaks, and a null logLine skips the check
    // of the log.
    struct Case {
        const char* what;
        Json::Value config;
        int status = 0;
        bool leaveImage = true;
        const char* logLine = nullptr;
        const char* ddrSize = "0x400000";
    };
    // In the last case 0x4000 is 16384 bytes, which holds the two buffers of one core but not
    // those of both.
    const std::vector<Case> cases = {
        { "a layout name with a folder", config({ port(0, 10) }, "", "../T48") },
        { "a layout name climbing up", config({ port(0, 10) }, "", "..") },
        { "more outputs than the cores can drive", config(std::vector<std::string>(49, port(0, 1))), 0, true,
          "lists 49 outputs; at most 48" },
        { "no layout", config({ port(0, 10) }, R"(,"pinoutVersion":"2.x")", "None"), 0, true,
          "Could not read pin configuration for None-v2\n" },
        { "the script fails", config({ port(0, 10) }), 2 },
        { "the script leaves no image", config({ port(0, 10) }), 0, false, "/tmp/TarvelWS281x.out does not exist!\n" },
        // Two buffers of at least 8192 bytes each for each core.
        { "frames too large for the DDR area", config({ port(0, 10) }), 0, true, "cannot hold the string frames",
          "0x4000" },
    };
    inPrivateTmp([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // An image of an earlier build must not pass for this one.
            std::ofstream(IMAGE1, std::ios::binary | std::ios::trunc) << programImage();
            BuildStub core1(SCRIPT1, IMAGE1, c.status, c.leaveImage);
            // The board is shared by all cases, so the control word is reset to make the check at
            // the end speak for this case alone. The DDR size is written before Init for the same
            // reason.
            board.setMemoryWord(CONTROL[1], 0);
            board.write("/sys/class/uio/uio0/maps/map1/size", c.ddrSize);
            BBB48StringOutput output(0, 100000);
            EXPECT_EQ(output.Init(c.config), 0);
            if (c.logLine) {
                EXPECT_TRUE(logHas(c.logLine)) << LogText();
            }
            EXPECT_NE(board.memoryWord(CONTROL[1]), 2u) << "no core runs";
            // Close has to cope with an output whose Init failed, whatever the stage it stopped
            // at.
            output.Close();
        }
    });
}

TEST_F(BBB48StringTest, WithoutPixelsTheOutputIsReadyButIdle) {
    inPrivateTmp([&] {
        BuildStub core1(SCRIPT1, IMAGE1);
        BBB48StringOutput output(0, 100000);
        // Having no pixels is not an error: Init returns 1, but no script is run, and SendData
        // below returns 0 rather than the channel count.
        EXPECT_EQ(output.Init(config({ port(0, 0), port(1, 0) })), 1);
        EXPECT_TRUE(logHas("No pixels configured in any string\n")) << LogText();
        EXPECT_TRUE(core1.argv().empty());
        output.PrepData(channels.data());
        EXPECT_EQ(output.SendData(channels.data()), 0);
        // The marker differs from the values that Init and Close leave, so finding it afterwards
        // proves that closing an idle output does not touch the core.
        board.setMemoryWord(CONTROL[1], 0x77);
        EXPECT_EQ(output.Close(), 1);
        EXPECT_EQ(board.memoryWord(CONTROL[1]), 0x77u);
    });
}

// The set-up finds both BeagleBone PRU outputs by their type in their own libraries.
TEST(BBBPruOutputPluginsTest, EachOutputIsFoundByItsTypeInItsLibrary) {
    // An empty output type means that only the loading is checked, not the name the output
    // reports.
    for (const auto& [type, outputType] : { std::pair<std::string, std::string>{ "BBB48String", "BBB Pixel Strings" },
                                            { "BBBSerial", "" } }) {
        SCOPED_TRACE(type);
        // The library's name is made from the type, for example nrp-co-BBBSerial. The cast gives
        // null both when nothing is found and when the plugin is not one for channel outputs.
        auto* plugin =
            dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "nrp-co-" + type));
        ASSERT_NE(plugin, nullptr);
        // The test owns the output, which is deleted at the end of each pass and so before Cleanup
        // is called on the plugin manager. Close is called on it without any Init.
        std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(0, 512));
        ASSERT_NE(output, nullptr);
        if (!outputType.empty()) {
            EXPECT_EQ(output->GetOutputType(), outputType);
        }
        output->Close();
    }
    PluginManager::INSTANCE.Cleanup();
}

} // namespace
