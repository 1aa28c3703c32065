// The Linsn RV9 card output as the card sees it: the frames it sends on
// "eth1", a veth in a network namespace of the test's own, are read back
// from a packet socket on the same interface and decoded into pictures.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "channeloutput/Linsn-RV9.h"
#include "support/PacketTap.h"
#include "common.h"
#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"

namespace {

constexpr int FRAME = LinsnRV9Output::PACKET_SIZE;
using Frame = std::vector<uint8_t>;
const std::array<uint8_t, 6> SOURCE = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };

// Every frame of the card's type that leaves `interface`, taken as it goes
// out, so that none can be lost between the veth's ends.
class CardTap {
public:
    explicit CardTap(const char* interface) : fd(OpenPacketTap(interface, 64 * 1024 * 1024)) {}
    ~CardTap() {
        if (fd >= 0)
            close(fd);
    }
    CardTap(const CardTap&) = delete;
    CardTap& operator=(const CardTap&) = delete;

    bool ok() const { return fd >= 0; }

    // The frames sent so far; waits a little for the first only when
    // `wait` is set.
    std::vector<Frame> take(bool wait = false) {
        std::vector<Frame> frames;
        Frame buffer(2048);
        pollfd ready = { fd, POLLIN, 0 };
        while (poll(&ready, 1, frames.empty() && wait ? 2000 : 0) > 0) {
            sockaddr_ll from{};
            socklen_t length = sizeof(from);
            ssize_t size = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size >= 14 && from.sll_pkttype == PACKET_OUTGOING && buffer[12] == 0xAA && buffer[13] == 0x55)
                frames.emplace_back(buffer.begin(), buffer.begin() + size);
        }
        return frames;
    }

private:
    int fd = -1;
};

struct Panel {
    int output;
    int chain;
    int x;
    int y;
};

// A wall of `panels` of the given size.
Json::Value wall(int panelWidth, int panelHeight, const std::vector<Panel>& panels,
                 const std::string& interface = "eth1") {
    Json::Value config;
    config["type"] = "LEDPanelMatrix";
    config["subType"] = "LinsnRV9";
    config["panelWidth"] = panelWidth;
    config["panelHeight"] = panelHeight;
    config["interface"] = interface;
    config["sourceMAC"] = "02:00:00:00:00:01";
    config["panels"] = Json::arrayValue;
    for (const Panel& p : panels) {
        Json::Value panel;
        panel["outputNumber"] = p.output;
        panel["panelNumber"] = p.chain;
        panel["xOffset"] = p.x;
        panel["yOffset"] = p.y;
        panel["orientation"] = "N";
        config["panels"].append(panel);
    }
    return config;
}

// `outputs` outputs of `chain` panels, chain position c at column c, output o at row o.
Json::Value grid(int panelWidth, int panelHeight, int outputs, int chain) {
    std::vector<Panel> panels;
    for (int o = 0; o < outputs; ++o) {
        for (int c = 0; c < chain; ++c)
            panels.push_back({ o, c, c * panelWidth, o * panelHeight });
    }
    return wall(panelWidth, panelHeight, panels);
}

// Each matrix pixel names itself: red and green the low bits of x and y,
// blue their high bits.
std::array<uint8_t, 3> pixelColour(int x, int y) {
    return { static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>((x >> 8) | (y >> 8) << 4) };
}

std::vector<uint8_t> namedPixels(int width, int height) {
    std::vector<uint8_t> channels(NRPD_MAX_CHANNELS + 8, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::array<uint8_t, 3> colour = pixelColour(x, y);
            std::copy(colour.begin(), colour.end(), channels.begin() + 3 * (y * width + x));
        }
    }
    return channels;
}

// What the card should show for a grid() wall of named pixels: output o's
// panels fill its rows right to left, chain position 0 in the last slot.
std::vector<uint8_t> expectedImage(const LinsnRV9Output::FormatCode& f, int panelWidth, int panelHeight,
                                   int outputs, int chain) {
    std::vector<uint8_t> image(f.dataOffset + 3 * f.width * f.height, 0);
    for (int y = 0; y < outputs * panelHeight; ++y) {
        for (int x = 0; x < chain * panelWidth; ++x) {
            int slot = chain - 1 - x / panelWidth;
            int column = slot * panelWidth + x % panelWidth;
            std::array<uint8_t, 3> colour = pixelColour(x, y);
            std::copy(colour.begin(), colour.end(), image.begin() + f.dataOffset + 3 * (f.width * y + column));
        }
    }
    return image;
}

