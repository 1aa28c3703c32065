// The OLED driver on a simulated board: which bus it settles on, the pins it
// switches, the panels the display types make, and its fonts.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "oled/I2C.h"
#include "oled/SSD1306DisplayDriver.h"
#include "oled/SSD1306_OLED.h"
#include "support/OLEDTransfers.h"
#include "support/PixelDisplayDriver.h"
#include "util/BBBUtils.h"

namespace {

// Runs the driver against simulated device and pin files, then checks the recorded transfers, the
// pin states and the library's global frame buffer. The fixture sets up a BeagleBone Black with
// its pin files and a pin provider, and its initialize helper runs the driver under a RecordLimit,
// so that a pre-filled device accepts its selection and then fails. A device must be plugged
// before the driver is initialised. The open bus lives in the global I2C_DEV_2, which outlasts the
// driver object, so tests that initialise in a loop close and reset it themselves, and TearDown
// does it for the others.
const std::string BUS1 = "/dev/i2c-1";
const std::string BUS2 = "/dev/i2c-2";

std::string pinmuxState(const std::string& pin) {
    return "/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state";
}

// While it lives, no file grows past `records` device records: the device
// whose file already holds records - 1 takes one more operation (the slave
// selection) and refuses the next, as a panel that answers its address but
// not its set-up. SIGXFSZ is ignored meanwhile, so the write just fails.
class RecordLimit {
public:
    // Counted in records; the limit itself is this times the record size. It must stay above the
    // 27 records a working type 1 panel makes during initialize, because the limit applies to that
    // device's file as well.
    static constexpr int RECORDS = 64;

    RecordLimit() {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Ignored before the limit drops, because the default action of SIGXFSZ ends the process
        // at the first refused write.
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit changes. The hard one stays as saved, so the destructor can raise
        // the soft limit again without privileges.
        limit.rlim_cur = RECORDS * sizeof(DeviceRecord);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~RecordLimit() {
        // The limit goes back before the signal action, so no write can meet the low limit while
        // SIGXFSZ is fatal again.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    // A device that selects its slave and then refuses every write.
    static void plugRefusingDevice(const SimulatedBoard& board, const std::string& device) {
        // Fills 63 records with zero bytes. The selection becomes the 64th and ends exactly at the
        // limit, so the next record has no room. The refusal depends on a RecordLimit being alive
        // at that time.
        board.write(device, std::string((RECORDS - 1) * sizeof(DeviceRecord), '\0'));
    }
    // The records made after the filling.
    static std::vector<DeviceEvent> newEvents(const SimulatedBoard& board, const std::string& device) {
        std::vector<DeviceEvent> events = deviceEvents(board, device);
        // Drops the 63 filler records: of 64 in the file, one event remains. The min keeps the
        // erase range valid when there are fewer.
        events.erase(events.begin(), events.begin() + std::min<size_t>(events.size(), RECORDS - 1));
        return events;
    }

private:
    rlimit saved;
    void (*previous)(int);
};

class SSD1306DisplayDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Device-tree strings end in a NUL byte, hence the one added here.
        board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
        for (const char* pin : { "P9_17", "P9_18", "P2_09", "P2_11" })
            board.write(pinmuxState(pin), "");
        PinCapabilities::InitGPIO("nrpoled", new BBBPinProvider());
    }
    void TearDown() override {
        // Zero and negative values count as no open device. The reset keeps a closed descriptor
        // number from reaching the next test.
        if (I2C_DEV_2.fd > 0)
            Close_device(I2C_DEV_2.fd);
        I2C_DEV_2 = {};
        PinCapabilities::InitGPIO("nrpoled", nullptr);
    }

    // initialize's result, the bus it gave, and what it printed.
    bool initialize(int type, int& bus, std::string& printed) {
        // The driver object ends with this call, but the bus stays open in I2C_DEV_2, so a caller
        // can go on to Display() and has to see that the descriptor is closed.
        SSD1306DisplayDriver driver(type);
        bus = 0;
        testing::internal::CaptureStdout();
        bool result;
        {
            // The limit holds for the whole process, so it covers this one call and is lifted
            // before the captured output is read.
            RecordLimit limit;
            result = driver.initialize(bus);
        }
        printed = testing::internal::GetCapturedStdout();
        return result;
    }

    SimulatedBoard board;
};

} // namespace

TEST_F(SSD1306DisplayDriverTest, APanelOnBusTwoIsUsedThere) {
    plugDevice(board, BUS2);
    plugDevice(board, BUS1);
    int bus;
    std::string printed;
    ASSERT_TRUE(initialize(1, bus, printed));
    EXPECT_EQ(bus, 2);
    EXPECT_EQ(printed, "");
    std::vector<DeviceEvent> events = deviceEvents(board, BUS2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], selectEvent(0x3C));
    // One slave selection, then the 26 one-byte commands of the 64-row SSD1306 set-up.
    EXPECT_EQ(events.size(), 1u + 26u);
    EXPECT_TRUE(deviceEvents(board, BUS1).empty());
    EXPECT_EQ(board.read(pinmuxState("P9_17")), "");
}

