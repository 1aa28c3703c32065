// The colour layer of the WLED effect engine: palettes, conversions,
// gradients, sine tables and Perlin noise.

#include "overlays/wled/ColorLayer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// Supplies the engine's colour arithmetic: fixed palettes, palette lookup and fading, HSV
// conversion, gradients, sine waves and Perlin noise. The sine tables and the noise permutation
// are each built once, on first use, and only read afterwards. Lookups and gradients interpolate
// through `between`, and HSV gradients convert each entry with `hsv2rgb_rainbow`. Every noise call
// ends in `perlin`, whose result of about -1 to 1 is then fitted to 8 or 16 bits. The fill
// functions check no array size, so the caller must provide every entry it names.
const CRGBPalette16 PartyColors_p(0x6A00C8, 0x9A00A0, 0xC80070, 0xF00040, 0xFF2A10, 0xFF6000, 0xFFA000, 0xFFD820,
                                  0xE0FF30, 0xFF8C00, 0xFF3060, 0xE00090, 0xA000C0, 0x6020E0, 0x2040FF, 0x3A10E8);
const CRGBPalette16 CloudColors_p(0x1030A0, 0x2848C0, 0x5078E0, 0x8AB0F8, 0xD0E4FF, 0xFFFFFF, 0xB8D0F0, 0x6890E0,
                                  0x3060C8, 0x1C40B0, 0x88A8E8, 0xE8F0FF, 0xC0D8FF, 0x7898E0, 0x4068D0, 0x2038B0);
const CRGBPalette16 LavaColors_p(0x000000, 0x200000, 0x500000, 0x800400, 0xB01000, 0xD83000, 0xF05800, 0xFF8800,
                                 0xFFB020, 0xFFD860, 0xFFF0B0, 0xFFD040, 0xF07000, 0xC02000, 0x700000, 0x280000);
const CRGBPalette16 OceanColors_p(0x000830, 0x001050, 0x002070, 0x003090, 0x0040B0, 0x0058C0, 0x0070C8, 0x0090C0,
                                  0x00A8B0, 0x10C0C0, 0x40D8E0, 0x80ECF0, 0x20A0D0, 0x0060A0, 0x003878, 0x001848);
const CRGBPalette16 ForestColors_p(0x002000, 0x003810, 0x105000, 0x206808, 0x308018, 0x4A7A10, 0x5C8C20, 0x70A030,
                                   0x88B838, 0x2E6B2E, 0x1A4A1A, 0x406020, 0x607830, 0x90A848, 0x3C7828, 0x184018);
const CRGBPalette16 RainbowColors_p(0xFF0000, 0xFF4000, 0xFF8000, 0xFFC000, 0xFFFF00, 0x80FF00, 0x00FF00, 0x00FF80,
                                    0x00FFFF, 0x0080FF, 0x0000FF, 0x4000FF, 0x8000FF, 0xC000FF, 0xFF00C0, 0xFF0060);
// Each odd entry is black, so blended lookups give bands with soft edges and unblended ones hard
// stripes.
const CRGBPalette16 RainbowStripeColors_p(0xFF0000, 0x000000, 0xFF8000, 0x000000, 0xFFFF00, 0x000000, 0x00FF00,
                                          0x000000, 0x00FFFF, 0x000000, 0x0000FF, 0x000000, 0x8000FF, 0x000000,
                                          0xFF00A0, 0x000000);

namespace {

struct SineTables {
    std::array<uint8_t, 256> wave8{};
    // The first quarter turn of sin16, both ends included.
    std::array<int16_t, 16385> quarter16{};

