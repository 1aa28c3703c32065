// Tests of the BeagleBone header pins on a simulated board: both header
// tables row by row, the board model, the multiplexer, direction and export
// writes of each mode, bank registers in /dev/mem, ePWM through sysfs, and
// the hand-over of the display's I2C bus around a bus pin's change.

#include "util/BBBUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/SimulatedBoard.h"
#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"
#include "util/DisplayBus.h"

namespace {

// The header tables as the board's documentation gives them: pin, kernel
// GPIO, PRU and its bit, PWM module and output (0 = A, 1 = B), I2C bus, UART
// signal; -1 and "" for none.
struct Row {
    // Spelled with a hyphen, as the provider's names are. The multiplexer's sysfs entries use an
    // underscore, so "P9-12" here goes with "P9_12" in pinmuxState().
    const char* name;
    uint32_t gpio;
    // The roles are independent of one another: P8-45 has both a PRU bit and a PWM output. pru and
    // pruPin are set or -1 together, and so are pwm and subPwm.
    int pru, pruPin, pwm, subPwm, i2c;
    // Must not be null: the table test reads its first character to see whether the pin has a
    // signal.
    const char* uart;
};

// Row order matters, because getPinNames() must return the names in exactly this order. A kernel
// GPIO may appear only once, since the lookup by GPIO must lead back to the same row.
const std::vector<Row> BEAGLEBONE_ROWS = {
    { "P8-03", 38, -1, -1, -1, -1, -1, "" },
    { "P8-04", 39, -1, -1, -1, -1, -1, "" },
    { "P8-05", 34, -1, -1, -1, -1, -1, "" },
    { "P8-06", 35, -1, -1, -1, -1, -1, "" },
    { "P8-07", 66, -1, -1, -1, -1, -1, "" },
    { "P8-08", 67, -1, -1, -1, -1, -1, "" },
    { "P8-09", 69, -1, -1, -1, -1, -1, "" },
    { "P8-10", 68, -1, -1, -1, -1, -1, "" },
    { "P8-11", 45, 0, 15, -1, -1, -1, "" },
    { "P8-12", 44, 0, 14, -1, -1, -1, "" },
    { "P8-13", 23, -1, -1, 2, 1, -1, "" },
    { "P8-14", 26, -1, -1, -1, -1, -1, "" },
    { "P8-15", 47, -1, -1, -1, -1, -1, "" },
    { "P8-16", 46, -1, -1, -1, -1, -1, "" },
    { "P8-17", 27, -1, -1, -1, -1, -1, "" },
    { "P8-18", 65, -1, -1, -1, -1, -1, "" },
    { "P8-19", 22, -1, -1, 2, 0, -1, "" },
    { "P8-20", 63, 1, 13, -1, -1, -1, "" },
    { "P8-21", 62, 1, 12, -1, -1, -1, "" },
    { "P8-22", 37, -1, -1, -1, -1, -1, "" },
    { "P8-23", 36, -1, -1, -1, -1, -1, "" },
    { "P8-24", 33, -1, -1, -1, -1, -1, "" },
    { "P8-25", 32, -1, -1, -1, -1, -1, "" },
    { "P8-26", 61, -1, -1, -1, -1, -1, "" },
    { "P8-27", 86, 1, 8, -1, -1, -1, "" },
    { "P8-28", 88, 1, 10, -1, -1, -1, "" },
    { "P8-29", 87, 1, 9, -1, -1, -1, "" },
    { "P8-30", 89, 1, 11, -1, -1, -1, "" },
    { "P8-31", 10, -1, -1, -1, -1, -1, "" },
    { "P8-32", 11, -1, -1, -1, -1, -1, "" },
    { "P8-33", 9, -1, -1, -1, -1, -1, "" },
    { "P8-34", 81, -1, -1, 1, 1, -1, "" },
    { "P8-35", 8, -1, -1, -1, -1, -1, "" },
    { "P8-36", 80, -1, -1, 1, 0, -1, "" },
    { "P8-37", 78, -1, -1, -1, -1, -1, "ttyS5-tx" },
    { "P8-38", 79, -1, -1, -1, -1, -1, "ttyS5-rx" },
    { "P8-39", 76, 1, 6, -1, -1, -1, "" },
    { "P8-40", 77, 1, 7, -1, -1, -1, "" },
    { "P8-41", 74, 1, 4, -1, -1, -1, "" },
    { "P8-42", 75, 1, 5, -1, -1, -1, "" },
    { "P8-43", 72, 1, 2, -1, -1, -1, "" },
    { "P8-44", 73, 1, 3, -1, -1, -1, "" },
    { "P8-45", 70, 1, 0, 2, 0, -1, "" },
    { "P8-46", 71, 1, 1, 2, 1, -1, "" },
    { "P9-11", 30, -1, -1, -1, -1, -1, "ttyS4-rx" },
    { "P9-12", 60, -1, -1, -1, -1, -1, "" },
    { "P9-13", 31, -1, -1, -1, -1, -1, "ttyS4-tx" },
    { "P9-14", 50, -1, -1, 1, 0, -1, "" },
    { "P9-15", 48, -1, -1, -1, -1, -1, "" },
    { "P9-16", 51, -1, -1, 1, 1, -1, "" },
    { "P9-17", 5, -1, -1, -1, -1, 1, "" },
    { "P9-18", 4, -1, -1, -1, -1, 1, "" },
    { "P9-19", 13, -1, -1, -1, -1, 2, "" },
    { "P9-20", 12, -1, -1, -1, -1, 2, "" },
    { "P9-21", 3, -1, -1, 0, 1, -1, "ttyS2-tx" },
    { "P9-22", 2, -1, -1, 0, 0, -1, "ttyS2-rx" },
    { "P9-23", 49, -1, -1, -1, -1, -1, "" },
    { "P9-24", 15, -1, -1, -1, -1, -1, "ttyS1-tx" },
    { "P9-25", 117, 0, 7, -1, -1, -1, "" },
    { "P9-26", 14, -1, -1, -1, -1, -1, "ttyS1-rx" },
    { "P9-27", 115, 0, 5, -1, -1, -1, "" },
    { "P9-28", 113, 0, 3, -1, -1, -1, "" },
    { "P9-29", 111, 0, 1, 0, 1, -1, "" },
    { "P9-30", 112, 0, 2, -1, -1, -1, "" },
    { "P9-31", 110, 0, 0, 0, 0, -1, "" },
    { "P9-41", 20, -1, -1, -1, -1, -1, "" },
    { "P9-91", 116, 0, 6, -1, -1, -1, "" },
    { "P9-42", 7, -1, -1, -1, -1, -1, "ttyS3-tx" },
    { "P9-92", 114, 0, 4, -1, -1, -1, "" },
};

// The same kernel GPIO can have other roles here than on the larger board, so neither table can be
// derived from the other. GPIO 5 is on I2C bus 1 as P9-17 but on no bus as P1-06, and GPIO 15 has
// a bus only here, as P2-09.
const std::vector<Row> POCKETBEAGLE_ROWS = {
    { "P1-02", 87, 1, 9, -1, -1, -1, "" },
    { "P1-04", 89, 1, 11, -1, -1, -1, "" },
    { "P1-06", 5, -1, -1, -1, -1, -1, "" },
    { "P1-08", 2, -1, -1, 0, 0, -1, "ttyS2-rx" },
    { "P1-10", 3, -1, -1, 0, 1, -1, "ttyS2-tx" },
    { "P1-12", 4, -1, -1, -1, -1, -1, "" },
    { "P1-20", 20, -1, -1, -1, -1, -1, "" },
    { "P1-26", 12, -1, -1, -1, -1, 2, "" },
    { "P1-28", 13, -1, -1, -1, -1, 2, "" },
    { "P1-29", 117, 0, 7, -1, -1, -1, "" },
    { "P1-30", 43, 1, 15, -1, -1, -1, "ttyS0-tx" },
    { "P1-31", 114, 0, 4, -1, -1, -1, "" },
    { "P1-32", 42, 1, 14, -1, -1, -1, "ttyS0-rx" },
    { "P1-33", 111, 0, 1, 0, 1, -1, "" },
    { "P1-34", 26, -1, -1, -1, -1, -1, "" },
    { "P1-35", 88, 1, 10, -1, -1, -1, "" },
    { "P1-36", 110, 0, 0, 0, 0, -1, "" },
    { "P2-01", 50, -1, -1, 1, 0, -1, "" },
    { "P2-02", 59, -1, -1, -1, -1, -1, "" },
    { "P2-03", 23, -1, -1, 2, 1, -1, "" },
    { "P2-04", 58, -1, -1, -1, -1, -1, "" },
    { "P2-05", 30, -1, -1, -1, -1, -1, "ttyS4-rx" },
    { "P2-06", 57, -1, -1, -1, -1, -1, "" },
    { "P2-07", 31, -1, -1, -1, -1, -1, "ttyS4-tx" },
    { "P2-08", 60, -1, -1, -1, -1, -1, "" },
    { "P2-09", 15, -1, -1, -1, -1, 1, "ttyS1-tx" },
    { "P2-10", 52, -1, -1, -1, -1, -1, "" },
    { "P2-11", 14, -1, -1, -1, -1, 1, "ttyS1-rx" },
    { "P2-17", 65, -1, -1, -1, -1, -1, "" },
    { "P2-18", 47, -1, -1, -1, -1, -1, "" },
    { "P2-19", 27, -1, -1, -1, -1, -1, "" },
    { "P2-20", 64, -1, -1, -1, -1, -1, "" },
    { "P2-22", 46, -1, -1, -1, -1, -1, "" },
    { "P2-24", 44, 0, 14, -1, -1, -1, "" },
    { "P2-25", 41, -1, -1, -1, -1, -1, "" },
    { "P2-27", 40, -1, -1, -1, -1, -1, "" },
    { "P2-28", 116, 0, 6, -1, -1, -1, "" },
    { "P2-29", 7, -1, -1, -1, -1, -1, "" },
    { "P2-30", 113, 0, 3, -1, -1, -1, "" },
    { "P2-31", 19, -1, -1, -1, -1, -1, "" },
    { "P2-32", 112, 0, 2, -1, -1, -1, "" },
    { "P2-33", 45, 0, 15, -1, -1, -1, "" },
    { "P2-34", 115, 0, 5, -1, -1, -1, "" },
    { "P2-35", 86, 1, 8, -1, -1, -1, "" },
};

const char* const BLACK_MODEL = "TI AM335x BeagleBone Black";
const char* const POCKET_MODEL = "TI AM335x PocketBeagle";

// The device tree ends its texts with a zero byte.
void setModel(const SimulatedBoard& board, const std::string& model) {
    // The one-character string is needed because appending the literal "\0" would add nothing: as
    // a C string it ends at once.
    board.write("/proc/device-tree/model", model + std::string(1, '\0'));
}

std::string pinmuxState(const std::string& muxName) {
    // Takes the underscore spelling of the pin, such as "P9_12", not the name from the tables.
    return "/sys/devices/platform/ocp/ocp:" + muxName + "_pinmux/state";
}

std::string gpioFile(uint32_t gpio, const std::string& file) {
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + file;
}

// Takes each row as the expected value for one pin object, then checks that the GPIO and UART
// lookups return that same object by address. An equal copy would not pass.
TEST(BBBUtilsTest, EveryRowOfBothHeaderTablesIsFoundByNameGPIOAndUART) {
    struct Board {
        const char* model;
        const std::vector<Row>& rows;
        const std::vector<Row>& otherRows;
    };
    // Each pass needs a board of its own: the model is read only once per simulated board, so a
    // second model written to the first one would go unnoticed.
    for (const Board& boardCase : { Board{ BLACK_MODEL, BEAGLEBONE_ROWS, POCKETBEAGLE_ROWS },
                                    Board{ POCKET_MODEL, POCKETBEAGLE_ROWS, BEAGLEBONE_ROWS } }) {
        SCOPED_TRACE(boardCase.model);
        SimulatedBoard board;
        setModel(board, boardCase.model);
        BBBPinProvider provider;

        std::vector<std::string> names;
        for (const Row& row : boardCase.rows) {
            SCOPED_TRACE(row.name);
            names.push_back(row.name);
            const PinCapabilities& pin = provider.getPinByName(row.name);
            // A failed lookup still returns a reference, to the null pin, so success shows in
            // ptr() and not in the address. The assertion ends the whole test, not just this row.
            ASSERT_NE(pin.ptr(), nullptr);
            // TheValueFileOpensForPolling casts a provider's pin to this type without a check and
            // relies on what is verified here.
            EXPECT_NE(dynamic_cast<const BBBPinCapabilities*>(&pin), nullptr);
            EXPECT_EQ(pin.name, row.name);
            EXPECT_EQ(pin.kernelGpio, row.gpio);
            EXPECT_EQ(pin.gpioChip, row.gpio / 32);
            EXPECT_EQ(pin.gpioLine, row.gpio % 32);
            EXPECT_EQ(pin.pru, row.pru);
            EXPECT_EQ(pin.pruPin, row.pruPin);
            EXPECT_EQ(pin.pwm, row.pwm);
            EXPECT_EQ(pin.subPwm, row.subPwm);
            EXPECT_EQ(pin.i2cBus, row.i2c);
            EXPECT_EQ(pin.uart, row.uart);
            EXPECT_EQ(pin.supportPWM(), row.pwm != -1);
            // Indexed by the row's module number. The conditional below keeps a pin without PWM,
            // whose module is -1, from indexing before the array; such a pin must report address
            // 0.
            const uint32_t modules[] = { 0x48300200, 0x48302200, 0x48304200 };
            EXPECT_EQ(pin.getPWMRegisterAddress(), row.pwm == -1 ? 0u : modules[row.pwm]);

            // Kernel GPIO numbers and UART signals are unique within a table.
            EXPECT_EQ(&provider.getPinByGPIO(row.gpio), &pin);
            if (*row.uart) {
                EXPECT_EQ(&provider.getPinByUART(row.uart), &pin);
            }
        }
        EXPECT_EQ(provider.getPinNames(), names);

        // The other board's header names are not this board's pins.
        for (const Row& row : boardCase.otherRows) {
            // Skips a name that both boards have. As the tables stand there is none, since one
            // uses P8 and P9 and the other P1 and P2.
            if (std::find(names.begin(), names.end(), row.name) == names.end()) {
                EXPECT_EQ(&provider.getPinByName(row.name), &NULL_BBB_INSTANCE) << row.name;
            }
        }
    }
}

// The names tried show that matching is exact: lower case and an underscore both miss. GPIO 1 is
// in neither table, and 128 + 38 would turn into 38, the pin P8-03, if a lookup wrapped the number
// at the four banks of 32 lines.
TEST(BBBUtilsTest, MissingPinsAreTheProvidersNullPin) {
    for (const char* model : { BLACK_MODEL, POCKET_MODEL }) {
        SCOPED_TRACE(model);
        SimulatedBoard board;
        setModel(board, model);
        BBBPinProvider provider;
        // UART 3 only transmits; an empty signal must not match the pins without a UART.
        for (const PinCapabilities* pin :
             { &provider.getPinByName("p9-12"), &provider.getPinByName(""), &provider.getPinByName("P9_12"),
               &provider.getPinByGPIO(-1), &provider.getPinByGPIO(1), &provider.getPinByGPIO(128 + 38),
               &provider.getPinByUART("ttyS3-rx"), &provider.getPinByUART("") }) {
            // Compared by address: all failed lookups share one object, which callers can
            // recognise by its null ptr().
            EXPECT_EQ(pin, &NULL_BBB_INSTANCE);
            EXPECT_EQ(pin->ptr(), nullptr);
            EXPECT_EQ(pin->name, "-none-");
            EXPECT_TRUE(pin->toJSON().isNull());
        }
    }
    // No model file is written here. That counts as board code 0, which has the P8 and P9 headers.
    SimulatedBoard board;
    BBBPinProvider provider;
    // The spot checks a reader can follow: P9-92, the second ball of P9-42, is PRU 0 bit 4.
    const PinCapabilities& pin = provider.getPinByName("P9-92");
    EXPECT_EQ(pin.kernelGpio, 114u);
    EXPECT_EQ(pin.pru, 0);
    EXPECT_EQ(pin.pruPin, 4);
    EXPECT_EQ(provider.getPinByUART("ttyS4-tx").name, "P9-13");
}

TEST(BBBUtilsTest, TheModelTextChoosesTheBoardAndItsTable) {
    struct Case {
        const char* model;  // null: no model file
        // What getBeagleBoneType() returns. Only 4 selects the P1 and P2 table; the others,
        // including the fallback 0, use the P8 and P9 table.
        int code;
    };
    // The last rows are near misses that must fall back to 0. "TI AM335x " with its space is ten
    // characters; without the space, cutting ten leaves "ocketBeagle", and a bare "PocketBeagle"
    // leaves "le". "Green Gateway" shows that a known text followed by more is not a match.
    const Case cases[] = {
        { nullptr, 0 },
        { BLACK_MODEL, 0 },
        { "TI AM335x BeagleBone Black Wireless", 1 },
        { "TI AM335x BeagleBone Green", 2 },
        { "TI AM335x BeagleBone Green Wireless", 3 },
        { POCKET_MODEL, 4 },
        { "SanCloud BeagleBone Enhanced", 5 },
        // Exact texts only, after exactly ten characters of vendor prefix.
        { "TI AM335x BeagleBone Green Gateway", 0 },
        { "TI AM335xPocketBeagle", 0 },
        { "PocketBeagle", 0 },
        { "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model ? c.model : "(no model file)");
        SimulatedBoard board;
        if (c.model)
            setModel(board, c.model);
        EXPECT_EQ(getBeagleBoneType(), c.code);
        BBBPinProvider provider;
        EXPECT_EQ(provider.getPinByName("P1-36").ptr() != nullptr, c.code == 4);
        EXPECT_EQ(provider.getPinByName("P8-03").ptr() != nullptr, c.code != 4);

        // Read once: a later change of the file is not seen.
        setModel(board, POCKET_MODEL);
        // This includes the case without a file: its absence is remembered as 0 even though a
        // PocketBeagle text now exists. The PocketBeagle case rewrites its own text, so the other
        // cases carry this check.
        EXPECT_EQ(getBeagleBoneType(), c.code);
    }
    // A model file ending in a newline instead of the zero byte.
    SimulatedBoard board;
    // Needs a new board, as those in the loop have already settled their type. The trailing
    // newline must be dropped just as the zero byte is, or the exact comparison would give 0.
    board.write("/proc/device-tree/model", std::string(POCKET_MODEL) + "\n");
    EXPECT_EQ(getBeagleBoneType(), 4);
}

// Gives each test a BeagleBone Black with an empty export file and no pin exported. Tests create
// the multiplexer and direction files they need, so a file left out stands for something the
// kernel does not offer.
class BBBPinTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        setModel(board, BLACK_MODEL);
        // Starts empty so that a test can tell "nothing was exported" from a number written there.
        board.write("/sys/class/gpio/export", "");
    }

