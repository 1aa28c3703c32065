/*
 * Converts colour orders to text and back through one table indexed by enumerator value.
 */
#include "channeloutput/ColorOrder.h"

#include <array>

// An entry's position is its enumerator's value ("GRB" at 2 is kColorOrderGRB), so both must
// change together.
static constexpr std::array<const char*, 7> ORDER_TEXTS = { "RGB", "RBG", "GRB", "GBR", "BRG", "BGR", "W" };

NRPColorOrder ColorOrderFromString(const std::string& text) {
    for (size_t order = 0; order < ORDER_TEXTS.size(); ++order) {
        if (text == ORDER_TEXTS[order])
            return static_cast<NRPColorOrder>(order);
    }
    return kColorOrderRGB;
}

std::string ColorOrderToString(NRPColorOrder order) {
    int index = static_cast<int>(order);
    if (index < 0 || index >= static_cast<int>(ORDER_TEXTS.size()))
        return "UNKNOWN";
    return ORDER_TEXTS[index];
}
