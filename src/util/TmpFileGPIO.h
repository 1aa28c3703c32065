#pragma once
// Simulated pins for machines without any: a pin's level is whether the file
// /tmp/GPIO-<name> exists, so other programs can set and read it too.

#include <string>
#include <vector>

#include "util/GPIOUtils.h"

class TmpFilePinCapabilities : public PinCapabilitiesFluent<TmpFilePinCapabilities> {
public:
    TmpFilePinCapabilities(const std::string& pinName, uint32_t kernelGpioNumber);

    // Clears the pin (removes the file); the mode and direction mean nothing here.
    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override;
    bool supportsPullUp() const override { return false; }
    bool supportsPullDown() const override { return false; }
    bool supportsGpiod() const override { return false; }
    bool getValue() const override;
    void setValue(bool value) const override;
    int setupPWM(int maxValueNS = 25500) const override { return 0; }
    void setPWMValue(int valueNS) const override {}
    bool supportPWM() const override { return false; }
    uint32_t getPWMRegisterAddress() const override { return 0; }

    std::string file;
};

class NullTmpFilePinCapabilities : public TmpFilePinCapabilities {
public:
    NullTmpFilePinCapabilities() : TmpFilePinCapabilities("-none-", 0) {}
    const PinCapabilities* ptr() const override { return nullptr; }
};

extern const NullTmpFilePinCapabilities NULL_TMPFILE_INSTANCE;

// Pins TF-1 to TF-20 on GPIO numbers 1 to 20.
class TmpFilePinProvider : public PinCapabilitiesProvider {
public:
    void Init() override;
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int gpio) override;
    const PinCapabilities& getPinByUART(const std::string& signal) override;
    std::vector<std::string> getPinNames() override;
};
