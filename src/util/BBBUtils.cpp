// BeagleBone and PocketBeagle header pins: the two header tables, the board
// model, and level, multiplexer and PWM access for one header pin.

#include "util/BBBUtils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "common.h"
#include "log.h"
#include "util/SystemRoot.h"

// Drives single header pins through Linux: levels by direct register access, multiplexing,
// direction and PWM through sysfs text files. The provider's lookups search the table that fits
// the detected board and hand out references into it, or this null pin when nothing matches. The
// pin objects are constant; what changes at run time (board model, mapped banks, open duty files)
// sits in one shared BoardState, which is started afresh when the system root changes. Banks are
// mapped on first use, and setPWMValue has an effect only after setupPWM has succeeded for that
// output.
const NullBBBPinCapabilities NULL_BBB_INSTANCE;

namespace {

// BeagleBone Black and Green: the P8 and P9 headers.
const std::vector<BBBPinCapabilities> BBB_PINS = {
    BBBPinCapabilities("P8-03", 38),
    BBBPinCapabilities("P8-04", 39),
    BBBPinCapabilities("P8-05", 34),
    BBBPinCapabilities("P8-06", 35),
    BBBPinCapabilities("P8-07", 66),
    BBBPinCapabilities("P8-08", 67),
    BBBPinCapabilities("P8-09", 69),
    BBBPinCapabilities("P8-10", 68),
    BBBPinCapabilities("P8-11", 45).setPRU(0, 15),
    BBBPinCapabilities("P8-12", 44).setPRU(0, 14),
    BBBPinCapabilities("P8-13", 23).setPwm(2, 1),
    BBBPinCapabilities("P8-14", 26),
    BBBPinCapabilities("P8-15", 47),
    BBBPinCapabilities("P8-16", 46),
    BBBPinCapabilities("P8-17", 27),
    BBBPinCapabilities("P8-18", 65),
    BBBPinCapabilities("P8-19", 22).setPwm(2, 0),
    BBBPinCapabilities("P8-20", 63).setPRU(1, 13),
    BBBPinCapabilities("P8-21", 62).setPRU(1, 12),
    BBBPinCapabilities("P8-22", 37),
    BBBPinCapabilities("P8-23", 36),
    BBBPinCapabilities("P8-24", 33),
    BBBPinCapabilities("P8-25", 32),
    BBBPinCapabilities("P8-26", 61),
    BBBPinCapabilities("P8-27", 86).setPRU(1, 8),
    BBBPinCapabilities("P8-28", 88).setPRU(1, 10),
    BBBPinCapabilities("P8-29", 87).setPRU(1, 9),
    BBBPinCapabilities("P8-30", 89).setPRU(1, 11),
    BBBPinCapabilities("P8-31", 10),
    BBBPinCapabilities("P8-32", 11),
    BBBPinCapabilities("P8-33", 9),
    BBBPinCapabilities("P8-34", 81).setPwm(1, 1),
    BBBPinCapabilities("P8-35", 8),
    BBBPinCapabilities("P8-36", 80).setPwm(1, 0),
    BBBPinCapabilities("P8-37", 78).setUART("ttyS5-tx"),
    BBBPinCapabilities("P8-38", 79).setUART("ttyS5-rx"),
    BBBPinCapabilities("P8-39", 76).setPRU(1, 6),
    BBBPinCapabilities("P8-40", 77).setPRU(1, 7),
    BBBPinCapabilities("P8-41", 74).setPRU(1, 4),
    BBBPinCapabilities("P8-42", 75).setPRU(1, 5),
    BBBPinCapabilities("P8-43", 72).setPRU(1, 2),
    BBBPinCapabilities("P8-44", 73).setPRU(1, 3),
    BBBPinCapabilities("P8-45", 70).setPRU(1, 0).setPwm(2, 0),
    BBBPinCapabilities("P8-46", 71).setPRU(1, 1).setPwm(2, 1),
    BBBPinCapabilities("P9-11", 30).setUART("ttyS4-rx"),
    BBBPinCapabilities("P9-12", 60),
    BBBPinCapabilities("P9-13", 31).setUART("ttyS4-tx"),
    BBBPinCapabilities("P9-14", 50).setPwm(1, 0),
    BBBPinCapabilities("P9-15", 48),
    BBBPinCapabilities("P9-16", 51).setPwm(1, 1),
    BBBPinCapabilities("P9-17", 5).setI2C(1),
    BBBPinCapabilities("P9-18", 4).setI2C(1),
    BBBPinCapabilities("P9-19", 13).setI2C(2),
    BBBPinCapabilities("P9-20", 12).setI2C(2),
    BBBPinCapabilities("P9-21", 3).setPwm(0, 1).setUART("ttyS2-tx"),
    BBBPinCapabilities("P9-22", 2).setPwm(0, 0).setUART("ttyS2-rx"),
    BBBPinCapabilities("P9-23", 49),
    BBBPinCapabilities("P9-24", 15).setUART("ttyS1-tx"),
    BBBPinCapabilities("P9-25", 117).setPRU(0, 7),
    BBBPinCapabilities("P9-26", 14).setUART("ttyS1-rx"),
    BBBPinCapabilities("P9-27", 115).setPRU(0, 5),
    BBBPinCapabilities("P9-28", 113).setPRU(0, 3),
    BBBPinCapabilities("P9-29", 111).setPRU(0, 1).setPwm(0, 1),
    BBBPinCapabilities("P9-30", 112).setPRU(0, 2),
    BBBPinCapabilities("P9-31", 110).setPRU(0, 0).setPwm(0, 0),
    BBBPinCapabilities("P9-41", 20),
    BBBPinCapabilities("P9-91", 116).setPRU(0, 6),
    BBBPinCapabilities("P9-42", 7).setUART("ttyS3-tx"),
    BBBPinCapabilities("P9-92", 114).setPRU(0, 4),
};

// PocketBeagle: the P1 and P2 headers.
const std::vector<BBBPinCapabilities> PB_PINS = {
    BBBPinCapabilities("P1-02", 87).setPRU(1, 9),
    BBBPinCapabilities("P1-04", 89).setPRU(1, 11),
    BBBPinCapabilities("P1-06", 5),
    BBBPinCapabilities("P1-08", 2).setPwm(0, 0).setUART("ttyS2-rx"),
    BBBPinCapabilities("P1-10", 3).setPwm(0, 1).setUART("ttyS2-tx"),
    BBBPinCapabilities("P1-12", 4),
    BBBPinCapabilities("P1-20", 20),
    BBBPinCapabilities("P1-26", 12).setI2C(2),
    BBBPinCapabilities("P1-28", 13).setI2C(2),
    BBBPinCapabilities("P1-29", 117).setPRU(0, 7),
    BBBPinCapabilities("P1-30", 43).setPRU(1, 15).setUART("ttyS0-tx"),
    BBBPinCapabilities("P1-31", 114).setPRU(0, 4),
    BBBPinCapabilities("P1-32", 42).setPRU(1, 14).setUART("ttyS0-rx"),
    BBBPinCapabilities("P1-33", 111).setPRU(0, 1).setPwm(0, 1),
    BBBPinCapabilities("P1-34", 26),
    BBBPinCapabilities("P1-35", 88).setPRU(1, 10),
    BBBPinCapabilities("P1-36", 110).setPRU(0, 0).setPwm(0, 0),
    BBBPinCapabilities("P2-01", 50).setPwm(1, 0),
    BBBPinCapabilities("P2-02", 59),
    BBBPinCapabilities("P2-03", 23).setPwm(2, 1),
    BBBPinCapabilities("P2-04", 58),
    BBBPinCapabilities("P2-05", 30).setUART("ttyS4-rx"),
    BBBPinCapabilities("P2-06", 57),
    BBBPinCapabilities("P2-07", 31).setUART("ttyS4-tx"),
    BBBPinCapabilities("P2-08", 60),
    BBBPinCapabilities("P2-09", 15).setI2C(1).setUART("ttyS1-tx"),
    BBBPinCapabilities("P2-10", 52),
    BBBPinCapabilities("P2-11", 14).setI2C(1).setUART("ttyS1-rx"),
    BBBPinCapabilities("P2-17", 65),
    BBBPinCapabilities("P2-18", 47),
    BBBPinCapabilities("P2-19", 27),
    BBBPinCapabilities("P2-20", 64),
    BBBPinCapabilities("P2-22", 46),
    BBBPinCapabilities("P2-24", 44).setPRU(0, 14),
    BBBPinCapabilities("P2-25", 41),
    BBBPinCapabilities("P2-27", 40),
    BBBPinCapabilities("P2-28", 116).setPRU(0, 6),
    BBBPinCapabilities("P2-29", 7),
    BBBPinCapabilities("P2-30", 113).setPRU(0, 3),
    BBBPinCapabilities("P2-31", 19),
    BBBPinCapabilities("P2-32", 112).setPRU(0, 2),
    BBBPinCapabilities("P2-33", 45).setPRU(0, 15),
    BBBPinCapabilities("P2-34", 115).setPRU(0, 5),
    BBBPinCapabilities("P2-35", 86).setPRU(1, 8),
};

// Must equal what modelCode returns for "PocketBeagle"; boardPins picks the table by it.
constexpr int POCKETBEAGLE = 4;
// Lies outside the codes 0 to 5 that modelCode returns, so a model already read is not taken for
// an unread one.
constexpr int MODEL_NOT_READ = 6;

// AM335x GPIO banks 0-3, one 4 KB register window each.
constexpr off_t GPIO_BANK_PHYS[4] = { 0x44E07000, 0x4804C000, 0x481AC000, 0x481AE000 };
constexpr size_t GPIO_BANK_SIZE = 4096;
// The offsets are in bytes, but a bank is indexed as 32-bit words, hence the division: 0x138 is
// 312 bytes, word 78.
constexpr uint32_t GPIO_DATAIN = 0x138 / 4;
// Writing a 1 bit to these drives only that line, so outputs on other lines
// of the bank are never disturbed.
constexpr uint32_t GPIO_CLEARDATAOUT = 0x190 / 4;
constexpr uint32_t GPIO_SETDATAOUT = 0x194 / 4;

// The sysfs device names of ePWM modules 0-2; their register blocks sit at
// the same physical addresses.
const char* const bbbPWMChipNums[3] = { "48300200", "48302200", "48304200" };
constexpr uint32_t EPWM_PHYS[3] = { 0x48300200, 0x48302200, 0x48304200 };
// Three modules with two outputs each; it also bounds the index from dutyFileIndex and must match
// the initialisers of bbbPWMDutyFiles.
constexpr int PWM_OUTPUTS = 6;

// What this process has read, mapped and opened of one system root. A test
// that moves the root to a fresh board gets fresh state; on a board the root
// never moves.
struct BoardState {
    // Failed is kept apart from NotMapped so that a failed mapping is not tried, and logged, again
    // on each pin access.
    enum class Banks { NotMapped, Mapped, Failed };

