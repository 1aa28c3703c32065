// Effect modes 40 to 79 and their shared drawing routines.

#include "overlays/wled/FX.h"

uint16_t WS2812FX::mode_larson_scanner() { return mode_static(); }
uint16_t WS2812FX::mode_comet() { return mode_static(); }
uint16_t WS2812FX::mode_fireworks() { return mode_static(); }
uint16_t WS2812FX::mode_rain() { return mode_static(); }
uint16_t WS2812FX::mode_merry_christmas() { return mode_static(); }
uint16_t WS2812FX::mode_fire_flicker() { return mode_static(); }
uint16_t WS2812FX::mode_gradient() { return mode_static(); }
uint16_t WS2812FX::mode_loading() { return mode_static(); }
uint16_t WS2812FX::mode_police() { return mode_static(); }
uint16_t WS2812FX::mode_police_all() { return mode_static(); }
uint16_t WS2812FX::mode_two_dots() { return mode_static(); }
uint16_t WS2812FX::mode_two_areas() { return mode_static(); }
uint16_t WS2812FX::mode_circus_combustus() { return mode_static(); }
uint16_t WS2812FX::mode_halloween() { return mode_static(); }
uint16_t WS2812FX::mode_tricolor_chase() { return mode_static(); }
uint16_t WS2812FX::mode_tricolor_wipe() { return mode_static(); }
uint16_t WS2812FX::mode_tricolor_fade() { return mode_static(); }
uint16_t WS2812FX::mode_lightning() { return mode_static(); }
uint16_t WS2812FX::mode_icu() { return mode_static(); }
uint16_t WS2812FX::mode_multi_comet() { return mode_static(); }
uint16_t WS2812FX::mode_dual_larson_scanner() { return mode_static(); }
uint16_t WS2812FX::mode_random_chase() { return mode_static(); }
uint16_t WS2812FX::mode_oscillate() { return mode_static(); }
uint16_t WS2812FX::mode_pride_2015() { return mode_static(); }
uint16_t WS2812FX::mode_juggle() { return mode_static(); }
uint16_t WS2812FX::mode_palette() { return mode_static(); }
uint16_t WS2812FX::mode_fire_2012() { return mode_static(); }
uint16_t WS2812FX::mode_colorwaves() { return mode_static(); }
uint16_t WS2812FX::mode_bpm() { return mode_static(); }
uint16_t WS2812FX::mode_fillnoise8() { return mode_static(); }
uint16_t WS2812FX::mode_noise16_1() { return mode_static(); }
uint16_t WS2812FX::mode_noise16_2() { return mode_static(); }
uint16_t WS2812FX::mode_noise16_3() { return mode_static(); }
uint16_t WS2812FX::mode_noise16_4() { return mode_static(); }
uint16_t WS2812FX::mode_colortwinkle() { return mode_static(); }
uint16_t WS2812FX::mode_lake() { return mode_static(); }
uint16_t WS2812FX::mode_meteor() { return mode_static(); }
uint16_t WS2812FX::mode_meteor_smooth() { return mode_static(); }
uint16_t WS2812FX::mode_railway() { return mode_static(); }
uint16_t WS2812FX::mode_ripple() { return mode_static(); }
