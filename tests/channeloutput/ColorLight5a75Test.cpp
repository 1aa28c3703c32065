// Tests of the ColorLight receiver-card output in a network namespace of its
// own: the output sends on "eth1" of a veth pair and the tests read the
// frames that arrive at the other end, decode each picture and check that
// every card pixel shows the matrix pixel the panel layout puts there. The
// channel data paints each matrix pixel with its own coordinates.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "Warnings.h"
#include "channeloutput/ColorLight-5a-75.h"
#include "support/PacketTap.h"
#include "common.h"
#include "overlays/PixelOverlay.h"
#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"

namespace {

using Frame = std::vector<uint8_t>;
// Expected destination (CARD) and source (HOST) addresses, the first twelve bytes of an Ethernet
// frame. receive() also uses HOST to pick the output's frames out of other traffic.
const Frame CARD = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
const Frame HOST = { 0x22, 0x22, 0x33, 0x44, 0x55, 0x66 };
// Compared as a whole string and used as the key for removing the warning, so it must match the
// output's text exactly.
const char* const SLOW_WARNING = "Repeated frames taking more than 20ms to send to ColorLight";

// A matrix pixel's coordinates as its colour: low bits of x, y, then the
// high bits of both; the gamma curve of these tests leaves them as they are.
void paintCoordinates(std::vector<uint8_t>& channels, int start, int width, int height) {
    // start is the zero-based channel of the matrix's top-left pixel; pixels follow row by row,
    // three channels each.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* rgb = &channels[start + 3 * (y * width + x)];
            rgb[0] = static_cast<uint8_t>(x);
            rgb[1] = static_cast<uint8_t>(y);
            // Bit 7 marks the pixel as painted, bits 4 to 6 hold x / 256 and bits 0 to 3 hold y /
            // 256. Pixel (300, 5) becomes 44, 5, 0x90. This works for x below 2048 and y below
            // 4096; a larger x would run into the marker bit.
            rgb[2] = static_cast<uint8_t>(0x80 | (x >> 8) << 4 | y >> 8);
        }
    }
}

// The defaulted comparison lets the EXPECT and ASSERT macros compare two positions directly.
struct Coordinates {
    int x, y;
    bool operator==(const Coordinates&) const = default;
};

// Reverses paintCoordinates: 44, 5, 0x90 gives x = 44 + 1 * 256 = 300 and y = 5. It holds only
// while the colours arrive in RGB order through a straight gamma curve.
std::optional<Coordinates> coordinatesOf(const uint8_t* rgb) {
    if (!(rgb[2] & 0x80))
        return std::nullopt; // never painted: a card slot without a panel
    return Coordinates{ rgb[0] | (rgb[2] >> 4 & 0x07) << 8, rgb[1] | (rgb[2] & 0x0F) << 8 };
}

// A panel as it really hangs (after any turning of an old layout).
struct Hung {
    // Both count from 0; chain is the configured "panelNumber".
    int output, chain;
    char orientation;
    // Top-left corner of the area the panel covers on the matrix. A panel hung 'L' or 'R' covers h
    // by w pixels, not w by h.
    int x, y;
};

// Where native pixel (c, r) of a w×h panel hanging as `panel` shows on the matrix.
Coordinates onMatrix(const Hung& panel, int w, int h, int c, int r) {
    // For a 32x16 panel hung 'L' at (32, 0), native (0, 0) shows at (32, 31) and native (31, 15)
    // at (47, 0). Hung 'R' at (48, 0), its native (0, 0) shows at (63, 0). Any other letter than
    // U, L or R counts as upright.
    switch (panel.orientation) {
    case 'U':
        return { panel.x + w - 1 - c, panel.y + h - 1 - r };
    case 'L':
        return { panel.x + r, panel.y + w - 1 - c };
    case 'R':
        return { panel.x + h - 1 - r, panel.y + c };
    default:
        return { panel.x + c, panel.y + r };
    }
}

// One picture as the card receives it: the two fixed frames checked, the row
// frames put together into rows.
struct Picture {
    // Pixel bytes by row number, with the slices of a row joined.
    std::map<int, Frame> rows;
    // (row, first pixel, pixels) of every row frame, in arrival order.
    std::vector<std::array<int, 3>> slices;
    std::vector<size_t> frameSizes;
};

