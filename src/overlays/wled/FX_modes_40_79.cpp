// Effect modes 40 to 79 and their shared drawing routines: scanners, comets,
// fireworks, the police family, three-colour chases, the palette and noise
// waves, meteors and ripples.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "overlays/wled/FX.h"

namespace {

// The frame interval most modes ask for.
constexpr uint16_t FRAME_MS = 23;

constexpr uint32_t BLACK = 0x000000;
constexpr uint32_t WHITE = 0xFFFFFF;
constexpr uint32_t RED = 0xFF0000;
constexpr uint32_t BLUE = 0x0000FF;
constexpr uint32_t GREEN = 0x00FF00;
constexpr uint32_t PURPLE = 0x400080;
constexpr uint32_t ORANGE = 0xFF3000;

// Palette colours wrap from the last entry to the first only in the blend
// modes that ask for it; otherwise the top of the palette is left out.

uint32_t noWrap(WS2812FX& fx, uint8_t x, uint8_t slot) { return fx.color_from_palette(x, false, false, slot, 255); }

uint8_t byteOf(uint32_t colour, int shift) { return uint8_t(colour >> shift); }

// The position of the moving parts of several modes: a 16-bit phase that
// advances with time at a rate set by the speed, spread over the segment.
uint16_t sweepIndex(uint32_t t, uint32_t rate, uint16_t length) {
    uint16_t phase = uint16_t(t * rate);
    return uint16_t((uint32_t(phase) * length) >> 16);
}

} // namespace

// ---- Bases ----------------------------------------------------------------------

// Only the pixels passed since the last call are drawn, so the trail behind
// the scanner is whatever the fade has left of earlier frames.
uint16_t WS2812FX::larson_scanner(bool dual) {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    const int index = sweepIndex(clockMs, (segment().speed >> 2) + 8, drawLength);
    fade_out(segment().intensity);
    // The phase wrapped round to the start: the sweep turns.
    if (rt.counter32 > uint32_t(index) && rt.counter32 - index > uint32_t(L / 2))
        rt.wordA = !rt.wordA;
    for (int i = int(rt.counter32); i < index; i++) {
        int j = rt.wordA ? i : L - 1 - i;
        setPixelColor(j, paletteAt(j));
    }
    if (dual) {
        uint32_t c = effectiveColours[2] ? effectiveColours[2] : paletteAt(index);
        for (int i = int(rt.counter32); i < index; i++)
            setPixelColor(rt.wordA ? L - 1 - i : i, c);
    }
    rt.counter32 = uint32_t(index);
    return FRAME_MS;
}

uint16_t WS2812FX::gradient_base(bool loading) {
    const int L = drawLength;
    const int p = runtime().callCount == 0 ? 0 : sweepIndex(clockMs, (segment().speed >> 2) + 1, drawLength);
    const uint8_t intensity = segment().intensity;
    const float width = std::max(1.0f, float(loading ? intensity : intensity / 2));
    for (int i = 0; i < L; i++) {
        // Loading fades only behind the head; the gradient fades both ways
        // and round the ends.
        int v = loading ? std::abs((i > p ? p + L : p) - i)
                        : std::min({ std::abs(p - i), std::abs(p - L - i), std::abs(p + L - i) });
        uint8_t amount = v < width ? uint8_t(float(v) / width * 255) : 255;
        setPixelColor(i, color_blend(effectiveColours[0], paletteAt(i, 1), amount));
    }
    return FRAME_MS;
}

// Two lights half a segment apart chase each other, either as dots or as the
// two halves of the segment.
uint16_t WS2812FX::police_base(uint32_t c1, uint32_t c2, bool halves) {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    int red = sweepIndex(clockMs, (segment().speed >> 2) + 1, drawLength);
    const int top = L >> 1;
    int blue = red > top ? red - top : red + top;
    if (rt.callCount == 0)
        rt.wordA = uint16_t(red);
    if (blue >= L)
        blue = 0;

    if (halves) {
        if (blue > red) {
            fill(c2);
            for (int i = red; i < blue; i++)
                setPixelColor(i, c1);
        } else {
            fill(c1);
            for (int i = blue; i < red; i++)
                setPixelColor(i, c2);
        }
        return FRAME_MS;
    }

    int size = (1 + segment().intensity) >> 3;
    if (size > L / 2)
        size = 1 + L / 2;
    for (int k = 0; k <= size; k++) {
        setPixelColor(red + k, c1);
        setPixelColor(blue + k, c2);
    }
    if (rt.wordA != red) {
        // At high speed the dots jump: fill the way back to where they were,
        // round the end of the segment when they passed it.
        uint8_t gap = uint8_t(rt.wordA < red ? red - rt.wordA : L - rt.wordA + red);
        for (int k = 0; k <= gap; k++) {
            if (red - k < 0)
                red = L - 1 + k;
            if (blue - k < 0)
                blue = L - 1 + k;
            setPixelColor(red - k, c1);
            setPixelColor(blue - k, c2);
        }
        rt.wordA = uint16_t(red);
    }
    return FRAME_MS;
}

