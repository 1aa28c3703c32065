#pragma once
// The OLED's I2C character device: open, select the slave, write and read
// bytes. Everything goes through DeviceIO, so a test board's simulated device
// sees each operation. Failures give -1 after a message on standard error.

#include <cstdint>
#include <string>

struct I2C_DeviceT {
    std::string path;
    int fd = 0;
    // 7-bit slave address.
    uint8_t address = 0;
};

// The one device the graphics library sends through.
extern I2C_DeviceT I2C_DEV_2;

void config_i2c_struct(const std::string& path, uint8_t address, I2C_DeviceT* device);
// Opens `path` (below the system root) and selects `address` into I2C_DEV_2.
int init_i2c_dev2(const std::string& path, uint8_t address);
int Open_device(const std::string& path, int& fd);
int Close_device(int fd);
int Set_slave_addr(int fd, uint8_t address);
// 1 when written.
int i2c_write(int fd, uint8_t value);
// 2 when written.
int i2c_write_register(int fd, uint8_t reg, uint8_t value);
// `length` when written whole in one transfer.
int i2c_multiple_writes(int fd, int length, const uint8_t* bytes);
// The read's result: 1, 0 at end of file, -1 on error.
int i2c_read(int fd, uint8_t& value);
int i2c_read_register(int fd, uint8_t reg, uint8_t& value);
int i2c_read_registers(int fd, int count, uint8_t reg, uint8_t* buffer);
