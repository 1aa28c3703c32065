// Tests of the pin registry: the installed board provider answers lookups
// behind the machine's GPIO chip lines, which a fed chip list stands for.

#include "util/GPIOUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common.h"
#include "support/TestFiles.h"

namespace {

// A board with one output pin; setValue is seen through getValue.
class OnePinPin : public PinCapabilities {
public:
    OnePinPin(const std::string& pinName = "P8-07", uint32_t gpio = 66) : PinCapabilities(pinName, gpio) {}
    int configPin(const std::string&, bool) const override { return 0; }
    bool getValue() const override { return value; }
    // The interface's setter is const and the tests hold const references, hence the mutable
    // value.
    void setValue(bool on) const override { value = on; }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }

private:
    mutable bool value = false;
};

class OnePinProvider : public PinCapabilitiesProvider {
public:
    // The flag belongs to the test and must still exist when set-up calls Init, which writes
    // through the reference.
    explicit OnePinProvider(bool& initCalled, const std::string& pinName = "P8-07", uint32_t gpio = 66)
        : pin(pinName, gpio), initialised(initCalled) {}
    void Init() override { initialised = true; }
    const PinCapabilities& getPinByName(const std::string& name) override {
        // The two operands have different classes, so the cast gives them a common base. The
        // result is then a reference to the member itself, not a copy, and tests can compare
        // addresses.
        return name == pin.name ? static_cast<const PinCapabilities&>(pin) : nullPin;
    }
    const PinCapabilities& getPinByGPIO(int gpio) override {
        return gpio == static_cast<int>(pin.kernelGpio) ? static_cast<const PinCapabilities&>(pin) : nullPin;
    }
    std::vector<std::string> getPinNames() override { return { pin.name }; }

    OnePinPin pin;
    // A null pin apart from NULL_PIN_INSTANCE, so a test can tell a miss answered by the provider
    // from one with no provider installed.
    const NoPinCapabilities nullPin{ "board-none" };

private:
    bool& initialised;
};

// Chips as a test lists them; the list may change between set-ups.
class FedChips : public GPIOChipSource {
public:
    // Both are references to the test's own variables: a change made there is seen at the next
    // set-up, and they must outlive the registry that holds this source.
    FedChips(std::vector<Chip>& chipList, std::string& versionText) : list(chipList), version(versionText) {}
    std::string libraryVersion() const override { return version; }
    std::vector<Chip> chips() const override { return list; }

private:
    std::vector<Chip>& list;
    std::string& version;
};

// "name kernel-gpio/chip/line" of every chip line, in list order.
std::vector<std::string> describeLines(const PinRegistry& registry) {
    std::vector<std::string> result;
    for (const GPIODCapabilities& pin : registry.gpiodPins())
        result.push_back(pin.name + " " + std::to_string(pin.kernelGpio) + "/" + std::to_string(pin.gpioChip) + "/" +
                         std::to_string(pin.gpioLine));
    return result;
}

// A registry of its own over chips the test lists, so the process's stays
// as the machine has it.
class ChipRegistryTest : public ::testing::Test {
protected:
    // The version is a static of the class that each registry set-up overwrites, so it is put back
    // for the tests that follow.
    void SetUp() override { savedVersion = GPIODCapabilities::gpiodVersion; }
    void TearDown() override { GPIODCapabilities::gpiodVersion = savedVersion; }

    // Made at the first call and then kept, so repeated set-ups within a test reach the same
    // registry.
    PinRegistry& registry() {
        if (!made)
            made = std::make_unique<PinRegistry>(std::make_unique<FedChips>(chips, version));
        return *made;
    }
    std::vector<GPIOChipSource::Chip> chips;
    std::string version = "1.6.3";

private:
    int savedVersion = 0;
    // Declared after `chips` and `version`, so it is destroyed before the variables its chip
    // source refers to.
    std::unique_ptr<PinRegistry> made;
};

