// Extension GPIO pins over the pin registry. Unknown pins come back as the
// null pin, whose operations pretend to work, so it is refused here: a user
// who names a pin the board lacks gets a failure, not a silent success.

#include "util/ExtGPIO.h"

#include "log.h"
#include "util/GPIOUtils.h"

// The pin, or null (logged) when the board has no such pin.
static const PinCapabilities* FindPin(int gpio) {
    const PinCapabilities* pin = PinCapabilities::getPinByGPIO(gpio).ptr();
    if (!pin)
        LogWarn(LOG_GPIO, "No GPIO pin %d on this board\n", gpio);
    return pin;
}

static bool KnownMode(int gpio, const std::string& mode) {
    if (mode == "Input" || mode == "Output")
        return true;
    LogWarn(LOG_GPIO, "Unsupported mode '%s' for GPIO pin %d\n", mode.c_str(), gpio);
    return false;
}

int SetupExtGPIO(int gpio, const std::string& mode) {
    if (!KnownMode(gpio, mode))
        return -1;
    const PinCapabilities* pin = FindPin(gpio);
    if (!pin)
        return -1;
    return pin->configPin("gpio", mode == "Output") == 0 ? 0 : -1;
}

int ExtGPIO(int gpio, const std::string& mode, int value) {
    if (!KnownMode(gpio, mode))
        return -1;
    const PinCapabilities* pin = FindPin(gpio);
    if (!pin)
        return -1;
    if (mode == "Input")
        return pin->getValue() ? 1 : 0;
    pin->setValue(value != 0);
    return value != 0 ? 1 : 0;
}
