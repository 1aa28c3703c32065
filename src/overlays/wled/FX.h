#pragma once
// WS2812FX: the effect engine behind the "WLED - " overlay effects. It treats
// the pixels of one overlay model as a strip, divides it into segments and
// runs one of 118 effect modes in each, drawing straight into the model's
// overlay buffer. The byte arithmetic the modes share (scaleBy8, sin8, ...)
// lives in the colour layer.

#include <array>
#include <cstdint>
#include <functional>

#include "overlays/wled/ColorLayer.h"

class PixelOverlayModel;

// The engine's random state, shared by every engine and mode; set from the C
// library's rand at program load. Touched only on the overlay effect
// scheduler thread.
extern uint16_t rand16seed;
// The phase of "Phased" and "Phased Noise", which every segment and engine
// running them advances; touched only on that thread too.
extern float phasedPhase;
// The gravity of the falling sparks of "Fireworks 1D", one value for every
// segment and engine; touched only on that thread too.
extern float dyingGravity;
// Gamma 2.8 correction of every byte value; read-only after load.
extern uint8_t gammaT[256];

// Mode names by mode number.
extern const char* const wled_mode_names[118];
// Palette names by palette number, followed by a null entry.
extern const char* const wled_palette_names[57];

// One pixel as the bus takes it.
struct RgbwColor {
    uint8_t r = 0, g = 0, b = 0, w = 0;
};

class WS2812FX {
public:
    static constexpr uint8_t MODE_COUNT = 118;
    static constexpr uint8_t PALETTE_COUNT = 56;
    static constexpr uint8_t MAX_SEGMENTS = 16;
    // Bytes all data blocks of one engine may hold together.
    static constexpr uint16_t MAX_DATA_BYTES = 8192;
    static constexpr uint16_t MAX_PIXELS = 65535;

    // Segment option bits.
    static constexpr uint8_t SELECTED = 0x01;
    static constexpr uint8_t REVERSED = 0x02;
    static constexpr uint8_t ON = 0x04;
    static constexpr uint8_t MIRRORED = 0x08;
    static constexpr uint8_t FROZEN = 0x20;
    static constexpr uint8_t TRANSITIONAL = 0x80;

    struct Segment {
        uint16_t start = 0;
        // One past the last strip index; the segment is active when stop > start.
        uint16_t stop = 0;
        uint8_t speed = 0;
        uint8_t intensity = 0;
        uint8_t palette = 0;
        uint8_t mode = 0;
        uint8_t options = 0;
        uint8_t grouping = 0;
        uint8_t spacing = 0;
        uint8_t opacity = 0;
        std::array<uint32_t, 3> colours{};

        bool isActive() const { return stop > start; }
        uint16_t length() const { return uint16_t(stop > start ? stop - start : 0); }
        bool has(uint8_t option) const { return (options & option) != 0; }
        void set(uint8_t option, bool value) { options = uint8_t(value ? options | option : options & ~option); }
    };

    // Per-segment mode state; a reset returns a mode to its first call.
    struct SegmentRuntime {
        uint32_t dueAt = 0;
        uint32_t counter32 = 0;
        uint32_t callCount = 0;
        uint16_t wordA = 0;
        uint16_t wordB = 0;
        // Owned by the engine, zeroed at allocation; null when none.
        uint8_t* data = nullptr;
        uint16_t dataLength = 0;
        bool resetPending = false;
    };

    struct ColourTransition {
        static constexpr uint8_t FREE = 255;
        uint32_t oldColour = 0;
        uint32_t startedAt = 0;
        uint16_t duration = 0;
        // Colour slot × 64 + segment number, or FREE.
        uint8_t target = FREE;
        uint8_t oldOpacity = 0;

        uint8_t segment() const { return target % 64; }
        uint8_t slot() const { return target / 64; }
        uint16_t progress(uint32_t now) const;
        uint32_t currentColour(uint32_t newColour, uint32_t now) const;
        uint8_t currentOpacity(uint8_t newOpacity, uint32_t now) const;
    };

    using ModeFunction = uint16_t (WS2812FX::*)();
    // Milliseconds of the wall clock (low 32 bits).
    using Clock = std::function<uint32_t()>;

    // Draws on `model` (not owned), which must outlive the engine; mappings
    // other than 1 to 3 are "Horizontal".
    WS2812FX(PixelOverlayModel* model, int bufferMapping);
    ~WS2812FX();
    WS2812FX(const WS2812FX&) = delete;
    WS2812FX& operator=(const WS2812FX&) = delete;

