// The virtual display base: the map file, its fit into the display, the
// colour rule for a light and the background picture.

#include "channeloutput/VirtualDisplayBase.h"

#include <Magick++.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <tuple>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/SafeFiles.h"

namespace {

// Map previews and displays beyond this per side are refused: the display
// buffer of such a map would take gigabytes.
constexpr int MAX_DISPLAY_SIDE = 8192;

// Pairs the text of a map file's colour field with the colour kind it stands for. ColourKind()
// searches the tables below for an exact match, including case.
struct ColourName {
    const char* name;
    VirtualDisplayColour colour;
};

// Consulted for lights of three or four channels. "RGBW" has no kind of its own: it reads its
// first three channels as RGB, and LightColour() handles the fourth channel by the light's count.
constexpr ColourName CHANNEL_ORDERS[] = {
    { "RGB", VirtualDisplayColour::RGB }, { "RBG", VirtualDisplayColour::RBG },  { "GRB", VirtualDisplayColour::GRB },
    { "GBR", VirtualDisplayColour::GBR }, { "BRG", VirtualDisplayColour::BRG },  { "BGR", VirtualDisplayColour::BGR },
    { "RGBW", VirtualDisplayColour::RGB },
};

// Consulted only for lights of one channel, where the name says which part of the colour that
// channel drives.
constexpr ColourName SINGLE_COLOURS[] = {
    { "Red", VirtualDisplayColour::Red },
    { "Green", VirtualDisplayColour::Green },
    { "Blue", VirtualDisplayColour::Blue },
    { "White", VirtualDisplayColour::White },
};

// Which of c0, c1, c2 is red, green and blue, for RGB … BGR in enum order.
constexpr uint8_t CHANNEL_INDEX[6][3] = {
    { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 2, 0, 1 }, { 1, 2, 0 }, { 2, 1, 0 },
};

// Offsets of red, green and blue inside a display pixel for a colour order;
// false for an order that is none of the six.
bool ColourOrderOffsets(const std::string& order, int offsets[3]) {
    // Must list the orders in the same sequence as the rows of CHANNEL_INDEX, because the position
    // found here picks the row. For "GBR", row 3 gives red byte 2, green byte 0 and blue byte 1.
    static const char* const ORDERS[] = { "RGB", "RBG", "GRB", "GBR", "BRG", "BGR" };
    for (int o = 0; o < 6; o++) {
        if (order == ORDERS[o]) {
            // A colour's place in the channel order is its byte in the pixel.
            for (int k = 0; k < 3; k++)
                offsets[k] = CHANNEL_INDEX[o][k];
            return true;
        }
    }
    // offsets is left untouched, so a default set by the caller survives.
    return false;
}

// "#RRGGBB" read into the three bytes; false for anything else.
bool FixedColour(const std::string& field, uint8_t rgb[3]) {
    if (field.size() != 7 || field[0] != '#')
        return false;
    // All six digits are checked before anything is converted. That way std::stoi below cannot
    // throw, and rgb is not half written on a refusal. The cast is needed because isxdigit() is
    // undefined for negative char values.
    for (size_t i = 1; i < 7; i++) {
        if (!isxdigit(static_cast<unsigned char>(field[i])))
            return false;
    }
    // Takes two digits at a time from positions 1, 3 and 5: "#FF8000" gives 255, 128 and 0.
    for (int k = 0; k < 3; k++)
        rgb[k] = static_cast<uint8_t>(std::stoi(field.substr(1 + 2 * k, 2), nullptr, 16));
    return true;
}

// The colour kind for a light's colour field and count; Black for the
// combinations no rule covers, which then never read the channel data.
VirtualDisplayColour ColourKind(const std::string& field, int count) {
    // The count picks the table, so a name that does not suit its count ends as Black: "RGB" with
    // count 1, for example, or "Red" with count 3.
    if (count == 3 || count == 4) {
        for (const ColourName& order : CHANNEL_ORDERS) {
            if (field == order.name)
                return order.colour;
        }
    } else if (count == 1) {
        for (const ColourName& single : SINGLE_COLOURS) {
            if (field == single.name)
                return single.colour;
        }
    }
    return VirtualDisplayColour::Black;
}

// The last channel a light reads, counted from its first.
int ChannelReach(const virtualDisplayPixel& pixel) {
    // Lights of one channel get 2 as well, so for them this is an upper bound. The bounds check in
    // InitializePixelMap() and the range in GetRequiredChannelRanges() both use it and so agree
    // with each other.
    return pixel.count == 4 ? 3 : 2;
}

} // namespace

VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(%u, %u)\n", startChannel,
             channelCount);
}

VirtualDisplayBaseOutput::~VirtualDisplayBaseOutput() {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayBaseOutput::~VirtualDisplayBaseOutput()\n");
}

int VirtualDisplayBaseOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayBaseOutput::Init()\n");
    ConfigEntry entry(config, "the virtual display output", "its configuration", LOG_CHANNELOUT);
    // A missing or zero side falls back to 1280 or 1024, each side on its own: a width of 800
    // without a height gives 800 x 1024.
    int width = entry.Int("width", 0, 0, MAX_DISPLAY_SIDE);
    int height = entry.Int("height", 0, 0, MAX_DISPLAY_SIDE);
    m_width = width ? width : 1280;
    m_height = height ? height : 1024;
    // "pixelSize" takes precedence; "PixelSize" is read only when the first is absent. Zero then
    // means the default of 2. Above 1, each light also colours its neighbours.
    if (entry.has("pixelSize"))
        m_pixelSize = entry.Int("pixelSize", 2, 0, MAX_DISPLAY_SIDE);
    else if (entry.has("PixelSize"))
        m_pixelSize = entry.Int("PixelSize", 2, 0, MAX_DISPLAY_SIDE);
    if (m_pixelSize == 0)
        m_pixelSize = 2;
    if (entry.has("colorOrder"))
        m_colorOrder = entry.Text("colorOrder");
    if (entry.has("backgroundFilename"))
        m_backgroundFilename = entry.Text("backgroundFilename");
    // A percentage turned into a factor from 0 to 1: 50 becomes 0.5. The upper limit of 100 keeps
    // the scaled background bytes within 255.
    if (entry.has("backgroundBrightness"))
        m_backgroundBrightness = entry.Int("backgroundBrightness", 50, 0, 100) / 100.0f;
    if (!entry.valid())
        return 0;
    int offsets[3];
    // Only the verdict counts here; the offsets are dropped and worked out again in
    // InitializePixelMap(), which can ignore the result because a bad order has already failed
    // Init().
    if (!ColourOrderOffsets(m_colorOrder, offsets)) {
        LogErr(LOG_CHANNELOUT, "Invalid color order '%s' for the virtual display\n", ShortForLog(m_colorOrder).c_str());
        return 0;
    }
    return ChannelOutput::Init(config);
}

bool VirtualDisplayBaseOutput::AllocateDisplay() {
    try {
        // Needs both sides to be set already. assign() also zeroes the buffer, so the display
        // starts black even when it is allocated again. A display of 1280 x 1024 with 3 bytes per
        // pixel takes 3,932,160 bytes.
        m_virtualDisplay.assign(size_t(m_width) * size_t(m_height) * size_t(m_bytesPerPixel), 0);
    } catch (const std::bad_alloc&) {
        LogErr(LOG_CHANNELOUT, "Unable to malloc buffer\n");
        return false;
    }
    return true;
}

