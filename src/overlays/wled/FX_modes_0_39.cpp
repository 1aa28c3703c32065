// Effect modes 0 to 39 and their shared drawing routines. Every mode draws
// one frame of the current segment and answers the milliseconds until it
// wants its next call.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "overlays/wled/FX.h"

namespace {

// Delay most modes answer with: 23 ms gives roughly 43 frames a second.
constexpr uint16_t FRAME_MS = 23;
// Drops the top byte of a colour, so one that has bits only there counts as black. Used as a
// colour itself, it is full white.
constexpr uint32_t RGB_MASK = 0xFFFFFF;

// Reached only at intensity 255, when the waves need 20 * 32 = 640 bytes of segment data.
constexpr int AURORA_MAX_WAVES = 20;

} // namespace

// One aurora wave as it lies in the segment's data.
struct WS2812FX::AuroraWave {
    // Lifetime in calls of mode_aurora, not milliseconds, because age goes up by one a call.
    uint16_t timeToLive;
    CRGB baseColour;
    float baseStrength;
    uint16_t age;
    // Kept at 1 or more by startAuroraWave, since the pixel loop divides by it.
    uint16_t halfWidth;
    // In pixels, with a fraction. It may lie outside the segment while part of the wave still
    // reaches in.
    float centre;
    bool leftward;
    // Pixels moved per call for each unit of segment speed.
    float speedFactor;
    // Tells a started wave from zeroed memory; startAuroraWave sets it.
    bool alive;
};

// ---- Bases ------------------------------------------------------------------

uint32_t WS2812FX::paletteAt(uint16_t i, uint8_t slot) {
    return color_from_palette(i, true, paletteWraps(), slot, 255);
}

// Here x is a position in the palette, not a pixel index as in paletteAt.
uint32_t WS2812FX::paletteRaw(uint8_t x) {
    return color_from_palette(x, false, true, 255, 255);
}

void WS2812FX::paintPalette(uint8_t slot) {
    for (uint16_t i = 0; i < drawLength; i++)
        setPixelColor(i, paletteAt(i, slot));
}

// True once when clockMs enters another cycle of cycleMs: with 50 ms, 1040 is still cycle 20 and
// 1050 is cycle 21. The cycle number occupies counter32, so a mode that calls this can't keep
// anything else there. Cycles missed between two calls count as one, and cycleMs must not be 0.
bool WS2812FX::newCycle(uint32_t cycleMs) {
    uint32_t it = clockMs / cycleMs;
    if (it == runtime().counter32)
        return false;
    runtime().counter32 = it;
    return true;
}

// Paints from up to but not including to, running over the segment's end when from is larger. With
// 30 pixels, 28 to 3 paints 28, 29, 0, 1 and 2; equal ends paint nothing.
void WS2812FX::fillWrapping(uint32_t from, uint32_t to, uint32_t colour) {
    if (from <= to) {
        for (uint32_t i = from; i < to; i++)
            setPixelColor(i, colour);
        return;
    }
    for (uint32_t i = from; i < drawLength; i++)
        setPixelColor(i, colour);
    for (uint32_t i = 0; i < to; i++)
        setPixelColor(i, colour);
}

// Only the colour bits decide: a third colour that is black below its top byte counts as unset.
uint32_t WS2812FX::thirdOrFirst() const {
    return (effectiveColours[2] & RGB_MASK) ? effectiveColours[2] : effectiveColours[0];
}

uint16_t WS2812FX::blink(uint32_t colour1, uint32_t colour2, bool strobe, bool usePalette) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    uint32_t cycle = (255 - seg.speed) * 20;
    // Share of the cycle spent lit. At speed 127 the cycle is 2560 ms, and intensity 128 makes
    // 1280 of it lit; a strobe gets only the 20 ms added below.
    uint32_t onTime = strobe ? 0 : (cycle * seg.intensity) >> 8;
    // wordA counts state changes (even: on); wordB holds the running state's length.
    if (clockMs - rt.counter32 > rt.wordB) {
        rt.wordA++;
        // wordA was raised just before, so this is the length of the state now beginning. The
        // extra 20 ms keep either state from having no length, even at speed 255 where the cycle
        // is 0.
        rt.wordB = uint16_t(((rt.wordA & 1) ? cycle - onTime : onTime) + 20);
        rt.counter32 = clockMs;
    }
    bool on = (rt.wordA & 1) == 0;
    // With equal colours the palette is painted in both states, so the segment then shows it
    // without a break.
    if (usePalette && (on || colour2 == colour1))
        paintPalette(0);
    else
        fill(on ? colour1 : colour2);
    return FRAME_MS;
}

