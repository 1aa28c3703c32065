// The plug-in library nrp-co-matrix-LinsnRV9: the Linsn RV9 card output and
// its plug-in. The card image is laid out once per picture in PrepData and
// cut into the fixed frames by SendData, all in buffers made in Init.

#include "channeloutput/Linsn-RV9.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"

namespace {

// Frame-start packet bytes, as offsets into the whole frame.
constexpr int PACKET_NUMBER = 14;
constexpr int START_MARK = 22;
constexpr int START_KIND = 26;
constexpr int START_D27 = 27;
constexpr int START_ALL_ONES = 28;
constexpr int START_HOST = 39;
constexpr int START_FORMAT = 45;
// Set in the second discovery packet only.
constexpr int DISCOVERY_SECOND = 47;

constexpr MacAddress CARD_ADDRESS = { 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE };
constexpr MacAddress BROADCAST = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
// Pixels in one data packet.
constexpr uint32_t PACKET_PIXELS = 480;
const char* const NAME = "Linsn output";

// The card is given a second after each greeting packet, before the next
// greeting and before the first picture.
constexpr std::chrono::seconds DISCOVERY_WAIT{ 1 };

} // namespace

// The formats must stay ordered from small to large, because chooseFormat takes the first one that
// fits. The pause is a real sleep until setPause replaces it.
LinsnRV9Output::LinsnRV9Output(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount),
      m_formats{ { 0xD2, 512, 256, 96, 0x0F }, { 0xC2, 1024, 512, 1632, 0x1F } },
      m_pause([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }) {
    LogDebug(LOG_CHANNELOUT, "LinsnRV9Output::LinsnRV9Output(%u, %u)\n", startChannel, channelCount);
}

LinsnRV9Output::~LinsnRV9Output() {
    LogDebug(LOG_CHANNELOUT, "LinsnRV9Output::~LinsnRV9Output()\n");
}

std::string LinsnRV9Output::GetOutputType() const {
    return "Linsn Panels";
}

bool LinsnRV9Output::SupportsTesting() const {
    return true;
}

// The pointer leads into m_formats, so it is good only as long as this output lives.
const LinsnRV9Output::FormatCode* LinsnRV9Output::format() const {
    return m_formatIndex < 0 ? nullptr : &m_formats[m_formatIndex];
}

// The order matters: the layout gives the matrix size, the size gives the format, and the format
// gives the packet count and the image buffer. The greeting comes after these because its packet
// carries the format and the host address and needs the open socket. Each failure returns 0.
int LinsnRV9Output::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "LinsnRV9Output::Init(JSON)\n");
    ConfigEntry entry(config, "channeloutputs.json", NAME, LOG_CHANNELOUT);
    std::string sourceMAC = entry.Text("sourceMAC");
    if (!entry.valid() || !m_layout.Read(config, m_startChannel, NAME, false))
        return 0;
    m_width = m_layout.matrix->width;
    m_height = m_layout.matrix->height;
    int lastPixelEnd = 0;
    if (!chooseFormat(lastPixelEnd))
        return 0;
    const FormatCode& f = m_formats[m_formatIndex];
    // Replaces the count given to the constructor; SendData and GetRequiredChannelRanges work with
    // the layout's count from here on.
    m_channelCount = m_layout.channelCount();
    // For the 512 x 256 format this is 393216 + 96 = 393312 bytes.
    m_imageSize = static_cast<int>(f.width * f.height * 3 + f.dataOffset);
    // The count of data packets cards have always been sent stops short of
    // the last panel pixel at some sizes (512 x 256) and runs past the image
    // at others (1024 x 512): it is kept only where it carries the last
    // pixel, and no piece reaches past the image padded to whole packets.
    int cardCount = static_cast<int>((f.dataOffset + f.width * m_height) / PACKET_PIXELS);
    int needed = (lastPixelEnd + DATA_SIZE - 1) / DATA_SIZE;
    int padded = (m_imageSize + DATA_SIZE - 1) / DATA_SIZE;
    // A full 512 x 256 wall has a cardCount of 131168 / 480 = 273, but its last pixel ends at byte
    // 393312 and needs 274 pieces, so 274 are sent. A full 1024 x 512 wall has a cardCount of
    // 1095, cut to the 1094 pieces of the padded image. The + 1 is the frame-start packet.
    m_framePackets = std::min(std::max(cardCount, needed), padded) + 1;
    // The zeros matter beyond the padding: PrepData writes panel pixels only, so every other place
    // in the image keeps the zero it gets here.
    m_image.assign(static_cast<size_t>(padded) * DATA_SIZE, 0);

    bool ownAddress = sourceMAC.empty();
    // A configured address is parsed before the socket is opened, while the interface's own
    // address can be read only afterwards.
    if (!ownAddress && !ParseMacAddress(sourceMAC, m_hostMAC)) {
        LogErr(LOG_CHANNELOUT, "%s: sourceMAC '%s' is not six hexadecimal fields separated by ':'\n", NAME,
               sourceMAC.c_str());
        return 0;
    }
    m_packet.fill(0);
    // The EtherType field of the Ethernet header. It is set once: buildFrameStart writes the
    // addresses before it and clears from HEADER_START on, so these two bytes last for all
    // packets.
    m_packet[12] = 0xAA;
    m_packet[13] = 0x55;
    if (!m_socket.Open(m_layout.interfaceName, MacAddress{}, "inteface"))
        return 0;
    if (ownAddress && !m_socket.ReadHardwareAddress(m_hostMAC)) {
        LogErr(LOG_CHANNELOUT, "%s: interface %s has no Ethernet address; set \"sourceMAC\" to send from\n", NAME,
               m_layout.interfaceName.c_str());
        return 0;
    }
    if (!discover())
        return 0;
    m_layout.AddAutoOverlayModel(config, m_startChannel);
    return ChannelOutput::Init(config);
}

