#pragma once
// Pins by name, GPIO number or UART signal: the machine's GPIO chips and the
// board's own pin table behind one process-wide registry.

#include <gpiod.hpp>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PinCapabilitiesProvider;

// One hardware line. Lookups never fail: a pin nobody knows is a null pin
// whose operations do nothing and whose ptr() is null. Kernel GPIO numbers,
// chip indexes and line offsets are kept whole: boards with more than 256
// lines exist, and a number cut to 8 bits finds the wrong pin.
class PinCapabilities {
public:
    PinCapabilities(const std::string& pinName, uint32_t kernelGpioNumber)
        : name(pinName), kernelGpio(kernelGpioNumber), gpioLine(kernelGpioNumber) {}
    virtual ~PinCapabilities() = default;

    // {"pin", "gpio", "gpioChip", "gpioLine", ["pru", "pruPin"], ["pwm",
    // "subPwm"], ["i2c"], ["uart"], "supportsPullUp", "supportsPullDown"};
    // null for a pin without a name and for "-none-".
    virtual Json::Value toJSON() const;
    // Sets the pin's mode ("gpio", "gpio_pu", "gpio_pd", "pwm", "uart", "i2c",
    // "pruout", "default") and direction (output when true); 0 on success,
    // -1 on failure.
    virtual int configPin(const std::string& mode = "gpio", bool directionOut = true) const = 0;
    virtual bool supportsPullUp() const { return true; }
    virtual bool supportsPullDown() const { return true; }
    virtual bool supportsGpiod() const { return true; }
    virtual bool getValue() const = 0;
    virtual void setValue(bool value) const = 0;
    // Period and high time in nanoseconds.
    virtual int setupPWM(int maxValueNS = 25500) const = 0;
    virtual void setPWMValue(int valueNS) const = 0;
    virtual bool supportPWM() const = 0;
    // Physical address of the pin's PWM duty register, 0 for none.
    virtual uint32_t getPWMRegisterAddress() const { return 0; }
    // The record itself, or null for a null pin.
    virtual const PinCapabilities* ptr() const { return this; }

    // Enumerates the GPIO chips (once per process) and makes `provider` the
    // board's pin table; the registry keeps every provider it was given for
    // the rest of the process, so references to their pins stay valid (null:
    // a board without one). `processName` labels the GPIO line requests.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);
    // A chip line of that exact name, else the provider's pin or null pin.
    static const PinCapabilities& getPinByName(const std::string& name);
    // A chip line of that kernel GPIO number, else the provider's answer.
    static const PinCapabilities& getPinByGPIO(int gpio);
    // The provider's pin carrying that UART signal ("ttyS1-tx"), or its null pin.
    static const PinCapabilities& getPinByUART(const std::string& signal);
    // The provider's pin names in its order, then the chip lines'.
    static std::vector<std::string> getPinNames();
    // Gives the display's I2C bus back to the front-panel program (true) or
    // asks it to let go and waits until it has, 1.5 s at most (false). Only
    // when `i2cBus` is the bus the front panel's display is on.
    static void enableOledScreen(int i2cBus, bool enable);

    std::string name;
    uint32_t kernelGpio;
    uint32_t gpioChip = 0;
    uint32_t gpioLine;
    int8_t pru = -1;
    int8_t pruPin = -1;
    int8_t pwm = -1;
    int8_t subPwm = -1;
    int8_t i2cBus = -1;
    std::string uart;
};

// The base of every concrete pin class: setters that return the concrete
// class, so that a table row is one expression.
template <class T>
class PinCapabilitiesFluent : public PinCapabilities {
public:
    PinCapabilitiesFluent(const std::string& pinName, uint32_t kernelGpioNumber)
        : PinCapabilities(pinName, kernelGpioNumber) {}

    T& setPRU(int pruNumber, int pruPinNumber) {
        pru = static_cast<int8_t>(pruNumber);
        pruPin = static_cast<int8_t>(pruPinNumber);
        return self();
    }
    T& setPwm(int pwmModule, int pwmOutput) {
        pwm = static_cast<int8_t>(pwmModule);
        subPwm = static_cast<int8_t>(pwmOutput);
        return self();
    }
    T& setI2C(int bus) {
        i2cBus = static_cast<int8_t>(bus);
        return self();
    }
    T& setUART(const std::string& signal) {
        uart = signal;
        return self();
    }
    T& setGPIO(uint32_t chip, uint32_t line) {
        gpioChip = chip;
        gpioLine = line;
        return self();
    }

private:
    T& self() { return static_cast<T&>(*this); }
};