uint16_t WS2812FX::color_wipe(bool reverse, bool random) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    uint32_t cycle = 750 + (255 - seg.speed) * 150;
    // Position in the cycle as 0 to 65534. The cycle is at most 39000 ms, so the product stays
    // within 32 bits.
    uint32_t prog = uint16_t((clockMs % cycle) * 65535 / cycle);
    bool back = prog >= 32768;
    if (back)
        prog -= 32767;
    // counter32 walks 0 → 1 (back half entered) → 2 → 3 (front half entered)
    // → 0, so each random colour is chosen once per half.
    if (back && rt.counter32 == 0)
        rt.counter32 = 1;
    else if (!back && rt.counter32 == 2)
        rt.counter32 = 3;
    if (random) {
        if (rt.callCount == 0) {
            rt.wordA = rand8();
            // State 3 makes the block below choose a front colour on the very first call.
            rt.counter32 = 3;
        }
        if (rt.counter32 == 1) {
            // At this moment the front colour covers the segment, so the back colour can change
            // unseen. The front colour is likewise replaced as the front half begins, when the
            // back colour covers everything.
            rt.wordB = get_random_wheel_index(uint8_t(rt.wordA));
            rt.counter32 = 2;
        } else if (rt.counter32 == 3) {
            rt.wordA = get_random_wheel_index(uint8_t(rt.wordB));
            rt.counter32 = 0;
        }
    }
    uint32_t length = drawLength;
    uint32_t edge = (prog * length) >> 15;
    // The low 16 bits of the doubled product are the fraction of the edge pixel already wiped.
    // With 10 pixels and prog 8192, edge is 2 and the fraction 32768; at intensity 255 that
    // divides to 128, a half blend. Low intensity divides by less and soon hits the cap of 255,
    // giving a hard edge.
    uint8_t rem = uint8_t(std::min<uint32_t>(255, uint16_t(prog * length * 2) / (seg.intensity + 1u)));
    uint32_t backColour = random ? color_wheel(uint8_t(rt.wordB)) : effectiveColours[1];
    for (uint32_t i = 0; i < length; i++) {
        // Only the back half is mirrored, so a sweep fills from the start and then wipes from the
        // far end.
        uint32_t index = (reverse && back) ? length - 1 - i : i;
        uint32_t front = random ? color_wheel(uint8_t(rt.wordA)) : paletteAt(uint16_t(index));
        uint32_t wiped = back ? backColour : front;
        uint32_t waiting = back ? front : backColour;
        if (i < edge)
            setPixelColor(index, wiped);
        else if (i == edge)
            setPixelColor(index, color_blend(waiting, wiped, rem));
        else
            setPixelColor(index, waiting);
    }
    return FRAME_MS;
}

