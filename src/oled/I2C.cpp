// The OLED's I2C device through DeviceIO.

#include "oled/I2C.h"

#include <linux/i2c-dev.h>

#include <cstdio>

#include "util/DeviceIO.h"

// Moves bytes to and from an I2C device through DeviceIO and reports byte counts, or -1 on
// failure. init_i2c_dev2 must come first: it fills this shared record, opens the device and ties
// the address to the descriptor that callers then pass to the read and write functions.
I2C_DeviceT I2C_DEV_2;

void config_i2c_struct(const std::string& path, uint8_t address, I2C_DeviceT* device) {
    device->path = path;
    device->address = address;
    device->fd = 0;
}

int init_i2c_dev2(const std::string& path, uint8_t address) {
    config_i2c_struct(path, address, &I2C_DEV_2);
    if (Open_device(I2C_DEV_2.path, I2C_DEV_2.fd) == -1) {
        std::perror("I2C: Failed to open device |");
        return -1;
    }
    if (Set_slave_addr(I2C_DEV_2.fd, I2C_DEV_2.address) == -1) {
        std::perror("I2C: Failed to connect to slave device |");
        return -1;
    }
    return 0;
}

int Open_device(const std::string& path, int& fd) {
    fd = DeviceIO::open(path);
    return fd < 0 ? -1 : 0;
}

int Close_device(int fd) {
    return DeviceIO::close(fd) == 0 ? 0 : -1;
}

// The address sticks to the descriptor, so later reads and writes carry only data.
int Set_slave_addr(int fd, uint8_t address) {
    return DeviceIO::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0 ? -1 : 0;
}

int i2c_write(int fd, uint8_t value) {
    return DeviceIO::write(fd, &value, 1) == 1 ? 1 : -1;
}

int i2c_write_register(int fd, uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = { reg, value };
    return DeviceIO::write(fd, bytes, 2) == 2 ? 2 : -1;
}

int i2c_multiple_writes(int fd, int length, const uint8_t* bytes) {
    // Checked before the cast, which would turn -1 into a huge size.
    if (length < 0)
        return -1;
    // A partial write counts as a failure, not as a shorter length.
    return DeviceIO::write(fd, bytes, size_t(length)) == length ? length : -1;
}

namespace {
// The outcome of a read, with its message when it brought nothing.
int reportRead(ssize_t result) {
    if (result < 0)
        std::perror("I2C: Failed to read |");
    else if (result == 0)
        std::perror("I2C: End of FILE |");
    return result < 0 ? -1 : int(result);
}

// Selects the register; the read that follows then starts there.
bool writeRegisterNumber(int fd, uint8_t reg) {
    if (i2c_write(fd, reg) == 1)
        return true;
    std::perror("I2C: Failed to write |");
    return false;
}
} // namespace

int i2c_read(int fd, uint8_t& value) {
    return reportRead(DeviceIO::read(fd, &value, 1));
}

int i2c_read_register(int fd, uint8_t reg, uint8_t& value) {
    if (!writeRegisterNumber(fd, reg))
        return -1;
    return i2c_read(fd, value);
}

int i2c_read_registers(int fd, int count, uint8_t reg, uint8_t* buffer) {
    if (count < 0 || !writeRegisterNumber(fd, reg))
        return -1;
    // May return fewer bytes than asked for, so callers should compare the result with count.
    return reportRead(DeviceIO::read(fd, buffer, size_t(count)));
}