    // A pin the kernel has already exported: its direction file exists.
    void exported(uint32_t gpio) const { board.write(gpioFile(gpio, "direction"), ""); }

    // Declared before the provider, and so constructed first and destroyed last. The provider is
    // given no reference to the board, so the simulated tree has to be in place before it.
    SimulatedBoard board;
    // Constructed before SetUp() writes the model. The table is the same either way, because a
    // missing model file and BLACK_MODEL both mean code 0. A fixture for the PocketBeagle could
    // not count on that.
    BBBPinProvider provider;
};

// Runs every mode with both directions, since the output argument must have no effect in the modes
// that leave the direction file alone.
TEST_F(BBBPinTest, EachModeWritesTheMultiplexerAndOnlyTheGPIOModesWriteTheDirection) {
    struct Case {
        const char* mode;
        bool writesDirection;
    };
    const Case cases[] = { { "gpio", true },   { "gpio_pu", true }, { "gpio_pd", true }, { "pruout", true },
                           { "pwm", false },   { "uart", false },   { "i2c", false },    { "default", false } };
    const PinCapabilities& pin = provider.getPinByName("P9-12");
    for (const Case& c : cases) {
        for (bool output : { true, false }) {
            SCOPED_TRACE(std::string(c.mode) + (output ? " out" : " in"));
            // Both files are emptied before each run; otherwise text from the previous mode could
            // pass for a write by this one, or hide that none took place.
            board.write(pinmuxState("P9_12"), "");
            board.write(gpioFile(60, "direction"), "");
            ASSERT_EQ(pin.configPin(c.mode, output), 0);
            // The mode goes to the multiplexer as given, with a newline, while the numbers written
            // to export and the PWM files have none.
            EXPECT_EQ(board.read(pinmuxState("P9_12")), std::string(c.mode) + "\n");
            EXPECT_EQ(board.read(gpioFile(60, "direction")), c.writesDirection ? (output ? "out\n" : "in\n") : "");
            // Already exported: export is left alone.
            EXPECT_EQ(board.read("/sys/class/gpio/export"), "");
        }
    }
}