uint16_t WS2812FX::dynamic(bool smooth) {
    // One byte a pixel is needed; if it is refused, the segment shows its first colour instead.
    if (!reserveData(drawLength))
        return mode_static();
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    // One wheel position a pixel.
    uint8_t* wheel = rt.data;
    if (rt.callCount == 0) {
        for (uint16_t i = 0; i < drawLength; i++)
            wheel[i] = rand8();
    }
    // Between 50 ms at speed 255 and 3875 ms at speed 0, though at speed 0 the test below stops
    // all changes after the first fill.
    uint32_t it = clockMs / (50 + (255 - seg.speed) * 15);
    if (it != rt.counter32 && seg.speed != 0) {
        for (uint16_t i = 0; i < drawLength; i++) {
            // Each pixel draws for itself whether it changes, so intensity sets the share that
            // gets a new colour in a cycle.
            if (rand8() <= seg.intensity)
                wheel[i] = rand8();
        }
        rt.counter32 = it;
    }
    for (uint16_t i = 0; i < drawLength; i++) {
        if (smooth)
            blendPixelColor(i, color_wheel(wheel[i]), 16);
        else
            setPixelColor(i, color_wheel(wheel[i]));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::scan(bool dual) {
    const Segment& seg = segment();
    int32_t length = drawLength;
    uint32_t cycle = 750 + (255 - seg.speed) * 150;
    // Held in 64 bits because the product with twice the free length outgrows 32 bits on long
    // segments.
    uint64_t prog = uint16_t((clockMs % cycle) * 65535 / cycle);
    // From one pixel to about half the segment, so the block always fits: 30 pixels at intensity
    // 128 give 1 + 7 = 8.
    int32_t size = 1 + ((seg.intensity * length) >> 9);
    // 0 to twice the free length: out along the segment and back.
    int32_t pos = int32_t((prog * uint64_t(2 * length - 2 * size)) >> 16);
    // Folds the double path into one offset. With 30 pixels and size 8, pos 0 gives offset 22, pos
    // 22 gives 0, and after that it climbs again, so a cycle begins at the far end.
    int32_t offset = std::abs(pos - (length - size));
    fill(effectiveColours[1]);
    // The mirrored block goes first, so the main block covers it where the two cross.
    if (dual) {
        uint8_t slot = (effectiveColours[2] & RGB_MASK) ? 2 : 0;
        for (int32_t j = offset; j < offset + size; j++)
            setPixelColor(length - 1 - j, paletteAt(uint16_t(length - 1 - j), slot));
    }
    for (int32_t j = offset; j < offset + size; j++)
        setPixelColor(j, paletteAt(uint16_t(j)));
    return FRAME_MS;
}

uint16_t WS2812FX::theater_chase(uint32_t colour1, uint32_t colour2, bool usePalette) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    // One lit pixel in every 2 (intensity 255) to 9 (intensity 0); intensity 128 gives 2 + 3 = 5.
    uint8_t gap = 2 + ((255 - seg.intensity) >> 5);
    // The modulo also brings wordA back into range at the next step after a higher intensity has
    // narrowed the gap.
    if (newCycle(50 + (255 - seg.speed) * 2))
        rt.wordA = (rt.wordA + 1) % gap;
    for (uint16_t i = 0; i < drawLength; i++) {
        if (i % gap == rt.wordA)
            setPixelColor(i, usePalette ? paletteAt(i) : colour1);
        else
            setPixelColor(i, colour2);
    }
    return FRAME_MS;
}

uint16_t WS2812FX::running_base(bool saw) {
    const Segment& seg = segment();
    // Phase from one pixel to the next. Intensity 128 gives 32, so a wave of 256 spans 8 pixels;
    // below intensity 4 the step is 0 and the whole segment pulses together.
    uint8_t step = seg.intensity >> 2;
    // Only the low byte of the shift matters, so the product may wrap.
    uint32_t shift = (clockMs * seg.speed) >> 9;
    for (uint16_t i = 0; i < drawLength; i++) {
        // Subtracting the shift carries the wave towards higher indexes as time passes.
        uint8_t a = uint8_t(i * step - shift);
        // Bends the phase so that sin8 climbs steeply and falls slowly. The first 16 steps run
        // from its low point at 192 through the byte's wrap to 56 (a = 10 gives 272, which is 16);
        // the other 240 stretch over 64 to 192, from the peak back down.
        if (saw)
            a = a < 16 ? uint8_t(192 + 8 * a) : uint8_t(mapRange(a, 16, 255, 64, 192));
        setPixelColor(i, color_blend(paletteAt(i), effectiveColours[1], sin8(a)));
    }
    return FRAME_MS;
}

// Works in two phases told apart by wordA: nonzero scatters the colour over background pixels,
// zero turns other pixels back to the background. What is done so far is read from the pixels
// themselves, so nothing else may repaint the segment in between.
uint16_t WS2812FX::dissolve(uint32_t colour) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    uint32_t background = effectiveColours[1] & RGB_MASK;
    // Below full brightness a pixel read back may not match colour 2 exactly,
    // so then any pixel may take the colour.
    bool anyPixel = background != 0 && masterBrightness != 255;
    for (uint16_t j = 0; j <= drawLength / 15; j++) {
        if (rand8() > seg.intensity)
            continue;
        // Looks for a pixel the phase has not yet changed. The limit of ten keeps a call short
        // when hardly any are left.
        for (int attempt = 0; attempt < 10; attempt++) {
            uint16_t p = rand16(drawLength);
            bool isBackground = getPixelColor(p) == background;
            if (rt.wordA) {
                if (isBackground || anyPixel) {
                    setPixelColor(p, colour == effectiveColours[0] ? paletteAt(p) : colour);
                    break;
                }
            } else if (!isBackground) {
                setPixelColor(p, background);
                break;
            }
        }
    }
    // callCount serves as the phase timer and is set back at each turn. A phase lasts about 270
    // calls at speed 0 and 15 at speed 255.
    if (rt.callCount > 270u - seg.speed) {
        rt.wordA = !rt.wordA;
        rt.callCount = 0;
    }
    return FRAME_MS;
}

uint16_t WS2812FX::chase(uint32_t colour1, uint32_t colour2, uint32_t colour3, bool usePalette, bool randomBackground) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    uint32_t length = drawLength;
    // The 16-bit wrap of the scaled clock makes the lap: 65536 ms at speed 0, 1024 ms at speed
    // 255. The result stays below length.
    uint32_t a = (uint16_t(clockMs * ((seg.speed >> 2) + 1)) * length) >> 16;
    if (randomBackground) {
        // Each lap paints a new colour behind the chase over the last one.
        if (a < rt.counter32) {
            // The position fell, so a lap ended: the current colour becomes the old one that is
            // still shown ahead of the chase.
            rt.wordB = rt.wordA;
            rt.wordA = get_random_wheel_index(uint8_t(rt.wordA));
        }
        colour1 = color_wheel(uint8_t(rt.wordA));
    }
    // Besides detecting the next lap, this position is what mode_chase_rainbow and
    // mode_chase_rainbow_white read on their next call to choose colours.
    rt.counter32 = a;
    // At most about a quarter of the segment each. With 100 pixels and intensity 128 the size is
    // 13; from a = 80, b is 93 and c wraps from 106 to 6, so the third colour covers 93 to 99 and
    // 0 to 5.
    uint32_t size = 1 + ((seg.intensity * length) >> 10);
    uint32_t b = a + size;
    if (b > length)
        b -= length;
    uint32_t c = b + size;
    if (c > length)
        c -= length;

    if (usePalette)
        paintPalette(1);
    else
        fill(colour1);
    // Must follow the background and precede the two blocks, which lie partly on this stretch.
    if (randomBackground)
        fillWrapping(a, length, color_wheel(uint8_t(rt.wordB)));
    fillWrapping(a, b, colour2);
    fillWrapping(b, c, colour3);
    return FRAME_MS;
}

