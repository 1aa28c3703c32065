// Tests of the PRU cores on a simulated board: firmware images loaded into
// the instruction RAM of the mapped subsystem in /dev/mem, CONTROL values,
// images refused whole, remoteproc's firmware and state files, and the
// shared mapping's use counting.

#include "util/BBBPruUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/SimulatedBoard.h"
#include "support/StubProgram.h"
#include "support/TestFiles.h"

namespace {

// Physical addresses, which the simulated /dev/mem takes as they are. The array pairs are indexed
// by core number. The shared RAM lies 0x10000 bytes above core 0's data RAM, a distance that the
// test of the mapping relies on.
constexpr off_t DATA_RAM[2] = { 0x4A300000, 0x4A302000 };
constexpr off_t SHARED_RAM = 0x4A310000;
constexpr off_t CONTROL[2] = { 0x4A322000, 0x4A324000 };
constexpr off_t INST_RAM[2] = { 0x4A334000, 0x4A338000 };
// What CONTROL must read after a refused image, after a remoteproc start and after a remoteproc
// install.
constexpr uint32_t HALTED = 1;
// Expected in each instruction word below a loaded segment's address.
constexpr uint32_t FILLER = 0x240001E2;
// Must match the address text that useUio() writes, since tests reach the DDR area both through
// this constant and through the mapped pointer.
constexpr off_t DDR = 0x8F000000;

// One program header of a test image; offset and size default to where and
// how long the words are placed in the file.
struct Segment {
    // A byte address in instruction RAM, so 0x100 is instruction word 64.
    uint32_t vaddr;
    std::vector<uint32_t> words;
    // ELF flag bits: 4 read, 2 write, 1 execute. 5 makes a code segment, while 6 is readable and
    // writable data.
    uint32_t flags = 5;  // readable and executable
    uint32_t type = 1;   // loadable
    // 64 bits wide so that -1 can mean "default" while 32-bit values such as 0xFFFFFFF0 remain
    // usable as deliberate bad offsets.
    int64_t offset = -1;
    // Overrides only the size in memory; the size in the file is always that of the words. A
    // larger value makes the segment claim bytes that the file does not hold.
    int64_t memsz = -1;
};

// The string must already hold at + 4 bytes, because nothing here grows it. The bytes go in host
// order, which gives a little-endian file on a little-endian host.
void put32(std::string& image, size_t at, uint32_t value) {
    memcpy(&image[at], &value, 4);
}

// A 32-bit little-endian ELF file: header, program header table, then each
// segment's words. `headerCount` overrides the table's count.
std::string elfImage(const std::vector<Segment>& segments, int headerCount = -1) {
    // 52 bytes of ELF header and 32 for each program header, all zero at first. The entry point
    // field is never filled in, so a core that starts at a segment's address did not get it from
    // there.
    std::string image(52 + 32 * segments.size(), '\0');
    // The literal is split because "\x7FE" would be read as one longer hex escape. The three bytes
    // after the magic say 32-bit class, little-endian and version 1.
    memcpy(&image[0], "\x7F" "ELF\x01\x01\x01", 7);
    // Offset of the program header table, directly behind the ELF header.
    put32(image, 0x1C, 52);
    // A count above the real one makes the table run past the file: one segment of one word gives
    // 52 + 32 + 4 = 88 bytes, while three headers would need 52 + 96 = 148.
    uint16_t count = headerCount < 0 ? segments.size() : headerCount;
    memcpy(&image[0x2C], &count, 2);
    for (size_t i = 0; i < segments.size(); i++) {
        const Segment& segment = segments[i];
        size_t header = 52 + 32 * i;
        size_t bytes = segment.words.size() * 4;
        put32(image, header, segment.type);
        // The image grows by each segment's words at the end of the loop, so its present size is
        // where this segment's words will land. With two one-word segments the offsets are 116 and
        // 120.
        put32(image, header + 4, segment.offset < 0 ? image.size() : segment.offset);
        put32(image, header + 8, segment.vaddr);
        put32(image, header + 16, bytes);
        put32(image, header + 20, segment.memsz < 0 ? bytes : segment.memsz);
        put32(image, header + 24, segment.flags);
        image.append(reinterpret_cast<const char*>(segment.words.data()), bytes);
    }
    return image;
}

class BBBPruTest : public LoggedTest {
protected:
    // The base class is set up first. A fatal failure here makes googletest skip the test body, so
    // no test runs without its simulated memory.
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(board.makeMemory()) << "cannot make a simulated /dev/mem";
    }