// The image the data packets of one picture carry, its frame-start packet
// first in `frames`.
std::vector<uint8_t> imageOf(const std::vector<Frame>& frames) {
    std::vector<uint8_t> image;
    for (size_t i = 1; i < frames.size(); ++i)
        image.insert(image.end(), frames[i].begin() + LinsnRV9Output::DATA_START, frames[i].end());
    return image;
}

int packetNumber(const Frame& frame) {
    return frame[14] | frame[15] << 8;
}

class LinsnRV9Test : public NetNamespaceTest<LoggedTest> {
protected:
    static void SetUpTestSuite() {
        NetNamespaceTest<LoggedTest>::SetUpTestSuite();
        if (skipReason.empty() &&
            !(TestNetNamespace::run({ "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1" }) &&
              TestNetNamespace::run({ "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1" }) &&
              TestNetNamespace::addVethPair("eth1", {}, "card0", {})))
            skipReason = "cannot make the veth pair eth1 - card0";
    }

    // An output started on `config` without the discovery's waits, whose
    // greeting frames are taken off the tap.
    std::unique_ptr<LinsnRV9Output> start(const Json::Value& config, int startChannel = 0) {
        auto output = std::make_unique<LinsnRV9Output>(startChannel, 0);
        output->setPause([this](std::chrono::milliseconds wait) { pauses.push_back(wait); });
        started = output->Init(config);
        greeting = tap.take();
        return output;
    }

    // One picture of `channels` as sent.
    std::vector<Frame> picture(LinsnRV9Output& output, std::vector<uint8_t>& channels) {
        output.PrepData(channels.data());
        sent = output.SendData(channels.data());
        return tap.take();
    }

