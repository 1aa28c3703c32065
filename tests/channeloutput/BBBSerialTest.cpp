// The BeagleBone serial output on a simulated board: the pin header, options
// and arguments its build script gets, the image it loads on PRU core 0, the
// interleaved DMX and Pixelnet frames a fake PRU program takes from the DDR
// area, the refused configurations, and a shutdown that a silent program
// cannot hold up. Every test runs with a private /tmp.

#include "channeloutput/BBBSerial.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "settings.h"
#include "support/SimulatedBoard.h"
#include "support/SimulatedPru.h"
#include "support/TestFiles.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

using namespace SimulatedPru;

namespace {

// Each test hands this script path and the image path below to BuildStub, which stands in for the
// real build. Init passes the script's full path as the first argument, so the argument checks
// start with getNRPDDir(SCRIPT).
constexpr const char* SCRIPT = "/src/pru/compileSerial.sh";
constexpr const char* IMAGE = "/tmp/TarvelSerial.out";
// The frame lies 0x15000 (86016) bytes before the end of the DDR area. Both frame sizes used here,
// 4104 and 32816 bytes, fit behind that address, but an area smaller than 0x15000 has no room for
// it at all.
constexpr uint32_t FRAME_ADDRESS = DDR + DDR_SIZE - 0x15000;
// Header pins and their kernel GPIO numbers: banks 1, 1, 0, 1.
const std::vector<std::pair<std::string, int>> PINS = { { "P8-11", 45 }, { "P8-12", 44 }, { "P9-11", 30 },
                                                        { "P8-03", 38 } };

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After bad
// text the test goes on with whatever the parser left in the value.
Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonQuietly(text, value)) << text;
    return value;
}

// Gives every test the simulated board with the four pins above and a layout "Test" that names all
// four, so slots 0 to 3 have a pin unless a test picks another layout.
class BBBSerialTest : public OutputTest {
protected:
    BBBSerialTest() : OutputTest(PINS) {}
    void SetUp() override {
        OutputTest::SetUp();
        // A return inside the base SetUp only leaves that function, so a skip or fatal failure
        // there has to be asked for before more files are written.
        if (IsSkipped() || HasFatalFailure())
            return;
        writeLayout("Test", 4);
    }
    // Removes the layouts and the script folder so that no test sees those of the one before. The
    // error code overload keeps a folder that was never created from throwing.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(getNRPMediaDir("/tmp"), ignored);
        std::filesystem::remove_all(getNRPDDir("/src/pru"), ignored);
        OutputTest::TearDown();
    }

    // A layout of the first `pins` test pins in the media directory.
    static void writeLayout(const std::string& name, int pins) {
        std::string serial;
        // Pin names repeat after the fourth, so a layout may be longer than PINS: with nine pins,
        // entries 0, 4 and 8 are all P8-11. Only the number of entries matters to such a test.
        for (int i = 0; i < pins; i++)
            serial += std::string(i ? "," : "") + "{\"pin\":\"" + PINS[i % PINS.size()].first + "\"}";
        writeText(getNRPMediaDir("/tmp/strings/" + name + ".json"), "{\"serial\":[" + serial + "]}");
    }
    // Creates the missing parent folders first, since opening a stream does not, and truncates, so
    // a second write replaces the first.
    static void writeText(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::trunc) << text;
    }
    // The text in more follows the standard members and must bring its own leading comma. A second
    // "device" given there has to win over "Test"; the tests that use other layouts depend on
    // that.
    static Json::Value dmxConfig(const std::string& outputs, const std::string& more = "") {
        return parse(R"({"type":"BBBSerial","subType":"DMX","device":"Test","channelCount":1536,"outputs":[)" +
                     outputs + "]" + more + "}");
    }
    // Slot numbers count from 0 but start channels from 1, so dmxOutput(2, 1025) puts slot 2 on
    // the zero-based channels 1024 to 1535.
    static std::string dmxOutput(int number, int start, int count = 512) {
        return "{\"outputNumber\":" + std::to_string(number) + ",\"startChannel\":" + std::to_string(start) +
               ",\"channelCount\":" + std::to_string(count) + "}";
    }
};

