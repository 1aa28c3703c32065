// The daemon's side of the display bus hand-over.

#include "util/DisplayBus.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "util/GPIOUtils.h"

DisplayBusMapping::DisplayBusMapping() {
    // Permission bits 0 as the front-panel program creates it: both run as
    // the same user, who may open it anyway.
    int fd = shm_open(NAME, O_RDWR | O_CREAT, 0);
    if (fd < 0) {
        LogErr(LOG_GPIO, "Could not open the display bus block: %s\n", strerror(errno));
        return;
    }
    if (ftruncate(fd, sizeof(DisplayBusBlock)) != 0) {
        LogErr(LOG_GPIO, "Could not size the display bus block: %s\n", strerror(errno));
        close(fd);
        return;
    }
    void* memory = mmap(nullptr, sizeof(DisplayBusBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        LogErr(LOG_GPIO, "Could not map the display bus block: %s\n", strerror(errno));
        return;
    }
    mapped = static_cast<DisplayBusBlock*>(memory);
}

DisplayBusMapping::~DisplayBusMapping() {
    if (mapped)
        munmap(mapped, sizeof(DisplayBusBlock));
}

// Sleeps `ms` milliseconds, the whole time also when signals arrive.
static void sleepMilliseconds(long ms) {
    timespec left = { 0, ms * 1000000 };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void PinCapabilities::enableOledScreen(int i2cBus, bool enable) {
    // A block that cannot be had means no front-panel program can be using
    // the bus either: the pin change goes ahead.
    DisplayBusMapping mapping;
    DisplayBusBlock* block = mapping.block();
    if (!block || block->i2cBus.load() != i2cBus)
        return;
    printf("Signal to nrpoled to enable/disable I2C:   Bus: %d   Enable: %d\n", i2cBus, enable ? 1 : 0);
    if (enable) {
        block->releaseRequest.store(0);
        return;
    }
    bool active = block->displayActive.load() != 0;
    block->releaseRequest.store(1);
    // The front panel answers within one turn of its loop; past 1.5 s it is
    // taken to be gone and the pin changes anyway.
    for (int sleeps = 0; active && sleeps < 150; sleeps++) {
        sleepMilliseconds(10);
        active = block->displayActive.load() != 0;
    }
}
