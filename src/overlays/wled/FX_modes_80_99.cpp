// Effect modes 80 to 99 of the WLED engine: twinkles over a background,
// patterns, spots, candles, particle simulations, sine dots, drips, plasma
// and a percentage bar.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "overlays/wled/FX.h"

// Draws one frame of a light effect per call, taking speed, intensity and colours from the current
// segment. State that must last between frames sits in the segment's runtime: wordA, wordB,
// counter32 and callCount change meaning from one effect to another, and the particle effects lay
// their records over the block from reserveData. Without that block the particle effects show
// mode_static, while candle carries on with one flame. Thin mode functions pass flags or
// thresholds to shared bases such as twinklefox_base, spots_base and sinelon_base. dyingGravity
// lives outside the runtime: mode_exploding_fireworks sets it at each burst and StepSpark reads
// it.
float dyingGravity = 0.0f;

namespace {

constexpr uint32_t WHITE = 0xFFFFFF;

// Particle records kept in a segment's data block; their sizes are those the
// modes reserve, so they must not change with padding choices.
struct Star {
    CRGB colour;
    uint32_t birth; // 0: no star
    uint32_t last;
    // Pixels per second, damped on each frame. Fragment k travels at (k >> 1) / 3 of it, so 0 and
    // 1 stay at the origin while 10 and 11 go at 5/3.
    float velocity;
    uint16_t origin;
    float fragments[12]; // negative: no fragment
};
static_assert(sizeof(Star) == 68);

struct Spark {
    // In pixels, with velocity in pixels per call. The first record of the block is the rising
    // flare, whose heat serves as its grey level.
    float position;
    float velocity;
    uint16_t heat;
    uint8_t colourIndex;
};
static_assert(sizeof(Spark) == 12);

struct Ball {
    uint32_t lastBounce;
    float impactVelocity;
    // A fraction of the strip from 0 to 1, worked out afresh from lastBounce and impactVelocity on
    // each call rather than stepped.
    float height;
};
static_assert(sizeof(Ball) == 12);

struct Kernel {
    float position; // negative: idle
    float velocity;
    uint8_t colourIndex;
};
static_assert(sizeof(Kernel) == 12);

struct Drop {
    float position;
    float velocity;
    // Wider than a byte because a forming drop adds up to 6 per call and may pass 255 before the
    // next call clamps it.
    uint16_t brightness;
    uint8_t state; // 0 new, 1 forming, 2 falling, 5 bouncing
};
static_assert(sizeof(Drop) == 12);

// Lights a star fragment of the given half-size.
void DrawFragment(WS2812FX& fx, float centre, float size, uint32_t colour) {
    // Clamped before truncation: a fragment flung far off the strip must not
    // overflow the integer conversion.
    const float limit = fx.drawLength;
    int from = std::max(0.0f, std::trunc(std::clamp(centre - size, -1.0f, limit)));
    int to = std::min(limit, std::trunc(std::clamp(centre + size, -1.0f, limit)));
    // The range is half-open, so one that truncates to nothing still lights a pixel: centre 10.5
    // with size 0.3 gives 10 and 10, and pixel 10 is drawn.
    if (from == to)
        fx.setPixelColor(from, colour);
    for (int i = from; i < to; i++)
        fx.setPixelColor(i, colour);
}

// Moves a falling spark one step and draws it by its heat.
void StepSpark(WS2812FX& fx, Spark& s) {
    // Motion and cooling come before the visibility test, so a spark off the strip can fall back
    // into view and still cools. The end of a burst depends on that, as it is read from one
    // spark's heat.
    s.position += s.velocity;
    s.velocity += dyingGravity;
    // The guard keeps the unsigned heat from wrapping: 345 drops by 4 per step to 1 and stays
    // there.
    if (s.heat > 3)
        s.heat -= 4;
    if (!(s.position > 0 && s.position < fx.drawLength))
        return;
    const uint32_t sc = fx.segment().palette ? fx.color_wheel(s.colourIndex) : fx.effectiveColours[0];
    uint32_t c = 0;
    if (s.heat > 300) {
        // A new spark has already cooled from 345 to 341 here, so the weight of white starts at 41
        // * 5 = 205 and sinks to 5 at heat 301.
        c = WS2812FX::color_blend(sc, WHITE, (s.heat - 300) * 5);
    } else if (s.heat > 45) {
        // Cooling sparks lose green and blue first, drifting to red.
        c = WS2812FX::color_blend(0, sc, s.heat - 45);
        // Runs from 0 at heat 300 to 7 at heat 46. At heat 140 it is 5, taking 5 from green and 10
        // from blue, each held at 0.
        const int cool = (300 - s.heat) >> 5;
        const int green = std::max(0, int((c >> 8) & 0xFF) - cool);
        const int blue = std::max(0, int(c & 0xFF) - 2 * cool);
        c = (c & 0xFFFF0000) | (green << 8) | blue;
    }
    fx.setPixelColor(int(s.position), c);
}

} // namespace