TEST_F(SSD1306DisplayDriverTest, APanelThatAnswersOnBusTwoButDoesNotStartIsTriedOnBusOne) {
    struct Case {
        const char* model;
        const char* pins[2];
        const char* otherPins[2];
    };
    const Case cases[] = { { "TI AM335x BeagleBone Black", { "P9_17", "P9_18" }, { "P2_09", "P2_11" } },
                           { "TI AM335x PocketBeagle", { "P2_09", "P2_11" }, { "P9_17", "P9_18" } } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        SimulatedBoard pocketOrBlack;
        for (const char* pin : { "P9_17", "P9_18", "P2_09", "P2_11" })
            pocketOrBlack.write(pinmuxState(pin), "");
        pocketOrBlack.write("/proc/device-tree/model", std::string(c.model) + '\0');
        // Renewed after the model file is written, since the expected pins differ by model.
        PinCapabilities::InitGPIO("nrpoled", new BBBPinProvider());
        RecordLimit::plugRefusingDevice(pocketOrBlack, BUS2);
        plugDevice(pocketOrBlack, BUS1);
        int bus;
        std::string printed;
        ASSERT_TRUE(initialize(1, bus, printed));
        EXPECT_EQ(bus, 1);
        // The selection still fitted under the limit and the first set-up write did not.
        EXPECT_EQ(RecordLimit::newEvents(pocketOrBlack, BUS2), std::vector<DeviceEvent>{ selectEvent(0x3C) });
        std::vector<DeviceEvent> onBusOne = deviceEvents(pocketOrBlack, BUS1);
        ASSERT_EQ(onBusOne.size(), 1u + 26u);
        EXPECT_EQ(onBusOne[0], selectEvent(0x3C));
        for (const char* pin : c.pins)
            EXPECT_EQ(pocketOrBlack.read(pinmuxState(pin)), "i2c\n") << pin;
        for (const char* pin : c.otherPins)
            EXPECT_EQ(pocketOrBlack.read(pinmuxState(pin)), "") << pin;
        // The frames go to bus 1 from now on.
        ASSERT_EQ(Display(), 0);
        // 27 records from initialisation, then one frame: 6 addressing commands and 1024 buffer
        // bytes in 8 transfers of 128.
        EXPECT_EQ(deviceEvents(pocketOrBlack, BUS1).size(), 1u + 26u + 6u + 8u);
        Close_device(I2C_DEV_2.fd);
        I2C_DEV_2 = {};
    }
}