uint16_t WS2812FX::running(uint32_t colour1, uint32_t colour2) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    uint32_t width = 1 + (seg.intensity >> 5);
    // Speed 0 pins the step number to 0, which holds the pattern still.
    uint32_t it = seg.speed == 0 ? 0 : clockMs / (35 + 255 - seg.speed);
    bool fromPalette = colour1 == effectiveColours[0];
    for (uint32_t i = 0; i < drawLength; i++) {
        // Counting from the far end makes the stripes travel towards higher indexes as wordA
        // grows.
        uint16_t p = uint16_t(drawLength - 1 - i);
        if ((i + rt.wordA) % (2 * width) < width)
            setPixelColor(p, fromPalette ? paletteAt(p) : colour1);
        else
            setPixelColor(p, colour2);
    }
    if (it != rt.counter32) {
        rt.counter32 = it;
        rt.wordA = uint16_t((rt.wordA + 1) % (2 * width));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::flash_sparkle(uint16_t flashes) {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    // Repainting on each call wipes the last flash, so a flash lasts a single frame.
    paintPalette(0);
    // wordA holds the pause before the next chance of a flash.
    if (clockMs - rt.wordA > rt.counter32) {
        // Higher intensity lowers the limit of the draw and so makes a flash likelier.
        if (rand8((255 - seg.intensity) >> 4) == 0) {
            for (uint16_t n = 0; n < flashes; n++)
                setPixelColor(rand16(drawLength), effectiveColours[1]);
        }
        rt.counter32 = clockMs;
        rt.wordA = 255 - seg.speed;
    }
    return FRAME_MS;
}

// ---- Modes ------------------------------------------------------------------

uint16_t WS2812FX::mode_static() {
    // dynamic and mode_aurora also end up here when their segment data is refused.
    fill(effectiveColours[0]);
    // While a colour fades it is redrawn at the frame rate, afterwards rarely.
    return segment().has(TRANSITIONAL) ? FRAME_MS : 500;
}

uint16_t WS2812FX::mode_blink() {
    return blink(effectiveColours[0], effectiveColours[1], false, true);
}

uint16_t WS2812FX::mode_breath() {
    uint16_t k = uint16_t(clockMs * ((segment().speed >> 3) + 10));
    // Scales k by 5/16, to at most 20478. The first 80 percent of the cycle stays below 16384 and
    // breathes; the rest holds the dim level.
    k = uint16_t((k >> 2) + (k >> 4));
    uint16_t v = 0;
    if (k < 16384) {
        // Mirrors the second half of the breath, so the light falls the way it rose.
        if (k > 8192)
            k = uint16_t(16384 - k);
        // sin16 at 8192 is about 23170, which gives 224; with the base of 30 the blend peaks near
        // 254 and stays within a byte.
        v = uint16_t(sin16(k) / 103);
    }
    for (uint16_t i = 0; i < drawLength; i++)
        setPixelColor(i, color_blend(effectiveColours[1], paletteAt(i), uint8_t(30 + v)));
    return FRAME_MS;
}

uint16_t WS2812FX::mode_color_wipe() {
    return color_wipe(false, false);
}

uint16_t WS2812FX::mode_color_wipe_random() {
    return color_wipe(false, true);
}

uint16_t WS2812FX::mode_random_color() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    uint32_t cycle = 50 + (255 - seg.speed) * 50;
    uint32_t divisor = (cycle * seg.intensity) >> 8;
    // The fade takes the intensity's share of the cycle, then the new colour holds at 255. At
    // speed 155 and intensity 128 the cycle is 5050 ms and the fade 2525, so after 1000 ms the
    // blend is 100. A zero share switches at once and avoids the division.
    uint8_t fade = divisor == 0 ? 255 : uint8_t(std::min<uint32_t>(255, (clockMs % cycle) * 255 / divisor));
    if (rt.callCount == 0) {
        rt.counter32 = 2;
        rt.wordA = rand8();
    }
    if (newCycle(cycle)) {
        // The colour just reached becomes the start of the next fade, so there is no jump at the
        // turn of a cycle.
        rt.wordB = rt.wordA;
        rt.wordA = get_random_wheel_index(uint8_t(rt.wordA));
    }
    fill(color_blend(color_wheel(uint8_t(rt.wordB)), color_wheel(uint8_t(rt.wordA)), fade));
    return FRAME_MS;
}