    // Replaces the wall clock, e.g. so tests step time without sleeping.
    void setClock(Clock clock);
    // The wall clock (M of the modes).
    uint32_t nowMs() const { return m_clock(); }

    // ---- Configuration ------------------------------------------------------
    void init(bool supportWhite, uint16_t countPixels, bool skipFirst);
    void service();
    void show();
    void setMode(uint8_t segment, uint8_t mode);
    void setColor(uint8_t slot, uint32_t colour);
    void setColor(uint8_t slot, uint8_t r, uint8_t g, uint8_t b, uint8_t w = 0);
    bool setEffectConfig(uint8_t mode, uint8_t speed, uint8_t intensity, uint8_t palette);
    void setBrightness(uint8_t brightness);
    void setSegment(uint8_t n, uint16_t start, uint16_t stop, uint8_t grouping = 0, uint8_t spacing = 0);
    void resetSegments();
    void setTransition(uint16_t ms) { transitionTime = ms; }
    void setTransitionMode(bool transitional);
    void trigger() { forceRun = true; }
    void setPixelSegment(uint8_t n);
    void setShowCallback(std::function<void()> callback) { showCallback = std::move(callback); }
    // The overlay buffer has no colour order or PWM of its own.
    void setColorOrder(uint8_t) {}
    void setRgbwPwm() {}

    // ---- Queries ------------------------------------------------------------
    uint8_t getModeCount() const { return MODE_COUNT; }
    uint8_t getPaletteCount() const { return PALETTE_COUNT; }
    uint8_t getMaxSegments() const { return MAX_SEGMENTS; }
    uint8_t getBrightness() const { return masterBrightness; }
    uint8_t getMainSegmentId() const;
    uint8_t getMode() const { return segments[getMainSegmentId()].mode; }
    uint8_t getSpeed() const { return segments[getMainSegmentId()].speed; }
    uint32_t getColor() const { return segments[getMainSegmentId()].colours[0]; }
    Segment& getSegment(uint8_t n) { return segments[n < MAX_SEGMENTS ? n : 0]; }
    Segment* getSegments() { return segments.data(); }
    SegmentRuntime getSegmentRuntime() const { return runtimes[currentSegment]; }
    uint32_t getLastShow() const { return shownAt; }
    bool isUpdating() const { return false; }
    uint8_t getColorOrder() const { return 0; }
    bool segmentsAreIdentical(const Segment& a, const Segment& b) const;

    // ---- Drawing services for the modes (on the current segment) ------------
    void setPixelColor(int i, uint8_t r, uint8_t g, uint8_t b, uint8_t w = 0);
    void setPixelColor(int i, uint32_t colour);
    void setRange(int i1, int i2, uint32_t colour);
    void fill(uint32_t colour);
    uint32_t getPixelColor(int i);
    void blendPixelColor(int i, uint32_t colour, uint8_t amount);
    void fade_out(uint8_t rate);
    void blur(uint8_t amount);
    static uint32_t color_blend(uint32_t a, uint32_t b, uint16_t amount, bool b16 = false);
    uint32_t color_wheel(uint8_t pos);
    uint32_t color_from_palette(uint16_t i, bool mapping, bool wrap, uint8_t slot, uint8_t bri = 255);
    static uint8_t get_random_wheel_index(uint8_t pos);
    static uint8_t gamma8(uint8_t v) { return gammaT[v]; }
    uint32_t gamma32(uint32_t colour) const;
    static uint8_t gamma8_cal(uint8_t v, double gamma);
    static void calcGammaTable(double gamma);
    static uint16_t triwave16(uint16_t x);
    static int8_t tristate_square8(uint8_t x, uint8_t pulseWidth, uint8_t attdec);
    static CRGB col_to_crgb(uint32_t colour) { return CRGB(colour); }
    static uint32_t crgb_to_col(const CRGB& c) { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }
    bool reserveData(uint16_t length);

