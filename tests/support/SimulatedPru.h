#pragma once
// A BeagleBone whose PRU outputs can run end to end without PRUs: the board
// tree with the uio DDR area and the header pins' sysfs files, stub build
// scripts at the installation root that record what they were given and
// leave a test-made program image, a fake PRU program that watches a core's
// control block in the simulated /dev/mem, and a private /tmp for the fixed
// file names the builds use. Needs root (mount namespace, /dev/mem mapping).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "settings.h"
#include "support/SimulatedBoard.h"
#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace SimulatedPru {

constexpr off_t DATA_RAM[2] = { 0x4A300000, 0x4A302000 };
constexpr off_t SHARED_RAM = 0x4A310000;
constexpr off_t CONTROL[2] = { 0x4A322000, 0x4A324000 };
constexpr off_t INST_RAM[2] = { 0x4A334000, 0x4A338000 };
constexpr off_t DDR = 0x8F000000;
constexpr uint32_t DDR_SIZE = 0x400000;
constexpr uint32_t CODE_WORD = 0x2EFF8080;

// A 32-bit ELF image with one executable segment of one word at address 0.
inline std::string programImage() {
    std::string image(52 + 32 + 4, '\0');
    memcpy(&image[0], "\x7F" "ELF\x01\x01\x01", 7);
    auto put = [&](size_t at, uint32_t value) { memcpy(&image[at], &value, 4); };
    put(0x1C, 52);
    image[0x2C] = 1;
    put(52, 1);       // loadable
    put(52 + 4, 84);  // from file offset 84
    put(52 + 16, 4);
    put(52 + 20, 4);
    put(52 + 24, 5);  // readable, executable
    put(84, CODE_WORD);
    return image;
}

// Runs `body` where /tmp is empty and private, except for `keep` (folders
// below /tmp, such as the installation root and the board tree), which are
// the same folders as outside. Empty when it ran, else why not.
inline std::string runWithPrivateTmp(const std::vector<std::string>& keep, const std::function<void()>& body) {
    return runInPrivateMountNamespace(
        [&] {
            // Opened inside the namespace, so the covered /tmp can still be bound from.
            int old = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (old < 0)
                return mountFailure("opening /tmp");
            std::string failure;
            if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                failure = mountFailure("mounting a tmpfs on /tmp");
            for (const std::string& path : keep) {
                if (!failure.empty() || path.rfind("/tmp/", 0) != 0)
                    continue;
                std::filesystem::create_directories(path);
                std::string from = "/proc/self/fd/" + std::to_string(old) + "/" + path.substr(5);
                if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    failure = mountFailure("binding " + path + " into the private /tmp");
            }
            close(old);
            return failure;
        },
        body);
}

// The board: a BeagleBone Black with the uio driver's DDR area, and the
// multiplexer and GPIO files of the pins that outputs configure.
inline bool prepareBoard(const SimulatedBoard& board) {
    board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
    board.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
    board.write("/sys/class/uio/uio0/maps/map1/size", "0x400000\n");
    // The cape detection looks for an EEPROM on this bus first.
    board.write("/sys/bus/i2c/devices/i2c-2/new_device", "");
    return board.makeMemory();
}

inline void preparePin(const SimulatedBoard& board, const std::string& name, int kernelGpio) {
    std::string mux = name;
    mux[2] = '_';
    board.write("/sys/devices/platform/ocp/ocp:" + mux + "_pinmux/state", "default\n");
    board.write("/sys/class/gpio/gpio" + std::to_string(kernelGpio) + "/direction", "in\n");
}

inline std::string pinMode(const SimulatedBoard& board, const std::string& name) {
    std::string mux = name;
    mux[2] = '_';
    return board.read("/sys/devices/platform/ocp/ocp:" + mux + "_pinmux/state");
}

// A build script at `script` below the installation root that records its
// arguments (one a line, the script first) in "<record>/argv", copies every
// /tmp/*.hp header into <record>, leaves the test's program image at `image`
// unless `leaveImage` is false, and exits with `status`.
class BuildStub {
public:
    BuildStub(const std::string& script, const std::string& image, int status = 0, bool leaveImage = true)
        : record(getNRPDDir("/stub-records/" + std::filesystem::path(script).stem().string())) {
        std::filesystem::create_directories(record);
        std::string source = getNRPDDir("/stub-program.out");
        std::ofstream(source, std::ios::binary | std::ios::trunc) << programImage();
        chmod(source.c_str(), 0644);
        std::string path = getNRPDDir(script);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::trunc);
        out << "rec='" << record << "'\n"
            << "printf '%s\\n' \"$0\" \"$@\" > \"$rec/argv\"\n"
            << "for f in /tmp/*.hp; do [ -f \"$f\" ] && cp \"$f\" \"$rec/\"; done\n";
        if (leaveImage)
            out << "cp '" << source << "' '" << image << "'\nchmod 644 '" << image << "'\n";
        out << "exit " << status << "\n";
    }

    // The arguments of the last run, the script first; empty when it has not run.
    std::vector<std::string> argv() const {
        std::vector<std::string> args;
        std::ifstream in(record + "/argv");
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }
    // A header as the script found it.
    std::string header(const std::string& name) const { return readFile(record + "/" + name); }
    bool hasHeader(const std::string& name) const { return std::filesystem::exists(record + "/" + name); }

