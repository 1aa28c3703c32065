// Tests of the SPI daughterboard output through its function table, on a
// simulated board: the default configuration file, bringing the link up,
// the data frames and the sender thread. Runs from a temporary installation
// root (rooted_tests).

#include "channeloutput/DXQ.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "channeloutput/ChannelOutputSetup.h"
#include "support/TarvelBoard.h"

namespace {

const char* const DEFAULT_FILE = "Tarvel.DXQV1";
const Bytes DATA_HEADER = { 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 };
const Bytes CONTROL_HEADER = { 0x55, 0x55, 0x55, 0x55, 0x55, 0xCC };

// The default configuration: control header and twelve port records.
Bytes defaultConfiguration() {
    Bytes file = CONTROL_HEADER;
    for (const Bytes& start : std::vector<Bytes>{ { 0x00, 0x00 }, { 0x10, 0x00 }, { 0x20, 0x00 }, { 0x30, 0x00 },
                                                  { 0x40, 0x00 }, { 0x50, 0x00 }, { 0x60, 0x00 }, { 0x70, 0x00 },
                                                  { 0x00, 0x01 }, { 0x02, 0x01 }, { 0x04, 0x01 }, { 0x06, 0x01 } }) {
        file.insert(file.end(), { 0x01, 0x01 });
        file.insert(file.end(), start.begin(), start.end());
    }
    file.resize(TARVEL_CONFIG_SIZE, 0);
    return file;
}

// The data frame the board gets for `channels`.
Bytes dataFrame(const Bytes& channels) {
    Bytes frame = DATA_HEADER;
    frame.insert(frame.end(), channels.begin(), channels.end());
    return frameOf(frame);
}

class DXQTest : public TarvelBoardTest {
protected:
    void TearDown() override {
        if (block) {
            DXQOutput.close(block);
            free(block);
        }
        TarvelBoardTest::TearDown();
    }

    // Opens the output with no board answering detection.
    int open() { return DXQOutput.open("", &block); }
    int send(const Bytes& channels) {
        return DXQOutput.send(block, reinterpret_cast<const char*>(channels.data()), int(channels.size()));
    }
    // Waits until the board has taken `count` frames in all.
    std::vector<DeviceEvent> waitForTransfers(size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<DeviceEvent> seen = transfers();
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = transfers();
        }
        return seen;
    }

    void* block = nullptr;
};

// The set-up opens the output only while it is enabled; the first opening
// writes the default configuration, and without a detected board the link
// comes up at 8 MHz with a configuration frame that sets no ports.
TEST_F(DXQTest, SetUpOpensTheOutputOnlyWhenEnabled) {
    SetSetting("DXQEnabled", 0);
    InitializeChannelOutputs();
    EXPECT_TRUE(channelOutputs.empty());
    CloseChannelOutputs();
    EXPECT_FALSE(std::filesystem::exists(configPath(DEFAULT_FILE)));
    EXPECT_TRUE(transfers().empty());

    SetSetting("DXQEnabled", 1);
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 1u) << LogText();
    EXPECT_EQ(channelOutputs[0].functions, &DXQOutput);
    EXPECT_EQ(channelOutputs[0].channelCount, DXQ_MAX_CHANNELS);
    EXPECT_EQ(DXQOutput.isActive(channelOutputs[0].privateData), 1);
    CloseChannelOutputs();

    EXPECT_EQ(readConfig(DEFAULT_FILE), defaultConfiguration());
    struct stat status;
    ASSERT_EQ(stat(configPath(DEFAULT_FILE).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0775u);
    EXPECT_EQ(transfers(), (std::vector<DeviceEvent>{ spiEvent(8000000, ZERO_FRAME),
                                                       spiEvent(8000000, frameOf(CONTROL_HEADER)) }));
}