    // The root that everything below belongs to; board() compares it with the current one.
    std::string root;
    int BBB_TYPE = MODEL_NOT_READ;
    Banks banks = Banks::NotMapped;
    volatile uint32_t* bbGPIOMap[4] = {};
    // Open "duty_cycle" files, index module * 2 + output.
    int bbbPWMDutyFiles[PWM_OUTPUTS] = { -1, -1, -1, -1, -1, -1 };

    // Unmaps and closes whatever is held and resets each slot, so a second call does nothing. It
    // leaves `banks` as it is; the caller sets that or replaces the whole state.
    void release() {
        for (volatile uint32_t*& bank : bbGPIOMap) {
            if (bank)
                munmap(const_cast<uint32_t*>(bank), GPIO_BANK_SIZE);
            bank = nullptr;
        }
        for (int& fd : bbbPWMDutyFiles) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
};

BoardState& board() {
    // Built on the first call, with the root in force at that moment.
    static BoardState state{ systemRoot() };
    if (state.root != systemRoot()) {
        // BoardState has no destructor, so assigning a new state without this call would leak the
        // mappings and the open duty files.
        state.release();
        state = BoardState{ systemRoot() };
    }
    // The same object is reused after a root change, so a reference stays valid, but its contents
    // may have been replaced.
    return state;
}

// Maps the four bank windows, once; a failure is logged once and leaves
// every bank unmapped.
void mapBanks(BoardState& state) {
    std::string memPath = systemPath("/dev/mem");
    int fd = open(memPath.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        LogErr(LOG_GPIO, "Cannot open %s for the GPIO banks, header pins read low and ignore writes: %s\n",
               memPath.c_str(), strerror(errno));
        state.banks = BoardState::Banks::Failed;
        return;
    }
    for (int bank = 0; bank < 4; bank++) {
        void* window = mmap(nullptr, GPIO_BANK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, GPIO_BANK_PHYS[bank]);
        if (window == MAP_FAILED) {
            LogErr(LOG_GPIO, "Cannot map GPIO bank %d at 0x%lX from %s, header pins read low and ignore writes: %s\n",
                   bank, long(GPIO_BANK_PHYS[bank]), memPath.c_str(), strerror(errno));
            // Gives back the windows mapped before this one: if bank 2 fails, banks 0 and 1 are
            // unmapped, so there is no half-mapped state. It comes after the log line because
            // munmap may change errno.
            state.release();
            state.banks = BoardState::Banks::Failed;
            close(fd);
            return;
        }
        state.bbGPIOMap[bank] = static_cast<volatile uint32_t*>(window);
    }
    // A mapping outlives the descriptor it was made from, so the file need not stay open.
    close(fd);
    state.banks = BoardState::Banks::Mapped;
}

// The register window of a bank, mapping the banks on first use; null when
// they cannot be mapped.
volatile uint32_t* bankRegisters(uint32_t bank) {
    BoardState& state = board();
    if (state.banks == BoardState::Banks::NotMapped)
        mapBanks(state);
    // After a failure all four pointers are null, so this one return covers both an unmapped bank
    // and a bank number out of range. Callers have to test for null.
    return bank < 4 ? state.bbGPIOMap[bank] : nullptr;
}

// Turns the model text into the board code by exact comparison, so "BeagleBone Green Wireless" is
// not mistaken for "BeagleBone Green". For example, "TI AM335x BeagleBone Green" plus its zero
// byte loses that byte, then the ten-character prefix, and gives 2.
int modelCode(std::string model) {
    // The device tree ends the text with a zero byte.
    model = model.substr(0, model.find_first_of(std::string("\n\0", 2)));
    // Compared before the prefix is cut, since this name is matched as the whole text.
    if (model == "SanCloud BeagleBone Enhanced")
        return 5;
    // Past the ten-character vendor prefix ("TI AM335x ").
    std::string board = model.size() > 10 ? model.substr(10) : "";
    if (board == "PocketBeagle")
        return 4;
    if (board == "BeagleBone Black Wireless")
        return 1;
    if (board == "BeagleBone Green Wireless")
        return 3;
    if (board == "BeagleBone Green")
        return 2;
    return 0;
}

// Asks for the model on each lookup, so the table follows a change of the system root.
const std::vector<BBBPinCapabilities>& boardPins() {
    return getBeagleBoneType() == POCKETBEAGLE ? PB_PINS : BBB_PINS;
}

// Returns the first match in table order. The loop goes by reference because the result must point
// into the table, which lives as long as the program; a copy would be gone on return.
template <class Match>
const PinCapabilities& findPin(Match matches) {
    for (const BBBPinCapabilities& pin : boardPins())
        if (matches(pin))
            return pin;
    return NULL_BBB_INSTANCE;
}

// For example, GPIO 66 and "value" give /sys/class/gpio/gpio66/value below the system root.
std::string gpioFile(uint32_t kernelGpio, const char* file) {
    return systemPath("/sys/class/gpio/gpio" + std::to_string(kernelGpio) + "/" + file);
}

// The index of the pin's ePWM output in bbbPWMDutyFiles, -1 for none.
int dutyFileIndex(const PinCapabilities& pin) {
    // With pwm 2 and subPwm 1 the index is 5, the last slot. The slot stands for the output rather
    // than the pin, so pins with the same pair share it.
    int index = pin.pwm * 2 + pin.subPwm;
    return pin.pwm >= 0 && pin.subPwm >= 0 && index < PWM_OUTPUTS ? index : -1;
}

bool isOneOf(const std::string& mode, std::initializer_list<const char*> modes) {
    for (const char* candidate : modes)
        if (mode == candidate)
            return true;
    return false;
}

} // namespace

// An unreadable model file yields an empty text and so code 0, which is remembered like any other
// answer and not read again for this root.
int getBeagleBoneType() {
    BoardState& state = board();
    if (state.BBB_TYPE == MODEL_NOT_READ) {
        std::ifstream in(systemPath("/proc/device-tree/model"), std::ios::binary);
        char line[256] = {};
        // A model text shorter than the buffer sets the stream's fail state, which is expected
        // here; gcount still tells how many bytes arrived.
        in.read(line, sizeof(line) - 1);
        state.BBB_TYPE = modelCode(std::string(line, in.gcount()));
    }
    return state.BBB_TYPE;
}

bool WriteKernelFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close may overwrite errno, and callers print it as the reason for the failure.
    int writeError = errno;
    close(fd);
    errno = writeError;
    return written;
}

