#pragma once
// One I2C slave on one adapter: SMBus-style register reads and writes for the
// components that talk to a chip on an I2C bus.

#include <cstdint>
#include <stdexcept>
#include <string>

// No process could be made for a bus scan.
class I2CScanNotStarted : public std::runtime_error {
public:
    I2CScanNotStarted() : std::runtime_error("popen() failed!") {}
};

// What `i2cdetect -y -r` prints when it scans `address` ("0x50") alone on
// `bus`: "--" in its grid means nothing answers. Empty when i2cdetect cannot
// be run or fails; throws I2CScanNotStarted when no process could be made.
std::string ScanI2CAddress(int bus, const std::string& address);
// Whether that scan finds a device at `address` on `bus`: false when the scan
// prints nothing, fails or marks the address "--".
bool I2CDeviceAnswers(int bus, int address);

class I2CUtils {
public:
    // Opens "/dev/i2c-<bus>" for the slave at `address`.
    I2CUtils(int bus, int address);
    // Opens "/dev/<device>" ("i2c-2") for the slave at `address`.
    I2CUtils(const std::string& device, int address);
    ~I2CUtils();
    I2CUtils(const I2CUtils&) = delete;
    I2CUtils& operator=(const I2CUtils&) = delete;

    // Users give up their chip when this is false after construction.
    bool isOk() const { return file != -1; }

    // Every operation answers -1 when the device is not open or the kernel
    // refuses; the caller decides what to report.
    int readDevice(uint8_t* buffer, int length);
    int writeDevice(const uint8_t* buffer, int length);
    // 0-255.
    int readByte();
    // Sends `value` as the command byte, without data.
    int writeByte(unsigned value);
    int readByteData(int reg);
    int writeByteData(int reg, unsigned value);
    // 0-65535.
    int readWordData(int reg);
    int writeWordData(int reg, unsigned value);
    // Blocks carry at most 32 bytes: longer data is cut there.
    int writeBlockData(int reg, const uint8_t* data, int length);
    int writeI2CBlockData(int reg, const uint8_t* data, int length);
    // The count read into `buffer`, at most 32.
    int readI2CBlockData(int reg, uint8_t* buffer, int length);

private:
    void open(const std::string& devicePath, int address);
    int smbusAccess(bool reading, int command, int size, void* data);
    int writeBlock(int reg, const uint8_t* data, int length, int size);

    int file = -1;
    uint32_t funcs = ~0u;
};
