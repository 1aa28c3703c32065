#pragma once
// BeagleBone and PocketBeagle header pins: the board provider of the pin registry.

#include "util/GPIOUtils.h"

class BBBPinProvider : public PinCapabilitiesProvider {
public:
    void Init() override;
    const PinCapabilities& getPinByName(const std::string& name) override;
};
