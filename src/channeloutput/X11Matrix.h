#pragma once
// Shows the output's channels in an X11 window as a plain picture: width ×
// height RGB triples, row by row from the top, each pixel a square of
// scale × scale window pixels.

#include <string>

#include "channeloutput/ThreadedChannelOutput.h"
#include "channeloutput/X11Window.h"

class X11MatrixOutput : public ThreadedChannelOutput {
public:
    X11MatrixOutput(unsigned int startChannel, unsigned int channelCount);
    ~X11MatrixOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

    const X11Window& window() const { return m_window; }

private:
    int m_width = 0;
    int m_height = 0;
    int m_scale = 10;
    std::string m_title = "X11Matrix";
    X11Window m_window;
};
