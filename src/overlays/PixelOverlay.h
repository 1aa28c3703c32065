#pragma once
// The overlay manager: the registry of pixel overlay models, merged over the
// sequence data in every output frame. Also the HTTP resource at /models and
// /overlays.

#include <atomic>
#include <cstdint>
#include <memory>

#include "httpserver/http_resource.h"

class PixelOverlayManager : public httpserver::http_resource {
public:
    static PixelOverlayManager INSTANCE;

    PixelOverlayManager();
    ~PixelOverlayManager() override;

    PixelOverlayManager(const PixelOverlayManager&) = delete;
    PixelOverlayManager& operator=(const PixelOverlayManager&) = delete;

    // Loads the overlay models and the fonts; called once at daemon start.
    void Initialize();

    // Asked on every frame and main-loop pass, so it must not take a lock.
    bool hasActiveOverlays() const { return activeCount > 0; }
    // Lays every active model over the channel buffer; once per composed
    // frame, on the channel-output thread.
    void doOverlays(uint8_t* channels);

    // No model or overlay routes exist yet: every request is answered 404.
    std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override;

private:
    // Active models plus fixed-value channel ranges.
    std::atomic<int> activeCount{ 0 };
};