TEST_F(SSD1306DisplayDriverTest, FailuresEndWithTheirMessage) {
    struct Case {
        const char* name;
        bool busTwo;
        bool busTwoStarts;
        bool busOne;
        const char* printed;
    };
    const Case cases[] = {
        { "no bus two", false, false, true, "(Main)i2c: OOPS! Something Went Wrong\n" },
        { "no bus one", true, false, false, "(Main)i2c1: OOPS! Something Went Wrong\n" },
        { "no panel on bus one", true, false, true, "Could not initialize display\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one board, so a device file left by the previous case would count as a
        // bus that is present.
        for (const std::string& device : { BUS1, BUS2 })
            std::remove(board.path(device).c_str());
        if (c.busTwo)
            RecordLimit::plugRefusingDevice(board, BUS2);
        if (c.busOne)
            RecordLimit::plugRefusingDevice(board, BUS1);
        board.write(pinmuxState("P9_17"), "");
        int bus = 0;
        std::string printed;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(initialize(1, bus, printed));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(bus, 0);
        // Bus 1 is tried only after bus 2 answered.
        EXPECT_EQ(board.read(pinmuxState("P9_17")), c.busTwo ? "i2c\n" : "");
        if (c.busOne && !c.busTwo) {
            // Just the filler is there: bus 1 was present but was not even selected.
            EXPECT_TRUE(RecordLimit::newEvents(board, BUS1).empty());
        }
        if (I2C_DEV_2.fd > 0)
            Close_device(I2C_DEV_2.fd);
        I2C_DEV_2 = {};
    }
}

TEST_F(SSD1306DisplayDriverTest, DisplayTypesChooseThePanelAndItsMounting) {
    struct Case {
        int type;
        int controller;
        int height;
        // First command after the display-off command.
        uint8_t second;
        // The frame-buffer byte and bit that pixel (0, 0) sets.
        int byte;
        uint8_t bits;
    };
    // On SSD1306 and SH1106 a byte holds eight rows of one column, so a panel mounted upside down
    // puts (0, 0) in the last byte, bit 0x80: 7 * 128 + 127 = 1023 for 64 rows, 3 * 128 + 127 =
    // 511 for 32. The SSD1327 packs two pixels to a byte and 64 bytes to a row, so its far corner
    // is the low half of byte 127 * 64 + 63 = 8191.
    const Case cases[] = {
        { 1, SSD1306_CONTROLLER, 64, 0xA8, 0, 0x01 },     { 2, SSD1306_CONTROLLER, 64, 0xA8, 1023, 0x80 },
        { 3, SSD1306_CONTROLLER, 32, 0xA8, 0, 0x01 },     { 4, SSD1306_CONTROLLER, 32, 0xA8, 511, 0x80 },
        { 5, SH1106_CONTROLLER, 64, 0xA8, 0, 0x01 },      { 7, SSD1306_CONTROLLER, 64, 0xA8, 0, 0x01 },
        { 9, SSD1327_CONTROLLER, 128, 0x15, 0, 0xF0 },    { 10, SSD1327_CONTROLLER, 128, 0x15, 8191, 0x0F },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        plugDevice(board, BUS2);
        SSD1306DisplayDriver driver(c.type);
        int bus = 0;
        ASSERT_TRUE(driver.initialize(bus));
        EXPECT_EQ(LED_DISPLAY_TYPE, c.controller);
        EXPECT_EQ(driver.getWidth(), 128);
        EXPECT_EQ(driver.getHeight(), c.height);
        EXPECT_EQ(driver.getMinimumRefresh(), 1000);
        std::vector<Transfer> writes = panelWrites(board, BUS2);
        ASSERT_GT(writes.size(), 2u);
        // A command transfer is the control byte 0x00 and the command. The slave selection is not
        // among the panel writes, so index 0 is the display-off command.
        EXPECT_EQ(writes[1], (Transfer{ 0x00, c.second }));
        driver.clearDisplay();
        driver.fillRect(0, 0, 1, 1, true);
        EXPECT_EQ(screen[c.byte], c.bits);
        Close_device(I2C_DEV_2.fd);
        I2C_DEV_2 = {};
    }
}

TEST_F(SSD1306DisplayDriverTest, OnlyTheExactFontNamesAreTaken) {
    SSD1306DisplayDriver driver(1);
    // As initialize leaves it.
    setTextSize(1);
    struct Case {
        const char* name;
        bool taken;
    };
    // The refused names are near misses, which a prefix, trimmed or case-blind comparison would
    // let through.
    for (const Case& c : { Case{ "", true }, Case{ "Roboto_Medium_14", true }, Case{ "Roboto_Medium_1", false },
                           Case{ "Roboto_Medium_14 ", false }, Case{ "Roboto_Medium_140", false },
                           Case{ "roboto_medium_14", false } })
        EXPECT_EQ(driver.setFont(c.name), c.taken) << c.name;
    // A refused name leaves the font as it was: here the title font.
    driver.setFont("Roboto_Medium_14");
    EXPECT_FALSE(driver.setFont("Arial"));
    // The font is global to the library, so the measured width of '#' tells which one is active.
    EXPECT_EQ(getTextWidth("#"), 10);
    driver.setFont("");
    EXPECT_EQ(getTextWidth("#"), 5);
}

TEST_F(SSD1306DisplayDriverTest, DrawingUsesTheLibraryAndOffSendsABlackFrame) {
    plugDevice(board, BUS2);
    SSD1306DisplayDriver driver(1);
    int bus = 0;
    ASSERT_TRUE(driver.initialize(bus));
    driver.clearDisplay();
    driver.printStringCentered(0, "ab", true);
    // 64 - 10 / 2: the text starts at column 59 with the first column of 'a'.
    EXPECT_EQ(screen[58], 0x00);
    EXPECT_EQ(screen[59], 0x20);
    driver.fillRect(0, 0, 128, 64, true);
    driver.printString(0, 0, "a", false);
    // The second column of 'a' is 0x54, so dark text on a lit buffer turns 0xFF into 0xAB.
    EXPECT_NE(screen[1], 0xFF);
    // The buffer is almost fully lit at this point, so the black frame below has to come from
    // displayOff.
    size_t before = panelWrites(board, BUS2).size();
    driver.displayOff();
    std::vector<Transfer> writes = panelWrites(board, BUS2);
    ASSERT_EQ(writes.size(), before + 6 + 8);
    Transfer black(129, 0);
    black[0] = 0x40;
    for (size_t i = before + 6; i < writes.size(); i++)
        EXPECT_EQ(writes[i], black);
}
