#pragma once
// The colour layer under the WLED effect engine: RGB and HSV colours,
// 16-entry palettes, gradients, noise and the byte arithmetic the engine and
// its modes share. Written for this engine; values are our own.

#include <array>
#include <cstddef>
#include <cstdint>

// ---- Byte arithmetic --------------------------------------------------------

inline uint8_t scaleBy8(uint8_t x, uint8_t s) { return uint8_t((uint16_t(x) * (uint16_t(s) + 1)) >> 8); }
inline uint16_t scaleBy16(uint16_t x, uint16_t s) { return uint16_t((uint32_t(x) * (uint32_t(s) + 1)) >> 16); }
// Never turns a lit value dark unless the scale is 0, so dimmed colours keep
// their hue.
inline uint8_t dimVideo8(uint8_t x, uint8_t s) {
    return x == 0 ? 0 : uint8_t(((uint16_t(x) * s) >> 8) + (s != 0 ? 1 : 0));
}
inline uint8_t addSat8(uint8_t a, uint8_t b) {
    unsigned sum = unsigned(a) + b;
    return sum > 255 ? 255 : uint8_t(sum);
}
inline uint8_t subSat8(uint8_t a, uint8_t b) { return a > b ? uint8_t(a - b) : 0; }

// Sine of x/256 of a turn as 0 to 255 around 128 (0 gives 128, 64 gives 255).
uint8_t sin8(uint8_t x);
// Sine of x/65536 of a turn as -32767 to 32767.
int16_t sin16(uint16_t x);

inline uint8_t triangle8(uint8_t x) { return x < 128 ? uint8_t(2 * x) : uint8_t(2 * (255 - x)); }
inline uint8_t quadWave8(uint8_t x) {
    uint8_t t = triangle8(x);
    uint8_t j = t < 128 ? t : uint8_t(255 - t);
    uint8_t q = uint8_t(2 * scaleBy8(j, j));
    return t >= 128 ? uint8_t(255 - q) : q;
}
inline uint8_t cubicWave8(uint8_t x) {
    uint8_t t = triangle8(x);
    unsigned a = scaleBy8(t, t);
    unsigned b = scaleBy8(uint8_t(a), t);
    int r = int(3 * a) - int(2 * b);
    return r >= 256 ? 255 : uint8_t(r);
}
// Integer linear map of x from [a, b] onto [c, d]; the caller keeps a != b.
inline long mapRange(long x, long a, long b, long c, long d) { return (x - a) * (d - c) / (b - a) + c; }

// ---- Colours ----------------------------------------------------------------

struct CHSV {
    uint8_t h = 0, s = 0, v = 0;
    constexpr CHSV() = default;
    constexpr CHSV(uint8_t hue, uint8_t sat, uint8_t val) : h(hue), s(sat), v(val) {}
};

struct CRGB {
    uint8_t r = 0, g = 0, b = 0;

    constexpr CRGB() = default;
    constexpr CRGB(uint8_t red, uint8_t green, uint8_t blue) : r(red), g(green), b(blue) {}
    // 0x..RRGGBB; the top byte is dropped.
    constexpr CRGB(uint32_t rgb) : r(uint8_t(rgb >> 16)), g(uint8_t(rgb >> 8)), b(uint8_t(rgb)) {}

    uint8_t& operator[](int channel) { return channel == 0 ? r : channel == 1 ? g : b; }
    uint8_t operator[](int channel) const { return channel == 0 ? r : channel == 1 ? g : b; }

    // Light adds up and saturates rather than wrapping to dark.
    CRGB& operator+=(const CRGB& o) {
        r = addSat8(r, o.r);
        g = addSat8(g, o.g);
        b = addSat8(b, o.b);
        return *this;
    }
    CRGB& operator-=(const CRGB& o) {
        r = subSat8(r, o.r);
        g = subSat8(g, o.g);
        b = subSat8(b, o.b);
        return *this;
    }
    // Per-channel maximum: the brighter of two layers wins.
    CRGB& operator|=(const CRGB& o) {
        r = r > o.r ? r : o.r;
        g = g > o.g ? g : o.g;
        b = b > o.b ? b : o.b;
        return *this;
    }
    CRGB& nscale8(uint8_t s) {
        r = scaleBy8(r, s);
        g = scaleBy8(g, s);
        b = scaleBy8(b, s);
        return *this;
    }
    friend CRGB operator+(CRGB a, const CRGB& b) { return a += b; }
    friend constexpr bool operator==(const CRGB& a, const CRGB& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
    friend constexpr bool operator!=(const CRGB& a, const CRGB& b) { return !(a == b); }
};

// A colour's light as a third of each channel's, wrapping in 8 bits as the
// twinkling modes expect (white counts as 2).
inline uint8_t averageLight(const CRGB& c) {
    return uint8_t(((c.r * 87) >> 8) + ((c.g * 87) >> 8) + ((c.b * 87) >> 8));
}

struct CRGBPalette16 {
    std::array<CRGB, 16> entries{};

