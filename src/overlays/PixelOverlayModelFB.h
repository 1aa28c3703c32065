#pragma once
// An overlay model shown on a frame-buffer display instead of in the channel
// buffer: its data is a plain RGB picture of its grid, drawn on the display
// whenever it changed.

#include <memory>

#include "overlays/PixelOverlayModel.h"

class FrameBuffer;

class PixelOverlayModelFB : public PixelOverlayModel {
public:
    // A display that cannot be set up is logged; the model then works
    // without one and draws nothing.
    explicit PixelOverlayModelFB(const Json::Value& config);
    ~PixelOverlayModelFB() override;

    // Hands a changed picture to the display; the channel buffer is not touched.
    void doOverlay(uint8_t* channels) override;
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;

    bool hasDisplay() const { return m_frameBuffer != nullptr; }

private:
    std::unique_ptr<FrameBuffer> m_frameBuffer;
};
