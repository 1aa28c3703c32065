// The plug-in library nrp-co-MQTT: the MQTT output and its plug-in.

#include "channeloutput/MQTTOutput.h"

#include <algorithm>
#include <cmath>

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "mqtt.h"

// Turns one light's channels into an MQTT message each time they change. Init reads the topic, the
// payload template and the light type, and the type's number doubles as the count of channels
// read. For a frame, RawSendData packs the channels into a red, green, blue, white array and
// compares it with m_lastValues. Only a difference leads to a filled copy of the template being
// published. The plug-in class at the end creates the output.
MQTTOutput::MQTTOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "MQTTOutput::MQTTOutput(%u, %u)\n", startChannel, channelCount);
    useDoubleBuffer = 1;
}

MQTTOutput::~MQTTOutput() {
    LogDebug(LOG_CHANNELOUT, "MQTTOutput::~MQTTOutput()\n");
}

int MQTTOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "MQTTOutput::Init()\n");
    if (!mqtt) {
        LogWarn(LOG_CHANNELOUT, "MQTT Not Configured, cannot start MQTT Output");
        return 0;
    }
    ConfigEntry entry(config, "channeloutputs.json", "the MQTT output", LOG_CHANNELOUT);
    m_topic = entry.Text("topic");
    std::string payload = entry.Text("payload");
    std::string type = entry.Text("channelType");
    if (!entry.valid())
        return 0;
    // An empty payload keeps the template the member starts with.
    if (!payload.empty())
        m_payload = payload;
    // Any other text, an empty one included, leaves the type at 3, so the light is read as RGB
    // without an error.
    if (type == "RGB")
        m_channelType = 3;
    else if (type == "RGBW")
        m_channelType = 4;
    else if (type == "Single")
        m_channelType = 1;
    // The light's channels are read whatever count the entry gives, as the
    // required range says: the frame copy must hold them all.
    m_channelCount = std::max(m_channelCount, m_channelType);
    return ThreadedChannelOutput::Init(std::move(config));
}

int MQTTOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "MQTTOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void MQTTOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Both ends are inclusive: an RGBW light starting at 10 asks for 10 to 13. The type must be
    // known by then, so the answer is right only after Init.
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelType - 1);
}

void MQTTOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "MQTTOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Topic           : %s\n", m_topic.c_str());
    LogDebug(LOG_CHANNELOUT, "    Payload         : %s\n", m_payload.c_str());
    LogDebug(LOG_CHANNELOUT, "    Type            : %d\n", m_channelType);
    ThreadedChannelOutput::DumpConfig();
}

int MQTTOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "MQTTOutput::RawSendData(%p)\n", static_cast<void*>(channelData));
    // Leaving here does not touch m_lastValues, so a change made while disconnected still counts
    // as new once the client is back.
    if (!mqtt || !mqtt->IsConnected() || m_topic.empty())
        return 0;

    // Slots the light type does not fill stay 0. A Single light puts its level in the white slot,
    // so its template gets the level from %W% or %WS%.
    std::array<uint8_t, 4> values{};
    switch (m_channelType) {
    case 4:
        values[3] = channelData[3];
        [[fallthrough]];
    case 3:
        values[0] = channelData[0];
        values[1] = channelData[1];
        values[2] = channelData[2];
        break;
    case 1:
        values[3] = channelData[0];
        break;
    }
    if (values == m_lastValues)
        return m_channelCount;

    // The keywords are replaced in place, so the work is done on a copy and m_payload keeps them
    // for the next change.
    std::string payload = m_payload;
    ReplaceValues(payload, values[0], values[1], values[2], values[3]);
    // Remembered only once the client took the message: a publish lost to a
    // disconnect is tried again with the next frame rather than leaving the
    // lamp wrong while the scene holds.
    if (mqtt->PublishRaw(m_topic, payload, false, 1))
        m_lastValues = values;
    return m_channelCount;
}

void MQTTOutput::ReplaceValues(std::string& payload, uint8_t r, uint8_t g, uint8_t b, uint8_t w) {
    // Integer division rounds down: 128 gives 12800 / 255 = 50, 254 gives 99, and only 255 reaches
    // 100.
    auto scaled = [](uint8_t value) { return std::to_string(value * 100 / 255); };
    auto percent = [](float value) { return std::to_string(static_cast<int>(value * 100)); };
    float h = 0, si = 0, sv = 0, i = 0, v = 0;
    RGBtoHSIV(r / 255.0f, g / 255.0f, b / 255.0f, h, si, sv, i, v);
    bool on = r == 255 || g == 255 || b == 255 || w == 255;

    // Each keyword includes its closing percent sign, so replacing %R% leaves %RS% whole, and %S%
    // does not match inside %SI% or %SV%.
    replaceAll(payload, "%R%", std::to_string(r));
    replaceAll(payload, "%G%", std::to_string(g));
    replaceAll(payload, "%B%", std::to_string(b));
    replaceAll(payload, "%W%", std::to_string(w));
    replaceAll(payload, "%RS%", scaled(r));
    replaceAll(payload, "%GS%", scaled(g));
    replaceAll(payload, "%BS%", scaled(b));
    replaceAll(payload, "%WS%", scaled(w));
    replaceAll(payload, "%SW%", on ? "ON" : "OFF");
    replaceAll(payload, "%H%", std::to_string(static_cast<int>(h)));
    replaceAll(payload, "%S%", percent(si));
    replaceAll(payload, "%SI%", percent(si));
    replaceAll(payload, "%SV%", percent(sv));
    replaceAll(payload, "%I%", percent(i));
    replaceAll(payload, "%V%", percent(v));
}

// Works from the largest component v, the smallest m and their distance c. For 1, 0.5, 0.25, c is
// 0.75, the hue is 0.25 / 0.75 * 60 = 20 degrees, i is about 0.583, si is 1 - 0.25 / 0.583, about
// 0.57, and sv is 0.75.
void MQTTOutput::RGBtoHSIV(float r, float g, float b, float& h, float& si, float& sv, float& i, float& v) {
    v = std::max({ r, g, b });
    float m = std::min({ r, g, b });
    float c = v - m;
    i = static_cast<float>((r + g + b) * (1.0 / 3.0));
    h = 0;
    si = 0;
    // Greys have c = 0: they keep hue and si at 0, which also avoids dividing by zero.
    if (c != 0) {
        if (v == r)
            h = std::fmod((g - b) / c, 6.0f);
        else if (v == g)
            h = (b - r) / c + 2;
        else
            h = (r - g) / c + 4;
        h *= 60;
        si = i != 0 ? 1 - m / i : 0;
    }
    sv = v != 0 ? c / v : 0;
    // Reds that lean to blue come out negative, as fmod keeps the sign: 1, 0, 0.5 gives -30, which
    // becomes 330.
    if (h < 0)
        h += 360;
}

class MQTTPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    MQTTPlugin() : NRPPlugins::Plugin("MQTT") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new MQTTOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol's name unmangled, so it can be looked up in the library by that name.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new MQTTPlugin();
}