    // The uio driver with a DDR area of `size` bytes.
    void useUio(uint32_t size = 0x10000) const {
        // The uio driver is present for a test only through these two files, so they must be
        // written before a BBBPru is constructed.
        board.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
        char text[16];
        snprintf(text, sizeof(text), "0x%x\n", size);
        board.write("/sys/class/uio/uio0/maps/map1/size", text);
    }
    // Gives both cores a state file, so that a test can also check that the other core's file is
    // left alone.
    void useRemoteproc() const {
        for (int core : { 0, 1 })
            board.write(stateFile(core), "offline");
        board.makeDirectory("/lib/firmware");
    }
    static std::string stateFile(int core) {
        return "/sys/class/remoteproc/remoteproc" + std::to_string(core) + "/state";
    }
    // Each call overwrites the same file, so an earlier path then names the new contents. Mode and
    // owner of an existing file survive the rewrite. The temporary stream is closed at the end of
    // its statement, before the path is returned.
    std::string firmware(const std::string& contents) const {
        std::string path = Path("firmware.bin");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        return path;
    }
    uint32_t instruction(int core, int word) const { return board.memoryWord(INST_RAM[core] + 4 * word); }

    // Paths given to the board are those of the real system; board.path() turns them into the ones
    // used on disk.
    SimulatedBoard board;
    // Stands in for the module loader, so that no test loads a module on the machine.
    StubProgram modprobe{ "modprobe" };
};

TEST_F(BBBPruTest, AnExecutableSegmentIsLoadedAtItsAddressBehindFillerAndTheCoreStartsThere) {
    useUio();
    std::string image = elfImage({
        { 0, { 0xDEADBEEF }, 6 },                // data: not loaded
        { 0x40, { 0xDEADBEEF }, 5, 4 },          // executable note: not loaded
        { 0x100, { 0x11111111, 0x22222222 } },  // code
    });
    for (int core : { 0, 1 }) {
        SCOPED_TRACE(core);
        BBBPru pru(core);
        ASSERT_EQ(pru.run(firmware(image)), 0);
        // 64 words are the 0x100 bytes below the code. They include word 0 and word 16 (0x40 / 4),
        // where the data and note segments would have put 0xDEADBEEF.
        for (int word = 0; word < 64; word++)
            ASSERT_EQ(instruction(core, word), FILLER) << word;
        EXPECT_EQ(instruction(core, 64), 0x11111111u);
        EXPECT_EQ(instruction(core, 65), 0x22222222u);
        // Nothing is written behind the last word of the segment.
        EXPECT_EQ(instruction(core, 66), 0u);
        // The upper half holds the start address in words: 0x100 / 4 = 0x40, shifted left by 16.
        // The low half is the same 2 that a start at zero gives.
        EXPECT_EQ(board.memoryWord(CONTROL[core]), 0x00400002u);
    }
    EXPECT_EQ(LogText(), "");
}

