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
    // The manager is about to delete `model`: a parent is looked up again.
    void forgetParent(PixelOverlayModel* model);
    // Takes this sub-model's region out of its parent before it is deleted.
    void leaveParent();

private:
    // The pixels as the parent's region write takes them: w × h RGB triplets.
    const uint8_t* rgbPixels();

    std::string m_parentName;
    std::atomic<PixelOverlayModel*> m_parent{ nullptr };
    // Used when the data block is not plain RGB rows (channels per node not 3).
    std::vector<uint8_t> m_rgb;
    int m_xOffset = 0;
    int m_yOffset = 0;
};