uint16_t WS2812FX::tricolor_chase(uint32_t c1, uint32_t c2) {
    const int L = drawLength;
    const uint32_t width = (1 + segment().intensity / 32) * 3;
    uint32_t index = (clockMs / (50 + (255 - segment().speed) * 2)) % width;
    for (int i = 0; i < L; i++) {
        uint32_t c = index > 2 * width / 3 - 1 ? paletteAt(i, 1) : index > width / 3 - 1 ? c2 : c1;
        setPixelColor(L - 1 - i, c);
        index = index + 1 == width ? 0 : index + 1;
    }
    return FRAME_MS;
}

namespace {

// One ripple as kept in the segment's data.
struct Ripple {
    uint8_t state; // 0 idle, else the age stepped by the decay
    uint8_t colour;
    uint16_t position;
};
static_assert(sizeof(Ripple) == 4);

} // namespace

uint16_t WS2812FX::ripple_base(bool rainbow) {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    const int count = std::min(1 + L / 4, 100);
    if (!reserveData(uint16_t(count * sizeof(Ripple))))
        return mode_static();

    if (rainbow) {
        if (rt.callCount == 0) {
            rt.wordA = rand8();
            rt.wordB = rand8();
        }
        // The background hue wanders to a random target, then picks the next.
        if (rt.wordA == rt.wordB)
            rt.wordB = rand8();
        else
            rt.wordA = uint16_t(rt.wordB > rt.wordA ? rt.wordA + 1 : rt.wordA - 1);
        fill(color_blend(color_wheel(uint8_t(rt.wordA)), BLACK, 235));
    } else {
        fill(effectiveColours[1]);
    }

    const uint8_t speed = segment().speed;
    const int decay = (speed >> 4) + 1;
    Ripple ripples[100];
    std::memcpy(ripples, rt.data, count * sizeof(Ripple));
    for (int r = 0; r < count; r++) {
        Ripple& ripple = ripples[r];
        if (ripple.state == 0) {
            if (rand16(15100) <= segment().intensity) {
                ripple.state = 1;
                ripple.position = rand16(uint16_t(L));
                ripple.colour = rand8();
            }
            continue;
        }
        const uint32_t colour = noWrap(*this, ripple.colour, 255);
        const int propagation = (ripple.state / decay - 1) * speed;
        const int whole = propagation >> 8;
        const uint8_t fraction = uint8_t(propagation & 0xFF);
        const int left = ripple.position - whole - 1;
        const uint8_t amp = ripple.state < 17 ? triangle8(uint8_t((ripple.state - 1) * 8))
                                              : uint8_t(mapRange(ripple.state, 17, 255, 255, 2));
        for (int v = left; v < left + 4; v++) {
            uint8_t mag = scaleBy8(cubicWave8(uint8_t((fraction >> 2) + (v - left) * 64)), amp);
            if (v >= 0 && v < L)
                blendPixelColor(v, colour, mag);
            int mirror = left + 2 * whole + 3 - (v - left);
            if (mirror >= 0 && mirror < L)
                blendPixelColor(mirror, colour, mag);
        }
        // Summed wider than the byte it is kept in: a fast decay must end the
        // ripple, not wrap it round into a new one at the same place.
        int next = ripple.state + decay;
        ripple.state = next > 254 ? 0 : uint8_t(next);
    }
    std::memcpy(rt.data, ripples, count * sizeof(Ripple));
    return FRAME_MS;
}

