#pragma once
// The palettes of Pacifica's wave layers: deep blues rising to green-white
// crests (the first two layers) and a brighter blue (the last two).

#include "overlays/wled/ColorLayer.h"

constexpr CRGBPalette16 PACIFICA_PALETTE_1(0x000507, 0x000409, 0x00030B, 0x00030D, 0x000210, 0x000212, 0x000114,
                                           0x000117, 0x000019, 0x00001C, 0x000026, 0x000031, 0x00003B, 0x000046,
                                           0x14554B, 0x28AA50);
constexpr CRGBPalette16 PACIFICA_PALETTE_2(0x000507, 0x000409, 0x00030B, 0x00030D, 0x000210, 0x000212, 0x000114,
                                           0x000117, 0x000019, 0x00001C, 0x000026, 0x000031, 0x00003B, 0x000046,
                                           0x0C5F52, 0x19BE5F);
constexpr CRGBPalette16 PACIFICA_PALETTE_3(0x000208, 0x00030E, 0x000514, 0x00061A, 0x000820, 0x000927, 0x000B2D,
                                           0x000C33, 0x000E39, 0x001040, 0x001450, 0x001860, 0x001C70, 0x002080,
                                           0x1040BF, 0x2060FF);