private:
    std::string record;
};

// A core's program as the host sees it: it takes each frame (command 1),
// recording the frame address and `frameBytes` bytes of the DDR area there,
// and sets the command back to 0; asked to exit (255), it writes 0xFFFF to
// the status word. A mute program never answers anything.
class FakeProgram {
public:
    struct Frame {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };

    FakeProgram(const SimulatedBoard& board, int core, size_t frameBytes, bool mute = false)
        : frameBytes(frameBytes), mute(mute) {
        int fd = open(board.path("/dev/mem").c_str(), O_RDWR | O_CLOEXEC);
        void* ram = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, DATA_RAM[core]);
        void* ddr = mmap(nullptr, DDR_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, DDR);
        close(fd);
        control = static_cast<uint8_t*>(ram);
        ddrArea = static_cast<uint8_t*>(ddr);
        worker = std::thread([this] { run(); });
    }
    ~FakeProgram() {
        stopping = true;
        worker.join();
        munmap(control, 8192);
        munmap(ddrArea, DDR_SIZE);
    }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;

    // Waits (up to a generous deadline) until `count` frames were taken.
    bool waitForFrames(size_t count) const {
        return waitUntil([&] { return frameCount() >= count; });
    }
    // Waits (likewise) for the program to answer an exit request: the host
    // gives up waiting for the answer long before a loaded machine runs it.
    bool waitForExitAnswer() const {
        return waitUntil([&] { return bool(answeredExit); });
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> hold(lock);
        return frames.size();
    }
    Frame frame(size_t index) const {
        std::lock_guard<std::mutex> hold(lock);
        return frames.at(index);
    }

private:
    template <class Condition>
    static bool waitUntil(Condition done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    uint32_t word(int index) const {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(control) + index, __ATOMIC_ACQUIRE);
    }
    void setWord(int index, uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(control) + index, value, __ATOMIC_RELEASE);
    }
    void run() {
        while (!stopping) {
            uint32_t command = mute ? 0 : word(1);
            if (command == 1) {
                Frame frame{ word(0), {} };
                if (frame.address >= DDR && frame.address - DDR + frameBytes <= DDR_SIZE) {
                    const uint8_t* at = ddrArea + (frame.address - DDR);
                    frame.bytes.assign(at, at + frameBytes);
                }
                // Taken before it is counted: a host that sends the next
                // frame once it sees this one counted must not be undone.
                setWord(1, 0);
                std::lock_guard<std::mutex> hold(lock);
                frames.push_back(std::move(frame));
            } else if (command == 255) {
                setWord(2, 0xFFFF);
                answeredExit = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    size_t frameBytes;
    bool mute;
    uint8_t* control = nullptr;
    uint8_t* ddrArea = nullptr;
    std::atomic<bool> stopping{ false };
    std::atomic<bool> answeredExit{ false };
    mutable std::mutex lock;
    std::vector<Frame> frames;
    std::thread worker;
};

// The fixture of a PRU output's tests: the board with the header `pins`
// (name, kernel GPIO number) ready and the BeagleBone pin table in use.
class OutputTest : public LoggedTest {
protected:
    explicit OutputTest(std::vector<std::pair<std::string, int>> boardPins) : pins(std::move(boardPins)) {}
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private /tmp";
        LoggedTest::SetUp();
        ASSERT_TRUE(prepareBoard(board));
        for (const auto& [name, gpio] : pins)
            preparePin(board, name, gpio);
        PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());
    }
    void TearDown() override {
        LOG_CHANNELOUT.level = LOG_LEVEL_INFO;
        PinCapabilities::InitGPIO("NRPD", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(getNRPDDir("/stub-records"), ignored);
        LoggedTest::TearDown();
    }
    // Runs `body` where the builds' fixed /tmp names are the test's own.
    void inPrivateTmp(const std::function<void()>& body) {
        ASSERT_EQ(runWithPrivateTmp({ getNRPDDir(), board.root(), Dir() }, body), "");
    }
    bool logHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    SimulatedBoard board;
    const std::vector<std::pair<std::string, int>> pins;
};

} // namespace SimulatedPru
