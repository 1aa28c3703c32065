#pragma once
// Shows an LED-panel wall in an X11 window: each panel's own picture at its
// place on the wall, through a gamma curve, for trying out a panel layout
// without the panels.

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/PanelCardLayout.h"
#include "channeloutput/ThreadedChannelOutput.h"
#include "channeloutput/X11Window.h"

class X11PanelMatrixOutput : public ThreadedChannelOutput {
public:
    // The gamma exponent when none or one outside 0.01 to 50 is given.
    static constexpr float DEFAULT_GAMMA = 2.2f;

    X11PanelMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    ~X11PanelMatrixOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    // Sub-matrices take channels from anywhere in the buffer, which the
    // sender thread's copy of the output's range does not hold.
    void PrepData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

    const X11Window& window() const { return m_window; }
    const PanelCardLayout& layout() const { return m_layout; }

private:
    PanelCardLayout m_layout;
    int m_scale = 10;
    std::string m_title = "X11PanelMatrix";
    // One native panel row after the gamma curve.
    std::vector<uint8_t> m_row;
    X11Window m_window;
};