// Expects the frames of exactly one picture: the start frame, the brightness frame, then the row
// frames. Mismatches are reported as test failures while decoding goes on.
Picture decode(const std::vector<Frame>& frames) {
    Picture picture;
    for (const Frame& frame : frames)
        picture.frameSizes.push_back(frame.size());
    // The ASSERT macros need a function returning void, so a short picture is reported here and
    // returned empty before frames[0] and frames[1] are read.
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2)
        return picture;
    for (const Frame& frame : frames) {
        // Bytes 0 to 5 are the destination and 6 to 11 the source, so the frame's own content
        // starts at byte 12.
        EXPECT_TRUE(std::equal(CARD.begin(), CARD.end(), frame.begin()));
        EXPECT_TRUE(std::equal(HOST.begin(), HOST.end(), frame.begin() + 6));
    }
    const Frame& start = frames[0];
    EXPECT_EQ(start.size(), 112u);
    EXPECT_EQ(start[12], 0x01);
    EXPECT_EQ(start[13], 0x01);
    EXPECT_TRUE(std::all_of(start.begin() + 14, start.end(), [](uint8_t b) { return b == 0; }));
    const Frame& brightness = frames[1];
    EXPECT_EQ(brightness.size(), 77u);
    EXPECT_EQ(brightness[12], 0x0A);
    EXPECT_EQ(brightness[13], 0xFF);
    EXPECT_EQ(brightness[14], 0xFF);
    EXPECT_EQ(brightness[15], 0xFF);
    EXPECT_EQ(brightness[16], 0xFF);
    EXPECT_TRUE(std::all_of(brightness.begin() + 17, brightness.end(), [](uint8_t b) { return b == 0; }));
    // A row frame has 21 bytes before its pixels: the row number, first pixel and pixel count are
    // two bytes each, high byte first, from byte 13. A slice of 128 pixels is therefore 21 + 384 =
    // 405 bytes long.
    for (size_t i = 2; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        EXPECT_EQ(frame[12], 0x55);
        int row = frame[13] << 8 | frame[14];
        int offset = frame[15] << 8 | frame[16];
        int pixels = frame[17] << 8 | frame[18];
        EXPECT_EQ(frame[19], 0x08);
        EXPECT_EQ(frame[20], 0x80);
        EXPECT_EQ(frame.size(), 21u + 3 * pixels);
        picture.slices.push_back({ row, offset, pixels });
        Frame& bytes = picture.rows[row];
        // The row must already hold exactly the pixels before this slice: one starting at pixel
        // 497 needs 1491 bytes in place. Gaps, overlaps and swapped slices all show up here.
        EXPECT_EQ(bytes.size(), 3u * offset) << "row " << row << " slices out of order";
        bytes.insert(bytes.end(), frame.begin() + 21, frame.end());
    }
    return picture;
}

// The veth pair is made once for the suite, while the capture socket and channel buffer are new
// for each test. A test usually calls makeOutput, paints the channels, and passes the result of
// sendPicture through decode to expectLayout.
class ColorLight5a75Test : public NetNamespaceTest<LoggedTest> {
protected:
    static void SetUpTestSuite() {
        NetNamespaceTest::SetUpTestSuite();
        // The pair is not attempted when the base class has already found a reason to skip.
        if (skipReason.empty() && !TestNetNamespace::addVethPair("eth1", {}, "card1", {}))
            skipReason = "cannot make the veth pair";
    }

    void SetUp() override {
        NetNamespaceTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked before
        // the socket is opened.
        if (IsSkipped())
            return;
        // Opened before a test sends anything, so the first frame of a picture is not missed.
        capture = OpenPacketTap("card1", 8 << 20);
        ASSERT_GE(capture, 0);
    }
    void TearDown() override {
        // capture is still -1 if the test was skipped or the socket could not be opened.
        if (capture >= 0)
            close(capture);
        // The suite shares eth1 and one test takes it down; without this, the tests after it could
        // not send.
        TestNetNamespace::run({ "ip", "link", "set", "eth1", "up" });
        NetNamespaceTest::TearDown();
    }

    // start is the zero-based first channel. The channel count passed is 0, as the output works
    // out its size from the panels. Returns null when Init fails, so callers must check the result
    // before using it.
    std::unique_ptr<ColorLight5a75Output> makeOutput(const std::string& json, int start = 0) {
        auto output = std::make_unique<ColorLight5a75Output>(start, 0);
        if (!output->Init(LoadJsonFromString(json)))
            return nullptr;
        return output;
    }

