// Tests of the USB Pixelnet output: frames stay whole when the port takes
// them in parts, and entries beyond one Pixelnet universe are refused.

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <thread>

#include "channeloutput/ThreadedChannelOutput.h"
#include "channeloutput/channeloutputthread.h"
#include "support/SerialPort.h"

namespace {

class USBPixelnetTest : public SerialOutputTest {
protected:
    void TearDown() override {
        SerialOutputTest::TearDown();
        LightDelay = savedDelay;
    }
    int savedDelay = LightDelay;
};

// Several frames of 4097 or 4102 bytes overfill the pty's buffer while the
// far end reads late: each still arrives whole, with no AA inside.
TEST_F(USBPixelnetTest, FramesArriveWholeWhenThePortFillsUp) {
    struct Case {
        const char* type;
        Bytes header;
    };
    const Case cases[] = {
        { "Pixelnet-Lynx", { 0xAA } },
        { "Pixelnet-Open", { 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D } },
    };
    // Room for the sender to wait on a late reader.
    LightDelay = 5000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(start("USBPixelnet", std::string(R"({"channelCount": 4096, "type": ")") + c.type + "\"}"), 1)
            << LogText();
        // Frames straight from the sender's call, one after another, as
        // its thread would send them.
        auto* threaded = dynamic_cast<ThreadedChannelOutput*>(output.get());
        ASSERT_TRUE(threaded);
        const int frames = 8;
        std::thread sender([&] {
            for (int i = 0; i < frames; ++i) {
                Bytes channels(4096, uint8_t(0xA0 + i));
                channels[i] = 0xAA;
                threaded->RawSendData(channels.data());
            }
        });
        // The far end starts reading only once the pty's read side is full
        // (it holds 4095 bytes; more waits in the slave's buffer).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int queued = 0;
        while (queued < 4095 && std::chrono::steady_clock::now() < deadline) {
            ioctl(pty.master(), FIONREAD, &queued);
            usleep(1000);
        }
        Bytes stream = pty.read(frames * (c.header.size() + 4096));
        sender.join();

        std::vector<Bytes> split = SplitFrames(stream, c.header);
        ASSERT_EQ(split.size(), size_t(frames));
        for (const Bytes& frame : split) {
            ASSERT_EQ(frame.size(), c.header.size() + 4096);
            EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), frame.begin()));
            EXPECT_EQ(std::count(frame.begin() + c.header.size(), frame.end(), 0xAA), 0);
        }
        output->Close();
        output.reset();
    }
}

TEST_F(USBPixelnetTest, RefusesEntriesItCannotSend) {
    struct Case {
        const char* config;
        const char* error;
    };
    const Case cases[] = {
        { R"({"type": "Pixelnet-Lynx", "channelCount": 4097})",
          "Invalid Config.  A Pixelnet frame carries 1 to 4096 channels, not 4097." },
        { R"({"type": "Pixelnet", "channelCount": 10})", "Invalid Config.  Unknown device or type." },
        { R"({"type": "Pixelnet-Open", "device": "", "channelCount": 10})", "Invalid Config.  Unknown device or type." },
        { R"({"type": "Pixelnet-Open", "device": "pts/../../etc", "channelCount": 10})",
          "Invalid serial device name 'pts/../../etc': it must name a device below /dev" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(start("USBPixelnet", c.config), 0);
        EXPECT_EQ(LogMessages().back(), c.error);
    }
}

}  // namespace