uint16_t WS2812FX::mode_color_sweep() {
    return color_wipe(true, false);
}

uint16_t WS2812FX::mode_dynamic() {
    return dynamic(false);
}

uint16_t WS2812FX::mode_rainbow() {
    const Segment& seg = segment();
    uint8_t x = uint8_t((clockMs * ((seg.speed >> 2) + 2)) >> 8);
    // Below 128 the colour is mixed with white, up to about half white at intensity 0.
    if (seg.intensity >= 128)
        fill(color_wheel(x));
    else
        fill(color_blend(color_wheel(x), RGB_MASK, uint8_t(128 - seg.intensity)));
    return FRAME_MS;
}

uint16_t WS2812FX::mode_rainbow_cycle() {
    const Segment& seg = segment();
    uint32_t base = (clockMs * ((seg.speed >> 2) + 2)) >> 8;
    // 256 is one full wheel across the segment. Intensity 0 shows a sixteenth of it, 128 exactly
    // one turn, and 255 sixteen turns.
    uint32_t spread = 16u << (seg.intensity / 29);
    for (uint32_t i = 0; i < drawLength; i++)
        setPixelColor(i, color_wheel(uint8_t(base + spread * i / drawLength)));
    return FRAME_MS;
}

uint16_t WS2812FX::mode_scan() {
    return scan(false);
}

uint16_t WS2812FX::mode_dual_scan() {
    return scan(true);
}

uint16_t WS2812FX::mode_fade() {
    uint8_t x = uint8_t(triwave16(uint16_t(clockMs * ((segment().speed >> 3) + 10))) >> 8);
    for (uint16_t i = 0; i < drawLength; i++)
        setPixelColor(i, color_blend(effectiveColours[1], paletteAt(i), x));
    return FRAME_MS;
}

uint16_t WS2812FX::mode_theater_chase() {
    return theater_chase(effectiveColours[0], effectiveColours[1], true);
}

uint16_t WS2812FX::mode_theater_chase_rainbow() {
    // counter32 is the cycle number newCycle keeps inside theater_chase, so the hue moves on with
    // the dots.
    return theater_chase(color_wheel(uint8_t(runtime().counter32)), effectiveColours[1], false);
}

uint16_t WS2812FX::mode_running_lights() {
    return running_base(false);
}

uint16_t WS2812FX::mode_saw() {
    return running_base(true);
}

