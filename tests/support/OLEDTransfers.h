#pragma once
// What an OLED panel on a simulated I2C device received: the plain writes
// after the slave was selected, and the byte streams the tests expect.

#include <cstdint>
#include <string>
#include <vector>

#include "support/DeviceRecords.h"

using Transfer = std::vector<uint8_t>;

// The data of every plain write to the device, in order.
inline std::vector<Transfer> panelWrites(const SimulatedBoard& board, const std::string& device) {
    std::vector<Transfer> writes;
    for (const DeviceEvent& event : deviceEvents(board, device))
        if (event.operation == DeviceOperation::Write)
            writes.push_back(event.data);
    return writes;
}

// Each command byte as its own transfer behind the command control byte.
inline std::vector<Transfer> commandTransfers(const std::vector<int>& commands) {
    std::vector<Transfer> transfers;
    for (int command : commands)
        transfers.push_back({ 0x00, uint8_t(command) });
    return transfers;
}

inline void append(std::vector<Transfer>& to, const std::vector<Transfer>& more) {
    to.insert(to.end(), more.begin(), more.end());
}