    // ---- Shared arithmetic with state ---------------------------------------
    static uint16_t rand16();
    static uint16_t rand16(uint16_t n) { return uint16_t((uint32_t(rand16()) * n) >> 16); }
    static uint16_t rand16(uint16_t lo, uint16_t hi) { return uint16_t(lo + rand16(uint16_t(hi - lo))); }
    static uint8_t rand8();
    static uint8_t rand8(uint8_t n) { return uint8_t((uint16_t(rand8()) * n) >> 8); }
    static uint8_t rand8(uint8_t lo, uint8_t hi) { return uint8_t(lo + rand8(uint8_t(hi - lo))); }
    // b is beats per minute × 256; the beat runs on the wall clock.
    uint16_t beat16(uint16_t b) const { return uint16_t((nowMs() * uint32_t(b) * 280u) >> 16); }
    uint8_t beat8(uint8_t bpm) const { return uint8_t(beat16(uint16_t(bpm * 256)) >> 8); }
    uint8_t beatSine8(uint8_t bpm, uint8_t lo = 0, uint8_t hi = 255) const {
        return uint8_t(lo + scaleBy8(sin8(beat8(bpm)), uint8_t(hi - lo)));
    }
    uint16_t beatSine16(uint16_t bpm, uint16_t lo = 0, uint16_t hi = 65535) const {
        return beatSine88(uint16_t(bpm * 256), lo, hi);
    }
    uint16_t beatSine88(uint16_t b, uint16_t lo = 0, uint16_t hi = 65535) const {
        return uint16_t(lo + scaleBy16(uint16_t(sin16(beat16(b)) + 32768), uint16_t(hi - lo)));
    }

    // ---- Mode functions -----------------------------------------------------
    // Modes 0 to 39
    uint16_t mode_static();
    uint16_t mode_blink();
    uint16_t mode_breath();
    uint16_t mode_color_wipe();
    uint16_t mode_color_wipe_random();
    uint16_t mode_random_color();
    uint16_t mode_color_sweep();
    uint16_t mode_dynamic();
    uint16_t mode_rainbow();
    uint16_t mode_rainbow_cycle();
    uint16_t mode_scan();
    uint16_t mode_dual_scan();
    uint16_t mode_fade();
    uint16_t mode_theater_chase();
    uint16_t mode_theater_chase_rainbow();
    uint16_t mode_running_lights();
    uint16_t mode_saw();
    uint16_t mode_twinkle();
    uint16_t mode_dissolve();
    uint16_t mode_dissolve_random();
    uint16_t mode_sparkle();
    uint16_t mode_flash_sparkle();
    uint16_t mode_hyper_sparkle();
    uint16_t mode_strobe();
    uint16_t mode_strobe_rainbow();
    uint16_t mode_multi_strobe();
    uint16_t mode_blink_rainbow();
    uint16_t mode_android();
    uint16_t mode_chase_color();
    uint16_t mode_chase_random();
    uint16_t mode_chase_rainbow();
    uint16_t mode_chase_flash();
    uint16_t mode_chase_flash_random();
    uint16_t mode_chase_rainbow_white();
    uint16_t mode_colorful();
    uint16_t mode_traffic_light();
    uint16_t mode_color_sweep_random();
    uint16_t mode_running_color();
    uint16_t mode_aurora();
    uint16_t mode_running_random();
    // Modes 40 to 79
    uint16_t mode_larson_scanner();
    uint16_t mode_comet();
    uint16_t mode_fireworks();
    uint16_t mode_rain();
    uint16_t mode_merry_christmas();
    uint16_t mode_fire_flicker();
    uint16_t mode_gradient();
    uint16_t mode_loading();
    uint16_t mode_police();
    uint16_t mode_police_all();
    uint16_t mode_two_dots();
    uint16_t mode_two_areas();
    uint16_t mode_circus_combustus();
    uint16_t mode_halloween();
    uint16_t mode_tricolor_chase();
    uint16_t mode_tricolor_wipe();
    uint16_t mode_tricolor_fade();
    uint16_t mode_lightning();
    uint16_t mode_icu();
    uint16_t mode_multi_comet();
    uint16_t mode_dual_larson_scanner();
    uint16_t mode_random_chase();
    uint16_t mode_oscillate();
    uint16_t mode_pride_2015();
    uint16_t mode_juggle();
    uint16_t mode_palette();
    uint16_t mode_fire_2012();
    uint16_t mode_colorwaves();
    uint16_t mode_bpm();
    uint16_t mode_fillnoise8();
    uint16_t mode_noise16_1();
    uint16_t mode_noise16_2();
    uint16_t mode_noise16_3();
    uint16_t mode_noise16_4();
    uint16_t mode_colortwinkle();
    uint16_t mode_lake();
    uint16_t mode_meteor();
    uint16_t mode_meteor_smooth();
    uint16_t mode_railway();
    uint16_t mode_ripple();
    // Modes 80 to 99
    uint16_t mode_twinklefox();
    uint16_t mode_twinklecat();
    uint16_t mode_halloween_eyes();
    uint16_t mode_static_pattern();
    uint16_t mode_tri_static_pattern();
    uint16_t mode_spots();
    uint16_t mode_spots_fade();
    uint16_t mode_glitter();
    uint16_t mode_candle();
    uint16_t mode_starburst();
    uint16_t mode_exploding_fireworks();
    uint16_t mode_bouncing_balls();
    uint16_t mode_sinelon();
    uint16_t mode_sinelon_dual();
    uint16_t mode_sinelon_rainbow();
    uint16_t mode_popcorn();
    uint16_t mode_drip();
    uint16_t mode_plasma();
    uint16_t mode_percent();
    uint16_t mode_ripple_rainbow();
    // Modes 100 to 117
    uint16_t mode_heartbeat();
    uint16_t mode_pacifica();
    uint16_t mode_candle_multi();
    uint16_t mode_solid_glitter();
    uint16_t mode_sunrise();
    uint16_t mode_phased();
    uint16_t mode_twinkleup();
    uint16_t mode_noisepal();
    uint16_t mode_sinewave();
    uint16_t mode_phased_noise();
    uint16_t mode_flow();
    uint16_t mode_chunchun();
    uint16_t mode_dancing_shadows();
    uint16_t mode_washing_machine();
    uint16_t mode_candy_cane();
    uint16_t mode_blends();
    uint16_t mode_tv_simulator();
    uint16_t mode_dynamic_smooth();

