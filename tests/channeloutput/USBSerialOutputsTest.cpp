// What each serial output puts on the wire for a frame, byte for byte: one
// table of configurations, channel values and the bytes a pty receives.

#include <gtest/gtest.h>

#include "support/SerialPort.h"

namespace {

struct WireCase {
    const char* name;
    const char* type;  // the plug-in
    const char* config;
    Bytes channels;
    Bytes expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` channels counting up from `first`, skipping nothing.
Bytes Ramp(size_t count, uint8_t first = 0) {
    Bytes values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = uint8_t(first + i);
    return values;
}

// Renard's view of a ramp: the pad, sync and escape codes never go out.
Bytes RenardValues(const Bytes& values) {
    Bytes sent;
    for (uint8_t value : values)
        sent.push_back(value == 0x7D || value == 0x7E ? 0x7C : value == 0x7F ? 0x80 : value);
    return sent;
}

std::vector<WireCase> Cases() {
    Bytes renard150 = Ramp(150, 0x40);  // 40 .. D5, through 7D 7E 7F
    Bytes renardSent = RenardValues(renard150);
    Bytes dmx512 = Ramp(512);
    return {
        { "DMX-Pro of 4 channels", "USBDMX", R"({"type": "DMX-Pro", "channelCount": 4})", { 1, 2, 3, 4 },
          { 0x7E, 0x06, 0x05, 0x00, 0x00, 1, 2, 3, 4, 0xE7 } },
        { "DMX-Pro of a whole universe", "USBDMX", R"({"type": "DMX-Pro", "startChannel": 3, "channelCount": 512})",
          dmx512, Bytes{ 0x7E, 0x06, 0x01, 0x02, 0x00 } + dmx512 + Bytes{ 0xE7 } },
        { "Pixelnet-Lynx sends AA as AB and always 4096 channels", "USBPixelnet",
          R"({"type": "Pixelnet-Lynx", "channelCount": 3})", { 0xAA, 0x01, 0xAB },
          Bytes{ 0xAA, 0xAB, 0x01, 0xAB } + Bytes(4093, 0) },
        { "Pixelnet-Open", "USBPixelnet", R"({"type": "Pixelnet-Open", "channelCount": 2})", { 0x55, 0xAA },
          Bytes{ 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D, 0x55, 0xAB } + Bytes(4094, 0) },
        { "Renard of 150 channels", "USBRenard", R"({"renardspeed": 57600, "channelCount": 150})", renard150,
          Bytes{ 0x7E, 0x80, 0x7D } + Bytes(renardSent.begin(), renardSent.begin() + 100) + Bytes{ 0x7D } +
              Bytes(renardSent.begin() + 100, renardSent.end()) },
        { "Renard of one block", "USBRenard", R"({"renardspeed": 19200, "renardparm": "8N2", "channelCount": 2})",
          { 0x7E, 0xFF }, { 0x7E, 0x80, 0x7D, 0x7C, 0xFF } },
        { "Bit relays 0 and 9 of 10", "USBRelay", R"({"subType": "Bit", "channelCount": 10})",
          { 1, 0, 0, 0, 0, 0, 0, 0, 0, 255 }, { 0x01, 0x02 } },
        { "Bit relays of one partial byte", "USBRelay", R"({"subType": "Bit", "channelCount": 3})", { 0, 9, 200 },
          { 0x06 } },
        { "generic serial with header and footer", "GenericSerial",
          R"({"speed": 115200, "header": "AB", "footer": "Z", "channelCount": 3})", { 0x10, 0x00, 0xFF },
          { 0x41, 0x42, 0x10, 0x00, 0xFF, 0x5A } },
        { "generic serial texts go byte for byte", "GenericSerial",
          R"({"header": "\u00e9", "footer": "\r\n", "channelCount": 1})", { 0x0A }, { 0xC3, 0xA9, 0x0A, 0x0D, 0x0A } },
    };
}

class SerialWireTest : public SerialOutputTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(SerialWireTest, SendsTheFrameOfItsProtocol) {
    const WireCase& c = GetParam();
    ASSERT_EQ(start(c.type, c.config), 1) << LogText();
    Json::Value config = LoadJsonFromString(c.config);
    int first = config.get("startChannel", 1).asInt() - 1;
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{ { first, first + int(c.channels.size()) - 1 } }));

    send(c.channels);
    Bytes received = pty.read(c.expected.size());
    EXPECT_EQ(received, c.expected);
    // Nothing more: no stray byte after the frame (the DMX repeat comes 250 ms later).
    EXPECT_EQ(pty.readUntilQuiet(std::chrono::milliseconds(100)), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Outputs, SerialWireTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

}  // namespace
