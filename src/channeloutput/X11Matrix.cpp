// The plug-in library nrp-co-X11Matrix: the X11 picture preview output and
// its plug-in.

#include "channeloutput/X11Matrix.h"

#include <X11/Xlib.h>
#include <json/json.h>

#include <cstdint>

#include "Plugin.h"
#include "common.h"
#include "log.h"

// Turns a block of channels into a desktop picture, three channels to a pixel. Init checks the
// configured size, derives the channel count from it and opens the window before handing over to
// the threaded base class. From then on RawSendData paints a frame into the window's image and
// shows it, until Close ends the sending and then the window. The plug-in class at the end creates
// the output. XInitThreads comes in the constructor because Xlib needs it before its other calls
// for display locking to work.
X11MatrixOutput::X11MatrixOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "X11MatrixOutput::X11MatrixOutput(%u, %u)\n", startChannel, channelCount);
    useDoubleBuffer = 1;
    XInitThreads();
}

X11MatrixOutput::~X11MatrixOutput() {
    LogDebug(LOG_CHANNELOUT, "X11MatrixOutput::~X11MatrixOutput()\n");
}

int X11MatrixOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "X11MatrixOutput::Init(JSON)\n");
    ConfigEntry entry(config, "channeloutputs.json", "the X11 matrix output", LOG_CHANNELOUT);
    m_width = entry.Int("width");
    m_height = entry.Int("height");
    m_scale = entry.Int("scale", 10);
    m_title = entry.Text("title", "X11Matrix");
    if (!entry.valid())
        return 0;
    // A configured 0 counts as not given, while a negative scale stays as it is and is refused
    // below.
    if (m_scale == 0)
        m_scale = 10;
    // The products are taken in 64 bits so that huge settings cannot wrap past the test. At scale
    // 10 a width of 819 gives 8190 and passes, 820 gives 8200 and fails. With both sides bounded,
    // the channel count below fits an int.
    if (m_width < 1 || m_height < 1 || m_scale < 1 || int64_t{ m_width } * m_scale > X11Window::MAX_SIDE ||
        int64_t{ m_height } * m_scale > X11Window::MAX_SIDE) {
        LogErr(LOG_CHANNELOUT, "X11 matrix output: a %dx%d picture at scale %d cannot be shown; each side times "
                               "the scale must be 1 to %d\n",
               m_width, m_height, m_scale, X11Window::MAX_SIDE);
        return 0;
    }
    // The picture is what the output reads, whatever count was configured.
    m_channelCount = m_width * m_height * 3;
    // The start channel counts from 0, so a sum equal to the maximum still ends on the last
    // channel.
    if (int64_t{ m_startChannel } + m_channelCount > NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "X11 matrix output: the %dx%d picture from channel %u runs past the last channel\n",
               m_width, m_height, m_startChannel + 1);
        return 0;
    }
    if (!m_window.Open(m_width, m_height, m_scale, m_title))
        return 0;
    return ThreadedChannelOutput::Init(std::move(config));
}

int X11MatrixOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "X11MatrixOutput::Close()\n");
    // The sender thread stops before the window it draws into goes.
    int result = ThreadedChannelOutput::Close();
    m_window.Close();
    return result;
}

int X11MatrixOutput::RawSendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "X11MatrixOutput::RawSendData(%p)\n", channelData);
    // Rows lie back to back from the output's first channel: in a picture 4 wide, row 2 starts at
    // byte 2 * 4 * 3 = 24.
    for (int y = 0; y < m_height; ++y)
        m_window.PaintRow(0, y, channelData + static_cast<size_t>(y) * m_width * 3, m_width);
    m_window.Show();
    return m_channelCount;
}

// Both ends of the range are inclusive: a 4x2 picture from channel 0 asks for 0 to 23.
void X11MatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_channelCount > 0)
        addRange(static_cast<int>(m_startChannel), static_cast<int>(m_startChannel) + m_channelCount - 1);
}

void X11MatrixOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "X11MatrixOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Width         : %d\n", m_width);
    LogDebug(LOG_CHANNELOUT, "    Height        : %d\n", m_height);
    LogDebug(LOG_CHANNELOUT, "    Scale         : %d\n", m_scale);
    LogDebug(LOG_CHANNELOUT, "    Scaled Width  : %d\n", m_width * m_scale);
    LogDebug(LOG_CHANNELOUT, "    Scaled Height : %d\n", m_height * m_scale);
    ThreadedChannelOutput::DumpConfig();
}

class X11MatrixPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    X11MatrixPlugin() : NRPPlugins::Plugin("X11Matrix") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new X11MatrixOutput(startChannel, channelCount);
    }
};

// C linkage keeps the name unmangled, so it can be looked up in the loaded library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new X11MatrixPlugin();
}