TEST_F(BBBPruTest, RawAnd64BitImagesStartTheCoreAtZero) {
    useUio();
    BBBPru pru(0);
    // The length is passed explicitly, so the string is built from exactly eight bytes. They are
    // read back as little-endian words.
    ASSERT_EQ(pru.run(firmware(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8))), 0);
    EXPECT_EQ(instruction(0, 0), 0x04030201u);
    EXPECT_EQ(instruction(0, 1), 0x08070605u);
    EXPECT_EQ(board.memoryWord(CONTROL[0]), 2u);

    // A raw image as large as the instruction RAM is not copied; the core starts on what is there.
    board.setMemoryWord(CONTROL[0], 0);
    ASSERT_EQ(pru.run(firmware(std::string(8192, '\xAA'))), 0);
    // Still the first word of the eight-byte image from the run before, not 0xAAAAAAAA.
    EXPECT_EQ(instruction(0, 0), 0x04030201u);
    EXPECT_EQ(instruction(0, 2047), 0u);
    EXPECT_EQ(board.memoryWord(CONTROL[0]), 2u);

    // Another ELF class is not loaded at all.
    std::string image = elfImage({ { 0x100, { 0x11111111 } } });
    // Byte 4 of an ELF file is its class, and 2 means 64-bit.
    image[4] = 2;
    // Cleared so that the 2 checked below must come from this run and not from the one before.
    board.setMemoryWord(CONTROL[0], 0);
    testing::internal::CaptureStdout();
    // The result is kept and checked only after the capture has ended, so that a failure message
    // cannot end up in the captured text.
    int result = pru.run(firmware(image));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FIXME for 64bit\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(instruction(0, 0), 0x04030201u);
    EXPECT_EQ(board.memoryWord(CONTROL[0]), 2u);
}

TEST_F(BBBPruTest, ImagesThatDoNotFitAreRefusedWholeAndLeaveTheCoreHalted) {
    useUio();
    const uint32_t code = 0x11111111;
    struct Case {
        const char* what;
        std::string image;  // empty: `path` names no regular file with contents
        std::string path;
    };
    std::string tableBeyondFile = elfImage({ { 0x100, { code } } });
    // The table now starts 16 bytes before the end of the file, too few for one 32-byte header.
    put32(tableBeyondFile, 0x1C, tableBeyondFile.size() - 16);
    // The bounds at work: 0x1000 bytes of memory size would fit the RAM but not the file;
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 and 0xFFFFFFFC + 8 to 4, which would look in range in 32-bit
    // sums; 8190 + 4 passes the 8192 bytes of instruction RAM by two.
    const std::vector<Case> cases = {
        { "header cut short", elfImage({}).substr(0, 40), "" },
        { "header table past the end", tableBeyondFile, "" },
        { "more headers than the file holds", elfImage({ { 0x100, { code } } }, 3), "" },
        // A good segment first: nothing of an image is loaded unless all of it fits.
        { "segment past the end of the file",
          elfImage({ { 0x100, { code } }, { 0x200, { code }, 5, 1, -1, 0x1000 } }), "" },
        { "segment offset wrapping 32 bits", elfImage({ { 0x100, { code }, 5, 1, 0xFFFFFFF0, 0x20 } }), "" },
        { "segment past the instruction RAM", elfImage({ { 8190, { code } } }), "" },
        { "segment address wrapping 32 bits", elfImage({ { 0xFFFFFFFC, { code, code } } }), "" },
        { "no such file", "", Path("missing.bin") },
        { "empty file", "", Path("empty.bin") },
        { "a folder", "", Dir() },
    };
    std::ofstream(Path("empty.bin")).close();
    BBBPru pru(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log starts afresh for each case, so that the single message expected below belongs
        // to this case.
        SetLogFile("");
        std::filesystem::remove(LogPath());
        SetLogFile(LogPath().c_str());
        // The value of a started core, so that HALTED afterwards shows that the refused run itself
        // halted it.
        board.setMemoryWord(CONTROL[0], 0x00400002);
        board.setMemoryWord(INST_RAM[0], 0x5A5A5A5A);
        std::string path = c.image.empty() ? c.path : firmware(c.image);
        EXPECT_EQ(pru.run(path), -1);
        EXPECT_EQ(board.memoryWord(CONTROL[0]), HALTED);
        // The marker survives, so not even filler was written.
        EXPECT_EQ(instruction(0, 0), 0x5A5A5A5Au);
        // Word 64 is where the good first segment of the two-segment image would have gone.
        EXPECT_EQ(instruction(0, 64), 0u);
        std::vector<std::string> log = LogMessages();
        ASSERT_EQ(log.size(), 1u) << LogText();
        EXPECT_NE(log[0].find(path), std::string::npos) << log[0];
    }
}