uint16_t WS2812FX::mode_twinkle() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    fill(effectiveColours[1]);
    if (newCycle(20 + (255 - seg.speed) * 5)) {
        // Intensity sets how many pixels are drawn before starting over, from 1 to the full
        // length: 30 pixels at intensity 128 allow 14 + 1 = 15. The new seed then gives another
        // set.
        if (rt.wordA >= seg.intensity * (drawLength - 1) / 255 + 1) {
            rt.wordA = 0;
            rt.wordB = rand16();
        }
        rt.wordA++;
    }
    // The lit pixels come from a generator seeded with wordB, so those lit
    // stay lit while each cycle adds one.
    uint16_t v = rt.wordB;
    for (uint16_t n = 0; n < rt.wordA; n++) {
        v = uint16_t(v * 2053 + 13849);
        // Scales the 16-bit value to an index below drawLength. Two values may land on one pixel,
        // so fewer can be lit than wordA says.
        uint16_t p = uint16_t((uint32_t(v) * drawLength) >> 16);
        setPixelColor(p, paletteAt(p));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_dissolve() {
    return dissolve(effectiveColours[0]);
}

uint16_t WS2812FX::mode_dissolve_random() {
    // A new colour is drawn on every call, so pixels set in different frames differ.
    return dissolve(color_wheel(rand8()));
}

uint16_t WS2812FX::mode_sparkle() {
    SegmentRuntime& rt = runtime();
    paintPalette(1);
    if (newCycle(10 + (255 - segment().speed) * 2))
        rt.wordA = rand16(drawLength);
    // wordA keeps the place for the whole cycle; it is redrawn each time because the palette has
    // just been painted over it.
    setPixelColor(rt.wordA, effectiveColours[0]);
    return FRAME_MS;
}

uint16_t WS2812FX::mode_flash_sparkle() {
    return flash_sparkle(1);
}

uint16_t WS2812FX::mode_hyper_sparkle() {
    // The lower bound still gives segments shorter than 3 pixels one flash.
    return flash_sparkle(uint16_t(std::max(1, drawLength / 3)));
}

uint16_t WS2812FX::mode_strobe() {
    return blink(effectiveColours[0], effectiveColours[1], true, true);
}

uint16_t WS2812FX::mode_strobe_rainbow() {
    // The low byte of callCount is the hue, so it moves a step with each call and wraps after 256.
    return blink(color_wheel(uint8_t(runtime().callCount)), effectiveColours[1], true, false);
}

uint16_t WS2812FX::mode_multi_strobe() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    paintPalette(1);
    // wordB counts the states of a burst: even ones flash, odd ones are the
    // gaps between flashes, and the last is the pause after the burst.
    uint32_t delay = 50 + 20 * (255 - seg.speed);
    // One flash and one gap for every ten of intensity, plus one pair: 128 gives 26 states, or 13
    // flashes.
    uint32_t states = 2 * (seg.intensity / 10 + 1);
    if (rt.wordB < states) {
        if (rt.wordB & 1) {
            delay = 50;
        } else {
            fill(effectiveColours[0]);
            delay = 15;
        }
    }
    rt.wordA = uint16_t(delay);
    if (clockMs - delay > rt.counter32) {
        // State number states is the pause, after which the burst restarts. Comparing with
        // greater-than also resets wordB when a lower intensity has left it beyond the end.
        rt.wordB = rt.wordB + 1u > states ? 0 : uint16_t(rt.wordB + 1);
        rt.counter32 = clockMs;
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_blink_rainbow() {
    return blink(color_wheel(uint8_t(runtime().callCount)), effectiveColours[1], false, false);
}

uint16_t WS2812FX::mode_android() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    paintPalette(1);
    // wordB is the lit length, wordA 1 while it shrinks; it grows or shrinks
    // on two calls of three and its start moves on the third.
    if (rt.wordB > seg.intensity / 255.0 * drawLength)
        rt.wordA = 1;
    else if (rt.wordB < 2)
        rt.wordA = 0;
    uint32_t a = rt.counter32;
    bool moveCall = rt.callCount % 3 == 1;
    if (rt.wordA == 0) {
        if (moveCall)
            a++;
        else
            rt.wordB++;
    } else {
        // While shrinking, the start also advances on the calls that shorten the arc, so its far
        // end stays put: start 5 and length 8 become 6 and 7, both ending before 13.
        a++;
        if (!moveCall)
            rt.wordB--;
    }
    if (a >= drawLength)
        a = 0;
    for (uint32_t n = 0; n < rt.wordB; n++)
        setPixelColor((a + n) % drawLength, effectiveColours[0]);
    rt.counter32 = a;
    // Dividing by the length calls longer segments more often, which evens out the time of a lap.
    // At speed 155 and 100 pixels the delay is 3 + 8 = 11 ms.
    return uint16_t(3 + 8 * (255 - seg.speed) / drawLength);
}

uint16_t WS2812FX::mode_chase_color() {
    // With the palette flag set, chase paints its background from the palette and leaves the first
    // colour undrawn.
    return chase(effectiveColours[1], thirdOrFirst(), effectiveColours[0], true, false);
}

uint16_t WS2812FX::mode_chase_random() {
    return chase(effectiveColours[1], thirdOrFirst(), effectiveColours[0], false, true);
}

uint16_t WS2812FX::mode_chase_rainbow() {
    SegmentRuntime& rt = runtime();
    // Spreads the wheel over the segment: 60 pixels give 4 a pixel. Above 256 pixels the quotient
    // is 0, and for a single pixel 256 wraps to 0; both are raised to 1.
    uint8_t separation = uint8_t(256 / drawLength);
    if (separation == 0)
        separation = 1;
    uint8_t position = uint8_t(rt.counter32 * separation + rt.callCount);
    return chase(color_wheel(position), effectiveColours[0], effectiveColours[1], false, false);
}

uint16_t WS2812FX::mode_chase_flash() {
    SegmentRuntime& rt = runtime();
    // Eight calls of flashes (even ones lit) at one place, then a step on.
    uint32_t flash = rt.callCount % 9;
    paintPalette(0);
    if (flash == 8) {
        // Nothing is lit on the ninth call; only the position moves, wrapping at the end.
        rt.counter32 = (rt.counter32 + 1) % drawLength;
        return uint16_t(10 + 30 * (255 - segment().speed) / drawLength);
    }
    if (flash & 1)
        return 30;
    setPixelColor(rt.counter32, effectiveColours[1]);
    setPixelColor((rt.counter32 + 1) % drawLength, effectiveColours[1]);
    return 20;
}

uint16_t WS2812FX::mode_chase_flash_random() {
    SegmentRuntime& rt = runtime();
    uint32_t flash = rt.callCount % 9;
    uint32_t n = rt.counter32;
    uint32_t m = (n + 1) % drawLength;
    uint32_t trail = color_wheel(uint8_t(rt.wordA));
    // Only the pixels behind the flash get this lap's colour. Those past m are not drawn here, so
    // the last lap's colour is left to them until the flash arrives.
    for (uint32_t i = 0; i < n; i++)
        setPixelColor(i, trail);
    if (flash == 8) {
        rt.counter32 = m;
        // A new colour for every lap.
        if (m == 0)
            rt.wordA = get_random_wheel_index(uint8_t(rt.wordA));
        return uint16_t(1 + 10 * (255 - segment().speed) / drawLength);
    }
    if (flash & 1) {
        setPixelColor(n, trail);
        setPixelColor(m, effectiveColours[1]);
        return 30;
    }
    setPixelColor(n, effectiveColours[0]);
    setPixelColor(m, effectiveColours[0]);
    return 20;
}

uint16_t WS2812FX::mode_chase_rainbow_white() {
    SegmentRuntime& rt = runtime();
    uint32_t n = rt.counter32;
    uint32_t m = (n + 1) % drawLength;
    // Counter32 is where chase stood on the previous call. The hue runs once round the wheel along
    // the segment, and callCount turns it over time.
    uint32_t colour2 = color_wheel(uint8_t(n * 256 / drawLength + rt.callCount));
    uint32_t colour3 = color_wheel(uint8_t(m * 256 / drawLength + rt.callCount));
    return chase(effectiveColours[0], colour2, colour3, false, false);
}

uint16_t WS2812FX::mode_colorful() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    // The list, then its first entries again, so entry wordA + j needs no wrap.
    uint32_t colours[9] = { 0xFF0000, 0xEEBB00, 0x00EE00, 0x0077CC };
    uint8_t count = 4;
    if (seg.palette != 0) {
        // Palette 52 is five blocks of colour: one entry from each.
        bool fiveBlocks = seg.palette == 52;
        // The steps keep every entry within a byte: 0, 61, 122, 183, 244 for five, or 0, 80, 160,
        // 240 for four.
        count = fiveBlocks ? 5 : 4;
        for (uint8_t j = 0; j < count; j++)
            colours[j] = paletteRaw(uint8_t(j * (fiveBlocks ? 61 : 80)));
    } else if (seg.intensity > 160) {
        std::copy(effectiveColours.begin(), effectiveColours.end(), colours);
        count = 3;
    } else if (seg.intensity < 80) {
        const uint32_t pastel[] = { 0xFF8040, 0xE5D241, 0x77FF77, 0x77F0F0 };
        std::copy(pastel, pastel + 4, colours);
    }
    // Leaves out the last entry, as wordA and the pixel remainder are each at most count - 1. With
    // five colours the highest index is 8, exactly the end of the array.
    std::copy(colours, colours + count - 1, colours + count);

    // newCycle comes first so that it keeps the cycle number current even at speed 0, where the
    // colours stand still.
    if (newCycle(50 + 8 * (255 - seg.speed)) && seg.speed > 0)
        rt.wordA++;
    // Also when a palette or intensity change shortened the list.
    if (rt.wordA >= count)
        rt.wordA = 0;
    for (uint16_t i = 0; i < drawLength; i++)
        setPixelColor(i, colours[rt.wordA + i % count]);
    return FRAME_MS;
}

