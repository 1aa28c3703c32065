// Sub-models: a rectangle of a parent model. Their pixels are written into
// the parent's data block once per frame, before the parent is copied.

#include "overlays/PixelOverlayModelSub.h"

#include <json/value.h>

#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

PixelOverlayModelSub::PixelOverlayModelSub(const Json::Value& config) : PixelOverlayModel(config) {
    ConfigEntry entry(*m_config, "model-overlays.json", "sub-model " + getName(), LOG_CHANNELOUT);
    m_xOffset = entry.Int("XOffset", 0);
    m_yOffset = entry.Int("YOffset", 0);
    m_parentName = entry.Text("Parent");
    if (getChannelsPerNode() != 3)
        m_rgb.resize(getNodeMap().size());
}

bool PixelOverlayModelSub::foundParent() {
    if (m_parent.load())
        return true;
    PixelOverlayModel* parent = PixelOverlayManager::INSTANCE.getModel(m_parentName);
    // A sub-model of itself would write into its own block while it reads it.
    if (!parent || parent == this) {
        // Asked on every frame while the sub-model is active.
        LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "Unable to find parent\n");
        return false;
    }
    m_parent.store(parent);
    return true;
}

void PixelOverlayModelSub::forgetParent(PixelOverlayModel* model) {
    PixelOverlayModel* expected = model;
    m_parent.compare_exchange_strong(expected, nullptr);
}

void PixelOverlayModelSub::leaveParent() {
    if (PixelOverlayModel* parent = m_parent.load())
        parent->setChildState(getName(), PixelOverlayState::Disabled, m_xOffset, m_yOffset, getWidth(), getHeight());
}

void PixelOverlayModelSub::setState(PixelOverlayState state) {
    PixelOverlayModel::setState(state);
    if (foundParent())
        m_parent.load()->setChildState(getName(), state, m_xOffset, m_yOffset, getWidth(), getHeight());
}

void PixelOverlayModelSub::setData(const uint8_t* rgb) {
    if (!foundParent())
        return;
    PixelOverlayModel::setData(rgb);
}

void PixelOverlayModelSub::doOverlay(uint8_t* channels) {
    if (overlayBufferIsDirty())
        flushOverlayBuffer();
    if (!foundParent())
        return;
    PixelOverlayModel* parent = m_parent.load();
    if (parent->needRefresh())
        m_dirty = true;
    if (m_dirty) {
        parent->setData(rgbPixels(), m_xOffset, m_yOffset, getWidth(), getHeight(), getState());
        m_dirty = false;
    }
}

const uint8_t* PixelOverlayModelSub::rgbPixels() {
    if (m_rgb.empty())
        return getData();
    const std::vector<uint32_t>& map = getNodeMap();
    for (size_t i = 0; i < map.size(); i++)
        m_rgb[i] = map[i] == NO_CHANNEL ? 0 : m_data[map[i]];
    return m_rgb.data();
}
