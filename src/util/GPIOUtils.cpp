// The pin registry: the lines of the machine's GPIO chips (through libgpiod),
// less the chips a board's own pin table covers, in front of that table.

#include "util/GPIOUtils.h"

#include <gpiod.h>

#include <set>

#include "log.h"

// Finds pins by name, kernel number or UART signal, and drives those that are plain chip lines
// through libgpiod. The registry's init comes first: it stores the consumer name, the library
// version and the provider, then turns the chips that are not ignored into pins. Name and number
// lookups search those pins first and fall back to the newest provider, while UART lookups go
// straight to it. A chip pin holds no line until configPin requests one, and getValue and setValue
// then work on that line. The static lookups of PinCapabilities forward to the one registry that
// process() builds on first use.
const NoPinCapabilities NULL_PIN_INSTANCE("-none-");

// One value shared by all chip pins. While it is 0, pulls are reported as unsupported and input
// requests carry no bias flag.
int GPIODCapabilities::gpiodVersion = 0;

// Chips whose lines a board's pin table already has (the BeagleBone's four
// banks) or that carry a Raspberry Pi's own functions.
static const std::set<std::string> PLATFORM_IGNORES = {
    "pinctrl-bcm2835", "pinctrl-bcm2711", "raspberrypi-exp-gpio", "brcmvirt-gpio",
    "gpio-0-31",       "gpio-32-63",      "gpio-64-95",           "gpio-96-127",
};

Json::Value PinCapabilities::toJSON() const {
    if (name.empty() || name == NULL_PIN_INSTANCE.name)
        return Json::Value();
    Json::Value result(Json::objectValue);
    result["pin"] = name;
    result["gpio"] = Json::UInt(kernelGpio);
    result["gpioChip"] = Json::UInt(gpioChip);
    result["gpioLine"] = Json::UInt(gpioLine);
    // -1 marks a function the pin lacks, so 0 is a real number here and is written out.
    if (pru != -1) {
        result["pru"] = pru;
        result["pruPin"] = pruPin;
    }
    if (pwm != -1) {
        result["pwm"] = pwm;
        result["subPwm"] = subPwm;
    }
    if (i2cBus != -1)
        result["i2c"] = i2cBus;
    if (!uart.empty())
        result["uart"] = uart;
    result["supportsPullUp"] = supportsPullUp();
    result["supportsPullDown"] = supportsPullDown();
    return result;
}

// ---- Chip lines -------------------------------------------------------------

GPIODCapabilities::GPIODCapabilities(const std::string& pinName, uint32_t kernelGpioNumber)
    : PinCapabilitiesFluent(pinName, kernelGpioNumber) {}

// Characters other than digits and dots are skipped, and a second dot ends the scan. "1.10" gives
// 1 * 100 + 10 = 110, above the 104 of "1.4", where comparing the texts would order them the other
// way.
int GPIODCapabilities::versionNumber(const std::string& text) {
    int major = 0;
    int minor = 0;
    bool inMinor = false;
    for (char c : text) {
        if (c == '.') {
            if (inMinor)
                break;
            inMinor = true;
        } else if (c >= '0' && c <= '9') {
            int& part = inMinor ? minor : major;
            part = part * 10 + (c - '0');
        }
    }
    return major * 100 + minor;
}

gpiod::line_request GPIODCapabilities::lineRequest(const std::string& mode, bool directionOut) {
    gpiod::line_request request;
    request.consumer = PinRegistry::process().processName();
    request.request_type = directionOut ? gpiod::line_request::DIRECTION_OUTPUT : gpiod::line_request::DIRECTION_INPUT;
    // Version 1.4 counts as 104, so bias flags start at 1.5 (105). An input in any mode but the
    // two pull modes asks for bias to be off.
    if (!directionOut && gpiodVersion > 104) {
        if (mode == "gpio_pu")
            request.flags = gpiod::line_request::FLAG_BIAS_PULL_UP;
        else if (mode == "gpio_pd")
            request.flags = gpiod::line_request::FLAG_BIAS_PULL_DOWN;
        else
            request.flags = gpiod::line_request::FLAG_BIAS_DISABLE;
    }
    return request;
}

int GPIODCapabilities::configPin(const std::string& mode, bool directionOut) const {
    // libgpiod reports a missing chip or a line another consumer holds by
    // throwing; callers test the result, so the error stops here.
    try {
        gpiod::chip chip(std::to_string(gpioChip), gpiod::chip::OPEN_BY_NUMBER);
        // The line is stored before it is requested. If the request throws, the member names a
        // line that is not held, which is why getValue and setValue also test is_requested().
        line = chip.get_line(gpioLine);
        line.request(lineRequest(mode, directionOut), 1);
        return 0;
    } catch (const std::exception& error) {
        LogErr(LOG_GPIO, "Could not configure GPIO pin %s (chip %u, line %u) as %s: %s\n", name.c_str(), gpioChip,
               gpioLine, mode.c_str(), error.what());
        return -1;
    }
}

