// GPIO595Output::RawSendData shifting 1,000 channels through three BeagleBone
// header pins whose bank registers lie in the simulated board's /dev/mem,
// next to a bare loop of the same register stores and 1 us pauses in the
// same run, and the real length of a 1 us pause with the timer slack this
// program sets (1 ns) and with the kernel's default (50 us).
// Usage: gpio595 [frames] (default 20)

#include <sys/mman.h>
#include <sys/prctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "channeloutput/GPIO595.h"
#include "common.h"
#include "support/SimulatedBoard.h"
#include "util/BBBUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CHANNELS = 1000;
// P9-12, P9-15 and P9-23: GPIO 60, 48 and 49, all of bank 1.
constexpr int CLOCK_GPIO = 60;
constexpr int DATA_GPIO = 48;
constexpr int LATCH_GPIO = 49;
constexpr off_t BANK1 = 0x4804C000;
constexpr size_t CLEAR_WORD = 0x190 / 4;
constexpr size_t SET_WORD = 0x194 / 4;

void pause1us() {
    timespec left = { 0, 1000 };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Microseconds one 1 us pause really takes, over `count` of them.
double pauseLength(int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; i++)
        pause1us();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Milliseconds per frame of `frame(i)` over `frames` frames, after a warm-up frame.
template <typename Frame>
double timeFrames(int frames, Frame frame) {
    frame(0);
    auto start = Clock::now();
    for (int i = 0; i < frames; i++)
        frame(i);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// The header pins' files as the kernel shows them once the pins are exported.
void exportPins(const SimulatedBoard& board) {
    board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
    for (const char* mux : { "P9_12", "P9_15", "P9_23" })
        board.write(std::string("/sys/devices/platform/ocp/ocp:") + mux + "_pinmux/state", "");
    for (int gpio : { CLOCK_GPIO, DATA_GPIO, LATCH_GPIO })
        board.write("/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction", "");
}

// Two frames that differ in every other channel.
std::vector<std::vector<unsigned char>> frames() {
    std::vector<std::vector<unsigned char>> two(2, std::vector<unsigned char>(CHANNELS));
    for (int c = 0; c < CHANNELS; c++) {
        two[0][c] = (c % 3) ? 255 : 0;
        two[1][c] = (c % 2) ? 255 : 0;
    }
    return two;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20;
    if (count < 1) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    SimulatedBoard board;
    if (!board.makeMemory()) {
        std::fprintf(stderr, "cannot make the simulated /dev/mem\n");
        return 1;
    }
    exportPins(board);

    prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);
    double defaultPause = pauseLength(2000);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    double lowPause = pauseLength(20000);

    PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());
    GPIO595Output output(0, CHANNELS);
    Json::Value config;
    config["clockPin"] = CLOCK_GPIO;
    config["dataPin"] = DATA_GPIO;
    config["latchPin"] = LATCH_GPIO;
    if (!output.Init(config)) {
        std::fprintf(stderr, "the output did not start\n");
        return 1;
    }
    std::vector<std::vector<unsigned char>> two = frames();
    double outputMs = timeFrames(count, [&](int i) { output.RawSendData(two[size_t(i) & 1].data()); });
    output.Close();

    // The same stores into the same simulated registers.
    int fd = open(board.path("/dev/mem").c_str(), O_RDWR);
    void* window = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, BANK1);
    if (window == MAP_FAILED) {
        std::fprintf(stderr, "cannot map the simulated bank\n");
        return 1;
    }
    volatile uint32_t* bank = static_cast<volatile uint32_t*>(window);
    auto drive = [bank](int gpio, bool high) { bank[high ? SET_WORD : CLEAR_WORD] = 1u << (gpio % 32); };
    double bareMs = timeFrames(count, [&](int i) {
        const unsigned char* frame = two[size_t(i) & 1].data();
        drive(LATCH_GPIO, false);
        pause1us();
        for (int c = CHANNELS - 1; c >= 0; c--) {
            drive(DATA_GPIO, frame[c] != 0);
            drive(CLOCK_GPIO, true);
            pause1us();
            drive(CLOCK_GPIO, false);
            pause1us();
        }
        drive(LATCH_GPIO, true);
        pause1us();
    });
    munmap(window, 4096);
    close(fd);
    PinCapabilities::InitGPIO("NRPD", nullptr);

    std::printf("1 us pause, real length: %.1f us with 1 ns timer slack, %.1f us with 50 us slack\n", lowPause,
                defaultPause);
    std::printf("%d channels, %d frames:\n", CHANNELS, count);
    std::printf("  GPIO595Output::RawSendData  %8.2f ms/frame\n", outputMs);
    std::printf("  bare stores and pauses      %8.2f ms/frame\n", bareMs);
    std::printf("  ratio                       %8.2f\n", outputMs / bareMs);
    return 0;
}