    // The frames the card receives of one picture.
    std::vector<Frame> sendPicture(ColorLight5a75Output& output, int start = 0) {
        // PrepData takes the whole buffer, while SendData takes a pointer to the output's first
        // channel. start must therefore be the value that was given to makeOutput.
        output.PrepData(channels.data());
        output.SendData(channels.data() + start);
        return receive();
    }

    // The output's frames that arrive before the card has been quiet for 300 ms.
    std::vector<Frame> receive() {
        std::vector<Frame> frames;
        Frame buffer(65536);
        pollfd wait{ capture, POLLIN, 0 };
        // The 300 ms wait starts afresh after each frame, so every call ends with that much idle
        // time.
        while (poll(&wait, 1, 300) > 0) {
            ssize_t size = recv(capture, buffer.data(), buffer.size(), 0);
            // The size check comes first: it keeps the address comparison inside the received
            // bytes and also drops a failed recv, which returns -1.
            if (size >= 12 && std::equal(HOST.begin(), HOST.end(), buffer.begin() + 6))
                frames.emplace_back(buffer.begin(), buffer.begin() + size);
        }
        return frames;
    }

    // Every card pixel shows the matrix pixel of the panel in its slot, in
    // the panel's native scan order; slots without a panel stay black.
    void expectLayout(const Picture& picture, const std::vector<Hung>& panels, int panelWidth, int panelHeight,
                      int outputs, int longestChain, bool legacySlots) {
        // The card gets one row per panel row of each output, and rows as wide as the longest
        // chain, even for outputs with shorter chains.
        ASSERT_EQ(picture.rows.size(), static_cast<size_t>(outputs * panelHeight));
        for (const auto& [row, bytes] : picture.rows) {
            ASSERT_EQ(bytes.size(), static_cast<size_t>(panelWidth * longestChain * 3)) << "row " << row;
            // The row number carries the output: with panels 16 high, row 20 is native row 4 of
            // output 1.
            int output = row / panelHeight;
            int r = row % panelHeight;
            for (int position = 0; position < panelWidth * longestChain; ++position) {
                int slot = position / panelWidth;
                int c = position % panelWidth;
                // Old layouts put chain 0 in the first slot, current ones in the last. With three
                // panels of width 32, position 70 is native column 6 of slot 2: chain 2 in an old
                // layout, chain 0 in a current one.
                int chain = legacySlots ? slot : longestChain - 1 - slot;
                auto hung = std::find_if(panels.begin(), panels.end(),
                                         [&](const Hung& p) { return p.output == output && p.chain == chain; });
                // Empty when the marker bit is clear, which is how a black pixel differs from
                // matrix pixel (0, 0), painted as 0, 0, 0x80.
                std::optional<Coordinates> shown = coordinatesOf(&bytes[3 * position]);
                if (hung == panels.end()) {
                    EXPECT_FALSE(shown) << "row " << row << " pixel " << position << " has no panel";
                    continue;
                }
                Coordinates expected = onMatrix(*hung, panelWidth, panelHeight, c, r);
                ASSERT_TRUE(shown) << "row " << row << " pixel " << position;
                ASSERT_EQ(*shown, expected) << "row " << row << " pixel " << position << ": got " << shown->x << ","
                                            << shown->y << " want " << expected.x << "," << expected.y;
            }
        }
    }

    // Writes the list as the "panels" array of a configuration, so a test can configure the output
    // and check the picture from the same data.
    static std::string panelsJson(const std::vector<Hung>& panels) {
        std::string json = "[";
        for (const Hung& p : panels) {
            // The text is just "[" before the first panel, so a comma is added from the second on.
            json += std::string(json.size() > 1 ? "," : "") + "{\"outputNumber\":" + std::to_string(p.output) +
                    ",\"panelNumber\":" + std::to_string(p.chain) + ",\"orientation\":\"" + p.orientation +
                    "\",\"xOffset\":" + std::to_string(p.x) + ",\"yOffset\":" + std::to_string(p.y) + "}";
        }
        return json + "]";
    }

    // Zero-filled for each test, so channels a test does not paint have the marker bit clear.
    std::vector<uint8_t> channels = std::vector<uint8_t>(NRPD_MAX_CHANNELS + 8);
    int capture = -1;
};

