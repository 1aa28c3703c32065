// Tests of the Renard output: the rate bounds the channels of a frame, the
// mode text, and the entries it refuses.

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "channeloutput/serialutil.h"
#include "support/SerialPort.h"

namespace {

using USBRenardTest = SerialOutputTest;

// The limit applies when a frame is sent, not at start: both entries start with 1, then send()
// returns 0 and the port stays quiet, so an oversized frame is dropped whole instead of being cut
// to fit.
TEST_F(USBRenardTest, RefusesFramesBeyondWhatItsRateCarries) {
    struct Case {
        const char* config;
        int channels;
        const char* error;
    };
    const Case cases[] = {
        { R"({"renardspeed": 57600, "channelCount": 300})", 300,
          "USBRenard_SendData() tried to send 300 bytes when max is 286" },
        // A rate without an entry in the table carries nothing.
        { R"({"renardspeed": 250000, "channelCount": 10})", 10,
          "USBRenard_SendData() tried to send 10 bytes when max is 0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ASSERT_EQ(start("USBRenard", c.config), 1) << LogText();
        EXPECT_EQ(send(Bytes(c.channels, 1)), 0);
        EXPECT_EQ(LogMessages().back(), c.error);
        EXPECT_EQ(pty.readUntilQuiet(std::chrono::milliseconds(100)), Bytes{});
        output->Close();
    }
    // The largest frame the rate carries goes out.
    ASSERT_EQ(start("USBRenard", R"({"renardspeed": 57600, "channelCount": 286})"), 1);
    EXPECT_EQ(send(Bytes(286, 1)), 286);
    // 291 bytes in all: the 286 channels and five bytes the output adds around them, which don't
    // count against the limit.
    EXPECT_EQ(pty.read(2 + 3 + 286).size(), 2u + 3u + 286u);
}

// A mode text of the wrong length does not stop the output: it logs a warning, still starts at the
// configured rate, and runs with one stop bit.
TEST_F(USBRenardTest, TakesAModeTextOfThreeCharactersOnly) {
    struct Case {
        const char* parm;
        bool twoStopBits;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        { "8N2", true, nullptr },
        { "8N", false, "Invalid length on serial parameters: 8N" },
        { "8N22", false, "Invalid length on serial parameters: 8N22" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parm);
        // The log keeps growing across the cases, so the search below starts at the first message
        // this case added.
        size_t before = LogMessages().size();
        std::string config = std::string(R"({"renardspeed": 38400, "channelCount": 4, "renardparm": ")") + c.parm + "\"}";
        ASSERT_EQ(start("USBRenard", config), 1) << LogText();
        // Terminal settings belong to the tty and not to one descriptor, so the slave side shows
        // what the output set. termios2 carries the rate as a plain number in c_ospeed.
        termios2 settings = {};
        ASSERT_EQ(ioctl(pty.slave(), TCGETS2, &settings), 0);
        EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(settings.c_ospeed, 38400u);
        std::vector<std::string> messages = LogMessages();
        bool warned = std::find(messages.begin() + before, messages.end(), c.warning ? c.warning : "") != messages.end();
        EXPECT_EQ(warned, c.warning != nullptr);
        output->Close();
    }
}

TEST_F(USBRenardTest, RefusesEntriesItCannotOpen) {
    struct Case {
        std::string device;  // empty: none given
        std::string error;
    };
    // The two long names sit on either side of the limit: "/dev/" plus 1018 characters is 1023,
    // which leaves one for the terminating null, while 1019 leaves none. The shorter one therefore
    // passes the length check and fails only in open, with ENAMETOOLONG. In the first error the
    // keys come out sorted, as JsonCpp stores them, not in the order written below.
    const Case cases[] = {
        { "", R"(Invalid Config: {"channelCount":4,"renardspeed":57600})" },
        { "../ttyS0", "Invalid serial device name '../ttyS0': it must name a device below /dev" },
        // "/dev/" and the name must fit the port's 1024-character record.
        { std::string(1019, 'a'), "Invalid Config: the device name of 1019 characters is longer than 1018" },
        { std::string(1018, 'a'), "Error 36 opening /dev/" + std::string(1018, 'a') + ": File name too long" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.substr(0, 20));
        Json::Value config = LoadJsonFromString(R"({"renardspeed": 57600, "channelCount": 4})");
        int result = 0;
        // Entries without a device still reach the pty through start(), so this case creates the
        // output from its plugin and calls Init directly to keep the device missing.
        if (c.device.empty()) {
            auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
                PluginManager::INSTANCE.findPlugin("USBRenard", "nrp-co-USBRenard"));
            ASSERT_TRUE(plugin);
            output.reset(plugin->createChannelOutput(0, 4));
            result = output->Init(config);
        } else {
            config["device"] = c.device;
            result = startWith("USBRenard", config);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(LogMessages().back(), c.error);
    }
}

}  // namespace
