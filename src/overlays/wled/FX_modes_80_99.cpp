// Effect modes 80 to 99 and their shared drawing routines.

#include "overlays/wled/FX.h"

uint16_t WS2812FX::mode_twinklefox() { return mode_static(); }
uint16_t WS2812FX::mode_twinklecat() { return mode_static(); }
uint16_t WS2812FX::mode_halloween_eyes() { return mode_static(); }
uint16_t WS2812FX::mode_static_pattern() { return mode_static(); }
uint16_t WS2812FX::mode_tri_static_pattern() { return mode_static(); }
uint16_t WS2812FX::mode_spots() { return mode_static(); }
uint16_t WS2812FX::mode_spots_fade() { return mode_static(); }
uint16_t WS2812FX::mode_glitter() { return mode_static(); }
uint16_t WS2812FX::mode_candle() { return mode_static(); }
uint16_t WS2812FX::mode_starburst() { return mode_static(); }
uint16_t WS2812FX::mode_exploding_fireworks() { return mode_static(); }
uint16_t WS2812FX::mode_bouncing_balls() { return mode_static(); }
uint16_t WS2812FX::mode_sinelon() { return mode_static(); }
uint16_t WS2812FX::mode_sinelon_dual() { return mode_static(); }
uint16_t WS2812FX::mode_sinelon_rainbow() { return mode_static(); }
uint16_t WS2812FX::mode_popcorn() { return mode_static(); }
uint16_t WS2812FX::mode_drip() { return mode_static(); }
uint16_t WS2812FX::mode_plasma() { return mode_static(); }
uint16_t WS2812FX::mode_percent() { return mode_static(); }
uint16_t WS2812FX::mode_ripple_rainbow() { return mode_static(); }
