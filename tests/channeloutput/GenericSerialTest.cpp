// Tests of the generic serial output, and through it of how every serial
// output takes its "device": a name below /dev that is a terminal, links
// such as serial/by-id/... included.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/SerialPort.h"
#include "support/SimulatedBoard.h"

namespace {

using GenericSerialTest = SerialOutputTest;

TEST_F(GenericSerialTest, OpensTerminalsThroughLinksBelowDev) {
    SimulatedBoard board;
    board.makeDirectory("/dev/serial/by-id");
    // The link points at the pty itself, so whatever the output writes through the name below /dev
    // can be read back with pty.read.
    std::filesystem::create_symlink(pty.path(), board.path("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"));
    ASSERT_EQ(start("GenericSerial",
                    R"({"device": "serial/by-id/usb-FTDI_FT232R-if00-port0", "header": "<", "channelCount": 2})"),
              1)
        << LogText();
    send({ 7, 8 });
    // Three bytes make up the frame: the one-byte header, then the two channels that channelCount
    // asks for.
    EXPECT_EQ(pty.read(3), (Bytes{ '<', 7, 8 }));
}

TEST_F(GenericSerialTest, RefusesDevicesThatAreNotTerminals) {
    SimulatedBoard board;
    board.write("/dev/ttyFILE", "keep");
    board.makeDirectory("/dev/serial/by-id");
    std::filesystem::create_symlink(board.path("/dev/ttyFILE"), board.path("/dev/serial/by-id/usb-file"));
    // A write-only open of a FIFO without a reader can block, so this case also shows that the
    // refusal returns.
    ASSERT_EQ(mkfifo(board.path("/dev/ttyFIFO").c_str(), 0600), 0);
    for (const char* device : { "ttyFILE", "serial/by-id/usb-file", "ttyFIFO" }) {
        SCOPED_TRACE(device);
        EXPECT_EQ(start("GenericSerial", std::string(R"({"channelCount": 2, "device": ")") + device + "\"}"), 0);
        std::vector<std::string> messages = LogMessages();
        // The unsigned index size() - 2 below would wrap round with fewer than two messages.
        ASSERT_GE(messages.size(), 2u);
        std::string path = std::string("/dev/") + device;
        EXPECT_EQ(messages[messages.size() - 2], path + " is not a character device");
        EXPECT_EQ(messages.back(), "Error 25 opening " + path + ": Inappropriate ioctl for device");
    }
    // A plain file that was refused must be left as it was, neither truncated nor written to.
    EXPECT_EQ(board.read("/dev/ttyFILE"), "keep");
}

}  // namespace