TEST_F(ColorLight5a75Test, TwoPanelsOnOneOutputMakeThirtyFourFramesAPicture) {
    std::vector<Hung> panels = { { 0, 0, 'N', 0, 0 }, { 0, 1, 'N', 64, 0 } };
    auto output = makeOutput(R"({"type":"LEDPanelMatrix","subType":"ColorLight5a75","cfgVersion":2,
        "panelWidth":64,"panelHeight":32,"panels":)" + panelsJson(panels) + "}", 10);
    ASSERT_TRUE(output) << LogText();
    paintCoordinates(channels, 10, 128, 32);
    std::vector<Frame> frames = sendPicture(*output, 10);
    // Two fixed frames and one for each of the 32 rows; 128 pixels fit in a single slice.
    ASSERT_EQ(frames.size(), 34u);
    Picture picture = decode(frames);
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].size(), 405u);
        EXPECT_EQ(picture.slices[i - 2], (std::array<int, 3>{ static_cast<int>(i - 2), 0, 128 }));
    }
    expectLayout(picture, panels, 64, 32, 1, 2, false);

    int first = -1, last = -1;
    output->GetRequiredChannelRanges([&](int a, int b) {
        first = a;
        last = b;
    });
    EXPECT_EQ(first, 10);
    // The range is inclusive: 128 * 32 * 3 = 12288 channels from 10 end at 12297. The start is not
    // 0, so an output that ignored it would fail both here and in the picture.
    EXPECT_EQ(last, 10 + 128 * 32 * 3 - 1);
}

TEST_F(ColorLight5a75Test, LongRowsAreCutIntoSlicesOf497Pixels) {
    std::vector<Hung> panels;
    for (int chain = 0; chain < 6; ++chain)
        panels.push_back({ 0, chain, 'N', 128 * chain, 0 });
    auto output = makeOutput(R"({"cfgVersion":2,"panelWidth":128,"panelHeight":4,"panels":)" + panelsJson(panels) +
                             "}");
    ASSERT_TRUE(output) << LogText();
    paintCoordinates(channels, 0, 768, 4);
    Picture picture = decode(sendPicture(*output));
    // Rows of 6 * 128 = 768 pixels split into 497 and 271, two slices for each of the four rows. A
    // 497-pixel frame is 21 + 1491 = 1512 bytes, 1498 without the Ethernet header; one more pixel
    // would exceed the usual 1500-byte payload.
    ASSERT_EQ(picture.slices.size(), 8u);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(picture.slices[2 * row], (std::array<int, 3>{ row, 0, 497 }));
        EXPECT_EQ(picture.slices[2 * row + 1], (std::array<int, 3>{ row, 497, 271 }));
    }
    expectLayout(picture, panels, 128, 4, 1, 6, false);
}

TEST_F(ColorLight5a75Test, TurnedPanelsReachTheCardInTheirOwnScanOrder) {
    // Output 1 has only its first panel: the card's other two slots stay black.
    std::vector<Hung> panels = {
        { 0, 0, 'U', 0, 0 }, { 0, 1, 'L', 32, 0 }, { 0, 2, 'R', 48, 0 }, { 1, 0, 'N', 0, 16 },
    };
    // Without "panelWidth" and "panelHeight" the panels are 32x16. The four tile a 64x32 matrix:
    // the two turned ones are 16 wide and 32 high, beside the two wide ones stacked at the left.
    auto output = makeOutput(R"({"cfgVersion":2,"panels":)" + panelsJson(panels) + "}");
    ASSERT_TRUE(output) << LogText();
    paintCoordinates(channels, 0, 64, 32);
    Picture picture = decode(sendPicture(*output));
    expectLayout(picture, panels, 32, 16, 2, 3, false);
}

