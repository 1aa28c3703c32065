#pragma once
// BeagleBone and PocketBeagle header pins: the board provider of the pin
// registry, the board model, and the pin class that drives a header pin
// through the GPIO bank registers, the pin multiplexer and the ePWM modules.

#include <cstdint>
#include <string>
#include <vector>

#include "util/GPIOUtils.h"

// The board model: 0 BeagleBone Black (and any board not named below),
// 1 Black Wireless, 2 Green, 3 Green Wireless, 4 PocketBeagle, 5 SanCloud
// BeagleBone Enhanced. Read once for each system root.
int getBeagleBoneType();

// Writes `text` to a file the kernel already made (a sysfs attribute at its
// full path): never creates one, and truncates so that a file in a simulated
// tree holds the last value. False, with errno set, when it cannot.
bool WriteKernelFile(const std::string& path, const std::string& text);

// A header pin; its GPIO bank is kernel GPIO / 32 and its bit the rest.
class BBBPinCapabilities : public PinCapabilitiesFluent<BBBPinCapabilities> {
public:
    BBBPinCapabilities(const std::string& pinName, uint32_t kernelGpioNumber);

    // Writes `mode` into the pin multiplexer and, for the modes the GPIO
    // block drives, the direction; a pin of an I2C bus takes the bus from the
    // front-panel program first, and gives it back for "i2c" and "default".
    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override;
    // Levels go through the bank registers in /dev/mem; while those cannot
    // be mapped the pin reads low and ignores writes.
    bool getValue() const override;
    void setValue(bool value) const override;
    // Exports and enables the pin's ePWM output once; 0, or -1 after an error
    // line when a file of it cannot be written.
    int setupPWM(int maxValueNS = 25500) const override;
    void setPWMValue(int valueNS) const override;
    bool supportPWM() const override { return pwm != -1; }
    uint32_t getPWMRegisterAddress() const override;

    // The pin's value file opened read-only and non-blocking for poll(2), -1
    // when it cannot be opened; the caller closes it.
    virtual int openValueForPoll() const;
};

// The provider's null pin: a header pin named "-none-" whose ptr() is null.
class NullBBBPinCapabilities : public BBBPinCapabilities {
public:
    NullBBBPinCapabilities() : BBBPinCapabilities("-none-", 0) {}
    const PinCapabilities* ptr() const override { return nullptr; }
};

extern const NullBBBPinCapabilities NULL_BBB_INSTANCE;

// The header table of the board in use: P8/P9 on the BeagleBones, P1/P2 on
// the PocketBeagle.
class BBBPinProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int gpio) override;
    const PinCapabilities& getPinByUART(const std::string& signal) override;
    std::vector<std::string> getPinNames() override;
};
