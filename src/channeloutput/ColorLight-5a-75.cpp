// The plug-in library nrp-co-matrix-ColorLight5a75: the ColorLight output and
// its plug-in.

#include "channeloutput/ColorLight-5a-75.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "Plugin.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

namespace {

// Sends a panel-matrix picture to a ColorLight card as Ethernet frames. Init reads the layout,
// sizes m_outputBuffer, opens the socket and calls BuildFrames, which prepares the headers and the
// message list once. From then on PrepData only rewrites pixels in m_outputBuffer, and SendData
// hands the same messages to the kernel again. This rests on the messages pointing into
// m_outputBuffer, m_rowHeaders and m_iovecs: none of them may be resized after BuildFrames.
constexpr MacAddress CARD_ADDRESS = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
constexpr MacAddress HOST_ADDRESS = { 0x22, 0x22, 0x33, 0x44, 0x55, 0x66 };
// A picture that cannot go out within this is dropped.
constexpr int SEND_DEADLINE_MS = 22;
// SendData tests for more than this, so the warning first comes with the fourth dropped picture in
// a row. One picture sent whole sets the count back to 0.
constexpr int SLOW_FRAMES_BEFORE_WARNING = 3;
constexpr const char* SLOW_WARNING = "Repeated frames taking more than 20ms to send to ColorLight";
constexpr int SLOW_WARNING_SECONDS = 30;
// The kernel takes at most this many messages in one call.
constexpr size_t MAX_MESSAGES_PER_CALL = 1024;

// Writes 14 bytes, for which `header` must have room: destination address, source address and the
// two bytes of the Ethernet type field. Row frames use the second of those two for the high byte
// of the row number.
void fillHeader(uint8_t* header, uint8_t type0, uint8_t type1) {
    std::copy(CARD_ADDRESS.begin(), CARD_ADDRESS.end(), header);
    std::copy(HOST_ADDRESS.begin(), HOST_ADDRESS.end(), header + 6);
    header[12] = type0;
    header[13] = type1;
}

// A signal ends nanosleep early and leaves the remaining time in `wait`, so the loop sleeps only
// the rest. The nanosecond field must stay below one second, so pass less than 1,000,000.
void sleepMicroseconds(long microseconds) {
    timespec wait{ 0, microseconds * 1000 };
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

} // namespace

ColorLight5a75Output::ColorLight5a75Output(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "ColorLight5a75Output::ColorLight5a75Output(%u, %u)\n", startChannel, channelCount);
}

ColorLight5a75Output::~ColorLight5a75Output() {
    LogDebug(LOG_CHANNELOUT, "ColorLight5a75Output::~ColorLight5a75Output()\n");
}

// Returns 0 at the first step that fails, after which setUpOutput closes and deletes the object.
// The order matters: the layout gives the sizes, and the buffer needs its final size before
// BuildFrames stores pointers into it. `config` is moved away in the last line, so its other uses
// come earlier.
int ColorLight5a75Output::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "ColorLight5a75Output::Init(JSON)\n");
    ConfigEntry entry(config, "channeloutputs.json", "the ColorLight output", LOG_CHANNELOUT);
    int version = entry.Int("cfgVersion", 0);
    if (!entry.valid())
        return 0;
    // Without a "cfgVersion" the version is 0, which selects the legacy layout.
    m_legacyLayout = version < 2;
    if (!m_layout.Read(config, m_startChannel, "the ColorLight output", m_legacyLayout))
        return 0;

    m_channelCount = m_layout.channelCount();
    // Every row is as long as the longest chain needs, at three bytes a pixel: panels 64 wide in
    // chains of up to 4 give 64 * 4 * 3 = 768 bytes.
    m_rowSize = m_layout.panelWidth * m_layout.longestChain * 3;
    m_outputBuffer.assign(static_cast<size_t>(m_layout.rows) * m_rowSize, 0);

    if (!m_socket.Open(m_layout.interfaceName, CARD_ADDRESS, "interface") || !m_socket.Bind())
        return 0;
    BuildFrames();
    m_layout.AddAutoOverlayModel(config, m_startChannel);
    return ChannelOutput::Init(std::move(config));
}

