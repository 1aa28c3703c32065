// Tests of the serial port functions on pseudo-terminals: the settings a port
// gets (read back from the slave), the refusals, and whole-frame writing.

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channeloutput/channeloutputthread.h"
#include "channeloutput/serialutil.h"
#include "log.h"
#include "support/SerialPort.h"
#include "support/SimulatedBoard.h"
#include "support/TestFiles.h"
#include "util/GPIOUtils.h"

namespace {

class SerialPortTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(pty.ok());
    }
    void TearDown() override {
        SerialClose(fd);
        LoggedTest::TearDown();
    }

    termios2 slaveSettings() const {
        termios2 settings = {};
        EXPECT_EQ(ioctl(pty.slave(), TCGETS2, &settings), 0);
        return settings;
    }

    PseudoTerminal pty;
    int fd = -1;
};

struct PortCase {
    int baud;
    const char* mode;
    speed_t code;       // in c_cflag's CBAUD bits
    tcflag_t size;      // CS5 .. CS8
    tcflag_t parity;    // PARENB and PARODD bits
    bool twoStopBits;
    bool custom;        // logs "Using custom baud rate"
};

TEST_F(SerialPortTest, SetsRateAndModeOfTheMode) {
    const PortCase cases[] = {
        { 250000, "8N2", BOTHER, CS8, 0, true, true },
        { 38400, "8N1", B38400, CS8, 0, false, false },
        { 9600, "7E1", B9600, CS7, PARENB, false, false },
        { 115200, "6O2", B115200, CS6, PARENB | PARODD, true, false },
        { 1000000, "5N1", B1000000, CS5, 0, false, false },
        { 460800, "8N1", BOTHER, CS8, 0, false, true },
        // Characters outside the table give 8 data bits, no parity, one stop bit.
        { 57600, "9X3", B57600, CS8, 0, false, false },
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + c.mode);
        size_t before = LogMessages().size();
        fd = SerialOpen(pty.path(), c.baud, c.mode, true);
        ASSERT_GE(fd, 0) << LogText();
        termios2 settings = slaveSettings();
        EXPECT_EQ(settings.c_cflag & CBAUD, c.code);
        EXPECT_EQ(settings.c_ospeed, speed_t(c.baud));
        EXPECT_EQ(settings.c_ispeed, speed_t(c.baud));
        // A pty keeps the stop bits but always reports 8 bits without
        // parity, so size and parity are checked on the settings applied.
        EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, c.twoStopBits);
        termios applied = {};
        applied.c_cflag = CS8 | PARENB | PARODD | CSTOPB;
        SerialSetMode(applied, c.mode);
        EXPECT_EQ(applied.c_cflag & CSIZE, c.size);
        EXPECT_EQ(applied.c_cflag & (PARENB | PARODD), c.parity);
        EXPECT_EQ((applied.c_cflag & CSTOPB) != 0, c.twoStopBits);
        // Raw: bytes pass untouched both ways and reads return at once.
        EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(settings.c_oflag & OPOST, 0u);
        EXPECT_EQ(settings.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(settings.c_cc[VMIN], 0);
        EXPECT_EQ(settings.c_cc[VTIME], 0);
        std::vector<std::string> logged = LogMessages();
        logged.erase(logged.begin(), logged.begin() + before);
        if (c.custom)
            EXPECT_EQ(logged, std::vector<std::string>{ "Using custom baud rate of " + std::to_string(c.baud) });
        else
            EXPECT_EQ(logged, std::vector<std::string>{});
        EXPECT_EQ(SerialClose(fd), 0);
        fd = -1;
    }
}

