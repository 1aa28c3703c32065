// The overlay manager. No model is loaded yet, so none can be active.

#include "overlays/PixelOverlay.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

PixelOverlayManager::PixelOverlayManager() {
}

PixelOverlayManager::~PixelOverlayManager() {
}

void PixelOverlayManager::Initialize() {
}

void PixelOverlayManager::doOverlays(uint8_t* channels) {
}