// Works out one pixel's colour from its private clock alone, without stored state. The low byte of
// the tick count is the place within a twinkle; the high byte numbers the twinkle and, with the
// salt, is scrambled to decide whether it lights and in which hue.
CRGB WS2812FX::twinklefox_one_twinkle(uint32_t ms, uint8_t salt, bool cat) {
    SegmentRuntime& env = runtime();
    uint16_t ticks = ms / env.wordA;
    uint8_t fast = ticks;
    uint16_t slow16 = (ticks >> 8) + salt;
    slow16 += sin8(slow16);
    slow16 = slow16 * 2053 + 1384;
    uint8_t slow = (slow16 & 0xFF) + (slow16 >> 8);

    uint8_t intensity = segment().intensity;
    // The left side is 0 to 7 and the right side 1 to 8. Intensity 128 gives 5, so five of the
    // eight values light up; from 224 on none is held back.
    if (((slow & 0x0E) / 2) >= (intensity >> 5) + 1)
        return CRGB(0, 0, 0);
    uint8_t bright;
    // The cat form starts at full brightness and fades evenly. The other climbs by 3 per tick to
    // 255 at tick 85, then falls about half as fast to 2 at tick 255.
    if (cat)
        bright = 255 - fast;
    else
        bright = fast < 86 ? 3 * fast : 255 - (fast - 86) - (fast - 86) / 2;
    if (bright == 0)
        return CRGB(0, 0, 0);

    uint8_t hue = slow - salt;
    CRGB c = ColorFromPalette(activePalette, hue, bright, false);
    if (fast >= 128) {
        // Twinkles cool toward red as they fade, like an incandescent bulb.
        uint8_t cool = (fast - 128) >> 4;
        c.g = subSat8(c.g, cool);
        c.b = subSat8(c.b, 2 * cool);
    }
    return c;
}

// Draws each pixel with twinklefox_one_twinkle on its own clock and shows the result only where it
// outshines the dimmed background.
uint16_t WS2812FX::twinklefox_base(bool cat) {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    // Milliseconds per tick, used as a divisor by twinklefox_one_twinkle, so it must be set before
    // the loop and never be 0. It runs from 72 at speed 0 to 3 at speed 255, and both halves meet
    // at 22 around speed 100.
    env.wordA = seg.speed > 100 ? 3 + ((255 - seg.speed) >> 3) : 22 + ((100 - seg.speed) >> 1);

    CRGB bg = col_to_crgb(effectiveColours[1]);
    uint8_t light = averageLight(bg);
    // The brighter the background, the smaller the scale it is dimmed by, which leaves twinkles
    // room to stand out.
    uint8_t dim = light > 64 ? 16 : light > 16 ? 64 : 86;
    bg.r = dimVideo8(bg.r, dim);
    bg.g = dimVideo8(bg.g, dim);
    bg.b = dimVideo8(bg.b, dim);
    int bgLight = averageLight(bg);
    bool bgBlack = bg.r == 0 && bg.g == 0 && bg.b == 0;
    uint32_t bgColour = crgb_to_col(bg);

    // The same seed every call gives every pixel a stable clock offset and
    // rate, so twinkles continue smoothly from frame to frame.
    uint16_t r = 11337;
    for (int i = 0; i < drawLength; i++) {
        r = r * 2053 + 1384;
        uint16_t offset = r;
        r = r * 2053 + 1384;
        // Gives 8 to 23, which the shift by 3 below turns into a clock running at 1 to 2.875 times
        // real speed.
        uint8_t mult = ((((r & 0xFF) >> 4) + (r & 0x0F)) & 0x0F) + 8;
        uint32_t clock = ((clockMs * mult) >> 3) + offset;
        uint8_t salt = r >> 8;
        CRGB c = twinklefox_one_twinkle(clock, salt, cat);
        int delta = averageLight(c) - bgLight;
        // A twinkle at least 32 brighter than the background replaces it. Below that the weight is
        // delta * 8, so 10 brighter blends at 80 and the twinkle emerges without a jump.
        if (delta >= 32 || bgBlack)
            setPixelColor(i, crgb_to_col(c));
        else if (delta > 0)
            setPixelColor(i, color_blend(bgColour, crgb_to_col(c), delta * 8));
        else
            setPixelColor(i, bgColour);
    }
    return 23;
}

