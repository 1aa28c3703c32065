#pragma once
// The fill: every channel triple shows one colour, without steps.

#include <cstdint>

#include "channeltester/TestPatternBase.h"

class TestPatternRGBFill : public TestPatternBase {
public:
    TestPatternRGBFill();
    ~TestPatternRGBFill() override;

    // Reads "color1", "color2" and "color3" (their low 8 bits), then the base keys.
    bool Init(const Json::Value& config) override;

protected:
    bool SetupTest() override;
    void DumpConfig() override;

private:
    uint8_t m_color1 = 0;
    uint8_t m_color2 = 0;
    uint8_t m_color3 = 0;
};
