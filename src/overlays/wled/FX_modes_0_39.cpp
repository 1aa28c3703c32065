// Effect modes 0 to 39 and their shared drawing routines.

#include "overlays/wled/FX.h"

// Fills the segment with colour 1; while a colour fades it is redrawn at the
// frame rate, afterwards rarely.
uint16_t WS2812FX::mode_static() {
    fill(effectiveColours[0]);
    return segment().has(TRANSITIONAL) ? 23 : 500;
}

uint16_t WS2812FX::mode_blink() { return mode_static(); }
uint16_t WS2812FX::mode_breath() { return mode_static(); }
uint16_t WS2812FX::mode_color_wipe() { return mode_static(); }
uint16_t WS2812FX::mode_color_wipe_random() { return mode_static(); }
uint16_t WS2812FX::mode_random_color() { return mode_static(); }
uint16_t WS2812FX::mode_color_sweep() { return mode_static(); }
uint16_t WS2812FX::mode_dynamic() { return mode_static(); }
uint16_t WS2812FX::mode_rainbow() { return mode_static(); }
uint16_t WS2812FX::mode_rainbow_cycle() { return mode_static(); }
uint16_t WS2812FX::mode_scan() { return mode_static(); }
uint16_t WS2812FX::mode_dual_scan() { return mode_static(); }
uint16_t WS2812FX::mode_fade() { return mode_static(); }
uint16_t WS2812FX::mode_theater_chase() { return mode_static(); }
uint16_t WS2812FX::mode_theater_chase_rainbow() { return mode_static(); }
uint16_t WS2812FX::mode_running_lights() { return mode_static(); }
uint16_t WS2812FX::mode_saw() { return mode_static(); }
uint16_t WS2812FX::mode_twinkle() { return mode_static(); }
uint16_t WS2812FX::mode_dissolve() { return mode_static(); }
uint16_t WS2812FX::mode_dissolve_random() { return mode_static(); }
uint16_t WS2812FX::mode_sparkle() { return mode_static(); }
uint16_t WS2812FX::mode_flash_sparkle() { return mode_static(); }
uint16_t WS2812FX::mode_hyper_sparkle() { return mode_static(); }
uint16_t WS2812FX::mode_strobe() { return mode_static(); }
uint16_t WS2812FX::mode_strobe_rainbow() { return mode_static(); }
uint16_t WS2812FX::mode_multi_strobe() { return mode_static(); }
uint16_t WS2812FX::mode_blink_rainbow() { return mode_static(); }
uint16_t WS2812FX::mode_android() { return mode_static(); }
uint16_t WS2812FX::mode_chase_color() { return mode_static(); }
uint16_t WS2812FX::mode_chase_random() { return mode_static(); }
uint16_t WS2812FX::mode_chase_rainbow() { return mode_static(); }
uint16_t WS2812FX::mode_chase_flash() { return mode_static(); }
uint16_t WS2812FX::mode_chase_flash_random() { return mode_static(); }
uint16_t WS2812FX::mode_chase_rainbow_white() { return mode_static(); }
uint16_t WS2812FX::mode_colorful() { return mode_static(); }
uint16_t WS2812FX::mode_traffic_light() { return mode_static(); }
uint16_t WS2812FX::mode_color_sweep_random() { return mode_static(); }
uint16_t WS2812FX::mode_running_color() { return mode_static(); }
uint16_t WS2812FX::mode_aurora() { return mode_static(); }
uint16_t WS2812FX::mode_running_random() { return mode_static(); }