uint16_t WS2812FX::mode_twinklefox() { return twinklefox_base(false); }

uint16_t WS2812FX::mode_twinklecat() { return twinklefox_base(true); }

// Cycles through three states: 0 picks a place and colour and moves on to 1 within the same call,
// 1 shows two eyes fading into the background, and 2 is a dark pause. counter32 holds the start of
// the current state and callCount its duration.
uint16_t WS2812FX::mode_halloween_eyes() {
    if (drawLength < 5)
        return mode_static();
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    const uint32_t c2 = effectiveColours[1];
    fill(c2);

    // wordB packs the state in its high byte and the eyes' palette index in its low byte, so line
    // them up again when storing either.
    uint8_t state = env.wordB >> 8;
    uint32_t stateTime = env.callCount ? env.callCount : 2000;
    if (state == 0) {
        // The second eye sits 4 pixels after the first, so the start must leave room for it at the
        // end of the strip.
        env.wordA = rand16(drawLength - 5);
        env.wordB = rand8();
        state = 1;
    }
    const uint32_t elapsed = clockMs - env.counter32;
    if (state < 2) {
        // 64 bits: the first call measures from time 0, hours back.
        uint32_t fade = std::min<uint64_t>(255, uint64_t(elapsed) * 255 / stateTime);
        uint32_t eye = color_blend(color_from_palette(env.wordB & 0xFF, false, false, 0, 255), c2, fade);
        setPixelColor(env.wordA, eye);
        setPixelColor(env.wordA + 4, eye);
    }
    if (elapsed > stateTime) {
        state = state >= 2 ? 0 : state + 1;
        if (state < 2) {
            // Sets how long the next eyes take to fade: 100 ms at intensity 255, 2,650 ms at 0.
            stateTime = 100 + (255 - seg.intensity) * 10;
        } else {
            // The pause is this base plus a random part bounded by it, so a base of 1,000 ms gives
            // between one and two seconds.
            uint16_t base = (255 - seg.speed) * 10;
            stateTime = base + rand16(base);
        }
        env.counter32 = clockMs;
        env.callCount = stateTime;
    }
    env.wordB = (env.wordB & 0xFF) + state * 256;
    return 23;
}

uint16_t WS2812FX::mode_static_pattern() {
    const Segment& seg = segment();
    const int litRun = 1 + seg.speed;
    const int darkRun = 1 + seg.intensity;
    bool lit = true;
    int run = 0;
    for (int i = 0; i < drawLength; i++) {
        setPixelColor(i, lit ? paletteAt(uint16_t(i)) : effectiveColours[1]);
        // The run length is compared after counting the pixel just drawn, so speed 0 and intensity
        // 0 alternate single pixels, and 255 gives runs of 256.
        if (++run == (lit ? litRun : darkRun)) {
            lit = !lit;
            run = 0;
        }
    }
    return 23;
}

uint16_t WS2812FX::mode_tri_static_pattern() {
    // Gives runs of 1 to 8 pixels. Intensity 64 gives 3: pixels 0 to 2 take the first colour, 3 to
    // 5 the second, 6 to 8 the third.
    const int run = (segment().intensity >> 5) + 1;
    const uint32_t colours[3] = {effectiveColours[0], effectiveColours[1],
                                 effectiveColours[2] ? effectiveColours[2] : WHITE};
    for (int i = 0; i < drawLength; i++)
        setPixelColor(i, colours[(i / run) % 3]);
    return 23;
}