    // Mode number → mode function.
    static const std::array<ModeFunction, MODE_COUNT> modeTable;

    // ---- State --------------------------------------------------------------
    // The current segment and its runtime, for the modes.
    Segment& segment() { return segments[currentSegment]; }
    const Segment& segment() const { return segments[currentSegment]; }
    SegmentRuntime& runtime() { return runtimes[currentSegment]; }

    bool reverseAll = false;
    bool gammaForBrightness = false;
    bool gammaForColours = true;
    bool applyToSelected = true;
    uint8_t mainSegmentIndex = 0;
    uint8_t whiteMode = 3;
    uint8_t fadePalettes = 0;
    uint8_t paletteBlendMode = 0;
    // Power model: current of one fully lit pixel; 0 switches the limiter off,
    // 255 selects the alternative model.
    uint8_t milliampsPerPixel = 55;
    uint16_t currentLimit = 850;
    uint16_t currentEstimate = 0;
    // Engine time (T of the modes), set by service.
    uint32_t clockMs = 0;
    uint32_t clockOffset = 0;
    CRGBPalette16 activePalette;
    CRGBPalette16 nextPalette = CloudColors_p;
    uint16_t pixelCount = 0;
    uint16_t busPixelCount = 0;
    // Virtual length of the segment being drawn; 0 outside mode calls.
    uint16_t drawLength = 0;
    uint8_t masterBrightness = 127;
    uint16_t usedDataBytes = 0;
    uint16_t transitionTime = 750;
    bool whiteEnabled = false;
    bool skipFirstPixel = false;
    bool forceRun = false;
    std::function<void()> showCallback;
    uint32_t paletteChangedAt = 0;
    uint32_t shownAt = 0;
    // The drawn segment's colours after transitions and gamma (C1 to C3).
    std::array<uint32_t, 3> effectiveColours{};
    uint8_t effectiveOpacity = 0;
    uint8_t currentSegment = 0;
    uint8_t lastPaletteSegment = 99;
    std::array<Segment, MAX_SEGMENTS> segments{};
    std::array<SegmentRuntime, MAX_SEGMENTS> runtimes{};
    std::array<ColourTransition, MAX_SEGMENTS> transitions{};
    PixelOverlayModel* const model;
    std::array<uint8_t, 256> brightnessTable{};
    uint8_t appliedBrightness = 128;
    const int bufferMapping;

private:
    void resetRuntime(SegmentRuntime& runtime);
    void freeData(SegmentRuntime& runtime);
    void startTransition(uint8_t segment, uint8_t slot, uint32_t oldColour);
    // Applies the running transitions of the current segment to its
    // effective colours and opacity.
    void applyTransitions();
    void handlePalette();
    // The palette numbered `p` for the current segment, with its colours.
    CRGBPalette16 loadPalette(uint8_t p) const;
    void buildBrightnessTable(uint8_t brightness);
    // Strip position of pixel i of the current segment before grouping.
    int basePosition(int i) const;
    // Pixel i of the whole strip, outside any segment.
    void setStripPixel(int i, const RgbwColor& c);
    void writeStrip(int k, const RgbwColor& c);
    uint32_t readStrip(int k);
    // Overlay pixel of strip position k under the buffer mapping.
    void mapXY(int k, int& x, int& y) const;
    uint32_t stripPower();
    // color_wheel's own rainbow: 0 red, 85 green, 170 blue.
    static uint32_t wheelColour(uint8_t pos);

