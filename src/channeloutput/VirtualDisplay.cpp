// The plug-in library nrp-co-VirtualDisplay: the virtual display drawn into
// a pixel overlay model, and the plug-in that makes it.

#include "channeloutput/VirtualDisplay.h"

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// Sides of a model the output makes itself; the frame-buffer model checks its device.
constexpr int MAX_MODEL_SIDE = 8192;

} // namespace

VirtualDisplayOutput::VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount)
    : VirtualDisplayBaseOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayOutput::VirtualDisplayOutput(%u, %u)\n", startChannel, channelCount);
}

VirtualDisplayOutput::~VirtualDisplayOutput() {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayOutput::~VirtualDisplayOutput()\n");
    // During destruction this call reaches the Close() of this class, not an override further
    // down. It may follow an earlier Close(); clearing the empty buffer again does nothing.
    Close();
}

int VirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayOutput::Init()\n");
    ConfigEntry entry(config, "the virtual display output", "its configuration", LOG_CHANNELOUT);
    if (entry.has("ModelName"))
        m_modelName = entry.Text("ModelName");
    // Both spellings are accepted. When both are present, this one is read last and wins.
    if (entry.has("modelName"))
        m_modelName = entry.Text("modelName");
    if (!entry.valid())
        return 0;

    // Without a model name the output makes its own frame-buffer model, which needs a width, a
    // height and a device. With a name, this block is skipped and the model must already exist.
    if (m_modelName.empty()) {
        if (!entry.has("width") || !entry.has("height") || !entry.has("device")) {
            LogErr(LOG_CHANNELOUT, "Empty Pixel Overlay Model name\n");
            return 0;
        }
        // Zero passes the range given here but is refused below, together with an empty device.
        int width = entry.Int("width", 0, 0, MAX_MODEL_SIDE);
        int height = entry.Int("height", 0, 0, MAX_MODEL_SIDE);
        std::string device = entry.Text("device");
        if (!entry.valid())
            return 0;
        // The prefix is dropped so that "/dev/fb0" and "fb0" lead to the same model name, "FB -
        // fb0", and the check for an existing model catches both.
        replaceStart(device, "/dev/", "");
        m_modelName = "FB - " + device;
        // A model of that name already there is another output's screen.
        if (!width || !height || device.empty() || PixelOverlayManager::INSTANCE.getModel(m_modelName)) {
            LogErr(LOG_CHANNELOUT, "Empty Pixel Overlay Model name\n");
            return 0;
        }
        Json::Value model;
        model["Name"] = m_modelName;
        model["Type"] = "FB";
        model["Width"] = width;
        model["Height"] = height;
        model["PixelSize"] = 1;
        model["Device"] = device;
        model["autoCreated"] = true;
        PixelOverlayManager::INSTANCE.addModel(model);
    }

    // Looked up by name in both cases, so a model that addModel() did not register is caught by
    // the same check as a mistyped name.
    m_model = PixelOverlayManager::INSTANCE.getModel(m_modelName);
    if (!m_model) {
        LogErr(LOG_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", ShortForLog(m_modelName).c_str());
        return 0;
    }
    m_model->setState(PixelOverlayState::Enabled);

    // The display takes the model's size whatever the configuration says.
    config["width"] = m_model->getWidth();
    // config was passed by value, so these changes reach only the base class's Init() below, not
    // the caller's configuration.
    config["height"] = m_model->getHeight();
    if (!VirtualDisplayBaseOutput::Init(config))
        return 0;
    // SendData's channel data starts at the start channel, so the lights'
    // channels count from there.
    m_channelBase = static_cast<int>(m_startChannel);
    // The order matters: the base Init() sets the size that AllocateDisplay() uses, and
    // InitializePixelMap() checks channels against m_channelBase and draws the background into the
    // allocated buffer.
    if (!AllocateDisplay() || !InitializePixelMap())
        return 0;
    // Comes after the map is loaded, because only then does m_virtualDisplay hold the background
    // picture.
    m_model->setData(m_virtualDisplay.data());
    return 1;
}

int VirtualDisplayOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayOutput::Close()\n");
    // clear() alone would keep the memory reserved; shrink_to_fit() asks for it to be released.
    m_virtualDisplay.clear();
    m_virtualDisplay.shrink_to_fit();
    return ChannelOutput::Close();
}

int VirtualDisplayOutput::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "VirtualDisplayOutput::SendData(%p)\n", channelData);
    // Lights are drawn in map order, so where a light's neighbours overlap another light, the
    // later one wins. Drawing goes to the model by screen position; m_virtualDisplay and the byte
    // offsets in each pixel are not used here. Init() must have succeeded, since m_model is used
    // unchecked.
    for (const virtualDisplayPixel& pixel : m_pixels) {
        uint8_t r, g, b;
        LightColour(pixel, channelData, r, g, b);
        m_model->setPixelValue(pixel.screenX, pixel.screenY, r, g, b);
        if (m_pixelSize > 1) {
            // Changes r, g and b in place, so the light's own pixel has to be set before this. The
            // lambda captures them by reference and uses the changed colour.
            NeighbourColour(r, g, b);
            ForEachNeighbour(pixel, [&](int x, int y) { m_model->setPixelValue(x, y, r, g, b); });
        }
    }
    // Set once after the last light, so the model is marked as changed when the frame is complete.
    m_model->setBufferIsDirty(true);
    return m_channelCount;
}

class VirtualDisplayPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    VirtualDisplayPlugin() : NRPPlugins::Plugin("VirtualDisplay") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new VirtualDisplayOutput(startChannel, channelCount);
    }
};

// Exported under its plain C name for lookup in the loaded library; the object is made with new.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new VirtualDisplayPlugin();
}