// Splits the strip into equal zones and lights the part of each where a triangle wave rises above
// the threshold, so a higher threshold means narrower spots.
void WS2812FX::spots_base(uint16_t threshold) {
    const uint32_t c2 = effectiveColours[1];
    fill(c2);
    // For 100 pixels at intensity 255 this is 1 + (255 * 25 >> 8) = 25 zones of 4 pixels. An empty
    // strip still asks for one zone and leaves at the test below, before any division by the zone
    // length.
    const int zones = 1 + ((segment().intensity * (drawLength >> 2)) >> 8);
    if (zones > drawLength)
        return;
    const int zoneLength = drawLength / zones;
    // Half of the pixels left over by the division go before the first zone, which centres the
    // pattern.
    const int offset = (drawLength - zones * zoneLength) >> 1;
    for (int z = 0; z < zones; z++) {
        const int start = offset + z * zoneLength;
        for (int i = 0; i < zoneLength; i++) {
            uint16_t wave = triwave16(i * 65535 / zoneLength);
            // Skipping equal values also protects the division below: a wave above the threshold
            // means the threshold is under 65535.
            if (wave <= threshold)
                continue;
            uint8_t s = (wave - threshold) * 255 / (65535 - threshold);
            int p = start + i;
            setPixelColor(p, color_blend(paletteAt(uint16_t(p)), c2, 255 - s));
        }
    }
}

uint16_t WS2812FX::mode_spots() {
    // Speed 0 gives 65280, where only the very tips of the wave show; speed 255 gives 0, the
    // widest spots.
    spots_base((255 - segment().speed) << 8);
    return 23;
}

uint16_t WS2812FX::mode_spots_fade() {
    // The threshold is three quarters of a triangle wave and tops out at 49150, so the spots
    // shrink and swell without the threshold reaching the wave's peak.
    uint16_t t = triwave16(uint16_t(clockMs * ((segment().speed >> 2) + 8)));
    spots_base((t >> 1) + (t >> 2));
    return 23;
}

uint16_t WS2812FX::mode_glitter() {
    mode_palette();
    // Drawn over the finished palette, at most one sparkle per call. Intensity 0 never sparkles
    // and 128 does so on about half the calls.
    if (segment().intensity > rand8())
        setPixelColor(rand16(drawLength), 0xFFFFFFFF);
    return 23;
}

// Moves each flame's brightness toward a random target by a fixed step and picks a new target and
// step on arrival. The first flame keeps its three values in the runtime words, the others in 3
// data bytes each.
uint16_t WS2812FX::candle(bool multi) {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    if (multi && drawLength > 1 && !reserveData(3 * (drawLength - 1)))
        multi = false;

    const uint8_t range = seg.intensity;
    const uint8_t rnd = range >> 1;
    // The distance to a new target is shifted right by this, so higher speeds take bigger steps.
    const uint8_t shift = seg.speed > 252 ? 1 : seg.speed > 99 ? 2 : seg.speed > 49 ? 3 : 4;
    const int candles = multi ? drawLength : 1;
    const uint32_t c2 = effectiveColours[1];

    for (int i = 0; i < candles; i++) {
        uint8_t brightness, target, step;
        uint8_t* slot = i > 0 ? env.data + 3 * (i - 1) : nullptr;
        if (slot) {
            brightness = slot[0];
            target = slot[1];
            step = slot[2];
        } else {
            brightness = env.wordA;
            target = env.wordB;
            step = env.counter32;
        }

        // A step of 0 marks a flame not yet started. Steps chosen later are at least 1, so a
        // burning flame is never reset here.
        if (step == 0) {
            brightness = 128;
            target = 130 + rand8(4);
            step = 1;
        }
        bool newTarget;
        if (target > brightness) {
            brightness = addSat8(brightness, step);
            newTarget = brightness >= target;
        } else {
            brightness = subSat8(brightness, step);
            newTarget = brightness <= target;
        }
        if (newTarget) {
            // Two draws added together favour middle values, and low sums are drawn again from a
            // quarter of the range up. At intensity 200, t lies between 50 and 198 and the target
            // between 105 and 253; intensity 0 holds the target at 255.
            uint8_t t = rand8(rnd) + rand8(rnd);
            if (t < (rnd >> 1))
                t = (rnd >> 1) + rand8(rnd);
            target = t + 255 - range;
            step = std::max(1, std::abs(target - brightness) >> shift);
        }

        if (slot) {
            slot[0] = brightness;
            slot[1] = target;
            slot[2] = step;
            setPixelColor(i, color_blend(c2, paletteAt(uint16_t(i)), brightness));
        } else {
            env.wordA = brightness;
            env.wordB = target;
            env.counter32 = step;
            // With many candles this still paints the whole strip at the first flame's brightness.
            // That flame must therefore come first, so the later ones can overwrite their own
            // pixels.
            for (int j = 0; j < drawLength; j++)
                setPixelColor(j, color_blend(c2, paletteAt(uint16_t(j)), brightness));
        }
    }
    return 23;
}