    Clock m_clock;

    // Bases of modes 0 to 39
    // Whether palette lookups over the segment wrap past the last entry.
    bool paletteWraps() const { return paletteBlendMode == 1 || paletteBlendMode == 3; }
    // Palette colour of pixel i spread over the segment, from colour slot `slot`.
    uint32_t paletteAt(uint16_t i, uint8_t slot = 0);
    // The palette's own entry at x, the mode's default palette when the segment has none.
    uint32_t paletteRaw(uint8_t x);
    // Every pixel its palette colour of slot `slot`.
    void paintPalette(uint8_t slot);
    // True, and the cycle stored in counter32, when a new cycle of `cycleMs` began.
    bool newCycle(uint32_t cycleMs);
    // Pixels from `from` up to `to`, over the end and on from 0 when to < from.
    void fillWrapping(uint32_t from, uint32_t to, uint32_t colour);
    // Colour 3, or colour 1 while colour 3 is black.
    uint32_t thirdOrFirst() const;
    uint16_t blink(uint32_t colour1, uint32_t colour2, bool strobe, bool usePalette);
    uint16_t color_wipe(bool reverse, bool random);
    uint16_t dynamic(bool smooth);
    uint16_t scan(bool dual);
    uint16_t theater_chase(uint32_t colour1, uint32_t colour2, bool usePalette);
    uint16_t running_base(bool saw);
    uint16_t dissolve(uint32_t colour);
    // randomBackground: each lap a new colour behind the chase (mode 29).
    uint16_t chase(uint32_t colour1, uint32_t colour2, uint32_t colour3, bool usePalette, bool randomBackground);
    uint16_t running(uint32_t colour1, uint32_t colour2);
    // Flashes `flashes` random pixels in colour 2 over the palette now and then.
    uint16_t flash_sparkle(uint16_t flashes);
    struct AuroraWave;
    void startAuroraWave(AuroraWave& wave);

    // Bases of modes 40 to 79
    uint16_t larson_scanner(bool dual);
    // Loading fades only behind its head; the gradient fades to both sides.
    uint16_t gradient_base(bool loading);
    uint16_t police_base(uint32_t c1, uint32_t c2, bool halves);
    uint16_t tricolor_chase(uint32_t c1, uint32_t c2);
    // Ripples on colour 2, or on a dim wandering rainbow; also Ripple Rainbow.
    uint16_t ripple_base(bool rainbow);
    // Pride 2015 (rainbow hues) and Colorwaves (palette colours).
    uint16_t colour_waves(bool fromPalette);

    // Bases of modes 80 to 99
    // Twinkles on a clock of their own per pixel over a dimmed colour 2; cat
    // twinkles start bright and only fade.
    uint16_t twinklefox_base(bool cat);
    CRGB twinklefox_one_twinkle(uint32_t ms, uint8_t salt, bool cat);
    // Evenly spaced palette spots over colour 2; only the part of each spot's
    // triangle above the threshold shows.
    void spots_base(uint16_t threshold);
    // A dot swinging along the segment on a sine, leaving a fading trail.
    uint16_t sinelon_base(bool dual, bool rainbow);
    // Flickering candle light over colour 2: one for the whole segment, or one
    // per pixel with multi.
    uint16_t candle(bool multi);

    // Bases of modes 100 to 117
    // Sine bands over the segment, each pixel's band moving with the shared
    // phase; with noise the bands move at uneven rates.
    void phased_base(bool noise);
    // One of Pacifica's four wave layers at pixel i.
    CRGB pacifica_one_layer(int i, const CRGBPalette16& palette, uint16_t start, uint16_t scale,
                            uint8_t brightness, uint16_t offset);
};