// Works in two steps: pick the smallest format that holds the wall, then check that each output's
// chain fits its band of rows in that format. m_formatIndex is set only at the very end, so a
// refused layout does not select a format.
bool LinsnRV9Output::chooseFormat(int& lastPixelEnd) {
    const PanelMatrix& layout = *m_layout.matrix;
    if (layout.panelCount == 0) {
        LogErr(LOG_CHANNELOUT, "%s: no panels to show\n", NAME);
        return false;
    }
    // An exact fit counts: 512 x 256 takes the first format, 513 x 256 the second. The casts turn
    // a negative size into a huge one, which fits nowhere.
    auto fits = [this](const FormatCode& f) { return f.width >= uint32_t(m_width) && f.height >= uint32_t(m_height); };
    auto chosen = std::find_if(m_formats.begin(), m_formats.end(), fits);
    if (chosen == m_formats.end()) {
        LogErr(LOG_CHANNELOUT, "Error finding valid format code for width: %d\n", m_width);
        return false;
    }
    // Each output fills panel-height rows of the card image with its panels
    // side by side, the first of the chain at the right; where the panels
    // hang on the wall does not bound that.
    int panelWidth = m_layout.panelWidth;
    int panelHeight = m_layout.panelHeight;
    for (int o = 0; o < PanelMatrix::MAX_OUTPUTS; ++o) {
        const std::vector<int>& chain = layout.outputPanels[o];
        int count = static_cast<int>(chain.size());
        if (count == 0)
            continue;
        // Output o owns rows o * panelHeight up to the next band, whether or not the outputs
        // before it have panels. With panels 32 high, the 256 rows of the smaller format hold
        // outputs 0 to 7.
        if (uint32_t((o + 1) * panelHeight) > chosen->height || uint32_t(count * panelWidth) > chosen->width) {
            LogErr(LOG_CHANNELOUT, "%s: the %d panels of output %d do not fit the %ux%u card image of format 0x%02X\n",
                   NAME, count, o, chosen->width, chosen->height, chosen->code);
            return false;
        }
        for (int index : chain) {
            // PrepData computes a panel's slot as count - 1 - chain. A number past the count would
            // make the slot negative and put the pixels ahead of the output's own columns.
            if (layout.panels[index].chain >= count) {
                LogErr(LOG_CHANNELOUT, "%s: panel number %d of output %d is past the %d panels the output holds\n",
                       NAME, layout.panels[index].chain, o, count);
                return false;
            }
        }
        // Outputs side by side on the wall still follow each other down the image.
        lastPixelEnd = static_cast<int>(chosen->dataOffset +
                                        3 * (chosen->width * ((o + 1) * panelHeight - 1) + count * panelWidth));
    }
    m_formatIndex = static_cast<int>(chosen - m_formats.begin());
    return true;
}

