// Tests of the pin registry's lookups when no board knows the pin.

#include "util/GPIOUtils.h"

#include <gtest/gtest.h>

namespace {

TEST(GPIOUtilsTest, UnknownPinsAreTheNullPinWhoseOperationsDoNothing) {
    PinCapabilities::InitGPIO("NRPD", nullptr);
    const PinCapabilities& pin = PinCapabilities::getPinByName("P9-12");
    EXPECT_EQ(pin.ptr(), nullptr);
    EXPECT_EQ(pin.name, "-none-");
    EXPECT_EQ(pin.configPin("gpio", true), 0);
    pin.setValue(true);
    EXPECT_FALSE(pin.getValue());
}

}
