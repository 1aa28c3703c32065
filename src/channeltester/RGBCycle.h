#pragma once
// The colour cycle: every channel triple shows the same colour of the list,
// and each step moves all of them on to the next colour.

#include "channeltester/TestPatternColors.h"

class TestPatternRGBCycle : public TestPatternColors {
public:
    TestPatternRGBCycle();
    ~TestPatternRGBCycle() override;

protected:
    bool SetupTest() override;
    void CycleData() override;
};
