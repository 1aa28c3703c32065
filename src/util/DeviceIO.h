#pragma once
// The one way the bus wrappers reach a device node: open, ioctl, read, write
// and close. On a board these are the system calls themselves. Below a test
// system root a regular file stands in for the device (ioctls fail on regular
// files), and each operation is answered and recorded by a simulated device:
//
//   <device>        every operation that reached the device, appended as one
//                   DeviceRecord (below)
//   <device>.read   bytes the device answers with, taken from the front as
//                   reads consume them; missing bytes read as 0
//   <device>.fail   while it exists, operations fail with EIO and record
//                   nothing; it holds how many (empty: one), and goes when
//                   they are used up
//
// A device that does not exist in the tree cannot be opened, as on a board.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class DeviceOperation : uint8_t {
    // I2C_SLAVE or I2C_SLAVE_FORCE: `address` is the slave address.
    Select = 1,
    // Plain read: `data` holds what the device answered.
    Read = 2,
    // Plain write: `data` holds the bytes written.
    Write = 3,
    // One SMBus transaction: `readWrite`, `command` and `size` as the kernel
    // takes them; `data` holds the bytes written, or answered for a read
    // (a word low byte first, a block without its length byte).
    SMBus = 4,
    // One SPI transfer: `data` holds the transmit buffer; `speed` and
    // `bitsPerWord` are the transfer's.
    SPITransfer = 5,
};

// One simulated operation as it lies in the device's file: a fixed-size
// record, native byte order, so a reader steps through the file by sizeof.
struct DeviceRecord {
    // spidev's default buffer size: the simulated device refuses a longer
    // transfer (EMSGSIZE), as a board's kernel does, unless the tree raises
    // the limit in SPI_BUFFER_SIZE_PATH as a board's boot options do. A
    // transfer longer than this spans several records (`continued`).
    static constexpr size_t DATA_SIZE = 4096;

    uint8_t operation;
    uint8_t readWrite;
    uint8_t command;
    uint8_t size;
    uint16_t address;
    // Bytes of `data` in use.
    uint16_t length;
    uint32_t speed;
    uint8_t bitsPerWord;
    // 1 when the next record carries the rest of this transfer.
    uint8_t continued;
    uint8_t reserved[2];
    uint8_t data[DATA_SIZE];
};
static_assert(sizeof(DeviceRecord) == 16 + DeviceRecord::DATA_SIZE, "the record layout is fixed");

namespace DeviceIO {
// Companion files of a simulated device, appended to the device's path.
inline constexpr const char* ANSWERS_SUFFIX = ".read";
inline constexpr const char* FAILURES_SUFFIX = ".fail";
// spidev's buffer size (bytes, decimal) below the system root, as the
// kernel shows its module parameter; DATA_SIZE when absent.
inline constexpr const char* SPI_BUFFER_SIZE_PATH = "/sys/module/spidev/parameters/bufsiz";

// Opens `devicePath` ("/dev/i2c-1") below the system root for reading and
// writing: the descriptor, or -1 with errno set.
int open(const std::string& devicePath);
int close(int fd);
// An ioctl whose argument points at a structure.
int ioctl(int fd, unsigned long request, void* argument);
// An ioctl whose argument is a plain value (I2C_SLAVE's address).
int ioctl(int fd, unsigned long request, unsigned long value);
ssize_t read(int fd, void* buffer, size_t length);
ssize_t write(int fd, const void* buffer, size_t length);
} // namespace DeviceIO