TEST_F(BBBSerialTest, DmxBuildsForTheLayoutAndSendsInterleavedFramesFromTheEndOfTheDdrArea) {
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        // The fake program runs on core 0 and takes frames of 4104 bytes: one start code and 512
        // channels, 513 rows in all, times eight slots.
        FakeProgram program(board, 0, 4104);
        BBBSerialOutput output(0, 1536);
        ASSERT_EQ(output.Init(dmxConfig(dmxOutput(0, 1) + "," + dmxOutput(2, 1025))), 1) << LogText();

        // DATALEN is the largest output's 512 channels plus the start code. NUMOUT counts the pins
        // of the layout, so it is 4 although only slots 0 and 2 are in use.
        EXPECT_EQ(stub.argv(), (std::vector<std::string>{ getNRPDDir(SCRIPT), "-DDMX", "-DRUNNING_ON_PRU0",
                                                           "-DDATALEN=513", "-DNUMOUT=4" }));
        // Each kernel GPIO number is split into bank and bit by 32: 45 is 1 * 32 + 13, 44 is 1 *
        // 32 + 12, 30 stays in bank 0, and 38 is 1 * 32 + 6. The last two pins get -1 in place of
        // a pru30 bit.
        EXPECT_EQ(stub.header("SerialPinConfiguration.hp"),
                  "#define ser1_gpio  1\n#define ser1_pin  13\n\n#define ser1_pru30  15\n\n"
                  "#define ser2_gpio  1\n#define ser2_pin  12\n\n#define ser2_pru30  14\n\n"
                  "#define ser3_gpio  0\n#define ser3_pin  30\n\n#define ser3_pru30  -1\n\n"
                  "#define ser4_gpio  1\n#define ser4_pin  6\n\n#define ser4_pru30  -1\n\n");
        EXPECT_TRUE(logHas("BBBSerial::compilePRUCode() args: " + getNRPDDir(SCRIPT) +
                           " -DDMX -DRUNNING_ON_PRU0 -DDATALEN=513 -DNUMOUT=4\n"))
            << LogText();
        // Only the pins of slots in use are handed to the PRU.
        EXPECT_EQ(pinMode(board, "P8-11"), "pruout\n");
        EXPECT_EQ(pinMode(board, "P8-12"), "default\n");
        EXPECT_EQ(pinMode(board, "P9-11"), "pruout\n");
        EXPECT_EQ(pinMode(board, "P8-03"), "default\n");
        // The stub's image runs on core 0.
        EXPECT_EQ(board.memoryWord(INST_RAM[0]), CODE_WORD);
        // The control word reads 2 once Init has started the core and 1 after Close. In the tests
        // where no core may start it has to stay 0.
        EXPECT_EQ(board.memoryWord(CONTROL[0]), 2u);
        // The first word of the core's data RAM tells the program where to fetch frames.
        EXPECT_EQ(board.memoryWord(DATA_RAM[0]), FRAME_ADDRESS);

        std::vector<std::pair<int, int>> ranges;
        output.GetRequiredChannelRanges([&](int first, int last) { ranges.push_back({ first, last }); });
        // Ranges are zero-based with an inclusive end, and the unused slots 1 and 3 ask for
        // nothing.
        EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 0, 511 }, { 1024, 1535 } }));

        // Because 7 is odd, any 256 neighbouring channels hold 256 different values, so a frame
        // shifted by a channel cannot match.
        std::vector<uint8_t> channels(1536);
        for (size_t c = 0; c < channels.size(); c++)
            channels[c] = uint8_t(c * 7 + 1);
        output.SendData(channels.data());
        ASSERT_TRUE(program.waitForFrames(1));
        FakeProgram::Frame frame = program.frame(0);
        EXPECT_EQ(frame.address, FRAME_ADDRESS);
        ASSERT_EQ(frame.bytes.size(), 4104u);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(frame.bytes[i], 0) << "start code of slot " << i;
        // Bytes are interleaved by slot: channel k of slot s lies at (1 + k) * 8 + s, where the 1
        // skips the row of start codes. Channel 0 of slot 2 is byte 10.
        for (int k = 0; k < 512; k++) {
            ASSERT_EQ(frame.bytes[(1 + k) * 8 + 0], channels[k]) << k;
            ASSERT_EQ(frame.bytes[(1 + k) * 8 + 2], channels[1024 + k]) << k;
            // Slots 1 and 3 have a pin but no output, and 4 to 7 have no pin either. The frame is
            // eight slots wide in any case, and the idle ones stay zero.
            for (int idle : { 1, 3, 4, 5, 6, 7 })
                ASSERT_EQ(frame.bytes[(1 + k) * 8 + idle], 0) << k << " " << idle;
        }

        // An unchanged frame is not copied again, but still handed over.
        board.setMemoryWord(FRAME_ADDRESS + 8, 0xA5A5A5A5);
        output.SendData(channels.data());
        ASSERT_TRUE(program.waitForFrames(2));
        // Byte 8 is slot 0's first channel. The marker was written behind the output's back, so it
        // survives only if the second SendData left the frame memory alone.
        EXPECT_EQ(program.frame(1).bytes[8], 0xA5);
        // One changed channel, from 1 to 2, is enough to have the frame copied again, which
        // overwrites the marker.
        channels[0]++;
        output.SendData(channels.data());
        ASSERT_TRUE(program.waitForFrames(3));
        EXPECT_EQ(program.frame(2).bytes[8], channels[0]);

        EXPECT_EQ(output.Close(), 1);
        // The control and data words are checked only after the fake program has seen the request
        // to exit, because it works beside the test.
        EXPECT_TRUE(program.waitForExitAnswer());
        EXPECT_EQ(board.memoryWord(CONTROL[0]), 1u) << "the core is halted";
        // This word reads 1 while a handed-over frame waits to be taken, as the test with the
        // silent program shows. Close must leave it cleared.
        EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 0u);
        EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 8), 0xFFFFu);
    });
}

