// Overlay effects. Not built yet: the registry is empty.

#include "overlays/PixelOverlayEffects.h"

#include "common.h"

int64_t (*overlayEffectClockMS)() = GetTimeMS;

namespace {
const std::vector<std::string> NO_EFFECTS;
}

std::unique_ptr<Command::Result> PixelOverlayEffect::run(const std::vector<std::string>& args) {
    return std::make_unique<Result>("Ignored");
}

bool PixelOverlayEffect::apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args) {
    return false;
}

bool PixelOverlayEffect::apply(PixelOverlayModel* model, const std::string& autoEnable,
                               const std::vector<std::string>& args) {
    return apply(model, autoEnable != "false", args);
}

const std::vector<std::string>& PixelOverlayEffect::GetPixelOverlayEffects() {
    return NO_EFFECTS;
}

PixelOverlayEffect* PixelOverlayEffect::GetPixelOverlayEffect(const std::string& name) {
    return nullptr;
}

void PixelOverlayEffect::AddPixelOverlayEffect(PixelOverlayEffect* effect) {
}

void PixelOverlayEffect::RemovePixelOverlayEffect(PixelOverlayEffect* effect) {
}