// The image runs with access to all memory: one that someone else could have
// written, or a link someone could have pointed elsewhere, is not loaded.
TEST_F(BBBPruTest, OnlyARegularFileOfOurOwnThatNoOneElseCanWriteIsLoaded) {
    // Only root may give a file to another user, which the last case needs.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give an image to another user";
    std::string image = elfImage({ { 0x100, { 0x11111111 } } });
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> place;  // the good image's path -> the path to run
        const char* refusal;
    };
    const std::vector<Case> cases = {
        { "a link to a good image",
          [&](const std::string& good) {
              std::filesystem::create_symlink(good, Path("link.bin"));
              return Path("link.bin");
          },
          "Cannot open" },
        { "group-writable", [](const std::string& good) { chmod(good.c_str(), 0664); return good; }, "writable" },
        { "other-writable", [](const std::string& good) { chmod(good.c_str(), 0646); return good; }, "writable" },
        { "another user's", [](const std::string& good) { EXPECT_EQ(chown(good.c_str(), 65534, 0), 0); return good; },
          "not owned" },
    };
    // The same refusals must hold on both paths: uio, where the image is copied into instruction
    // RAM, and remoteproc, where it is installed under /lib/firmware.
    for (bool remoteproc : { false, true }) {
        if (remoteproc)
            useRemoteproc();
        else
            useUio();
        BBBPru pru(0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (remoteproc ? " (remoteproc)" : " (uio)"));
            SetLogFile("");
            std::filesystem::remove(LogPath());
            // create_symlink throws if the link exists, and the second pass would find the one
            // made by the first.
            std::filesystem::remove(Path("link.bin"));
            std::filesystem::remove(board.path("/lib/firmware/am335x-pru0-fw"));
            SetLogFile(LogPath().c_str());
            // The good image loaded at the end of the uio pass leaves its code in this word.
            board.setMemoryWord(INST_RAM[0] + 4 * 64, 0);
            std::string good = firmware(image);
            // Undoes the mode and owner that the previous case left on the file, so that each case
            // differs from a good image in one respect only.
            chmod(good.c_str(), 0644);
            ASSERT_EQ(chown(good.c_str(), geteuid(), getegid()), 0);
            EXPECT_EQ(pru.run(c.place(good)), -1);
            EXPECT_EQ(board.memoryWord(CONTROL[0]), HALTED);
            EXPECT_EQ(instruction(0, 64), 0u);
            EXPECT_FALSE(board.exists("/lib/firmware/am335x-pru0-fw"));
            EXPECT_NE(LogText().find(c.refusal), std::string::npos) << LogText();
        }
        // The same file, once it is ours alone, loads.
        std::string good = firmware(image);
        chmod(good.c_str(), 0644);
        ASSERT_EQ(chown(good.c_str(), geteuid(), getegid()), 0);
        EXPECT_EQ(pru.run(good), 0);
    }
}

