// Tests of the pin registry's lookups: the installed board provider answers
// every name, and without one every name is the null pin.

#include "util/GPIOUtils.h"

#include <gtest/gtest.h>

namespace {

// A board with one output pin; setValue is seen through getValue.
class OnePinPin : public PinCapabilities {
public:
    OnePinPin() : PinCapabilities("P8-07", 66) {}
    int configPin(const std::string&, bool) const override { return 0; }
    bool getValue() const override { return value; }
    void setValue(bool on) const override { value = on; }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }

private:
    mutable bool value = false;
};

class OnePinProvider : public PinCapabilitiesProvider {
public:
    explicit OnePinProvider(bool& initCalled) : initialised(initCalled) {}
    void Init() override { initialised = true; }
    const PinCapabilities& getPinByName(const std::string& name) override {
        return name == pin.name ? static_cast<const PinCapabilities&>(pin) : nullPin;
    }

    OnePinPin pin;
    const NoPinCapabilities nullPin{ "board-none" };

private:
    bool& initialised;
};

TEST(GPIOUtilsTest, TheInstalledProviderAnswersEveryLookupAndNoProviderMeansTheNullPin) {
    bool initialised = false;
    auto* provider = new OnePinProvider(initialised);
    PinCapabilities::InitGPIO("NRPD", provider);
    EXPECT_TRUE(initialised);

    const PinCapabilities& known = PinCapabilities::getPinByName("P8-07");
    EXPECT_EQ(known.ptr(), &provider->pin);
    known.setValue(true);
    EXPECT_TRUE(PinCapabilities::getPinByName("P8-07").getValue());
    // Names are matched whole and case-sensitively; a miss is the provider's own null pin.
    for (const char* name : { "p8-07", "P8-0", "" }) {
        SCOPED_TRACE(name);
        const PinCapabilities& missing = PinCapabilities::getPinByName(name);
        EXPECT_EQ(&missing, &provider->nullPin);
        EXPECT_EQ(missing.ptr(), nullptr);
    }

    // A later set-up without a provider replaces the board's table.
    PinCapabilities::InitGPIO("NRPD", nullptr);
    const PinCapabilities& none = PinCapabilities::getPinByName("P8-07");
    EXPECT_EQ(&none, &NULL_PIN_INSTANCE);
    EXPECT_EQ(none.ptr(), nullptr);
    EXPECT_EQ(none.name, "-none-");
    EXPECT_EQ(none.configPin("gpio", true), 0);
    none.setValue(true);
    EXPECT_FALSE(none.getValue());
}

}
