// Pixel-string ports: the output map each configuration folds into, the
// brightness tables, the refused configurations, smart-receiver groups and
// the overlay models named after the strings.

#include "channeloutput/PixelString.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <string>
#include <vector>

#include "common.h"
#include "log.h"
#include "overlays/OverlayFixture.h"
#include "support/TestFiles.h"

namespace {

// A map entry is the index of the channel that an output position reads. Null pixels, gaps and
// channels past the buffer are expected to read this index, and FULL is the matching index for the
// marks of a selection string.
constexpr int DARK = PIXEL_DARK_CHANNEL;
constexpr int FULL = PIXEL_FULL_ON_CHANNEL;

// Bad JSON marks the test as failed but doesn't stop it: the value is still returned, so the
// caller runs on with whatever was parsed.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

// A port of the given virtual strings (JSON objects, comma-separated).
Json::Value Port(const std::string& strings, const std::string& more = "") {
    // The text in more lands behind the closing bracket of the array, so it has to begin with a
    // comma of its own. Empty strings give an empty array. The port number is fixed at 4, which
    // the checks on pin commands and log lines rely on.
    return Parse("{\"portNumber\": 4, \"virtualStrings\": [" + strings + "]" + more + "}");
}

// Ports are built from JSON text, then their public members are compared directly. Refusals and
// warnings are checked through the log that the base fixture captures.
class PixelStringTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Set again before each test of this fixture, so the more detailed level that the dump
        // test chooses doesn't carry over into the next one.
        LOG_CHANNELOUT.level = LOG_LEVEL_INFO;
    }

    // Counts messages that contain the text, not occurrences of it. Since it matches any part of a
    // message, a short text also counts the longer messages around it; the refusal tests use that
    // to show that one check was reported and no second one.
    int ErrorLines(const std::string& text) const {
        int count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }
};

struct MapCase {
    const char* name;
    // JSON members without the surrounding braces; the test puts them behind its own brightness
    // and gamma members.
    const char* string;
    // The expected channel index for each output position, in sending order. In the GRB case the
    // first pixel owns channels 30, 31 and 32 and sends green first, so its entries are 31, 30,
    // 32.
    std::vector<int> map;
};

// Each case is one virtual string with full brightness and no gamma.
const MapCase MAP_CASES[] = {
    { "GRB from channel 30", R"("startChannel": 30, "pixelCount": 3, "colorOrder": "GRB")",
      { 31, 30, 32, 34, 33, 35, 37, 36, 38 } },
    { "BGR", R"("pixelCount": 2, "colorOrder": "BGR")", { 2, 1, 0, 5, 4, 3 } },
    { "unknown order is RGB", R"("startChannel": 3, "pixelCount": 1, "colorOrder": "rgb")", { 3, 4, 5 } },
    { "RGBW: white last", R"("startChannel": 10, "pixelCount": 2, "colorOrder": "RGBW")",
      { 10, 11, 12, 13, 14, 15, 16, 17 } },
    { "GRBW: white last", R"("pixelCount": 1, "colorOrder": "GRBW")", { 1, 0, 2, 3 } },
    { "WRGB: white first", R"("startChannel": 10, "pixelCount": 2, "colorOrder": "WRGB")",
      { 10, 11, 12, 13, 14, 15, 16, 17 } },
    { "WGRB", R"("pixelCount": 2, "colorOrder": "WGRB")", { 0, 2, 1, 3, 4, 6, 5, 7 } },
    { "W: one channel a pixel", R"("startChannel": 5, "pixelCount": 3, "colorOrder": "W")", { 5, 6, 7 } },
    { "any one letter is W", R"("startChannel": 5, "pixelCount": 3, "colorOrder": "x")", { 5, 6, 7 } },
    { "group of 3 on 7 pixels", R"("pixelCount": 7, "groupCount": 3, "colorOrder": "W")", { 0, 0, 0, 1, 1, 1, 2 } },
    { "group of 1 is none", R"("pixelCount": 3, "groupCount": 1, "colorOrder": "W")", { 0, 1, 2 } },
    { "group of 2 on RGB", R"("pixelCount": 3, "groupCount": 2)", { 0, 1, 2, 0, 1, 2, 3, 4, 5 } },
    { "zig-zag 2 on 6", R"("pixelCount": 6, "zigZag": 2, "colorOrder": "W")", { 0, 1, 3, 2, 4, 5 } },
    { "zig-zag 2 on 5: the partial fold stays", R"("pixelCount": 5, "zigZag": 2, "colorOrder": "W")",
      { 0, 1, 3, 2, 4 } },
    { "zig-zag 2 on 4 RGB: pixels move whole", R"("pixelCount": 4, "zigZag": 2)",
      { 0, 1, 2, 3, 4, 5, 9, 10, 11, 6, 7, 8 } },
    { "zig-zag equal to the length does nothing", R"("pixelCount": 4, "zigZag": 4, "colorOrder": "W")",
      { 0, 1, 2, 3 } },
    { "zig-zag 1 does nothing", R"("pixelCount": 3, "zigZag": 1, "colorOrder": "W")", { 0, 1, 2 } },
    { "zig-zag after start nulls folds from the first real pixel",
      R"("pixelCount": 4, "zigZag": 2, "nullNodes": 1, "colorOrder": "W")", { DARK, 0, 1, 3, 2 } },
    { "reverse", R"("pixelCount": 3, "reverse": 1)", { 6, 7, 8, 3, 4, 5, 0, 1, 2 } },
    { "fold, then reverse", R"("pixelCount": 4, "zigZag": 2, "reverse": 1, "colorOrder": "W")", { 2, 3, 1, 0 } },
    { "reverse of one pixel", R"("startChannel": 9, "pixelCount": 1, "reverse": 1, "colorOrder": "W")", { 9 } },
    { "reversed groups", R"("pixelCount": 4, "groupCount": 2, "reverse": 1, "colorOrder": "W")", { 1, 1, 0, 0 } },
    { "start and end nulls", R"("startChannel": 6, "pixelCount": 2, "nullNodes": 2, "endNulls": 1)",
      { DARK, DARK, DARK, DARK, DARK, DARK, 6, 7, 8, 9, 10, 11, DARK, DARK, DARK } },
    { "zero pixels, whatever else it says", R"("pixelCount": 0, "reverse": 7, "nullNodes": -3)", {} },
};

