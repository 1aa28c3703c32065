// Simulated file pins. The files stay in /tmp whatever the system root is:
// they are meant to be reached by people and scripts on the machine.

#include "util/TmpFileGPIO.h"

#include <unistd.h>

#include "common.h"

const NullTmpFilePinCapabilities NULL_TMPFILE_INSTANCE;

// Filled by the first Init and never changed after, so references to the
// pins stay valid through any later set-up.
static std::vector<TmpFilePinCapabilities> TMPFILE_PINS;

TmpFilePinCapabilities::TmpFilePinCapabilities(const std::string& pinName, uint32_t kernelGpioNumber)
    : PinCapabilitiesFluent(pinName, kernelGpioNumber), file("/tmp/GPIO-" + pinName) {}

int TmpFilePinCapabilities::configPin(const std::string& mode, bool directionOut) const {
    unlink(file.c_str());
    return 0;
}

bool TmpFilePinCapabilities::getValue() const {
    return FileExists(file);
}

void TmpFilePinCapabilities::setValue(bool value) const {
    if (value)
        Touch(file);
    else
        unlink(file.c_str());
}

void TmpFilePinProvider::Init() {
    if (!TMPFILE_PINS.empty())
        return;
    for (uint32_t i = 1; i <= 20; i++)
        TMPFILE_PINS.emplace_back("TF-" + std::to_string(i), i);
}

const PinCapabilities& TmpFilePinProvider::getPinByName(const std::string& name) {
    for (const TmpFilePinCapabilities& pin : TMPFILE_PINS) {
        if (pin.name == name)
            return pin;
    }
    return NULL_TMPFILE_INSTANCE;
}

const PinCapabilities& TmpFilePinProvider::getPinByGPIO(int gpio) {
    for (const TmpFilePinCapabilities& pin : TMPFILE_PINS) {
        if (gpio >= 0 && pin.kernelGpio == static_cast<uint32_t>(gpio))
            return pin;
    }
    return NULL_TMPFILE_INSTANCE;
}

const PinCapabilities& TmpFilePinProvider::getPinByUART(const std::string& signal) {
    return NULL_TMPFILE_INSTANCE;
}

std::vector<std::string> TmpFilePinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const TmpFilePinCapabilities& pin : TMPFILE_PINS)
        names.push_back(pin.name);
    return names;
}
