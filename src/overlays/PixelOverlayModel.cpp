// Overlay models. Not built yet.

#include "overlays/PixelOverlayModel.h"

#include <json/value.h>

PixelOverlayModel::PixelOverlayModel(const Json::Value& config) : m_config(std::make_unique<Json::Value>(config)) {
}

PixelOverlayModel::~PixelOverlayModel() {
}

void PixelOverlayModel::setState(PixelOverlayState state) {
}

void PixelOverlayModel::doOverlay(uint8_t* channels) {
}

void PixelOverlayModel::setData(const uint8_t* rgb) {
}

void PixelOverlayModel::setData(const uint8_t* rgb, int x, int y, int w, int h, PixelOverlayState state) {
}