void ColorLight5a75Output::BuildFrames() {
    fillHeader(m_startHeader.data(), 0x01, 0x01);
    fillHeader(m_brightnessHeader.data(), 0x0A, 0xFF);
    m_brightnessPayload[0] = m_brightnessPayload[1] = m_brightnessPayload[2] = 0xFF;

    // Rounds up, so a row one pixel longer than a slice takes two frames, the second holding one
    // pixel. The 2 added below stands for the start and brightness frames, which go out ahead of
    // the rows.
    int slices = (m_rowSize + SLICE_PIXELS * 3 - 1) / (SLICE_PIXELS * 3);
    size_t frames = 2 + static_cast<size_t>(m_layout.rows) * slices;
    m_rowHeaders.assign(frames - 2, {});
    // Two entries per frame, header then data: frame i owns entries 2i and 2i + 1.
    m_iovecs.assign(2 * frames, {});
    m_iovecs[0] = { m_startHeader.data(), m_startHeader.size() };
    m_iovecs[1] = { m_startPayload.data(), m_startPayload.size() };
    m_iovecs[2] = { m_brightnessHeader.data(), m_brightnessHeader.size() };
    m_iovecs[3] = { m_brightnessPayload.data(), m_brightnessPayload.size() };
    size_t frame = 2;
    for (int row = 0; row < m_layout.rows; ++row) {
        for (int slice = 0; slice < slices; ++slice, ++frame) {
            int offset = slice * SLICE_PIXELS;
            int pixels = std::min(SLICE_PIXELS, m_rowSize / 3 - offset);
            uint8_t* header = m_rowHeaders[frame - 2].data();
            // Row, pixel offset and pixel count are each split into a high and a low byte. Row 300
            // puts 1 in byte 13 and 44 in byte 14.
            fillHeader(header, 0x55, static_cast<uint8_t>(row >> 8));
            header[14] = static_cast<uint8_t>(row);
            header[15] = static_cast<uint8_t>(offset >> 8);
            header[16] = static_cast<uint8_t>(offset);
            header[17] = static_cast<uint8_t>(pixels >> 8);
            header[18] = static_cast<uint8_t>(pixels);
            header[19] = 0x08;
            header[20] = 0x80;
            m_iovecs[2 * frame] = { header, ROW_HEADER_SIZE };
            m_iovecs[2 * frame + 1] = { &m_outputBuffer[static_cast<size_t>(row) * m_rowSize + 3 * offset],
                                        3 * static_cast<size_t>(pixels) };
        }
    }
    m_messages.assign(frames, {});
    for (size_t i = 0; i < frames; ++i) {
        m_messages[i].msg_hdr.msg_iov = &m_iovecs[2 * i];
        m_messages[i].msg_hdr.msg_iovlen = 2;
    }
}

int ColorLight5a75Output::Close() {
    LogDebug(LOG_CHANNELOUT, "ColorLight5a75Output::Close()\n");
    return ChannelOutput::Close();
}

// To be called after a successful Init, which sets m_channelCount from the layout and not from the
// configured count. The sub-matrices add ranges of their own.
void ColorLight5a75Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_channelCount > 0)
        addRange(static_cast<int>(m_startChannel), static_cast<int>(m_startChannel) + m_channelCount - 1);
    m_layout.subMatrices->GetRequiredChannelRanges(addRange);
}

void ColorLight5a75Output::PrepData(unsigned char* channelData) {
    m_layout.subMatrices->OverlaySubMatrices(channelData);
    const PanelMatrix& matrix = *m_layout.matrix;
    const unsigned char* data = channelData + m_startChannel;
    const int width = m_layout.panelWidth;
    const int height = m_layout.panelHeight;
    for (int output = 0; output < m_layout.outputs; ++output) {
        for (int index : matrix.outputPanels[output]) {
            int slot = Slot(matrix.panels[index].chain);
            for (int k = 0; k < height; ++k) {
                uint8_t* row = &m_outputBuffer[static_cast<size_t>(output * height + k) * m_rowSize + slot * width * 3];
                m_layout.CopyPanelRow(index, k, data, row);
            }
        }
    }
}