// Pride 2015 and Colorwaves: waves of hue and brightness whose rates drift
// slowly against each other, so the pattern never quite repeats.
uint16_t WS2812FX::colour_waves(bool fromPalette) {
    SegmentRuntime& rt = runtime();
    const uint16_t duration = uint16_t(10 + segment().speed);
    const uint8_t sat = uint8_t(beatSine88(87, 220, 250));
    const uint8_t depth = uint8_t(beatSine88(341, 96, 224));
    const uint16_t thetaStep = beatSine88(203, 6400, 10240);
    const uint8_t msFactor = uint8_t(beatSine88(147, 23, 60));
    const uint16_t hueStep = fromPalette ? uint16_t(beatSine88(113, 60, 300) * segment().intensity * 10 / 255)
                                         : beatSine88(113, 1, 3000);
    const uint16_t pseudo = uint16_t(rt.counter32 + duration * msFactor);
    uint16_t hue16 = rt.wordA;
    rt.wordA = uint16_t(rt.wordA + duration * beatSine88(400, 5, 9));
    uint16_t theta = pseudo;
    for (int i = 0; i < drawLength; i++) {
        hue16 = uint16_t(hue16 + hueStep);
        theta = uint16_t(theta + thetaStep);
        const uint16_t b16 = uint16_t(sin16(theta) + 32768);
        const uint16_t bri16 = uint16_t(uint32_t(b16) * b16 / 65536);
        const uint8_t bri8 = uint8_t(uint32_t(bri16) * depth / 65536 + (255 - depth));
        CRGB c = col_to_crgb(getPixelColor(i));
        if (fromPalette) {
            uint8_t hue8 = uint8_t(hue16 >> 8);
            // The upper half runs back down, so the palette is swept to and
            // fro instead of jumping from its end to its start.
            if (hue16 & 0x8000)
                hue8 = uint8_t(255 - hue8);
            nblend(c, ColorFromPalette(activePalette, hue8, bri8, true), 128);
        } else {
            nblend(c, hsv2rgb_rainbow(CHSV(uint8_t(hue16 >> 8), sat, bri8)), 64);
        }
        setPixelColor(i, crgb_to_col(c));
    }
    rt.counter32 = pseudo;
    return FRAME_MS;
}

// ---- Modes ----------------------------------------------------------------------

uint16_t WS2812FX::mode_larson_scanner() { return larson_scanner(false); }

uint16_t WS2812FX::mode_comet() {
    SegmentRuntime& rt = runtime();
    const int index = sweepIndex(clockMs, (segment().speed >> 2) + 1, drawLength);
    if (rt.callCount == 0)
        rt.wordA = uint16_t(index);
    fade_out(segment().intensity);
    setPixelColor(index, paletteAt(index));
    if (index > rt.wordA) {
        for (int i = rt.wordA; i < index; i++)
            setPixelColor(i, paletteAt(i));
    } else if (index < rt.wordA && index < 10) {
        // The head came round the end: close the gap from the start.
        for (int i = 0; i < index; i++)
            setPixelColor(i, paletteAt(i));
    }
    rt.wordA = uint16_t(index);
    return FRAME_MS;
}

namespace {
// No spark is remembered in this place.
constexpr uint16_t NO_SPARK = 65535;
} // namespace

uint16_t WS2812FX::mode_fireworks() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    fade_out(0);
    if (rt.callCount == 0)
        rt.wordA = rt.wordB = NO_SPARK;
    // The two newest sparks keep their full colour through the blur.
    const bool keepA = rt.wordA < L, keepB = rt.wordB < L;
    const uint32_t sparkA = keepA ? getPixelColor(rt.wordA) : 0;
    const uint32_t sparkB = keepB ? getPixelColor(rt.wordB) : 0;
    blur(uint8_t(255 - segment().speed));
    if (keepA)
        setPixelColor(rt.wordA, sparkA);
    if (keepB)
        setPixelColor(rt.wordB, sparkB);
    for (int n = std::max(1, L / 20); n > 0; n--) {
        if (rand8(uint8_t(129 - (segment().intensity >> 1))) != 0)
            continue;
        uint16_t p = rand16(uint16_t(L));
        setPixelColor(p, noWrap(*this, rand8(), 0));
        rt.wordB = rt.wordA;
        rt.wordA = p;
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_rain() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    rt.counter32 += FRAME_MS;
    if (rt.counter32 > uint32_t(5 + 50 * (255 - segment().speed) / L)) {
        rt.counter32 = 0;
        uint32_t first = getPixelColor(0);
        for (int i = 0; i + 1 < L; i++)
            setPixelColor(i, getPixelColor(i + 1));
        setPixelColor(L - 1, first);
        // The remembered sparks fall with the rest.
        for (uint16_t* spark : { &rt.wordA, &rt.wordB }) {
            if (*spark == NO_SPARK)
                continue;
            *spark = uint16_t(*spark + 1);
            if (*spark >= L)
                *spark = 0;
        }
    }
    return mode_fireworks();
}

