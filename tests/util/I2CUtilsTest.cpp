/*
 * Exercises an I2C wrapper against a simulated board whose device file logs what reaches it, then
 * against the kernel's stub chip where that can be loaded. Fixture tests arm answers or failures
 * for a device, make calls through the wrapper, and compare return values and logged events with
 * hand-written lists. Answers and failures are used up in call order, so the sequence of calls
 * within a test matters. The last test works on the real system and has to unload the module it
 * loaded.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <numeric>

#include "common.h"
#include "support/DeviceRecords.h"
#include "util/I2CUtils.h"

namespace {

const std::string BUS1 = "/dev/i2c-1";

// Yields 1, 2, 3 and so on, so a byte that is dropped, repeated or moved shows up in a comparison.
std::vector<uint8_t> counting(int count) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), 1);
    return bytes;
}

// The total includes the "." and ".." entries and the descriptor opendir itself holds. That
// surplus is the same on each call, so only the difference between two calls means anything.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            count++;
        closedir(dir);
    }
    return count;
}

class I2CUtilsTest : public ::testing::Test {
protected:
    // Only bus 1 gets a device here. Tests that ask for bus 7 therefore start without an adapter.
    void SetUp() override { plugDevice(board, BUS1); }
    SimulatedBoard board;
};

} // namespace

TEST_F(I2CUtilsTest, WritesReachTheSlaveAsSMBusTransactions) {
    I2CUtils chip(1, 0x20);
    ASSERT_TRUE(chip.isOk());
    std::vector<uint8_t> forty = counting(40);
    // Values wider than the register are cut to their low bits: 0x1AB goes out as 0xAB, and
    // 0x12345 as the word 0x2345, low byte 0x45 first.
    EXPECT_EQ(chip.writeByteData(0x06, 0x1AB), 0);
    EXPECT_EQ(chip.writeWordData(0x04, 0x12345), 0);
    EXPECT_EQ(chip.writeByte(0x7E), 0);
    EXPECT_EQ(chip.writeBlockData(0x10, forty.data(), 40), 0);
    // A length of zero is no error: the transaction still takes place, with the command byte and
    // no data.
    EXPECT_EQ(chip.writeI2CBlockData(0x11, forty.data(), 0), 0);
    EXPECT_EQ(chip.writeI2CBlockData(0x12, forty.data(), 3), 0);
    // This one is a plain write rather than an SMBus transaction, so success is the byte count,
    // not 0.
    EXPECT_EQ(chip.writeDevice(forty.data(), 2), 2);

    std::vector<uint8_t> first32(forty.begin(), forty.begin() + 32);
    DeviceEvent plainWrite{ DeviceOperation::Write, 0x20, false, 0, 0, 0, 0, { 1, 2 } };
    std::vector<DeviceEvent> expected = {
        selectEvent(0x20),
        smbusEvent(0x20, false, 0x06, 2, { 0xAB }),
        smbusEvent(0x20, false, 0x04, 3, { 0x45, 0x23 }),
        // The value travels as the command byte.
        smbusEvent(0x20, false, 0x7E, 1),
        // A block holds at most 32 bytes.
        smbusEvent(0x20, false, 0x10, 8, first32),
        smbusEvent(0x20, false, 0x11, 6),
        smbusEvent(0x20, false, 0x12, 6, { 1, 2, 3 }),
        plainWrite,
    };
    EXPECT_EQ(deviceEvents(board, BUS1), expected);
}

TEST_F(I2CUtilsTest, ReadsAnswerWithTheSlavesBytes) {
    std::vector<uint8_t> block = counting(32);
    // One queue feeds all the reads below in order: 0xC3 for the byte register, 0xFF 0x80 for the
    // word, 0x5A for the bare byte, 32 bytes for the block and the last two for the plain read.
    // Adding or moving a read shifts the answers of those after it.
    std::vector<uint8_t> answers = { 0xC3, 0xFF, 0x80, 0x5A };
    answers.insert(answers.end(), block.begin(), block.end());
    answers.insert(answers.end(), { 0x11, 0x22 });
    setDeviceAnswers(board, BUS1, answers);
    // The adapter may be given by name as well as by number; both forms reach the same device
    // file.
    I2CUtils chip("i2c-1", 0x48);
    ASSERT_TRUE(chip.isOk());

    EXPECT_EQ(chip.readByteData(0x01), 0xC3);
    // The first byte on the wire is the word's low byte.
    EXPECT_EQ(chip.readWordData(0x00), 0x80FF);
    EXPECT_EQ(chip.readByte(), 0x5A);
    // The request for 40 bytes comes back as 32. The 0xEE filler shows whether anything was stored
    // beyond them.
    std::vector<uint8_t> buffer(40, 0xEE);
    EXPECT_EQ(chip.readI2CBlockData(0x20, buffer.data(), 40), 32);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 32), block);
    EXPECT_EQ(buffer[32], 0xEE) << "bytes past the block are left alone";
    uint8_t plain[2] = {};
    EXPECT_EQ(chip.readDevice(plain, 2), 2);
    EXPECT_EQ(plain[1], 0x22);

    std::vector<DeviceEvent> events = deviceEvents(board, BUS1);
    // One address selection, made when the adapter is opened, and then one event for each of the
    // five reads.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[1], smbusEvent(0x48, true, 0x01, 2, { 0xC3 }));
    EXPECT_EQ(events[2], smbusEvent(0x48, true, 0x00, 3, { 0xFF, 0x80 }));
    EXPECT_EQ(events[4], smbusEvent(0x48, true, 0x20, 8, block));
}

TEST_F(I2CUtilsTest, MissingAdapterLoadsTheModuleOnceThenStaysClosed) {
    // A modprobe in the tree that notes its arguments.
    board.write("/sbin/modprobe", "#!/bin/sh\necho \"$@\" >> \"$0.args\"\n");
    chmod(board.path("/sbin/modprobe").c_str(), 0755);
    I2CUtils chip(7, 0x20);
    EXPECT_FALSE(chip.isOk());
    // The script appends a line per run, so a single line proves that the module was asked for
    // once.
    EXPECT_EQ(board.read("/sbin/modprobe.args"), "i2c_dev\n");

    // Closed, every operation gives up before any system call could set errno.
    uint8_t buffer[4] = { 9, 9, 9, 9 };
    // No system call sets this value, so finding it unchanged below shows that none failed in
    // between.
    errno = 12345;
    EXPECT_EQ(chip.readDevice(buffer, 4), -1);
    EXPECT_EQ(chip.writeDevice(buffer, 4), -1);
    EXPECT_EQ(chip.readByte(), -1);
    EXPECT_EQ(chip.writeByte(1), -1);
    EXPECT_EQ(chip.readByteData(1), -1);
    EXPECT_EQ(chip.writeByteData(1, 1), -1);
    EXPECT_EQ(chip.readWordData(1), -1);
    EXPECT_EQ(chip.writeWordData(1, 1), -1);
    EXPECT_EQ(chip.writeBlockData(1, buffer, 4), -1);
    EXPECT_EQ(chip.writeI2CBlockData(1, buffer, 4), -1);
    EXPECT_EQ(chip.readI2CBlockData(1, buffer, 4), -1);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(buffer[0], 9);
}

TEST_F(I2CUtilsTest, AdapterThatAppearsAfterTheModuleLoadsIsOpened) {
    // This modprobe creates the missing device file itself, so the constructor only succeeds if it
    // tries to open the adapter again after the module load.
    board.write("/sbin/modprobe", "#!/bin/sh\n: > \"" + board.path("/dev/i2c-7") + "\"\n");
    chmod(board.path("/sbin/modprobe").c_str(), 0755);
    I2CUtils chip(7, 0x21);
    EXPECT_TRUE(chip.isOk());
    EXPECT_EQ(deviceEvents(board, "/dev/i2c-7"), std::vector<DeviceEvent>{ selectEvent(0x21) });
}

TEST_F(I2CUtilsTest, RefusedAddressClosesTheAdapter) {
    // Without a count a single operation fails, and here that is the address selection in the
    // constructor.
    failDeviceOperations(board, BUS1);
    int before = openDescriptors();
    I2CUtils chip(1, 0x48);
    EXPECT_FALSE(chip.isOk());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(chip.readWordData(0), -1);
    EXPECT_TRUE(deviceEvents(board, BUS1).empty());
}

TEST_F(I2CUtilsTest, FailedTransferGivesMinusOneAndTheNextOneWorks) {
    I2CUtils chip(1, 0x40);
    ASSERT_TRUE(chip.isOk());
    // Armed after the constructor, since its address selection would otherwise use up one of the
    // two failures.
    failDeviceOperations(board, BUS1, 2);
    uint8_t block[3] = { 1, 2, 3 };
    EXPECT_EQ(chip.writeByteData(0, 1), -1);
    EXPECT_EQ(chip.readI2CBlockData(0, block, 3), -1);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(chip.writeByteData(0, 2), 0);
    EXPECT_EQ(deviceEvents(board, BUS1).back(), smbusEvent(0x40, false, 0, 2, { 2 }));
}

// On a machine that can load the kernel's I2C stub chip, the same calls run
// against a real adapter, and i2c-tools read back what was written.
TEST(I2CUtilsStubChipTest, RegistersWrittenAreReadBackFromTheStubChip) {
    setSystemRoot("");
    if (runProgram({ "modprobe", "i2c-dev" }) != 0 || runProgram({ "modprobe", "i2c-stub", "chip_addr=0x48" }) != 0)
        GTEST_SKIP() << "the i2c-dev and i2c-stub kernel modules cannot be loaded on this machine";
    int bus = -1;
    // The kernel picks the adapter's number, so the stub is found by its name among the first 64.
    for (int n = 0; n < 64 && bus < 0; n++) {
        if (startsWith(GetFileContents("/sys/class/i2c-adapter/i2c-" + std::to_string(n) + "/name"), "SMBus stub"))
            bus = n;
    }
    if (bus < 0) {
        runProgram({ "modprobe", "-r", "i2c-stub" });
        GTEST_SKIP() << "i2c-stub loaded but made no adapter";
    }
    {
        // The inner scope ends the chip's lifetime before the stub module is unloaded.
        I2CUtils chip(bus, 0x48);
        ASSERT_TRUE(chip.isOk());
        EXPECT_EQ(chip.writeByteData(0x10, 0x5A), 0);
        EXPECT_EQ(chip.readByteData(0x10), 0x5A);
        EXPECT_EQ(chip.writeWordData(0x20, 0xBEEF), 0);
        EXPECT_EQ(chip.readWordData(0x20), 0xBEEF);
        uint8_t block[4] = { 1, 2, 3, 4 }, back[4] = {};
        EXPECT_EQ(chip.writeI2CBlockData(0x30, block, 4), 0);
        EXPECT_EQ(chip.readI2CBlockData(0x30, back, 4), 4);
        EXPECT_EQ(memcmp(block, back, 4), 0);

        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        SpawnOptions options;
        options.outputFd = ends[1];
        runProgram({ "i2cget", "-y", std::to_string(bus), "0x48", "0x10" }, options);
        // With the test's own write end closed, the read below reports end of file instead of
        // blocking if i2cget printed nothing.
        close(ends[1]);
        char answer[16] = {};
        EXPECT_GT(read(ends[0], answer, sizeof(answer) - 1), 0);
        close(ends[0]);
        EXPECT_STREQ(answer, "0x5a\n");
    }
    runProgram({ "modprobe", "-r", "i2c-stub" });
}