// Reads the map: first the preview size, then one light per line as x, y, an optional z, first
// channel, channel count and colour. Unsuitable lights are dropped and do not fail the call; an
// unreadable file or an unusable size does. m_channelBase must be set beforehand, since the
// channel check depends on it.
bool VirtualDisplayBaseOutput::InitializePixelMap() {
    std::string path = getNRPMediaDir("/config/virtualdisplaymap");
    if (!FileExists(path)) {
        LogErr(LOG_CHANNELOUT, "Error: %s does not exist\n", path.c_str());
        return false;
    }
    std::string text;
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    if (!ReadFileContents(path, text)) {
        LogErr(LOG_CHANNELOUT, "Error: unable to open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }

    int offsets[3] = { 0, 1, 2 };
    ColourOrderOffsets(m_colorOrder, offsets);
    int xOffset = 0;
    int yOffset = 0;
    bool firstLine = true;
    int outside = 0;
    int unreachable = 0;
    std::set<std::tuple<int, int, int>> placed;
    std::vector<std::string> fields;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; next then lands on the end of the text and the loop
        // stops after it.
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, (end == std::string::npos ? text.size() : end) - start);
        // A length of 1 including the newline is an empty line. Empty lines and comments are
        // skipped before the first-line test, so they may stand ahead of the preview size.
        bool skipped = next - start <= 1 || line[0] == '#';
        // Moved on before any continue below; otherwise a skipped line would be read again
        // forever.
        start = next;
        if (skipped)
            continue;
        fields.clear();
        split(line, ',', fields);

        // The first line that is not skipped is used up here even when it does not have two
        // fields. The display size must then be known already, and the scale and offsets stay as
        // they were.
        if (firstLine) {
            firstLine = false;
            if (fields.size() == 2) {
                int previewWidth = DecimalInt(fields[0]);
                int previewHeight = DecimalInt(fields[1]);
                if (previewWidth < 1 || previewHeight < 1 || previewWidth > MAX_DISPLAY_SIDE ||
                    previewHeight > MAX_DISPLAY_SIDE) {
                    LogErr(LOG_CHANNELOUT, "Error: %s: a preview of %d x %d cannot be shown\n", path.c_str(),
                           previewWidth, previewHeight);
                    return false;
                }
                m_previewWidth = previewWidth;
                m_previewHeight = previewHeight;
                // -1 marks a side that was not set. The display then takes the preview's size, and
                // its buffer can be allocated only now that the size is known.
                if (m_width == -1 || m_height == -1) {
                    m_width = m_previewWidth;
                    m_height = m_previewHeight;
                    if (!AllocateDisplay())
                        return false;
                }
                // The smaller ratio becomes the scale so that the whole preview fits, and the
                // spare room is split evenly on the other axis. A 640 x 480 preview on a 1280 x
                // 1024 display has ratios 2 and 2.13: the scale is 2, and yOffset is (1024 - 960)
                // / 2 = 32.
                double wRatio = double(m_width) / m_previewWidth;
                double hRatio = double(m_height) / m_previewHeight;
                if (wRatio > hRatio) {
                    m_scale = static_cast<float>(hRatio);
                    xOffset = static_cast<int>((m_width - m_previewWidth * m_scale) * 0.5f);
                } else {
                    m_scale = static_cast<float>(wRatio);
                    yOffset = static_cast<int>((m_height - m_previewHeight * m_scale) * 0.5f);
                }
            }
            // Guards the case where neither the configuration nor this line gave a usable size;
            // the position arithmetic below depends on one.
            if (m_width < 1 || m_height < 1) {
                LogErr(LOG_CHANNELOUT, "Error: %s does not start with the preview size\n", path.c_str());
                return false;
            }
            continue;
        }

        // Five fields are a light without z, six a light with it. Lines of any other length are
        // passed over without a warning.
        if (fields.size() != 5 && fields.size() != 6)
            continue;
        virtualDisplayPixel pixel;
        pixel.x = DecimalInt(fields[0]);
        pixel.y = DecimalInt(fields[1]);
        size_t nextField = 2;
        if (fields.size() == 6)
            pixel.z = DecimalInt(fields[nextField++]);
        pixel.channel = DecimalInt(fields[nextField++]);
        pixel.count = DecimalInt(fields[nextField++]);
        const std::string& colour = fields[nextField];

        float screenX = xOffset + pixel.x * m_scale;
        // The map counts y upwards from the bottom, while display rows count down from the top, so
        // y is flipped. With a height of 1024, yOffset 32 and scale 2, y = 0 lands on row 991 and
        // y = 479 on row 33.
        float screenY = m_height - (yOffset + pixel.y * m_scale) - 1;
        // Truncation toward zero keeps anything above -1 on the first row or column.
        if (!(screenX > -1.0f && screenX < m_width && screenY > -1.0f && screenY < m_height)) {
            outside++;
            continue;
        }
        // LightColour() reads the channel data without a check of its own, so every light kept
        // must have its whole reach inside the buffer. The sum is done in 64 bits because a
        // channel number near the int limit would overflow.
        if (pixel.channel < 0 ||
            int64_t(m_channelBase) + pixel.channel + ChannelReach(pixel) >= int64_t(NRPD_MAX_CHANNELS)) {
            unreachable++;
            continue;
        }
        // The first light at a map position wins and later ones are dropped silently. The key is
        // the map position, not the screen position, so lights that scaling puts on the same
        // display pixel are all kept. Testing this last means a light refused above does not block
        // its position for a later one.
        if (!placed.emplace(pixel.x, pixel.y, pixel.z).second)
            continue;

        uint8_t fixed[3];
        // A "#RRGGBB" field is tried first and applies whatever the channel count; only other text
        // goes through the name tables.
        if (FixedColour(colour, fixed)) {
            pixel.colour = VirtualDisplayColour::Fixed;
            pixel.fixedRed = fixed[0];
            pixel.fixedGreen = fixed[1];
            pixel.fixedBlue = fixed[2];
        } else {
            pixel.colour = ColourKind(colour, pixel.count);
        }
        pixel.screenX = static_cast<int>(screenX);
        pixel.screenY = static_cast<int>(screenY);
        // Worked out once here so that drawing a frame needs no position arithmetic for the light
        // itself. On a display 1280 wide with 3 bytes per pixel, column 10 of row 2 starts at (2 *
        // 1280 + 10) * 3 = 7710. In BGR order, red is then byte 7712, green 7711 and blue 7710.
        int pixelStart = (pixel.screenY * m_width + pixel.screenX) * m_bytesPerPixel;
        pixel.redOffset = pixelStart + offsets[0];
        pixel.greenOffset = pixelStart + offsets[1];
        pixel.blueOffset = pixelStart + offsets[2];
        m_pixels.push_back(pixel);
    }
    // firstLine is still set when the file held nothing but empty lines and comments. With a size
    // from the configuration, such a map is accepted and simply has no lights.
    if (firstLine && (m_width < 1 || m_height < 1)) {
        LogErr(LOG_CHANNELOUT, "Error: %s does not start with the preview size\n", path.c_str());
        return false;
    }
    // Reported as one total after the loop, so a badly fitting map does not fill the log with a
    // line per light.
    if (outside)
        LogWarn(LOG_CHANNELOUT, "%s: %d lights lie outside the %d x %d display and are not shown\n", path.c_str(),
                outside, m_width, m_height);
    if (unreachable)
        LogWarn(LOG_CHANNELOUT, "%s: %d lights use channels outside the channel buffer and are not shown\n",
                path.c_str(), unreachable);

    // Left until last because the first map line may have set the size and allocated the buffer.
    // Its failures do not reach the caller: a display without its picture still works.
    LoadBackgroundImage();
    return true;
}