TEST_F(ColorLight5a75Test, OldLayoutsCountChainsFromTheCardAndHangPanelsTheOtherWayUp) {
    struct Case {
        const char* version;
        bool legacy;
        char hung[3]; // how the configured N, L and U panels really hang
    };
    // A missing version counts as 1. In those layouts every panel hangs half a turn from its
    // configured letter, so N becomes U and L becomes R; version 2 takes the letters as they are.
    const Case cases[] = {
        { "", true, { 'U', 'R', 'N' } },
        { R"("cfgVersion":1,)", true, { 'U', 'R', 'N' } },
        { R"("cfgVersion":2,)", false, { 'N', 'L', 'U' } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<Hung> configured = { { 0, 0, 'N', 0, 0 }, { 0, 1, 'L', 32, 0 }, { 0, 2, 'U', 48, 0 } };
        auto output = makeOutput(std::string("{") + c.version + R"("panels":)" + panelsJson(configured) + "}");
        ASSERT_TRUE(output) << LogText();
        std::vector<Hung> hung = configured;
        // The output is configured with the original letters; only the expectation uses the turned
        // ones.
        for (int i = 0; i < 3; ++i)
            hung[i].orientation = c.hung[i];
        paintCoordinates(channels, 0, 80, 32);
        Picture picture = decode(sendPicture(*output));
        expectLayout(picture, hung, 32, 16, 1, 3, c.legacy);
    }
    // Panel 0 of 3 in the card's first slot, or its last.
    std::vector<Hung> one = { { 0, 0, 'N', 0, 0 }, { 0, 2, 'N', 64, 0 } };
    auto old = makeOutput(R"({"panels":)" + panelsJson(one) + "}");
    auto current = makeOutput(R"({"cfgVersion":2,"panels":)" + panelsJson(one) + "}");
    ASSERT_TRUE(old && current);
    paintCoordinates(channels, 0, 96, 16);
    Picture oldPicture = decode(sendPicture(*old));
    Picture currentPicture = decode(sendPicture(*current));
    // The missing chain 1 still takes up a slot. In the old layout panel 0 is in slot 0 and hangs
    // as 'U', so its first pixel shows (31, 15). In the current one it is in slot 3 - 1 - 0 = 2,
    // which starts at pixel 64, and hangs upright.
    EXPECT_EQ(coordinatesOf(&oldPicture.rows[0][0]), (Coordinates{ 31, 15 }));
    EXPECT_EQ(coordinatesOf(&currentPicture.rows[0][3 * 64]), (Coordinates{ 0, 0 }));
}

TEST_F(ColorLight5a75Test, ColoursGoThroughTheGammaCurveInThePanelsColourOrder) {
    struct Case {
        std::string gamma;
        uint8_t shown[3]; // for channel values 128, 64, 255
    };
    // Each value is 255 * (v / 255) ^ gamma, rounded: for 2.2, 128 gives 55.98, so 56, and 64
    // gives 12.18, so 12. The gamma may be a number or a string, and text that is not a number
    // leaves the curve straight.
    const Case cases[] = {
        { "", { 128, 64, 255 } },
        { R"("gamma":"2.2",)", { 56, 12, 255 } },
        { R"("gamma":2.2,)", { 56, 12, 255 } },
        { R"("gamma":0.5,)", { 181, 128, 255 } },
        // Outside 0.01 to 50 the curve is straight.
        { R"("gamma":51,)", { 128, 64, 255 } },
        { R"("gamma":"0.001",)", { 128, 64, 255 } },
        { R"("gamma":"steep",)", { 128, 64, 255 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gamma);
        // The output's order is GRB; the panel's own BGR wins.
        auto output = makeOutput("{" + c.gamma + R"("cfgVersion":2,"colorOrder":"GRB","panelWidth":4,"panelHeight":2,
            "panels":[{"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0},
                      {"outputNumber":0,"panelNumber":1,"orientation":"N","xOffset":4,"yOffset":0,"colorOrder":"BGR"}]})");
        ASSERT_TRUE(output) << LogText();
        // The 16 pixels of the 8x2 matrix all get red 128, green 64 and blue 255, three different
        // values, so a swapped colour order shows.
        for (int p = 0; p < 16; ++p) {
            channels[3 * p] = 128;
            channels[3 * p + 1] = 64;
            channels[3 * p + 2] = 255;
        }
        Picture picture = decode(sendPicture(*output));
        const Frame& row = picture.rows[0];
        ASSERT_EQ(row.size(), 24u);
        // Slot 0 holds chain 1 (BGR), slot 1 chain 0 (GRB).
        EXPECT_EQ((Frame{ row[0], row[1], row[2] }), (Frame{ c.shown[2], c.shown[1], c.shown[0] }));
        // Slot 1 starts at pixel 4, byte 12. With gamma 2.2 the BGR panel gets 255, 12, 56 and the
        // GRB panel 12, 56, 255.
        EXPECT_EQ((Frame{ row[12], row[13], row[14] }), (Frame{ c.shown[1], c.shown[0], c.shown[2] }));
    }
}

TEST_F(ColorLight5a75Test, SubMatrixShowsWhenEnabledOrWhileItsEnableChannelIsSet) {
    // An 8x4 matrix at channel 100 (96 channels; enable channels from 196).
    // The sub-matrix is 2x2 from channel 301 (1-based) at (3, 1).
    auto output = makeOutput(R"({"cfgVersion":2,"panelWidth":8,"panelHeight":4,
        "panels":[{"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0}],
        "subMatrices":[{"enabled":0,"startChannel":301,"width":2,"height":2,"xOffset":3,"yOffset":1}]})",
                             100);
    ASSERT_TRUE(output) << LogText();
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // The ranges are zero-based and inclusive: 8 * 4 * 3 = 96 matrix channels from 100, 2 * 2 * 3
    // = 12 sub-matrix channels from 300, and the one enable channel right after the matrix, 100 +
    // 96 = 196.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 100, 195 }, { 300, 311 }, { 196, 196 } }));
    // Repaints the matrix each time so that no earlier sub-matrix drawing can remain in it. The
    // sub-matrix value 0x07 has the marker bit clear, so it cannot pass for a painted coordinate.
    auto frame = [&](uint8_t enable) {
        paintCoordinates(channels, 100, 8, 4);
        std::fill_n(&channels[300], 12, 0x07);
        channels[196] = enable;
        return decode(sendPicture(*output, 100));
    };
    Picture off = frame(0);
    // Pixel (3, 1) is the sub-matrix's top-left corner; with the enable channel at 0 it must still
    // show the matrix. With a single upright panel, card row and pixel equal matrix y and x.
    EXPECT_EQ(coordinatesOf(&off.rows[1][3 * 3]), (Coordinates{ 3, 1 }));
    Picture on = frame(1);
    for (int row = 0; row < 4; ++row) {
        for (int x = 0; x < 8; ++x) {
            // Offset (3, 1) and size 2x2 cover columns 3 and 4 of rows 1 and 2; the pixels around
            // them must stay as painted.
            bool covered = row >= 1 && row <= 2 && x >= 3 && x <= 4;
            const uint8_t* rgb = &on.rows[row][3 * x];
            if (covered)
                EXPECT_EQ((Frame{ rgb[0], rgb[1], rgb[2] }), (Frame{ 7, 7, 7 })) << x << "," << row;
            else
                EXPECT_EQ(coordinatesOf(rgb), (Coordinates{ x, row })) << x << "," << row;
        }
    }
}

TEST_F(ColorLight5a75Test, TestModeNumbersEachPanelByOutputAndPlaceAlongTheChain) {
    // Three 32x16 panels side by side on output 0. The numbers start at
    // native column 17 (output) and 24 (place), row 1.
    struct Case {
        const char* version;
        Coordinates place; // native (24, 1) of chain 0 on the matrix
        int number;         // the place drawn there
    };
    // In the old layout chain 0 hangs as 'U', so native (24, 1) is at (31 - 24, 15 - 1) = (7, 14),
    // and its place along the chain of three is drawn as 3 instead of 1.
    const Case cases[] = { { R"("cfgVersion":2,)", { 24, 1 }, 1 }, { "", { 7, 14 }, 3 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        auto output = makeOutput(std::string("{") + c.version + R"("panels":[
            {"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0},
            {"outputNumber":0,"panelNumber":1,"orientation":"N","xOffset":32,"yOffset":0},
            {"outputNumber":0,"panelNumber":2,"orientation":"N","xOffset":64,"yOffset":0}]})");
        ASSERT_TRUE(output) << LogText();
        EXPECT_TRUE(output->SupportsTesting());
        EXPECT_EQ(output->GetOutputType(), "ColorLight Panels");
        // A dark grey, neither black nor white, covers the whole 96x16 matrix, so a white pixel
        // can only come from the test picture.
        std::fill_n(channels.begin(), 96 * 16 * 3, 0x11);
        output->OverlayTestData(channels.data(), 0, 1);
        auto white = [&](Coordinates at) {
            const uint8_t* rgb = &channels[3 * (at.y * 96 + at.x)];
            return rgb[0] == 255 && rgb[1] == 255 && rgb[2] == 255;
        };
        // Glyph 1 is only its left column; glyphs 2 and 3 light their
        // middle top pixel.
        int dx = c.place.x == 24 ? 1 : -1;
        int dy = c.place.y == 1 ? 1 : -1;
        EXPECT_TRUE(white(c.place));
        // Tells a 1 from a 2 or 3 only: the pixel beside the top left one is dark in a 1 and lit
        // in the others.
        EXPECT_EQ(white({ c.place.x + dx, c.place.y }), c.number != 1);
        EXPECT_EQ(white({ c.place.x + dx, c.place.y + dy }), false);
        // The output number 1 in its left column, and nothing right of it.
        Coordinates outputNumber = c.place.x == 24 ? Coordinates{ 17, 1 } : Coordinates{ 14, 14 };
        EXPECT_TRUE(white(outputNumber));
        // Four rows further down the glyph, the left column is still lit.
        EXPECT_TRUE(white({ outputNumber.x, outputNumber.y + 4 * dy }));
        EXPECT_FALSE(white({ outputNumber.x + dx, outputNumber.y }));
    }
}

TEST_F(ColorLight5a75Test, DescriptionsNameOverlayModelsWithoutClashing) {
    const std::string config = R"({"description":"Unit wall","panels":[
        {"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0}]})";
    // Both outputs are kept, so the name is taken when the second one asks for it and its model
    // gets the suffix "-1". The start channels differ so that the two models can be told apart.
    auto first = makeOutput(config, 1000);
    auto second = makeOutput(config, 3000);
    ASSERT_TRUE(first && second) << LogText();
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel("Unit wall");
    PixelOverlayModel* next = PixelOverlayManager::INSTANCE.getModel("Unit wall-1");
    ASSERT_TRUE(model && next);
    EXPECT_EQ(model->getStartChannel(), 1000);
    EXPECT_EQ(next->getStartChannel(), 3000);
    // One panel of the default 32x16 size: 1536 channels.
    EXPECT_EQ(model->getChannelCount(), 32 * 16 * 3);
}

TEST_F(ColorLight5a75Test, ConfigurationsItCannotUseFailInit) {
    struct Case {
        std::string json;
        const char* error;
        // Zero-based start channel for cases that do not set one. The last case sets 6000000, from
        // where its 2048x512 matrix needs another 3145728 channels; its message counts from 1 and
        // so says 6000001.
        int start = 2000000;
    };
    // The first name has 16 characters, one more than a Linux interface name may have. An error
    // text may be just the beginning of the message, because it is searched for in the log.
    const Case cases[] = {
        { R"({"interface":"sixteen-letters0"})", "Interface name 'sixteen-letters0' must be 1 to 15 characters long" },
        { R"({"interface":""})", "Interface name '' must be 1 to 15 characters long" },
        { R"({"interface":"nosuch0"})", "Error getting index of nosuch0 interface: No such device" },
        { R"({"panelWidth":"wide"})", "\"panelWidth\" is \"wide\", not a whole number" },
        { R"({"panelHeight":100000})", "\"panelHeight\" is 100000, outside 0 to 512" },
        { R"({"panels":{"outputNumber":0}})", "\"panels\" is" },
        { R"({"cfgVersion":[2]})", "\"cfgVersion\" is [2], not a whole number" },
        // Past the last channel of the buffer.
        { R"({"panelWidth":512,"panelHeight":512,"panels":[
              {"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0},
              {"outputNumber":0,"panelNumber":1,"orientation":"N","xOffset":512,"yOffset":0},
              {"outputNumber":0,"panelNumber":2,"orientation":"N","xOffset":1024,"yOffset":0},
              {"outputNumber":0,"panelNumber":3,"orientation":"N","xOffset":1536,"yOffset":0}]})",
          "the 2048x512 panel matrix from channel 6000001 runs past the last channel", 6000000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_FALSE(makeOutput(c.json, c.start));
        // The log is not reset between cases, so a new case needs an error text that no earlier
        // case logs; otherwise a missing message would go unnoticed.
        std::string log = LogText();
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
}

TEST_F(ColorLight5a75Test, RefusedPanelsAreLeftOutOfTheWall) {
    auto output = makeOutput(R"({"cfgVersion":2,"panels":[
        {"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0},
        {"outputNumber":16,"panelNumber":0,"orientation":"N","xOffset":32,"yOffset":0},
        {"outputNumber":0,"panelNumber":1,"orientation":"N","xOffset":-32,"yOffset":0},
        {"outputNumber":0,"panelNumber":99,"orientation":"N","xOffset":32,"yOffset":0}]})");
    // A refused panel does not fail Init; the output works with the rest.
    ASSERT_TRUE(output) << LogText();
    paintCoordinates(channels, 0, 32, 16);
    Picture picture = decode(sendPicture(*output));
    // One output and a chain of one: the refused panels must not enlarge the picture either. Had
    // chain 99 counted, a row would have been 100 panels wide.
    expectLayout(picture, { { 0, 0, 'N', 0, 0 } }, 32, 16, 1, 1, false);
    std::string log = LogText();
    EXPECT_NE(log.find("Panel on output 16, chain 0 refused"), std::string::npos) << log;
    EXPECT_NE(log.find("Panel at -32x0 refused"), std::string::npos) << log;
    EXPECT_NE(log.find("Panel on output 0, chain 99 refused"), std::string::npos) << log;
}

TEST_F(ColorLight5a75Test, PicturesThatCannotGoOutAreDroppedWithWarnings) {
    auto output = makeOutput(R"({"cfgVersion":2,"panelWidth":64,"panelHeight":32,"panels":[
        {"outputNumber":0,"panelNumber":0,"orientation":"N","xOffset":0,"yOffset":0},
        {"outputNumber":0,"panelNumber":1,"orientation":"N","xOffset":64,"yOffset":0}]})");
    ASSERT_TRUE(output) << LogText();
    // The warnings are shared by the whole process, so one left by an earlier test must be gone
    // before hasWarning is used.
    WarningHolder::RemoveWarning(SLOW_WARNING);
    auto hasWarning = [] {
        auto warnings = WarningHolder::GetWarnings();
        return std::find(warnings.begin(), warnings.end(), SLOW_WARNING) != warnings.end();
    };
    // Sends pictures that cannot go out and checks that each holds the caller for at least 22 ms,
    // so a failure is not returned at once.
    auto failFrames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto start = std::chrono::steady_clock::now();
            output->PrepData(channels.data());
            output->SendData(channels.data());
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(22));
        }
    };

    // Taken down after Init, so the output already has its socket and fails on sending, not on
    // being set up.
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth1", "down" }));
    // Three failures in a row are tolerated; the fourth, further down, raises the warning.
    failFrames(3);
    EXPECT_FALSE(hasWarning());
    std::string log = LogText();
    EXPECT_NE(log.find("sendmmsg() failed for ColorLight output (Socket: "), std::string::npos) << log;
    // None of the 2 + 32 frames went out. The text stops after the first digit of the time, so 22
    // ms and 25 ms both match.
    EXPECT_NE(log.find("output count: 0/34   time: 2"), std::string::npos) << log;
    // 100 is the Linux number of ENETDOWN, "Network is down".
    EXPECT_NE(log.find("with error: 100   Network is down, errorcount: "), std::string::npos) << log;
    failFrames(1);
    EXPECT_TRUE(hasWarning());
    EXPECT_NE(LogText().find(SLOW_WARNING), std::string::npos);

    // A picture that goes out starts the count again.
    WarningHolder::RemoveWarning(SLOW_WARNING);
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth1", "up" }));
    // The successful picture resets the count. Without that, the next failure would be the fifth
    // and would bring the warning back during the following three.
    EXPECT_EQ(decode(sendPicture(*output)).rows.size(), 32u);
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth1", "down" }));
    failFrames(3);
    EXPECT_FALSE(hasWarning());
}