uint16_t WS2812FX::mode_candle() { return candle(false); }

// Fills idle star slots at random, then moves, ages and draws the live ones. Movement uses the
// milliseconds since the last call, so it follows real time rather than the frame rate.
uint16_t WS2812FX::mode_starburst() {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    const uint32_t c2 = effectiveColours[1];
    // Kept as the count wraps in 8 bits: 2,044 pixels and more in steps of
    // 2,048 ask for no star at all.
    const uint8_t stars = std::min(15, (1 + (drawLength >> 3)) % 256);
    if (stars == 0) {
        fill(c2);
        return 23;
    }
    if (!reserveData(sizeof(Star) * stars))
        return mode_static();
    Star* star = reinterpret_cast<Star*>(env.data);
    const uint32_t now = nowMs();

    for (int j = 0; j < stars; j++) {
        Star& s = star[j];
        // An idle slot lights with a chance of 1 in 144 per call at speed 0 and 1 in 17 at speed
        // 255.
        if (s.birth != 0 || rand8(144 - (seg.speed >> 1)) != 0)
            continue;
        s.origin = rand16(drawLength - 1);
        float mult = rand8() / 255.0f;
        s.colour = col_to_crgb(color_wheel(rand8()));
        // The product of two random fractions, so slow bursts are more common than ones near the
        // 375 limit.
        s.velocity = 375.0f * rand8() / 255.0f * mult;
        s.birth = now;
        s.last = now;
        // Gives 3 to 5 fragments at intensity 0 and 3 to 12 at 255, which just fills the array.
        int fragments = 3 + rand8(3 + (seg.intensity >> 5));
        for (int k = 0; k < 12; k++)
            s.fragments[k] = k < fragments ? s.origin : -1.0f;
    }

    fill(c2);

    for (int j = 0; j < stars; j++) {
        Star& s = star[j];
        if (s.birth == 0)
            continue;
        float dt = (now - s.last) / 1000.0f;
        for (int k = 0; k < 12; k++) {
            if (s.fragments[k] > 0)
                s.fragments[k] += s.velocity * dt * (k >> 1) / 3.0f;
        }
        s.last = now;
        s.velocity -= 3 * s.velocity * dt;

        uint32_t age = now - s.birth;
        uint32_t c;
        float size;
        // For 250 ms the star turns from white to its colour at half-size 2. Over the next 1,500
        // ms it fades to the background while shrinking to 0, and then its slot is freed.
        if (age < 250) {
            c = color_blend(WHITE, crgb_to_col(s.colour), uint16_t(age / 250.0f * 254.5f));
            size = 2;
        } else if (age > 1750) {
            s.birth = 0;
            c = c2;
            size = 0;
        } else {
            float f = (age - 250) / 1500.0f;
            c = color_blend(crgb_to_col(s.colour), c2, uint16_t(f * 254.5f));
            size = (1 - f) * 2;
        }

        for (int k = 0; k < 12; k++) {
            float p = s.fragments[k];
            if (p <= 0)
                continue;
            DrawFragment(*this, p, size, c);
            // Mirrors the fragment about the origin: one at 30 from an origin of 20 is also drawn
            // at 10.
            DrawFragment(*this, p - 2 * (p - s.origin), size, c);
        }
    }
    return 23;
}