TEST_F(BBBPruTest, TheFirstUserMapsAndClearsTheLastUnmapsAndTheFieldsShowWhatWasAskedFor) {
    useUio(0x20000);
    // The edges of the regions: 8188 is the last word of an 8192-byte data RAM, 0x2FFC that of the
    // 0x3000-byte shared RAM and 0x1FFFC that of the 0x20000-byte DDR area. Filled with ones, they
    // show whether clearing reaches both ends.
    for (off_t address : { DATA_RAM[0], DATA_RAM[1] + 8188, SHARED_RAM + 0x2FFC, DDR, DDR + 0x1FFFC })
        board.setMemoryWord(address, 0xFFFFFFFF);
    // The kernel lists each mapped file by its path, so the mapping exists exactly while the
    // simulated /dev/mem is listed.
    auto mapped = [&] {
        std::string maps = readFile("/proc/self/maps");
        return maps.find(board.path("/dev/mem")) != std::string::npos;
    };

    // Allocated with new so that the first user can be deleted before the second.
    auto* core1 = new BBBPru(1);
    for (off_t address : { DATA_RAM[0], DATA_RAM[1] + 8188, SHARED_RAM + 0x2FFC, DDR, DDR + 0x1FFFC })
        EXPECT_EQ(board.memoryWord(address), 0u) << std::hex << address;
    EXPECT_EQ(core1->pru_num, 1);
    EXPECT_EQ(core1->data_ram_size, 8192u);
    // Core 1 did not ask for the shared RAM or the other core's RAM, so these fields stay null
    // although the subsystem is mapped.
    EXPECT_EQ(core1->shared_ram, nullptr);
    EXPECT_EQ(core1->shared_ram_size, 0u);
    EXPECT_EQ(core1->other_data_ram, nullptr);
    EXPECT_EQ(core1->other_data_ram_size, 0u);
    EXPECT_EQ(core1->ddr_phy, 0x8F000000u);
    EXPECT_EQ(core1->ddr_size, 0x20000u);
    // The pointers address bytes. The rest of the word was cleared, so the whole word reads 0x42
    // later; ddr[4] likewise is the word at DDR + 4.
    core1->data_ram[0] = 0x42;
    core1->ddr[4] = 0x43;

    // The second user maps nothing new and clears nothing.
    auto* core0 = new BBBPru(0, true, true);
    EXPECT_EQ(board.memoryWord(DATA_RAM[1]), 0x42u);
    EXPECT_EQ(board.memoryWord(DDR + 4), 0x43u);
    EXPECT_EQ(core0->ddr, core1->ddr);
    EXPECT_EQ(core0->other_data_ram, core1->data_ram);
    EXPECT_EQ(core0->other_data_ram_size, 8192u);
    EXPECT_EQ(core0->shared_ram_size, 0x3000u);
    // Both pointers lie in one mapping, so their distance equals that of the physical addresses,
    // 0x4A310000 - 0x4A300000.
    EXPECT_EQ(core0->shared_ram, core0->data_ram + 0x10000);

    delete core1;
    // Fatal on failure, because the writes below would otherwise go through pointers to unmapped
    // memory.
    ASSERT_TRUE(mapped());
    core0->data_ram[0] = 0x44;
    core0->shared_ram[0] = 0x45;
    EXPECT_EQ(board.memoryWord(DATA_RAM[0]), 0x44u);
    EXPECT_EQ(board.memoryWord(SHARED_RAM), 0x45u);

    delete core0;
    EXPECT_FALSE(mapped());
    // Deleting does not halt a core.
    EXPECT_EQ(board.memoryWord(CONTROL[0]), 0u);
}