TEST_F(BBBSerialTest, PixelnetFramesStartWithTheirHeaderOnEverySlotAndDmxLengthFollowsTheLargestOutput) {
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        {
            // The inner block ends this output's life before the next one is set up on the same
            // core. Only its build arguments matter, so no frame is sent and no fake program runs
            // yet.
            BBBSerialOutput output(0, 1536);
            ASSERT_EQ(output.Init(dmxConfig(dmxOutput(0, 1, 100) + "," + dmxOutput(1, 200, 40))), 1) << LogText();
            // The larger of the two counts, 100 and 40, decides: 100 channels and the start code
            // give 101.
            EXPECT_EQ(stub.argv(), (std::vector<std::string>{ getNRPDDir(SCRIPT), "-DDMX", "-DRUNNING_ON_PRU0",
                                                               "-DDATALEN=101", "-DNUMOUT=4" }));
            output.Close();
        }

        // A Pixelnet frame has six header bytes and 4096 channels per slot: 4102 * 8 is 32816
        // bytes.
        FakeProgram program(board, 0, 32816);
        BBBSerialOutput output(0, 8192);
        ASSERT_EQ(output.Init(parse(R"({"type":"BBBSerial","subType":"Pixelnet","device":"Test",
            "channelCount":8192,"outputs":[{"outputNumber":1,"startChannel":4097,"channelCount":4096}]})")),
                  1)
            << LogText();
        // Pixelnet passes no DATALEN, unlike DMX.
        EXPECT_EQ(stub.argv(),
                  (std::vector<std::string>{ getNRPDDir(SCRIPT), "-DPIXELNET", "-DRUNNING_ON_PRU0", "-DNUMOUT=4" }));
        std::vector<std::pair<int, int>> ranges;
        output.GetRequiredChannelRanges([&](int first, int last) { ranges.push_back({ first, last }); });
        EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 4096, 8191 } }));

        std::vector<uint8_t> channels(8192);
        // The pattern repeats every 251 channels, which does not divide 4096. Slot 1 therefore
        // starts with 4096 % 251 = 80, while data wrongly read from the start of the buffer would
        // begin with 0.
        for (size_t c = 0; c < channels.size(); c++)
            channels[c] = uint8_t(c % 251);
        output.SendData(channels.data());
        ASSERT_TRUE(program.waitForFrames(1));
        std::vector<uint8_t> bytes = program.frame(0).bytes;
        const uint8_t header[] = { 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D };
        // The header goes out on all eight slots, although only slot 1 has an output.
        for (int k = 0; k < 6; k++)
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(bytes[k * 8 + i], header[k]) << k << " " << i;
        // Channel data begins after the 6 * 8 = 48 header bytes. The last byte of slot 1 is 48 +
        // 4095 * 8 + 1 = 32809, still inside the frame.
        for (int k = 0; k < 4096; k++) {
            ASSERT_EQ(bytes[48 + k * 8 + 1], channels[4096 + k]) << k;
            ASSERT_EQ(bytes[48 + k * 8 + 0], 0) << k;
        }
        output.Close();
    });
}