BBBPinCapabilities::BBBPinCapabilities(const std::string& pinName, uint32_t kernelGpioNumber)
    : PinCapabilitiesFluent(pinName, kernelGpioNumber) {
    gpioChip = kernelGpioNumber / 32;
    gpioLine = kernelGpioNumber % 32;
}

// The steps depend on their order: the screen lets go of the bus before the pin changes function,
// the GPIO is exported so that its direction file exists, the multiplexer is switched, and only
// then is the direction set. Returns 0, or -1 when the multiplexer or direction write fails.
int BBBPinCapabilities::configPin(const std::string& mode, bool directionOut) const {
    bool busFunction = isOneOf(mode, { "i2c", "default" });
    if (!busFunction && i2cBus != -1)
        enableOledScreen(i2cBus, false);

    // The tables spell names with a hyphen, the pinmux devices with an underscore: "P8-07" becomes
    // "P8_07".
    std::string muxName = name;
    if (muxName.size() > 2 && muxName[2] == '-')
        muxName[2] = '_';
    std::string direction = gpioFile(kernelGpio, "direction");
    // The direction file appears once the GPIO is exported, so its presence means there is nothing
    // to export. A failed export is only a warning, since modes such as "pwm" don't need the file
    // and for the others the direction write below reports the error.
    if (!FileExists(direction)) {
        std::string exportFile = systemPath("/sys/class/gpio/export");
        if (!WriteKernelFile(exportFile, std::to_string(kernelGpio)))
            LogWarn(LOG_GPIO, "Cannot export GPIO %u of %s through %s: %s\n", kernelGpio, name.c_str(),
                    exportFile.c_str(), strerror(errno));
    }
    std::string state = systemPath("/sys/devices/platform/ocp/ocp:" + muxName + "_pinmux/state");
    if (!WriteKernelFile(state, mode + "\n")) {
        LogErr(LOG_GPIO, "Cannot set %s to \"%s\" through %s: %s\n", name.c_str(), mode.c_str(), state.c_str(),
               strerror(errno));
        return -1;
    }
    // In these modes a peripheral drives the pin, so a GPIO direction has no meaning. Any other
    // text, "gpio" included, counts as a GPIO mode.
    if (!busFunction && !isOneOf(mode, { "pwm", "uart" })) {
        if (!WriteKernelFile(direction, directionOut ? "out\n" : "in\n")) {
            LogErr(LOG_GPIO, "Cannot set the direction of %s through %s: %s\n", name.c_str(), direction.c_str(),
                   strerror(errno));
            return -1;
        }
    }
    // Reached only after the multiplexer has accepted the mode, so the screen does not get a bus
    // whose pin is still switched elsewhere.
    if (busFunction && i2cBus != -1)
        enableOledScreen(i2cBus, true);
    return 0;
}

