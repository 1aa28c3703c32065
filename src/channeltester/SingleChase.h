#pragma once
// The single-channel chase: one channel in every `chaseSize` holds the
// chase value, and each step moves them all one channel up.

#include <cstdint>

#include "channeltester/TestPatternBase.h"

class TestPatternSingleChase : public TestPatternBase {
public:
    TestPatternSingleChase();
    ~TestPatternSingleChase() override;

    // Reads "chaseSize" and "chaseValue" (its low 8 bits), then the base keys.
    bool Init(const Json::Value& config) override;

protected:
    bool SetupTest() override;
    void CycleData() override;
    void DumpConfig() override;

private:
    int m_chaseSize = 0;
    uint8_t m_chaseValue = 0;
};
