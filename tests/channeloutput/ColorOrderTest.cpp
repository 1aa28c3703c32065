/*
 * Checks the conversion between colour order texts and NRPColorOrder in both directions: exact,
 * case-sensitive texts give their order, the other texts tried fall back to RGB, and numbers
 * outside the enum read as UNKNOWN.
 */
#include <gtest/gtest.h>

#include "channeloutput/ColorOrder.h"

TEST(ColorOrderTest, TextsMatchExactlyAndAnythingElseIsRGB) {
    const struct {
        const char* text;
        NRPColorOrder order;
    } cases[] = {
        { "RGB", kColorOrderRGB }, { "RBG", kColorOrderRBG }, { "GRB", kColorOrderGRB }, { "GBR", kColorOrderGBR },
        { "BRG", kColorOrderBRG }, { "BGR", kColorOrderBGR }, { "W", kColorOrderW },     { "grb", kColorOrderRGB },
        { "", kColorOrderRGB },    { "GRBW", kColorOrderRGB }, { "w", kColorOrderRGB },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ColorOrderFromString(c.text), c.order) << '"' << c.text << '"';
}

TEST(ColorOrderTest, EveryOrderReadsBackFromItsTextAndOthersAreUnknown) {
    // Relies on the enumerators being consecutive. An order other than RGB whose text were not
    // recognised would come back as RGB and fail here.
    for (int order = kColorOrderRGB; order <= kColorOrderW; ++order) {
        auto value = static_cast<NRPColorOrder>(order);
        EXPECT_EQ(ColorOrderFromString(ColorOrderToString(value)), value);
    }
    EXPECT_EQ(ColorOrderToString(static_cast<NRPColorOrder>(7)), "UNKNOWN");
    EXPECT_EQ(ColorOrderToString(static_cast<NRPColorOrder>(-1)), "UNKNOWN");
}