TEST(GPIOUtilsTest, TheInstalledProviderAnswersEveryLookupAndNoProviderMeansTheNullPin) {
    bool initialised = false;
    auto* provider = new OnePinProvider(initialised);
    PinCapabilities::InitGPIO("NRPD", provider);
    EXPECT_TRUE(initialised);

    const PinCapabilities& known = PinCapabilities::getPinByName("P8-07");
    // For a real pin ptr() is the pin's own address; for a null pin it is nullptr, which is how
    // callers recognise a miss.
    EXPECT_EQ(known.ptr(), &provider->pin);
    known.setValue(true);
    // A second lookup sees the value just set, so lookups return the one pin and not copies.
    EXPECT_TRUE(PinCapabilities::getPinByName("P8-07").getValue());
    // Names are matched whole and case-sensitively; a miss is the provider's own null pin.
    for (const char* name : { "p8-07", "P8-0", "" }) {
        SCOPED_TRACE(name);
        const PinCapabilities& missing = PinCapabilities::getPinByName(name);
        EXPECT_EQ(&missing, &provider->nullPin);
        EXPECT_EQ(missing.ptr(), nullptr);
    }

    // A later set-up without a provider replaces the board's table, and the
    // earlier pin stays usable for whoever holds it.
    PinCapabilities::InitGPIO("NRPD", nullptr);
    known.setValue(false);
    EXPECT_FALSE(known.getValue());
    // With no provider, a miss by name, GPIO or UART gives the shared null pin. It can be used
    // like any other: configuring it succeeds, a value set on it is dropped and it reads false.
    for (const PinCapabilities* none : { &PinCapabilities::getPinByName("P8-07"), &PinCapabilities::getPinByGPIO(66),
                                         &PinCapabilities::getPinByUART("ttyS1-tx") }) {
        EXPECT_EQ(none, &NULL_PIN_INSTANCE);
        EXPECT_EQ(none->ptr(), nullptr);
        EXPECT_EQ(none->name, "-none-");
        EXPECT_EQ(none->configPin("gpio", true), 0);
        none->setValue(true);
        EXPECT_FALSE(none->getValue());
        EXPECT_FALSE(none->supportPWM());
        EXPECT_EQ(none->getPWMRegisterAddress(), 0u);
    }
    // The null pin only stands for a miss and is not listed as a name.
    EXPECT_TRUE(PinCapabilities::getPinNames().empty());
}