    SineTables() {
        for (int x = 0; x < 256; x++)
            wave8[size_t(x)] = uint8_t(std::lround(127.5 + 127.5 * std::sin(2 * std::numbers::pi * x / 256)));
        // Runs to 16384 inclusive because `sin16` reads the quarter backwards from there; one
        // entry fewer would put its peak out of bounds.
        for (int k = 0; k <= 16384; k++)
            quarter16[size_t(k)] = int16_t(std::lround(32767 * std::sin(std::numbers::pi / 2 * k / 16384)));
    }
};

// Building on the first call makes the tables usable from static initialisers in other files,
// whatever order those run in.
const SineTables& sineTables() {
    static const SineTables tables;
    return tables;
}

// Channel value a fraction `step`/`steps` of the way from a to b; exact at both ends.
uint8_t between(uint8_t a, uint8_t b, int step, int steps) { return uint8_t(a + (int(b) - int(a)) * step / steps); }

// ---- Noise ------------------------------------------------------------------

struct Permutation {
    // The 256 shuffled values stored twice. A hash plus a cell number reaches 510 and its
    // neighbour 511, so `perlin` can index without wrapping.
    std::array<uint8_t, 512> p{};

    // A fixed shuffle, so noise fields are the same on every run.
    Permutation() {
        std::array<uint8_t, 256> base{};
        for (int i = 0; i < 256; i++)
            base[size_t(i)] = uint8_t(i);
        uint32_t state = 0x2545F491u;
        // Fisher-Yates shuffle: each swap partner lies in 0 to i, so every value still occurs
        // exactly once. The shift skips the generator's lowest bits, which repeat after short
        // cycles.
        for (int i = 255; i > 0; i--) {
            state = state * 1664525u + 1013904223u;
            std::swap(base[size_t(i)], base[(state >> 8) % uint32_t(i + 1)]);
        }
        for (size_t i = 0; i < 512; i++)
            p[i] = base[i & 255];
    }
};

const Permutation& permutation() {
    static const Permutation perm;
    return perm;
}

// Eases 0 to 1 with zero slope and curvature at both ends, so neighbouring cells join without
// visible creases; 0.5 stays 0.5.
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

double lerp(double t, double a, double b) { return a + t * (b - a); }

// Dot product of the offset with one of twelve edge directions chosen by the low four hash bits.
// Hash 5, for example, gives -x + z.
double grad(int hash, double x, double y, double z) {
    int h = hash & 15;
    double u = h < 8 ? x : y;
    double v = h < 4 ? y : (h == 12 || h == 14) ? x : z;
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

// Improved Perlin noise at lattice cell (xi, yi, zi) and offsets (x, y, z) in
// [0, 1); about -1 to 1.
double perlin(int xi, int yi, int zi, double x, double y, double z) {
    const auto& p = permutation().p;
    // The field repeats every 256 cells on each axis. Cell 255 borders on cell 0 through the
    // doubled table, so there is no seam.
    xi &= 255;
    yi &= 255;
    zi &= 255;
    double u = fade(x), v = fade(y), w = fade(z);
    int a = p[size_t(xi)] + yi, aa = p[size_t(a)] + zi, ab = p[size_t(a + 1)] + zi;
    int b = p[size_t(xi + 1)] + yi, ba = p[size_t(b)] + zi, bb = p[size_t(b + 1)] + zi;
    auto P = [&](int i) { return int(p[size_t(i)]); };
    // Blends the gradients of the cell's eight corners along x, then y, then z. On a lattice point
    // the result is 0, the middle of the output range.
    return lerp(w,
                lerp(v, lerp(u, grad(P(aa), x, y, z), grad(P(ba), x - 1, y, z)),
                     lerp(u, grad(P(ab), x, y - 1, z), grad(P(bb), x - 1, y - 1, z))),
                lerp(v, lerp(u, grad(P(aa + 1), x, y, z - 1), grad(P(ba + 1), x - 1, y, z - 1)),
                     lerp(u, grad(P(ab + 1), x, y - 1, z - 1), grad(P(bb + 1), x - 1, y - 1, z - 1))));
}

double noise16(uint32_t x, uint32_t y, uint32_t z) {
    return perlin(int(x >> 16), int(y >> 16), int(z >> 16), (x & 0xFFFF) / 65536.0, (y & 0xFFFF) / 65536.0,
                  (z & 0xFFFF) / 65536.0);
}

// Clamping keeps a result slightly beyond -1 or 1 from wrapping to the opposite extreme in the
// cast.
uint16_t toU16(double n) { return uint16_t(std::clamp(std::lround(32768 + n * 32767), 0L, 65535L)); }

uint8_t toU8(double n) { return uint8_t(std::clamp(std::lround(127.5 + n * 127.5), 0L, 255L)); }

} // namespace

uint8_t sin8(uint8_t x) { return sineTables().wave8[x]; }

// The top two bits pick the quadrant: the second and fourth read the quarter backwards, the last
// two negate it. So 16384 gives 32767 and 49152 gives -32767.
int16_t sin16(uint16_t x) {
    const auto& q = sineTables().quarter16;
    unsigned offset = x & 0x3FFF;
    switch (x >> 14) {
    case 0: return q[offset];
    case 1: return q[16384 - offset];
    case 2: return int16_t(-q[offset]);
    default: return int16_t(-q[16384 - offset]);
    }
}

CRGB ColorFromPalette(const CRGBPalette16& palette, uint8_t index, uint8_t brightness, bool blend) {
    int entry = index >> 4;
    int frac = index & 15;
    CRGB c = palette[entry];
    // The fraction stops at 15/16, as the following index starts the next entry exactly. Index 40
    // is halfway between entries 2 and 3.
    if (blend && frac) {
        const CRGB& next = palette[(entry + 1) & 15];
        for (int ch = 0; ch < 3; ch++)
            c[ch] = between(c[ch], next[ch], frac, 16);
    }
    if (brightness != 255)
        c.nscale8(brightness);
    return c;
}

CRGB& nblend(CRGB& colour, const CRGB& target, uint8_t amount) {
    // The formula below would fall short of the target: from 0 toward 255 it yields 254.
    if (amount == 255) {
        colour = target;
        return colour;
    }
    for (int ch = 0; ch < 3; ch++)
        colour[ch] = uint8_t((colour[ch] * (256 - amount) + target[ch] * amount) >> 8);
    return colour;
}

// Only real changes use up the budget, and each call starts again at entry 0. Below 48 changes per
// call, the early entries therefore arrive first.
void nblendPaletteTowardPalette(CRGBPalette16& current, const CRGBPalette16& target, uint8_t maxChanges) {
    int changes = 0;
    for (int i = 0; i < 16; i++) {
        for (int ch = 0; ch < 3; ch++) {
            if (changes >= maxChanges)
                return;
            uint8_t& v = current[i][ch];
            uint8_t t = target[i][ch];
            if (v == t)
                continue;
            v = v < t ? uint8_t(v + 1) : uint8_t(v - 1);
            changes++;
        }
    }
}

CRGB hsv2rgb_rainbow(const CHSV& hsv) {
    // The ninth anchor repeats red, so section 7 also has a successor and the circle closes.
    static constexpr CRGB anchors[9] = { { 255, 0, 0 }, { 171, 85, 0 }, { 171, 171, 0 }, { 0, 255, 0 }, { 0, 171, 85 },
                                         { 0, 0, 255 }, { 85, 0, 171 }, { 171, 0, 85 },  { 255, 0, 0 } };
    int section = hsv.h >> 5;
    int frac = hsv.h & 31;
    CRGB c;
    for (int ch = 0; ch < 3; ch++) {
        // Hue 48 is section 1, fraction 16, giving (171, 128, 0) before saturation and value.
        uint8_t hue = between(anchors[section][ch], anchors[section + 1][ch], frac, 32);
        // Desaturating lifts every channel toward white.
        uint8_t sat = uint8_t(scaleBy8(hue, hsv.s) + (255 - hsv.s));
        // The sum above cannot exceed 255, since the scaled hue is at most `hsv.s`. Applying the
        // value last makes 0 black at any saturation.
        c[ch] = scaleBy8(sat, hsv.v);
    }
    return c;
}

// A negative count fills nothing.
void fill_solid(CRGB* leds, int count, const CRGB& colour) { std::fill(leds, leds + std::max(count, 0), colour); }

void fill_gradient(CRGB* leds, uint16_t startPos, CHSV startColour, uint16_t endPos, CHSV endColour) {
    // Colours swap along with positions, so each stays at its own end.
    if (endPos < startPos) {
        std::swap(startPos, endPos);
        std::swap(startColour, endColour);
    }
    int steps = endPos - startPos;
    // The signed 8-bit difference is the shorter way round the hue circle.
    int hueDelta = int8_t(uint8_t(endColour.h - startColour.h));
    for (int i = 0; i <= steps; i++) {
        // A single-entry range takes the end colour instead of dividing by zero.
        int d = steps ? i : 1, n = steps ? steps : 1;
        // The cast wraps the hue past 255: from 240 to 16 the difference is +32, and halfway lies
        // hue 0. Hues exactly 128 apart run downward.
        uint8_t h = uint8_t(startColour.h + hueDelta * d / n);
        leds[startPos + i] = hsv2rgb_rainbow(
            CHSV(h, between(startColour.s, endColour.s, d, n), between(startColour.v, endColour.v, d, n)));
    }
}

void fill_gradient(CRGB* leds, uint16_t count, const CHSV& c1, const CHSV& c2, const CHSV& c3, const CHSV& c4) {
    // Without this, `last` would wrap to 65535 and the fills would run far past the array.
    if (count == 0)
        return;
    uint16_t last = uint16_t(count - 1), third = uint16_t(last / 3), twoThirds = uint16_t(last * 2 / 3);
    // Neighbouring ranges share their boundary entry, and both write the same colour there. With
    // ten entries the colours sit at 0, 3, 6 and 9.
    fill_gradient(leds, 0, c1, third, c2);
    fill_gradient(leds, third, c2, twoThirds, c3);
    fill_gradient(leds, twoThirds, c3, last, c4);
}

// Channels run linearly on their own, so red to green passes through a dim (128, 127, 0) rather
// than full yellow.
void fill_gradient_RGB(CRGB* leds, uint16_t startPos, CRGB startColour, uint16_t endPos, CRGB endColour) {
    if (endPos < startPos) {
        std::swap(startPos, endPos);
        std::swap(startColour, endColour);
    }
    int steps = endPos - startPos;
    if (steps == 0) {
        leds[startPos] = endColour;
        return;
    }
    for (int i = 0; i <= steps; i++)
        for (int ch = 0; ch < 3; ch++)
            leds[startPos + i][ch] = between(startColour[ch], endColour[ch], i, steps);
}

void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3) {
    if (count == 0)
        return;
    // With two entries `half` is 0, so the second colour overwrites the first.
    uint16_t last = uint16_t(count - 1), half = uint16_t(last / 2);
    fill_gradient_RGB(leds, 0, c1, half, c2);
    fill_gradient_RGB(leds, half, c2, last, c3);
}