// A slot sends its whole universe, as the channel ranges it asks for say,
// wherever the entry's own start and count lie: before the entry, past its
// count, or up to the last channel of the buffer. Only a slot that would run
// past the buffer is refused.
TEST_F(BBBSerialTest, EverySlotSendsItsWholeUniverseFromTheChannelBuffer) {
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        FakeProgram program(board, 0, 4104);
        // The entry covers channels 100-109 (0-based 99-108) only.
        constexpr int ENTRY_START = 99;
        // The last zero-based start at which 512 channels fit: LAST_SLOT + 511 is the final
        // channel of the buffer.
        constexpr int LAST_SLOT = NRPD_MAX_CHANNELS - 512;
        BBBSerialOutput output(ENTRY_START, 10);
        // Written out in place of dmxConfig, whose fixed channelCount of 1536 would not match the
        // ten channels of this entry.
        ASSERT_EQ(output.Init(parse(R"({"type":"BBBSerial","subType":"DMX","device":"Test","channelCount":10,
            "outputs":[)" + dmxOutput(0, 50) + "," + dmxOutput(1, 100) + "," +
                                    dmxOutput(3, LAST_SLOT + 1) + "]}")),
                  1)
            << LogText();
        std::vector<std::pair<int, int>> ranges;
        output.GetRequiredChannelRanges([&](int first, int last) { ranges.push_back({ first, last }); });
        EXPECT_EQ(ranges,
                  (std::vector<std::pair<int, int>>{ { 49, 560 }, { 99, 610 }, { LAST_SLOT, LAST_SLOT + 511 } }));

        // The whole channel buffer, handed over from the entry's first channel as the core does.
        std::vector<uint8_t> channels(NRPD_MAX_CHANNELS + 8);
        // The channel / 256 term keeps channels 256 apart from looking alike, which the product
        // alone would not: channel 49 gives 126 and channel 305 gives 127.
        auto value = [](int channel) { return uint8_t(channel * 13 + channel / 256 + 1); };
        // The blocks at 49 and 99 overlap. That does no harm, as a value depends only on the
        // channel's number and both passes write the same.
        for (int c : { 49, 99, LAST_SLOT }) {
            for (int k = 0; k < 512; k++)
                channels[c + k] = value(c + k);
        }
        // The pointer is at channel 99, so slot 0 has to read from 50 bytes before it and slot 3
        // far beyond the entry's ten channels. Both are valid only because the pointer lies inside
        // the whole buffer.
        output.SendData(channels.data() + ENTRY_START);
        ASSERT_TRUE(program.waitForFrames(1));
        std::vector<uint8_t> bytes = program.frame(0).bytes;
        ASSERT_EQ(bytes.size(), 4104u);
        for (int k = 0; k < 512; k++) {
            ASSERT_EQ(bytes[(1 + k) * 8 + 0], value(49 + k)) << k;
            ASSERT_EQ(bytes[(1 + k) * 8 + 1], value(99 + k)) << k;
            ASSERT_EQ(bytes[(1 + k) * 8 + 3], value(LAST_SLOT + k)) << k;
            ASSERT_EQ(bytes[(1 + k) * 8 + 2], 0) << k;
        }
        output.Close();

        BBBSerialOutput past(ENTRY_START, 10);
        // One channel further than the slot accepted above: the zero-based start is LAST_SLOT + 1,
        // and its 512th channel would be the first one behind the buffer.
        EXPECT_EQ(past.Init(dmxConfig(dmxOutput(0, LAST_SLOT + 2))), 0);
        EXPECT_TRUE(logHas("startChannel")) << LogText();
        past.Close();
        // Pixelnet's 4096 channels must fit as well.
        BBBSerialOutput pixelnet(0, 8192);
        // The zero-based start is NRPD_MAX_CHANNELS - 4095, so channel 4096 of the slot would be
        // one past the end. A start one lower would fit.
        EXPECT_EQ(pixelnet.Init(parse(R"({"type":"BBBSerial","subType":"Pixelnet","device":"Test",
            "outputs":[{"outputNumber":0,"startChannel":)" + std::to_string(NRPD_MAX_CHANNELS - 4094) + "}]}")),
                  0);
        pixelnet.Close();
    });
}