TEST_F(ChipRegistryTest, ChipLinesAreNamedByLabelAndNumberedAcrossEveryChip) {
    struct Case {
        const char* what;
        std::vector<GPIOChipSource::Chip> chips;
        std::vector<std::string> lines;
    };
    // Kernel numbers run on across the chips. In the first case chips of 2, 2 and 1 lines start at
    // 0, 2 and 4, and the repeated label gets its letter before the dash. In the second the two
    // ignored banks use up 0 to 63 and the indexes 0 and 1, so the expander starts at 64 with
    // index 2. An empty `lines` means that only the second chip is checked.
    const std::vector<Case> cases = {
        { "a label used twice gets b, then c",
          { { "expander", 2 }, { "expander", 2 }, { "expander", 1 } },
          { "expander-0 0/0/0", "expander-1 1/0/1", "expanderb-0 2/1/0", "expanderb-1 3/1/1", "expanderc-0 4/2/0" } },
        { "an ignored bank still takes its numbers and index",
          { { "gpio-0-31", 32 }, { "gpio-32-63", 32 }, { "expander", 2 } },
          { "expander-0 64/2/0", "expander-1 65/2/1" } },
        { "54 and 8 lines", { { "pinctrl", 54 }, { "expander", 8 } }, {} },
        { "54 (ignored) and 8 lines", { { "pinctrl-bcm2711", 54 }, { "expander", 8 } }, {} },
        { "numbers past 255 are kept whole",
          { { "gpio-0-31", 300 }, { "wide", 2 } },
          { "wide-0 300/1/0", "wide-1 301/1/1" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chips = c.chips;
        // A new registry for each case, because one that has been set up keeps its chip lines when
        // the list changes.
        PinRegistry fresh(std::make_unique<FedChips>(chips, version));
        fresh.init("NRPD", nullptr);
        if (!c.lines.empty()) {
            EXPECT_EQ(describeLines(fresh), c.lines);
            continue;
        }
        // The second chip's line 0 follows the first chip's 54 lines.
        const PinCapabilities& second = fresh.byName("expander-0");
        ASSERT_NE(second.ptr(), nullptr);
        EXPECT_EQ(second.kernelGpio, 54u);
        EXPECT_EQ(second.gpioChip, 1u);
        EXPECT_EQ(second.gpioLine, 0u);
        // Both lookups must lead to the same object, not to two pins for one line.
        EXPECT_EQ(&fresh.byGPIO(54), &second);
    }
}

TEST_F(ChipRegistryTest, ChipLinesAnswerBeforeTheBoardAndAreListedAfterIt) {
    chips = { { "gpio-0-31", 256 }, { "P8", 70 } };
    bool initialised = false;
    // The board has a pin called P8-7 too, on GPIO 300.
    auto* provider = new OnePinProvider(initialised, "P8-7", 300);
    registry().init("NRPD", provider);
    EXPECT_TRUE(initialised);

    const PinCapabilities& byName = registry().byName("P8-7");
    EXPECT_NE(&byName, &provider->pin);
    // The number and the type both show that the chip line won over the board pin of the same
    // name.
    EXPECT_NE(dynamic_cast<const GPIODCapabilities*>(&byName), nullptr);
    EXPECT_EQ(byName.kernelGpio, 263u);
    // GPIO 300 is chip line 44, not the board's pin; 255 is on no line
    // but for an ignored chip, so the board answers (with its null pin).
    EXPECT_EQ(registry().byGPIO(300).name, "P8-44");
    EXPECT_EQ(&registry().byGPIO(255), &provider->nullPin);
    // A negative number matches no line and goes on to the provider, as does a name in the wrong
    // case.
    EXPECT_EQ(&registry().byGPIO(-1), &provider->nullPin);
    EXPECT_EQ(&registry().byName("p8-7"), &provider->nullPin);

    std::vector<std::string> names = registry().names();
    // One board name and 70 chip lines. P8-7 is listed twice, first for the board and again among
    // the chip's lines, as names are not merged.
    ASSERT_EQ(names.size(), 71u);
    EXPECT_EQ(names[0], "P8-7");
    EXPECT_EQ(names[1], "P8-0");
    EXPECT_EQ(names.back(), "P8-69");
}

TEST_F(ChipRegistryTest, ASecondSetUpKeepsTheChipLinesAndEveryPinHandedOut) {
    chips = { { "expander", 4 } };
    bool firstInitialised = false;
    auto* first = new OnePinProvider(firstInitialised, "P9-12", 60);
    registry().init("NRPD", first);
    // These references are taken before the second set-up and used after it, so set-up may neither
    // move nor free a pin it has handed out.
    const PinCapabilities& line = registry().byName("expander-3");
    const PinCapabilities& boardPin = registry().byName("P9-12");
    ASSERT_EQ(boardPin.ptr(), &first->pin);

    // The new list is ignored: chip lines come from the first set-up, so other-0 is a miss further
    // down. The process name and the provider are replaced.
    chips = { { "other", 2 } };
    bool secondInitialised = false;
    registry().init("NRPOLED", new OnePinProvider(secondInitialised, "P9-15", 48));
    EXPECT_TRUE(secondInitialised);
    EXPECT_EQ(registry().processName(), "NRPOLED");
    // Compared by address: an equal pin built anew would leave earlier holders with a dangling
    // reference.
    EXPECT_EQ(&registry().byName("expander-3"), &line);
    EXPECT_EQ(registry().byName("other-0").ptr(), nullptr);
    EXPECT_EQ(registry().byName("P9-15").kernelGpio, 48u);
    // The first board's pin is no longer found but still works.
    EXPECT_EQ(registry().byName("P9-12").ptr(), nullptr);
    boardPin.setValue(true);
    EXPECT_TRUE(boardPin.getValue());
}

TEST_F(ChipRegistryTest, TheLibraryVersionDecidesWhetherInputsGetABias) {
    struct Case {
        const char* text;
        int number;
    };
    // The number is major * 100 + minor and the patch level is dropped: "1.6.3" gives 106. As
    // numbers, 1.10 (110) ranks above 1.6 (106), which a comparison of the texts would get wrong.
    // An empty text gives 0, below every real version.
    for (const Case& c : std::vector<Case>{ { "1.4.1", 104 }, { "1.5", 105 }, { "1.6.3", 106 }, { "2.1", 201 },
                                            { "", 0 }, { "1.10.2", 110 } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GPIODCapabilities::versionNumber(c.text), c.number);
    }

    chips = { { "expander", 1 } };
    // Has to be set before init, which reads the version and stores its number.
    version = "1.4.1";
    registry().init("NRPD", nullptr);
    EXPECT_EQ(GPIODCapabilities::gpiodVersion, 104);
    const PinCapabilities& pin = registry().byName("expander-0");
    EXPECT_FALSE(pin.supportsPullUp());
    EXPECT_FALSE(pin.supportsPullDown());
    EXPECT_FALSE(pin.toJSON()["supportsPullUp"].asBool());
    // Below 105 even a pull-up request carries no flag.
    EXPECT_EQ(GPIODCapabilities::lineRequest("gpio_pu", false).flags.to_ulong(), 0u);

    version = "1.5";
    // The second set-up keeps the chip lines but reads the version again. The pin fetched earlier
    // now answers differently, so its bias support is not fixed when it is made.
    registry().init("NRPD", nullptr);
    EXPECT_TRUE(pin.supportsPullUp());
    EXPECT_TRUE(pin.toJSON()["supportsPullDown"].asBool());
    struct Request {
        const char* mode;
        bool output;
        std::bitset<32> flags;
    };
    // With 105 or later an input always gets a bias flag: up, down or explicitly disabled. Modes
    // match case-sensitively, so "GPIO_PU" counts as one without a pull. An output gets no bias
    // flag, whatever its mode.
    for (const Request& r : std::vector<Request>{
             { "gpio_pu", false, gpiod::line_request::FLAG_BIAS_PULL_UP },
             { "gpio_pd", false, gpiod::line_request::FLAG_BIAS_PULL_DOWN },
             { "gpio", false, gpiod::line_request::FLAG_BIAS_DISABLE },
             { "GPIO_PU", false, gpiod::line_request::FLAG_BIAS_DISABLE },
             { "gpio_pu", true, 0 },
         }) {
        SCOPED_TRACE(r.mode + std::string(r.output ? " out" : " in"));
        gpiod::line_request request = GPIODCapabilities::lineRequest(r.mode, r.output);
        EXPECT_EQ(request.flags, r.flags);
        EXPECT_EQ(request.request_type, r.output ? gpiod::line_request::DIRECTION_OUTPUT
                                                 : gpiod::line_request::DIRECTION_INPUT);
    }
}

class ChipLineTest : public LoggedTest {};

TEST_F(ChipLineTest, AChipThatCannotBeOpenedFailsTheConfigurationWithALogLine) {
    // No chip 4000 on any machine: libgpiod's error must not reach the caller.
    GPIODCapabilities pin("far-1", 1);
    // Sets the chip and line that configPin will ask for.
    pin.setGPIO(4000, 1);
    EXPECT_EQ(pin.configPin("gpio", true), -1);
    // After the failed configuration, setting and reading must neither throw nor log: the value
    // reads false and the one message below is from configPin.
    pin.setValue(true);
    EXPECT_FALSE(pin.getValue());
    auto messages = LogMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Could not configure GPIO pin far-1 (chip 4000, line 1) as gpio"), std::string::npos)
        << messages[0];
}

TEST(PinJSONTest, HoldsExactlyTheKeysOfWhatThePinHas) {
    // Overrides supportsPullDown but not supportsPullUp, so the JSON shows one answer of the
    // subclass beside one inherited.
    class TablePin : public PinCapabilitiesFluent<TablePin> {
    public:
        using PinCapabilitiesFluent::PinCapabilitiesFluent;
        int configPin(const std::string&, bool) const override { return 0; }
        bool supportsPullDown() const override { return false; }
        bool getValue() const override { return false; }
        void setValue(bool) const override {}
        int setupPWM(int) const override { return 0; }
        void setPWMValue(int) const override {}
        bool supportPWM() const override { return true; }
    };
    // Callers sort the result, so the comparison depends on which keys exist and not on their
    // order.
    auto keys = [](const Json::Value& value) {
        std::vector<std::string> names;
        for (auto it = value.begin(); it != value.end(); ++it)
            names.push_back(it.name());
        return names;
    };

    Json::Value plain = TablePin("P9-12", 60).toJSON();
    std::vector<std::string> plainKeys = keys(plain);
    std::sort(plainKeys.begin(), plainKeys.end());
    EXPECT_EQ(plainKeys, (std::vector<std::string>{ "gpio", "gpioChip", "gpioLine", "pin", "supportsPullDown",
                                                    "supportsPullUp" }));
    EXPECT_EQ(plain["pin"], "P9-12");
    EXPECT_TRUE(plain["gpio"].isUInt());
    EXPECT_EQ(plain["gpio"].asUInt(), 60u);
    EXPECT_EQ(plain["gpioChip"].asInt(), 0);
    // Without setGPIO the whole number is the line of chip 0: 60 stays 0/60 and is not split into
    // banks of 32.
    EXPECT_EQ(plain["gpioLine"].asInt(), 60);
    // The subclass's own answers are reported.
    EXPECT_EQ(plain["supportsPullUp"], true);
    EXPECT_EQ(plain["supportsPullDown"], false);

    TablePin full("P9-14", 50);
    // Each setter returns the subclass, which lets the calls be chained. Every one brings its own
    // keys: setPRU adds "pru" and "pruPin", setPwm adds "pwm" and "subPwm".
    full.setGPIO(1, 18).setPRU(1, 3).setPwm(1, 0).setI2C(2).setUART("ttyS2-rx");
    Json::Value all = full.toJSON();
    std::vector<std::string> allKeys = keys(all);
    std::sort(allKeys.begin(), allKeys.end());
    EXPECT_EQ(allKeys, (std::vector<std::string>{ "gpio", "gpioChip", "gpioLine", "i2c", "pin", "pru", "pruPin", "pwm",
                                                  "subPwm", "supportsPullDown", "supportsPullUp", "uart" }));
    EXPECT_EQ(all["gpioChip"].asInt(), 1);
    EXPECT_EQ(all["gpioLine"].asInt(), 18);
    EXPECT_EQ(all["pru"].asInt(), 1);
    EXPECT_EQ(all["pruPin"].asInt(), 3);
    EXPECT_EQ(all["pwm"].asInt(), 1);
    // A zero is still written; a key is left out only when the pin lacks the feature.
    EXPECT_EQ(all["subPwm"].asInt(), 0);
    EXPECT_EQ(all["i2c"].asInt(), 2);
    EXPECT_EQ(all["uart"], "ttyS2-rx");

    // PWM output 0 of module 0 is still a PWM pin.
    EXPECT_TRUE(TablePin("P9-22", 2).setPwm(0, 0).toJSON().isMember("subPwm"));
    // A pin with no name, or with the null pin's name, gives JSON null even though it has a GPIO
    // number.
    EXPECT_TRUE(TablePin("", 5).toJSON().isNull());
    EXPECT_TRUE(TablePin("-none-", 5).toJSON().isNull());
    EXPECT_TRUE(NULL_PIN_INSTANCE.toJSON().isNull());
    EXPECT_EQ(NULL_PIN_INSTANCE.ptr(), nullptr);
}

// What a child process checks on the lines of a loaded gpio-mockup chip: 0
// when all holds, else the number of the first check that failed.
int checkMockChipLines(const std::string& gpioinfoOutput) {
    // Runs in a forked child, where a failed gtest assertion would not reach the parent's results;
    // hence a number that becomes the exit status.
    PinCapabilities::InitGPIO("NRPD", nullptr);
    const PinCapabilities& pin = PinCapabilities::getPinByName("gpio-mockup-A-3");
    if (!pin.ptr() || !dynamic_cast<const GPIODCapabilities*>(&pin))
        return 1;
    // The line number is compared first, so a wrong line is never requested.
    if (pin.gpioLine != 3 || pin.configPin("gpio", true) != 0)
        return 2;
    // An output starts high.
    if (!pin.getValue())
        return 3;
    pin.setValue(false);
    if (pin.getValue())
        return 4;
    int out = open(gpioinfoOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnOptions options;
    options.outputFd = out;
    // Run while this process still holds the line, so that the listing names its user; the parent
    // looks for that name.
    int status = runProgram({ "gpioinfo", "gpio-mockup-A" }, options);
    close(out);
    return status == 0 ? 0 : 5;
}

TEST(GPIOChipLinesTest, ALineOfAMockChipIsListedRequestedAndDriven) {
    if (geteuid() != 0)
        GTEST_SKIP() << "loading gpio-mockup needs root";
    if (runProgram({ "modprobe", "gpio-mockup", "gpio_mockup_ranges=-1,8" }) != 0)
        GTEST_SKIP() << "the kernel module gpio-mockup cannot be loaded on this machine, so it has no GPIO chip to "
                        "test the chip lines on (the chip walk itself is tested on fed chip lists)";
    ScratchDirectory scratch;
    std::string listing = scratch.path("gpioinfo.txt");
    // A child process, so that the requested line is let go when it ends
    // and the module can be unloaded.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // shares with the test program by the fork.
    if (child == 0)
        _exit(checkMockChipLines(listing));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Comes after the wait, as the child holds a line until it ends, and before the checks on its
    // status, so a failed check does not leave the module loaded.
    runProgram({ "modprobe", "-r", "gpio-mockup" });
    // The exit status means something only if the child was not killed by a signal. A value from 1
    // to 5 then names the check that failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string info = readFile(listing);
    // The process name given to InitGPIO shows up, in quotes, as the user of the requested line.
    EXPECT_NE(info.find("\"NRPD\""), std::string::npos) << info;
}

}
