// The WLED engine core: the pixel path into the overlay buffer, timing of
// mode calls, colours, palettes, transitions and segment data.

#include <gtest/gtest.h>

#include "overlays/WLEDFixture.h"

namespace {

using wledtest::WLEDFixture;

class WLEDEngineTest : public WLEDFixture {};

TEST_F(WLEDEngineTest, SolidDrawsColourOneGammaCorrectedOnceItsTransitionIsOver) {
    makeStrip(10);
    configure(0, 128, 128, 0, 0x808080);
    finishTransitions();
    service(2, 600);
    for (uint32_t p : pixels())
        EXPECT_EQ(p, 0x252525u);
}

} // namespace