    bool hasMessage(const std::string& text) const {
        for (const std::string& message : LogMessages()) {
            if (message.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    CardTap tap{ "eth1" };
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<Frame> greeting;
    int started = -1;
    int sent = -1;
};

TEST_F(LinsnRV9Test, GreetsTheCardWithTwoBroadcastsASecondApart) {
    ASSERT_TRUE(tap.ok());
    auto output = start(grid(64, 32, 2, 2));
    ASSERT_EQ(started, 1);
    ASSERT_EQ(greeting.size(), 2u);
    for (const Frame& frame : greeting) {
        ASSERT_EQ(frame.size(), size_t(FRAME));
        EXPECT_EQ(Frame(frame.begin(), frame.begin() + 6), Frame(6, 0xFF));
        EXPECT_EQ(Frame(frame.begin() + 6, frame.begin() + 12), Frame(SOURCE.begin(), SOURCE.end()));
        EXPECT_EQ(packetNumber(frame), 0);
    }
    EXPECT_EQ(greeting[0][47], 0);
    EXPECT_EQ(greeting[0][48], 0);
    EXPECT_EQ(greeting[1][47], 0xFE);
    EXPECT_EQ(greeting[1][48], 0xFF);
    // Identical apart from those two bytes.
    Frame second = greeting[1];
    second[47] = second[48] = 0;
    EXPECT_EQ(second, greeting[0]);
    using std::chrono::seconds;
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{ seconds(1), seconds(1) }));
}

TEST_F(LinsnRV9Test, SendsEachPictureAsAFrameStartAndNumberedPiecesOfTheCardImage) {
    ASSERT_TRUE(tap.ok());
    // 128 x 64 of 64 x 32 panels: two outputs of two.
    auto output = start(grid(64, 32, 2, 2));
    ASSERT_EQ(started, 1);
    ASSERT_NE(output->format(), nullptr);
    const LinsnRV9Output::FormatCode& f = *output->format();
    EXPECT_EQ(f.code, 0xD2u);
    std::vector<uint8_t> channels = namedPixels(128, 64);
    std::vector<Frame> frames = picture(*output, channels);
    EXPECT_EQ(sent, 128 * 64 * 3);
    ASSERT_EQ(frames.size(), 69u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        ASSERT_EQ(frame.size(), size_t(FRAME));
        EXPECT_EQ(Frame(frame.begin(), frame.begin() + 6), (Frame{ 0, 0, 0, 0, 0, 0xFE })) << i;
        EXPECT_EQ(Frame(frame.begin() + 6, frame.begin() + 12), Frame(SOURCE.begin(), SOURCE.end())) << i;
        EXPECT_EQ(packetNumber(frame), int(i));
        if (i > 0) {
            EXPECT_EQ(Frame(frame.begin() + 16, frame.begin() + 46), Frame(30, 0)) << i;
        }
    }
    Frame start(46, 0);
    std::copy_n(frames[0].begin(), 14, start.begin());
    start[22] = 0x96;
    start[26] = 0x85;
    start[27] = 0x0F;
    std::fill_n(start.begin() + 28, 4, 0xFF);
    std::copy(SOURCE.begin(), SOURCE.end(), start.begin() + 39);
    start[45] = 0xD2;
    EXPECT_EQ(Frame(frames[0].begin(), frames[0].begin() + 46), start);
    EXPECT_EQ(Frame(frames[0].begin() + 46, frames[0].end()), Frame(1440, 0));

    std::vector<uint8_t> expected = expectedImage(f, 64, 32, 2, 2);
    std::vector<uint8_t> image = imageOf(frames);
    expected.resize(image.size());
    EXPECT_EQ(image, expected);
    // The first of a chain of two is at the right: matrix pixel (0, 0) at card column 64.
    EXPECT_EQ(image[96 + 3 * 64], 0);
    EXPECT_EQ(image[96 + 3 * 65], 1);

    // The next picture starts again with its frame-start packet.
    EXPECT_EQ(packetNumber(picture(*output, channels).at(0)), 0);
}

TEST_F(LinsnRV9Test, ThreePanelsOfOneOutputTakeTheSlotsRightToLeftWhateverOrderTheyWereListedIn) {
    ASSERT_TRUE(tap.ok());
    auto output = start(wall(32, 16, { { 0, 2, 64, 0 }, { 0, 0, 0, 0 }, { 0, 1, 32, 0 } }));
    ASSERT_EQ(started, 1);
    std::vector<uint8_t> channels = namedPixels(96, 16);
    std::vector<uint8_t> image = imageOf(picture(*output, channels));
    std::vector<uint8_t> expected = expectedImage(*output->format(), 32, 16, 1, 3);
    expected.resize(image.size());
    EXPECT_EQ(image, expected);
    // Chain position 0 (matrix columns 0-31) in slot 2.
    EXPECT_EQ(image[96 + 3 * 64], 0);
    EXPECT_EQ(image[96 + 3 * 95], 31);
}

TEST_F(LinsnRV9Test, OutputsSideBySideOnTheWallFollowEachOtherDownTheCardImage) {
    ASSERT_TRUE(tap.ok());
    // A 64 x 16 matrix whose second output's panel fills card rows 16-31.
    auto output = start(wall(32, 16, { { 0, 0, 0, 0 }, { 1, 0, 32, 0 } }));
    ASSERT_EQ(started, 1);
    std::vector<uint8_t> channels = namedPixels(64, 16);
    std::vector<Frame> frames = picture(*output, channels);
    ASSERT_EQ(frames.size(), 35u);
    std::vector<uint8_t> image = imageOf(frames);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            int at = 96 + 3 * (512 * (y + 16 * (x / 32)) + x % 32);
            std::array<uint8_t, 3> colour = pixelColour(x, y);
            ASSERT_EQ(std::vector<uint8_t>(image.begin() + at, image.begin() + at + 3),
                      std::vector<uint8_t>(colour.begin(), colour.end()))
                << x << "," << y;
        }
    }
}

// At the largest size of each format the last pixels of the image are sent,
// and no piece reads past it (the sanitizer watches the image's end).
TEST_F(LinsnRV9Test, TheLastPixelsOfTheLargestPicturesAreSentAndNothingPastTheImage) {
    ASSERT_TRUE(tap.ok());
    struct Case {
        int outputs;
        int chain;
        uint32_t code;
        int framePackets;
    };
    // 128 x 64 panels; 512 x 256 and 1024 x 512 fill their formats.
    for (const Case& c : { Case{ 8, 8, 0xC2, 1095 }, Case{ 4, 4, 0xD2, 275 } }) {
        SCOPED_TRACE(c.code);
        auto output = start(grid(128, 64, c.outputs, c.chain));
        ASSERT_EQ(started, 1);
        ASSERT_EQ(output->format()->code, c.code);
        EXPECT_EQ(output->framePackets(), c.framePackets);
        std::vector<uint8_t> channels = namedPixels(128 * c.chain, 64 * c.outputs);
        std::vector<Frame> frames = picture(*output, channels);
        ASSERT_EQ(frames.size(), size_t(c.framePackets));
        // Numbered little-endian, past 255 too.
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(packetNumber(frames[i]), int(i));
        std::vector<uint8_t> expected = expectedImage(*output->format(), 128, 64, c.outputs, c.chain);
        std::vector<uint8_t> image = imageOf(frames);
        ASSERT_GE(image.size(), expected.size());
        // Past the image only the padding of the last piece.
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + expected.size(), image.end()),
                  std::vector<uint8_t>(image.size() - expected.size(), 0));
        image.resize(expected.size());
        EXPECT_EQ(image, expected);
    }
}

