#pragma once
// The control block at the start of a PRU core's data RAM, through which the
// BeagleBone outputs talk to their PRU programs: 32-bit little-endian words
// that both sides read and write without locks.

#include <chrono>
#include <cstdint>
#include <thread>

namespace PRUControl {

constexpr int FRAME_ADDRESS = 0;
constexpr int COMMAND = 1;
constexpr int STATUS = 2;

constexpr uint32_t COMMAND_NEW_FRAME = 1;
constexpr uint32_t COMMAND_EXIT = 255;
constexpr uint32_t STATUS_EXITED = 0xFFFF;

inline uint32_t read(const uint8_t* block, int word) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(block) + word, __ATOMIC_ACQUIRE);
}

// Everything written before (frames, addresses) is visible to the PRU first.
inline void write(uint8_t* block, int word, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(block) + word, value, __ATOMIC_RELEASE);
}

// The programs poll the command's low byte, so it is written byte by byte in
// increasing address order, after everything the frame needs.
inline void raiseNewFrame(uint8_t* block) {
    __atomic_thread_fence(__ATOMIC_RELEASE);
    volatile uint8_t* command = block + 4 * COMMAND;
    command[0] = COMMAND_NEW_FRAME;
    command[1] = 0;
    command[2] = 0;
    command[3] = 0;
}

inline void requestExit(uint8_t* block) {
    write(block, STATUS, 0);
    write(block, COMMAND, COMMAND_EXIT);
}

// Waits up to `attempts` milliseconds for the program to say it has exited.
inline bool waitForExit(const uint8_t* block, int attempts) {
    for (int i = 0; i < attempts; i++) {
        if (read(block, STATUS) == STATUS_EXITED)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return read(block, STATUS) == STATUS_EXITED;
}

} // namespace PRUControl
