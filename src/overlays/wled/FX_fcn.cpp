// The engine core: segments and their timing, the pixel path from a mode to
// the overlay buffer, colours, transitions, data blocks and the show.

#include "overlays/wled/FX.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common.h"
#include "overlays/PixelOverlayModel.h"

// One sequence for the whole program: rand16 and rand8 advance this value, so a draw made by one
// engine shifts what every other engine draws next.
uint16_t rand16seed = uint16_t(std::rand());
// Holds zeros until the initialiser below fills it, so a colour sent through gamma32 earlier in
// static initialisation would come out black.
uint8_t gammaT[256];

namespace {

// Gamma 2.8 for colours, computed once at load.
[[maybe_unused]] const bool gammaTableReady = (WS2812FX::calcGammaTable(2.8), true);

uint8_t byteOf(uint32_t colour, int shift) { return uint8_t(colour >> shift); }

// The casts come before the shifts because a uint8_t promotes to signed int, where a white of 128
// or more shifted by 24 would overflow.
uint32_t composeColour(uint8_t r, uint8_t g, uint8_t b, uint8_t w) {
    return (uint32_t(w) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

} // namespace

// Indexed by mode number, in the same order as modeTable; an entry inserted or moved in one list
// must be inserted or moved in the other.
const char* const wled_mode_names[118] = {
    "Solid",
    "Blink",
    "Breathe",
    "Wipe",
    "Wipe Random",
    "Random Colors",
    "Sweep",
    "Dynamic",
    "Colorloop",
    "Rainbow",
    "Scan",
    "Scan Dual",
    "Fade",
    "Theater",
    "Theater Rainbow",
    "Running",
    "Saw",
    "Twinkle",
    "Dissolve",
    "Dissolve Rnd",
    "Sparkle",
    "Sparkle Dark",
    "Sparkle Plus",
    "Strobe",
    "Strobe Rainbow",
    "Strobe Mega",
    "Blink Rainbow",
    "Android",
    "Chase",
    "Chase Random",
    "Chase Rainbow",
    "Chase Flash",
    "Chase Flash Rnd",
    "Rainbow Runner",
    "Colorful",
    "Traffic Light",
    "Sweep Random",
    "Running 2",
    "Aurora",
    "Stream",
    "Scanner",
    "Lighthouse",
    "Fireworks",
    "Rain",
    "Merry Christmas",
    "Fire Flicker",
    "Gradient",
    "Loading",
    "Police",
    "Police All",
    "Two Dots",
    "Two Areas",
    "Circus",
    "Halloween",
    "Tri Chase",
    "Tri Wipe",
    "Tri Fade",
    "Lightning",
    "ICU",
    "Multi Comet",
    "Scanner Dual",
    "Stream 2",
    "Oscillate",
    "Pride 2015",
    "Juggle",
    "Palette",
    "Fire 2012",
    "Colorwaves",
    "Bpm",
    "Fill Noise",
    "Noise 1",
    "Noise 2",
    "Noise 3",
    "Noise 4",
    "Colortwinkles",
    "Lake",
    "Meteor",
    "Meteor Smooth",
    "Railway",
    "Ripple",
    "Twinklefox",
    "Twinklecat",
    "Halloween Eyes",
    "Solid Pattern",
    "Solid Pattern Tri",
    "Spots",
    "Spots Fade",
    "Glitter",
    "Candle",
    "Fireworks Starburst",
    "Fireworks 1D",
    "Bouncing Balls",
    "Sinelon",
    "Sinelon Dual",
    "Sinelon Rainbow",
    "Popcorn",
    "Drip",
    "Plasma",
    "Percent",
    "Ripple Rainbow",
    "Heartbeat",
    "Pacifica",
    "Candle Multi",
    "Solid Glitter",
    "Sunrise",
    "Phased",
    "Twinkleup",
    "Noise Pal",
    "Sine",
    "Phased Noise",
    "Flow",
    "Chunchun",
    "Dancing Shadows",
    "Washing Machine",
    "Candy Cane",
    "Blends",
    "TV Simulator",
    "Dynamic Smooth"
};

// A segment's mode is the raw index into this table. The service pass also refers to modes 0 and
// 82 by number, so shifting entries would move those special cases onto other effects.
const std::array<WS2812FX::ModeFunction, WS2812FX::MODE_COUNT> WS2812FX::modeTable = {
    &WS2812FX::mode_static,
    &WS2812FX::mode_blink,
    &WS2812FX::mode_breath,
    &WS2812FX::mode_color_wipe,
    &WS2812FX::mode_color_wipe_random,
    &WS2812FX::mode_random_color,
    &WS2812FX::mode_color_sweep,
    &WS2812FX::mode_dynamic,
    &WS2812FX::mode_rainbow,
    &WS2812FX::mode_rainbow_cycle,
    &WS2812FX::mode_scan,
    &WS2812FX::mode_dual_scan,
    &WS2812FX::mode_fade,
    &WS2812FX::mode_theater_chase,
    &WS2812FX::mode_theater_chase_rainbow,
    &WS2812FX::mode_running_lights,
    &WS2812FX::mode_saw,
    &WS2812FX::mode_twinkle,
    &WS2812FX::mode_dissolve,
    &WS2812FX::mode_dissolve_random,
    &WS2812FX::mode_sparkle,
    &WS2812FX::mode_flash_sparkle,
    &WS2812FX::mode_hyper_sparkle,
    &WS2812FX::mode_strobe,
    &WS2812FX::mode_strobe_rainbow,
    &WS2812FX::mode_multi_strobe,
    &WS2812FX::mode_blink_rainbow,
    &WS2812FX::mode_android,
    &WS2812FX::mode_chase_color,
    &WS2812FX::mode_chase_random,
    &WS2812FX::mode_chase_rainbow,
    &WS2812FX::mode_chase_flash,
    &WS2812FX::mode_chase_flash_random,
    &WS2812FX::mode_chase_rainbow_white,
    &WS2812FX::mode_colorful,
    &WS2812FX::mode_traffic_light,
    &WS2812FX::mode_color_sweep_random,
    &WS2812FX::mode_running_color,
    &WS2812FX::mode_aurora,
    &WS2812FX::mode_running_random,
    &WS2812FX::mode_larson_scanner,
    &WS2812FX::mode_comet,
    &WS2812FX::mode_fireworks,
    &WS2812FX::mode_rain,
    &WS2812FX::mode_merry_christmas,
    &WS2812FX::mode_fire_flicker,
    &WS2812FX::mode_gradient,
    &WS2812FX::mode_loading,
    &WS2812FX::mode_police,
    &WS2812FX::mode_police_all,
    &WS2812FX::mode_two_dots,
    &WS2812FX::mode_two_areas,
    &WS2812FX::mode_circus_combustus,
    &WS2812FX::mode_halloween,
    &WS2812FX::mode_tricolor_chase,
    &WS2812FX::mode_tricolor_wipe,
    &WS2812FX::mode_tricolor_fade,
    &WS2812FX::mode_lightning,
    &WS2812FX::mode_icu,
    &WS2812FX::mode_multi_comet,
    &WS2812FX::mode_dual_larson_scanner,
    &WS2812FX::mode_random_chase,
    &WS2812FX::mode_oscillate,
    &WS2812FX::mode_pride_2015,
    &WS2812FX::mode_juggle,
    &WS2812FX::mode_palette,
    &WS2812FX::mode_fire_2012,
    &WS2812FX::mode_colorwaves,
    &WS2812FX::mode_bpm,
    &WS2812FX::mode_fillnoise8,
    &WS2812FX::mode_noise16_1,
    &WS2812FX::mode_noise16_2,
    &WS2812FX::mode_noise16_3,
    &WS2812FX::mode_noise16_4,
    &WS2812FX::mode_colortwinkle,
    &WS2812FX::mode_lake,
    &WS2812FX::mode_meteor,
    &WS2812FX::mode_meteor_smooth,
    &WS2812FX::mode_railway,
    &WS2812FX::mode_ripple,
    &WS2812FX::mode_twinklefox,
    &WS2812FX::mode_twinklecat,
    &WS2812FX::mode_halloween_eyes,
    &WS2812FX::mode_static_pattern,
    &WS2812FX::mode_tri_static_pattern,
    &WS2812FX::mode_spots,
    &WS2812FX::mode_spots_fade,
    &WS2812FX::mode_glitter,
    &WS2812FX::mode_candle,
    &WS2812FX::mode_starburst,
    &WS2812FX::mode_exploding_fireworks,
    &WS2812FX::mode_bouncing_balls,
    &WS2812FX::mode_sinelon,
    &WS2812FX::mode_sinelon_dual,
    &WS2812FX::mode_sinelon_rainbow,
    &WS2812FX::mode_popcorn,
    &WS2812FX::mode_drip,
    &WS2812FX::mode_plasma,
    &WS2812FX::mode_percent,
    &WS2812FX::mode_ripple_rainbow,
    &WS2812FX::mode_heartbeat,
    &WS2812FX::mode_pacifica,
    &WS2812FX::mode_candle_multi,
    &WS2812FX::mode_solid_glitter,
    &WS2812FX::mode_sunrise,
    &WS2812FX::mode_phased,
    &WS2812FX::mode_twinkleup,
    &WS2812FX::mode_noisepal,
    &WS2812FX::mode_sinewave,
    &WS2812FX::mode_phased_noise,
    &WS2812FX::mode_flow,
    &WS2812FX::mode_chunchun,
    &WS2812FX::mode_dancing_shadows,
    &WS2812FX::mode_washing_machine,
    &WS2812FX::mode_candy_cane,
    &WS2812FX::mode_blends,
    &WS2812FX::mode_tv_simulator,
    &WS2812FX::mode_dynamic_smooth,
};

// ---- Construction and configuration ------------------------------------------

WS2812FX::WS2812FX(PixelOverlayModel* model, int bufferMapping)
    : model(model), bufferMapping(bufferMapping), m_clock([] { return uint32_t(GetTimeMS()); }) {
    resetSegments();
    // At 128 the table maps each value to itself (200 * 128 >> 7 = 200), and it has to exist
    // before anything is drawn because writeStrip looks up every channel in it.
    buildBrightnessTable(128);
    // Multiplied in 64 bits and clamped before the cast, so a huge matrix ends at MAX_PIXELS and
    // not at a wrapped 16-bit count.
    int64_t pixels = int64_t(model->getWidth()) * model->getHeight();
    init(false, uint16_t(std::min<int64_t>(pixels, MAX_PIXELS)), false);
}

WS2812FX::~WS2812FX() {
    for (SegmentRuntime& rt : runtimes)
        freeData(rt);
}

// Times already stored in dueAt, shownAt and the transitions are absolute readings of the previous
// clock and are not converted here.
void WS2812FX::setClock(Clock clock) { m_clock = std::move(clock); }

// Repeating the current configuration does nothing, so running effects keep their state. Any
// change resets every runtime, since effect data may have been sized for the old strip.
void WS2812FX::init(bool supportWhite, uint16_t countPixels, bool skipFirst) {
    if (supportWhite == whiteEnabled && countPixels == pixelCount && skipFirst == skipFirstPixel)
        return;
    for (SegmentRuntime& rt : runtimes)
        resetRuntime(rt);
    whiteEnabled = supportWhite;
    pixelCount = countPixels;
    skipFirstPixel = skipFirst;
    // A skipped first LED is added on top of the usable ones: 100 pixels with skipFirst give
    // pixelCount 100 and busPixelCount 101, unless MAX_PIXELS caps it.
    busPixelCount = uint16_t(std::min<int>(countPixels + (skipFirst ? 1 : 0), MAX_PIXELS));
    // Only segment 0 is stretched over the new strip; the other segments keep the bounds they had.
    segments[0].start = 0;
    segments[0].stop = countPixels;
    setBrightness(masterBrightness);
}

void WS2812FX::resetSegments() {
    mainSegmentIndex = 0;
    for (uint8_t n = 0; n < MAX_SEGMENTS; n++) {
        Segment& seg = segments[n];
        seg = Segment{};
        seg.speed = 128;
        seg.intensity = 128;
        seg.grouping = 1;
        seg.opacity = 255;
        if (n == 0) {
            seg.stop = pixelCount;
            seg.options = SELECTED | ON;
            seg.colours[0] = 0xFFAA00;
        } else {
            seg.options = ON;
            // Uses wheelColour because color_wheel depends on the current segment's palette.
            // Segment 1 asks for position 51 and gets red 102, green 153, blue 0.
            seg.colours[0] = wheelColour(uint8_t(51 * n));
        }
        // Only marks the runtime; service clears the counters and frees the data at its next pass,
        // before the mode runs again.
        runtimes[n].resetPending = true;
    }
    currentSegment = 0;
}

void WS2812FX::setMode(uint8_t n, uint8_t mode) {
    if (n >= MAX_SEGMENTS)
        return;
    // The clamp keeps the value a valid index into modeTable, so a number that is too high selects
    // the last mode.
    mode = std::min<uint8_t>(mode, MODE_COUNT - 1);
    // Setting the same mode again must not restart its animation, so the reset below is reached
    // only on a real change.
    if (segments[n].mode == mode)
        return;
    segments[n].mode = mode;
    runtimes[n].resetPending = true;
}

// Slots 0 to 2 exist and others are ignored. The colour goes to each selected segment if
// applyToSelected is on, and to the main segment if that reached none.
void WS2812FX::setColor(uint8_t slot, uint32_t colour) {
    if (slot > 2)
        return;
    auto apply = [&](uint8_t n) {
        Segment& seg = segments[n];
        if (seg.colours[slot] == colour)
            return;
        // Has to run before the new colour is stored, because the transition keeps the old colour
        // and later reads its target from the segment.
        startTransition(n, slot, seg.colours[slot]);
        seg.colours[slot] = colour;
    };
    bool anySelected = false;
    if (applyToSelected) {
        for (uint8_t n = 0; n < MAX_SEGMENTS; n++) {
            if (segments[n].has(SELECTED)) {
                apply(n);
                anySelected = true;
            }
        }
    }
    if (!anySelected)
        apply(getMainSegmentId());
}

void WS2812FX::setColor(uint8_t slot, uint8_t r, uint8_t g, uint8_t b, uint8_t w) {
    setColor(slot, composeColour(r, g, b, w));
}

// The result tells only whether the main segment changed, even when other selected segments were
// altered. Speed, intensity and palette take effect without a restart; only a new mode resets the
// runtime.
bool WS2812FX::setEffectConfig(uint8_t mode, uint8_t speed, uint8_t intensity, uint8_t palette) {
    Segment& main = segments[getMainSegmentId()];
    // A copy, while main is a reference, so the comparison at the end sees the values from before
    // and after the writes.
    Segment before = main;
    bool anySelected = false;
    auto apply = [&](uint8_t n) {
        segments[n].speed = speed;
        segments[n].intensity = intensity;
        segments[n].palette = palette;
    };
    if (applyToSelected) {
        for (uint8_t n = 0; n < MAX_SEGMENTS; n++) {
            if (segments[n].has(SELECTED)) {
                apply(n);
                setMode(n, mode);
                anySelected = true;
            }
        }
    }
    if (!anySelected) {
        apply(getMainSegmentId());
        setMode(mainSegmentIndex, mode);
    }
    return main.mode != before.mode || main.speed != before.speed || main.intensity != before.intensity ||
           main.palette != before.palette;
}

void WS2812FX::setBrightness(uint8_t brightness) {
    if (gammaForBrightness)
        brightness = gamma8(brightness);
    // Compared after gamma, since the corrected value is the one stored in masterBrightness.
    if (brightness == masterBrightness)
        return;
    masterBrightness = brightness;
    currentSegment = 0;
    if (brightness == 0) {
        for (Segment& seg : segments)
            seg.set(FROZEN, false);
    }
    // A segment that will not draw again soon would leave the old brightness
    // standing; show the frame now unless one was just shown.
    uint32_t now = nowMs();
    // Only segment 0's schedule is consulted. With now at 1000, a due time of 1050 and a last show
    // at 980, both tests pass (1050 > 1022 and 20 > 15) and the frame is shown.
    if (runtimes[0].dueAt > now + 22 && now - shownAt > 15)
        show();
}

// A grouping of 0 means "leave grouping and spacing as they are", and a stop at or below start
// switches the segment off. A call that changes nothing returns early and keeps the animation
// running.
void WS2812FX::setSegment(uint8_t n, uint16_t start, uint16_t stop, uint8_t grouping, uint8_t spacing) {
    if (n >= MAX_SEGMENTS)
        return;
    Segment& seg = segments[n];
    if (start == seg.start && stop == seg.stop &&
        (grouping == 0 || (grouping == seg.grouping && spacing == seg.spacing)))
        return;
    // The old range is blanked while its bounds are still known. Writing by strip position reaches
    // every LED in it, including gaps left by spacing.
    if (seg.isActive()) {
        for (int i = seg.start; i < seg.stop; i++)
            setStripPixel(i, RgbwColor{});
    }
    if (stop <= start) {
        seg.stop = 0;
        // If the main segment was the one removed, the first segment still active takes over, or 0
        // when none is left.
        if (n == mainSegmentIndex) {
            mainSegmentIndex = 0;
            for (uint8_t k = 0; k < MAX_SEGMENTS; k++) {
                if (segments[k].isActive()) {
                    mainSegmentIndex = k;
                    break;
                }
            }
        }
        return;
    }
    // A start beyond the strip is ignored, while stop is clamped: on 100 pixels, a range of 50 to
    // 200 becomes 50 to 100.
    if (start < pixelCount)
        seg.start = start;
    seg.stop = std::min(stop, pixelCount);
    if (grouping) {
        seg.grouping = grouping;
        seg.spacing = spacing;
    }
    // Effect data may be sized for the old length, so the mode has to start over on the new one.
    runtimes[n].resetPending = true;
}

void WS2812FX::setTransitionMode(bool transitional) {
    uint32_t now = nowMs();
    for (uint8_t n = 0; n < MAX_SEGMENTS; n++) {
        currentSegment = n;
        segments[n].set(TRANSITIONAL, transitional);
        // Solid segments may be waiting a long time for their next run; pulling that to at most 20
        // ms away lets a fade begin promptly. Other modes keep their own schedule.
        if (transitional && segments[n].mode == 0 && runtimes[n].dueAt > now + 20)
            runtimes[n].dueAt = now + 20;
    }
}

// Lets code outside a service pass draw in one segment's coordinates. An invalid number sets
// drawLength to 0, which makes setPixelColor address the whole strip. The length here ignores
// grouping and mirroring, unlike the one service computes.
void WS2812FX::setPixelSegment(uint8_t n) {
    if (n < MAX_SEGMENTS) {
        currentSegment = n;
        drawLength = segments[n].length();
    } else {
        currentSegment = 0;
        drawLength = 0;
    }
}

// Falls back to the first active segment without storing that choice. The result is always a valid
// index, but with no active segment it is 0 and that segment is inactive.
uint8_t WS2812FX::getMainSegmentId() const {
    if (mainSegmentIndex >= MAX_SEGMENTS)
        return 0;
    if (segments[mainSegmentIndex].isActive())
        return mainSegmentIndex;
    for (uint8_t n = 0; n < MAX_SEGMENTS; n++) {
        if (segments[n].isActive())
            return n;
    }
    return 0;
}

// Compares only the look; bounds, options, grouping and opacity may differ.
bool WS2812FX::segmentsAreIdentical(const Segment& a, const Segment& b) const {
    return a.colours == b.colours && a.mode == b.mode && a.speed == b.speed && a.intensity == b.intensity &&
           a.palette == b.palette;
}

// ---- Service and show -------------------------------------------------------

void WS2812FX::service() {
    // Each pass sets currentSegment, drawLength, effectiveOpacity and effectiveColours for a due
    // segment and calls its mode, which draws through the pixel methods that read this shared
    // state. One show at the end covers all segments drawn.
    uint32_t t = nowMs();
    clockMs = t + clockOffset;
    // Keeps at least 15 ms between shows. The unsigned difference stays right when the millisecond
    // counter wraps.
    if (t - shownAt <= 14)
        return;
    bool doShow = false;
    for (uint8_t n = 0; n < MAX_SEGMENTS; n++) {
        currentSegment = n;
        Segment& seg = segments[n];
        SegmentRuntime& rt = runtimes[n];
        // Done before the activity test, so a segment that was switched off with a reset pending
        // still gives its data back.
        if (rt.resetPending) {
            resetRuntime(rt);
            rt.resetPending = false;
        }
        // A solid segment follows any segment that drew, so it is redrawn
        // over what the others left.
        if (!seg.isActive() || !(t > rt.dueAt || forceRun || (doShow && seg.mode == 0)))
            continue;
        // With grouping and spacing both 0, the division for drawLength would be by zero.
        if (seg.grouping == 0)
            seg.grouping = 1;
        doShow = true;
        // The mode is skipped, so the segment's pixels stay as they are; doShow is already set, so
        // the frame is still shown and later solid segments still redraw.
        if (seg.has(FROZEN)) {
            rt.dueAt = t + 23;
            continue;
        }
        int group = seg.grouping + seg.spacing;
        // Rounds up so that a partial last group gets an index: 10 pixels in groups of 3 give 4.
        // Mirroring then halves this, also rounding up, to 2.
        drawLength = uint16_t((seg.length() + group - 1) / group);
        if (seg.has(MIRRORED))
            drawLength = uint16_t((drawLength + 1) / 2);
        // A segment that is off still runs, at opacity 0, so its pixels are drawn dark and its
        // animation moves on.
        effectiveOpacity = seg.has(ON) ? seg.opacity : 0;
        effectiveColours = seg.colours;
        // Order matters: transitions blend the raw colours and gamma is applied once to the
        // result. Swapped, the blended slot would be overwritten with an uncorrected colour.
        applyTransitions();
        for (uint32_t& c : effectiveColours)
            c = gamma32(c);
        handlePalette();
        // The mode returns the milliseconds until it wants to run again; 0 means at the next pass
        // that gets through the spacing check.
        uint16_t delay = (this->*modeTable[seg.mode])();
        // Halloween Eyes keeps its own state in the call count.
        if (seg.mode != 82)
            rt.callCount++;
        rt.dueAt = t + delay;
    }
    // Cleared before show so that the callback there, and any drawing between passes, addresses
    // the whole strip and not the last segment.
    drawLength = 0;
    if (doShow)
        show();
    forceRun = false;
}

// The callback runs first, so whatever it draws is still counted in the power estimate and flushed
// with this frame. masterBrightness itself is never lowered by the limiter; only the applied table
// is.
void WS2812FX::show() {
    if (showCallback)
        showCallback();
    uint8_t brightness = masterBrightness;
    if (milliampsPerPixel != 0 && currentLimit > 149) {
        // 195075 is 3 * 255 * 255, the cost of one full white pixel at full brightness, so
        // dividing by its milliamps gives units per milliamp: at 55 mA, 3546.
        uint32_t unitsPerMilliamp = milliampsPerPixel == 255 ? 16256 : 195075 / milliampsPerPixel;
        uint64_t budget = uint64_t(currentLimit - 100) * unitsPerMilliamp;
        uint64_t pixelsCost = uint64_t(unitsPerMilliamp) * pixelCount;
        // Sets aside 100 mA plus 1 mA per pixel before any light is paid for: a limit of 850 mA
        // with 100 pixels leaves 650. A reserve larger than the limit gives 0, as the unsigned
        // subtraction would wrap.
        budget = budget > pixelsCost ? budget - pixelsCost : 0;
        uint64_t sum = stripPower();
        if (whiteEnabled)
            sum = (3 * sum) >> 2;
        uint64_t demand = sum * masterBrightness;
        if (demand > budget) {
            // With the budget at half the demand, scale is 127 and a master brightness of 200
            // becomes 128 * 200 >> 8 = 100.
            float scale = std::min(255.0f, std::trunc(float(budget) / float(demand) * 255.0f));
            brightness = uint8_t(((uint32_t(scale) + 1) * masterBrightness) >> 8);
        }
        currentEstimate = uint16_t(sum * brightness / unitsPerMilliamp + 100 + pixelCount);
    } else {
        currentEstimate = 0;
    }
    // writeStrip applies the table while pixels are written, so a rebuilt one affects pixels drawn
    // from now on, not those already in the buffer.
    if (brightness != appliedBrightness)
        buildBrightnessTable(brightness);
    model->flushOverlayBuffer();
    // Read again after the flush, so the gap service keeps is counted from the end of the show.
    shownAt = nowMs();
}

uint32_t WS2812FX::stripPower() {
    uint32_t sum = 0;
    for (int k = 0; k < pixelCount; k++) {
        uint32_t c = readStrip(k);
        uint8_t r = byteOf(c, 16), g = byteOf(c, 8), b = byteOf(c, 0);
        // At 255 the brightest channel counts three times: 10, 200, 30 costs 600, where the plain
        // sum is 240. With at most 765 per pixel, a 16-bit pixel count cannot overflow the total.
        sum += milliampsPerPixel == 255 ? 3u * std::max({ r, g, b }) : uint32_t(r) + g + b;
    }
    return sum;
}

// 128 is neutral, 64 halves (200 becomes 100), and higher values boost until they saturate. 32768
// is the first product that would shift down to 256 and no longer fit a byte.
void WS2812FX::buildBrightnessTable(uint8_t brightness) {
    brightnessTable[0] = 0;
    for (int i = 1; i < 256; i++) {
        int scaled = i * brightness;
        brightnessTable[size_t(i)] = scaled >= 32768 ? 255 : uint8_t(scaled >> 7);
    }
    appliedBrightness = brightness;
}

// ---- Transitions --------------------------------------------------------------

uint16_t WS2812FX::ColourTransition::progress(uint32_t now) const {
    uint32_t elapsed = now - startedAt;
    // Also catches a duration of 0, which would otherwise be a division by zero below. A quarter
    // of the way, 250 of 1000 ms, gives 16383.
    if (elapsed >= duration)
        return 65535;
    return uint16_t(std::min<uint32_t>(65535, elapsed * 65535u / duration));
}

uint32_t WS2812FX::ColourTransition::currentColour(uint32_t newColour, uint32_t now) const {
    // Only the old colour is stored; the caller passes the target each time, and a finished
    // transition returns exactly that target.
    return color_blend(oldColour, newColour, progress(now), true);
}

uint8_t WS2812FX::ColourTransition::currentOpacity(uint8_t newOpacity, uint32_t now) const {
    if (segment() >= MAX_SEGMENTS)
        return 0;
    // The added 1 makes a finished transition weigh 65536, so the shift returns newOpacity
    // exactly. Halfway from 0 to 200, p is 32768 and the result 100.
    uint32_t p = uint32_t(progress(now)) + 1;
    return uint8_t((newOpacity * p + oldOpacity * (65536 - p)) >> 16);
}

// Looks first for a transition on the same segment and slot, then for a free entry from the end,
// then evicts one. With no transition time or zero brightness nothing is started and the new
// colour simply applies.
void WS2812FX::startTransition(uint8_t n, uint8_t slot, uint32_t oldColour) {
    if (transitionTime == 0 || masterBrightness == 0)
        return;
    // Packs slot and segment in one byte, so each pair has its own key: slot 2 of segment 3 is
    // 131.
    uint8_t key = uint8_t(slot * 64 + n);
    uint32_t now = nowMs();
    int chosen = -1;
    for (int i = 0; i < MAX_SEGMENTS && chosen < 0; i++) {
        if (transitions[size_t(i)].target == key)
            chosen = i;
    }
    for (int i = 0; i < MAX_SEGMENTS && chosen < 0; i++) {
        if (transitions[size_t(MAX_SEGMENTS - 1 - i)].target == ColourTransition::FREE)
            chosen = MAX_SEGMENTS - 1 - i;
    }
    if (chosen < 0) {
        // All busy: take over the one closest to its end.
        chosen = 0;
        for (int i = 1; i < MAX_SEGMENTS; i++) {
            if (transitions[size_t(i)].progress(now) > transitions[size_t(chosen)].progress(now))
                chosen = i;
        }
    }
    ColourTransition& tr = transitions[size_t(chosen)];
    Segment& seg = segments[n];
    // Both old values must be computed before duration and startedAt are overwritten below,
    // because progress depends on them.
    if (tr.target == key) {
        // Restarting mid-way starts from what is shown now.
        tr.oldOpacity = tr.currentOpacity(seg.has(ON) ? seg.opacity : 0, now);
        tr.oldColour = color_blend(tr.oldColour, oldColour, tr.progress(now), true);
    } else {
        tr.oldOpacity = seg.opacity;
        tr.oldColour = oldColour;
        // An evicted transition belongs to some segment whose flag must drop. If that is this same
        // segment, the flag is set again further down, so this has to come first.
        if (tr.segment() < MAX_SEGMENTS)
            segments[tr.segment()].set(TRANSITIONAL, false);
    }
    tr.duration = transitionTime;
    tr.startedAt = now;
    tr.target = key;
    seg.set(TRANSITIONAL, true);
    // Brings a distant next run forward so that the fade starts now and not when the mode would
    // have woken up.
    if (runtimes[n].dueAt > now + 22)
        runtimes[n].dueAt = now;
}

// Relies on service having just loaded effectiveColours and effectiveOpacity; it overwrites only
// the slots still fading, so an expired transition leaves the final colour in place.
void WS2812FX::applyTransitions() {
    uint32_t now = nowMs();
    Segment& seg = segment();
    for (ColourTransition& tr : transitions) {
        if (tr.target == ColourTransition::FREE || tr.segment() != currentSegment)
            continue;
        if (now - tr.startedAt >= tr.duration) {
            tr.target = ColourTransition::FREE;
            seg.set(TRANSITIONAL, false);
            continue;
        }
        effectiveColours[tr.slot()] = tr.currentColour(seg.colours[tr.slot()], now);
        // Opacity follows the transition of slot 0 alone, so fades on the other slots do not apply
        // it a second time.
        if (tr.slot() == 0)
            effectiveOpacity = tr.currentOpacity(effectiveOpacity, now);
    }
}

// ---- Segment data -------------------------------------------------------------

bool WS2812FX::reserveData(uint16_t length) {
    // The same length returns the existing block untouched, which is how a mode keeps state
    // between frames. Another length frees it and gives a zeroed block. On false the old block is
    // gone and data is null, so the caller must not use it.
    SegmentRuntime& rt = runtime();
    if (rt.data && rt.dataLength == length)
        return true;
    // Freed before the budget check, so the segment's own bytes count as available for its new
    // block.
    freeData(rt);
    if (usedDataBytes + length > MAX_DATA_BYTES)
        return false;
    // Asks for at least one byte because calloc of zero bytes may return null, which would look
    // like a failure.
    rt.data = static_cast<uint8_t*>(calloc(std::max<size_t>(length, 1), 1));
    if (!rt.data)
        return false;
    usedDataBytes = uint16_t(usedDataBytes + length);
    rt.dataLength = length;
    return true;
}

// Can be called repeatedly: freeing null does nothing, and the zeroed length keeps the shared byte
// count from being reduced twice.
void WS2812FX::freeData(SegmentRuntime& rt) {
    free(rt.data);
    rt.data = nullptr;
    usedDataBytes = uint16_t(usedDataBytes - rt.dataLength);
    rt.dataLength = 0;
}

void WS2812FX::resetRuntime(SegmentRuntime& rt) {
    // Zero lies in the past, so the segment is due again at the next pass.
    rt.dueAt = 0;
    rt.counter32 = 0;
    rt.callCount = 0;
    rt.wordA = 0;
    rt.wordB = 0;
    freeData(rt);
}

// ---- Pixels -------------------------------------------------------------------

void WS2812FX::mapXY(int k, int& x, int& y) const {
    // The mapping picks rows (default), columns (1), rows from the last one up (2) or columns from
    // the last one back (3). On a 4 by 3 model, pixel 1 lands at (1,0), (0,1), (1,2) and (3,1)
    // respectively.
    int w = model->getWidth(), h = model->getHeight();
    switch (bufferMapping) {
    case 1:
        x = k / h;
        y = k % h;
        break;
    case 2:
        x = k % w;
        y = h - 1 - k / w;
        break;
    case 3:
        x = w - 1 - k / h;
        y = k % h;
        break;
    default:
        x = k % w;
        y = k / w;
        break;
    }
}

// The single point where pixels enter the overlay, so bounds and brightness are handled here. The
// overlay takes three channels, and white is dropped.
void WS2812FX::writeStrip(int k, const RgbwColor& c) {
    if (k < 0 || k >= busPixelCount)
        return;
    int x, y;
    mapXY(k, x, y);
    model->setOverlayPixelValue(x, y, brightnessTable[c.r], brightnessTable[c.g], brightnessTable[c.b]);
}

// White always reads as 0, and a position off the strip reads as black.
uint32_t WS2812FX::readStrip(int k) {
    if (k < 0 || k >= busPixelCount)
        return 0;
    int x, y, r, g, b;
    mapXY(k, x, y);
    model->getOverlayPixelValue(x, y, r, g, b);
    return composeColour(uint8_t(r), uint8_t(g), uint8_t(b), 0);
}

// Gives the first LED of group i. For a segment from 10 to 20 with grouping 2 and spacing 1, index
// 2 lands on 16, or on 13 if reversed; reverseAll on 100 pixels turns 16 into 83. Reversed and
// mirrored together count from the middle outwards.
int WS2812FX::basePosition(int i) const {
    const Segment& seg = segment();
    int g0 = i * (seg.grouping + seg.spacing);
    int q = g0;
    if (seg.has(REVERSED))
        q = seg.has(MIRRORED) ? (seg.length() - 1) / 2 - g0 : seg.length() - 1 - g0;
    q += seg.start;
    return reverseAll ? pixelCount - 1 - q : q;
}

void WS2812FX::setPixelColor(int i, uint8_t r, uint8_t g, uint8_t b, uint8_t w) {
    if (whiteEnabled) {
        uint8_t low = std::min({ r, g, b });
        // Mode 1 always replaces white with the lowest channel, while the others respect a white
        // already given. Mode 2 also moves that share out of the colour: 200, 150, 100 becomes
        // 100, 50, 0 with white 100.
        if (whiteMode == 1 || (w == 0 && (whiteMode == 3 || whiteMode == 4))) {
            w = low;
        } else if (w == 0 && whiteMode == 2) {
            w = low;
            r = uint8_t(r - low);
            g = uint8_t(g - low);
            b = uint8_t(b - low);
        }
    }
    if (drawLength > 0) {
        int skip = skipFirstPixel ? 1 : 0;
        // Indexes outside the segment are dropped, so a mode that runs past its end cannot paint a
        // neighbour.
        if (i < 0 || i >= drawLength)
            return;
        if (effectiveOpacity < 255) {
            r = scaleBy8(r, effectiveOpacity);
            g = scaleBy8(g, effectiveOpacity);
            b = scaleBy8(b, effectiveOpacity);
            w = scaleBy8(w, effectiveOpacity);
        }
        RgbwColor c{ r, g, b, w };
        const Segment& seg = segment();
        int q = basePosition(i);
        // The direction in which a group grows from its first LED; the two reversals cancel out
        // when both are set.
        int d = seg.has(REVERSED) == reverseAll ? 1 : -1;
        for (int j = 0; j < seg.grouping; j++) {
            int k = q + d * j;
            // Turns the strip position back into segment coordinates to clip a last group that
            // overhangs. With 10 pixels in groups of 3, index 3 starts at 9, and 10 and 11 are
            // skipped.
            int logical = reverseAll ? pixelCount - 1 - k : k;
            if (logical < seg.start || logical >= seg.stop)
                continue;
            writeStrip(k + skip, c);
            // Reflects within the segment: from 10 to 20, position 12 pairs with 17. With
            // reverseAll on 100 pixels those are 87 and 82, which the longer formula yields: 200 -
            // 10 - 20 - 1 - 87.
            if (seg.has(MIRRORED))
                writeStrip(reverseAll ? skip + 2 * pixelCount - seg.start - seg.stop - 1 - k
                                      : skip + seg.start + seg.stop - 1 - k,
                           c);
        }
    } else {
        setStripPixel(i, RgbwColor{ r, g, b, w });
    }
    // Pixel 0 is drawn on the second LED in this case, and the skipped first one is kept black.
    if (skipFirstPixel && i == 0)
        writeStrip(0, RgbwColor{});
}

// Ignores segments, grouping and opacity; only reverseAll, the skipped LED and the brightness
// table still apply.
void WS2812FX::setStripPixel(int i, const RgbwColor& c) {
    if (i < 0 || i >= pixelCount)
        return;
    writeStrip((reverseAll ? pixelCount - 1 - i : i) + (skipFirstPixel ? 1 : 0), c);
}

void WS2812FX::setPixelColor(int i, uint32_t colour) {
    setPixelColor(i, byteOf(colour, 16), byteOf(colour, 8), byteOf(colour, 0), byteOf(colour, 24));
}

// Both ends are included and may come in either order.
void WS2812FX::setRange(int i1, int i2, uint32_t colour) {
    for (int i = std::min(i1, i2); i <= std::max(i1, i2); i++)
        setPixelColor(i, colour);
}

// Does nothing while drawLength is 0, so a segment has to be selected first.
void WS2812FX::fill(uint32_t colour) {
    for (int i = 0; i < drawLength; i++)
        setPixelColor(i, colour);
}

// Reads the first LED of the group from the overlay, so the result already carries opacity and
// brightness and may differ from the colour that was set.
uint32_t WS2812FX::getPixelColor(int i) {
    if (i < 0)
        return 0;
    int q = drawLength > 0 ? basePosition(i) : (reverseAll ? pixelCount - 1 - i : i);
    return readStrip(q + (skipFirstPixel ? 1 : 0));
}

void WS2812FX::blendPixelColor(int i, uint32_t colour, uint8_t amount) {
    setPixelColor(i, color_blend(getPixelColor(i), colour, amount));
}

void WS2812FX::fade_out(uint8_t rate) {
    // The divisor runs from 128.1 at rate 0 to 1.1 at rate 255, so a higher rate fades faster.
    float m = float((255 - rate) >> 1) + 1.1f;
    uint32_t target = effectiveColours[1];
    for (int i = 0; i < drawLength; i++) {
        uint32_t colour = getPixelColor(i);
        uint8_t out[4];
        for (int ch = 0; ch < 4; ch++) {
            int v = byteOf(colour, ch * 8), c = byteOf(target, ch * 8);
            int delta = c - v;
            // The extra 1 towards the target keeps small differences moving when the division
            // truncates to 0. As m is above 1, the step never overshoots: 200 fading to 0 at rate
            // 128 goes to 196.
            v += int(float(delta) / m) + (delta > 0) - (delta < 0);
            out[ch] = uint8_t(v);
        }
        setPixelColor(i, composeColour(out[2], out[1], out[0], out[3]));
    }
}

void WS2812FX::blur(uint8_t amount) {
    // Each pixel keeps one share and gives half of the rest to each neighbour: an amount of 64
    // keeps 191 and passes 32 to either side.
    uint8_t keep = uint8_t(255 - amount), seep = uint8_t(amount >> 1);
    CRGB carry;
    for (int i = 0; i < drawLength; i++) {
        CRGB cur = col_to_crgb(getPixelColor(i));
        // Taken from the pixel before it is dimmed, then used twice: added to the previous pixel
        // now and carried to the next one.
        CRGB part = cur;
        part.nscale8(seep);
        cur.nscale8(keep);
        cur += carry;
        if (i > 0) {
            CRGB previous = col_to_crgb(getPixelColor(i - 1));
            previous += part;
            setPixelColor(i - 1, crgb_to_col(previous));
        }
        setPixelColor(i, crgb_to_col(cur));
        carry = part;
    }
}

// ---- Colours ------------------------------------------------------------------

uint32_t WS2812FX::color_blend(uint32_t a, uint32_t b, uint16_t amount, bool b16) {
    // The ends return early because the shift loses a little: an 8-bit amount of 255 would
    // otherwise turn a channel of 255 into 254.
    if (amount == 0)
        return a;
    uint32_t top = b16 ? 65535 : 255;
    if (amount >= top)
        return b;
    int shift = b16 ? 16 : 8;
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        uint64_t v = (uint64_t(top - amount) * byteOf(a, s) + uint64_t(amount) * byteOf(b, s)) >> shift;
        out |= uint32_t(v) << s;
    }
    return out;
}

// Runs from red at 0 through green at 85 and blue at 170 back to red at 255, with the two active
// channels always adding up to 255.
uint32_t WS2812FX::wheelColour(uint8_t pos) {
    uint8_t p = uint8_t(255 - pos);
    if (p < 85)
        return composeColour(uint8_t(255 - p * 3), 0, uint8_t(p * 3), 0);
    if (p < 170) {
        p = uint8_t(p - 85);
        return composeColour(0, uint8_t(p * 3), uint8_t(255 - p * 3), 0);
    }
    p = uint8_t(p - 170);
    return composeColour(uint8_t(p * 3), uint8_t(255 - p * 3), 0, 0);
}

uint32_t WS2812FX::color_wheel(uint8_t pos) {
    if (segment().palette != 0)
        return color_from_palette(pos, false, true, 0);
    return wheelColour(pos);
}

uint32_t WS2812FX::color_from_palette(uint16_t i, bool mapping, bool wrap, uint8_t slot, uint8_t bri) {
    // Palette 0 means the segment's own colours, so the index is ignored here. Passing a slot of 3
    // or more forces a palette lookup. White survives only at full brightness.
    if (segment().palette == 0 && slot < 3) {
        uint32_t c = effectiveColours[slot];
        if (bri == 255)
            return c;
        return composeColour(dimVideo8(byteOf(c, 16), bri), dimVideo8(byteOf(c, 8), bri),
                             dimVideo8(byteOf(c, 0), bri), 0);
    }
    uint8_t index = uint8_t(i);
    // A one-pixel segment has no span to map over; its index stays as given.
    if (mapping && drawLength > 1)
        index = uint8_t((uint32_t(i) * 255) / (drawLength - 1));
    // Keeps the index short of the top of the range, where the palette would blend from its last
    // entry back to the first.
    if (!wrap)
        index = scaleBy8(index, 240);
    return crgb_to_col(ColorFromPalette(activePalette, index, bri, paletteBlendMode != 3));
}

uint8_t WS2812FX::get_random_wheel_index(uint8_t pos) {
    uint8_t r;
    int d;
    do {
        r = rand8();
        int x = std::abs(int(pos) - int(r));
        // Distance is measured around the wheel, so 240 is only 25 away from 10 and is drawn
        // again; the new colour is therefore clearly different from the old.
        d = std::min(x, 255 - x);
    } while (d < 42);
    return r;
}

uint32_t WS2812FX::gamma32(uint32_t colour) const {
    if (!gammaForColours)
        return colour;
    return composeColour(gammaT[byteOf(colour, 16)], gammaT[byteOf(colour, 8)], gammaT[byteOf(colour, 0)],
                         gammaT[byteOf(colour, 24)]);
}

uint8_t WS2812FX::gamma8_cal(uint8_t v, double gamma) {
    // Adding 0.5 before truncation rounds to nearest. 0 and 255 map to themselves, and 128 at
    // gamma 2.8 becomes 37.
    return uint8_t(std::trunc(0.5 + std::pow(v / 255.0, gamma) * 255));
}

// Rewrites the table shared by all engines, not just one of them.
void WS2812FX::calcGammaTable(double gamma) {
    for (int i = 0; i < 256; i++)
        gammaT[i] = gamma8_cal(uint8_t(i), gamma);
}

uint16_t WS2812FX::triwave16(uint16_t x) {
    // Rises from 0 to 65534 at 32767, peaks at 65535 at 32768 and falls to 1 at 65535.
    return x < 32768 ? uint16_t(2 * x) : uint16_t(65535 - 2 * (x - 32768));
}

// A positive pulse in the lower half of x and a negative one in the upper, each ramping over
// attdec, holding, then ramping down by pulseWidth. With 32 and 8, x of 4 gives 63, 16 gives 127,
// 50 gives 0 and 144 gives -127. An attdec of 0 never reaches a division.
int8_t WS2812FX::tristate_square8(uint8_t x, uint8_t pulseWidth, uint8_t attdec) {
    int a = 127, v = x;
    if (v > 127) {
        a = -127;
        v -= 127;
    }
    if (v < attdec)
        return int8_t(v * a / attdec);
    if (v < pulseWidth - attdec)
        return int8_t(a);
    if (v < pulseWidth)
        return int8_t((pulseWidth - v) * a / attdec);
    return 0;
}

// ---- Shared random state --------------------------------------------------------

uint16_t WS2812FX::rand16() {
    // The cast takes the result modulo 65536. This multiplier and odd increment visit all 65536
    // values before repeating, and the same seed always gives the same sequence.
    rand16seed = uint16_t(rand16seed * 2053u + 13849u);
    return rand16seed;
}

uint8_t WS2812FX::rand8() {
    rand16();
    // Adds both halves because the low bits of such a generator repeat quickly on their own;
    // 0x12F0 gives 0x102, cut to 0x02.
    return uint8_t((rand16seed & 0xFF) + (rand16seed >> 8));
}