TEST_F(BBBPinTest, APinNotYetExportedIsExportedAndMissingFilesFailTheConfiguration) {
    // No direction file: the pin is exported first. The simulated kernel
    // makes no direction file, so a GPIO mode then fails; pwm needs none.
    board.write(pinmuxState("P8_07"), "");
    const PinCapabilities& pin = provider.getPinByName("P8-07");
    // P8-07 has no PWM output in the table, yet this succeeds: configPin() writes the mode it is
    // given without checking it against the pin's capabilities.
    EXPECT_EQ(pin.configPin("pwm", true), 0);
    EXPECT_EQ(board.read("/sys/class/gpio/export"), "66");
    EXPECT_EQ(pin.configPin("gpio", true), -1);
    // The multiplexer is written before the direction, so it already says "gpio" when the call
    // returns -1. A failed configuration does not mean that nothing changed.
    EXPECT_EQ(board.read(pinmuxState("P8_07")), "gpio\n");
    EXPECT_FALSE(board.exists(gpioFile(66, "direction")));

    // No multiplexer for the pin: -1 before any direction is written, and
    // nothing is created in the kernel's tree.
    exported(45);
    // The direction file exists here, so only the absent multiplexer can cause the failure, and
    // the still empty file proves that the call stopped before the direction.
    EXPECT_EQ(provider.getPinByName("P8-11").configPin("gpio", true), -1);
    EXPECT_FALSE(board.exists(pinmuxState("P8_11")));
    EXPECT_EQ(board.read(gpioFile(45, "direction")), "");
    std::string log = LogText();
    EXPECT_NE(log.find(board.path(gpioFile(66, "direction"))), std::string::npos) << log;
    EXPECT_NE(log.find(board.path(pinmuxState("P8_11"))), std::string::npos) << log;
}