// The order of steps shows in the combined cases. For four W pixels with zigZag 2 and reverse, the
// fold turns 0, 1, 2, 3 into 0, 1, 3, 2, and the reversal then gives 2, 3, 1, 0. Reversing first
// would give 3, 2, 0, 1.
TEST_F(PixelStringTest, EachConfigurationFoldsIntoTheOutputMap) {
    for (const MapCase& c : MAP_CASES) {
        SCOPED_TRACE(c.name);
        PixelString port;
        ASSERT_TRUE(port.Init(Port(std::string("{\"brightness\": 100, \"gamma\": 1, ") + c.string + "}")));
        EXPECT_EQ(port.portNumber, 4);
        // Null pixels count as output: two RGB pixels with two nulls in front and one behind make
        // (2 + 2 + 1) * 3 = 15 channels.
        EXPECT_EQ(port.outputChannels, static_cast<int>(c.map.size()));
        EXPECT_EQ(port.outputMap, c.map);
        ASSERT_EQ(port.brightnessMaps.size(), c.map.size());
        // Addresses are compared, not contents: each position, nulls included, has to point at the
        // table inside the port's own string.
        for (const uint8_t* table : port.brightnessMaps)
            EXPECT_EQ(table, port.virtualStrings[0].brightnessMap.data());
    }
}

