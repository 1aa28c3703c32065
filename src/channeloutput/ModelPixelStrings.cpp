// The plug-in library nrp-co-ModelPixelStrings: pixel-string ports drawn
// into an overlay model, and the plug-in that makes the output.

#include "channeloutput/ModelPixelStrings.h"

#include <json/json.h>

#include <algorithm>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

// Draws pixel-string ports as rows of an overlay model. Init looks up the model, builds one
// PixelString for each configured port and sizes two pictures. For each frame, PrepData fills one
// picture through the ports' channel and brightness maps and then swaps the two; RawSendData
// copies the finished one into the model. The swap and the copy share m_pictureLock, and a port's
// index in m_strings is its row.
ModelPixelStringsOutput::ModelPixelStringsOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "ModelPixelStringsOutput::ModelPixelStringsOutput(%u, %u)\n", startChannel,
             channelCount);
}

ModelPixelStringsOutput::~ModelPixelStringsOutput() {
    LogDebug(LOG_CHANNELOUT, "ModelPixelStringsOutput::~ModelPixelStringsOutput()\n");
}

int ModelPixelStringsOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "ModelPixelStringsOutput::Init(JSON)\n");
    ConfigEntry entry(config, "the model pixel-strings output", "its configuration", LOG_CHANNELOUT);
    if (entry.has("modelName"))
        m_modelName = entry.Text("modelName");
    const Json::Value& ports = entry.Array("outputs");
    if (!entry.valid())
        return 0;
    if (m_modelName.empty()) {
        LogErr(LOG_CHANNELOUT, "Empty Pixel Overlay Model name\n");
        return 0;
    }
    m_model = PixelOverlayManager::INSTANCE.getModel(m_modelName);
    if (!m_model) {
        LogErr(LOG_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        return 0;
    }
    m_model->setState(PixelOverlayState::Enabled);

    int width = m_model->getWidth();
    int height = m_model->getHeight();
    for (Json::ArrayIndex i = 0; i < ports.size(); i++) {
        auto port = std::make_unique<PixelString>(false);
        // A port that fails its own Init refuses the whole output, while one that is too long or
        // finds no free row is only left out.
        if (!port->Init(ports[i]))
            return 0;
        int pixels = port->outputChannels / 3;
        if (pixels > width) {
            LogErr(LOG_CHANNELOUT, "ERROR, string length of %d is too long for model width of %d\n", pixels, width);
            // A port left out takes no row, so the ports after it move up: a row number is the
            // place in m_strings, not in the configuration.
            continue;
        }
        if (static_cast<int>(m_strings.size()) >= height) {
            LogErr(LOG_CHANNELOUT, "ERROR, string %u does not fit: model '%s' has only %d rows\n", i + 1,
                   m_modelName.c_str(), height);
            continue;
        }
        // The picture holds whole RGB pixels; one- and four-channel nodes
        // leave bytes over at the end.
        if (port->outputChannels % 3)
            LogWarn(LOG_CHANNELOUT,
                    "String %u sends %d bytes; the last %d do not make a whole pixel and are not shown\n", i + 1,
                    port->outputChannels, port->outputChannels % 3);
        m_strings.push_back(std::move(port));
    }
    LogDebug(LOG_CHANNELOUT, "   Found %d strings of pixels\n", static_cast<int>(m_strings.size()));

    // Bytes no port reaches, such as the end of a short row or unused rows, are not written again
    // and stay 0.
    for (std::vector<uint8_t>& picture : m_pictures)
        picture.assign(size_t(width) * size_t(height) * 3, 0);
    return ThreadedChannelOutput::Init(std::move(config));
}

int ModelPixelStringsOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "ModelPixelStringsOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void ModelPixelStringsOutput::PrepData(unsigned char* channelData) {
    // Read without the lock, as this method is the only one that changes m_filling.
    uint8_t* picture = m_pictures[m_filling].data();
    size_t rowBytes = size_t(m_model->getWidth()) * 3;
    for (size_t row = 0; row < m_strings.size(); row++) {
        const PixelString& port = *m_strings[row];
        uint8_t* out = picture + row * rowBytes;
        // A port of 200 bytes draws 198, or 66 pixels. Init accepted only ports whose whole pixels
        // fit the width, so a row cannot run into the next.
        int whole = port.outputChannels - port.outputChannels % 3;
        // Byte k of the port takes the channel outputMap[k] names, passed through the brightness
        // table for that same byte.
        for (int k = 0; k < whole; k++)
            out[k] = port.brightnessMaps[k][channelData[port.outputMap[k]]];
    }
    // The lock covers only the swap, not the drawing. The swap waits for a copy in progress, so
    // the next call cannot draw into a picture still being read.
    std::lock_guard<std::mutex> lock(m_pictureLock);
    m_filling = 1 - m_filling;
}

int ModelPixelStringsOutput::RawSendData(unsigned char*) {
    std::lock_guard<std::mutex> lock(m_pictureLock);
    // The index 1 - m_filling is the picture completed last; without a new PrepData the same one
    // is handed over again. The frame passed in is not used, since the picture already holds its
    // values.
    m_model->setData(m_pictures[1 - m_filling].data());
    return m_channelCount;
}

void ModelPixelStringsOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The bounds start inverted so that the first channel found sets both. Without any, last stays
    // -1 and no range is added.
    int first = NRPD_MAX_CHANNELS;
    int last = -1;
    for (const auto& port : m_strings) {
        for (int channel : port->outputMap) {
            // Map entries at or above the limit lie outside the channel data and would stretch the
            // range beyond it. Gaps are included: channels 10 and 500 give 10 to 500.
            if (channel < NRPD_MAX_CHANNELS) {
                first = std::min(first, channel);
                last = std::max(last, channel);
            }
        }
    }
    if (last >= 0)
        addRange(first, last);
}

void ModelPixelStringsOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "ModelPixelStringsOutput::DumpConfig()\n");
    for (size_t i = 0; i < m_strings.size(); i++) {
        // This is the row number, which differs from the port's place in the configuration once a
        // port was left out.
        LogDebug(LOG_CHANNELOUT, "    String #%d\n", static_cast<int>(i));
        m_strings[i]->DumpConfig();
    }
    ThreadedChannelOutput::DumpConfig();
}

class ModelPixelStringsPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    ModelPixelStringsPlugin() : NRPPlugins::Plugin("ModelPixelStrings") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new ModelPixelStringsOutput(startChannel, channelCount);
    }
};

// Unmangled for lookup by name; the caller receives a newly allocated plug-in.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new ModelPixelStringsPlugin();
}