// Runs a launch as a state machine in wordA: 0 sets up the flare, 1 lifts it, 2 creates the
// sparks, 3 lets them fall, and higher values count down a pause. The states are tested in order,
// so one call can pass through several.
uint16_t WS2812FX::mode_exploding_fireworks() {
    Segment& seg = segment();
    SegmentRuntime& env = runtime();
    // At least 2 even on an empty strip, so the test on spark[1] stays inside the block.
    const int sparks = std::min(2 + drawLength / 2, 80);
    if (!reserveData(sizeof(Spark) * sparks))
        return mode_static();
    Spark* spark = reinterpret_cast<Spark*>(env.data);
    Spark& flare = spark[0];

    fill(0);
    // Each launch draws in the direction chosen when the last one ended.
    const uint8_t options = seg.options;
    seg.set(REVERSED, env.counter32 != 0);

    // Scaled by the strip length so a flight takes the same number of calls on any strip: at speed
    // 0 the highest climb takes about 70.
    const float gravity = drawLength * (-0.0004f - seg.speed / 800000.0f);
    if (env.wordA == 0) {
        flare.position = 0;
        // On 100 pixels this gives a peak between 29 and 98. The launch speed below is the one
        // that gravity brings to rest at that height.
        uint16_t peak = ((75 + rand8(180)) * (drawLength - 1)) >> 8;
        flare.velocity = std::sqrt(-2 * gravity * peak);
        flare.heat = 255;
        env.wordA = 1;
    }
    // The flare and the sparks advance one step per call, so the flight is
    // seen over many frames.
    if (env.wordA == 1) {
        // Gravity is negative, so the flare goes on for about 12 steps past its peak before it
        // bursts.
        if (flare.velocity > 12 * gravity) {
            setPixelColor(int(flare.position), flare.heat, flare.heat, flare.heat, 0);
            flare.position = std::clamp(flare.position + flare.velocity, 0.0f, drawLength - 1.0f);
            flare.velocity += gravity;
            flare.heat -= 2;
        } else {
            env.wordA = 2;
        }
    }
    if (env.wordA == 2 || env.wordA == 3) {
        // The higher the burst, the more sparks: a flare at pixel 40 makes 39. The flare stays put
        // during state 3, so each call gets the same count.
        const int n = std::clamp(int(flare.position), 0, sparks);
        if (env.wordA == 2) {
            for (int i = 1; i < n; i++) {
                spark[i].position = flare.position;
                spark[i].velocity =
                    (rand16(20000) / 10000.0f - 0.9f) * (flare.position / drawLength) * (-gravity * 50);
                spark[i].heat = 345;
                spark[i].colourIndex = rand8();
            }
            // Sparks fall at half the flare's gravity, and the pull weakens by 1% after each step
            // of the group.
            dyingGravity = gravity / 2;
            env.wordA = 3;
        }
        // Sparks start at the same heat and cool alike, so the first one speaks for the group; the
        // burst lasts 86 steps.
        if (spark[1].heat > 4) {
            for (int i = 1; i < n; i++)
                StepSpark(*this, spark[i]);
            dyingGravity *= 0.99f;
        } else {
            env.wordA = 6 + rand8(10);
        }
    }
    if (env.wordA > 3) {
        env.wordA--;
        if (env.wordA < 4) {
            env.wordA = 0;
            env.counter32 = seg.intensity > rand8();
        }
    }

    // The direction was set only for this frame's drawing. Restoring the options keeps the
    // segment's own setting, so don't return between the two.
    seg.options = options;
    return 23;
}

uint16_t WS2812FX::mode_bouncing_balls() {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    constexpr int maxBalls = 16;
    if (!reserveData(sizeof(Ball) * maxBalls))
        return mode_static();
    Ball* ball = reinterpret_cast<Ball*>(env.data);
    // One ball at intensity 0 and 16 at 255, matching the records reserved.
    const int n = int(seg.intensity * 15.2f / 255 + 1);
    const uint32_t now = nowMs();
    if (env.callCount == 0) {
        for (int k = 0; k < maxBalls; k++)
            ball[k].lastBounce = now;
    }
    const uint32_t c3 = effectiveColours[2];
    fill(c3 ? 0 : effectiveColours[1]);

    // Divides the elapsed time by 1 to 8, so speed 0 plays the bounces at an eighth of real speed.
    const uint32_t slowdown = ((255 - seg.speed) >> 5) + 1;
    for (int k = 0; k < n; k++) {
        Ball& b = ball[k];
        const float t = ((now - b.lastBounce) / slowdown) / 1000.0f;
        b.height = -4.905f * t * t + b.impactVelocity * t;
        if (b.height < 0) {
            b.height = 0;
            // Later balls lose more at each bounce so they drift apart.
            b.impactVelocity *= 0.90f - float(k) / (n * n);
            b.lastBounce = now;
            // The speed that reaches height 1 again: sqrt(2 x 9.81).
            if (b.impactVelocity < 0.015f)
                b.impactVelocity = 4.429447f;
        }
        uint32_t colour;
        // With a palette the balls are spread around the wheel, 4 of them at 0, 32, 64 and 96.
        // Without one they cycle the three colours, or share the first when the third is black.
        if (seg.palette)
            colour = color_wheel((256 / std::max(n, 8)) * k);
        else if (c3)
            colour = effectiveColours[k % 3];
        else
            colour = effectiveColours[0];
        setPixelColor(std::lround(b.height * (drawLength - 1)), colour);
    }
    return 23;
}

