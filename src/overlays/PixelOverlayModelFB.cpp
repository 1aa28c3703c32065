// Frame-buffer overlay models: the model's picture goes to its display's
// back buffer on the output thread, and the display's own thread shows it.

#include "overlays/PixelOverlayModelFB.h"

#include <cstring>

#include "FrameBuffer.h"
#include "log.h"

PixelOverlayModelFB::PixelOverlayModelFB(const Json::Value& config) : PixelOverlayModel(config) {
    if (!isValid())
        return;
    // The display reads the data block as RGB rows of the grid.
    if (int64_t(m_channelCount) != int64_t(m_width) * m_height * 3) {
        LogErr(LOG_CHANNELOUT, "Frame-buffer overlay model '%s' needs 3 channels a pixel, not %d\n", m_name.c_str(),
               m_channelsPerNode);
    } else {
        m_frameBuffer = std::make_unique<FrameBuffer>();
        if (!m_frameBuffer->FBInit(config))
            m_frameBuffer.reset();
    }
    if (!m_frameBuffer)
        LogErr(LOG_CHANNELOUT, "Error initialzing underlying FrameBuffer for Pixel Overlay Model '%s'\n",
               m_name.c_str());
}

PixelOverlayModelFB::~PixelOverlayModelFB() = default;

void PixelOverlayModelFB::setData(const uint8_t* rgb) {
    memcpy(m_data, rgb, size_t(m_width) * m_height * 3);
    m_dirty = true;
}

void PixelOverlayModelFB::doOverlay(uint8_t* channels) {
    if (!m_frameBuffer)
        return;
    if (!hasChildRegions() && !m_dirty)
        return;
    m_frameBuffer->FBCopyData(m_data, m_width, m_height);
    m_frameBuffer->FBStartDraw();
    m_dirty = false;
}
