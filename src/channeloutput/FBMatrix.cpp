// The plug-in library nrp-co-FBMatrix: the frame-buffer matrix output and
// its plug-in.

#include "channeloutput/FBMatrix.h"

#include <json/json.h>

#include <cstring>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

constexpr const char* CONFIG_FILE = "channeloutputs.json";
constexpr const char* ENTRY_NAME = "the frame-buffer matrix output";
constexpr const char* DEVICE_PREFIX = "/dev/";

} // namespace

FBMatrixOutput::FBMatrixOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "FBMatrixOutput::FBMatrixOutput(%u, %u)\n", startChannel, channelCount);
}

FBMatrixOutput::~FBMatrixOutput() {
    LogDebug(LOG_CHANNELOUT, "FBMatrixOutput::~FBMatrixOutput()\n");
}

// Registers a frame-buffer model made from the entry's own size, scaling and device, for entries
// that name no model. The name is left in m_modelName, where Init picks it up for its lookup.
bool FBMatrixOutput::CreateModel(const Json::Value& config) {
    ConfigEntry entry(config, CONFIG_FILE, ENTRY_NAME, LOG_CHANNELOUT);
    // All four keys must be present, even scaling, for which 0 is accepted and later read as 1.
    if (!entry.has("width") || !entry.has("height") || !entry.has("scaling") || !entry.has("device")) {
        LogErr(LOG_CHANNELOUT, "Empty Pixel Overlay Model name\n");
        return false;
    }
    int width = entry.Int("width", 0, 0, MAX_SIDE);
    int height = entry.Int("height", 0, 0, MAX_SIDE);
    std::string device = entry.Text("device");
    // Only a number scales; a text such as "4" keeps one screen pixel a pixel.
    int scaling = config["scaling"].isNumeric() ? entry.Int("scaling", 1, 0, MAX_SCALING) : 1;
    if (!entry.valid())
        return false;
    // A scaling of 0 would give the model a size of 0 × 0 screen pixels.
    if (scaling == 0)
        scaling = 1;
    // Removes the prefix at the front alone: "/dev/fb0" and "fb0" both give the model name "FB -
    // fb0", so the duplicate check below treats them as one device.
    if (device.rfind(DEVICE_PREFIX, 0) == 0)
        device.erase(0, std::strlen(DEVICE_PREFIX));
    m_modelName = "FB - " + device;

    PixelOverlayManager& overlays = PixelOverlayManager::INSTANCE;
    // A model that already has this name is refused rather than shared or replaced.
    if (width == 0 || height == 0 || device.empty() || overlays.getModel(m_modelName)) {
        LogErr(LOG_CHANNELOUT, "Empty Pixel Overlay Model name\n");
        return false;
    }
    Json::Value model;
    model["Name"] = m_modelName;
    model["Type"] = "FB";
    // A frame-buffer model's size is in screen pixels, of which each of its
    // pixels takes scaling × scaling: the model's grid is width × height.
    model["Width"] = width * scaling;
    // With width 64, height 32 and scaling 4 the model is 256 × 128 screen pixels, and its grid is
    // 64 × 32.
    model["Height"] = height * scaling;
    model["PixelSize"] = scaling;
    model["Device"] = device;
    model["autoCreated"] = true;
    overlays.addModel(model);
    return true;
}

// Finds or creates the model, takes the picture size from it and hands over to the base class
// last, as the config is moved away there. Each failure returns 0.
int FBMatrixOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "FBMatrixOutput::Init()\n");
    ConfigEntry entry(config, CONFIG_FILE, ENTRY_NAME, LOG_CHANNELOUT);
    m_modelName = entry.Text("modelName");
    m_invert = entry.Int("invert", 0) != 0;
    if (!entry.valid())
        return 0;
    if (m_modelName.empty() && !CreateModel(config))
        return 0;

    // Named and newly created models go through the same lookup, so a model that could not be
    // added is caught here as well.
    m_model = PixelOverlayManager::INSTANCE.getModel(m_modelName);
    if (!m_model) {
        LogErr(LOG_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        return 0;
    }
    m_model->setState(PixelOverlayState::Enabled);
    m_width = m_model->getWidth();
    m_height = m_model->getHeight();
    // The model's picture is what the output reads, whatever count was configured.
    m_channelCount = m_width * m_height * 3;
    // Added in 64 bits so that the sum cannot wrap. The start counts from 0, so a sum equal to the
    // limit still fits: the last channel used is one below it.
    if (int64_t{ m_startChannel } + m_channelCount > NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "Frame-buffer matrix output: model '%s' of %dx%d from channel %u runs past the last "
                               "channel\n",
               m_modelName.c_str(), m_width, m_height, m_startChannel + 1);
        return 0;
    }
    // Sized once for PrepData's row copies; the zeros make the picture black until the first
    // frame.
    m_picture.assign(static_cast<size_t>(m_channelCount), 0);
    return ChannelOutput::Init(std::move(config));
}

int FBMatrixOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "FBMatrixOutput::Close()\n");
    return ChannelOutput::Close();
}

// Copies the block row by row into m_picture. Inverting swaps top and bottom but leaves the pixels
// within a row in their order.
void FBMatrixOutput::PrepData(unsigned char* channelData) {
    const unsigned char* source = channelData + m_startChannel;
    LogExcess(LOG_CHANNELOUT, "FBMatrixOutput::SendData(%p)\n", source);
    const size_t rowBytes = static_cast<size_t>(m_width) * 3;
    for (int row = 0; row < m_height; ++row) {
        // With a height of 32, an inverted row 0 lands in row 31 and row 31 in row 0.
        int target = m_invert ? m_height - 1 - row : row;
        std::memcpy(&m_picture[target * rowBytes], source + row * rowBytes, rowBytes);
    }
}

// Ignores its argument and shows what PrepData left in m_picture, so PrepData has to run first for
// each new frame.
int FBMatrixOutput::SendData(unsigned char*) {
    m_model->setData(m_picture.data());
    return m_channelCount;
}

void FBMatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // A count of 0 would give a last channel before the first, so no range is added.
    if (m_channelCount > 0)
        addRange(static_cast<int>(m_startChannel), static_cast<int>(m_startChannel) + m_channelCount - 1);
}

void FBMatrixOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "VirtualMatrixOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    model  : %s\n", m_modelName.c_str());
    LogDebug(LOG_CHANNELOUT, "    width  : %d\n", m_width);
    LogDebug(LOG_CHANNELOUT, "    height : %d\n", m_height);
}

class FBMatrixPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    FBMatrixPlugin() : NRPPlugins::Plugin("FBMatrix") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new FBMatrixOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new FBMatrixPlugin();
}