uint16_t WS2812FX::sinelon_base(bool dual, bool rainbow) {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    const int last = drawLength - 1;
    fade_out(seg.intensity);
    const uint16_t pos = beatSine16(seg.speed / 10, 0, last);
    // Starts the trail at the dot itself; otherwise the first frame would draw a line from
    // wherever wordA pointed.
    if (env.callCount == 0)
        env.wordA = pos;

    uint32_t c1 = color_from_palette(pos, true, false, 0, 255);
    if (rainbow)
        c1 = color_wheel((pos & 7) * 32);
    uint32_t c2 = c1;
    if (!rainbow && effectiveColours[2])
        c2 = effectiveColours[2];

    setPixelColor(pos, c1);
    if (dual)
        setPixelColor(last - pos, c2);
    // A fast dot jumps several pixels a frame; the gap it leaves is filled
    // so it draws a continuous trail.
    if (env.wordA != pos) {
        const int step = env.wordA < pos ? 1 : -1;
        // Goes from the old position up to, not including, the new one, which is already drawn:
        // from 10 to 14 it fills 10 to 13.
        for (int i = env.wordA; i != pos; i += step) {
            setPixelColor(i, c1);
            if (dual)
                setPixelColor(last - i, c2);
        }
        env.wordA = pos;
    }
    return 23;
}

uint16_t WS2812FX::mode_sinelon() { return sinelon_base(false, false); }

uint16_t WS2812FX::mode_sinelon_dual() { return sinelon_base(true, false); }

// Passes the dual flag as well, so a mirrored dot runs along in the same wheel colour.
uint16_t WS2812FX::mode_sinelon_rainbow() { return sinelon_base(true, true); }

uint16_t WS2812FX::mode_popcorn() {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    constexpr int maxKernels = 24;
    if (!reserveData(sizeof(Kernel) * maxKernels))
        return mode_static();
    Kernel* kernel = reinterpret_cast<Kernel*>(env.data);
    const float gravity = drawLength * (-0.0001f - seg.speed / 200000.0f);
    const uint32_t c3 = effectiveColours[2];
    fill(c3 ? 0 : effectiveColours[1]);

    // Lowering the intensity leaves the records above n untouched, so kernels there freeze unseen
    // and resume when it rises.
    const int n = std::max(1, seg.intensity * maxKernels / 255);
    for (int k = 0; k < n; k++) {
        Kernel& kn = kernel[k];
        // A kernel that falls below 0 becomes idle by that alone; each later call then relaunches
        // it with a chance of 2 in 256.
        if (kn.position >= 0) {
            kn.position += kn.velocity;
            kn.velocity += gravity;
            uint32_t colour = color_wheel(kn.colourIndex);
            // Without a palette, indices 0 to 2 name the segment's colours. A kernel still in
            // flight when the palette is switched off may hold a larger index and keeps its wheel
            // colour.
            if (seg.palette == 0 && kn.colourIndex < 3)
                colour = effectiveColours[kn.colourIndex];
            if (kn.position < drawLength)
                setPixelColor(int(kn.position), colour);
        } else if (rand8() < 2) {
            kn.position = 0.01f;
            uint16_t peak = ((128 + rand8(128)) * (drawLength - 1)) >> 8;
            kn.velocity = std::sqrt(-2 * gravity * peak);
            if (seg.palette) {
                kn.colourIndex = rand8();
            } else {
                uint8_t x = rand8(3);
                // Falls back to the first colour when the drawn one is black, since that kernel
                // would not show.
                kn.colourIndex = (c3 == 0 || effectiveColours[x] == 0) ? 0 : x;
            }
        }
    }
    return 23;
}