TEST_F(LinsnRV9Test, TheFirstFormatHoldingTheMatrixIsChosen) {
    ASSERT_TRUE(tap.ok());
    struct Case {
        int xOffset;
        int yOffset;
        uint32_t code;
        int framePackets;
    };
    // One 32 x 16 panel placed so that the matrix ends at its far corner.
    // The card's own count of packets stands wherever it carries the panel.
    for (const Case& c : { Case{ 480, 0, 0xD2, 18 }, Case{ 481, 0, 0xC2, 38 }, Case{ 0, 240, 0xD2, 274 },
                           Case{ 0, 241, 0xC2, 552 }, Case{ 992, 496, 0xC2, 1095 } }) {
        SCOPED_TRACE(std::to_string(c.xOffset) + "+" + std::to_string(c.yOffset));
        auto output = start(wall(32, 16, { { 0, 0, c.xOffset, c.yOffset } }));
        ASSERT_EQ(started, 1);
        EXPECT_EQ(output->format()->code, c.code);
        EXPECT_EQ(output->framePackets(), c.framePackets);
    }
}

TEST_F(LinsnRV9Test, GammaAndSubMatricesShapeThePicture) {
    ASSERT_TRUE(tap.ok());
    Json::Value config = wall(32, 16, { { 0, 0, 0, 0 } });
    config["gamma"] = "2.0";
    // Its 2 x 1 pixels from channel 2001 over matrix pixel (4, 3).
    Json::Value sub;
    sub["enabled"] = 1;
    sub["startChannel"] = 2001;
    sub["width"] = 2;
    sub["height"] = 1;
    sub["xOffset"] = 4;
    sub["yOffset"] = 3;
    config["subMatrices"].append(sub);
    auto output = start(config);
    ASSERT_EQ(started, 1);
    std::vector<uint8_t> channels(NRPD_MAX_CHANNELS + 8, 0);
    channels[0] = 128;
    channels[1] = 255;
    std::fill_n(channels.begin() + 2000, 6, 255);
    std::vector<uint8_t> image = imageOf(picture(*output, channels));
    // The frame reader is asked for the sub-matrix's channels too.
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 0, 32 * 16 * 3 - 1 }, { 2000, 2005 } }));
    EXPECT_EQ(image[96], 64);
    EXPECT_EQ(image[97], 255);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 96 + 3 * (512 * 3 + 4), image.begin() + 96 + 3 * (512 * 3 + 6)),
              std::vector<uint8_t>(6, 255));
}

TEST_F(LinsnRV9Test, ConfigurationsThatCannotWorkFailInitWithAnErrorLine) {
    ASSERT_TRUE(tap.ok());
    struct Case {
        const char* name;
        Json::Value config;
        std::string message;
    };
    auto with = [](Json::Value config, const char* key, const char* value) {
        config[key] = value;
        return config;
    };
    Json::Value one = wall(32, 16, { { 0, 0, 0, 0 } });
    Json::Value ownAddress = one;
    ownAddress.removeMember("sourceMAC");
    std::vector<Case> cases = {
        { "too wide", wall(32, 16, { { 0, 0, 993, 0 } }), "Error finding valid format code for width: 1025" },
        { "too high", wall(32, 16, { { 0, 0, 0, 497 } }), "Error finding valid format code for width: 32" },
        { "no panels", wall(32, 16, {}), "Linsn output: no panels to show" },
        { "long name", with(one, "interface", "abcdefghijklmnop"),
          "Interface name 'abcdefghijklmnop' must be 1 to 15 characters long" },
        { "missing interface", with(one, "interface", "eth9"), "Error getting index of eth9 inteface: No such device" },
        { "no hardware address", with(ownAddress, "interface", "lo"),
          "Linsn output: interface lo has no Ethernet address; set \"sourceMAC\" to send from" },
    };
    for (const char* mac : { "02:00:00:00:00", "02:00:00:00:00:01:03", "02:00:00:00:00:0g", "020000000001",
                             "02:00:00:00:00:001", "02::00:00:00:01" }) {
        cases.push_back({ mac, with(one, "sourceMAC", mac),
                          "Linsn output: sourceMAC '" + std::string(mac) +
                              "' is not six hexadecimal fields separated by ':'" });
    }
    // 32-row panels on 16 outputs need 512 card rows, though the matrix is one panel.
    std::vector<Panel> stacked;
    for (int o = 0; o < 16; ++o)
        stacked.push_back({ o, 0, 0, 0 });
    cases.push_back({ "card rows", wall(64, 32, stacked),
                      "Linsn output: the 1 panels of output 8 do not fit the 512x256 card image of format 0xD2" });
    // A chain of nine 128-wide panels stacked on the wall needs 1152 card columns.
    std::vector<Panel> column;
    for (int c = 0; c < 9; ++c)
        column.push_back({ 0, c, 0, 32 * c });
    cases.push_back({ "card columns", wall(128, 32, column),
                      "Linsn output: the 9 panels of output 0 do not fit the 1024x512 card image of format 0xC2" });
    cases.push_back({ "numbering gap", wall(32, 16, { { 0, 0, 0, 0 }, { 0, 2, 32, 0 } }),
                      "Linsn output: panel number 2 of output 0 is past the 2 panels the output holds" });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = start(c.config);
        EXPECT_EQ(started, 0);
        EXPECT_TRUE(hasMessage(c.message)) << LogText();
        EXPECT_TRUE(greeting.empty());
    }
}

