#pragma once
// The MQTT output: one light of the channel data (a single channel, RGB or
// RGBW) published through the daemon's MQTT client whenever its values
// change, as a payload filled in from a template, so that smart-home lamps
// follow the show.

#include <array>
#include <cstdint>
#include <string>

#include "channeloutput/ThreadedChannelOutput.h"

class MQTTOutput : public ThreadedChannelOutput {
public:
    MQTTOutput(unsigned int startChannel, unsigned int channelCount);
    ~MQTTOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

    // Fills the template's keywords (see the table in the source) with the
    // light's values.
    static void ReplaceValues(std::string& payload, uint8_t r, uint8_t g, uint8_t b, uint8_t w);
    // r, g, b in 0 ... 1; hue in degrees, the rest in 0 ... 1.
    static void RGBtoHSIV(float r, float g, float b, float& h, float& si, float& sv, float& i, float& v);

private:
    std::string m_topic;
    std::string m_payload = "%R%,%G%,%B%";
    int m_channelType = 3;
    // Red, green, blue, white as last published.
    std::array<uint8_t, 4> m_lastValues{};
};