TEST_F(BBBSerialTest, WithoutAUsedSlotNothingIsBuiltOrStarted) {
    writeLayout("Two", 2);
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        BBBSerialOutput output(0, 1536);
        // Slot 5 is past the layout's two pins.
        EXPECT_EQ(output.Init(dmxConfig(dmxOutput(5, 1), R"(,"device":"Two")")), 1);
        // Having nothing to send is no error: Init returns 1 but runs no script, switches no pin
        // and leaves the core alone.
        EXPECT_TRUE(logHas("No Serial Ouput Data needed\n")) << LogText();
        EXPECT_TRUE(stub.argv().empty());
        EXPECT_EQ(pinMode(board, "P8-11"), "default\n");
        EXPECT_EQ(board.memoryWord(CONTROL[0]), 0u);
        std::vector<std::pair<int, int>> ranges;
        output.GetRequiredChannelRanges([&](int first, int last) { ranges.push_back({ first, last }); });
        EXPECT_TRUE(ranges.empty());
        std::vector<uint8_t> channels(1536);
        // The full channel count comes back although nothing is sent, and Close likewise succeeds
        // with no core running.
        EXPECT_EQ(output.RawSendData(channels.data()), 1536);
        EXPECT_EQ(output.Close(), 1);
    });
}

TEST_F(BBBSerialTest, AProgramThatNeverTakesAFrameCostsFramesButCannotHoldUpShutdown) {
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        // The last argument makes the program silent: it takes no frame and does not answer the
        // request to exit.
        FakeProgram program(board, 0, 4104, true);
        BBBSerialOutput output(0, 1536);
        ASSERT_EQ(output.Init(dmxConfig(dmxOutput(0, 1))), 1) << LogText();
        std::vector<uint8_t> channels(1536, 9);
        // The first frame is handed over; the program never takes it, so the next ones are skipped.
        EXPECT_EQ(output.RawSendData(channels.data()), 1536);
        // The word stays 1, since only the program taking the frame would clear it before
        // shutdown.
        EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 1u);
        EXPECT_EQ(output.RawSendData(channels.data()), 1536);
        // A skipped frame still returns the full count, so the caller sees no failure; only the
        // log tells of it.
        EXPECT_EQ(output.RawSendData(channels.data()), 1536);
        EXPECT_TRUE(logHas("has not taken the last frame")) << LogText();
        output.SendData(channels.data());
        // Close must return although no answer will come, and must still halt the core and clear
        // the waiting frame's word.
        EXPECT_EQ(output.Close(), 1);
        EXPECT_EQ(board.memoryWord(CONTROL[0]), 1u);
        EXPECT_EQ(board.memoryWord(DATA_RAM[0] + 4), 0u);
    });
}

