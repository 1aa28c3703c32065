// Effect modes 100 to 117 and their shared drawing routines.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "overlays/wled/FX.h"
#include "overlays/wled/pacifica_palettes.h"
#include "overlays/wled/tv_colors.h"

// Each mode computes one frame of an effect and writes it to the pixels. Motion comes either from
// the clock or from state carried between calls: small values sit in the runtime's wordA, wordB
// and counter32, larger ones in the segment's data block. A mode with a block must reserve it
// before touching it and shows mode_static when that is refused. Structures in the block are
// worked on as copies, so a change lasts only once it is stored back. The phase declared here
// lives outside the segments and is shared by both phased modes.
float phasedPhase = 0.0f;

namespace {

// A growing float taken modulo 65536, as its 16-bit use wraps; converting a
// float beyond the target's range directly is undefined.
uint16_t Wrap16(double value) {
    // The remainder keeps the sign of its input, so it always fits the 64-bit integer, and the
    // last conversion wraps negatives: 65537.5 gives 1 and -1.0 gives 65535.
    return uint16_t(int64_t(std::fmod(value, 65536.0)));
}

// One moving spotlight of "Dancing Shadows", as stored in the data block.
struct Spotlight {
    // The sign is the direction, negative towards pixel 0; the size turns elapsed milliseconds
    // into pixels.
    float speedFactor;
    uint8_t colorIndex;
    // First pixel of the light. It may lie outside the segment, since lights enter and leave past
    // the ends.
    int16_t position;
    // Time of the last whole-pixel move, not of the last frame.
    uint32_t lastUpdate;
    uint8_t width;
    uint8_t type;
};
static_assert(sizeof(Spotlight) == 16);

// The state of "TV Simulator", as stored in the data block; colours on a
// 16-bit scale so fades move smoothly.
struct TvState {
    // Milliseconds the current colour lasts, fade included.
    uint32_t totalTime;
    uint32_t fadeTime;
    uint32_t startTime;
    uint32_t elapsed;
    // Counts colours, not bytes; each takes two bytes in tv_colors.
    uint32_t colorNumber;
    // The colour the running fade starts from.
    uint16_t previous[3];
};
static_assert(sizeof(TvState) == 28);
// "Noise Pal" keeps two palettes in its 96-byte block.
static_assert(sizeof(CRGBPalette16) == 48);

// The data block holds plain bytes; copying keeps its use free of alignment
// and aliasing assumptions.
template <typename T>
T Load(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Load hands out a copy, so edits to it are lost unless they are written back with this.
template <typename T>
void Store(uint8_t* data, const T& value) {
    std::memcpy(data, &value, sizeof(T));
}

} // namespace

// ---- Bases --------------------------------------------------------------------

void WS2812FX::phased_base(bool noise) {
    const uint8_t cutOff = uint8_t(255 - segment().intensity);
    uint8_t modulus = 5;
    uint8_t index = uint8_t(clockMs / 64);
    // Advances once per call, so the pace follows the frame rate as well as the speed.
    phasedPhase += segment().speed / 32.0f;
    for (int i = 0; i < drawLength; i++) {
        if (noise) {
            modulus = uint8_t(inoise8(uint16_t(i * 20)) / 16);
            // Noise below 16 divides to 0, and a modulus of 0 would divide by zero in the
            // remainder below.
            if (modulus == 0) {
                modulus = 1;
            }
        }
        // The remainder gives neighbouring pixels different multiples of the phase, so they drift
        // apart. With modulus 5 and phase 8, pixel 0 gets 16 + 4 = 20 and pixel 1 gets 32 + 8 =
        // 40.
        uint16_t v = Wrap16((i + 1) * 16.0 + double(phasedPhase) * (i % modulus + 1) / 2);
        uint8_t b = cubicWave8(uint8_t(v));
        // Intensity sets how much of the wave shows. At 128 the cut-off is 127, so a wave value of
        // 200 leaves 73 and anything up to 127 leaves pure background.
        b = b > cutOff ? uint8_t(b - cutOff) : 0;
        setPixelColor(i, color_blend(effectiveColours[1], color_from_palette(index, false, false, 0), b));
        // Spreads the palette over the segment: 100 pixels step by 2. Beyond 256 pixels the
        // division gives 0, and the added 1 keeps the colour moving.
        index = uint8_t(index + 256 / drawLength + (drawLength > 256 ? 1 : 0));
    }
}

// One wave bends another: a first sine along the strip varies the spacing of a second, whose
// height picks the palette entry. The 16-bit casts let the angles wrap, which a sine needs.
CRGB WS2812FX::pacifica_one_layer(int i, const CRGBPalette16& palette, uint16_t start, uint16_t scale,
                                  uint8_t brightness, uint16_t offset) {
    uint16_t angle = uint16_t(offset + (120 + segment().intensity) * i);
    uint16_t s16 = uint16_t(sin16(angle) + 32768);
    uint16_t half = uint16_t((scale >> 1) + 20);
    // Keeps the spacing between half and about twice half, so it never reaches 0. A scale of 2816
    // gives a half of 1428 and a spacing up to roughly 2856.
    uint16_t cs = uint16_t(scaleBy16(s16, half) + half);
    uint16_t ci = uint16_t(start + uint32_t(cs) * uint32_t(i));
    uint8_t x = uint8_t(scaleBy16(uint16_t(sin16(ci) + 32768), 240));
    return ColorFromPalette(palette, x, brightness, true);
}

// ---- Modes --------------------------------------------------------------------

uint16_t WS2812FX::mode_heartbeat() {
    SegmentRuntime& rt = runtime();
    uint8_t bpm = uint8_t(40 + (segment().speed >> 4));
    uint32_t beat = 60000 / bpm;
    // The glow shrinks by a fixed ratio per call: about 0.997 at intensity 0 and 0.887 at 255.
    rt.wordB = uint16_t(uint32_t(rt.wordB) * 2042 / (2048 + segment().intensity));
    uint32_t now = nowMs();
    uint32_t sinceBeat = now - rt.counter32;
    // The second thump of the beat. wordA marks it as done, so it fires once until the next beat
    // clears the flag. At speed 0 a beat lasts 1500 ms and this comes just after 500 ms.
    if (sinceBeat > beat / 3 && rt.wordA == 0) {
        rt.wordB = 65535;
        rt.wordA = 1;
    }
    if (sinceBeat > beat) {
        rt.wordB = 65535;
        rt.wordA = 0;
        rt.counter32 = now;
    }
    for (int i = 0; i < drawLength; i++) {
        setPixelColor(i, color_blend(paletteAt(uint16_t(i)), effectiveColours[1], uint8_t(255 - (rt.wordB >> 8))));
    }
    return 23;
}

uint16_t WS2812FX::mode_pacifica() {
    SegmentRuntime& rt = runtime();
    const CRGBPalette16& p1 = segment().palette ? activePalette : PACIFICA_PALETTE_1;
    const CRGBPalette16& p2 = segment().palette ? activePalette : PACIFICA_PALETTE_2;
    const CRGBPalette16& p3 = segment().palette ? activePalette : PACIFICA_PALETTE_3;

    // Four layer offsets survive between frames in three fields: counter32 holds the third in its
    // low half and the fourth in its high half. The packing below must mirror this.
    uint16_t s1 = rt.wordA;
    uint16_t s2 = rt.wordB;
    uint16_t s3 = uint16_t(rt.counter32);
    uint16_t s4 = uint16_t(rt.counter32 >> 16);
    uint32_t d = 5 + ((23 * segment().speed) >> 7);
    uint32_t d1 = d * beatSine16(3, 179, 269) / 256;
    uint32_t d2 = d * beatSine16(4, 179, 269) / 256;
    uint32_t d21 = (d1 + d2) / 2;
    // The first layer moves against the other three, so the waves cross instead of sliding along
    // together.
    s1 = uint16_t(s1 + d1 * beatSine88(1011, 10, 13));
    s2 = uint16_t(s2 - d21 * beatSine88(777, 8, 11));
    s3 = uint16_t(s3 - d1 * beatSine88(501, 5, 7));
    s4 = uint16_t(s4 - d2 * beatSine88(257, 4, 6));
    rt.wordA = s1;
    rt.wordB = s2;
    rt.counter32 = (uint32_t(s4) << 16) | s3;

    uint8_t base = beatSine8(9, 55, 65);
    uint8_t wave = beat8(7);
    for (int i = 0; i < drawLength; i++) {
        CRGB c(2, 6, 10);
        c += pacifica_one_layer(i, p1, s1, beatSine16(3, 2816, 3584), beatSine8(10, 70, 130),
                                uint16_t(0 - beat16(301)));
        c += pacifica_one_layer(i, p2, s2, beatSine16(4, 1536, 2304), beatSine8(17, 40, 80), beat16(401));
        c += pacifica_one_layer(i, p3, s3, 1536, beatSine8(9, 10, 38), uint16_t(0 - beat16(503)));
        c += pacifica_one_layer(i, p3, s4, 1280, beatSine8(8, 10, 28), beat16(601));

        // Whitecaps where the layers pile up above a moving threshold.
        uint8_t threshold = uint8_t(scaleBy8(sin8(wave), 20) + base);
        wave = uint8_t(wave + 7);
        uint8_t light = averageLight(c);
        if (light > threshold) {
            uint8_t over = uint8_t(light - threshold);
            // Green gets twice the excess and blue four times, each capped at 255: an excess of 40
            // adds 40, 80 and 160, while 100 adds 100, 200 and 255.
            uint8_t over2 = addSat8(over, over);
            c += CRGB(over, over2, addSat8(over2, over2));
        }
        c.b = scaleBy8(c.b, 145);
        c.g = scaleBy8(c.g, 200);
        // Sets a few low bits in each channel, so no pixel goes fully black after the scaling
        // above.
        c |= CRGB(2, 5, 7);
        setPixelColor(i, c.r, c.g, c.b);
    }
    return 23;
}

uint16_t WS2812FX::mode_candle_multi() {
    return candle(true);
}

uint16_t WS2812FX::mode_solid_glitter() {
    fill(effectiveColours[0]);
    // Chance of a spark per frame is intensity out of 256; at 0 there is none.
    if (segment().intensity > rand8()) {
        setPixelColor(rand16(drawLength), 0xFFFFFFFF);
    }
    return 23;
}

uint16_t WS2812FX::mode_sunrise() {
    SegmentRuntime& rt = runtime();
    const uint8_t speed = segment().speed;
    uint32_t now = nowMs();
    // Progress is measured from counter32, so a changed speed starts the sunrise or sunset over.
    if (rt.callCount == 0 || speed != rt.wordA) {
        rt.counter32 = now;
        rt.wordA = speed;
    }
    fill(0);
    // Speed 0 skips both branches below and stays fully risen.
    uint16_t stage = 65535;
    uint32_t tenths = (now - rt.counter32) / 100;
    if (speed > 120) {
        // Rising and setting over and over.
        stage = triwave16(uint16_t((clockMs >> 1) * (((speed - 120) >> 1) + 1)));
    } else if (speed > 0) {
        // Speeds 1 to 60 are a sunrise of that many minutes, 61 to 120 a sunset of the speed less
        // 60. At speed 30 the target is 18000 tenths, so 15 minutes in the stage is 32767; at
        // speed 90 it is turned round to 32768.
        uint32_t minutes = speed > 60 ? speed - 60 : speed;
        uint32_t target = minutes * 600;
        // Holds the final picture once the time is up; without it the stage would run past 16 bits
        // and wrap.
        tenths = std::min(tenths, target);
        stage = uint16_t(tenths * 65535 / target);
        if (speed > 60) {
            stage = uint16_t(65535 - stage);
        }
    }
    // Walks from both ends to the middle at once, so the picture is symmetrical and brightest at
    // the centre when fully risen.
    for (int i = 0; i <= drawLength / 2; i++) {
        uint32_t w = triwave16(uint16_t(uint32_t(i) * stage / drawLength));
        w = (w >> 8) + ((w * segment().intensity) >> 15);
        uint32_t c = paletteRaw(uint8_t(std::min<uint32_t>(w, 240)));
        setPixelColor(i, c);
        setPixelColor(drawLength - 1 - i, c);
    }
    return 23;
}

uint16_t WS2812FX::mode_phased() {
    phased_base(false);
    return 23;
}

uint16_t WS2812FX::mode_twinkleup() {
    // The same random numbers at every call: each pixel keeps its own phase.
    rand16seed = 535;
    const uint8_t speed = segment().speed;
    const bool wrap = paletteWraps();
    for (int i = 0; i < drawLength; i++) {
        uint8_t start = rand8();
        // The divisor runs from 256 down to 1, so full speed cannot divide by zero.
        uint8_t b = sin8(uint8_t(start + 16 * clockMs / (256 - speed)));
        // This number is drawn for every pixel, lit or not. Drawing it conditionally would shift
        // the fixed sequence and give later pixels other phases.
        if (rand8() > segment().intensity) {
            b = 0;
        }
        setPixelColor(i, color_blend(effectiveColours[1], color_from_palette(uint8_t(i * 20), false, wrap, 0), b));
    }
    return 23;
}

uint16_t WS2812FX::mode_noisepal() {
    if (!reserveData(2 * sizeof(CRGBPalette16))) {
        return mode_static();
    }
    SegmentRuntime& rt = runtime();
    CRGBPalette16 current = Load<CRGBPalette16>(rt.data);
    CRGBPalette16 target = Load<CRGBPalette16>(rt.data + sizeof(CRGBPalette16));

    uint32_t now = nowMs();
    if (now - rt.counter32 > 4000u + segment().speed * 10u) {
        rt.counter32 = now;
        uint8_t base = rand8();
        fill_gradient(target.entries.data(), 16, CHSV(uint8_t(base + rand8(64)), 255, rand8(128, 255)),
                      CHSV(uint8_t(base + 128), 255, rand8(128, 255)),
                      CHSV(uint8_t(base + rand8(92)), 192, rand8(128, 255)),
                      CHSV(uint8_t(base + rand8(92)), 255, rand8(128, 255)));
    }
    // Only a limited number of small channel steps per call, so a new target palette seeps in
    // rather than jumping.
    nblendPaletteTowardPalette(current, target, 48);
    if (segment().palette != 0) {
        activePalette = current;
    }
    uint16_t scale = uint16_t(15 + (segment().intensity >> 2));
    for (int i = 0; i < drawLength; i++) {
        uint8_t index = inoise8(uint16_t(i * scale), uint16_t(rt.wordA + i * scale));
        CRGB c = ColorFromPalette(current, index, 255, true);
        setPixelColor(i, c.r, c.g, c.b);
    }
    // Shifts one noise coordinate by a slowly varying 1 to 4 per frame, which makes the pattern
    // flow.
    rt.wordA = uint16_t(rt.wordA + beatSine8(10, 1, 4));
    Store(rt.data, current);
    Store(rt.data + sizeof(CRGBPalette16), target);
    return 23;
}

uint16_t WS2812FX::mode_sinewave() {
    SegmentRuntime& rt = runtime();
    uint16_t colorIndex = uint16_t(clockMs / 32);
    // Integer division: speeds below 16 add 0 and the wave stands still.
    rt.counter32 += segment().speed / 16;
    uint8_t frequency = uint8_t(segment().intensity / 4);
    const bool wrap = paletteWraps();
    for (int i = 0; i < drawLength; i++) {
        uint8_t b = cubicWave8(uint8_t(uint32_t(i) * frequency + rt.counter32));
        uint32_t c = color_from_palette(uint8_t(uint32_t(i) * colorIndex / 255), false, wrap, 0);
        setPixelColor(i, color_blend(effectiveColours[1], c, b));
    }
    return 23;
}

uint16_t WS2812FX::mode_phased_noise() {
    phased_base(true);
    return 23;
}

uint16_t WS2812FX::mode_flow() {
    const uint8_t speed = segment().speed;
    uint32_t k = speed ? ((clockMs * ((speed >> 2) + 1)) & 0xFFFF) >> 8 : 0;
    // At most about one zone per six pixels, then rounded up to an even number of at least 2. With
    // 125 pixels and intensity 255 this gives 19, so 20 zones of 6 pixels, and the 5 left over put
    // the first zone at pixel 2.
    uint32_t zones = (segment().intensity * uint32_t(drawLength / 6)) >> 8;
    if (zones & 1) {
        zones++;
    }
    zones = std::max<uint32_t>(zones, 2);
    uint32_t zoneLength = drawLength / zones;
    uint32_t offset = (drawLength - zones * zoneLength) >> 1;

    fill(paletteRaw(uint8_t(-k)));
    const bool reversed = segment().has(REVERSED);
    for (uint32_t z = 0; z < zones; z++) {
        uint32_t p = offset + z * zoneLength;
        // Alternate zones run in opposite directions, so neighbours meet in matching colours; the
        // reversed flag swaps which ones.
        bool fromEnd = (z % 2 == 0) != reversed;
        for (uint32_t i = 0; i < zoneLength; i++) {
            uint8_t x = uint8_t(i * 255 / zoneLength - k);
            setPixelColor(int(fromEnd ? p + zoneLength - 1 - i : p + i), paletteRaw(x));
        }
    }
    return 23;
}

uint16_t WS2812FX::mode_chunchun() {
    fill(effectiveColours[1]);
    // Fewer than 4 pixels would make the bird count 0, and it is divided by below.
    if (drawLength <= 3) {
        return 23;
    }
    uint16_t k = uint16_t(clockMs * (6 + (segment().speed >> 4)));
    uint16_t birds = uint16_t(drawLength >> 2);
    uint16_t span = uint16_t(segment().intensity << 8);
    for (uint16_t b = 0; b < birds; b++) {
        k = uint16_t(k - span / birds);
        uint32_t height = uint16_t(sin16(k) + 32768);
        // Scales the 16-bit height to a pixel: 32768 on 60 pixels gives 30, and the largest height
        // still lands on the last pixel.
        setPixelColor(int((height * drawLength) >> 16),
                      color_from_palette(uint16_t(b * 255 / birds), false, true, 0));
    }
    return 23;
}

uint16_t WS2812FX::mode_dancing_shadows() {
    SegmentRuntime& rt = runtime();
    // From 2 lights at intensity 0 to 50 at 255.
    uint8_t count = uint8_t(segment().intensity * 48 / 255 + 2);
    uint16_t bytes = uint16_t(count * sizeof(Spotlight));
    // A new block holds no spotlights yet, even for a count seen before.
    bool initialize = rt.wordA != count || rt.data == nullptr || rt.dataLength != bytes;
    if (!reserveData(bytes)) {
        return mode_static();
    }
    rt.wordA = count;
    fill(0);

    const uint32_t now = nowMs();
    const int length = drawLength;
    const float speedScale = (1.0f + segment().speed) / 100.0f;
    for (uint8_t n = 0; n < count; n++) {
        Spotlight s = Load<Spotlight>(rt.data + n * sizeof(Spotlight));
        bool respawn = false;
        if (!initialize) {
            int16_t delta = int16_t(int64_t(float(now - s.lastUpdate) * s.speedFactor * speedScale));
            // A move under one pixel is cut to 0 and leaves lastUpdate alone, so slow lights
            // gather time until a whole pixel is due. At 0.0125 pixels per millisecond, 23 ms
            // gives 0 and 92 ms gives 1.
            if (delta != 0) {
                s.position = int16_t(s.position + delta);
                s.lastUpdate = now;
            }
            // The direction must be part of the test: a light entering from the far end starts at
            // length plus width, which may already be past length + 2.
            respawn = (s.speedFactor > 0 && s.position > length + 2) ||
                      (s.speedFactor < 0 && s.position < -(s.width + 2));
        }
        if (initialize || respawn) {
            s.colorIndex = rand8();
            s.width = rand8(1, 10);
            s.speedFactor = 1.0f / rand8(4, 50);
            // At the start lights are scattered over the segment; later ones begin just outside an
            // end and move inwards.
            if (initialize) {
                s.position = int16_t(rand16(uint16_t(length)));
                if (rand8() & 1) {
                    s.speedFactor = -s.speedFactor;
                }
            } else if (rand8() & 1) {
                s.position = int16_t(length + s.width);
                s.speedFactor = -s.speedFactor;
            } else {
                s.position = int16_t(-s.width);
            }
            s.lastUpdate = now;
            s.type = rand8(6);
        }
        Store(rt.data + n * sizeof(Spotlight), s);

        uint32_t c = color_from_palette(s.colorIndex, false, false, 0);
        auto shade = [&](int j, uint8_t amount) {
            // Lights may hang over either end, so each pixel is checked before it is blended.
            int at = s.position + j;
            if (at >= 0 && at < length) {
                blendPixelColor(at, c, amount);
            }
        };
        // One pixel leaves mapRange an empty input range of 0 to 0, so it is drawn directly.
        if (s.width <= 1) {
            shade(0, 128);
            continue;
        }
        // Types 3, 4 and 5 draw dotted lights with steps of 2, 3 and 4 pixels: type 4 at width 9
        // shades 0, 3 and 6.
        int step = s.type >= 3 && s.type <= 5 ? s.type - 1 : 1;
        for (int j = 0; j < s.width; j += step) {
            uint8_t across = uint8_t(mapRange(j, 0, s.width - 1, 0, 255));
            switch (s.type) {
            case 1:
                shade(j, cubicWave8(across));
                break;
            case 2:
                // Doubling wraps past 255 halfway across, giving two humps instead of one.
                shade(j, cubicWave8(uint8_t(2 * across)));
                break;
            default:
                if (s.type <= 5) {
                    shade(j, 128);
                }
                break;
            }
        }
    }
    return 23;
}

uint16_t WS2812FX::mode_washing_machine() {
    SegmentRuntime& rt = runtime();
    float speed = tristate_square8(uint8_t(clockMs >> 7), 90, 15) / (32.0f - segment().speed / 16.0f);
    // The signed step lets a negative speed turn the counter back by wrapping. The factor 128
    // keeps fractions in the low 7 bits, which the shift by 7 drops again when drawing.
    rt.counter32 += uint32_t(int32_t(speed * 128.0f));
    const uint32_t turns = segment().intensity / 25 + 1;
    const bool wrap = paletteWraps();
    for (int i = 0; i < drawLength; i++) {
        uint8_t x = sin8(uint8_t(turns * 255 * uint32_t(i) / drawLength + (rt.counter32 >> 7)));
        setPixelColor(i, color_from_palette(x, false, wrap, 3));
    }
    return 23;
}

uint16_t WS2812FX::mode_candy_cane() {
    return running(0xFF0000, 0xFFFFFF);
}

uint16_t WS2812FX::mode_blends() {
    // One colour per pixel; a longer segment's colours would not fit the
    // engine's data allowance (nor a 16-bit length).
    uint32_t bytes = 4u * drawLength;
    // The size is tested before it is narrowed: 20000 pixels need 80000 bytes, which would shrink
    // to 14464 in 16 bits.
    if (bytes > MAX_DATA_BYTES || !reserveData(uint16_t(bytes))) {
        return mode_static();
    }
    SegmentRuntime& rt = runtime();
    // Share of the new colour per frame, from 10 at intensity 0 to 128, about half, at 255; low
    // values leave long, soft transitions.
    uint8_t amount = uint8_t(segment().intensity * 118 / 255 + 10);
    uint8_t shift = uint8_t((clockMs * ((segment().speed >> 3) + 1)) >> 8);
    const bool wrap = paletteWraps();
    for (int i = 0; i < drawLength; i++) {
        uint8_t* stored = rt.data + 4 * i;
        uint32_t target = color_from_palette(uint8_t(shift + quadWave8(uint8_t((i + 1) * 16))), false, wrap, 255);
        uint32_t colour = color_blend(Load<uint32_t>(stored), target, amount);
        Store(stored, colour);
        setPixelColor(i, colour);
        shift = uint8_t(shift + 3);
    }
    return 23;
}

uint16_t WS2812FX::mode_tv_simulator() {
    if (!reserveData(sizeof(TvState))) {
        return mode_static();
    }
    SegmentRuntime& rt = runtime();
    TvState tv = Load<TvState>(rt.data);
    if (rt.callCount == 0) {
        // Starts at the first colour of a random scene; from there the colours run in order.
        tv.colorNumber = uint32_t(rand16(TV_SCENES)) * TV_SCENE_LENGTH;
    }

    // RGB 5-6-5 to 8 bits a channel, the top bits repeated into the low ones.
    uint8_t h = tv_colors[2 * tv.colorNumber];
    uint8_t l = tv_colors[2 * tv.colorNumber + 1];
    uint8_t rgb[3] = {
        uint8_t((h & 0xF8) | (h >> 5)),
        uint8_t(((h << 5) & 0xFF) | ((l & 0xE0) >> 3) | ((h & 0x06) >> 1)),
        uint8_t(((l << 3) & 0xFF) | ((l & 0x1F) >> 2)),
    };
    uint16_t next[3];
    for (int c = 0; c < 3; c++) {
        // Multiplying by 257 stretches a byte over the full 16 bits, 255 to 65535, and the top
        // byte gives the same value back.
        next[c] = uint16_t(gamma8(rgb[c]) * 257);
    }

    uint32_t now = nowMs();
    // The colour was decoded above, before the number moves on, so this frame still shows the old
    // one and the fade to the new one begins with the next call.
    if (rt.wordA == 0) {
        rt.wordA = 1;
        tv.colorNumber = tv.colorNumber + 1 >= uint32_t(TV_COLOR_COUNT) ? 0 : tv.colorNumber + 1;
        tv.totalTime = 250 + rand16(2250);
        // Drawn below totalTime, so a fade ends before its colour does; three times in ten it is
        // dropped for a hard cut.
        tv.fadeTime = rand16(uint16_t(tv.totalTime));
        if (rand16(10) < 3) {
            tv.fadeTime = 0;
        }
        tv.startTime = now;
    }
    tv.elapsed = now - tv.startTime;
    uint16_t shown[3];
    for (int c = 0; c < 3; c++) {
        // A fadeTime of 0 fails this test and so never reaches the division. The sums are signed
        // because a channel may fall: from 1000 to 5000 over 400 ms, 100 ms gives 2000.
        shown[c] = tv.elapsed < tv.fadeTime
                       ? uint16_t(tv.previous[c] +
                                  int64_t(tv.elapsed) * (int64_t(next[c]) - tv.previous[c]) / int64_t(tv.fadeTime))
                       : next[c];
    }
    fill((uint32_t(shown[0] >> 8) << 16) | (uint32_t(shown[1] >> 8) << 8) | (shown[2] >> 8));
    if (tv.elapsed >= tv.totalTime) {
        // The finished colour becomes the start of the next fade, and clearing wordA makes the
        // next call set up new times.
        std::memcpy(tv.previous, next, sizeof(next));
        rt.wordA = 0;
    }
    Store(rt.data, tv);
    return 23;
}

uint16_t WS2812FX::mode_dynamic_smooth() {
    return dynamic(true);
}