void VirtualDisplayBaseOutput::LoadBackgroundImage() {
    if (m_backgroundFilename.empty())
        return;
    const size_t displayBytes = size_t(m_width) * size_t(m_height) * 3;
    // Covers a buffer that was not allocated. The copy below places three bytes per pixel, so it
    // needs at least this much room.
    if (m_virtualDisplay.size() < displayBytes)
        return;
    // The name comes from the output's configuration: it may only pick a
    // file in the images folder, never one elsewhere on the player.
    if (m_backgroundFilename[0] == '/' || hasDotDotComponent(m_backgroundFilename)) {
        LogErr(LOG_CHANNELOUT, "Background image '%s' refused: it must name a file in the images folder\n",
               ShortForLog(m_backgroundFilename).c_str());
        return;
    }
    std::string folder = getNRPMediaDir("/images");
    std::string path = folder + "/" + m_backgroundFilename;
    if (!FileExists(path)) {
        LogWarn(LOG_CHANNELOUT, "Background image does not exist: %s\n", path.c_str());
        return;
    }
    std::string data;
    // The picture is read into memory and decoded from there, so the image library gets the bytes
    // and not the configured name.
    if (!readBeneath(folder, m_backgroundFilename, data)) {
        LogErr(LOG_CHANNELOUT, "Could not read background image %s\n", path.c_str());
        return;
    }

    Magick::Blob pixels;
    int columns = 0;
    int rows = 0;
    try {
        Magick::Image image;
        // Keeps the library's warnings from being thrown as exceptions, so a picture that decodes
        // with mere warnings is still used.
        image.quiet(true);
        image.read(Magick::Blob(data.data(), data.size()));
        // Scaling to a plain geometry keeps the picture's proportions, so it may fill only one
        // axis. A picture of 800 x 400 on a 1280 x 1024 display becomes 1280 x 640, which is why
        // the real size is read back below.
        image.scale(Magick::Geometry(size_t(m_width), size_t(m_height)));
        image.type(Magick::TrueColorType);
        image.write(&pixels, "RGBA", 8);
        columns = static_cast<int>(image.columns());
        rows = static_cast<int>(image.rows());
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "GraphicsMagick exception reading %s: %s\n", path.c_str(), error.what());
        return;
    }
    // The loops below index the blob by columns and rows alone, so a shorter one is refused before
    // it can be read past its end.
    if (pixels.length() < size_t(columns) * size_t(rows) * 4)
        return;

    const uint8_t* source = static_cast<const uint8_t*>(pixels.data());
    // Centres the picture: 640 rows on a display of 1024 start at row 192, and the rows above and
    // below stay black. Rows and columns that fall outside the display are skipped in the loops.
    int xStart = (m_width - columns) / 2;
    int yStart = (m_height - rows) / 2;
    for (int r = 0; r < rows; r++) {
        int row = yStart + r;
        if (row < 0 || row >= m_height)
            continue;
        for (int c = 0; c < columns; c++) {
            int column = xStart + c;
            if (column < 0 || column >= m_width)
                continue;
            // The source has four bytes per pixel and the display three, hence the two strides.
            // The fourth source byte, alpha, is not copied.
            const uint8_t* from = source + (size_t(r) * columns + c) * 4;
            uint8_t* to = &m_virtualDisplay[(size_t(row) * m_width + column) * 3];
            for (int k = 0; k < 3; k++)
                to[k] = static_cast<uint8_t>(from[k] * m_backgroundBrightness);
        }
    }
}