// Needs the format and the host address to be set. It wipes everything behind the Ethernet header
// first, because the buffer still holds the last packet sent: image data after a picture, the two
// extra bytes after the discovery.
void LinsnRV9Output::buildFrameStart(const MacAddress& destination) {
    const FormatCode& f = m_formats[m_formatIndex];
    std::copy(destination.begin(), destination.end(), m_packet.begin());
    std::copy(m_hostMAC.begin(), m_hostMAC.end(), m_packet.begin() + 6);
    std::fill(m_packet.begin() + HEADER_START, m_packet.end(), 0);
    m_packet[START_MARK] = 0x96;
    m_packet[START_KIND] = 0x85;
    m_packet[START_D27] = static_cast<uint8_t>(f.d27);
    std::fill_n(m_packet.begin() + START_ALL_ONES, 4, 0xFF);
    // The host address goes in a second time, inside the packet body. Its six bytes take 39 to 44
    // and end right before START_FORMAT.
    std::copy(m_hostMAC.begin(), m_hostMAC.end(), m_packet.begin() + START_HOST);
    m_packet[START_FORMAT] = static_cast<uint8_t>(f.code);
}

// The whole fixed-size buffer goes out each time, so callers only fill in what differs between
// packets.
bool LinsnRV9Output::send() {
    if (m_socket.Send(m_packet.data(), m_packet.size()) >= 0)
        return true;
    // A card unplugged mid-show fails every picture.
    LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "Error sending row data packet: %s\n", strerror(errno));
    return false;
}

bool LinsnRV9Output::discover() {
    buildFrameStart(BROADCAST);
    if (!send())
        return false;
    // The second greeting is the first one with these two bytes set, so they may change only after
    // the first send. The next buildFrameStart clears them again.
    m_packet[DISCOVERY_SECOND] = 0xFE;
    m_packet[DISCOVERY_SECOND + 1] = 0xFF;
    m_pause(DISCOVERY_WAIT);
    if (!send())
        return false;
    m_pause(DISCOVERY_WAIT);
    return true;
}

// Must run before SendData, which only cuts up the image laid out here. The sub-matrices are drawn
// into the channel data first, so that the panel rows copied afterwards already contain them.
void LinsnRV9Output::PrepData(unsigned char* channelData) {
    m_layout.subMatrices->OverlaySubMatrices(channelData);
    const PanelMatrix& layout = *m_layout.matrix;
    const FormatCode& f = m_formats[m_formatIndex];
    const unsigned char* matrixData = channelData + m_startChannel;
    int panelWidth = m_layout.panelWidth;
    int panelHeight = m_layout.panelHeight;
    for (int o = 0; o < m_layout.outputs; ++o) {
        const std::vector<int>& chain = layout.outputPanels[o];
        int count = static_cast<int>(chain.size());
        for (int index : chain) {
            // Turns the chain around: of four panels, number 0 gets slot 3 at the right end and
            // number 3 gets slot 0.
            int slot = count - 1 - layout.panels[index].chain;
            for (int k = 0; k < panelHeight; ++k) {
                // Example with 32 x 16 panels in the 512-wide format: row 2 of a panel in slot 3
                // of output 1 is image row 18, column 96, at byte 96 + 3 * (512 * 18 + 96) =
                // 28032.
                uint8_t* out = m_image.data() + f.dataOffset + 3 * (f.width * (o * panelHeight + k) + slot * panelWidth);
                m_layout.CopyPanelRow(index, k, matrixData, out);
            }
        }
    }
}

