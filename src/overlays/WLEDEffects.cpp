// The "Blink" and "WLED - " overlay effects.

#include "overlays/WLEDEffects.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "overlays/PixelOverlay.h"
#include "overlays/wled/FX.h"

namespace {

// The first step of a new effect.
constexpr int32_t FIRST_STEP_MS = 25;
// A frame period when the output gives no usable rate: that of 20 frames a second.
constexpr int32_t DEFAULT_FRAME_MS = 50;
// Engine modes 0 ("Solid") and 1 have no effect of their own.
constexpr int FIRST_EFFECT_MODE = 2;

// A phase length as a delay: one too long for a delay waits as long as one
// can; one of 0 or less is 0, which ends the effect.
int32_t AsDelay(int64_t ms) {
    return int32_t(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// Each channel of 0xRRGGBB scaled by a percentage, keeping its low 8 bits.
uint32_t Dimmed(uint32_t color, int percent) {
    uint32_t dimmed = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        int64_t channel = (color >> shift) & 0xFF;
        dimmed |= uint32_t((channel * percent / 100) & 0xFF) << shift;
    }
    return dimmed;
}

} // namespace

// Constant-initialised: the registry fills them while other files' statics
// are still being built.
constinit std::vector<std::string> RawWLEDEffect::BUFFERMAPS;
constinit std::vector<std::string> RawWLEDEffect::PALETTES;

std::vector<std::unique_ptr<WLEDEffect>> WLEDEffect::getWLEDEffects() {
    std::vector<std::unique_ptr<WLEDEffect>> effects;
    effects.push_back(std::make_unique<BlinkEffect>());
    for (int mode = FIRST_EFFECT_MODE; mode < WS2812FX::MODE_COUNT; mode++) {
        effects.push_back(std::make_unique<RawWLEDEffect>(std::string("WLED - ") + wled_mode_names[mode], mode));
    }
    return effects;
}

std::vector<std::string> WLEDEffect::withDefaults(const std::vector<std::string>& given) const {
    std::vector<std::string> complete = given;
    for (size_t i = complete.size(); i < args.size(); i++) {
        complete.push_back(args[i].defaultValue);
    }
    return complete;
}

WLEDRunningEffect::WLEDRunningEffect(PixelOverlayModel* model, const std::string& name,
                                     const std::string& autoEnable)
    : RunningEffect(model), m_name(name) {
    PixelOverlayState state = PixelOverlayStateFromText(autoEnable);
    if (state != PixelOverlayState::Disabled) {
        m_disableWhenDone = true;
        model->setState(state);
    }
}

int32_t WLEDRunningEffect::update() {
    if (!m_finished) {
        int32_t next = doIteration();
        if (next > 0) {
            return next;
        }
        // The last picture reaches one output frame before the model goes off.
        m_finished = true;
        return -1;
    }
    if (m_disableWhenDone) {
        model->setState(PixelOverlayState::Disabled);
    }
    return 0;
}

BlinkEffect::BlinkEffect() : WLEDEffect("Blink") {
    args.push_back(RangeArg("Brightness", "range", "Brightness", "100", 0, 100));
    args.push_back(RangeArg("Speed", "range", "Speed", "1000", 1, 5000));
    args.push_back(RangeArg("Intensity", "range", "Intensity", "50", 0, 100));
    args.push_back(Arg("Color1", "color", "Color1", "", "#FF0000"));
    args.push_back(Arg("Color2", "color", "Color2", "", "#000000"));
}

bool BlinkEffect::apply(PixelOverlayModel* model, const std::string& autoEnable,
                        const std::vector<std::string>& given) {
    if (!argumentsFit(given)) {
        return false;
    }
    std::vector<std::string> values = withDefaults(given);
    int brightness = DecimalInt(values[0]);
    model->setRunningEffect(new BlinkEffectInternal(model, autoEnable, DecimalInt(values[1]),
                                                    DecimalInt(values[2]),
                                                    Dimmed(PixelOverlayManager::mapColor(values[3]), brightness),
                                                    Dimmed(PixelOverlayManager::mapColor(values[4]), brightness)),
                            FIRST_STEP_MS);
    return true;
}

BlinkEffect::BlinkEffectInternal::BlinkEffectInternal(PixelOverlayModel* model, const std::string& autoEnable,
                                                      int period, int duty, uint32_t color1, uint32_t color2)
    : WLEDRunningEffect(model, "Blink", autoEnable), m_period(period), m_duty(duty),
      m_color1(color1), m_color2(color2) {}

int32_t BlinkEffect::BlinkEffectInternal::doIteration() {
    // In 64 bits: a long period times a large duty passes 32.
    int64_t firstPhase = int64_t(m_period) * m_duty / 100;
    uint32_t color = m_firstColorNext ? m_color1 : m_color2;
    model->fillOverlayBuffer((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
    model->flushOverlayBuffer();
    m_firstColorNext = !m_firstColorNext;
    return AsDelay(m_firstColorNext ? m_period - firstPhase : firstPhase);
}

RawWLEDEffect::RawWLEDEffect(const std::string& name, int mode) : WLEDEffect(name), mode(mode) {
    fillVectors();
    CommandArg mapping = Arg("BufferMapping", "string", "Buffer Mapping");
    mapping.contents = BUFFERMAPS;
    args.push_back(mapping);
    args.push_back(RangeArg("Brightness", "range", "Brightness", "128", 0, 255));
    args.push_back(RangeArg("Speed", "range", "Speed", "128", 0, 255));
    args.push_back(RangeArg("Intensity", "range", "Intensity", "128", 0, 255));
    CommandArg palette = Arg("Palette", "string", "Palette", "", "Default");
    palette.contents = PALETTES;
    args.push_back(palette);
    args.push_back(Arg("Color1", "color", "Color1", "", "#FF0000"));
    args.push_back(Arg("Color2", "color", "Color2", "", "#0000FF"));
    args.push_back(Arg("Color3", "color", "Color3", "", "#000000"));
}

void RawWLEDEffect::fillVectors() {
    if (BUFFERMAPS.empty()) {
        BUFFERMAPS = { "Horizontal", "Vertical", "Horizontal Flipped", "Vertical Flipped" };
    }
    if (PALETTES.empty()) {
        for (const char* const* name = wled_palette_names; *name != nullptr; name++) {
            PALETTES.push_back(*name);
        }
    }
}

bool RawWLEDEffect::apply(PixelOverlayModel* model, const std::string& autoEnable,
                          const std::vector<std::string>& given) {
    if (!argumentsFit(given)) {
        return false;
    }
    model->setRunningEffect(new RawWLEDEffectInternal(model, name, autoEnable, withDefaults(given), mode),
                            FIRST_STEP_MS);
    return true;
}

RawWLEDEffect::RawWLEDEffectInternal::RawWLEDEffectInternal(PixelOverlayModel* model, const std::string& name,
                                                            const std::string& autoEnable,
                                                            const std::vector<std::string>& args, int mode)
    : WLEDRunningEffect(model, name, autoEnable), m_brightness(DecimalInt(args[1])), m_speed(DecimalInt(args[2])),
      m_intensity(DecimalInt(args[3])), m_color1(PixelOverlayManager::mapColor(args[5])),
      m_color2(PixelOverlayManager::mapColor(args[6])), m_color3(PixelOverlayManager::mapColor(args[7])),
      m_palette(args[4]) {
    fillVectors();
    // A name not in a list is one past its end: the engine draws an unknown
    // mapping as "Horizontal"; an unknown palette is "Default".
    int mapping = int(std::find(BUFFERMAPS.begin(), BUFFERMAPS.end(), args[0]) - BUFFERMAPS.begin());
    auto palette = std::find(PALETTES.begin(), PALETTES.end(), m_palette);
    int paletteNumber = palette == PALETTES.end() ? 0 : int(palette - PALETTES.begin());

    m_engine = std::make_unique<WS2812FX>(model, mapping);
    // The engine keeps time with the other overlay effects.
    m_engine->setClock([] { return uint32_t(overlayEffectClockMS()); });
    m_engine->setMode(0, uint8_t(mode));
    m_engine->setColor(0, m_color1);
    m_engine->setColor(1, m_color2);
    m_engine->setColor(2, m_color3);
    m_engine->setEffectConfig(uint8_t(mode), uint8_t(m_speed), uint8_t(m_intensity), uint8_t(paletteNumber));
    // The overlay's pixels are not a strip on one power supply.
    m_engine->milliampsPerPixel = 0;
    m_engine->setBrightness(uint8_t(m_brightness));
}

RawWLEDEffect::RawWLEDEffectInternal::~RawWLEDEffectInternal() = default;

int32_t RawWLEDEffect::RawWLEDEffectInternal::doIteration() {
    m_engine->service();
    float rate = GetChannelOutputRefreshRate();
    if (!(rate > 0.0f)) {
        return DEFAULT_FRAME_MS;
    }
    float ms = 1000.0f / rate;
    return ms >= float(INT32_MAX) ? INT32_MAX : int32_t(ms);
}