// The pin that stands in for every pin that does not exist.
class NoPinCapabilities : public PinCapabilitiesFluent<NoPinCapabilities> {
public:
    explicit NoPinCapabilities(const std::string& pinName, uint32_t kernelGpioNumber = 0)
        : PinCapabilitiesFluent(pinName, kernelGpioNumber) {}

    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override { return 0; }
    bool getValue() const override { return false; }
    void setValue(bool value) const override {}
    int setupPWM(int maxValueNS = 25500) const override { return 0; }
    void setPWMValue(int valueNS) const override {}
    bool supportPWM() const override { return false; }
    uint32_t getPWMRegisterAddress() const override { return 0; }
    const PinCapabilities* ptr() const override { return nullptr; }
};

// The registry's null pin, "-none-".
extern const NoPinCapabilities NULL_PIN_INSTANCE;

// A board's pin table.
class PinCapabilitiesProvider {
public:
    virtual ~PinCapabilitiesProvider() = default;

    virtual void Init() = 0;
    // The pin of that name, or the provider's null pin.
    virtual const PinCapabilities& getPinByName(const std::string& name) = 0;
    // The pin of that kernel GPIO number; a table that has none answers the null pin.
    virtual const PinCapabilities& getPinByGPIO(int gpio) { return NULL_PIN_INSTANCE; }
    // The pin carrying that UART signal; a table that has none answers the null pin.
    virtual const PinCapabilities& getPinByUART(const std::string& signal) { return NULL_PIN_INSTANCE; }
    // The table's pin names in table order.
    virtual std::vector<std::string> getPinNames() { return {}; }
};

// The provider of a board without a pin table of its own.
class NoPinCapabilitiesProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override { return NULL_PIN_INSTANCE; }
};

// A line of a GPIO character-device chip. Configure it before reading or
// driving it: until then it holds no line.
class GPIODCapabilities : public PinCapabilitiesFluent<GPIODCapabilities> {
public:
    GPIODCapabilities(const std::string& pinName, uint32_t kernelGpioNumber);

    // Opens the chip and requests the line (an output starts high); -1, with
    // a log line, when the chip cannot be opened or the line requested.
    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override;
    bool supportsPullUp() const override { return gpiodVersion > 104; }
    bool supportsPullDown() const override { return gpiodVersion > 104; }
    bool getValue() const override;
    void setValue(bool value) const override;
    int setupPWM(int maxValueNS = 25500) const override { return 0; }
    void setPWMValue(int valueNS) const override {}
    bool supportPWM() const override { return false; }
    uint32_t getPWMRegisterAddress() const override { return 0; }

    // The request configPin makes for `mode` and direction: input bias only
    // where libgpiod knows it (after 1.4).
    static gpiod::line_request lineRequest(const std::string& mode, bool directionOut);
    // "1.6.3" -> 106: major * 100 + minor; "" -> 0.
    static int versionNumber(const std::string& text);

    // libgpiod's version as major * 100 + minor, 0 until InitGPIO.
    static int gpiodVersion;
    // Empty until configPin, then the requested line.
    mutable gpiod::line line;
};

// What the registry learns of the machine's GPIO chips at start-up; tests
// feed their own.
class GPIOChipSource {
public:
    struct Chip {
        std::string label;
        uint32_t lines;
    };
    virtual ~GPIOChipSource() = default;
    virtual std::string libraryVersion() const = 0;
    // Every chip in the system's order; empty when chip 0 cannot be opened.
    virtual std::vector<Chip> chips() const = 0;
};

// The state behind PinCapabilities' statics: one per process, others in tests.
class PinRegistry {
public:
    explicit PinRegistry(std::unique_ptr<GPIOChipSource> chipSource);
    ~PinRegistry();
    PinRegistry(const PinRegistry&) = delete;
    PinRegistry& operator=(const PinRegistry&) = delete;

    // The process's registry, on libgpiod's chips.
    static PinRegistry& process();

    void init(const std::string& processName, PinCapabilitiesProvider* provider);
    const PinCapabilities& byName(const std::string& name) const;
    const PinCapabilities& byGPIO(int gpio) const;
    const PinCapabilities& byUART(const std::string& signal) const;
    std::vector<std::string> names() const;
    const std::string& processName() const { return consumer; }
    const std::vector<GPIODCapabilities>& gpiodPins() const { return chipLines; }

private:
    PinCapabilitiesProvider& provider() const;

    std::unique_ptr<GPIOChipSource> chips;
    std::string consumer = "NRPD";
    // Filled once and never changed after, so references stay valid.
    std::vector<GPIODCapabilities> chipLines;
    // Every provider ever installed, the current one last: pins handed out
    // by an earlier one stay valid.
    std::vector<std::unique_ptr<PinCapabilitiesProvider>> providers;
};
