// Effect modes 100 to 117 and their shared drawing routines.

#include "overlays/wled/FX.h"

uint16_t WS2812FX::mode_heartbeat() { return mode_static(); }
uint16_t WS2812FX::mode_pacifica() { return mode_static(); }
uint16_t WS2812FX::mode_candle_multi() { return mode_static(); }
uint16_t WS2812FX::mode_solid_glitter() { return mode_static(); }
uint16_t WS2812FX::mode_sunrise() { return mode_static(); }
uint16_t WS2812FX::mode_phased() { return mode_static(); }
uint16_t WS2812FX::mode_twinkleup() { return mode_static(); }
uint16_t WS2812FX::mode_noisepal() { return mode_static(); }
uint16_t WS2812FX::mode_sinewave() { return mode_static(); }
uint16_t WS2812FX::mode_phased_noise() { return mode_static(); }
uint16_t WS2812FX::mode_flow() { return mode_static(); }
uint16_t WS2812FX::mode_chunchun() { return mode_static(); }
uint16_t WS2812FX::mode_dancing_shadows() { return mode_static(); }
uint16_t WS2812FX::mode_washing_machine() { return mode_static(); }
uint16_t WS2812FX::mode_candy_cane() { return mode_static(); }
uint16_t WS2812FX::mode_blends() { return mode_static(); }
uint16_t WS2812FX::mode_tv_simulator() { return mode_static(); }
uint16_t WS2812FX::mode_dynamic_smooth() { return mode_static(); }