TEST_F(BBBSerialTest, BadConfigurationsAndFailedBuildsFailInit) {
    // One entry more than the eight slots of a frame.
    writeLayout("Nine", 9);
    writeText(getNRPMediaDir("/tmp/strings/Broken.json"), "{\"serial\":[");
    // This layout exists only in the installed capes folder, for the lookup at the end of the
    // test.
    writeText(getNRPDDir("/capes/bbb/strings/Outside.json"), "{\"serial\":[{\"pin\":\"P8-11\"}]}");
    // By default the script succeeds and leaves an image, so in the configuration cases nothing
    // but the configuration can make Init fail. A null logLine leaves the log unchecked.
    struct Case {
        const char* what;
        Json::Value config;
        int status = 0;
        bool leaveImage = true;
        const char* logLine = nullptr;
    };
    // The valid slots are 0 to 7, so 8 and -1 lie just outside. "../strings/Test" would lead to a
    // layout that exists, so it fails only if folders in a device name are refused. Version "3.x"
    // appears as v3 in the log line.
    std::vector<Case> cases = {
        { "slot 8", dmxConfig(dmxOutput(8, 1)) },
        { "slot -1", dmxConfig(dmxOutput(-1, 1)) },
        { "more pins than slots", dmxConfig(dmxOutput(0, 1), R"(,"device":"Nine")") },
        { "a device with a folder", dmxConfig(dmxOutput(0, 1), R"(,"device":"../strings/Test")") },
        { "a device climbing up", dmxConfig(dmxOutput(0, 1), R"(,"device":"..")") },
        { "no layout", dmxConfig(dmxOutput(0, 1), R"(,"device":"None","pinoutVersion":"3.x")"), 0, true,
          "No output pin configuration for None-v3\n" },
        { "a broken layout", dmxConfig(dmxOutput(0, 1), R"(,"device":"Broken")"), 0, true,
          "Could not read pin configuration for Broken\n" },
        { "the script fails", dmxConfig(dmxOutput(0, 1)), 1 },
        { "the script leaves no image", dmxConfig(dmxOutput(0, 1)), 0, false,
          "/tmp/TarvelSerial.out does not exist!\n" },
    };
    inPrivateTmp([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // An image of an earlier build must not pass for this one.
            writeText(IMAGE, programImage());
            // The stub is made anew for each case with that case's exit status and choice of
            // leaving an image.
            BuildStub stub(SCRIPT, IMAGE, c.status, c.leaveImage);
            // Cleared for each case, so that a core started in one cannot be blamed on the next.
            board.setMemoryWord(CONTROL[0], 0);
            BBBSerialOutput output(0, 1536);
            EXPECT_EQ(output.Init(c.config), 0);
            if (c.logLine) {
                EXPECT_TRUE(logHas(c.logLine)) << LogText();
            }
            EXPECT_EQ(board.memoryWord(CONTROL[0]), 0u) << "no core started";
            output.Close();
        }
    });
    // The installed capes folder serves a layout the media directory lacks.
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        BBBSerialOutput output(0, 1536);
        EXPECT_EQ(output.Init(dmxConfig(dmxOutput(0, 1), R"(,"device":"Outside")")), 1) << LogText();
        // A count of 1 shows that the layout with the single pin was used and not the four-pin
        // "Test".
        EXPECT_EQ(stub.argv().back(), "-DNUMOUT=1");
        output.Close();
    });
}