uint16_t WS2812FX::mode_merry_christmas() { return running(RED, GREEN); }

uint16_t WS2812FX::mode_fire_flicker() {
    if (!newCycle(40 + 255 - segment().speed))
        return FRAME_MS;
    const uint32_t c1 = effectiveColours[0];
    const bool solid = segment().palette == 0;
    uint8_t lum = 255;
    if (solid)
        lum = std::max({ byteOf(c1, 24), byteOf(c1, 16), byteOf(c1, 8), byteOf(c1, 0) });
    lum = uint8_t(lum / (((256 - segment().intensity) >> 4) + 1));
    for (int i = 0; i < drawLength; i++) {
        uint8_t flicker = rand8(lum);
        if (solid) {
            uint32_t c = 0;
            for (int shift = 0; shift < 32; shift += 8)
                c |= uint32_t(subSat8(byteOf(c1, shift), flicker)) << shift;
            setPixelColor(i, c);
        } else {
            setPixelColor(i, color_from_palette(uint16_t(i), true, paletteWraps(), 0, uint8_t(255 - flicker)));
        }
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_gradient() { return gradient_base(false); }
uint16_t WS2812FX::mode_loading() { return gradient_base(true); }

uint16_t WS2812FX::mode_police() {
    fill(effectiveColours[1]);
    return police_base(RED, BLUE, false);
}

uint16_t WS2812FX::mode_police_all() { return police_base(RED, BLUE, true); }

uint16_t WS2812FX::mode_two_dots() {
    const uint32_t c1 = effectiveColours[0], c2 = effectiveColours[1], c3 = effectiveColours[2];
    fill(c3);
    // A second dot in the background colour would vanish: it takes colour 1.
    return police_base(c1, c2 == c3 ? c1 : c2, false);
}

uint16_t WS2812FX::mode_two_areas() { return police_base(effectiveColours[0], effectiveColours[1], true); }

uint16_t WS2812FX::mode_circus_combustus() { return tricolor_chase(RED, WHITE); }
uint16_t WS2812FX::mode_halloween() { return running(PURPLE, ORANGE); }
uint16_t WS2812FX::mode_tricolor_chase() { return tricolor_chase(effectiveColours[2], effectiveColours[0]); }

uint16_t WS2812FX::mode_tricolor_wipe() {
    const uint32_t L = drawLength;
    const uint32_t cycle = 1000 + (255 - segment().speed) * 200;
    const uint16_t prog = uint16_t(uint64_t(clockMs % cycle) * 65535 / cycle);
    // Three wipes in one cycle: colour 2 over colour 1, colour 3 over colour
    // 2, colour 1 over colour 3.
    const uint32_t n = uint32_t((uint64_t(prog) * L * 3) >> 16);
    paintPalette(2);
    if (n < L) {
        for (uint32_t i = 0; i < L; i++)
            setPixelColor(int(i), i > n ? effectiveColours[0] : effectiveColours[1]);
    } else if (n < 2 * L) {
        for (uint32_t i = n - L + 1; i < L; i++)
            setPixelColor(int(i), effectiveColours[1]);
    } else {
        for (uint32_t i = 0; i <= n - 2 * L; i++)
            setPixelColor(int(i), effectiveColours[0]);
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_tricolor_fade() {
    const uint16_t k = uint16_t(clockMs * ((segment().speed >> 3) + 1));
    const int stage = k <= 21845 ? 0 : k < 43691 ? 1 : 2;
    const uint8_t x = uint8_t((uint32_t(k) * 3) >> 8);
    for (int i = 0; i < drawLength; i++) {
        uint32_t c;
        if (stage == 0)
            c = color_blend(effectiveColours[0], effectiveColours[1], x);
        else if (stage == 1)
            c = color_blend(effectiveColours[1], paletteAt(i, 2), x);
        else
            c = color_blend(paletteAt(i, 2), effectiveColours[0], x);
        setPixelColor(i, c);
    }
    return FRAME_MS;
}

// wordB counts the flashes left in a strike (even: a flash is due), wordA is
// the pause before the next step, counter32 when the last step happened.
uint16_t WS2812FX::mode_lightning() {
    SegmentRuntime& rt = runtime();
    const uint16_t L = drawLength;
    const uint32_t now = nowMs();
    const uint16_t start = rand16(L);
    const uint16_t length = uint16_t(1 + rand16(uint16_t(L - start)));
    uint8_t bri = uint8_t(255 / rand8(1, 3));
    if (rt.wordB == 0) {
        // A new strike opens with a dim leader.
        rt.wordB = uint16_t(2 * rand8(4, uint8_t(4 + segment().intensity / 20)));
        bri = 52;
        rt.wordA = 200;
    }
    fill(effectiveColours[1]);
    if (rt.wordB > 3 && rt.wordB % 2 == 0) {
        for (int i = start; i < start + length; i++)
            setPixelColor(i, color_from_palette(uint16_t(i), true, paletteWraps(), 0, bri));
        rt.wordB--;
        rt.counter32 = now;
    } else if (now - rt.counter32 > rt.wordA) {
        rt.wordB--;
        if (rt.wordB < 2)
            rt.wordB = 0;
        rt.wordA = uint16_t(50 + rand8(100));
        if (rt.wordB == 2)
            rt.wordA = uint16_t(rand8(uint8_t(255 - segment().speed)) * 100);
        rt.counter32 = now;
    }
    return FRAME_MS;
}

// A pair of eyes, a fixed distance apart, that wander to random places,
// rest there and now and then blink.
uint16_t WS2812FX::mode_icu() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    int dest = int(rt.counter32 & 0xFFFF);
    const int space = (segment().intensity >> 3) + 2;
    fill(effectiveColours[1]);
    const int apart = L / space;
    // The colour follows the eyes along the part of the strip they can
    // reach, counted in bytes; where that count is 0 there is nothing to
    // spread over and the eyes keep the palette's first colour.
    const uint8_t span = uint8_t(L - apart);
    const uint8_t index = span ? uint8_t((dest & 0xFF) * 255 / span) : 0;
    const uint32_t c = noWrap(*this, index, 0);
    setPixelColor(dest, c);
    setPixelColor(dest + apart, c);

    if (rt.wordA == dest) {
        if (rand8(6) == 0) {
            setPixelColor(dest, effectiveColours[1]);
            setPixelColor(dest + apart, effectiveColours[1]);
            return 200;
        }
        rt.wordA = rand16(uint16_t(L - apart));
        return uint16_t(1000 + rand16(2000));
    }
    dest += rt.wordA > dest ? 1 : -1;
    rt.counter32 = uint32_t(dest);
    setPixelColor(dest, c);
    setPixelColor(dest + apart, c);
    return uint16_t(5 + 50 * (255 - segment().speed) / L);
}

namespace {
constexpr int COMETS = 8;
} // namespace

uint16_t WS2812FX::mode_multi_comet() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    if (!newCycle(10 + 255 - segment().speed))
        return FRAME_MS;
    if (!reserveData(COMETS * sizeof(uint16_t)))
        return mode_static();
    fade_out(segment().intensity);
    uint16_t comets[COMETS];
    std::memcpy(comets, rt.data, sizeof comets);
    const uint32_t c3 = effectiveColours[2];
    for (int n = 0; n < COMETS; n++) {
        uint16_t& position = comets[n];
        if (position < L) {
            // With colour 3 set, every other comet is drawn in it.
            setPixelColor(position, c3 && n % 2 == 0 ? c3 : paletteAt(position));
            position++;
        } else if (rand16(uint16_t(L)) == 0) {
            position = 0;
        }
    }
    std::memcpy(rt.data, comets, sizeof comets);
    return FRAME_MS;
}

uint16_t WS2812FX::mode_dual_larson_scanner() { return larson_scanner(true); }

uint16_t WS2812FX::mode_random_chase() {
    const int L = drawLength;
    if (!newCycle(25 + 3 * (255 - segment().speed)))
        return FRAME_MS;
    for (int i = L - 1; i > 0; i--)
        setPixelColor(i, getPixelColor(i - 1));
    // The new first pixel is its neighbour with now and then a channel
    // replaced, so the colour drifts as it streams.
    uint32_t c = getPixelColor(L > 1 ? 1 : 0);
    for (int shift = 0; shift < 24; shift += 8) {
        if (rand8(6) == 0)
            c = (c & ~(0xFFu << shift)) | uint32_t(rand8()) << shift;
    }
    setPixelColor(0, c);
    return FRAME_MS;
}

namespace {

// One oscillator as kept in the segment's data.
struct Oscillator {
    // Never negative once stored; unsigned so strips beyond 32767 pixels fit.
    uint16_t position;
    int8_t halfSize;
    int8_t direction; // +1 or -1; 0 only in a block never set up
    int8_t step;
    uint8_t unused;
};
static_assert(sizeof(Oscillator) == 6);
constexpr int OSCILLATORS = 3;

} // namespace

uint16_t WS2812FX::mode_oscillate() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    if (!reserveData(OSCILLATORS * sizeof(Oscillator)))
        return mode_static();
    Oscillator osc[OSCILLATORS];
    std::memcpy(osc, rt.data, sizeof osc);
    // The half-size byte cannot hold a long strip's width; drawing uses the
    // full value.
    const int halfSize = L / (3 + segment().intensity / 8);
    const int8_t storedHalf = int8_t(std::min(halfSize, 127));
    // A zeroed block has not been set up: the first call, or a block that
    // was refused until now.
    if (rt.callCount == 0 || osc[0].direction == 0) {
        const int8_t half = int8_t(std::min(L / 8, 127));
        osc[0] = { uint16_t(L / 4), half, 1, 1, 0 };
        osc[1] = { uint16_t(L / 4 * 3), half, 1, 2, 0 };
        osc[2] = { uint16_t(L / 4 * 2), half, -1, 1, 0 };
    }
    const uint8_t speed = segment().speed;
    const bool moving = newCycle(20 + 2 * (255 - speed));
    auto newStep = [speed] { return int8_t(speed > 100 ? rand8(2, 4) : rand8(1, 3)); };
    for (Oscillator& o : osc) {
        int position = o.position;
        if (moving)
            position += o.direction * o.step;
        o.halfSize = storedHalf;
        if (o.direction == -1 && position <= 0) {
            position = 0;
            o.direction = 1;
            o.step = newStep();
        }
        if (o.direction == 1 && position >= L - 1) {
            position = L - 1;
            o.direction = -1;
            o.step = newStep();
        }
        o.position = uint16_t(position);
    }
    for (int i = 0; i < L; i++) {
        uint32_t c = BLACK;
        for (int j = 0; j < OSCILLATORS; j++) {
            if (i >= osc[j].position - halfSize && i <= osc[j].position + halfSize)
                c = c == BLACK ? effectiveColours[j] : color_blend(c, effectiveColours[j], 128);
        }
        setPixelColor(i, c);
    }
    std::memcpy(rt.data, osc, sizeof osc);
    return FRAME_MS;
}

uint16_t WS2812FX::mode_pride_2015() { return colour_waves(false); }

uint16_t WS2812FX::mode_juggle() {
    fade_out(segment().intensity);
    uint8_t hue = 0;
    for (int n = 0; n < 8; n++) {
        int p = beatSine88(uint16_t((128 + segment().speed) * (n + 7)), 0, uint16_t(drawLength - 1));
        CRGB c = col_to_crgb(getPixelColor(p));
        c |= segment().palette == 0 ? hsv2rgb_rainbow(CHSV(hue, 220, 255))
                                    : ColorFromPalette(activePalette, hue, 255, true);
        setPixelColor(p, crgb_to_col(c));
        hue = uint8_t(hue + 32);
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_palette() {
    const uint8_t speed = segment().speed;
    const uint8_t shift = speed ? uint8_t(((clockMs * ((speed >> 3) + 1)) & 0xFFFF) >> 8) : 0;
    // Leaving out the top of the palette keeps its last and first colours
    // from meeting in a still picture.
    const bool noWrapping = paletteBlendMode == 2 || (paletteBlendMode == 0 && speed == 0);
    for (int i = 0; i < drawLength; i++) {
        uint8_t x = uint8_t(i * 255 / drawLength - shift);
        if (noWrapping)
            x = uint8_t(mapRange(x, 0, 255, 0, 240));
        setPixelColor(i, paletteRaw(x));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_fire_2012() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    if (!reserveData(uint16_t(L)))
        return mode_static();
    uint8_t* heat = rt.data;
    if (newCycle(32)) {
        const uint8_t ignition = uint8_t(std::max(7, L / 10));
        const uint8_t cooling = uint8_t(((20 + segment().speed / 3) * 10) / L + 2);
        for (int i = 0; i < L; i++) {
            uint8_t cooled = subSat8(heat[i], rand8(cooling));
            // The cells where sparks land never go quite out.
            heat[i] = cooled == 0 && i < ignition ? 2 : cooled;
        }
        // Heat rises: each cell takes from the two below it.
        for (int k = L - 1; k >= 2; k--)
            heat[k] = uint8_t((heat[k - 1] + 2 * heat[k - 2]) / 3);
        if (rand8() <= segment().intensity) {
            uint8_t y = rand8(ignition);
            if (y < L)
                heat[y] = addSat8(heat[y], rand8(160, 255));
        }
    }
    for (int j = 0; j < L; j++)
        setPixelColor(j, crgb_to_col(ColorFromPalette(activePalette, std::min<uint8_t>(heat[j], 240), 255, true)));
    return FRAME_MS;
}

uint16_t WS2812FX::mode_colorwaves() { return colour_waves(true); }

uint16_t WS2812FX::mode_bpm() {
    const uint8_t stp = uint8_t(clockMs / 20);
    const uint8_t beat = beatSine8(segment().speed, 64, 255);
    for (int i = 0; i < drawLength; i++) {
        CRGB c = ColorFromPalette(activePalette, uint8_t(stp + 2 * i), uint8_t(beat - stp + 10 * i), true);
        setPixelColor(i, crgb_to_col(c));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_fillnoise8() {
    SegmentRuntime& rt = runtime();
    const uint32_t L = drawLength;
    if (rt.callCount == 0)
        rt.counter32 = rand16(12345);
    for (uint32_t i = 0; i < L; i++) {
        uint16_t x = uint16_t(i * L);
        uint8_t index = inoise8(x, uint16_t(rt.counter32 + x));
        setPixelColor(int(i), crgb_to_col(ColorFromPalette(activePalette, index, 255, true)));
    }
    rt.counter32 += beatSine8(segment().speed, 1, 6);
    return FRAME_MS;
}

uint16_t WS2812FX::mode_noise16_1() {
    SegmentRuntime& rt = runtime();
    rt.counter32 += 1 + segment().speed / 16;
    const uint32_t drift = beatSine8(11, 0, 255);
    for (uint32_t i = 0; i < drawLength; i++) {
        uint16_t x = uint16_t((i + drift) * 320);
        uint16_t y = uint16_t((i + rt.counter32 / 42) * 320);
        uint8_t n = uint8_t(inoise16(x, y, rt.counter32) >> 8);
        setPixelColor(int(i), crgb_to_col(ColorFromPalette(activePalette, sin8(uint8_t(n * 3)), 255, true)));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_noise16_2() {
    SegmentRuntime& rt = runtime();
    rt.counter32 += 1 + (segment().speed >> 1);
    const uint16_t shift = uint16_t(rt.counter32 >> 6);
    for (uint32_t i = 0; i < drawLength; i++) {
        uint8_t n = uint8_t(inoise16((i + shift) * 1000, 0, 4223) >> 8);
        setPixelColor(int(i), crgb_to_col(ColorFromPalette(activePalette, sin8(uint8_t(n * 3)), n, true)));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_noise16_3() {
    SegmentRuntime& rt = runtime();
    rt.counter32 += 1 + segment().speed;
    for (uint32_t i = 0; i < drawLength; i++) {
        uint8_t n = uint8_t(inoise16((i + 4223) * 800, (i + 1234) * 800, rt.counter32 * 8) >> 8);
        setPixelColor(int(i), crgb_to_col(ColorFromPalette(activePalette, sin8(uint8_t(n * 3)), n, true)));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_noise16_4() {
    const uint32_t s = (clockMs * segment().speed) >> 7;
    for (uint32_t i = 0; i < drawLength; i++) {
        uint8_t index = uint8_t(inoise16(i << 12, s));
        setPixelColor(int(i), crgb_to_col(ColorFromPalette(activePalette, index, 255, true)));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_colortwinkle() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    if (!reserveData(uint16_t((L + 7) / 8)))
        return mode_static();
    uint8_t* brightening = rt.data;
    const uint8_t up = uint8_t(8 + segment().speed / 4);
    const uint8_t down = uint8_t(5 + segment().speed / 7);
    for (int i = 0; i < L; i++) {
        const uint32_t before = getPixelColor(i);
        CRGB c = col_to_crgb(before);
        const uint8_t bit = uint8_t(1 << (i & 7));
        if (brightening[i >> 3] & bit) {
            c += CRGB(dimVideo8(c.r, up), dimVideo8(c.g, up), dimVideo8(c.b, up));
            if (c.r == 255 || c.g == 255 || c.b == 255)
                brightening[i >> 3] = uint8_t(brightening[i >> 3] & ~bit);
            setPixelColor(i, crgb_to_col(c));
            // A low output brightness can round a small step back to the
            // value before, and the pixel would never grow: push it harder.
            if (getPixelColor(i) == before)
                setPixelColor(i, crgb_to_col(c + c));
        } else {
            setPixelColor(i, crgb_to_col(c.nscale8(uint8_t(255 - down))));
        }
    }
    for (int n = 0; n <= L / 50; n++) {
        if (rand8() > segment().intensity)
            continue;
        for (int tries = 0; tries < 5; tries++) {
            int p = rand16(uint16_t(L));
            if (getPixelColor(p) != BLACK)
                continue;
            brightening[p >> 3] = uint8_t(brightening[p >> 3] | 1 << (p & 7));
            setPixelColor(p, crgb_to_col(ColorFromPalette(activePalette, rand8(), 64, false)));
            break;
        }
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_lake() {
    const uint8_t sp = uint8_t(segment().speed / 10);
    // Waves swinging from -64 to 64 in byte arithmetic.
    const uint8_t wave1 = beatSine8(uint8_t(sp + 2), uint8_t(-64), 64);
    const uint8_t wave2 = beatSine8(uint8_t(sp + 1), uint8_t(-64), 64);
    const uint8_t wave3 = beatSine8(uint8_t(sp + 2), 0, 80);
    for (int i = 0; i < drawLength; i++) {
        uint8_t x = uint8_t(sin8(uint8_t(i * 15 + wave1 + 64)) / 2 + cubicWave8(uint8_t(i * 23 + wave2)) / 2);
        uint8_t lum = x > wave3 ? uint8_t(x - wave3) : 0;
        CRGB c = ColorFromPalette(activePalette, uint8_t(mapRange(x, 0, 255, 0, 240)), lum, true);
        setPixelColor(i, crgb_to_col(c));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_meteor() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    if (!reserveData(uint16_t(L)))
        return mode_static();
    uint8_t* trail = rt.data;
    const uint8_t size = uint8_t(1 + L / 10);
    const int index = sweepIndex(clockMs, (segment().speed >> 2) + 8, drawLength);
    // The trail decays at random, so it breaks up as it fades.
    for (int i = 0; i < L; i++) {
        if (rand8() > 255 - segment().intensity)
            continue;
        trail[i] = scaleBy8(trail[i], uint8_t(128 + rand8(127)));
        setPixelColor(i, paletteRaw(trail[i]));
    }
    for (int j = 0; j < size; j++) {
        int p = index + j < L ? index + j : index + j - L;
        trail[p] = 240;
        setPixelColor(p, paletteRaw(240));
    }
    return FRAME_MS;
}

uint16_t WS2812FX::mode_meteor_smooth() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    if (!reserveData(uint16_t(L)))
        return mode_static();
    uint8_t* trail = rt.data;
    const uint8_t size = uint8_t(1 + L / 10);
    const int index = int(mapRange((rt.counter32 >> 6) & 0xFF, 0, 255, 0, L - 1));
    for (int i = 0; i < L; i++) {
        if (trail[i] == 0 || rand8() > 255 - segment().intensity)
            continue;
        // A trail value that steps below 0 wraps high and goes out.
        uint8_t t = uint8_t(trail[i] + 3 - rand8(12));
        t = t > 245 ? 0 : std::min<uint8_t>(t, 240);
        trail[i] = t;
        setPixelColor(i, paletteRaw(t));
    }
    for (int j = 0; j < size; j++) {
        int p = index + j < L ? index + j : index + j - L;
        setPixelColor(p, color_blend(getPixelColor(p), paletteRaw(240), 48));
        trail[p] = 240;
    }
    rt.counter32 += segment().speed + 1;
    return FRAME_MS;
}

// Alternate pixels swap between the two ends of the palette, like the
// lights of a level crossing, with a ramp whose length the intensity sets.
uint16_t WS2812FX::mode_railway() {
    SegmentRuntime& rt = runtime();
    const int L = drawLength;
    const uint32_t duration = 40 + (255 - segment().speed) * 10;
    const uint32_t ramp = (duration * segment().intensity) >> 8;
    if (rt.counter32 > duration) {
        rt.counter32 = 0;
        rt.wordA = !rt.wordA;
    }
    uint8_t pos = ramp ? uint8_t(std::min<uint32_t>(255, rt.counter32 * 255 / ramp)) : 255;
    if (rt.wordA)
        pos = uint8_t(255 - pos);
    for (int i = 0; i < L; i += 2) {
        setPixelColor(i, noWrap(*this, uint8_t(255 - pos), 255));
        if (i < L - 1)
            setPixelColor(i + 1, noWrap(*this, pos, 255));
    }
    // Counted in frames of the usual length, not in time.
    rt.counter32 += FRAME_MS;
    return FRAME_MS;
}

uint16_t WS2812FX::mode_ripple() { return ripple_base(false); }