// False stands for a low level, an unconfigured pin and a failed read alike.
bool GPIODCapabilities::getValue() const {
    if (!line || !line.is_requested())
        return false;
    try {
        return line.get_value() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void GPIODCapabilities::setValue(bool value) const {
    if (!line || !line.is_requested())
        return;
    try {
        line.set_value(value ? 1 : 0);
    } catch (const std::exception& error) {
        LogLimited(LOG_LEVEL_ERROR, LOG_GPIO, "Could not set GPIO pin %s: %s\n", name.c_str(), error.what());
    }
}

// ---- The registry -----------------------------------------------------------

namespace {

// The machine's chips, as libgpiod lists them.
class LibGpiodChipSource : public GPIOChipSource {
public:
    std::string libraryVersion() const override { return gpiod_version_string(); }

    std::vector<Chip> chips() const override {
        std::vector<Chip> result;
        // Chip 0 is only a probe, closed again at once; without it the iteration below is not
        // started.
        gpiod_chip* first = gpiod_chip_open_by_number(0);
        if (!first)
            return result;
        gpiod_chip_close(first);
        try {
            for (const gpiod::chip& chip : gpiod::make_chip_iter())
                result.push_back({ chip.label(), chip.num_lines() });
        } catch (const std::exception& error) {
            // Chips listed before the error are still returned.
            LogErr(LOG_GPIO, "Could not list the GPIO chips: %s\n", error.what());
        }
        return result;
    }
};

}

PinRegistry::PinRegistry(std::unique_ptr<GPIOChipSource> chipSource) : chips(std::move(chipSource)) {}

PinRegistry::~PinRegistry() = default;

PinRegistry& PinRegistry::process() {
    static PinRegistry registry(std::make_unique<LibGpiodChipSource>());
    return registry;
}

void PinRegistry::init(const std::string& processName, PinCapabilitiesProvider* provider) {
    consumer = processName;
    // The registry owns the provider from here on, so each call needs a heap object of its own,
    // not one passed before.
    providers.emplace_back(provider ? provider : new NoPinCapabilitiesProvider());
    GPIODCapabilities::gpiodVersion = GPIODCapabilities::versionNumber(chips->libraryVersion());

    // Lookups hand out references into this vector, and growing it later could move the pins. A
    // call that found no usable chip leaves it empty, so the next call looks again.
    if (chipLines.empty()) {
        // Ignored chips still take their place in the kernel's numbering and
        // in the chip indexes.
        uint32_t lineBase = 0;
        uint32_t chipIndex = 0;
        std::set<std::string> labels;
        for (const GPIOChipSource::Chip& chip : chips->chips()) {
            if (!PLATFORM_IGNORES.count(chip.label)) {
                std::string label = chip.label;
                // Chips may share a label, but byName needs distinct pin names: three chips
                // labelled "x" become "x", "xb" and "xc".
                for (char suffix = 'b'; labels.count(label) && suffix <= 'z'; suffix++)
                    label = chip.label + suffix;
                labels.insert(label);
                for (uint32_t offset = 0; offset < chip.lines; offset++) {
                    chipLines.emplace_back(label + "-" + std::to_string(offset), lineBase + offset)
                        .setGPIO(chipIndex, offset);
                }
            }
            // With an ignored chip of 54 lines followed by one of 8, the second starts at 54, so
            // its offset 3 is kernel number 57 on chip index 1.
            lineBase += chip.lines;
            chipIndex++;
        }
    }
    // Runs last, when the chip lines are in place and provider() already answers with this table.
    providers.back()->Init();
}

// The empty fallback lets lookups made before init answer with the null pin.
PinCapabilitiesProvider& PinRegistry::provider() const {
    static NoPinCapabilitiesProvider none;
    return providers.empty() ? none : *providers.back();
}

const PinCapabilities& PinRegistry::byName(const std::string& name) const {
    for (const GPIODCapabilities& pin : chipLines) {
        if (pin.name == name)
            return pin;
    }
    return provider().getPinByName(name);
}

const PinCapabilities& PinRegistry::byGPIO(int gpio) const {
    for (const GPIODCapabilities& pin : chipLines) {
        // The sign test guards the cast, which would turn -1 into 4294967295.
        if (gpio >= 0 && pin.kernelGpio == static_cast<uint32_t>(gpio))
            return pin;
    }
    return provider().getPinByGPIO(gpio);
}

const PinCapabilities& PinRegistry::byUART(const std::string& signal) const {
    return provider().getPinByUART(signal);
}

// A name known to both sides appears twice, though byName answers it with the chip line.
std::vector<std::string> PinRegistry::names() const {
    std::vector<std::string> result = provider().getPinNames();
    for (const GPIODCapabilities& pin : chipLines)
        result.push_back(pin.name);
    return result;
}

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PinRegistry::process().init(processName, provider);
}

const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    return PinRegistry::process().byName(name);
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int gpio) {
    return PinRegistry::process().byGPIO(gpio);
}

const PinCapabilities& PinCapabilities::getPinByUART(const std::string& signal) {
    return PinRegistry::process().byUART(signal);
}

std::vector<std::string> PinCapabilities::getPinNames() {
    return PinRegistry::process().names();
}
