// Tests of the USB DMX output: the 250 ms repeat, the refused entries, and
// the open dongle's break-and-frame sender, which a pty cannot take through
// Init because it has no RTS line to clear.

#include <gtest/gtest.h>

#include <dirent.h>

#include "channeloutput/USBDMX.h"
#include "channeloutput/serialutil.h"
#include "support/SerialPort.h"

namespace {

using USBDMXTest = SerialOutputTest;

// Descriptors this process holds open.
int OpenDescriptors() {
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds))
            ++count;
        closedir(fds);
    }
    return count;
}

TEST_F(USBDMXTest, RepeatsTheLastFrameEvery250msWithoutNewData) {
    ASSERT_EQ(start("USBDMX", R"({"type": "DMX-Pro", "channelCount": 4})"), 1) << LogText();
    send({ 1, 2, 3, 4 });
    auto first = std::chrono::steady_clock::now();
    Bytes stream = pty.read(10);
    // About a second more: the first frame and four repeats.
    while (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(1100)) {
        Bytes more = pty.readUntilQuiet(std::chrono::milliseconds(50));
        stream.insert(stream.end(), more.begin(), more.end());
    }
    size_t badAt = 0;
    std::vector<Bytes> payloads = DecodeDmxProMessages(stream, badAt);
    EXPECT_EQ(badAt, std::string::npos);
    // A loaded machine may wake the sender late; it never sends early.
    EXPECT_GE(payloads.size(), 3u);
    EXPECT_LE(payloads.size(), 6u);
    for (const Bytes& payload : payloads)
        EXPECT_EQ(payload, (Bytes{ 0, 1, 2, 3, 4 }));

    // A new frame replaces the repeated one.
    send({ 9, 8, 7, 6 });
    Bytes next;
    std::vector<Bytes> latest;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((latest.empty() || latest.back() != Bytes{ 0, 9, 8, 7, 6 }) && std::chrono::steady_clock::now() < deadline) {
        Bytes more = pty.read(10, std::chrono::milliseconds(500));
        next.insert(next.end(), more.begin(), more.end());
        latest = DecodeDmxProMessages(next, badAt);
    }
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(latest.back(), (Bytes{ 0, 9, 8, 7, 6 }));
}

TEST_F(USBDMXTest, RefusesEntriesItCannotSend) {
    struct Case {
        const char* config;
        const char* error;
    };
    const Case cases[] = {
        { R"({"type": "USBDMX", "channelCount": 4})", "Invalid Config.  Unknown device or type." },
        { R"({"type": "DMX-Pro", "device": "UNKNOWN", "channelCount": 4})",
          "Invalid Config.  Unknown device or type." },
        { R"({"type": "DMX-Pro", "channelCount": 513})",
          "Invalid Config.  A DMX universe carries 1 to 512 channels, not 513." },
        { R"({"type": "DMX-Open", "channelCount": 0})",
          "Invalid Config.  A DMX universe carries 1 to 512 channels, not 0." },
        { R"({"type": "DMX-Pro", "device": "../mem", "channelCount": 4})",
          "Invalid serial device name '../mem': it must name a device below /dev" },
        { R"({"type": "DMX-Pro", "device": "nrp-no-such-port", "channelCount": 4})",
          "Error 2 opening /dev/nrp-no-such-port: No such file or directory" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(start("USBDMX", c.config), 0);
        EXPECT_EQ(LogMessages().back(), c.error);
        output->Close();
    }
    EXPECT_EQ(pty.readUntilQuiet(std::chrono::milliseconds(100)), Bytes{});
}

// A pty has no modem lines, so an open dongle on one fails at clearing RTS,
// and gives the port back.
TEST_F(USBDMXTest, OpenDongleFailsWhereRtsCannotBeCleared) {
    int before = OpenDescriptors();
    EXPECT_EQ(start("USBDMX", R"({"type": "DMX-Open", "channelCount": 4})"), 0);
    EXPECT_TRUE(logged("Error 25 resetting RTS on " + pty.path() + ": Inappropriate ioctl for device")) << LogText();
    EXPECT_EQ(OpenDescriptors(), before);
}

// The open dongle's frame: a break (which a pty does not show), the mark
// after it, then the start code and the channels.
TEST_F(USBDMXTest, OpenDongleSendsBreakThenFrame) {
    int fd = SerialOpen(pty.path(), 250000, "8N2", true);
    ASSERT_GE(fd, 0);
    const unsigned char frame[] = { 0, 1, 2, 3, 4 };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendDMXFrame(fd, true, frame, sizeof(frame), pty.path()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(220));
    EXPECT_EQ(pty.read(5), (Bytes{ 0, 1, 2, 3, 4 }));
    EXPECT_EQ(pty.readUntilQuiet(std::chrono::milliseconds(100)), Bytes{});
    SerialClose(fd);
}

}  // namespace