// A detected daughterboard gets the stored default configuration instead.
TEST_F(DXQTest, DetectedBoardIsSentTheStoredConfiguration) {
    boardAnswers({ 2, 1, 0 });
    ASSERT_EQ(open(), 1) << LogText();
    Bytes configuration = frameOf(defaultConfiguration());
    EXPECT_EQ(transfers(), (std::vector<DeviceEvent>{ spiEvent(8000000, ZERO_FRAME), spiEvent(8000000, configuration),
                                                       spiEvent(8000000, configuration) }));
}

// A configuration file that cannot be made is logged and leaves the output
// unopened, the daemon running; so does a missing SPI port.
TEST_F(DXQTest, OpeningFailsWithoutEndingTheProcess) {
    std::filesystem::create_symlink(Path("planted"), configPath(DEFAULT_FILE));
    EXPECT_EQ(open(), 0);
    EXPECT_TRUE(logged("Error: Unable to create pixelnet file.")) << LogText();
    EXPECT_FALSE(std::filesystem::exists(Path("planted")));
    EXPECT_TRUE(transfers().empty());
    std::filesystem::remove(configPath(DEFAULT_FILE));

    std::filesystem::remove(board.path(SPI_PORT_0));
    EXPECT_EQ(open(), 0);
    EXPECT_TRUE(logged("Unable to open SPI device"));
    EXPECT_EQ(block, nullptr);
}

// Without the thread each frame goes out at once: AA reaches the board as
// AB, a short frame keeps the rest of the last one, and too long a frame is
// refused.
TEST_F(DXQTest, FramesCarryTheChannelsWithAAReplaced) {
    ASSERT_EQ(open(), 1);
    forgetTransfers();
    Bytes channels(DXQ_MAX_CHANNELS);
    for (size_t i = 0; i < channels.size(); i++)
        channels[i] = uint8_t(i);
    EXPECT_EQ(send(channels), 1);
    Bytes expected = channels;
    for (uint8_t& value : expected) {
        if (value == 0xAA)
            value = 0xAB;
    }
    Bytes update(100, 0x42);
    EXPECT_EQ(send(update), 1);
    Bytes updated = expected;
    std::fill(updated.begin(), updated.begin() + 100, 0x42);
    EXPECT_EQ(send(Bytes(DXQ_MAX_CHANNELS + 1, 1)), 0);
    EXPECT_TRUE(logged("DXQ_SendData() tried to send 32769 bytes when max is 32768"));
    EXPECT_EQ(transfers(), (std::vector<DeviceEvent>{ spiEvent(8000000, dataFrame(expected)),
                                                       spiEvent(8000000, dataFrame(updated)) }));
}

// The sender thread sends what the frame thread hands over; it starts once,
// and starting and stopping it at any pace never hangs.
TEST_F(DXQTest, SenderThreadStartsOnceAndAlwaysStops) {
    ASSERT_EQ(open(), 1);
    forgetTransfers();
    EXPECT_EQ(DXQOutput.stopThread(block), -1) << "no thread yet";
    ASSERT_EQ(DXQOutput.startThread(block), 0);
    EXPECT_EQ(DXQOutput.startThread(block), -1);
    EXPECT_TRUE(logged("ERROR: thread already exists"));
    Bytes channels(10, 0x11);
    EXPECT_EQ(send(channels), 1);
    EXPECT_EQ(waitForTransfers(1), (std::vector<DeviceEvent>{ spiEvent(8000000, dataFrame(channels)) }));
    EXPECT_EQ(DXQOutput.stopThread(block), 0);
    EXPECT_EQ(DXQOutput.stopThread(block), -1);

    // A stop that lands just as the thread goes to wait must still end it:
    // stops come at once, after a frame, and after pauses of a few to a
    // thousand microseconds, to meet the thread at every point of its loop.
    for (int round = 0; round < 300; round++) {
        ASSERT_EQ(DXQOutput.startThread(block), 0);
        if (round % 3 == 1)
            send(channels);
        if (round % 3 == 2)
            std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 1000));
        ASSERT_EQ(DXQOutput.stopThread(block), 0);
    }
}

} // namespace
