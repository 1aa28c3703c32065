#pragma once
// Pins by name, GPIO number or UART signal: the machine's GPIO chips and the
// board's own pin table behind one process-wide registry.

#include <cstdint>
#include <string>

class PinCapabilitiesProvider;

// One hardware line. Lookups never fail: a pin nobody knows is a null pin
// whose operations do nothing and whose ptr() is null.
class PinCapabilities {
public:
    PinCapabilities(const std::string& pinName, uint8_t kernelGpioNumber)
        : name(pinName), kernelGpio(kernelGpioNumber), gpioLine(kernelGpioNumber) {}
    virtual ~PinCapabilities() = default;

    // Sets the pin's mode ("gpio", "gpio_pu", "gpio_pd", "pwm", "uart", ...)
    // and direction (output when true); 0 on success, -1 on failure.
    virtual int configPin(const std::string& mode = "gpio", bool directionOut = true) const = 0;
    virtual bool getValue() const = 0;
    virtual void setValue(bool value) const = 0;
    // The record itself, or null for a null pin.
    virtual const PinCapabilities* ptr() const { return this; }

    // Makes `provider` the board's pin table for the rest of the process; the
    // registry owns it from now on (null: a board without one). `processName`
    // labels the GPIO line requests.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);
    // The installed provider's pin of that name, or its null pin.
    static const PinCapabilities& getPinByName(const std::string& name);
    // The installed provider's pin of that kernel GPIO number, or its null pin.
    static const PinCapabilities& getPinByGPIO(int gpio);
    // The installed provider's pin carrying that UART signal ("ttyS1-tx"), or its null pin.
    static const PinCapabilities& getPinByUART(const std::string& signal);
    // Hands the display's I2C bus to the front-panel program (true) or takes
    // it back for this process (false).
    static void enableOledScreen(int i2cBus, bool enable);

    std::string name;
    uint32_t kernelGpio;
    uint8_t gpioChip = 0;
    uint8_t gpioLine;
    int8_t pru = -1;
    int8_t pruPin = -1;
    int8_t pwm = -1;
    int8_t subPwm = -1;
    int8_t i2cBus = -1;
    std::string uart;
};

// The pin that stands in for every pin that does not exist.
class NoPinCapabilities : public PinCapabilities {
public:
    explicit NoPinCapabilities(const std::string& pinName) : PinCapabilities(pinName, 0) {}

    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override { return 0; }
    bool getValue() const override { return false; }
    void setValue(bool value) const override {}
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
};

// The provider of a board without a pin table of its own.
class NoPinCapabilitiesProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override { return NULL_PIN_INSTANCE; }
};