bool BBBPinCapabilities::getValue() const {
    volatile uint32_t* bank = bankRegisters(gpioChip);
    return bank && (bank[GPIO_DATAIN] & (1u << gpioLine));
}

void BBBPinCapabilities::setValue(bool value) const {
    volatile uint32_t* bank = bankRegisters(gpioChip);
    if (bank)
        bank[value ? GPIO_SETDATAOUT : GPIO_CLEARDATAOUT] = 1u << gpioLine;
}

// Returns 0 at once for a pin without a PWM output and for an output already set up, so a later
// call with another maxValueNS does not change the period. A valid index also proves that pwm is 0
// to 2, which makes the array lookup below valid.
int BBBPinCapabilities::setupPWM(int maxValueNS) const {
    int index = dutyFileIndex(*this);
    if (index < 0 || board().bbbPWMDutyFiles[index] >= 0)
        return 0;
    // Called for its side effect of mapping the banks; the result is dropped, and a failed mapping
    // does not stop the PWM setup.
    bankRegisters(gpioChip);
    if (configPin("pwm", true) != 0)
        return -1;

    std::string module = bbbPWMChipNums[pwm];
    int chip = 0;
    // The kernel hands out pwmchip numbers itself, so the module's own device directory is probed
    // for numbers 0 to 9. If none is there, chip 0 is used.
    for (int i = 0; i < 10; i++) {
        if (FileExists(systemPath("/sys/bus/platform/drivers/ehrpwm/" + module + ".pwm/pwm/pwmchip" +
                                  std::to_string(i)))) {
            chip = i;
            break;
        }
    }
    std::string chipDir = systemPath("/sys/class/pwm/pwmchip" + std::to_string(chip));
    std::string outputDir = chipDir + "/pwm" + std::to_string(subPwm);
    // An output left exported by an earlier run refuses a second export; its files are there all the same.
    if (!WriteKernelFile(chipDir + "/export", std::to_string(subPwm)))
        LogDebug(LOG_GPIO, "Cannot export PWM output %d of %s: %s\n", subPwm, chipDir.c_str(), strerror(errno));
    // The period goes first because the kernel refuses a duty cycle longer than the period and
    // won't enable an output whose period is zero.
    if (!WriteKernelFile(outputDir + "/period", std::to_string(maxValueNS))) {
        LogErr(LOG_GPIO, "Cannot set the PWM period of %s through %s/period: %s\n", name.c_str(), outputDir.c_str(),
               strerror(errno));
        return -1;
    }
    std::string dutyPath = outputDir + "/duty_cycle";
    int duty = open(dutyPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // Zero duty before enabling, so the output does not start with a pulse left from earlier use.
    if (duty < 0 || write(duty, "0", 1) != 1) {
        LogErr(LOG_GPIO, "Cannot write the PWM duty cycle of %s to %s: %s\n", name.c_str(), dutyPath.c_str(),
               strerror(errno));
        if (duty >= 0)
            close(duty);
        return -1;
    }
    if (!WriteKernelFile(outputDir + "/enable", "1")) {
        LogErr(LOG_GPIO, "Cannot enable PWM on %s through %s/enable: %s\n", name.c_str(), outputDir.c_str(),
               strerror(errno));
        close(duty);
        return -1;
    }
    // Stored only after every step has worked: a failed setup leaves -1 here, and the next call
    // tries again from the start. From now on the board state owns the descriptor and closes it in
    // release().
    board().bbbPWMDutyFiles[index] = duty;
    return 0;
}

// valueNS is the active time within the period given to setupPWM: 12750 of the default 25500 is
// half. The range is not checked here, and a failed write goes unreported.
void BBBPinCapabilities::setPWMValue(int valueNS) const {
    int index = dutyFileIndex(*this);
    int duty = index < 0 ? -1 : board().bbbPWMDutyFiles[index];
    if (duty < 0)
        return;
    // sysfs takes each write whole whatever the position; rewinding and
    // cutting keeps a file of a simulated tree holding the last value too.
    std::string text = std::to_string(valueNS);
    // Writing "0" over "25500" in an ordinary file leaves "05500" until the cut to one byte. The
    // result of the cut is ignored on purpose, as it matters only for such a file.
    if (pwrite(duty, text.data(), text.size(), 0) == ssize_t(text.size()))
        (void)!ftruncate(duty, text.size());
}

uint32_t BBBPinCapabilities::getPWMRegisterAddress() const {
    // The bounds test protects the array, and 0 tells the caller that the pin has no ePWM module.
    return pwm >= 0 && pwm < 3 ? EPWM_PHYS[pwm] : 0;
}

// Does not export the GPIO, so its directory must already exist, for instance after configPin;
// otherwise the open fails.
int BBBPinCapabilities::openValueForPoll() const {
    return open(gpioFile(kernelGpio, "value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

const PinCapabilities& BBBPinProvider::getPinByName(const std::string& name) {
    return findPin([&](const BBBPinCapabilities& pin) { return pin.name == name; });
}

const PinCapabilities& BBBPinProvider::getPinByGPIO(int gpio) {
    // The sign test keeps a negative number from wrapping to a large unsigned one in the
    // comparison. Neither table holds GPIO 0, so asking for it gives the null pin, although that
    // pin's own number is 0.
    return findPin([&](const BBBPinCapabilities& pin) { return gpio >= 0 && pin.kernelGpio == uint32_t(gpio); });
}

const PinCapabilities& BBBPinProvider::getPinByUART(const std::string& signal) {
    // Without the test for an empty text, an empty signal would match the first pin that has no
    // UART.
    return findPin([&](const BBBPinCapabilities& pin) { return !pin.uart.empty() && pin.uart == signal; });
}

// Names come in table order, spelled as getPinByName expects them; the null pin is not among them.
std::vector<std::string> BBBPinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const BBBPinCapabilities& pin : boardPins())
        names.push_back(pin.name);
    return names;
}