// Takes each drop from swelling at the far end, through its fall to pixel 0 and one small rebound,
// back to a new drop.
uint16_t WS2812FX::mode_drip() {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    constexpr int maxDrops = 4;
    if (!reserveData(sizeof(Drop) * maxDrops))
        return mode_static();
    Drop* drop = reinterpret_cast<Drop*>(env.data);
    const uint32_t c1 = effectiveColours[0];
    fill(effectiveColours[1]);

    const int n = 1 + (seg.intensity >> 6);
    const float gravity = drawLength * (-0.001f - seg.speed / 50000.0f);
    const int last = drawLength - 1;
    for (int j = 0; j < n; j++) {
        Drop& d = drop[j];
        if (d.state == 0) {
            d.position = last;
            d.velocity = 0;
            d.brightness = 12;
            d.state = 1;
        }
        // Keeps a dim source glowing at the far end. It is painted first so a forming drop can
        // cover it.
        setPixelColor(last, color_blend(0, c1, 12));

        if (d.state == 1) {
            d.brightness = std::min<uint16_t>(d.brightness, 255);
            setPixelColor(int(d.position), color_blend(0, c1, d.brightness));
            d.brightness += seg.speed / 51 + 1;
            // The brighter the drop, the likelier it lets go: at brightness 100 the chance is 10
            // in 256 per call, at 250 it is 25.
            if (rand8() < d.brightness / 10) {
                d.state = 2;
                d.brightness = 255;
            }
        } else if (d.position > 0) {
            // Stopping at exactly 0 makes the test above fail on the next call, which starts the
            // rebound or ends the drop.
            d.position = std::max(0.0f, d.position + d.velocity);
            d.velocity += gravity;
            // The tail behind a falling drop shortens once it has splashed.
            for (int k = 1; k < 7 - d.state; k++)
                setPixelColor(int(d.position) + k, color_blend(0, c1, d.brightness / k));
            if (d.state > 2)
                setPixelColor(0, color_blend(c1, 0, d.brightness));
        } else if (d.state > 2) {
            d.state = 0;
            d.brightness = 12;
        } else {
            // A quarter of the landing speed, turned upward, lifts the drop to about a sixteenth
            // of the height it fell from.
            d.velocity = -d.velocity / 4;
            d.position += d.velocity;
            d.brightness = 24;
            d.state = 5;
        }
    }
    return 23;
}

uint16_t WS2812FX::mode_plasma() {
    const Segment& seg = segment();
    // Both phases swing through ±64 and wrap in 8 bits like the waves they shift.
    const uint8_t phase1 = beatSine8(6, -64, 64);
    const uint8_t phase2 = beatSine8(7, -64, 64);
    const int speedStep = seg.speed >> 5;
    // The floor swings between 0 and this limit and is taken off the brightness, so low intensity
    // darkens the waves deeply while 255 barely dims them. The | 1 keeps the limit above 0.
    const uint8_t floor = beatSine8(6, 0, (255 - seg.intensity) | 1);
    for (int i = 0; i < drawLength; i++) {
        uint8_t x = cubicWave8(uint8_t(i * (1 + 3 * speedStep) + phase1)) / 2 +
                    sin8(uint8_t(i * (1 + 2 * speedStep) + phase2 + 64)) / 2;
        uint8_t b = subSat8(x, floor);
        setPixelColor(i, crgb_to_col(ColorFromPalette(activePalette, x, b, true)));
    }
    return 23;
}

// counter32 holds the bar length now shown. It is drawn first and then moved toward the wanted
// length, so the bar slides to a new value instead of jumping.
uint16_t WS2812FX::mode_percent() {
    const Segment& seg = segment();
    SegmentRuntime& env = runtime();
    const uint8_t percent = std::min<uint8_t>(200, seg.intensity);
    // Above 100 the bar empties from the start: 150 leaves the far half lit.
    const uint32_t active = percent < 100 ? uint32_t(drawLength * percent / 100.0)
                                          : uint32_t(drawLength * (200 - percent) / 100.0);
    // Pixels the bar moves per call: 100 pixels at speed 128 give 1 + (12800 >> 11) = 7.
    const uint8_t size = seg.speed == 255 ? 255 : uint8_t(1 + ((seg.speed * drawLength) >> 11));
    const uint32_t c2 = effectiveColours[1];

    for (int i = 0; i < drawLength; i++) {
        bool palette = percent < 100 ? i < int(env.counter32) : i >= drawLength - int(env.counter32);
        setPixelColor(i, palette ? paletteAt(uint16_t(i)) : c2);
    }
    // Both directions stop at the target, which prevents swinging around it, and the shrinking
    // side compares before subtracting so the unsigned length can't wrap below 0.
    if (env.counter32 < active)
        env.counter32 = std::min(active, env.counter32 + size);
    else if (env.counter32 > active)
        env.counter32 = env.counter32 > active + size ? env.counter32 - size : active;
    return 23;
}

uint16_t WS2812FX::mode_ripple_rainbow() { return ripple_base(true); }
