/*
 * Passes device opens, reads, writes and ioctls to the kernel, and plays the device itself when
 * the descriptor turns out to be a regular file under a test root. Every simulated call first
 * recovers the device's path from the descriptor and uses up a requested failure, if one is
 * waiting. What it accepts is then appended to the device file as fixed-size records, apart from
 * SPI settings, which leave no trace. Bytes for the caller come from the front of a companion
 * answers file. All state lives in these files, so the order of calls decides which answer or
 * failure each one gets.
 */
#include "util/DeviceIO.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common.h"
#include "util/SystemRoot.h"

namespace {

// Only a test tree holds simulated devices: on a board every node is real.
bool isSimulated(int fd) {
    // A descriptor that fstat rejects counts as real, so the kernel call that follows reports the
    // error.
    struct stat status;
    return !systemRoot().empty() && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Callers hold only a descriptor, yet the companion files are found by adding a suffix to the
// device's path.
std::string pathOf(int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// A file that cannot be opened yields no bytes, so a device without an answers file answers with
// zeros.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putFileBytes(const std::string& path, const uint8_t* bytes, size_t count) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes), count);
}

// Uses up one failure asked for in the companion file: true when this
// operation is to fail.
bool takeFailure(const std::string& device) {
    std::string failures = device + DeviceIO::FAILURES_SUFFIX;
    if (!FileExists(failures))
        return false;
    int count = DecimalInt(GetFileContents(failures));
    // A count of 3 is rewritten as 2; a count of 1 removes the file, so the next operation
    // succeeds.
    if (count <= 1) {
        unlink(failures.c_str());
    } else {
        std::string rest = std::to_string(count - 1);
        putFileBytes(failures, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    }
    return true;
}

// The next `count` answer bytes, 0 where the companion file has run out.
std::vector<uint8_t> takeAnswers(const std::string& device, size_t count) {
    std::string answersPath = device + DeviceIO::ANSWERS_SUFFIX;
    std::vector<uint8_t> answers = fileBytes(answersPath);
    size_t used = std::min(count, answers.size());
    // The rest must be saved before the vector is cut down. With 5 bytes stored and 2 wanted, 3 go
    // back to the file; with 1 stored and 2 wanted, the file is emptied and the caller gets that
    // byte and a 0.
    if (used > 0)
        putFileBytes(answersPath, answers.data() + used, answers.size() - used);
    answers.resize(used);
    answers.resize(count, 0);
    return answers;
}

int fail(int error) {
    errno = error;
    return -1;
}

// Does not check the length against the record's data area. The data may already sit in the
// record, as for SPI, and is then not copied onto itself. A partly written record counts as
// failure.
int append(int fd, DeviceRecord& record, const uint8_t* data, size_t length) {
    record.length = uint16_t(length);
    if (length > 0 && data != record.data)
        memcpy(record.data, data, length);
    return ::write(fd, &record, sizeof(record)) == ssize_t(sizeof(record)) ? 0 : -1;
}

int simulateSMBus(int fd, const std::string& device, const i2c_smbus_ioctl_data& transfer) {
    DeviceRecord record{};
    record.operation = uint8_t(DeviceOperation::SMBus);
    record.readWrite = transfer.read_write;
    record.command = transfer.command;
    record.size = uint8_t(transfer.size);
    bool reading = transfer.read_write == I2C_SMBUS_READ;
    i2c_smbus_data* data = transfer.data;
    // A quick command and a byte write carry no data and may pass none.
    bool needsData = transfer.size != I2C_SMBUS_QUICK && (reading || transfer.size != I2C_SMBUS_BYTE);
    if (needsData && !data)
        return fail(EFAULT);
    uint8_t word[2] = {};
    uint8_t* bytes = nullptr;
    size_t count = 0;
    switch (transfer.size) {
    case I2C_SMBUS_QUICK:
        break;
    case I2C_SMBUS_BYTE:
        // A byte write sends its value as the command.
        if (reading) {
            bytes = &data->byte;
            count = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        bytes = &data->byte;
        count = 1;
        break;
    case I2C_SMBUS_WORD_DATA:
        // Words travel low byte first: 0x1234 is recorded as 0x34, 0x12, and answers 0x34, 0x12
        // are put together as 0x1234 below.
        word[0] = uint8_t(data->word & 0xFF);
        word[1] = uint8_t(data->word >> 8);
        bytes = word;
        count = 2;
        break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // The first byte of the block is the length, which the caller sets for reads too; the data
        // starts after it.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return fail(EINVAL);
        bytes = &data->block[1];
        count = data->block[0];
        break;
    default:
        return fail(EINVAL);
    }
    if (reading) {
        // The record is appended after this, so for a read it holds the bytes answered. A quick
        // command has a count of 0 and copies nothing into its null pointer.
        std::vector<uint8_t> answers = takeAnswers(device, count);
        std::copy(answers.begin(), answers.end(), bytes);
        if (transfer.size == I2C_SMBUS_WORD_DATA)
            data->word = uint16_t(word[0] | word[1] << 8);
    }
    return append(fd, record, bytes, count);
}

// The largest transfer the simulated spidev takes, as its module parameter says.
size_t spiBufferSize() {
    std::string path = systemPath(DeviceIO::SPI_BUFFER_SIZE_PATH);
    if (!FileExists(path))
        return DeviceRecord::DATA_SIZE;
    int size = DecimalInt(GetFileContents(path));
    return size > 0 ? size_t(size) : DeviceRecord::DATA_SIZE;
}

int simulateSPI(int fd, const std::string& device, unsigned long request, uintptr_t argument) {
    auto* transfers = reinterpret_cast<spi_ioc_transfer*>(argument);
    // The number of transfers is encoded in the request's size field: two transfers make it twice
    // the structure's size.
    size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    int total = 0;
    size_t limit = spiBufferSize();
    // Checking all lengths before the first record keeps an oversized later transfer from leaving
    // half a message in the file.
    for (size_t i = 0; i < count; i++) {
        if (transfers[i].len > limit)
            return fail(EMSGSIZE);
    }
    for (size_t i = 0; i < count; i++) {
        const spi_ioc_transfer& transfer = transfers[i];
        const auto* sent = reinterpret_cast<const uint8_t*>(uintptr_t(transfer.tx_buf));
        size_t done = 0;
        // Runs at least once, so an empty transfer still leaves a record. A transfer one byte
        // longer than two data areas makes three records, the first two marked as continued.
        do {
            DeviceRecord record{};
            record.operation = uint8_t(DeviceOperation::SPITransfer);
            record.speed = transfer.speed_hz;
            record.bitsPerWord = transfer.bits_per_word;
            size_t part = std::min<size_t>(transfer.len - done, DeviceRecord::DATA_SIZE);
            record.continued = done + part < transfer.len;
            // Without a send buffer the record keeps its zeros.
            if (sent)
                std::copy(sent + done, sent + done + part, record.data);
            if (append(fd, record, record.data, part) < 0)
                return -1;
            done += part;
        } while (done < transfer.len);
        if (transfer.rx_buf) {
            std::vector<uint8_t> answers = takeAnswers(device, transfer.len);
            std::copy(answers.begin(), answers.end(), reinterpret_cast<uint8_t*>(uintptr_t(transfer.rx_buf)));
        }
        total += int(transfer.len);
    }
    return total;
}

// The size field varies with the number of transfers, so no single case label could match these
// requests.
bool isSPIMessage(unsigned long request) {
    return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE &&
           _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0;
}

int simulateIoctl(int fd, unsigned long request, uintptr_t argument) {
    std::string device = pathOf(fd);
    // Comes before the request is examined, so even a setting or an unsupported request uses up a
    // failure.
    if (takeFailure(device))
        return fail(EIO);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        // Only 7-bit addresses pass. Later records do not repeat the address; it follows from the
        // last Select record before them.
        if (argument > 0x7F)
            return fail(EINVAL);
        DeviceRecord record{};
        record.operation = uint8_t(DeviceOperation::Select);
        record.address = uint16_t(argument);
        return append(fd, record, nullptr, 0);
    }
    case I2C_SMBUS:
        return simulateSMBus(fd, device, *reinterpret_cast<i2c_smbus_ioctl_data*>(argument));
    // Accepted without a record; SPI records take speed and word size from each transfer's own
    // fields.
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_BITS_PER_WORD:
    case SPI_IOC_WR_MAX_SPEED_HZ:
        return 0;
    default:
        if (isSPIMessage(request))
            return simulateSPI(fd, device, request, argument);
        // Among others I2C_FUNCS: the caller then assumes every function.
        return fail(ENOTTY);
    }
}

} // namespace

namespace DeviceIO {

int open(const std::string& devicePath) {
    // Nothing is created here, so a simulated device's file must already exist.
    int fd = ::open(systemPath(devicePath).c_str(), O_RDWR | O_CLOEXEC);
    // Records go to the end of a simulated device's file, whatever a plain
    // read did to the position.
    if (fd >= 0 && isSimulated(fd))
        fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

int close(int fd) {
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* argument) {
    if (isSimulated(fd))
        return simulateIoctl(fd, request, reinterpret_cast<uintptr_t>(argument));
    return ::ioctl(fd, request, argument);
}

int ioctl(int fd, unsigned long request, unsigned long value) {
    if (isSimulated(fd))
        return simulateIoctl(fd, request, value);
    return ::ioctl(fd, request, value);
}

ssize_t read(int fd, void* buffer, size_t length) {
    if (!isSimulated(fd))
        return ::read(fd, buffer, length);
    std::string device = pathOf(fd);
    if (takeFailure(device))
        return fail(EIO);
    if (length > DeviceRecord::DATA_SIZE)
        return fail(EMSGSIZE);
    // A simulated read is never short: missing answers are filled with zeros and the full length
    // is returned.
    std::vector<uint8_t> answers = takeAnswers(device, length);
    std::copy(answers.begin(), answers.end(), static_cast<uint8_t*>(buffer));
    DeviceRecord record{};
    record.operation = uint8_t(DeviceOperation::Read);
    return append(fd, record, answers.data(), length) < 0 ? -1 : ssize_t(length);
}

ssize_t write(int fd, const void* buffer, size_t length) {
    if (!isSimulated(fd))
        return ::write(fd, buffer, length);
    if (takeFailure(pathOf(fd)))
        return fail(EIO);
    if (length > DeviceRecord::DATA_SIZE)
        return fail(EMSGSIZE);
    DeviceRecord record{};
    record.operation = uint8_t(DeviceOperation::Write);
    return append(fd, record, static_cast<const uint8_t*>(buffer), length) < 0 ? -1 : ssize_t(length);
}

} // namespace DeviceIO
