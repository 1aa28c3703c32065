// The overlay manager's HTTP routes under /models and /overlays. Not built
// yet: every request is answered 404.

#include "overlays/PixelOverlay.h"

std::shared_ptr<httpserver::http_response> PixelOverlayManager::render_GET(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}

std::shared_ptr<httpserver::http_response> PixelOverlayManager::render_POST(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}

std::shared_ptr<httpserver::http_response> PixelOverlayManager::render_PUT(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}