TEST_F(PixelStringTest, StringsOfAPortFollowEachOtherWithTablesOfTheirOwn) {
    PixelString port;
    ASSERT_TRUE(port.Init(Port(R"({"startChannel": 0, "pixelCount": 2, "brightness": 100, "gamma": 1},
                                  {"startChannel": 90, "pixelCount": 1, "colorOrder": "W", "brightness": 50,
                                   "gamma": 1, "nullNodes": 1},
                                  {"startChannel": 30, "pixelCount": 1, "colorOrder": "WRGB", "brightness": 20,
                                   "gamma": 1})")));
    // The second string sends one channel a pixel, so its single null and its single pixel add 2.
    // The WRGB pixel adds 4.
    EXPECT_EQ(port.outputChannels, 6 + 2 + 4);
    EXPECT_EQ(port.outputMap, (std::vector<int>{ 0, 1, 2, 3, 4, 5, DARK, 90, 30, 31, 32, 33 }));
    const auto& strings = port.virtualStrings;
    // One table pointer per output channel, in string order: 6, 2 and 4 of them. Comparing
    // pointers tells the strings apart even where their tables would hold equal values.
    std::vector<const uint8_t*> tables(6, strings[0].brightnessMap.data());
    tables.insert(tables.end(), 2, strings[1].brightnessMap.data());
    tables.insert(tables.end(), 4, strings[2].brightnessMap.data());
    EXPECT_EQ(port.brightnessMaps, tables);
    // Position 7 is the W pixel behind its null: 255 * 50% = 127.5, which rounds to 128. Position
    // 8 opens the third string: 255 * 20% = 51.
    EXPECT_EQ(port.brightnessMaps[7][255], 128);
    EXPECT_EQ(port.brightnessMaps[8][255], 51);
    // The data pin goes off where the port's data ends.
    ASSERT_EQ(port.gpioCommands.size(), 1u);
    EXPECT_EQ(port.gpioCommands[0].port, 4u);
    // The offset counts output channels from the start of the port, so 6 + 2 + 4 = 12 is one past
    // the last index, 11.
    EXPECT_EQ(port.gpioCommands[0].offset, 12u);
    EXPECT_EQ(port.gpioCommands[0].set, 0u);
}

// Reads one string through ReadVirtualString, without building a whole port. The members need a
// leading comma because pixelCount stands before them. The table is returned as a copy, since the
// string it belongs to ends with this function.
std::array<uint8_t, 256> Table(const std::string& members) {
    PixelString port;
    VirtualString vs;
    EXPECT_TRUE(port.ReadVirtualString(Parse("{\"pixelCount\": 1" + members + "}"), vs)) << members;
    return vs.brightnessMap;
}

// The table that changes nothing, expected for full brightness with a gamma of 1.
std::array<uint8_t, 256> Identity() {
    std::array<uint8_t, 256> table;
    for (int i = 0; i < 256; i++)
        table[i] = static_cast<uint8_t>(i);
    return table;
}

TEST_F(PixelStringTest, BrightnessAndGammaTables) {
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": "1.0")"), Identity());
    // A string that has read no configuration already passes values through unchanged, which the
    // selection strings depend on for full-on marks.
    EXPECT_EQ(VirtualString().brightnessMap, Identity());

    // Half of 255 rounds up, and so does half of 1.
    auto half = Table(R"(, "brightness": 50, "gamma": "1.0")");
    EXPECT_EQ(half[255], 128);
    EXPECT_EQ(half[1], 1);
    EXPECT_EQ(half[0], 0);
    EXPECT_EQ(half[100], 50);

    // Out of range is full brightness.
    EXPECT_EQ(Table(R"(, "brightness": 150, "gamma": 1)"), Identity());
    EXPECT_EQ(Table(R"(, "brightness": -5, "gamma": 1)"), Identity());
    // Absent is dark.
    auto dark = Table(R"(, "gamma": 1)");
    // An empty initializer zeroes the array, so each of the 256 entries has to be 0.
    EXPECT_EQ(dark, decltype(dark){});

    // A gamma of 2.2, as text or as a number.
    auto gamma = Table(R"(, "brightness": 100, "gamma": "2.2")");
    // 255 * (128 / 255)^2.2 is about 55.98, hence 56. For 10 the same formula gives about 0.2,
    // which rounds down to 0.
    EXPECT_EQ(gamma[128], 56);
    EXPECT_EQ(gamma[255], 255);
    EXPECT_EQ(gamma[10], 0);
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": 2.2)"), gamma);

    // No gamma, or one that is no number, is the smallest gamma: every
    // value but 0 comes out near full.
    auto flat = Table(R"(, "brightness": 100)");
    EXPECT_EQ(flat[0], 0);
    // This value fits a lower limit of 0.01: 255 * (1 / 255)^0.01 is about 241.25. Zero stays 0
    // under any positive gamma.
    EXPECT_EQ(flat[1], 241);
    for (int i = 1; i < 256; i++)
        EXPECT_GE(flat[i], 241) << i;
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": "bright")"), flat);
    // A parser can accept this text as a floating-point value, yet it has to end at the same lower
    // limit as text that can't be parsed.
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": "nan")"), flat);
    // Shows that small values are raised to the limit: used as it stands, 0.001 would turn an
    // input of 1 into about 254 instead of 241.
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": "0.001")"), flat);
    // Above the largest gamma is the largest.
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": "80")"), Table(R"(, "brightness": 100, "gamma": "50")"));
    // Infinity is held to the upper limit like any large number. The limit is visible in the
    // tables: for an input of 254, a gamma of 50 gives about 210, while 80 would give about 186.
    EXPECT_EQ(Table(R"(, "brightness": 100, "gamma": "inf")"), Table(R"(, "brightness": 100, "gamma": "50")"));
}

// The expected texts are the conditions as the log prints them, so rewording a check or changing
// the order of the checks means changing this table too.
TEST_F(PixelStringTest, InvalidStringsAreRefusedWithTheFirstFailedCheck) {
    // Members of the faulty string, then the condition that must be reported. In the case of the
    // sum, 1000 + 600 + 1 = 1601 is too long although each part passes its own limit.
    const std::pair<const char*, const char*> cases[] = {
        { R"("pixelCount": -1)", "vs.pixelCount < 0" },
        { R"("pixelCount": 1601)", "vs.pixelCount > MAX_PIXEL_STRING_LENGTH" },
        { R"("pixelCount": 1, "startChannel": -1)", "vs.startChannel < 0" },
        { R"("pixelCount": 1, "startChannel": 8388609)", "vs.startChannel > NRPD_MAX_CHANNELS" },
        { R"("pixelCount": 1, "nullNodes": -1)", "vs.startNulls < 0" },
        { R"("pixelCount": 1, "nullNodes": 1601)", "vs.startNulls > MAX_PIXEL_STRING_LENGTH" },
        { R"("pixelCount": 1, "endNulls": -1)", "vs.endNulls < 0" },
        { R"("pixelCount": 1, "endNulls": 1601)", "vs.endNulls > MAX_PIXEL_STRING_LENGTH" },
        { R"("pixelCount": 600, "nullNodes": 1000, "endNulls": 1)",
          "(vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH" },
        { R"("pixelCount": 1, "reverse": -1)", "vs.reverse < 0" },
        { R"("pixelCount": 1, "reverse": 2)", "vs.reverse > 1" },
        { R"("pixelCount": 1, "groupCount": -1)", "vs.groupCount < 0" },
        { R"("pixelCount": 4, "groupCount": 5)", "vs.groupCount > vs.pixelCount" },
        { R"("pixelCount": 4, "zigZag": 5)", "vs.zigZag > vs.pixelCount" },
        { R"("pixelCount": 4, "zigZag": -1)", "vs.zigZag < 0" },
        // Two faults: the first in the order of the checks is named.
        { R"("pixelCount": 4, "reverse": 3, "startChannel": -2)", "vs.startChannel < 0" },
    };
    for (const auto& [members, text] : cases) {
        SCOPED_TRACE(members);
        PixelString port;
        // A good string first: the port is refused all the same.
        EXPECT_FALSE(port.Init(Port(std::string(R"({"pixelCount": 2}, {)") + members + "}")));
        // The first count finds the expected condition; the second, with the shorter text, shows
        // that no other condition was reported after it.
        EXPECT_EQ(ErrorLines(std::string("Invalid PixelString Config ") + text), 1);
        EXPECT_EQ(ErrorLines("Invalid PixelString Config"), 1);
        // Each case starts with an empty log, otherwise the count of 1 would include the refusals
        // of earlier cases. The log is pointed away from the file before the file is removed, then
        // pointed back to it.
        SetLogFile("");
        std::filesystem::remove(LogPath());
        SetLogFile(LogPath().c_str());
    }
}

