#pragma once
// Overlay effects drawn by the WLED effect engine, one per engine mode
// ("WLED - " and the mode's name), and "Blink", a two-colour blink of its own.
// Missing arguments take their published defaults, so a short argument list
// still starts the effect the user interface would have offered.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "overlays/PixelOverlayEffects.h"

class WS2812FX;

class WLEDEffect : public PixelOverlayEffect {
public:
    explicit WLEDEffect(const std::string& name) : PixelOverlayEffect(name) {}

    // "Blink", then the effects of engine modes 2 to 117 in mode order; the
    // caller owns them.
    static std::vector<std::unique_ptr<WLEDEffect>> getWLEDEffects();

protected:
    // `args` with each argument that was left off replaced by its published
    // default, so no argument that was not given is ever read.
    std::vector<std::string> withDefaults(const std::vector<std::string>& args) const;
};

// Runs iterations until one reports that the effect is over; its last
// picture then gets one output frame before the model may be switched off.
class WLEDRunningEffect : public RunningEffect {
public:
    // A state other than Disabled in `autoEnable` is set on the model now
    // and the model is disabled when the effect ends.
    WLEDRunningEffect(PixelOverlayModel* model, const std::string& name, const std::string& autoEnable);
    ~WLEDRunningEffect() override = default;

    int32_t update() override;
    const std::string& name() const override { return m_name; }

    // Milliseconds until the next iteration; 0 or less once the effect is over.
    virtual int32_t doIteration() = 0;

private:
    bool m_finished = false;
    const std::string m_name;
    bool m_disableWhenDone = false;
};

class BlinkEffect : public WLEDEffect {
public:
    BlinkEffect();

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoEnable,
               const std::vector<std::string>& args) override;

    // Alternates two colours, the first for `duty` percent of the period.
    class BlinkEffectInternal : public WLEDRunningEffect {
    public:
        // The colours come already scaled by the brightness.
        BlinkEffectInternal(PixelOverlayModel* model, const std::string& autoEnable, int period, int duty,
                            uint32_t color1, uint32_t color2);

        int32_t doIteration() override;

    private:
        const int m_period;
        const int m_duty;
        const uint32_t m_color1;
        const uint32_t m_color2;
        bool m_firstColorNext = true;
    };
};

class RawWLEDEffect : public WLEDEffect {
public:
    RawWLEDEffect(const std::string& name, int mode);

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoEnable,
               const std::vector<std::string>& args) override;

    // A mapping's position is the engine's buffer-mapping index, a palette's
    // its palette number. Filled by fillVectors, first while the registry is
    // built before main; only read afterwards.
    static std::vector<std::string> BUFFERMAPS;
    static std::vector<std::string> PALETTES;
    // Fills each list while it is empty; later calls change nothing.
    static void fillVectors();

    // One engine, owned, drawing one mode over the whole model.
    class RawWLEDEffectInternal : public WLEDRunningEffect {
    public:
        RawWLEDEffectInternal(PixelOverlayModel* model, const std::string& name, const std::string& autoEnable,
                              const std::vector<std::string>& args, int mode);
        ~RawWLEDEffectInternal() override;

        int32_t doIteration() override;

    private:
        int m_brightness = 0;
        int m_speed = 0;
        int m_intensity = 0;
        uint32_t m_color1 = 0;
        uint32_t m_color2 = 0;
        uint32_t m_color3 = 0;
        std::string m_palette;
        std::unique_ptr<WS2812FX> m_engine;
    };

    const int mode;
};