TEST_F(SerialPortTest, RefusesAModeOfOtherLengthBeforeOpening) {
    // A missing device fails quietly at the open; a bad mode fails before it.
    errno = 0;
    EXPECT_EQ(SerialOpen("/dev/nrp-no-such-port", 9600, "8N1", true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(LogText(), "");
    for (const char* mode : { "8N", "8N11", "" }) {
        EXPECT_EQ(SerialOpen("/dev/nrp-no-such-port", 9600, mode, true), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{ "Invalid Serial Port Mode: 8N",
                                                        "Invalid Serial Port Mode: 8N11",
                                                        "Invalid Serial Port Mode: " }));
}

TEST_F(SerialPortTest, RefusesFilesThatAreNotTerminals) {
    SimulatedBoard board;
    board.write("/dev/ttyFILE", "contents");
    ASSERT_EQ(mkfifo(board.path("/dev/ttyFIFO").c_str(), 0600), 0);
    for (const char* path : { "/dev/ttyFILE", "/dev/ttyFIFO" }) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(SerialOpen(path, 9600, "8N1", true), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(LogMessages().back(), std::string(path) + " is not a character device");
    }
    EXPECT_EQ(board.read("/dev/ttyFILE"), "contents");
    // Found below the system root: the simulated board has no such port.
    EXPECT_EQ(SerialOpen(pty.path(), 9600, "8N1", true), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A pin table whose UART pins record how they were set up.
class RecordingPin : public NoPinCapabilities {
public:
    explicit RecordingPin(const std::string& name) : NoPinCapabilities(name) {}
    int configPin(const std::string& mode, bool directionOut) const override {
        configured = mode + (directionOut ? " out" : " in");
        return 0;
    }
    mutable std::string configured;
};

class RecordingPinTable : public NoPinCapabilitiesProvider {
public:
    const PinCapabilities& getPinByUART(const std::string& signal) override {
        asked.push_back(signal);
        return signal == "ttyS1-tx" ? pin : NoPinCapabilitiesProvider::getPinByUART(signal);
    }
    RecordingPin pin{ "P9-24" };
    std::vector<std::string> asked;
};

TEST_F(SerialPortTest, SwitchesTheTransmitPinToItsUartEvenWhenTheOpenFails) {
    auto* table = new RecordingPinTable();
    PinCapabilities::InitGPIO("serialutilTest", table);
    EXPECT_EQ(SerialOpen("/dev/nrp-no-such-dir/ttyS1", 9600, "8N1", true), -1);
    EXPECT_EQ(SerialOpen("/dev/ttyS1", 9600, "8N", true), -1);
    EXPECT_EQ(table->pin.configured, "uart out");
    fd = SerialOpen(pty.path(), 9600, "8N1", true);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(table->asked, (std::vector<std::string>{ "nrp-no-such-dir/ttyS1-tx", "ttyS1-tx",
                                                       pty.deviceName() + "-tx" }));
    PinCapabilities::InitGPIO("serialutilTest", nullptr);
}

TEST_F(SerialPortTest, CloseDropsUnsentOutputAndIgnoresNoPort) {
    EXPECT_EQ(SerialClose(-1), -1);
    fd = SerialOpen(pty.path(), 9600, "8N1", true);
    ASSERT_GE(fd, 0);
    int closing = fd;
    fd = -1;
    EXPECT_EQ(SerialClose(closing), 0);
    EXPECT_EQ(fcntl(closing, F_GETFD), -1);
}

// A pty has no modem lines and shows no break: clearing RTS fails with
// ENOTTY, and a break only takes its time.
TEST_F(SerialPortTest, BreakAndRtsOnAPseudoTerminal) {
    fd = SerialOpen(pty.path(), 250000, "8N2", true);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialSendBreak(fd, 200), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(200));
    EXPECT_EQ(SerialSendBreak(-1, 0), 0);

    errno = 0;
    EXPECT_EQ(SerialResetRTS(fd), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(LogMessages().back(), "Error clearing RTS ");
}

TEST(SerialDevicePathTest, KeepsDeviceNamesBelowDev) {
    struct Case {
        const char* name;
        const char* path;  // null: refused
    };
    const Case cases[] = {
        { "ttyUSB0", "/dev/ttyUSB0" },
        { "pts/3", "/dev/pts/3" },
        { "serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0" },
        { "..ttyUSB0", "/dev/..ttyUSB0" },
        { "tty..1", "/dev/tty..1" },
        { "", nullptr },
        { "..", nullptr },
        { "../sda", nullptr },
        { "pts/../../etc/passwd", nullptr },
        { "serial/..", nullptr },
        { "a//../b", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "unchanged";
        EXPECT_EQ(SerialDevicePath(c.name, path), c.path != nullptr);
        EXPECT_EQ(path, c.path ? c.path : "unchanged");
    }
}

class SerialWriteFrameTest : public SerialPortTest {
protected:
    void SetUp() override {
        SerialPortTest::SetUp();
        savedDelay = LightDelay;
        fd = SerialOpen(pty.path(), 1000000, "8N1", true);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        LightDelay = savedDelay;
        SerialPortTest::TearDown();
    }
    int savedDelay = 0;
};

// A frame longer than the port takes at once still goes out whole while the
// far end keeps reading; a single write would lose its tail.
TEST_F(SerialWriteFrameTest, FinishesAFrameThePortTakesInParts) {
    LightDelay = 5000000;
    Bytes frame(40000);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 7);
    Bytes received;
    std::thread reader([&] {
        received = pty.read(2 * frame.size(), std::chrono::seconds(20));
    });
    EXPECT_TRUE(SerialWriteFrame(fd, frame.data(), frame.size(), pty.path()));
    EXPECT_TRUE(SerialWriteFrame(fd, frame.data(), frame.size(), pty.path()));
    reader.join();
    Bytes expected = frame;
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_TRUE(received == expected) << received.size() << " bytes arrived";
    EXPECT_EQ(LogText(), "");
}

// Nobody reads: after about a frame period the frame is given up with one
// line, and the next frame is tried afresh.
TEST_F(SerialWriteFrameTest, GivesUpAfterAFramePeriodWhenThePortStaysFull) {
    LightDelay = 100000;
    Bytes frame(40000, 0x55);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SerialWriteFrame(fd, frame.data(), frame.size(), pty.path()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(95));
    // It gives up rather than blocking on the full port: a bound far beyond
    // the period, so a loaded machine never reaches it.
    EXPECT_LT(took, std::chrono::seconds(120));
    ASSERT_EQ(LogMessages().size(), 1u);
    EXPECT_NE(LogMessages()[0].find(pty.path() + " took only "), std::string::npos) << LogText();
    EXPECT_NE(LogMessages()[0].find(" of 40000 bytes of a frame within a frame period"), std::string::npos);

    Bytes backlog = pty.readUntilQuiet(std::chrono::milliseconds(200));
    EXPECT_GT(backlog.size(), 0u);
    EXPECT_LT(backlog.size(), frame.size());
    Bytes small = { 1, 2, 3 };
    EXPECT_TRUE(SerialWriteFrame(fd, small.data(), small.size(), pty.path()));
    EXPECT_EQ(pty.read(3), small);
}

}  // namespace
