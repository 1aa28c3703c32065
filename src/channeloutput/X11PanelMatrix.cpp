// The plug-in library nrp-co-matrix-X11PanelMatrix: the X11 panel-wall
// preview and its plug-in.

#include "channeloutput/X11PanelMatrix.h"

#include <X11/Xlib.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>

#include "Plugin.h"
#include "common.h"
#include "log.h"

// Draws a wall of LED panels on the desktop from the same layout description a panel output uses.
// Init settles the gamma, has the layout read, sizes the window and the row buffer from it and
// only then starts the base class. For a frame, PrepData lays the sub-matrices into the channel
// data, and RawSendData copies the panels row by row through m_row into the window's image. The
// layout read by Init is what the frame methods depend on, so they need an Init that succeeded.
X11PanelMatrixOutput::X11PanelMatrixOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "X11PanelMatrixOutput::X11PanelMatrixOutput(%u, %u)\n", startChannel, channelCount);
    useDoubleBuffer = 1;
    XInitThreads();
}

X11PanelMatrixOutput::~X11PanelMatrixOutput() {
    LogDebug(LOG_CHANNELOUT, "X11PanelMatrixOutput::~X11PanelMatrixOutput()\n");
}

int X11PanelMatrixOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "X11PanelMatrixOutput::Init(JSON)\n");
    ConfigEntry entry(config, "channeloutputs.json", "the X11 panel preview", LOG_CHANNELOUT);
    // Gamma is read as text; strtof gives 0 when it does not start with a number, which falls to
    // the default below.
    float gamma = std::strtof(entry.Text("gamma").c_str(), nullptr);
    m_scale = entry.Int("scale", 10);
    m_title = entry.Text("title", "X11PanelMatrix");
    if (!entry.valid())
        return 0;
    // Written as a negated range so that NaN, for which both comparisons are false, also takes the
    // default.
    if (!(gamma >= 0.01f && gamma <= 50.0f))
        gamma = DEFAULT_GAMMA;
    // The panel wall reads its curve from the configuration it is given.
    Json::Value layoutConfig = config;
    // Nine significant digits are enough to bring a float back exactly: 2.2f becomes "2.20000005".
    // The text goes into a copy, so the base class still receives the configuration as it was
    // given.
    char gammaText[32];
    std::snprintf(gammaText, sizeof(gammaText), "%.9g", gamma);
    layoutConfig["gamma"] = gammaText;
    if (!m_layout.Read(layoutConfig, m_startChannel, "the X11 panel preview", false))
        return 0;

    const int width = m_layout.matrix->width;
    const int height = m_layout.matrix->height;
    // The size comes from the layout, so this can only be tested after Read. A scale of 0 is
    // refused here, not replaced by the default. A wall 256 wide at scale 32 is exactly 8192 and
    // still passes; at 33 it is 8448 and fails.
    if (width < 1 || height < 1 || m_scale < 1 || int64_t{ width } * m_scale > X11Window::MAX_SIDE ||
        int64_t{ height } * m_scale > X11Window::MAX_SIDE) {
        LogErr(LOG_CHANNELOUT, "X11 panel preview: a %dx%d panel wall at scale %d cannot be shown; each side times "
                               "the scale must be 1 to %d\n",
               width, height, m_scale, X11Window::MAX_SIDE);
        return 0;
    }
    // The wall is what the output reads, whatever count was configured.
    m_channelCount = m_layout.channelCount();
    // Sized once and reused for every panel row, three bytes a pixel: 192 bytes for panels 64
    // wide.
    m_row.assign(static_cast<size_t>(m_layout.panelWidth) * 3, 0);
    if (!m_window.Open(width, height, m_scale, m_title))
        return 0;
    return ThreadedChannelOutput::Init(std::move(config));
}

int X11PanelMatrixOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "X11PanelMatrixOutput::Close()\n");
    // The sender thread stops before the window it draws into goes.
    int result = ThreadedChannelOutput::Close();
    m_window.Close();
    return result;
}

void X11PanelMatrixOutput::PrepData(unsigned char* channelData) {
    m_layout.subMatrices->OverlaySubMatrices(channelData);
}

// Paints only into the image in memory; the single Show after the loops puts the finished wall
// into the window, so no half-drawn frame is sent to it.
int X11PanelMatrixOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "X11PanelMatrixOutput::RawSendData(%p)\n", channelData);
    const PanelMatrix& matrix = *m_layout.matrix;
    for (int output = 0; output < m_layout.outputs; ++output) {
        // The lists hold indexes into matrix.panels, grouped by output, so a panel that is on none
        // of the outputs walked here is not painted.
        for (int index : matrix.outputPanels[output]) {
            const LEDPanel& panel = matrix.panels[index];
            // Each panel shows its own native picture, unturned, at its place.
            for (int y = 0; y < m_layout.panelHeight; ++y) {
                m_layout.CopyPanelRow(index, y, channelData, m_row.data());
                // The offsets move the row from panel to wall coordinates: row 5 of a panel at
                // yOffset 32 lands on wall row 37.
                m_window.PaintRow(panel.xOffset, panel.yOffset + y, m_row.data(), m_layout.panelWidth);
            }
        }
    }
    m_window.Show();
    return m_channelCount;
}

void X11PanelMatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_channelCount > 0)
        addRange(static_cast<int>(m_startChannel), static_cast<int>(m_startChannel) + m_channelCount - 1);
    // Sub-matrices may read channels outside the wall's own range, so these are asked for as well.
    // The pointer is tested because the layout may not have been read yet.
    if (m_layout.subMatrices)
        m_layout.subMatrices->GetRequiredChannelRanges(addRange);
}

void X11PanelMatrixOutput::DumpConfig() {
    // Without a layout the sizes are logged as 0, so this can be called before Init or after it
    // failed.
    const int width = m_layout.matrix ? m_layout.matrix->width : 0;
    const int height = m_layout.matrix ? m_layout.matrix->height : 0;
    LogDebug(LOG_CHANNELOUT, "X11PanelMatrixOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Panels        : %d\n", m_layout.matrix ? m_layout.matrix->panelCount : 0);
    LogDebug(LOG_CHANNELOUT, "    Width         : %d\n", width);
    LogDebug(LOG_CHANNELOUT, "    Height        : %d\n", height);
    LogDebug(LOG_CHANNELOUT, "    Scale         : %d\n", m_scale);
    LogDebug(LOG_CHANNELOUT, "    Scaled Width  : %d\n", width * m_scale);
    LogDebug(LOG_CHANNELOUT, "    Scaled Height : %d\n", height * m_scale);
}

class X11PanelMatrixPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    X11PanelMatrixPlugin() : NRPPlugins::Plugin("X11PanelMatrix") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new X11PanelMatrixOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new X11PanelMatrixPlugin();
}