TEST(ColorLightGamma, CurveIsRoundedAndStraightOutsideItsRange) {
    // Gamma 1 maps each value to itself; this table is the reference for the values outside the
    // range.
    std::array<uint8_t, 256> straight = GammaTable(1);
    for (int v = 0; v < 256; ++v)
        ASSERT_EQ(straight[v], v);
    // 0, -2 and 50.5 are outside 0.01 to 50 and give the straight curve, while both limits
    // themselves are still used as a gamma, as the checks below show.
    EXPECT_EQ(GammaTable(0), straight);
    EXPECT_EQ(GammaTable(-2), straight);
    EXPECT_EQ(GammaTable(50.5), straight);
    std::array<uint8_t, 256> steep = GammaTable(50);
    // Rounded to nearest: cutting off the fraction would give 209.
    EXPECT_EQ(steep[254], 210); // 255 × (254/255)^50 = 209.5…
    EXPECT_EQ(steep[255], 255);
    EXPECT_EQ(steep[200], 0);
    // 255 * (1/255)^0.01 is about 241.2: at the lower limit even the darkest step is nearly full,
    // while 0 stays 0.
    EXPECT_EQ(GammaTable(0.01)[1], 241);
    EXPECT_EQ(GammaTable(0.01)[0], 0);
}

} // namespace
