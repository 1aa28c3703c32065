#pragma once
// What a simulated device in a SimulatedBoard saw: its file of fixed-size
// records read back as a list, and its companion files set up for answers
// and failures.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/SimulatedBoard.h"
#include "util/DeviceIO.h"

struct DeviceEvent {
    DeviceOperation operation;
    // The slave address selected last before this operation (0 before any).
    uint16_t address = 0;
    bool read = false;
    uint8_t command = 0;
    uint8_t size = 0;
    uint32_t speed = 0;
    uint8_t bitsPerWord = 0;
    std::vector<uint8_t> data;

    bool operator==(const DeviceEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DeviceEvent& event) {
    out << "{op " << int(event.operation) << " addr 0x" << std::hex << event.address << std::dec
        << (event.read ? " read" : " write") << " cmd 0x" << std::hex << int(event.command) << std::dec << " size "
        << int(event.size) << " speed " << event.speed << " bits " << int(event.bitsPerWord) << " data[";
    for (size_t i = 0; i < event.data.size(); i++)
        out << (i ? " " : "") << std::hex << int(event.data[i]) << std::dec;
    return out << "]}";
}

// Shorthands for the events tests expect.
inline DeviceEvent selectEvent(uint16_t address) {
    return { DeviceOperation::Select, address, false, 0, 0, 0, 0, {} };
}
inline DeviceEvent smbusEvent(uint16_t address, bool read, uint8_t command, uint8_t size,
                              std::vector<uint8_t> data = {}) {
    return { DeviceOperation::SMBus, address, read, command, size, 0, 0, std::move(data) };
}
inline DeviceEvent spiEvent(uint32_t speed, std::vector<uint8_t> data) {
    return { DeviceOperation::SPITransfer, 0, false, 0, 0, speed, 8, std::move(data) };
}

// Every record of the device at `devicePath` ("/dev/i2c-1") in order.
inline std::vector<DeviceEvent> deviceEvents(const SimulatedBoard& board, const std::string& devicePath) {
    std::vector<DeviceEvent> events;
    std::ifstream in(board.path(devicePath), std::ios::binary);
    DeviceRecord record;
    uint16_t address = 0;
    bool continuing = false;
    while (in.read(reinterpret_cast<char*>(&record), sizeof(record))) {
        auto operation = DeviceOperation(record.operation);
        if (operation == DeviceOperation::Select)
            address = record.address;
        size_t length = std::min<size_t>(record.length, DeviceRecord::DATA_SIZE);
        if (continuing) {
            events.back().data.insert(events.back().data.end(), record.data, record.data + length);
        } else {
            events.push_back({ operation, address, record.readWrite == 1, record.command, record.size, record.speed,
                               record.bitsPerWord, std::vector<uint8_t>(record.data, record.data + length) });
        }
        continuing = record.continued != 0;
    }
    return events;
}

// Makes an empty device node that can be opened.
inline void plugDevice(const SimulatedBoard& board, const std::string& devicePath) {
    board.write(devicePath, "");
}
// The bytes the device answers reads with, in order.
inline void setDeviceAnswers(const SimulatedBoard& board, const std::string& devicePath,
                             const std::vector<uint8_t>& bytes) {
    board.write(devicePath + DeviceIO::ANSWERS_SUFFIX, std::string(bytes.begin(), bytes.end()));
}
// Lets the device take transfers of up to `bytes`, as raising spidev's
// buffer size on a board does.
inline void setSPIBufferSize(const SimulatedBoard& board, size_t bytes) {
    board.write(DeviceIO::SPI_BUFFER_SIZE_PATH, std::to_string(bytes) + "\n");
}
// The next `count` operations on the device fail.
inline void failDeviceOperations(const SimulatedBoard& board, const std::string& devicePath, int count = 1) {
    board.write(devicePath + DeviceIO::FAILURES_SUFFIX, std::to_string(count));
}
