#pragma once
// What the colour cycle and the colour chase share: a list of colours given
// as hexadecimal text, read into RGB triples, and a position in that list.

#include <cstdint>
#include <string>
#include <vector>

#include "channeltester/TestPatternBase.h"

class TestPatternColors : public TestPatternBase {
public:
    // Reads "colorPattern", then the base keys.
    bool Init(const Json::Value& config) override;

protected:
    explicit TestPatternColors(const std::string& name);

    // Reads `m_colorPattern` into `m_colors`; false, with a log line, when it
    // holds no colour or a character that is not a hexadecimal digit.
    bool ParseColors();
    // The colour whose red byte is at `offset` in `m_colors`.
    const uint8_t* ColorAt(int offset) const { return m_colors.data() + offset; }
    void DumpConfig() override;

    std::string m_colorPattern;
    // Whole RGB triples.
    std::vector<uint8_t> m_colors;
    int m_colorCount = 0;
    int m_patternOffset = 0;
};