void VirtualDisplayBaseOutput::LightColour(const virtualDisplayPixel& pixel, const unsigned char* channelData,
                                           uint8_t& r, uint8_t& g, uint8_t& b) {
    // Only an address at this point. Black and Fixed return without reading through it.
    const unsigned char* c = channelData + pixel.channel;
    switch (pixel.colour) {
    case VirtualDisplayColour::Black:
        r = g = b = 0;
        return;
    case VirtualDisplayColour::Fixed:
        r = pixel.fixedRed;
        g = pixel.fixedGreen;
        b = pixel.fixedBlue;
        return;
    case VirtualDisplayColour::Red:
        r = c[0];
        g = b = 0;
        return;
    case VirtualDisplayColour::Green:
        g = c[0];
        r = b = 0;
        return;
    case VirtualDisplayColour::Blue:
        b = c[0];
        r = g = 0;
        return;
    case VirtualDisplayColour::White:
        r = g = b = c[0];
        return;
    default:
        break;
    }
    // A nonzero white channel replaces the other three and is shown as grey: 10, 20, 30, 40 gives
    // 40, 40, 40. With white at 0, the first three channels are used as for a light of three.
    if (pixel.count == 4 && c[3]) {
        r = g = b = c[3];
        return;
    }
    // The subtraction turns the colour kind into a table row, so the six orders must stay
    // consecutive in the enum and in the table's sequence. For GRB the row is 1, 0, 2: channels
    // 10, 20, 30 give red 20, green 10 and blue 30.
    const uint8_t* index = CHANNEL_INDEX[int(pixel.colour) - int(VirtualDisplayColour::RGB)];
    r = c[index[0]];
    g = c[index[1]];
    b = c[index[2]];
}

