#pragma once
// The output tester: the outputs that can show test images of their own
// draw them, stepped by a cycle count; channels of a channel set, when one is
// given, are written over them as the base does.

#include <set>
#include <string>

#include "channeltester/TestPatternBase.h"

class OutputTester : public TestPatternBase {
public:
    OutputTester();
    ~OutputTester() override;

    // Reads "type" and "outputs" (one output type; empty or "--ALL--" for
    // every output), then the base keys.
    bool Init(const Json::Value& config) override;
    bool OverlayTestData(unsigned char* channelData) override;

protected:
    void CycleData() override;
    void DumpConfig() override;

private:
    int m_testType = 1;
    int m_cycleCount = 0;
    // Empty: every output that supports testing.
    std::set<std::string> m_outputTypes;
};