    constexpr CRGBPalette16() = default;
    constexpr explicit CRGBPalette16(const CRGB& all) {
        for (CRGB& e : entries)
            e = all;
    }
    constexpr CRGBPalette16(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, uint32_t c5, uint32_t c6,
                            uint32_t c7, uint32_t c8, uint32_t c9, uint32_t c10, uint32_t c11, uint32_t c12,
                            uint32_t c13, uint32_t c14, uint32_t c15)
        : entries{ CRGB(c0),  CRGB(c1),  CRGB(c2),  CRGB(c3),  CRGB(c4),  CRGB(c5),  CRGB(c6),  CRGB(c7),
                   CRGB(c8),  CRGB(c9),  CRGB(c10), CRGB(c11), CRGB(c12), CRGB(c13), CRGB(c14), CRGB(c15) } {}

    CRGB& operator[](int i) { return entries[std::size_t(i)]; }
    const CRGB& operator[](int i) const { return entries[std::size_t(i)]; }
    friend bool operator==(const CRGBPalette16& a, const CRGBPalette16& b) { return a.entries == b.entries; }
    friend bool operator!=(const CRGBPalette16& a, const CRGBPalette16& b) { return !(a == b); }
};

extern const CRGBPalette16 PartyColors_p;
extern const CRGBPalette16 CloudColors_p;
extern const CRGBPalette16 LavaColors_p;
extern const CRGBPalette16 OceanColors_p;
extern const CRGBPalette16 ForestColors_p;
extern const CRGBPalette16 RainbowColors_p;
extern const CRGBPalette16 RainbowStripeColors_p;

// Entry index >> 4, moved toward the next entry (15 wraps to 0) by the low
// four bits when blending, then scaled by the brightness.
CRGB ColorFromPalette(const CRGBPalette16& palette, uint8_t index, uint8_t brightness = 255, bool blend = true);

// Moves `colour` toward `target` by amount/256 (255 reaches it).
CRGB& nblend(CRGB& colour, const CRGB& target, uint8_t amount);
// Steps every channel of every entry one unit toward the target, at most
// `maxChanges` steps in all, so a palette change shows as a fade.
void nblendPaletteTowardPalette(CRGBPalette16& current, const CRGBPalette16& target, uint8_t maxChanges);

// A rainbow HSV conversion: the hue circle in eight even sections (red,
// orange, yellow, green, aqua, blue, purple, pink), so yellow gets as much of
// it as the primaries.
CRGB hsv2rgb_rainbow(const CHSV& hsv);

void fill_solid(CRGB* leds, int count, const CRGB& colour);
// HSV gradient over entries startPos to endPos, hue the shorter way round.
void fill_gradient(CRGB* leds, uint16_t startPos, CHSV startColour, uint16_t endPos, CHSV endColour);
// Four HSV colours spread over `count` entries (at 0, a third, two thirds, the last).
void fill_gradient(CRGB* leds, uint16_t count, const CHSV& c1, const CHSV& c2, const CHSV& c3, const CHSV& c4);
// RGB gradient over entries startPos to endPos inclusive; a range of one
// entry takes the end colour.
void fill_gradient_RGB(CRGB* leds, uint16_t startPos, CRGB startColour, uint16_t endPos, CRGB endColour);
void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3);
void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3, const CRGB& c4);

// Perlin noise. 8-bit forms take 8.8 fixed-point coordinates, 16-bit forms
// 16.16; results span the whole output range around its middle.
uint8_t inoise8(uint16_t x);
uint8_t inoise8(uint16_t x, uint16_t y);
uint8_t inoise8(uint16_t x, uint16_t y, uint16_t z);
uint16_t inoise16(uint32_t x);
uint16_t inoise16(uint32_t x, uint32_t y);
uint16_t inoise16(uint32_t x, uint32_t y, uint32_t z);