// Covers each of the four banks, and bank 0 twice, with bit 31 as the edge. The bit is the GPIO
// number modulo 32: P8-11 is GPIO 45, so bank 1 and bit 13.
TEST_F(BBBPinTest, LevelsAreBitsOfTheBankRegistersInDevMem) {
    ASSERT_TRUE(board.makeMemory());
    struct Case {
        const char* pin;
        off_t bank;
        uint32_t bit;
    };
    const Case cases[] = { { "P9-22", 0x44E07000, 1u << 2 },
                           { "P8-11", 0x4804C000, 1u << 13 },
                           { "P8-07", 0x481AC000, 1u << 2 },
                           { "P9-31", 0x481AE000, 1u << 14 },
                           { "P9-13", 0x44E07000, 1u << 31 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        const PinCapabilities& pin = provider.getPinByName(c.pin);
        // All other lines of the bank read high and only this one low, so a getValue() that failed
        // to mask its own bit would return true.
        board.setMemoryWord(c.bank + 0x138, ~c.bit);
        EXPECT_FALSE(pin.getValue());
        board.setMemoryWord(c.bank + 0x138, c.bit);
        EXPECT_TRUE(pin.getValue());

        // One bit to the set or the clear register, so other lines keep their levels.
        pin.setValue(true);
        // The simulated memory is plain storage: a word keeps what was written, where the real
        // register would act on the lines. That lets the test see the exact word and that the
        // opposite register was untouched.
        EXPECT_EQ(board.memoryWord(c.bank + 0x194), c.bit);
        EXPECT_EQ(board.memoryWord(c.bank + 0x190), 0u);
        pin.setValue(false);
        EXPECT_EQ(board.memoryWord(c.bank + 0x190), c.bit);
        // Clears both words for the next case in the same bank. P9-22 would leave 4 in the clear
        // register, and P9-13, also in bank 0, would then fail its check for 0.
        board.setMemoryWord(c.bank + 0x190, 0);
        board.setMemoryWord(c.bank + 0x194, 0);
    }
    EXPECT_EQ(LogText(), "");
}

// Works without the fixture because each pass needs a fresh log file as well as a fresh board, so
// that the messages can be counted separately.
TEST(BBBUtilsTest, WithoutDevMemPinsReadLowIgnoreWritesAndSayItOnce) {
    // No /dev/mem at all, and one that opens but cannot be mapped.
    for (bool fifo : { false, true }) {
        SCOPED_TRACE(fifo ? "a FIFO" : "missing");
        ScratchDirectory logDir;
        SetLogFile(logDir.path("test.log").c_str());
        SimulatedBoard board;
        if (fifo) {
            board.makeDirectory("/dev");
            ASSERT_EQ(mkfifo(board.path("/dev/mem").c_str(), 0600), 0);
        }
        BBBPinProvider provider;
        const PinCapabilities& pin = provider.getPinByName("P8-11");
        for (int i = 0; i < 3; i++) {
            // Writing high and then reading low shows that the write is dropped, not remembered in
            // place of the register.
            pin.setValue(true);
            EXPECT_FALSE(pin.getValue());
        }
        // Another bank, 3 instead of 1, must not add a message of its own.
        EXPECT_FALSE(provider.getPinByName("P9-31").getValue());
        SetLogFile("");
        std::string log = readFile(logDir.path("test.log"));
        // Seven accesses, three writes and four reads, may leave only one line.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(board.path("/dev/mem")), std::string::npos) << log;
    }
}

class BBBPWMTest : public BBBPinTest {
protected:
    // The sysfs files of one ePWM output, as the kernel shows them on pwmchip `chip`.
    std::string outputFile(int chip, int output, const std::string& file) const {
        return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(output) + "/" + file;
    }
    // The kernel creates an output's files when its number is written to export. The simulated
    // tree does not react to writes, so they are made in advance; leaving this call out simulates
    // an output that never appears.
    void makeOutput(int chip, int output) const {
        board.write("/sys/class/pwm/pwmchip" + std::to_string(chip) + "/export", "");
        for (const char* file : { "period", "duty_cycle", "enable" })
            board.write(outputFile(chip, output, file), "");
    }
};

TEST_F(BBBPWMTest, SetupExportsAndEnablesTheModulesOutputOnceAndTheDutyFileHoldsTheLastValue) {
    // P9-14 is module 1 output A, whose driver lists it as pwmchip3.
    board.makeDirectory("/sys/bus/platform/drivers/ehrpwm/48302200.pwm/pwm/pwmchip3");
    board.write(pinmuxState("P9_14"), "");
    makeOutput(3, 0);
    const PinCapabilities& pin = provider.getPinByName("P9-14");

    // The pin is put in "pwm" mode by the set-up itself, with no configPin() beforehand. The
    // period is written as given, and the output is enabled with a duty of 0.
    ASSERT_EQ(pin.setupPWM(25500), 0);
    EXPECT_EQ(board.read(pinmuxState("P9_14")), "pwm\n");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip3/export"), "0");
    EXPECT_EQ(board.read(outputFile(3, 0, "period")), "25500");
    EXPECT_EQ(board.read(outputFile(3, 0, "duty_cycle")), "0");
    EXPECT_EQ(board.read(outputFile(3, 0, "enable")), "1");

    // Shorter numbers follow longer ones on purpose: writing "100" over "25500" without dropping
    // the old text would leave "10000".
    for (int value : { 12800, 25500, 100, 0 }) {
        pin.setPWMValue(value);
        EXPECT_EQ(board.read(outputFile(3, 0, "duty_cycle")), std::to_string(value));
    }

    // A second set-up does nothing at all.
    for (const char* file : { "period", "enable" })
        board.write(outputFile(3, 0, file), "");
    // Emptied, like period and enable, so that any write by the second set-up would show. That
    // call still returns 0, and its new period of 1000 is ignored.
    board.write(pinmuxState("P9_14"), "");
    EXPECT_EQ(pin.setupPWM(1000), 0);
    EXPECT_EQ(board.read(outputFile(3, 0, "period")), "");
    EXPECT_EQ(board.read(outputFile(3, 0, "enable")), "");
    EXPECT_EQ(board.read(pinmuxState("P9_14")), "");
    pin.setPWMValue(7);
    EXPECT_EQ(board.read(outputFile(3, 0, "duty_cycle")), "7");
}

// Without a driver directory to name the chip, the set-up falls back to pwmchip0. Output B is
// number 1, both in export and in the directory name pwm1.
TEST_F(BBBPWMTest, OutputBOfAModuleTheDriverDoesNotListIsOnChipZero) {
    // P8-13 is module 2 output B.
    board.write(pinmuxState("P8_13"), "");
    makeOutput(0, 1);
    const PinCapabilities& pin = provider.getPinByName("P8-13");
    ASSERT_EQ(pin.setupPWM(5000), 0);
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip0/export"), "1");
    EXPECT_EQ(board.read(outputFile(0, 1, "period")), "5000");
    pin.setPWMValue(2500);
    EXPECT_EQ(board.read(outputFile(0, 1, "duty_cycle")), "2500");
}

TEST_F(BBBPWMTest, PinsWithoutPWMAndOutputsThatCannotBeSetUpTouchNothing) {
    // No PWM on P9-12: 0, and not even the multiplexer is written.
    board.write(pinmuxState("P9_12"), "");
    const PinCapabilities& plain = provider.getPinByName("P9-12");
    // A pin without PWM is not an error: the set-up returns 0, and the value given afterwards is
    // ignored.
    EXPECT_EQ(plain.setupPWM(25500), 0);
    plain.setPWMValue(100);
    EXPECT_EQ(board.read(pinmuxState("P9_12")), "");

    // An output whose period cannot be written: -1, and values go nowhere.
    board.write(pinmuxState("P9_16"), "");
    // Only the export file exists, so exporting can succeed but the directory pwm1 is absent.
    // P9-16 is output B of module 1, on chip 0 because no driver directory lists the module.
    board.write("/sys/class/pwm/pwmchip0/export", "");
    const PinCapabilities& pin = provider.getPinByName("P9-16");
    EXPECT_EQ(pin.setupPWM(25500), -1);
    pin.setPWMValue(100);
    EXPECT_FALSE(board.exists(outputFile(0, 1, "duty_cycle")));
    EXPECT_NE(LogText().find(board.path(outputFile(0, 1, ""))), std::string::npos) << LogText();

    // Once the kernel shows the output, a new set-up works.
    makeOutput(0, 1);
    // A failed set-up is not remembered as done, unlike a successful one, which turns later calls
    // into no-ops. Callers can therefore try again.
    EXPECT_EQ(pin.setupPWM(25500), 0);
    pin.setPWMValue(100);
    EXPECT_EQ(board.read(outputFile(0, 1, "duty_cycle")), "100");
}

TEST_F(BBBPinTest, TheValueFileOpensForPolling) {
    auto& pin = static_cast<const BBBPinCapabilities&>(provider.getPinByName("P8-12"));
    // No value file exists yet, so there is nothing to open.
    EXPECT_EQ(pin.openValueForPoll(), -1);
    board.write(gpioFile(44, "value"), "1\n");
    int fd = pin.openValueForPoll();
    ASSERT_GE(fd, 0);
    // Zero-filled and larger than the two bytes expected, so the text is terminated for the string
    // comparison.
    char text[4] = {};
    EXPECT_EQ(read(fd, text, sizeof(text)), 2);
    EXPECT_STREQ(text, "1\n");
    // The descriptor belongs to the caller, who has to close it.
    close(fd);
}

// A front-panel program on bus 2 that lets go of the bus when asked and
// takes it back when allowed, noting what the pin multiplexer said each time.
class FrontPanel {
public:
    FrontPanel(DisplayBusBlock& shared, const SimulatedBoard& simulated, const std::string& state,
               std::vector<std::string>& seen)
        : block(shared), board(simulated), muxState(state), events(seen) {
        // The block is filled in before the thread starts, so the loop's first look already finds
        // an active display on bus 2 with no request pending.
        block.i2cBus = 2;
        block.displayActive = 1;
        block.releaseRequest = 0;
        thread = std::thread([this] { loop(); });
    }
    ~FrontPanel() {
        // The loop has to be told to stop before the join, and the join has to come before the
        // members go: destroying a std::thread that is still joinable ends the program.
        stopping = true;
        thread.join();
    }

private:
    void loop() {
        // Bounds the thread's life if a test gets stuck. It is longer than each of the test's own
        // 20-second waits, so the panel does not give up before them.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopping && std::chrono::steady_clock::now() < deadline) {
            bool active = block.displayActive != 0;
            if (block.releaseRequest == 1 && active) {
                // Noted before displayActive drops, because the pin may be changed as soon as it
                // does. In the other order the multiplexer could already show the new mode.
                events.push_back("released with mux \"" + board.read(muxState) + "\"");
                block.displayActive = 0;
            } else if (block.releaseRequest == 0 && !active) {
                // Also noted before the flag is raised. The test waits for that flag before its
                // next configPin(), so the text read here is still the one that ended the previous
                // hand-over.
                events.push_back("resumed with mux \"" + board.read(muxState) + "\"");
                block.displayActive = 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Refers to the shared mapping, which must outlive the panel. The flags in it are the only
    // channel between this thread and the pin code.
    DisplayBusBlock& block;
    const SimulatedBoard& board;
    std::string muxState;
    // Read once the panel has stopped.
    std::vector<std::string>& events;
    std::atomic<bool> stopping{ false };
    std::thread thread;
};

// Follows two hand-overs: the first by one pin alone, the second begun by P9-20 and ended by
// P9-19. The panel's notes prove the order, since they record what the multiplexer held at each
// release and each return.
TEST_F(BBBPinTest, ABusPinTakesTheDisplayBusBeforeItChangesAndGivesItBackAfter) {
    // The block lives in a /dev/shm of the test's own.
    std::string why = runInPrivateMountNamespace(
        [] {
            // An empty text means the mount worked; otherwise the text is the reason, which ends
            // up in the skip message.
            return mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0
                       ? std::string()
                       : mountFailure("mounting a tmpfs on /dev/shm");
        },
        [&] {
            DisplayBusMapping mapping;
            ASSERT_NE(mapping.block(), nullptr);
            board.write(pinmuxState("P9_19"), "");
            exported(13);
            const PinCapabilities& pin = provider.getPinByName("P9-19");
            // Declared outside the panel's scope: the thread appends to it without a lock, so it
            // is compared only after the destructor has joined the thread.
            std::vector<std::string> events;
            {
                FrontPanel panel(*mapping.block(), board, pinmuxState("P9_19"), events);
                ASSERT_EQ(pin.configPin("gpio", true), 0);
                // A GPIO mode keeps the request standing after the call returns, so the display
                // stays off the bus while the pin is in other use.
                EXPECT_EQ(mapping.block()->releaseRequest.load(), 1);
                EXPECT_EQ(mapping.block()->displayActive.load(), 0);
                EXPECT_EQ(board.read(gpioFile(13, "direction")), "out\n");

                ASSERT_EQ(pin.configPin("i2c", false), 0);
                EXPECT_EQ(mapping.block()->releaseRequest.load(), 0);
                // Still "out" although the call passed false, because i2c mode does not write the
                // direction.
                EXPECT_EQ(board.read(gpioFile(13, "direction")), "out\n");
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // configPin() only withdraws the request; the panel notices on its next turn.
                // Without this wait the next request could come before the display had resumed,
                // and an event would be lost.
                while (mapping.block()->displayActive == 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_EQ(mapping.block()->displayActive.load(), 1);
                // Each pin of the bus, with any other mode, asks again; back to default returns it.
                ASSERT_EQ(provider.getPinByName("P9-20").configPin("pruout", true), -1);
                EXPECT_EQ(mapping.block()->releaseRequest.load(), 1);
                // Another pin of the same bus can return it, as the request belongs to the bus and
                // not to the pin that made it.
                EXPECT_EQ(pin.configPin("default", false), 0);
                EXPECT_EQ(mapping.block()->releaseRequest.load(), 0);
                // Lets the panel note its second return before the scope ends and stops it.
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (mapping.block()->displayActive == 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_EQ(mapping.block()->displayActive.load(), 1);
            }
            // The third entry still says i2c because the panel watches P9_19, which the failed
            // change of P9-20 did not touch.
            EXPECT_EQ(events, (std::vector<std::string>{ "released with mux \"\"", "resumed with mux \"i2c\n\"",
                                                         "released with mux \"i2c\n\"",
                                                         "resumed with mux \"default\n\"" }));
            // Pins of no bus leave the display alone.
            board.write(pinmuxState("P9_12"), "");
            exported(60);
            EXPECT_EQ(provider.getPinByName("P9-12").configPin("gpio", true), 0);
            // The panel has gone but left displayActive at 1, so a request made by mistake would
            // still be seen here.
            EXPECT_EQ(mapping.block()->releaseRequest.load(), 0);
        });
    // The body did not run if the private mount could not be set up, so the test counts as
    // skipped, with the reason, and not as passed.
    if (!why.empty())
        GTEST_SKIP() << why;
}

} // namespace