// Wrong types are refused rather than converted or replaced by a default. The cases cover a
// member, an array element, the array itself, the port number and the whole document; 3000000000
// is a number but doesn't fit a signed 32-bit integer.
TEST_F(PixelStringTest, MembersOfTheWrongTypeRefuseThePort) {
    for (const char* port : { R"({"virtualStrings": [{"pixelCount": "many"}]})",
                              R"({"virtualStrings": [{"pixelCount": 3, "colorOrder": ["G", "R", "B"]}]})",
                              R"({"virtualStrings": [{"pixelCount": 3000000000}]})",
                              R"({"virtualStrings": [7]})", R"({"virtualStrings": {"pixelCount": 3}})",
                              R"({"portNumber": "first", "virtualStrings": []})", R"([1, 2])" }) {
        SCOPED_TRACE(port);
        PixelString string;
        EXPECT_FALSE(string.Init(Parse(port)));
    }
    // The log isn't cleared between these cases, so the message of the first one can still be
    // found after the loop.
    EXPECT_NE(LogText().find("\"pixelCount\" is \"many\", not a whole number"), std::string::npos);
}

TEST_F(PixelStringTest, ChannelsPastTheChannelBufferAreSentDark) {
    // The last channel a string may start at: all of its bytes lie past the
    // buffer, where the spare byte that reads 255 must not be reached.
    PixelString late;
    // Channel indexes run from 0 to 8388607, so this start is one past the last. The three pixels
    // would cover 8388608 to 8388616, a range that includes 8388612, the full-on index that the
    // dump test expects.
    ASSERT_TRUE(late.Init(Port(R"({"startChannel": 8388608, "pixelCount": 3, "brightness": 100})")));
    EXPECT_EQ(late.outputMap, std::vector<int>(9, DARK));

    // Partly inside: the channels inside are kept.
    PixelString straddling;
    ASSERT_TRUE(straddling.Init(Port(R"({"startChannel": 8388606, "pixelCount": 2, "colorOrder": "BGR"},
                                        {"startChannel": 8388600, "pixelCount": 2, "colorOrder": "WRGB",
                                         "reverse": 1})")));
    // The first BGR pixel owns 8388606 to 8388608 and sends the highest first, so just its first
    // entry goes dark; the second pixel lies wholly outside. The second string ends exactly on
    // 8388607, so it is kept complete, with its two pixels swapped by the reversal.
    EXPECT_EQ(straddling.outputMap, (std::vector<int>{ DARK, 8388607, 8388606, DARK, DARK, DARK,
                                                       8388604, 8388605, 8388606, 8388607, 8388600, 8388601,
                                                       8388602, 8388603 }));
    for (const PixelString* port : { &late, &straddling }) {
        for (int channel : port->outputMap)
            EXPECT_TRUE(channel < NRPD_MAX_CHANNELS || channel == DARK) << channel;
    }
    // One line for each string that reaches past the buffer.
    EXPECT_EQ(ErrorLines("past the last channel"), 2);
    // The message counts channels from 1, so start index 8388606 is printed as 8388607. The
    // channel it reaches is the first one past the end, index 8388608, and not the string's last
    // one.
    EXPECT_EQ(ErrorLines("Port 4: a virtual string at channel 8388607 reaches channel 8388609, past the last "
                         "channel 8388608; those pixels stay dark"),
              1);
}

// The two members of a pin command that differ within a port. The defaulted comparison lets whole
// lists be compared at once.
struct Command {
    uint32_t offset;
    uint32_t set;
    bool operator==(const Command&) const = default;
};

// Checks the constant members on the way and returns the rest in order. It expects port number 4,
// so a port that isn't made by Port() needs that number set by hand.
std::vector<Command> Commands(const PixelString& port) {
    std::vector<Command> commands;
    for (const GPIOCommand& command : port.gpioCommands) {
        EXPECT_EQ(command.port, 4u);
        EXPECT_EQ(command.reserved, 0u);
        commands.push_back({ command.offset, command.set });
    }
    return commands;
}

// Receiver types in sending order. Strings from the configuration show as -1, as does the dark
// pixel that stands in for an empty group; other numbers are selection strings.
std::vector<int> ReceiverTypes(const PixelString& port) {
    std::vector<int> types;
    for (const VirtualString& vs : port.virtualStrings)
        types.push_back(vs.receiverType);
    return types;
}

// The channel comes first here, the reverse of the vector's constructor. The parentheses matter:
// braces would build a list of the two numbers instead.
std::vector<int> Repeat(int channel, int count) {
    return std::vector<int>(count, channel);
}

// Puts the parts one after the other, so that an expected map can be written in the order in which
// it is sent.
std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A selection string is checked alone first, by its parts and by the map and pin commands it
// makes; the test of the groups then builds on these lengths.
TEST_F(PixelStringTest, SelectionStringsOfEachType) {
    const struct {
        int type;
        // Lengths in nodes: the gap in front, the full-on marks and the gap behind. Together they
        // give 36, 72, 90 and 15 nodes for types 0 to 3, and none for types above that.
        int lead, marks, tail;
    } types[] = { { 0, 0, 18, 18 }, { 1, 18, 36, 18 }, { 2, 18, 54, 18 }, { 3, 15, 0, 0 }, { 4, 0, 0, 0 },
                  { 100, 0, 0, 0 } };
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        VirtualString vs(t.type);
        EXPECT_EQ(vs.receiverType, t.type);
        EXPECT_EQ(vs.leadGapNodes, t.lead);
        EXPECT_EQ(vs.markNodes, t.marks);
        EXPECT_EQ(vs.tailGapNodes, t.tail);
        EXPECT_EQ(vs.pixelCount, t.lead + t.marks + t.tail);
        // With one channel a node, the node counts can be used directly as output channel offsets.
        EXPECT_EQ(vs.channelsPerNode(), 1);
        EXPECT_EQ(vs.brightnessMap, Identity());
    }

    // Type 1 at offset 0: pin off for the lead gap, marks full on, pin off
    // for the tail gap.
    PixelString port;
    port.portNumber = 4;
    // SetupMap runs here without Init, so the map needs its 72 entries beforehand. They start as
    // channel 0, which is neither dark nor full on, so an entry that was skipped would show.
    port.outputMap.assign(72, 0);
    port.SetupMap(0, VirtualString(1));
    // The lead gap covers 0 to 17, the marks 18 to 53 and the tail gap 54 to 71. The pin goes back
    // on at 72 for the data that follows.
    EXPECT_EQ(Commands(port), (std::vector<Command>{ { 0, 0 }, { 18, 1 }, { 54, 0 }, { 72, 1 } }));
    EXPECT_EQ(port.outputMap, Join({ Repeat(DARK, 18), Repeat(FULL, 36), Repeat(DARK, 18) }));
}

TEST_F(PixelStringTest, ReceiverGroups) {
    const std::string strings = R"({"startChannel": 0, "pixelCount": 2, "brightness": 100})";

    // Two groups, data only in the first: the second group's selection
    // string goes again.
    PixelString two(true);
    // Settings 1 to 3 ask for that many groups, with selection strings of types 0, 1 and 2 in
    // turn.
    ASSERT_TRUE(two.Init(Port(strings, R"(, "differentialType": 2)")));
    EXPECT_EQ(ReceiverTypes(two), (std::vector<int>{ 0, -1 }));
    EXPECT_EQ(two.outputChannels, 36 + 6);
    EXPECT_EQ(two.outputMap, Join({ Repeat(FULL, 18), Repeat(DARK, 18), { 0, 1, 2, 3, 4, 5 } }));
    // Type 0 has no lead gap, so there is no command at 0: the pin goes off behind the 18 marks,
    // on again at 36 for the data, and off at 36 + 6 = 42.
    EXPECT_EQ(Commands(two), (std::vector<Command>{ { 18, 0 }, { 36, 1 }, { 42, 0 } }));
    EXPECT_EQ(two.brightnessMaps[0], two.virtualStrings[0].brightnessMap.data());
    EXPECT_EQ(two.brightnessMaps[36], two.virtualStrings[1].brightnessMap.data());

    // Three groups, the middle one empty: its selection string is followed
    // by one dark pixel.
    PixelString three(true);
    ASSERT_TRUE(three.Init(Port(strings, R"(, "differentialType": 3, "virtualStringsB": [],
                                           "virtualStringsC": [{"startChannel": 30, "pixelCount": 1}])")));
    EXPECT_EQ(ReceiverTypes(three), (std::vector<int>{ 0, -1, 1, -1, 2, -1 }));
    EXPECT_EQ(three.virtualStrings[3].startChannel, DARK);
    // Per group, selection string plus data: 36 + 6, 72 + 3 for the dark pixel, and 90 + 3, which
    // makes 210.
    EXPECT_EQ(three.outputChannels, 36 + 6 + 72 + 3 + 90 + 3);
    EXPECT_EQ(three.outputMap, Join({ Repeat(FULL, 18), Repeat(DARK, 18), { 0, 1, 2, 3, 4, 5 }, Repeat(DARK, 18),
                                      Repeat(FULL, 36), Repeat(DARK, 18), Repeat(DARK, 3), Repeat(DARK, 18),
                                      Repeat(FULL, 54), Repeat(DARK, 18), { 30, 31, 32 } }));
    // A group's lead gap begins where the data before it ends, so one command does for both. The
    // second group starts at 42: off at 42, on at 42 + 18 = 60, off at 96 and on at 114. The third
    // starts at 117, and 210 ends the port.
    EXPECT_EQ(Commands(three), (std::vector<Command>{ { 18, 0 },
                                                      { 36, 1 },
                                                      { 42, 0 },
                                                      { 60, 1 },
                                                      { 96, 0 },
                                                      { 114, 1 },
                                                      { 117, 0 },
                                                      { 135, 1 },
                                                      { 189, 0 },
                                                      { 207, 1 },
                                                      { 210, 0 } }));

    // Two type-3 groups, data only in the first: only the port-end command.
    PixelString five(true);
    // A setting of 5 means two groups of the other kind: the first has no selection string, and
    // later ones are led by one of type 3. With the second group empty, nothing is left but the
    // data.
    ASSERT_TRUE(five.Init(Port(strings, R"(, "differentialType": 5)")));
    EXPECT_EQ(ReceiverTypes(five), (std::vector<int>{ -1 }));
    EXPECT_EQ(Commands(five), (std::vector<Command>{ { 6, 0 } }));

    // Type-3 groups with an empty first group: it sends one dark pixel.
    PixelString four(true);
    ASSERT_TRUE(four.Init(Port("", R"(, "differentialType": 5, "virtualStringsB": [)" + strings + "]")));
    EXPECT_EQ(ReceiverTypes(four), (std::vector<int>{ -1, 3, -1 }));
    EXPECT_EQ(four.outputMap, Join({ Repeat(DARK, 3), Repeat(DARK, 15), { 0, 1, 2, 3, 4, 5 } }));
    // The dark pixel takes 3 channels, then the 15 nodes of the type 3 gap keep the pin off up to
    // 18, where the 6 data channels begin.
    EXPECT_EQ(Commands(four), (std::vector<Command>{ { 3, 0 }, { 18, 1 }, { 24, 0 } }));

    // The most groups there are names for.
    PixelString six(true);
    ASSERT_TRUE(six.Init(Port("", R"(, "differentialType": 9, "virtualStringsF": [)" + strings + "]")));
    // The four empty groups in the middle keep their selection strings because data follows in the
    // sixth; empty groups are dropped just at the end. The sum below is 3 + 4 * 18 + 15 + 6 = 96.
    EXPECT_EQ(ReceiverTypes(six), (std::vector<int>{ -1, 3, -1, 3, -1, 3, -1, 3, -1, 3, -1 }));
    EXPECT_EQ(six.outputChannels, 3 + 4 * (15 + 3) + 15 + 6);

    // Without receiver support the setting is not read at all.
    PixelString plain(false);
    ASSERT_TRUE(plain.Init(Port(strings, R"(, "differentialType": 3)")));
    EXPECT_EQ(ReceiverTypes(plain), (std::vector<int>{ -1 }));
    EXPECT_FALSE(plain.smartReceivers);
    PixelString none(true);
    ASSERT_TRUE(none.Init(Port(strings, R"(, "differentialType": 0)")));
    EXPECT_FALSE(none.smartReceivers);
    EXPECT_EQ(ReceiverTypes(none), (std::vector<int>{ -1 }));
}

// The upper limit of 9 stands for six groups, whose arrays end with virtualStringsF. The log is
// kept over the loop, so the counts are totals: 10 and 1000 fail the upper check and -1 the lower
// one.
TEST_F(PixelStringTest, MoreReceiverGroupsThanArraysAreRefused) {
    for (int type : { 10, 1000, -1 }) {
        SCOPED_TRACE(type);
        PixelString port(true);
        EXPECT_FALSE(port.Init(Port(R"({"pixelCount": 2})", ", \"differentialType\": " + std::to_string(type))));
    }
    EXPECT_EQ(ErrorLines("Invalid PixelString Config differentialType > 9"), 2);
    EXPECT_EQ(ErrorLines("Invalid PixelString Config differentialType < 0"), 1);
}

TEST_F(PixelStringTest, PortsWithoutPixelsSendNothing) {
    // The pairs deduce their first type as a plain character pointer, which gives literals of
    // different lengths the same type, as a braced list in a range loop requires.
    for (auto [port, smart] : { std::pair{ R"({"virtualStrings": [{"pixelCount": 0}, {"pixelCount": 0}]})", false },
                                std::pair{ R"({"virtualStrings": []})", false }, std::pair{ R"({})", false },
                                std::pair{ R"({"differentialType": 2, "virtualStrings": []})", true },
                                std::pair{ R"({"differentialType": 6, "virtualStringsC": []})", true } }) {
        SCOPED_TRACE(port);
        PixelString string(smart);
        // Nothing to send is a valid configuration, unlike the refused ones: Init succeeds, and
        // even a port with receiver groups sends no selection string and no pin command.
        ASSERT_TRUE(string.Init(Parse(port)));
        EXPECT_EQ(string.outputChannels, 0);
        EXPECT_TRUE(string.outputMap.empty());
        EXPECT_TRUE(string.gpioCommands.empty());
        // One string without pixels remains, whether the configuration listed two, none or no
        // array at all.
        ASSERT_EQ(string.virtualStrings.size(), 1u);
        EXPECT_EQ(string.virtualStrings[0].pixelCount, 0);
    }
}

TEST_F(PixelStringTest, DumpsNameEveryStringAndMapEntry) {
    // Raised before Init, so that the stages of the map are logged while it is being built.
    LOG_CHANNELOUT.level = LOG_LEVEL_EXCESS;
    PixelString port(true);
    ASSERT_TRUE(port.Init(Port(R"({"description": "Arch", "pixelCount": 3, "zigZag": 2, "reverse": 1,
                                   "colorOrder": "GBR", "gamma": "2.2", "brightness": 90})",
                               R"(, "differentialType": 1)")));
    port.DumpConfig();
    std::vector<std::string> messages = LogMessages();
    // Compares whole messages, so the leading spaces and the padding before the colons are part of
    // what is tested.
    auto has = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    for (const char* label : { "OutputMap: BEFORE ZIGZAG", "OutputMap: AFTER ZIGZAG", "OutputMap: AFTER REVERSE" })
        EXPECT_TRUE(has(label)) << label;
    // The port opens with the marks of a type 0 selection string, so the first entry is the
    // full-on index.
    EXPECT_TRUE(has("map[0] = 8388612"));
    // Data starts behind the 36 selection nodes. Three pixels with zigZag 2 have just a partial
    // second fold, which stays; the reversal then sends pixel 2 first. It owns channels 6 to 8,
    // and GBR puts its green channel, 7, in front.
    EXPECT_TRUE(has("map[36] = 7"));
    for (const char* line : { "        port number      : 4", "        --- Virtual String #1 ---",
                              "        description   : Arch", "        color order   : GBR",
                              "        zig zag       : 2", "        brightness    : 90",
                              "        gamma         : 2.200" })
        EXPECT_TRUE(has(line)) << line;
    // Selection strings are not listed.
    EXPECT_FALSE(has("        --- Virtual String #2 ---"));
}

// Automatic models of the strings' names.
class PixelStringModelsTest : public overlaytest::OverlayFixture {
protected:
    // The returned pointer stays owned by the fixture and remains valid when more ports are added,
    // because the vector holds pointers and not the ports themselves.
    PixelString* Build(const std::string& strings, const std::string& more = "", bool smart = false) {
        ports.push_back(std::make_unique<PixelString>(smart));
        EXPECT_TRUE(ports.back()->Init(Port(strings, more)));
        return ports.back().get();
    }

    // Call after the last Build. Port() gives every port the number 4, so the number in a name
    // such as "String-2-1" comes from the port's place in this list, which is the order of the
    // Build calls.
    void Create() {
        std::vector<PixelString*> list;
        for (auto& port : ports)
            list.push_back(port.get());
        PixelString::AutoCreateOverlayModels(list);
    }

    // The model's description, or null.
    Json::Value Model(const std::string& name) {
        Json::Value config;
        // For an unknown name the value stays null. Reading a member from it gives 0 or empty
        // text, so a missing model fails the comparison instead of ending the test run.
        if (PixelOverlayModel* model = manager().getModel(name))
            model->toJson(config);
        return config;
    }

    // Ends in a comma, so another member has to follow. Lookups need to pass the name through
    // uniqueName as well, or they won't find the model.
    static std::string Named(const std::string& name) {
        return "\"description\": \"" + overlaytest::uniqueName(name) + "\", ";
    }

    std::vector<std::unique_ptr<PixelString>> ports;
};

TEST_F(PixelStringModelsTest, StringsWithoutDescriptionsAreNamedByPortAndPlace) {
    Build(R"({"startChannel": 0, "pixelCount": 10})");
    Build(R"({"startChannel": 30, "pixelCount": 5}, {"startChannel": 45, "pixelCount": 4, "colorOrder": "RGBW"})");
    Create();
    Json::Value one = Model("String-1");
    // Models count channels from 1 while strings count from 0, so start channel 0 is expected as
    // 1, and 30 further down as 31.
    EXPECT_EQ(one["StartChannel"].asInt(), 1);
    EXPECT_EQ(one["ChannelCount"].asInt(), 30);
    EXPECT_EQ(one["StringCount"].asInt(), 1);
    EXPECT_EQ(one["StrandsPerString"].asInt(), 1);
    EXPECT_EQ(one["Orientation"].asString(), "H");
    EXPECT_EQ(one["StartCorner"].asString(), "BL");
    EXPECT_EQ(one["ChannelCountPerNode"].asInt(), 3);
    EXPECT_TRUE(one["autoCreated"].asBool());
    EXPECT_EQ(Model("String-2-1")["StartChannel"].asInt(), 31);
    EXPECT_EQ(Model("String-2-2")["ChannelCount"].asInt(), 16);
    EXPECT_EQ(Model("String-2-2")["ChannelCountPerNode"].asInt(), 4);
    // A port with two strings numbers both, so the name without a place isn't used for it.
    EXPECT_TRUE(Model("String-2").isNull());
}

TEST_F(PixelStringModelsTest, NumberedStringsMakeOneModel) {
    // String 2 is built first and on another port than string 1, so the model can be put together
    // by the numbers alone, not by port or order.
    Build("{" + Named("Arch-str-2") + R"("startChannel": 150, "pixelCount": 50})");
    Build("{" + Named("Arch-str-1") + R"("startChannel": 0, "pixelCount": 50},)" + "{" + Named("Bush Tree") +
          R"("startChannel": 300, "pixelCount": 10, "colorOrder": "W"})");
    Create();
    Json::Value arch = Model(overlaytest::uniqueName("Arch"));
    EXPECT_EQ(arch["StartChannel"].asInt(), 1);
    // 50 pixels of 3 channels at 0 and another 50 at 150 make one run from 0 to 299.
    EXPECT_EQ(arch["ChannelCount"].asInt(), 300);
    EXPECT_EQ(arch["StringCount"].asInt(), 2);
    EXPECT_TRUE(Model(overlaytest::uniqueName("Arch-str-1")).isNull());
    Json::Value tree = Model(overlaytest::uniqueName("Bush Tree"));
    EXPECT_EQ(tree["Orientation"].asString(), "V");
    EXPECT_EQ(tree["ChannelCountPerNode"].asInt(), 1);
    EXPECT_EQ(tree["ChannelCount"].asInt(), 10);
}

TEST_F(PixelStringModelsTest, GapsInTheNumberingAreNoStrings) {
    // Strings 2 and 4 only: the model starts at string 2's first channel,
    // not at a missing string's channel 0, and keeps the places of 1 and 3.
    Build("{" + Named("Gap-str-4") + R"("startChannel": 600, "pixelCount": 10},)" + "{" + Named("Gap-str-2") +
          R"("startChannel": 300, "pixelCount": 10, "colorOrder": "W"})");
    // Not a number after the mark: the description is a name of its own.
    Build("{" + Named("Odd-str-x") + R"("startChannel": 900, "pixelCount": 2},)" + "{" + Named("Odd-str-") +
          R"("startChannel": 906, "pixelCount": 2},)" + "{" + Named("Odd-str-99999") +
          R"("startChannel": 912, "pixelCount": 2})");
    Create();
    Json::Value gap = Model(overlaytest::uniqueName("Gap"));
    EXPECT_EQ(gap["StartChannel"].asInt(), 301);
    // The count is the span of channels and not the sum of the strings: from 300, where string 2
    // starts, to 629, the end of string 4, which is 330. The strings alone would make 10 + 30 =
    // 40.
    EXPECT_EQ(gap["ChannelCount"].asInt(), 330);
    // Taken from string 2, the first one present, which sends one channel a pixel; string 4 has
    // three.
    EXPECT_EQ(gap["ChannelCountPerNode"].asInt(), 1);
    EXPECT_EQ(gap["StringCount"].asInt(), 4);
    // A number as large as 99999 is treated like text that is no number: the whole description
    // becomes the name, with 2 * 3 = 6 channels.
    for (const char* name : { "Odd-str-x", "Odd-str-", "Odd-str-99999" })
        EXPECT_EQ(Model(overlaytest::uniqueName(name))["ChannelCount"].asInt(), 6) << name;
    EXPECT_TRUE(Model(overlaytest::uniqueName("Odd")).isNull());
}

TEST_F(PixelStringModelsTest, ExistingModelsSelectionStringsAndEmptyStringsAreLeftAlone) {
    // This model holds the name before the ports are built. The string of that name has 150
    // channels, so a count of 9 later on proves that it wasn't replaced.
    add(overlaytest::channelModel("Kept", 1000, 9));
    Build("{" + Named("Kept") + R"("startChannel": 0, "pixelCount": 50})");
    Build("{" + Named("Empty") + R"("pixelCount": 0})");
    // Selection strings lead the port's entries: "String-3-1" is one.
    Build(R"({"startChannel": 60, "pixelCount": 2})", R"(, "differentialType": 1)", true);
    // An empty receiver group sends a dark pixel past the channels: "String-4-4".
    Build(R"({"startChannel": 90, "pixelCount": 2})",
          R"(, "differentialType": 3, "virtualStringsB": [], "virtualStringsC": [{"pixelCount": 1}])", true);
    // Only the part inside the channel buffer.
    Build("{" + Named("Last") + R"("startChannel": 8388600, "pixelCount": 5})");
    Create();
    EXPECT_EQ(Model(overlaytest::uniqueName("Kept"))["ChannelCount"].asInt(), 9);
    EXPECT_TRUE(Model(overlaytest::uniqueName("Empty")).isNull());
    EXPECT_TRUE(Model("String-3-1").isNull());
    // The selection string gets no model but still uses up place 1, so the data string is the
    // second.
    EXPECT_EQ(Model("String-3-2")["StartChannel"].asInt(), 61);
    EXPECT_EQ(Model("String-4-2")["StartChannel"].asInt(), 91);
    EXPECT_TRUE(Model("String-4-4").isNull());
    Json::Value last = Model(overlaytest::uniqueName("Last"));
    EXPECT_EQ(last["StartChannel"].asInt(), 8388601);
    // The string has 15 channels from index 8388600, of which 8 are left up to 8388607.
    EXPECT_EQ(last["ChannelCount"].asInt(), 8);
    EXPECT_FALSE(logged("is left out"));
}

TEST_F(PixelStringModelsTest, NothingIsMadeWhileAutomaticModelsAreOff) {
    PutFileContents(getNRPMediaDir("/config/model-overlays.json"), R"({"autoCreate": false, "models": []})");
    // The manager has to load the file again for the setting to count; the assertion below stops
    // the test if it didn't, since a missing model would then prove nothing.
    manager().loadModelMap();
    ASSERT_FALSE(manager().isAutoCreate());
    Build("{" + Named("Off") + R"("startChannel": 0, "pixelCount": 5})");
    Create();
    EXPECT_TRUE(Model(overlaytest::uniqueName("Off")).isNull());
}

} // namespace
