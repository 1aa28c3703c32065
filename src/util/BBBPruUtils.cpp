// The PRU subsystem mapped from /dev/mem, shared by every BBBPru of the
// process, and firmware loading for the uio and the remoteproc drivers.

#include "util/BBBPruUtils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common.h"
#include "log.h"
#include "util/BBBUtils.h"
#include "util/SystemRoot.h"

namespace {

// Maps the PRU subsystem and a DDR area from physical memory, hands out pointers into them, and
// gets firmware into a core and running. The mappings, the two core records and the driver choice
// are file-level state shared by all BBBPru objects, with a use count deciding when they are set
// up and torn down. The driver found while mapping steers everything later. With uio the image is
// copied into the instruction RAM and the core is started through its control register; with
// remoteproc the image is installed as a file and the kernel is told to start it. Running firmware
// needs a successful mapping first.
constexpr off_t PRUSS_PHYS = 0x4A300000;
constexpr size_t PRUSS_SIZE = 0x40000;
// Byte offsets from the start of the subsystem, indexed by core number like the other two-element
// tables here. Core 1's data RAM therefore lies at physical 0x4A302000.
constexpr uint32_t DATA_RAM_OFFSET[2] = { 0x00000, 0x02000 };
constexpr uint32_t DATA_RAM_SIZE = 8192;
constexpr uint32_t SHARED_RAM_OFFSET = 0x10000;
constexpr uint32_t SHARED_RAM_SIZE = 0x3000;
constexpr uint32_t CONTROL_OFFSET[2] = { 0x22000, 0x24000 };
constexpr uint32_t INST_RAM_OFFSET[2] = { 0x34000, 0x38000 };
constexpr uint32_t INST_RAM_SIZE = 8192;

// Where remoteproc firmware expects its DDR area (the uio driver says where its own is).
constexpr uint32_t RPROC_DDR_PHYS = 0x8F000000;
constexpr uint32_t RPROC_DDR_SIZE = 0x400000;

// CONTROL: enable bit 1, soft reset bit 0 (active low), program counter in words from bit 16.
constexpr uint32_t CONTROL_HALT = 1;
// Written without bit 0, so the same write that enables the core also resets it, and it picks up
// the new program counter. CONTROL_HALT keeps bit 0 set and thus stops the core without a reset.
constexpr uint32_t CONTROL_ENABLE = 2;

// Fills the instruction RAM below a segment, as the PRU tool chain's loader does.
constexpr uint32_t INST_RAM_FILLER = 0x240001E2;

// How long remoteproc may take to show a core after its module loads.
constexpr auto RPROC_STATE_WAIT = std::chrono::seconds(20);

// Counts the live BBBPru objects with a valid core number, including those made after a failed
// mapping. It takes no lock, so objects must not be created or destroyed by several threads at
// once.
int prussUseCount = 0;
uint8_t* base_memory_location = nullptr;
// Decided anew by findDdrArea each time the subsystem is mapped; enable, disable and run follow
// it.
bool hasUIO = true;
uint8_t* ddr_mem_loc = nullptr;
uint32_t ddr_phy_mem_loc = 0;
uint32_t ddr_filelen = 0;
// Indexed by core number and filled only when both mappings succeeded; null pointers in it mean
// "not mapped".
PRUCoreInfo prus[2];

std::string remoteprocState(int pru) {
    return systemPath("/sys/class/remoteproc/remoteproc" + std::to_string(pru) + "/state");
}

// A hexadecimal number of a uio map file, held to 32 bits.
bool readHexFile(const std::string& path, uint32_t& value) {
    std::string text = GetFileContents(path);
    TrimWhiteSpace(text);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long number = strtoull(text.c_str(), &end, 16);
    // Refuses an empty text, trailing characters, overflow and anything above 32 bits. Base 16
    // takes an optional 0x: "0x9E000000" gives 2650800128, while "0x100000000" is refused.
    if (end == text.c_str() || *end != '\0' || errno != 0 || number > UINT32_MAX) {
        LogErr(LOG_CHANNELOUT, "PRU: %s holds no 32-bit hexadecimal number: \"%s\"\n", path.c_str(),
               ShortForLog(text, 40).c_str());
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Decides the driver and finds the DDR area the firmware shares with us.
bool findDdrArea(uint32_t& phys, uint32_t& size) {
    std::string uioAddr = systemPath("/sys/class/uio/uio0/maps/map1/addr");
    // The presence of the uio map file alone selects the driver; without it remoteproc is assumed.
    hasUIO = FileExists(uioAddr);
    if (hasUIO) {
        if (!readHexFile(uioAddr, phys) || !readHexFile(systemPath("/sys/class/uio/uio0/maps/map1/size"), size))
            return false;
        // The sum is made in 64 bits so that it cannot wrap. An area of 0x400000 bytes at
        // 0xFFC00000 ends exactly at 4 GiB and passes; one byte more does not.
        if (size == 0 || uint64_t(phys) + size > (uint64_t(1) << 32)) {
            LogErr(LOG_CHANNELOUT, "PRU: uio DDR area of %u bytes at 0x%X does not fit the address space\n", size,
                   phys);
            return false;
        }
        return true;
    }
    // The module is loaded only when the first core has no state file yet. Nothing waits for it
    // here; enable does that before it starts a core.
    if (!FileExists(remoteprocState(0)))
        runProgram({ "modprobe", "pru_rproc" });
    phys = RPROC_DDR_PHYS;
    size = RPROC_DDR_SIZE;
    return true;
}

// Needs base_memory_location to be set. Data RAM, instruction RAM and control register differ per
// core, but both records point to the same shared RAM.
void fillCore(PRUCoreInfo& core, int pru) {
    core.pru_num = pru;
    core.data_ram = base_memory_location + DATA_RAM_OFFSET[pru];
    core.data_ram_phys = PRUSS_PHYS + DATA_RAM_OFFSET[pru];
    core.data_ram_size = DATA_RAM_SIZE;
    core.shared_ram = base_memory_location + SHARED_RAM_OFFSET;
    core.shared_ram_phys = PRUSS_PHYS + SHARED_RAM_OFFSET;
    core.shared_ram_size = SHARED_RAM_SIZE;
    core.inst_ram = reinterpret_cast<uint32_t*>(base_memory_location + INST_RAM_OFFSET[pru]);
    core.inst_ram_size = INST_RAM_SIZE;
    core.control = reinterpret_cast<volatile uint32_t*>(base_memory_location + CONTROL_OFFSET[pru]);
}

// Maps the subsystem and the DDR area and clears them; on any failure one
// error line, nothing stays mapped and every core keeps null pointers.
void mapSubsystem() {
    std::string memPath = systemPath("/dev/mem");
    // O_SYNC on /dev/mem asks for an uncached mapping, so that data written here reaches the PRU
    // instead of staying in the processor's cache.
    int fd = open(memPath.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        LogErr(LOG_CHANNELOUT, "PRU: cannot open %s: %s\n", memPath.c_str(), strerror(errno));
        return;
    }
    void* window = mmap(nullptr, PRUSS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PRUSS_PHYS);
    if (window == MAP_FAILED) {
        LogErr(LOG_CHANNELOUT, "PRU: cannot map the PRU subsystem from %s: %s\n", memPath.c_str(), strerror(errno));
        close(fd);
        return;
    }
    uint32_t phys = 0;
    uint32_t size = 0;
    // Keeps this value when no DDR area was found, so a single test below handles that and a
    // failed mmap.
    void* ddr = MAP_FAILED;
    if (findDdrArea(phys, size)) {
        ddr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys);
        if (ddr == MAP_FAILED)
            LogErr(LOG_CHANNELOUT, "PRU: cannot map the DDR area of %u bytes at 0x%X from %s: %s\n", size, phys,
                   memPath.c_str(), strerror(errno));
    }
    close(fd);
    // The window is of no use without the DDR area, so it is given back and the file-level state
    // stays untouched.
    if (ddr == MAP_FAILED) {
        munmap(window, PRUSS_SIZE);
        return;
    }
    // Published only now that both mappings exist, so no object sees one without the other.
    // fillCore computes its pointers from this address and must come after it.
    base_memory_location = static_cast<uint8_t*>(window);
    ddr_mem_loc = static_cast<uint8_t*>(ddr);
    ddr_phy_mem_loc = phys;
    ddr_filelen = size;
    for (int pru = 0; pru < 2; pru++) {
        fillCore(prus[pru], pru);
        memset(prus[pru].data_ram, 0, DATA_RAM_SIZE);
    }
    // Cleared once through core 0, since core 1's pointer leads to the same memory.
    memset(prus[0].shared_ram, 0, SHARED_RAM_SIZE);
    memset(ddr_mem_loc, 0, ddr_filelen);
}

// Also runs after a mapping that failed, hence the null tests. Resetting all of the state lets the
// next BBBPru map again from the start.
void unmapSubsystem() {
    if (ddr_mem_loc)
        munmap(ddr_mem_loc, ddr_filelen);
    if (base_memory_location)
        munmap(base_memory_location, PRUSS_SIZE);
    ddr_mem_loc = nullptr;
    ddr_phy_mem_loc = 0;
    ddr_filelen = 0;
    base_memory_location = nullptr;
    prus[0] = PRUCoreInfo();
    prus[1] = PRUCoreInfo();
}

// Copies the bytes because a position in the image need not be aligned for a direct read. The
// value is taken in the host's byte order.
uint32_t word32(const uint8_t* bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

uint16_t word16(const uint8_t* bytes) {
    uint16_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// The fields of a 32-bit ELF program header that loading uses.
struct Segment {
    uint32_t type, offset, vaddr, memsz, flags;
};
constexpr uint32_t ELF32_HEADER_SIZE = 0x34;
constexpr uint32_t ELF32_PHDR_SIZE = 32;
constexpr uint32_t PT_LOAD_TYPE = 1;
constexpr uint32_t PF_X_FLAG = 1;

// The fields lie at bytes 0, 4, 8, 20 and 24 of the header; the physical address and the file size
// between them are skipped. The caller has made sure that all 32 bytes are inside the image.
Segment segmentAt(const uint8_t* header) {
    return { word32(header), word32(header + 4), word32(header + 8), word32(header + 20), word32(header + 24) };
}

// Copies the executable segments of a 32-bit ELF image into the instruction
// RAM; -1 (nothing written) when a header or segment lies outside the file
// or a segment outside the instruction RAM.
int loadElf32(const std::string& firmware, const uint8_t* image, size_t size, PRUCoreInfo& core,
              uint32_t& startAddress) {
    if (size < ELF32_HEADER_SIZE) {
        LogErr(LOG_CHANNELOUT, "PRU firmware %s: ELF header cut short (%zu bytes)\n", firmware.c_str(), size);
        return -1;
    }
    uint32_t tableOffset = word32(image + 0x1C);
    uint32_t count = word16(image + 0x2C);
    // Worked out in 64 bits, as an offset near 4 GiB would otherwise wrap and pass. Two headers at
    // offset 52 end at 52 + 64 = 116, so the file needs at least 116 bytes.
    if (uint64_t(tableOffset) + uint64_t(count) * ELF32_PHDR_SIZE > size) {
        LogErr(LOG_CHANNELOUT, "PRU firmware %s: %u program headers at %u lie beyond its %zu bytes\n",
               firmware.c_str(), count, tableOffset, size);
        return -1;
    }
    const uint8_t* table = image + tableOffset;
    // This pass only checks. Writing waits for the second one, so a bad last segment is found
    // before a good first one has changed the instruction RAM.
    for (uint32_t i = 0; i < count; i++) {
        Segment segment = segmentAt(table + i * ELF32_PHDR_SIZE);
        if (segment.type != PT_LOAD_TYPE || !(segment.flags & PF_X_FLAG))
            continue;
        // Both sums are 64-bit for the same reason. A segment of 0x200 bytes at address 0x1F00
        // would end at 0x2100, beyond the 0x2000 bytes of instruction RAM, and is refused.
        if (uint64_t(segment.offset) + segment.memsz > size ||
            uint64_t(segment.vaddr) + segment.memsz > core.inst_ram_size) {
            LogErr(LOG_CHANNELOUT,
                   "PRU firmware %s: segment of %u bytes from file offset %u to address 0x%X does not fit the "
                   "file (%zu bytes) or the instruction RAM (%u bytes)\n",
                   firmware.c_str(), segment.memsz, segment.offset, segment.vaddr, size, core.inst_ram_size);
            return -1;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        Segment segment = segmentAt(table + i * ELF32_PHDR_SIZE);
        if (segment.type != PT_LOAD_TYPE || !(segment.flags & PF_X_FLAG))
            continue;
        // Addresses are in bytes but the RAM is filled in 32-bit words: for a segment at 0x10 the
        // words 0 to 3 get the filler.
        for (uint32_t word = 0; word < segment.vaddr / 4; word++)
            core.inst_ram[word] = INST_RAM_FILLER;
        memcpy(reinterpret_cast<uint8_t*>(core.inst_ram) + segment.vaddr, image + segment.offset, segment.memsz);
        // The core starts at the segment's own address; the entry point in the ELF header is not
        // read.
        startAddress = segment.vaddr;
    }
    return 0;
}

int loadMappedImage(const std::string& firmware, const uint8_t* image, size_t size, PRUCoreInfo& core,
                    uint32_t& startAddress) {
    // Set before the kind of image is known: a raw image is copied to the start of the instruction
    // RAM and begins at address 0.
    startAddress = 0;
    if (size >= 4 && memcmp(image, "\x7F" "ELF", 4) == 0) {
        LogDebug(LOG_CHANNELOUT, "Elf: %s\n", firmware.c_str());
        if (size > 4 && image[4] == 1)
            return loadElf32(firmware, image, size, core, startAddress);
        printf("FIXME for 64bit\n");
        fflush(stdout);
        return 0;
    }
    LogDebug(LOG_CHANNELOUT, "Raw bin: %s\n", firmware.c_str());
    if (size < core.inst_ram_size)
        memcpy(core.inst_ram, image, size);
    return 0;
}

} // namespace

void PRUCoreInfo::enable(uint32_t startAddress) {
    if (hasUIO) {
        // The register counts in words: start address 0x40 is word 16, which gives 0x00100002 with
        // the enable bit.
        if (control)
            *control = ((startAddress / 4) << 16) | CONTROL_ENABLE;
        return;
    }
    std::string state = remoteprocState(pru_num);
    auto deadline = std::chrono::steady_clock::now() + RPROC_STATE_WAIT;
    // The state file may appear some time after modprobe, so it is polled every millisecond. After
    // the deadline the write is still tried, and its failure gives the warning.
    while (!FileExists(state) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!WriteKernelFile(state, "start"))
        LogWarn(LOG_CHANNELOUT, "BBBPru::Pru::enable() - could not start PRU core %d\n", pru_num);
}

void PRUCoreInfo::disable() {
    if (!hasUIO) {
        std::string state = remoteprocState(pru_num);
        // Does not wait as enable does: without a state file the kernel has shown no core that
        // could be stopped.
        if (FileExists(state))
            WriteKernelFile(state, "stop");
    }
    // Done under both drivers, after the kernel's own stop in the remoteproc case. The pointer is
    // null while the subsystem is not mapped.
    if (control)
        *control = CONTROL_HALT;
}

BBBPru::BBBPru(int pru, bool mapShared, bool mapOtherDataRam) : pru_num(pru) {
    // Leaves before the object is counted. The destructor makes the same test, which keeps the
    // count balanced.
    if (pru != 0 && pru != 1) {
        LogErr(LOG_CHANNELOUT, "There is no PRU core %d\n", pru);
        return;
    }
    if (prussUseCount == 0)
        mapSubsystem();
    // Counted even when mapping failed. While that object lives, later ones find the count above 0
    // and do not try again.
    prussUseCount++;
    const PRUCoreInfo& core = prus[pru];
    const PRUCoreInfo& other = prus[1 - pru];
    ddr = ddr_mem_loc;
    ddr_phy = ddr_phy_mem_loc;
    ddr_size = ddr_filelen;
    // Null here means that the mapping failed, and the remaining pointers keep their null
    // defaults.
    if (!core.data_ram)
        return;
    data_ram = core.data_ram;
    data_ram_size = core.data_ram_size;
    // The flags decide only which pointers this object shows; the whole subsystem is mapped either
    // way.
    if (mapShared) {
        shared_ram = core.shared_ram;
        shared_ram_size = core.shared_ram_size;
    }
    if (mapOtherDataRam) {
        other_data_ram = other.data_ram;
        other_data_ram_size = other.data_ram_size;
    }
}

BBBPru::~BBBPru() {
    if (pru_num != 0 && pru_num != 1)
        return;
    if (--prussUseCount == 0)
        unmapSubsystem();
}

int BBBPru::run(const std::string& firmware) {
    LogDebug(LOG_CHANNELOUT, "BBBPru::run(%s)\n", firmware.c_str());
    // Also catches an object made with a wrong core number, whose data_ram was never set, before
    // pru_num indexes the core table.
    if (!data_ram) {
        LogErr(LOG_CHANNELOUT, "PRU core %d cannot run %s: the PRU subsystem is not mapped\n", pru_num,
               firmware.c_str());
        return -1;
    }
    PRUCoreInfo& core = prus[pru_num];
    uint32_t startAddress = 0;
    if (!hasUIO)
        LogDebug(LOG_CHANNELOUT, "Using remoteproc: %s\n", firmware.c_str());
    // Halted before anything else so that the instruction RAM is not rewritten under a running
    // core. An image that is refused or fails to load therefore leaves the core stopped.
    core.disable();
    int fd = openImage(firmware);
    if (fd < 0)
        return -1;
    // Either way reads through the descriptor that openImage checked. Under remoteproc
    // startAddress stays 0 and is not used.
    int result = hasUIO ? loadImage(fd, firmware, startAddress) : installFirmware(fd, firmware);
    close(fd);
    if (result != 0)
        return -1;
    core.enable(startAddress);
    return 0;
}

void BBBPru::stop() {
    if (data_ram)
        prus[pru_num].disable();
}

int BBBPru::openImage(const std::string& firmware) {
    // The image reaches all memory once it runs, so it is read through one
    // descriptor that no link led to, and only when no one but us could
    // have written it.
    int fd = open(firmware.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LogErr(LOG_CHANNELOUT, "Cannot open PRU firmware %s: %s\n", firmware.c_str(), strerror(errno));
        return -1;
    }
    struct stat info;
    const char* refusal = nullptr;
    // The tests look at the open descriptor, so they hold for the very file that is loaded even if
    // the path is replaced meanwhile. An empty file is refused here because mmap rejects a length
    // of 0.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        refusal = "is no regular file with contents";
    else if (info.st_uid != geteuid())
        refusal = "is not owned by this program's user";
    else if (info.st_mode & (S_IWGRP | S_IWOTH))
        refusal = "is writable by other users";
    if (refusal) {
        LogErr(LOG_CHANNELOUT, "PRU firmware %s %s\n", firmware.c_str(), refusal);
        close(fd);
        return -1;
    }
    return fd;
}

// Maps the image privately and read-only for the time of the copy. It can be unmapped whatever the
// result, as the core runs from its instruction RAM.
int BBBPru::loadImage(int fd, const std::string& firmware, uint32_t& startAddress) {
    struct stat info;
    if (fstat(fd, &info) != 0)
        return -1;
    size_t size = info.st_size;
    void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (image == MAP_FAILED) {
        LogErr(LOG_CHANNELOUT, "Cannot map PRU firmware %s: %s\n", firmware.c_str(), strerror(errno));
        return -1;
    }
    int result = loadMappedImage(firmware, static_cast<const uint8_t*>(image), size, prus[pru_num], startAddress);
    munmap(image, size);
    return result;
}

int BBBPru::installFirmware(int fd, const std::string& firmware) {
    // Each core has its own file name, for instance am335x-pru0-fw for core 0, so installing
    // firmware for one does not replace the other's.
    std::string target = systemPath("/lib/firmware/am335x-pru" + std::to_string(pru_num) + "-fw");
    std::string image;
    // Reads through a duplicate of the checked descriptor and does not open the path a second
    // time; run still closes its own.
    int copy = dup(fd);
    if (copy < 0 || !ReadOpenFileContents(copy, firmware, image))
        return -1;
    if (!PutFileContents(target, image)) {
        LogErr(LOG_CHANNELOUT, "Cannot install PRU firmware %s as %s: %s\n", firmware.c_str(), target.c_str(),
               strerror(errno));
        return -1;
    }
    return 0;
}
