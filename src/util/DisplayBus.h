#pragma once
// The block through which the daemon borrows the front-panel display's I2C
// bus: POSIX shared memory "nrpoled" of 1024 bytes, each field written by one
// side only and read by the other without locks.

#include <atomic>
#include <cstdint>

struct DisplayBusBlock {
    // Written by the front-panel program: the bus its display is on.
    std::atomic<int32_t> i2cBus;
    // Written by the front-panel program: non-zero while it drives the display.
    std::atomic<int32_t> displayActive;
    // Written by the daemon: 1 asks for the bus, 0 gives it back.
    std::atomic<int32_t> releaseRequest;
    int32_t reserved[253];
};
static_assert(sizeof(DisplayBusBlock) == 1024, "the block's layout is shared with another program");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the block is shared between processes");

// A mapping of the block, created zero-filled when missing; unmapped on
// destruction. The block itself is never removed.
class DisplayBusMapping {
public:
    DisplayBusMapping();
    ~DisplayBusMapping();
    DisplayBusMapping(const DisplayBusMapping&) = delete;
    DisplayBusMapping& operator=(const DisplayBusMapping&) = delete;

    // Null when the block could not be opened, sized or mapped (logged).
    DisplayBusBlock* block() const { return mapped; }

    static constexpr const char* NAME = "nrpoled";

private:
    DisplayBusBlock* mapped = nullptr;
};
