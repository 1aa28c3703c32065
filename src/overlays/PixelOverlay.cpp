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

std::shared_ptr<httpserver::http_response> PixelOverlayManager::render_GET(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}

std::shared_ptr<httpserver::http_response> PixelOverlayManager::render_POST(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}

std::shared_ptr<httpserver::http_response> PixelOverlayManager::render_PUT(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}
