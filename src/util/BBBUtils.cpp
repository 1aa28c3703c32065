// BeagleBone and PocketBeagle header pins. The header tables are not built
// yet, so the provider knows no pins.

#include "util/BBBUtils.h"

void BBBPinProvider::Init() {
}

const PinCapabilities& BBBPinProvider::getPinByName(const std::string& name) {
    return NULL_PIN_INSTANCE;
}