// Sends the image PrepData left; the channel data passed in is only logged. The first failed
// packet ends the picture and returns 0.
int LinsnRV9Output::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "LinsnRV9Output::SendData(%p)\n", channelData);
    buildFrameStart(CARD_ADDRESS);
    if (!send())
        return 0;
    // The frame-start fields lie between these two offsets and would otherwise go out in every
    // data packet. The addresses and the EtherType in front stay as they are.
    std::fill(m_packet.begin() + HEADER_START, m_packet.begin() + DATA_START, 0);
    const uint8_t* piece = m_image.data();
    // Numbers start at 1 because the frame-start packet, with zeros in these bytes, counts as 0.
    // Packet i carries the image from byte (i - 1) * 1440 on.
    for (int i = 1; i < m_framePackets; ++i, piece += DATA_SIZE) {
        // Low byte first: packet 274 is 0x0112 and goes out as 12 01.
        m_packet[PACKET_NUMBER] = static_cast<uint8_t>(i);
        m_packet[PACKET_NUMBER + 1] = static_cast<uint8_t>(i >> 8);
        std::memcpy(m_packet.data() + DATA_START, piece, DATA_SIZE);
        if (!send())
            return 0;
    }
    return m_channelCount;
}

// Call it after Init: both the channel count and the sub-matrices come from the layout read there.
void LinsnRV9Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelCount - 1);
    // The frame reader loads only the channels outputs ask for.
    m_layout.subMatrices->GetRequiredChannelRanges(addRange);
}

// Draws into the channel data, not the card image, so the test shows only after PrepData has run
// on the same data.
void LinsnRV9Output::OverlayTestData(unsigned char* channelData, int cycleNum, int testType) {
    const PanelMatrix& layout = *m_layout.matrix;
    unsigned char* matrixData = channelData + m_startChannel;
    int panelWidth = m_layout.panelWidth;
    int row = m_layout.panelHeight <= 16 ? 1 : 2;
    for (int o = 0; o < m_layout.outputs; ++o) {
        const std::vector<int>& chain = layout.outputPanels[o];
        for (size_t j = 0; j < chain.size(); ++j) {
            const LEDPanel& panel = layout.panels[chain[j]];
            panel.drawTestPattern(matrixData, cycleNum, testType);
            // The numbers go on after the pattern so that it does not cover them. Both count from
            // 1: the third panel in the list of output 0 is marked 1 and 3, at 17 and 24 on a
            // panel 32 wide.
            panel.drawNumber(o + 1, panelWidth / 2 + 1, row, matrixData);
            panel.drawNumber(static_cast<int>(j) + 1, panelWidth / 2 + 8, row, matrixData);
        }
    }
}

int LinsnRV9Output::Close() {
    LogDebug(LOG_CHANNELOUT, "LinsnRV9Output::Close()\n");
    return ChannelOutput::Close();
}

void LinsnRV9Output::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "LinsnRV9Output::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Interface      : %s\n", m_layout.interfaceName.c_str());
    LogDebug(LOG_CHANNELOUT, "    Width          : %d\n", m_width);
    LogDebug(LOG_CHANNELOUT, "    Height         : %d\n", m_height);
    LogDebug(LOG_CHANNELOUT, "    m_fd           : %d\n", m_socket.fd());
    LogDebug(LOG_CHANNELOUT, "    m_pktSize      : %d\n", m_pktSize);
    LogDebug(LOG_CHANNELOUT, "    m_framePackets : %d (0x%02x)\n", m_framePackets, m_framePackets);
    LogDebug(LOG_CHANNELOUT, "    m_formatIndex  : %d\n", m_formatIndex);
    // The format lines appear only once Init has chosen a format.
    if (const FormatCode* f = format()) {
        LogDebug(LOG_CHANNELOUT, "    Fmt Code       : 0x%02x\n", f->code);
        LogDebug(LOG_CHANNELOUT, "    Fmt Width      : %d\n", f->width);
        LogDebug(LOG_CHANNELOUT, "    Fmt Height     : %d\n", f->height);
        LogDebug(LOG_CHANNELOUT, "    Fmt Data Offset: %d\n", f->dataOffset);
        LogDebug(LOG_CHANNELOUT, "    Fmt D27        : 0x%02x\n", f->d27);
    }
    ChannelOutput::DumpConfig();
}

class LinsnRV9Plugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    LinsnRV9Plugin() : NRPPlugins::Plugin("LinsnRV9") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new LinsnRV9Output(startChannel, channelCount);
    }
};

// The unmangled entry point of the library. Each call makes a new plug-in object and leaves it to
// the caller.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new LinsnRV9Plugin();
}
