// The pin registry. GPIO chips are not enumerated yet; the board provider is
// installed and initialised.

#include "util/GPIOUtils.h"

#include <memory>

static std::string PROCESS_NAME = "NRPD";
static std::unique_ptr<PinCapabilitiesProvider> PIN_PROVIDER;

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PROCESS_NAME = processName;
    PIN_PROVIDER.reset(provider ? provider : new NoPinCapabilitiesProvider());
    PIN_PROVIDER->Init();
}
