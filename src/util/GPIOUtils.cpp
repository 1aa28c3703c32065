// The pin registry. GPIO chips are not enumerated yet, so every lookup is
// answered by the board provider.

#include "util/GPIOUtils.h"

#include <memory>

const NoPinCapabilities NULL_PIN_INSTANCE("-none-");

static std::string PROCESS_NAME = "NRPD";
// Until InitGPIO, lookups still work and find no pins.
static std::unique_ptr<PinCapabilitiesProvider> PIN_PROVIDER = std::make_unique<NoPinCapabilitiesProvider>();

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PROCESS_NAME = processName;
    PIN_PROVIDER.reset(provider ? provider : new NoPinCapabilitiesProvider());
    PIN_PROVIDER->Init();
}

const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    return PIN_PROVIDER->getPinByName(name);
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int gpio) {
    return PIN_PROVIDER->getPinByGPIO(gpio);
}

const PinCapabilities& PinCapabilities::getPinByUART(const std::string& signal) {
    return PIN_PROVIDER->getPinByUART(signal);
}