uint16_t WS2812FX::mode_traffic_light() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    constexpr uint32_t RED = 0xFF0000;
    constexpr uint32_t AMBER = 0xEECC00;
    constexpr uint32_t GREEN = 0x00FF00;
    paintPalette(1);
    uint32_t longState = 150 + 100 * (255 - seg.speed);
    uint32_t shortState = 150 + 20 * (255 - seg.speed);
    // Red and green use the long time, 150 to 25650 ms, and the two amber states the short one,
    // 150 to 5250 ms.
    uint32_t delay = (rt.wordA == 0 || rt.wordA == 2) ? longState : shortState;
    // Lights whole groups of three only; one or two pixels left over keep the palette.
    for (uint32_t i = 0; i + 2 < drawLength; i += 3) {
        switch (rt.wordA) {
            case 0: setPixelColor(i, RED); break;
            case 1:
                setPixelColor(i, RED);
                setPixelColor(i + 1, AMBER);
                break;
            case 2: setPixelColor(i + 2, GREEN); break;
            default: setPixelColor(i + 1, AMBER); break;
        }
    }
    if (drawLength < 3)
        delay = 500;
    if (clockMs - rt.counter32 > delay) {
        uint16_t next = uint16_t(rt.wordA + 1);
        // High intensity skips red-and-amber: red goes straight to green.
        if (next == 1 && seg.intensity > 140)
            next = 2;
        rt.wordA = next > 3 ? 0 : next;
        rt.counter32 = clockMs;
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_color_sweep_random() {
    return color_wipe(true, true);
}

uint16_t WS2812FX::mode_running_color() {
    return running(effectiveColours[0], effectiveColours[1]);
}

void WS2812FX::startAuroraWave(AuroraWave& wave) {
    uint16_t length = drawLength;
    wave.timeToLive = uint16_t(500 + rand16(1001));
    wave.baseColour = col_to_crgb(color_from_palette(rand8(), false, false, uint8_t(rand16(3)), 255));
    wave.baseStrength = float(60 + rand16(41)) / 100;
    wave.age = 0;
    // A twentieth to a sixth of the segment, which can come out as 0 on short ones.
    wave.halfWidth = rand16(uint16_t(length / 20), uint16_t(length / 6));
    if (wave.halfWidth == 0)
        wave.halfWidth = 1;
    wave.centre = float(rand16(101)) / 100 * length;
    wave.leftward = rand8() < 128;
    // A draw of 10 moves the wave 0.6 pixels a call at speed 255.
    wave.speedFactor = float(10 + rand16(21)) / 100 * 6 / 255;
    wave.alive = true;
}

uint16_t WS2812FX::mode_aurora() {
    static_assert(sizeof(AuroraWave) == 32, "aurora waves lie 32 bytes apart in the segment data");
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    // wordA: the intensity the waves were made for; wordB: their number.
    bool restart = rt.wordA != seg.intensity || rt.callCount == 0;
    if (restart) {
        // Intensity 128 gives 10 waves; 12 or less gives none, leaving just the dim base colour.
        rt.wordB = uint16_t(seg.intensity / 255.0 * AURORA_MAX_WAVES);
        rt.wordA = seg.intensity;
    }
    if (!reserveData(uint16_t(sizeof(AuroraWave) * rt.wordB)))
        return mode_static();
    AuroraWave* waves = reinterpret_cast<AuroraWave*>(rt.data);
    uint16_t count = rt.wordB;
    for (uint16_t w = 0; w < count; w++) {
        AuroraWave& wave = waves[w];
        // A block first granted after a refused one holds only dead waves.
        if (restart || !wave.alive)
            startAuroraWave(wave);
        float move = wave.speedFactor * seg.speed;
        wave.centre += wave.leftward ? -move : move;
        wave.age++;
        // Only the edge the wave is heading for is tested, and the wave must have left completely.
        bool gone = wave.leftward ? wave.centre + wave.halfWidth < 0 : wave.centre - wave.halfWidth > drawLength;
        // The replacement starts at age 0 and so with no brightness, which hides the switch.
        if (wave.age > wave.timeToLive || gone)
            startAuroraWave(wave);
    }
    for (uint16_t i = 0; i < drawLength; i++) {
        CRGB pixel(5, 5, 5);
        for (uint16_t w = 0; w < count; w++) {
            const AuroraWave& wave = waves[w];
            float distance = std::fabs(i - wave.centre);
            if (distance > wave.halfWidth)
                continue;
            // Fades in over the first half of its life and out over the second.
            float life = wave.age < wave.timeToLive / 2.0f ? wave.age / (wave.timeToLive / 2.0f)
                                                           : (wave.timeToLive - wave.age) / (wave.timeToLive * 0.5f);
            // Brightest at the centre and 0 at the rim. Halfway out, at mid-life and with strength
            // 0.8, the factor is 0.4.
            float f = (1 - distance / wave.halfWidth) * life * wave.baseStrength;
            const CRGB& base = wave.baseColour;
            // Overlapping waves add up, with CRGB's addition capping each channel at 255.
            pixel += CRGB(uint8_t(base.r * f), uint8_t(base.g * f), uint8_t(base.b * f));
        }
        setPixelColor(i, pixel.r, pixel.g, pixel.b, 5);
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_running_random() {
    const Segment& seg = segment();
    SegmentRuntime& rt = runtime();
    // Cut to 16 bits to match wordB. A step takes from 25 ms at speed 255 to 790 ms at speed 0.
    uint16_t it = uint16_t(clockMs / (25 + 3 * (255 - seg.speed)));
    if (it == rt.wordB)
        return FRAME_MS;
    // Moving by reading back passes every colour through the brightness
    // table again at each step.
    for (uint16_t i = uint16_t(drawLength - 1); i > 0; i--)
        setPixelColor(i, getPixelColor(i - 1));
    // counter32 counts the pixels of the current colour.
    if (rt.counter32 == 0) {
        rt.wordA = get_random_wheel_index(uint8_t(rt.wordA));
        setPixelColor(0, color_wheel(uint8_t(rt.wordA)));
    }
    rt.counter32++;
    // Between these resets pixel 0 keeps its colour, and the shift copies it onwards. Intensity
    // 128 gives runs of 8 pixels, 255 gives single ones.
    if (rt.counter32 > uint32_t((255 - seg.intensity) >> 4))
        rt.counter32 = 0;
    rt.wordB = it;
    return FRAME_MS;
}
