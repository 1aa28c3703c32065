#pragma once
// A sub-model: a rectangle of another model, its parent. What is drawn into
// it is written into the parent's data block, so an effect can run on one
// part of a display while the rest keeps its own content.

#include "overlays/PixelOverlayModel.h"

class PixelOverlayModelSub : public PixelOverlayModel {
public:
    explicit PixelOverlayModelSub(const Json::Value& config);

    void setState(PixelOverlayState state) override;
    // Writes the sub-model's pixels into the parent's data block; the
    // parent's own doOverlay carries them to the channel buffer.
    void doOverlay(uint8_t* channels) override;
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;

    // Looks the parent up on first need (it may be added later in the same
    // file); logs and answers false while it does not exist.
    bool foundParent();

private:
    std::atomic<PixelOverlayModel*> m_parent{ nullptr };
    int m_xOffset = 0;
    int m_yOffset = 0;
};