// Sends what PrepData left in m_outputBuffer; `channelData` is only logged. MSG_DONTWAIT makes a
// full queue show up as a short count or an error, and the loop then pauses 500 microseconds and
// offers the rest. At the deadline the rest is dropped, and the next picture begins again with the
// first message.
int ColorLight5a75Output::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "ColorLight5a75Output::SendData(%p)\n", channelData);
    if (m_messages.empty())
        return 0;
    const auto start = std::chrono::steady_clock::now();
    const size_t total = m_messages.size();
    size_t sent = 0;
    int errorCount = 0;
    while (sent < total) {
        size_t offered = std::min(total - sent, MAX_MESSAGES_PER_CALL);
        int result = sendmmsg(m_socket.fd(), &m_messages[sent], offered, MSG_DONTWAIT);
        // Saved at once, because the calls before the log line may change errno.
        int error = errno;
        if (result > 0)
            sent += result;
        if (sent == total)
            break;
        // With 1500 messages the first call can take 1024, and the loop goes straight on to the
        // other 476 without a pause or a counted error.
        if (result == static_cast<int>(offered))
            continue; // the kernel's limit per call, not a failure
        ++errorCount;
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= SEND_DEADLINE_MS) {
            LogWarn(LOG_CHANNELOUT,
                    "sendmmsg() failed for ColorLight output (Socket: %d   output count: %zu/%zu   time: %dms) with "
                    "error: %d   %s, errorcount: %d\n",
                    m_socket.fd(), sent, total, static_cast<int>(elapsed), error, strerror(error), errorCount);
            if (++m_slowFrames > SLOW_FRAMES_BEFORE_WARNING) {
                LogWarn(LOG_CHANNELOUT, "%s\n", SLOW_WARNING);
                WarningHolder::AddWarningTimeout(SLOW_WARNING, SLOW_WARNING_SECONDS);
            }
            return m_channelCount;
        }
        sleepMicroseconds(500);
    }
    m_slowFrames = 0;
    return m_channelCount;
}

void ColorLight5a75Output::OverlayTestData(unsigned char* channelData, int cycleNum, int testType) {
    unsigned char* data = channelData + m_startChannel;
    const PanelMatrix& matrix = *m_layout.matrix;
    const int width = m_layout.panelWidth;
    const int row = m_layout.panelHeight <= 16 ? 1 : 2;
    for (int output = 0; output < m_layout.outputs; ++output) {
        for (int index : matrix.outputPanels[output]) {
            // With a longest chain of 4, a panel whose `chain` is 0 shows 4 in the legacy layout
            // and 1 otherwise.
            const LEDPanel& panel = matrix.panels[index];
            // The number shown is the panel's place along its chain from 1.
            int position = m_legacyLayout ? m_layout.longestChain - panel.chain : panel.chain + 1;
            panel.drawTestPattern(data, cycleNum, testType);
            panel.drawNumber(output + 1, width / 2 + 1, row, data);
            panel.drawNumber(position, width / 2 + 8, row, data);
        }
    }
}

void ColorLight5a75Output::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "ColorLight5a75Output::DumpConfig()\n");
    // The null tests let this run on an output whose layout has not been read.
    int width = m_layout.matrix ? m_layout.matrix->width : 0;
    int height = m_layout.matrix ? m_layout.matrix->height : 0;
    LogDebug(LOG_CHANNELOUT, "    Width          : %d\n", width);
    LogDebug(LOG_CHANNELOUT, "    Height         : %d\n", height);
    LogDebug(LOG_CHANNELOUT, "    Rows           : %d\n", m_layout.rows);
    LogDebug(LOG_CHANNELOUT, "    Row Size       : %d\n", m_rowSize);
    LogDebug(LOG_CHANNELOUT, "    m_fd           : %d\n", m_socket.fd());
    LogDebug(LOG_CHANNELOUT, "    Outputs        : %d\n", m_layout.outputs);
    LogDebug(LOG_CHANNELOUT, "    Longest Chain  : %d\n", m_layout.longestChain);
    LogDebug(LOG_CHANNELOUT, "    Inverted Data  : %d\n", m_layout.invertedData ? 1 : 0);
    LogDebug(LOG_CHANNELOUT, "    Interface      : %s\n", m_layout.interfaceName.c_str());
    ChannelOutput::DumpConfig();
}

class ColorLight5a75Plugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    ColorLight5a75Plugin() : NRPPlugins::Plugin("ColorLight5a75") {}

    // Only constructs the output. The caller takes ownership, as setUpOutput does with its
    // unique_ptr, and must call Init before any frame.
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new ColorLight5a75Output(startChannel, channelCount);
    }
};

// C linkage keeps the name unmangled, so it can be looked up by name in the loaded library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new ColorLight5a75Plugin();
}