TEST_F(LinsnRV9Test, WithoutASourceMACTheInterfacesOwnAddressIsTheHostAddress) {
    ASSERT_TRUE(tap.ok());
    Json::Value config = wall(32, 16, { { 0, 0, 0, 0 } });
    config.removeMember("sourceMAC");
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth1", "address", "02:5a:5b:5c:5d:5e" }));
    auto output = start(config);
    ASSERT_EQ(started, 1);
    const std::array<uint8_t, 6> address = { 0x02, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E };
    ASSERT_EQ(greeting.size(), 2u);
    EXPECT_EQ(Frame(greeting[0].begin() + 6, greeting[0].begin() + 12), Frame(address.begin(), address.end()));
    EXPECT_EQ(Frame(greeting[0].begin() + 39, greeting[0].begin() + 45), Frame(address.begin(), address.end()));

    // An interface without one sends from the "sourceMAC" given.
    config["interface"] = "lo";
    config["sourceMAC"] = "02:00:00:00:00:01";
    EXPECT_EQ((start(config), started), 1);
}

TEST_F(LinsnRV9Test, AFailedSendEndsThePictureAndTheNextStartsAfresh) {
    ASSERT_TRUE(tap.ok());
    auto output = start(grid(64, 32, 2, 2));
    ASSERT_EQ(started, 1);
    std::vector<uint8_t> channels = namedPixels(128, 64);
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth1", "down" }));
    EXPECT_TRUE(picture(*output, channels).empty());
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(hasMessage("Error sending row data packet: Network is down")) << LogText();
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth1", "up" }));
    std::vector<Frame> frames = picture(*output, channels);
    EXPECT_EQ(sent, 128 * 64 * 3);
    ASSERT_EQ(frames.size(), 69u);
    EXPECT_EQ(packetNumber(frames[0]), 0);
}

TEST_F(LinsnRV9Test, TheTestPatternNumbersEachPanelByOutputAndPlaceInTheList) {
    ASSERT_TRUE(tap.ok());
    // Listed second-first: the numbers follow the list, not the chain.
    auto output = start(wall(32, 16, { { 0, 1, 32, 0 }, { 0, 0, 0, 0 } }));
    ASSERT_EQ(started, 1);
    std::vector<uint8_t> channels(NRPD_MAX_CHANNELS + 8, 0);
    output->OverlayTestData(channels.data(), 0, 0);
    auto white = [&](int x, int y) {
        const uint8_t* pixel = channels.data() + 3 * (y * 64 + x);
        return pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255;
    };
    // Output 1 (the glyph "1", one column) at column 17 and the list place
    // at column 24, from row 1, on 16-row panels. The first listed hangs at
    // column 32: its place is 1, the other's 2 (glyph rows 7 1 7 4 7).
    for (int row = 1; row <= 5; ++row) {
        EXPECT_TRUE(white(17, row) && white(32 + 17, row)) << row;
        EXPECT_FALSE(white(18, row) || white(32 + 18, row)) << row;
        EXPECT_TRUE(white(32 + 24, row)) << row;
        EXPECT_FALSE(white(32 + 25, row)) << row;
    }
    EXPECT_TRUE(white(24, 1) && white(25, 1) && white(26, 1));
    EXPECT_TRUE(!white(24, 2) && !white(25, 2) && white(26, 2));
    EXPECT_TRUE(white(24, 4) && !white(25, 4) && !white(26, 4));
}

} // namespace