void VirtualDisplayBaseOutput::NeighbourColour(uint8_t& r, uint8_t& g, uint8_t& b) const {
    // Size 2 draws a softer plus so the light's own pixel stands out.
    if (m_pixelSize == 2) {
        // Divides first, in whole numbers: 255 becomes 63 * 3 = 189, and levels below 4 become 0.
        // Sizes other than 2 keep the full colour.
        r = static_cast<uint8_t>(r / 4 * 3);
        g = static_cast<uint8_t>(g / 4 * 3);
        b = static_cast<uint8_t>(b / 4 * 3);
    }
}

// The offsets are not checked here, so callers must pass ones that lie inside the buffer.
// InitializePixelMap() makes sure of this for a light's own pixel.
void VirtualDisplayBaseOutput::DrawPixel(int rOffset, int gOffset, int bOffset, uint8_t r, uint8_t g, uint8_t b) {
    m_virtualDisplay[rOffset] = r;
    m_virtualDisplay[gOffset] = g;
    m_virtualDisplay[bOffset] = b;
}

void VirtualDisplayBaseOutput::DrawPixels(unsigned char* channelData) {
    // The buffer is empty before AllocateDisplay() and after it has been released, and there is
    // nothing to draw into then.
    if (m_virtualDisplay.empty())
        return;
    for (const virtualDisplayPixel& pixel : m_pixels) {
        uint8_t r, g, b;
        LightColour(pixel, channelData, r, g, b);
        // Drawn before NeighbourColour() changes r, g and b, so the light itself keeps its full
        // colour.
        DrawPixel(pixel.redOffset, pixel.greenOffset, pixel.blueOffset, r, g, b);
        if (m_pixelSize > 1) {
            NeighbourColour(r, g, b);
            ForEachNeighbour(pixel, [&](int x, int y) {
                // The distance in bytes from the light to its neighbour. It is the same for all
                // three colours, so it can be added to each offset. At 1280 wide with 3 bytes per
                // pixel, the pixel to the right is +3 and the one below +3840.
                int shift = ((y - pixel.screenY) * m_width + (x - pixel.screenX)) * m_bytesPerPixel;
                DrawPixel(pixel.redOffset + shift, pixel.greenOffset + shift, pixel.blueOffset + shift, r, g, b);
            });
        }
    }
}

void VirtualDisplayBaseOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_pixels.empty()) {
        // A range that holds no channel.
        addRange(NRPD_MAX_CHANNELS, 0);
        return;
    }
    // pixel.channel counts from m_channelBase, so the base is added only at the end. Lights at
    // channels 30 with count 3 and 90 with count 4, on a base of 0, give 30 to 93. The result is
    // one range that also spans the unused channels in between.
    int lowest = INT_MAX;
    int highest = 0;
    for (const virtualDisplayPixel& pixel : m_pixels) {
        lowest = std::min(lowest, pixel.channel);
        highest = std::max(highest, pixel.channel + ChannelReach(pixel));
    }
    addRange(m_channelBase + lowest, m_channelBase + highest);
}

void VirtualDisplayBaseOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "VirtualDisplayBaseOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    width         : %d\n", m_width);
    LogDebug(LOG_CHANNELOUT, "    height        : %d\n", m_height);
    LogDebug(LOG_CHANNELOUT, "    scale         : %0.3f\n", m_scale);
    LogDebug(LOG_CHANNELOUT, "    preview width : %d\n", m_previewWidth);
    LogDebug(LOG_CHANNELOUT, "    preview height: %d\n", m_previewHeight);
    LogDebug(LOG_CHANNELOUT, "    color Order   : %s\n", m_colorOrder.c_str());
    // Counts the lights that were kept, so it can be lower than the number of light lines in the
    // map file.
    LogDebug(LOG_CHANNELOUT, "    pixel count   : %d\n", static_cast<int>(m_pixels.size()));
    LogDebug(LOG_CHANNELOUT, "    pixel size    : %d\n", m_pixelSize);
    ChannelOutput::DumpConfig();
}