TEST_F(BBBPruTest, WithoutTheSubsystemEveryPointerIsNullAndNothingRuns) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string cause;  // in the one error line
    };
    // In the last case 0x8F000000 + 0x80000000 is 0x10F000000, beyond what 32 bits can address.
    const std::vector<Case> cases = {
        { "no /dev/mem", [&] { std::filesystem::remove(board.path("/dev/mem")); }, board.path("/dev/mem") },
        { "no uio DDR size",
          [&] { board.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n"); },
          board.path("/sys/class/uio/uio0/maps/map1/size") },
        { "garbage uio DDR address",
          [&] {
              useUio();
              board.write("/sys/class/uio/uio0/maps/map1/addr", "zz\n");
          },
          board.path("/sys/class/uio/uio0/maps/map1/addr") },
        { "uio DDR area past 4 GB",
          [&] {
              useUio();
              board.write("/sys/class/uio/uio0/maps/map1/size", "0x80000000\n");
          },
          "0x8F000000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLogFile("");
        std::filesystem::remove(LogPath());
        SetLogFile(LogPath().c_str());
        // Must come before the constructors, which read the board's files.
        c.prepare();
        {
            BBBPru first(0, true, true);
            BBBPru second(1);
            for (const BBBPru* pru : { &first, &second }) {
                EXPECT_EQ(pru->data_ram, nullptr);
                EXPECT_EQ(pru->data_ram_size, 0u);
                EXPECT_EQ(pru->shared_ram, nullptr);
                EXPECT_EQ(pru->other_data_ram, nullptr);
                EXPECT_EQ(pru->ddr, nullptr);
                EXPECT_EQ(pru->ddr_size, 0u);
            }
            std::vector<std::string> log = LogMessages();
            // Two objects failed to map, yet the cause is logged once.
            ASSERT_EQ(log.size(), 1u) << LogText();
            EXPECT_NE(log[0].find(c.cause), std::string::npos) << log[0];

            EXPECT_EQ(first.run(firmware(elfImage({ { 0x100, { 1 } } }))), -1);
            first.stop();
            // run() adds one line about its failure, and stop() on an unmapped core adds none.
            EXPECT_EQ(LogMessages().size(), 2u);
        }
        // Brings back the /dev/mem that the first case removes. Clearing /sys as well keeps one
        // case's uio files from reaching the next.
        ASSERT_TRUE(board.makeMemory());
        std::filesystem::remove_all(board.path("/sys"));
    }

    BBBPru noSuchCore(2, true, true);
    EXPECT_EQ(noSuchCore.data_ram, nullptr);
    EXPECT_EQ(noSuchCore.run(firmware("raw")), -1);
}

TEST_F(BBBPruTest, RemoteprocInstallsTheFirmwareAndStartsAndStopsTheCoreThroughItsStateFile) {
    useRemoteproc();
    // If the install did not truncate the old file, its tail would remain and the exact comparison
    // below would fail.
    board.write("/lib/firmware/am335x-pru1-fw", "an older firmware, longer than the new one");
    std::string image = elfImage({ { 0x100, { 0x11111111 } } });
    {
        BBBPru pru(1);
        EXPECT_EQ(pru.ddr_phy, 0x8F000000u);
        EXPECT_EQ(pru.ddr_size, 0x400000u);
        // The state file already exists, so there is no module to load.
        EXPECT_TRUE(modprobe.lastArgs().empty());

        ASSERT_EQ(pru.run(firmware(image)), 0);
        EXPECT_EQ(board.read("/lib/firmware/am335x-pru1-fw"), image);
        EXPECT_EQ(board.read(stateFile(1)), "start");
        EXPECT_EQ(board.read(stateFile(0)), "offline");
        // The kernel loads the core: nothing goes to its instruction RAM, and CONTROL only halts.
        EXPECT_EQ(instruction(1, 0), 0u);
        EXPECT_EQ(board.memoryWord(CONTROL[1]), HALTED);

        pru.stop();
        EXPECT_EQ(board.read(stateFile(1)), "stop");

        // A firmware that cannot be installed: -1, and the core stays stopped.
        board.write(stateFile(1), "running");
        EXPECT_EQ(pru.run(Path("missing.bin")), -1);
        EXPECT_EQ(board.read(stateFile(1)), "stop");
        EXPECT_EQ(board.read("/lib/firmware/am335x-pru1-fw"), image);
        EXPECT_NE(LogText().find("missing.bin"), std::string::npos) << LogText();
    }

    // The state file may appear only after the firmware is in place.
    std::filesystem::remove(board.path(stateFile(0)));
    BBBPru pru(0);
    std::thread kernel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Written under another name and then renamed, which is atomic, so run() can never see a
        // state file that exists but is still empty.
        board.write(stateFile(0) + ".new", "offline");
        std::filesystem::rename(board.path(stateFile(0) + ".new"), board.path(stateFile(0)));
    });
    int result = pru.run(firmware(image));
    // Joined before any check, since destroying a thread that is still joinable ends the whole
    // program.
    kernel.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(board.read("/lib/firmware/am335x-pru0-fw"), image);
    EXPECT_EQ(board.read(stateFile(0)), "start");
}

TEST_F(BBBPruTest, WithoutUioOrARemoteprocCoreTheModuleIsLoaded) {
    board.makeDirectory("/lib/firmware");
    BBBPru pru(0);
    EXPECT_EQ(modprobe.lastArgs(), std::vector<std::string>{ "pru_rproc" });
    // The stub loads nothing, and the memory is mapped all the same.
    EXPECT_NE(pru.ddr, nullptr);
}

} // namespace