TEST_F(BBBSerialTest, LayoutEntriesOfAnotherShapeNameNoPinAndBreakNothing) {
    writeText(getNRPMediaDir("/tmp/strings/Odd.json"), R"({"serial":[1,{"pin":5},{"pin":"P8-11"}]})");
    writeText(getNRPMediaDir("/tmp/strings/List.json"), R"([{"pin":"P8-11"}])");
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        {
            BBBSerialOutput output(0, 1536);
            // The valid entry is the third, so it belongs to slot 2.
            ASSERT_EQ(output.Init(dmxConfig(dmxOutput(2, 1), R"(,"device":"Odd")")), 1) << LogText();
            // Entries without a usable pin keep their place with zeros and -1. Dropping them would
            // move P8-11 to ser1 and put every later output on the wrong slot.
            EXPECT_EQ(stub.header("SerialPinConfiguration.hp"),
                      "#define ser1_gpio  0\n#define ser1_pin  0\n\n#define ser1_pru30  -1\n\n"
                      "#define ser2_gpio  0\n#define ser2_pin  0\n\n#define ser2_pru30  -1\n\n"
                      "#define ser3_gpio  1\n#define ser3_pin  13\n\n#define ser3_pru30  15\n\n");
            EXPECT_EQ(stub.argv().back(), "-DNUMOUT=3");
            output.Close();
        }
        BBBSerialOutput output(0, 1536);
        // A top-level array has no "serial" member, so it counts as a layout without pins, and
        // Init succeeds with nothing to do.
        EXPECT_EQ(output.Init(dmxConfig(dmxOutput(0, 1), R"(,"device":"List")")), 1);
        EXPECT_TRUE(logHas("No Serial Ouput Data needed\n")) << LogText();
        output.Close();
    });
}

TEST_F(BBBSerialTest, TheHeaderReplacesWhateverHeldItsNameAndFollowsNoLink) {
    inPrivateTmp([&] {
        std::string victim = Path("victim");
        writeText(victim, "keep");
        // The link stands under the name the header is about to get. Writing through it would
        // change the target file and leave the link in place.
        std::filesystem::create_symlink(victim, "/tmp/SerialPinConfiguration.hp");
        BuildStub stub(SCRIPT, IMAGE);
        BBBSerialOutput output(0, 1536);
        ASSERT_EQ(output.Init(dmxConfig(dmxOutput(0, 1))), 1) << LogText();
        EXPECT_EQ(readFile(victim), "keep");
        EXPECT_FALSE(std::filesystem::is_symlink("/tmp/SerialPinConfiguration.hp"));
        // The 20 characters are exactly the first define with its value, enough to show that a new
        // header was written.
        EXPECT_EQ(stub.header("SerialPinConfiguration.hp").substr(0, 20), "#define ser1_gpio  1");
        output.Close();
    });
}

TEST_F(BBBSerialTest, ADdrAreaTooSmallForTheFrameFailsInit) {
    // 0x10000 bytes would hold the 4104-byte frame itself, but not the 0x15000 bytes that its
    // place before the end of the area needs.
    board.write("/sys/class/uio/uio0/maps/map1/size", "0x10000\n");
    inPrivateTmp([&] {
        BuildStub stub(SCRIPT, IMAGE);
        BBBSerialOutput output(0, 1536);
        EXPECT_EQ(output.Init(dmxConfig(dmxOutput(0, 1))), 0);
        EXPECT_TRUE(logHas("cannot hold the serial frame")) << LogText();
        EXPECT_EQ(board.memoryWord(CONTROL[0]), 0u);
        output.Close();
    });
}

} // namespace
