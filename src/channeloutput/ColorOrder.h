#pragma once
// The colour order of pixels and panels: which channel of a node goes out
// first, second and third.

#include <string>

enum NRPColorOrder {
    kColorOrderRGB = 0,
    kColorOrderRBG = 1,
    kColorOrderGRB = 2,
    kColorOrderGBR = 3,
    kColorOrderBRG = 4,
    kColorOrderBGR = 5,
    // One channel a pixel.
    kColorOrderW = 6,
};

// "RGB" … "BGR" and "W", matched exactly; anything else is RGB.
NRPColorOrder ColorOrderFromString(const std::string& text);
// The order's text, "UNKNOWN" for a value outside the table.
std::string ColorOrderToString(NRPColorOrder order);
