/*
 * Drives one I2C slave through the kernel's i2c-dev node, and separately runs i2cdetect to learn
 * whether an address answers. Both constructors end in open, which leaves either a descriptor
 * bound to the slave address or -1, and the transfer methods check for -1 before they touch the
 * bus. Register-style calls meet in smbusAccess, while readDevice and writeDevice move raw bytes
 * without a register. The scan functions need no I2CUtils object, since a child process does their
 * work.
 */
#include "util/I2CUtils.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common.h"
#include "util/DeviceIO.h"
#include "util/SystemRoot.h"

I2CUtils::I2CUtils(int bus, int address) {
    open("/dev/i2c-" + std::to_string(bus), address);
}

I2CUtils::I2CUtils(const std::string& device, int address) {
    open("/dev/" + device, address);
}

I2CUtils::~I2CUtils() {
    if (file != -1)
        DeviceIO::close(file);
}

void I2CUtils::open(const std::string& devicePath, int address) {
    file = DeviceIO::open(devicePath);
    if (file < 0) {
        // The adapter nodes only appear once the i2c-dev module is loaded;
        // udev needs a moment after that to make them.
        runProgram({ systemPath("/sbin/modprobe"), "i2c_dev" });
        timespec pause = { 0, 50 * 1000 * 1000 };
        // nanosleep writes the unslept time back into pause, so a signal splits the 50 ms wait
        // instead of cutting it short.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        file = DeviceIO::open(devicePath);
        if (file < 0) {
            file = -1;
            return;
        }
    }
    // A kernel driver holding the address refuses it.
    if (DeviceIO::ioctl(file, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        DeviceIO::close(file);
        // Going back to -1 makes isOk false and keeps the destructor from closing the descriptor a
        // second time.
        file = -1;
        return;
    }
    unsigned long functions = 0;
    funcs = DeviceIO::ioctl(file, I2C_FUNCS, &functions) < 0 ? ~0u : uint32_t(functions);
}

// On a read the kernel fills the union behind data and the caller takes the member that matches
// size. Only the low eight bits of command go out, so 0x150 is sent as 0x50.
int I2CUtils::smbusAccess(bool reading, int command, int size, void* data) {
    i2c_smbus_ioctl_data transfer;
    transfer.read_write = reading ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
    transfer.command = uint8_t(command);
    transfer.size = uint32_t(size);
    transfer.data = static_cast<i2c_smbus_data*>(data);
    return DeviceIO::ioctl(file, I2C_SMBUS, &transfer) < 0 ? -1 : 0;
}

int I2CUtils::readDevice(uint8_t* buffer, int length) {
    // A negative length must stop here, because the cast to size_t would turn -1 into a huge
    // count.
    if (file == -1 || length < 0)
        return -1;
    ssize_t count = DeviceIO::read(file, buffer, size_t(length));
    return count < 0 ? -1 : int(count);
}

int I2CUtils::writeDevice(const uint8_t* buffer, int length) {
    if (file == -1 || length < 0)
        return -1;
    ssize_t count = DeviceIO::write(file, buffer, size_t(length));
    return count < 0 ? -1 : int(count);
}

int I2CUtils::readByte() {
    if (file == -1)
        return -1;
    i2c_smbus_data data;
    if (smbusAccess(true, 0, I2C_SMBUS_BYTE, &data) < 0)
        return -1;
    // The member is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 of a
    // failure.
    return data.byte;
}

int I2CUtils::writeByte(unsigned value) {
    if (file == -1)
        return -1;
    // A byte write carries its value in the command field, so there is no data to point at.
    return smbusAccess(false, int(value & 0xFF), I2C_SMBUS_BYTE, nullptr);
}

int I2CUtils::readByteData(int reg) {
    if (file == -1)
        return -1;
    i2c_smbus_data data;
    if (smbusAccess(true, reg, I2C_SMBUS_BYTE_DATA, &data) < 0)
        return -1;
    return data.byte;
}

int I2CUtils::writeByteData(int reg, unsigned value) {
    if (file == -1)
        return -1;
    i2c_smbus_data data;
    data.byte = uint8_t(value);
    return smbusAccess(false, reg, I2C_SMBUS_BYTE_DATA, &data);
}

int I2CUtils::readWordData(int reg) {
    if (file == -1)
        return -1;
    i2c_smbus_data data;
    if (smbusAccess(true, reg, I2C_SMBUS_WORD_DATA, &data) < 0)
        return -1;
    // SMBus sends the low byte first: a chip that sends 0x19 and then 0x80 gives 0x8019 here. A
    // caller whose chip sends the high byte first must swap the two, as I2CSensor::getValue does.
    return data.word;
}

int I2CUtils::writeWordData(int reg, unsigned value) {
    if (file == -1)
        return -1;
    i2c_smbus_data data;
    data.word = uint16_t(value);
    return smbusAccess(false, reg, I2C_SMBUS_WORD_DATA, &data);
}

int I2CUtils::writeBlock(int reg, const uint8_t* data, int length, int size) {
    if (file == -1)
        return -1;
    i2c_smbus_data block;
    // Longer data is cut without an error: 40 bytes become 32, and a negative length becomes 0.
    int count = std::clamp(length, 0, I2C_SMBUS_BLOCK_MAX);
    block.block[0] = uint8_t(count);
    if (count > 0)
        memcpy(&block.block[1], data, size_t(count));
    return smbusAccess(false, reg, size, &block);
}

int I2CUtils::writeBlockData(int reg, const uint8_t* data, int length) {
    return writeBlock(reg, data, length, I2C_SMBUS_I2C_BLOCK_DATA);
}

int I2CUtils::writeI2CBlockData(int reg, const uint8_t* data, int length) {
    return writeBlock(reg, data, length, I2C_SMBUS_I2C_BLOCK_BROKEN);
}

int I2CUtils::readI2CBlockData(int reg, uint8_t* buffer, int length) {
    if (file == -1)
        return -1;
    i2c_smbus_data block;
    int count = std::clamp(length, 0, I2C_SMBUS_BLOCK_MAX);
    // For this transfer size the first byte tells the kernel how many bytes to fetch; the data
    // itself starts at index 1.
    block.block[0] = uint8_t(count);
    if (smbusAccess(true, reg, I2C_SMBUS_I2C_BLOCK_DATA, &block) < 0)
        return -1;
    if (count > 0)
        memcpy(buffer, &block.block[1], size_t(count));
    return count;
}

// i2cdetect's grid for one address is a few hundred bytes.
static constexpr size_t MAX_SCAN_OUTPUT = 64 * 1024;

std::string ScanI2CAddress(int bus, const std::string& address) {
    SpawnOptions options;
    // Its complaints are no part of the grid.
    options.errorFd = STDERR_FILENO;
    std::string output;
    int error = 0;
    int status = 0;
    // The address is passed as both first and last, which limits the scan to it; -y skips the
    // question i2cdetect would otherwise ask.
    if (!readProgramOutput({ "i2cdetect", "-y", "-r", std::to_string(bus), address, address }, options, output,
                           MAX_SCAN_OUTPUT, error, &status)) {
        if (processNotMade(error))
            throw I2CScanNotStarted();
        return "";
    }
    // A scan that failed part way may have printed a grid that proves nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    return output;
}

bool I2CDeviceAnswers(int bus, int address) {
    char hex[8];
    snprintf(hex, sizeof(hex), "0x%X", unsigned(address));
    std::string output = ScanI2CAddress(bus, hex);
    // Empty output holds no "--" either, so without the first test a failed scan would count as a
    // device.
    return !output.empty() && output.find("--") == std::string::npos;
}
