#pragma once
// The two PRU cores of the BeagleBone's AM335x as the PRU outputs see them:
// their memories mapped into the process, a DDR area both sides reach, and
// loading, starting and halting of their firmware through the uio or the
// remoteproc kernel driver.

#include <cstdint>
#include <string>

// One core's memories and CONTROL register inside the mapped PRU subsystem.
// The pointers are null while the subsystem is not mapped.
class PRUCoreInfo {
public:
    // Resets the core with its program counter at `startAddress` (bytes) and
    // lets it run; under remoteproc the kernel picks the entry point.
    void enable(uint32_t startAddress = 0);
    // Halts the core.
    void disable();

    int32_t pru_num = 0;
    uint8_t* data_ram = nullptr;
    uint32_t data_ram_phys = 0;
    uint32_t data_ram_size = 0;
    uint8_t* shared_ram = nullptr;
    uint32_t shared_ram_phys = 0;
    uint32_t shared_ram_size = 0;
    uint32_t* inst_ram = nullptr;
    uint32_t inst_ram_size = 0;
    volatile uint32_t* control = nullptr;
};

// One user's hold on a core. The first live object maps the subsystem and the
// DDR area and clears them; the last one to go unmaps them. When /dev/mem
// cannot be mapped every pointer stays null, and users must not start.
class BBBPru {
public:
    BBBPru(int pru, bool mapShared = false, bool mapOtherDataRam = false);
    ~BBBPru();
    BBBPru(const BBBPru&) = delete;
    BBBPru& operator=(const BBBPru&) = delete;

    // Halts the core, loads `firmware` and starts it; 0, or -1 after an error
    // line with the core left halted. Only a regular file (not reached
    // through a link) owned by our effective user and writable by no one
    // else is loaded.
    int run(const std::string& firmware);
    void stop();

    int32_t pru_num;
    uint8_t* data_ram = nullptr;
    uint32_t data_ram_size = 0;
    uint8_t* shared_ram = nullptr;
    uint32_t shared_ram_size = 0;
    uint8_t* other_data_ram = nullptr;
    uint32_t other_data_ram_size = 0;
    uint8_t* ddr = nullptr;
    uint32_t ddr_phy = 0;
    uint32_t ddr_size = 0;

private:
    // `firmware` opened for loading, or -1 after an error line.
    int openImage(const std::string& firmware);
    int loadImage(int fd, const std::string& firmware, uint32_t& startAddress);
    int installFirmware(int fd, const std::string& firmware);
};