void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3, const CRGB& c4) {
    if (count == 0)
        return;
    // Below four entries the early colours are overwritten; three entries show `c2`, `c3` and
    // `c4`.
    uint16_t last = uint16_t(count - 1), third = uint16_t(last / 3), twoThirds = uint16_t(last * 2 / 3);
    fill_gradient_RGB(leds, 0, c1, third, c2);
    fill_gradient_RGB(leds, third, c2, twoThirds, c3);
    fill_gradient_RGB(leds, twoThirds, c3, last, c4);
}

// The shorter forms are slices of the same 3D field at coordinate 0. Whole-cell steps of 256 all
// return 128, so callers need fractional steps to see variation.
uint8_t inoise8(uint16_t x) { return inoise8(x, 0, 0); }
uint8_t inoise8(uint16_t x, uint16_t y) { return inoise8(x, y, 0); }
uint8_t inoise8(uint16_t x, uint16_t y, uint16_t z) {
    // 8.8 coordinates are 16.16 ones with the low byte shifted up.
    return toU8(noise16(uint32_t(x) << 8, uint32_t(y) << 8, uint32_t(z) << 8));
}

// In 16.16 coordinates a cell is 65536 wide, and the field repeats after 256 cells.
uint16_t inoise16(uint32_t x) { return inoise16(x, 0, 0); }
uint16_t inoise16(uint32_t x, uint32_t y) { return inoise16(x, y, 0); }
uint16_t inoise16(uint32_t x, uint32_t y, uint32_t z) { return toU16(noise16(x, y, z)); }
