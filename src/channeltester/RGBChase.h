#pragma once
// The colour chase: the colour list repeated along the channels, moving one
// triple towards higher channels at each step while the next colour, in
// reverse list order, enters at the first triple.

#include "channeltester/TestPatternColors.h"

class TestPatternRGBChase : public TestPatternColors {
public:
    TestPatternRGBChase();
    ~TestPatternRGBChase() override;

protected:
    bool SetupTest() override;
    void CycleData() override;
};
