// The frame-buffer display: device set-up, the conversion of pictures into
// the display's pixel format, and the draw thread with its page flips and
// transitions.

#include "FrameBuffer.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <json/value.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Shows pictures on a Linux frame buffer, from RGB input to the mapped display memory. FBInit sets
// up the device and buffers and starts the draw thread. FBCopyData then converts a picture into
// m_incoming, and FBStartDraw marks it ready and wakes the thread, which copies it to m_drawing
// and puts it on a page with a transition. m_bufferLock guards the incoming picture and the
// wake-up flags, m_drawLock the pages; where both are held, m_drawLock is taken first. With
// automatic sync and several pages, the thread flips pages at the vertical sync instead of running
// transitions.
const char* const X11_WARNING = "X11 FrameBuffer configured, but NRP is not compiled with X11 support";
const char* const CONFIG_FILE = "model-overlays.json";
// Bounds that keep the mapping and the back buffers of a sane size.
constexpr int MAX_SIDE = 16384;
constexpr int MAX_PAGES = 16;
// Transitions last about 0.8 s whatever the display's size.
constexpr int64_t SLIDE_US = 1600000;
// Shared out evenly over the squares of the mosaic.
constexpr int64_t MOSAIC_US = 800000;
// A band of 32 rows opens two rows a step, so 16 steps of 50 ms make 0.8 s.
constexpr int64_t BLINDS_STEP_US = 50000;
// Must stay even, as FBDrawHorzBlinds goes through a band in pairs of rows.
constexpr int BLIND = 32;
constexpr int SQUARE = 32;
// Pixels of a picture at 16 bits per pixel compared with the last one at a time.
constexpr int SIXTEEN_BIT_RUN = 64;
// Pacing of the sync loop on a display that cannot report its vertical sync.
constexpr int64_t NO_VSYNC_US = 16667;

// Owns the device's descriptor, with -1 meaning closed, so close may be called again and the
// destructor may follow an explicit close.
class LinuxFrameBufferDevice : public FrameBufferDevice {
public:
    ~LinuxFrameBufferDevice() override { close(); }

    bool open(const std::string& path) override {
        m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return m_fd >= 0;
    }
    void close() override {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool getVariableInfo(fb_var_screeninfo& info) override { return ioctl(m_fd, FBIOGET_VSCREENINFO, &info) == 0; }
    bool putVariableInfo(fb_var_screeninfo& info) override { return ioctl(m_fd, FBIOPUT_VSCREENINFO, &info) == 0; }
    bool getFixedInfo(fb_fix_screeninfo& info) override { return ioctl(m_fd, FBIOGET_FSCREENINFO, &info) == 0; }
    bool pan(const fb_var_screeninfo& info) override {
        // The request takes a writable structure and the kernel may write to it; the copy keeps
        // the caller's settings unchanged.
        fb_var_screeninfo copy = info;
        return ioctl(m_fd, FBIOPAN_DISPLAY, &copy) == 0;
    }
    bool waitForVsync() override {
        uint32_t screen = 0;
        return ioctl(m_fd, FBIO_WAITFORVSYNC, &screen) == 0;
    }
    uint8_t* map(size_t size) override {
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        // mmap reports failure as MAP_FAILED, which is not null, while the caller tests for null.
        return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
    }
    void unmap(uint8_t* memory, size_t size) override { munmap(memory, size); }
    bool hideConsole() override {
        int console = ::open("/dev/console", O_RDWR | O_CLOEXEC);
        if (console < 0)
            return false;
        // Graphics mode keeps the text console from drawing over the pictures. It lasts after the
        // descriptor is closed. Only a failure to open the console is reported.
        ioctl(console, KDSETMODE, KD_GRAPHICS);
        ::close(console);
        return true;
    }

private:
    int m_fd = -1;
};

// A device name names a file in the device folder, nothing beside or above it.
bool plainDeviceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Rows a band of the vertical wipes and slides holds.
int bandRows(int height) {
    // A height of 1080 gives bands of 4 rows and 1078 gives 2. An odd height also gets 2, and
    // CopyRows cuts the band that sticks out.
    return height % 4 == 0 ? 4 : 2;
}

// The pause of a wipe step.
int64_t wipePause(int height) {
    // Doubled for the 4-row bands, which need half as many steps: 1080 rows take 270 steps of 2962
    // us and 1078 rows take 539 steps of 1484 us, about 0.8 s both times. The height must not be
    // 0, which SetPixelGrid ensures.
    return (height % 4 == 0 ? 2 * SLIDE_US : SLIDE_US) / height;
}

// Places a colour value at bit `shift`, or to the right for a negative one.
uint16_t placed(int value, int shift) {
    return uint16_t(shift >= 0 ? value << shift : value >> -shift);
}

void logBitfields(int level, const char* heading, const fb_var_screeninfo& info) {
    if (!WillLog(level, LOG_CHANNELOUT))
        return;
    _LogWrite(__FILE__, __LINE__, level, LOG_CHANNELOUT, "%s", heading);
    _LogWrite(__FILE__, __LINE__, level, LOG_CHANNELOUT, " R: %d (%d bits)\n", info.red.offset, info.red.length);
    _LogWrite(__FILE__, __LINE__, level, LOG_CHANNELOUT, " G: %d (%d bits)\n", info.green.offset, info.green.length);
    _LogWrite(__FILE__, __LINE__, level, LOG_CHANNELOUT, " B: %d (%d bits)\n", info.blue.offset, info.blue.length);
}

} // namespace

std::unique_ptr<FrameBufferDevice> makeLinuxFrameBufferDevice() {
    return std::make_unique<LinuxFrameBufferDevice>();
}

// InitializeFrameBuffer gets its device through this pointer, so a different FrameBufferDevice can
// be put in its place before FBInit runs.
std::unique_ptr<FrameBufferDevice> (*frameBufferDeviceFactory)() = makeLinuxFrameBufferDevice;

FrameBuffer::FrameBuffer() : m_seed(unsigned(time(nullptr))), m_varInfo(std::make_unique<fb_var_screeninfo>()) {
    LogDebug(LOG_CHANNELOUT, "FrameBuffer::FrameBuffer()\n");
}

// The thread is joined before the pages are blanked and unmapped, as it would otherwise write to
// memory that is gone.
FrameBuffer::~FrameBuffer() {
    {
        // Changing the flag under the lock keeps the draw thread from testing it, missing the
        // notification and then sleeping on.
        std::lock_guard<std::mutex> lock(m_bufferLock);
        m_running = false;
    }
    m_wake.notify_all();
    if (m_drawThread.joinable())
        m_drawThread.join();
    if (m_mapping)
        ClearAllPages();
    ReleaseDevice();
}

// Works in a fixed order: settings, pixel grid, device, buffers, thread. Each later stage uses
// sizes fixed by the one before, and a failure after the device is open releases it again.
bool FrameBuffer::FBInit(const Json::Value& config) {
    ConfigEntry entry(config, CONFIG_FILE, "frame buffer", LOG_CHANNELOUT);
    m_name = entry.Text("Name");
    m_device = entry.Text("Device");
    m_x = entry.Int("X", m_x);
    m_y = entry.Int("Y", m_y);
    m_width = entry.Int("Width", m_width, 0, MAX_SIDE);
    m_height = entry.Int("Height", m_height, 0, MAX_SIDE);
    m_pixelSize = entry.Int("PixelSize", m_pixelSize, 1, MAX_SIDE);
    if (entry.has("TransitionType"))
        m_transitionType = DecimalInt(entry.Text("TransitionType"));
    m_pages = entry.Int("Pages", m_pages, 1, MAX_PAGES);
    m_bpp = entry.Int("BitsPerPixel", m_bpp);
    if (entry.has("AutoSync")) {
        std::string autoSync = entry.Text("AutoSync");
        m_autoSync = autoSync == "true" || autoSync == "1";
    }
    if (!entry.valid())
        return false;
    // A size of its own, or else the display's, taken at set-up.
    if (m_width && m_height && !SetPixelGrid(m_width, m_height))
        return false;

    if (m_device == "x11") {
        WarningHolder::AddWarning(X11_WARNING);
        LogErr(LOG_CHANNELOUT, "%s\n", X11_WARNING);
        return false;
    }
    if (!InitializeFrameBuffer())
        return false;

    // Sized only now because InitializeFrameBuffer may have fallen back to a single page.
    if (m_autoSync)
        m_pageReady.assign(size_t(m_pages), 0);
    try {
        // Both buffers have the layout of a display page, including any padding at the row ends,
        // so a whole page can be copied in one go.
        m_incoming.assign(m_pageSize, 0);
        m_drawing.assign(m_pageSize, 0);
        // Three bytes per grid pixel of the last picture. It starts as black, which agrees with
        // the zeroed m_incoming, so black runs of the first picture may be skipped.
        if (m_bpp == 16)
            m_lastFrame.assign(size_t(m_pixelsWide) * m_pixelsHigh * 3, 0);
    } catch (const std::bad_alloc&) {
        LogErr(LOG_CHANNELOUT, "Error, unable to allocate outputBuffer buffer\n");
        ReleaseDevice();
        return false;
    }

    LogDebug(LOG_CHANNELOUT, "Initialized %s frame buffer at %dx%d resolution.\n", m_device.c_str(), m_width,
             m_height);
    Dump();
    // Must be set before the thread starts, as DrawThread returns as soon as it finds the flag
    // false.
    m_running = true;
    try {
        m_drawThread = std::thread(&FrameBuffer::DrawThread, this);
    } catch (const std::system_error& error) {
        LogErr(LOG_CHANNELOUT, "Could not start the draw thread of frame buffer %s: %s\n", m_device.c_str(),
               threadErrorText(error));
        m_running = false;
        ReleaseDevice();
        return false;
    }
    return true;
}

// Negotiates the mode, then maps and blanks the pages. The mode is set before the row length is
// read and the colour table built, because both depend on what the driver accepted. Each failing
// return leaves m_fb empty.
bool FrameBuffer::InitializeFrameBuffer() {
    LogDebug(LOG_CHANNELOUT, "Using FrameBuffer device %s\n", m_device.c_str());
    const std::string path = getSetting("framebufferControlSocketPath", "/dev") + "/" + m_device;
    m_fb = frameBufferDeviceFactory();
    if (!plainDeviceName(m_device) || !m_fb->open(path)) {
        LogErr(LOG_CHANNELOUT, "Error opening FrameBuffer device: %s\n", ShortForLog(path).c_str());
        m_fb.reset();
        return false;
    }
    fb_var_screeninfo& var = *m_varInfo;
    if (!m_fb->getVariableInfo(var)) {
        LogErr(LOG_CHANNELOUT, "Error getting FrameBuffer info for device: %s\n", path.c_str());
        ReleaseDevice();
        return false;
    }

    // A depth of -1 takes the display's own. 32 bits become 24, since ConvertPicture writes either
    // two or three bytes per pixel.
    if (m_bpp == -1)
        m_bpp = var.bits_per_pixel == 32 ? 24 : int(var.bits_per_pixel);
    if (m_bpp != 16 && m_bpp != 24) {
        LogErr(LOG_CHANNELOUT, "Do not know how to handle %d BPP\n", m_bpp);
        ReleaseDevice();
        return false;
    }
    var.bits_per_pixel = uint32_t(m_bpp);
    if (m_bpp == 16) {
        logBitfields(LOG_LEVEL_EXCESS, "Current Bitfield offset info:\n", var);
        // Asks for red in bits 11 to 15, green in 5 to 10 and blue in 0 to 4. The driver may
        // settle on another layout, so BuildColorTable later reads the offsets back from the same
        // structure.
        var.red = { 11, 5, 0 };
        var.green = { 5, 6, 0 };
        var.blue = { 0, 5, 0 };
        var.transp = { 0, 0, 0 };
        logBitfields(LOG_LEVEL_EXCESS, "New Bitfield offset info should be:\n", var);
    }

    // A grid already set means that FBInit took the size from the configuration, and the display
    // is asked for it; otherwise the display's current size is taken, up to MAX_SIDE.
    if (m_pixelsWide) {
        var.xres = uint32_t(m_width);
        var.yres = uint32_t(m_height);
    } else if (!SetPixelGrid(int(std::min<uint32_t>(var.xres, MAX_SIDE)), int(std::min<uint32_t>(var.yres, MAX_SIDE)))) {
        ReleaseDevice();
        return false;
    }
    var.xres_virtual = uint32_t(m_width);
    // The pages lie below one another in one tall picture and yoffset picks the visible one: two
    // pages of 1080 rows need 2160, and page 1 starts at row 1080.
    var.yres_virtual = uint32_t(m_height * m_pages);
    var.yoffset = 0;
    if (m_autoSync)
        m_displayPage = m_drawPage = 1;

    if (!m_fb->putVariableInfo(var)) {
        var.yres_virtual = uint32_t(m_height);
        // The mapping size, m_pageReady and DrawThread's choice of loop all follow m_pages, so the
        // fallback has to be recorded before any of them is worked out.
        m_pages = 1;
        m_displayPage = m_drawPage = 0;
        if (!m_fb->putVariableInfo(var)) {
            LogErr(LOG_CHANNELOUT, "Error setting FrameBuffer info\n");
            ReleaseDevice();
            return false;
        }
        LogWarn(LOG_CHANNELOUT,
                "Unable to allocate enough memory for double buffering, using single buffered framebuffer\n");
    }

    fb_fix_screeninfo fix{};
    // Read after the mode is set, as a new width or depth can change the row length.
    if (!m_fb->getFixedInfo(fix)) {
        LogErr(LOG_CHANNELOUT, "Error getting fixed FrameBuffer info\n");
        ReleaseDevice();
        return false;
    }
    if (path == "/dev/fb0" && !m_fb->hideConsole()) {
        LogErr(LOG_CHANNELOUT, "Error, unable to open /dev/console\n");
        ReleaseDevice();
        return false;
    }

    // Rows shorter than the display area would let every row run into the next.
    m_lineLength = int(fix.line_length);
    // Compared in 64 bits so that neither side can overflow.
    if (int64_t(m_lineLength) < int64_t(m_width) * (m_bpp / 8)) {
        LogErr(LOG_CHANNELOUT, "FrameBuffer %s has rows of %d bytes, too short for %d pixels\n", path.c_str(),
               m_lineLength, m_width);
        ReleaseDevice();
        return false;
    }
    // Counts the driver's row length, which may be longer than the visible pixels, so row y starts
    // at y * m_lineLength in pages and buffers alike.
    m_pageSize = size_t(m_lineLength) * size_t(m_height);
    m_mappingSize = m_pageSize * size_t(m_pages);
    m_mapping = m_fb->map(m_mappingSize);
    if (!m_mapping) {
        LogErr(LOG_CHANNELOUT, "Error, unable to map framebuffer device %s\n", path.c_str());
        ReleaseDevice();
        return false;
    }
    memset(m_mapping, 0, m_mappingSize);

    if (m_bpp == 16) {
        logBitfields(LOG_LEVEL_DEBUG, "Generating RGB565Map for Bitfield offset info:\n", var);
        BuildColorTable(var);
    }
    return true;
}

// Cuts the display area down to whole grid pixels: 1920x1080 with pixel size 7 gives a grid of
// 274x154 and an area of 1918x1078. A grid without a single pixel is refused, so later divisions
// by width or height never meet a zero.
bool FrameBuffer::SetPixelGrid(int width, int height) {
    m_pixelsWide = width / m_pixelSize;
    m_pixelsHigh = height / m_pixelSize;
    m_width = m_pixelsWide * m_pixelSize;
    m_height = m_pixelsHigh * m_pixelSize;
    if (m_pixelsWide < 1 || m_pixelsHigh < 1) {
        LogErr(LOG_CHANNELOUT, "FrameBuffer %s: a display of %dx%d holds no pixel of size %d\n", m_device.c_str(),
               width, height, m_pixelSize);
        return false;
    }
    return true;
}

// Fills one entry per 5-6-5 colour, indexed by red << 11 | green << 5 | blue. Each shift comes
// from the field at the other end of the word: with blue at 0, green at 5 and red at 11, red gets
// 16 - 5 = 11, green 16 - 11 = 5 and blue 16 - 16 = 0.
void FrameBuffer::BuildColorTable(const fb_var_screeninfo& info) {
    int redShift = 16 - int(info.blue.offset + info.blue.length);
    int greenShift = 16 - int(info.green.offset + info.green.length);
    int blueShift = 16 - int(info.red.offset + info.red.length);
    m_rgb565Map.resize(32 * 64 * 32);
    for (int r = 0; r < 32; r++)
        for (int g = 0; g < 64; g++)
            for (int b = 0; b < 32; b++)
                m_rgb565Map[size_t((r * 64 + g) * 32 + b)] =
                    uint16_t(placed(r, redShift) | placed(g, greenShift) | placed(b, blueShift));
}

// Usable at any stage of set-up and more than once. The mapping goes first, as unmapping needs the
// device object.
void FrameBuffer::ReleaseDevice() {
    if (m_mapping)
        m_fb->unmap(m_mapping, m_mappingSize);
    m_mapping = nullptr;
    if (m_fb)
        m_fb->close();
    m_fb.reset();
}

void FrameBuffer::Dump() {
    LogDebug(LOG_CHANNELOUT, "Device         : %s\n", m_device.c_str());
    LogDebug(LOG_CHANNELOUT, "Width          : %d\n", m_width);
    LogDebug(LOG_CHANNELOUT, "Height         : %d\n", m_height);
    LogDebug(LOG_CHANNELOUT, "PixelSize      : %d\n", m_pixelSize);
    LogDebug(LOG_CHANNELOUT, "Pixels Wide    : %d\n", m_pixelsWide);
    LogDebug(LOG_CHANNELOUT, "Pixels High    : %d\n", m_pixelsHigh);
    LogDebug(LOG_CHANNELOUT, "bpp            : %d\n", m_bpp);
    LogDebug(LOG_CHANNELOUT, "Transition Type: %d\n", m_transitionType);
}

// ---- Pictures in -----------------------------------------------------------

void FrameBuffer::ConvertPicture(const uint8_t* rgb, int width, int height, uint8_t* target, uint8_t* lastFrame) {
    // A larger picture is cropped at the right and bottom; a smaller one leaves the rest of the
    // target as it was.
    const int columns = std::min(width, m_pixelsWide);
    const int rows = std::min(height, m_pixelsHigh);
    const int size = m_pixelSize;
    const size_t rowBytes = size_t(columns) * size_t(size) * size_t(m_bpp / 8);
    // The table is the or of one part per channel: three small tables of
    // those parts stay in the first-level cache where the whole one cannot.
    std::array<uint16_t, 256> red{}, green{}, blue{};
    if (m_bpp == 16) {
        for (int v = 0; v < 256; v++) {
            // Each channel's table holds the colour with the other two at zero. A value of 200 is
            // 25 in five bits and 50 in six, so it looks up entry 25 << 11 for red, 50 << 5 for
            // green and 25 for blue.
            red[size_t(v)] = m_rgb565Map[size_t(v >> 3) << 11];
            green[size_t(v)] = m_rgb565Map[size_t(v >> 2) << 5];
            blue[size_t(v)] = m_rgb565Map[size_t(v >> 3)];
        }
    }
    for (int y = 0; y < rows; y++) {
        uint8_t* row = target + size_t(y) * size_t(size) * size_t(m_lineLength);
        // Input rows advance by the picture's full width even where its columns are cropped.
        const uint8_t* in = rgb + size_t(y) * size_t(width) * 3;
        uint8_t* out = row;
        if (m_bpp == 24 && size == 1) {
            // The common case as a loop of its own, which the compiler makes tight.
            for (int x = 0; x < columns; x++, in += 3, out += 3) {
                // The display's bytes run blue, green, red, the reverse of the input.
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        } else if (m_bpp == 24) {
            for (int x = 0; x < columns; x++, in += 3) {
                for (int k = 0; k < size; k++, out += 3) {
                    out[0] = in[2];
                    out[1] = in[1];
                    out[2] = in[0];
                }
            }
        } else {
            // Runs of pixels, compared with the last picture a run at a time:
            // a per-pixel compare costs more than converting the pixel.
            uint8_t* before = lastFrame ? lastFrame + size_t(y) * size_t(m_pixelsWide) * 3 : nullptr;
            for (int x = 0; x < columns; x += SIXTEEN_BIT_RUN) {
                const int count = std::min(SIXTEEN_BIT_RUN, columns - x);
                const size_t bytes = size_t(count) * 3;
                const uint8_t* from = in + size_t(x) * 3;
                if (before) {
                    uint8_t* last = before + size_t(x) * 3;
                    // Skipping is right only while the target still holds the output of the last
                    // picture. That is why m_lastFrame goes with m_incoming alone and a direct
                    // draw passes null.
                    if (memcmp(from, last, bytes) == 0)
                        continue;
                    memcpy(last, from, bytes);
                }
                uint8_t* to = out + size_t(x) * 2 * size_t(size);
                auto value = [&red, &green, &blue](const uint8_t* p) {
                    return uint16_t(red[p[0]] | green[p[1]] | blue[p[2]]);
                };
                if (size == 1) {
                    for (int i = 0; i < count; i++, from += 3, to += 2) {
                        uint16_t v = value(from);
                        // Low byte first, the order of a little-endian 16-bit pixel.
                        to[0] = uint8_t(v);
                        to[1] = uint8_t(v >> 8);
                    }
                    continue;
                }
                for (int i = 0; i < count; i++, from += 3) {
                    uint16_t v = value(from);
                    for (int k = 0; k < size; k++, to += 2) {
                        to[0] = uint8_t(v);
                        to[1] = uint8_t(v >> 8);
                    }
                }
            }
        }
        // The first display row of a grid row is complete by now, skipped runs included, so the
        // other size - 1 rows are plain copies of it.
        for (int k = 1; k < size; k++)
            memcpy(row + size_t(k) * size_t(m_lineLength), row, rowBytes);
    }
}

// The input needs width * height * 3 bytes. A direct picture goes straight onto the page under
// m_drawLock, without a transition; any other only lands in m_incoming and waits for FBStartDraw.
// Does nothing before the display is mapped.
void FrameBuffer::FBCopyData(const uint8_t* rgb, int width, int height, bool direct) {
    if (!m_mapping || width < 1 || height < 1)
        return;
    if (direct) {
        std::lock_guard<std::mutex> draw(m_drawLock);
        ConvertPicture(rgb, width, height, DisplayPage(), nullptr);
        return;
    }
    std::lock_guard<std::mutex> lock(m_bufferLock);
    ConvertPicture(rgb, width, height, m_incoming.data(), m_lastFrame.empty() ? nullptr : m_lastFrame.data());
}

void FrameBuffer::FBStartDraw(int transition) {
    if (transition == -1)
        transition = m_transitionType;
    // Chosen once per picture, so the whole transition runs with a single type.
    if (transition == RANDOM)
        transition = RandomTransition();
    m_currentTransition = transition;
    {
        // The picture is drawn once started, never before with the transition
        // of the picture before it (a draw thread can look at any time).
        std::lock_guard<std::mutex> lock(m_bufferLock);
        m_newData = true;
    }
    m_wake.notify_all();
}

// Gives 0 to below - 1, so `below` must be positive. rand_r changes the seed, and both callers of
// FBStartDraw and the draw thread can get here, hence the lock.
int FrameBuffer::Random(int below) {
    std::lock_guard<std::mutex> lock(m_seedLock);
    return rand_r(&m_seed) % below;
}

int FrameBuffer::RandomTransition() {
    // Shifts the range to 1 up to TRANSITION_COUNT.
    return Random(TRANSITION_COUNT) + 1;
}

// ---- Pages -------------------------------------------------------------------

void FrameBuffer::NextPage(bool drawPage) {
    if (m_pages < 2)
        return;
    int& page = drawPage ? m_drawPage : m_displayPage;
    // Wraps round: three pages go 0, 1, 2 and back to 0.
    page = (page + 1) % m_pages;
}

void FrameBuffer::SyncDisplay(bool sync) {
    if (m_pages < 2 || !sync)
        return;
    // Page 1 of a display 1080 rows high starts at row 1080. A failed pan is logged and drawing
    // goes on.
    m_varInfo->yoffset = uint32_t(m_displayPage * m_height);
    if (!m_fb->pan(*m_varInfo))
        LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "Could not show page %d of frame buffer %s\n", m_displayPage,
                   m_device.c_str());
}

// Blanks the page only. m_incoming and m_lastFrame stay as they are and so still agree with each
// other.
void FrameBuffer::Clear() {
    std::lock_guard<std::mutex> draw(m_drawLock);
    if (m_mapping)
        memset(DisplayPage(), 0, m_pageSize);
}

void FrameBuffer::ClearAllPages() {
    std::lock_guard<std::mutex> draw(m_drawLock);
    if (m_mapping)
        memset(m_mapping, 0, m_mappingSize);
}

// ---- The draw thread -----------------------------------------------------------

void FrameBuffer::DrawThread() {
    // Tests the page count too, as set-up may have dropped to one page, which leaves nothing to
    // flip.
    if (m_autoSync && m_pages > 1) {
        SyncLoop();
        return;
    }
    while (m_running) {
        if (!TakePicture()) {
            std::unique_lock<std::mutex> lock(m_bufferLock);
            // The condition is tested again under the lock, so a picture started between
            // TakePicture and this wait is not slept through.
            m_wake.wait(lock, [this] { return m_newData || !m_running; });
            continue;
        }
        int transition = m_currentTransition;
        if (transition == RANDOM) {
            transition = RandomTransition();
            m_currentTransition = transition;
        }
        Draw(transition);
    }
}

// Takes the latest picture, if one was started since the last call. Pictures started while a
// transition runs replace one another, and only the newest is drawn.
bool FrameBuffer::TakePicture() {
    std::lock_guard<std::mutex> lock(m_bufferLock);
    if (!m_newData)
        return false;
    m_newData = false;
    // Copied rather than swapped: m_incoming must keep its pixels, because ConvertPicture skips
    // runs that have not changed.
    memcpy(m_drawing.data(), m_incoming.data(), m_pageSize);
    return true;
}

// Runs once per vertical sync. Here m_displayPage names the page due to be shown next: a picture
// is drawn to m_drawPage and marked ready, then the due page is shown if ready, its mark cleared
// and the turn passed on.
void FrameBuffer::SyncLoop() {
    while (m_running) {
        if (!m_fb->waitForVsync())
            Pause(NO_VSYNC_US);
        if (TakePicture())
            Draw(NORMAL);
        // Taken only after Draw has returned, since Draw locks the same mutex and it is not
        // recursive.
        std::lock_guard<std::mutex> draw(m_drawLock);
        int next = (m_displayPage + 1) % m_pages;
        // When the due page has nothing new but the one after it does, the turn moves on so that
        // the finished picture is not held up.
        if (!m_pageReady[size_t(m_displayPage)] && m_pageReady[size_t(next)])
            m_displayPage = next;
        if (m_pageReady[size_t(m_displayPage)]) {
            SyncDisplay(true);
            m_pageReady[size_t(m_displayPage)] = 0;
            NextPage(false);
        }
    }
}

// Waits the full time unless the display is being shut down; a new picture's notification does not
// shorten it. The wait gives up m_bufferLock, so FBCopyData can store the next picture in the
// middle of a transition.
void FrameBuffer::Pause(int64_t us) {
    std::unique_lock<std::mutex> lock(m_bufferLock);
    m_wake.wait_for(lock, std::chrono::microseconds(us), [this] { return !m_running; });
}

void FrameBuffer::Draw(int transition) {
    // Held for the whole transition, so Clear and direct pictures wait until it has ended.
    std::lock_guard<std::mutex> draw(m_drawLock);
    switch (transition) {
    case SLIDE_UP:
        FBDrawSlideUp();
        break;
    case SLIDE_DOWN:
        FBDrawSlideDown();
        break;
    case SLIDE_LEFT:
        FBDrawSlideLeft();
        break;
    case SLIDE_RIGHT:
        FBDrawSlideRight();
        break;
    case WIPE_UP:
        FBDrawWipeUp();
        break;
    case WIPE_DOWN:
        FBDrawWipeDown();
        break;
    case WIPE_LEFT:
        FBDrawWipeLeft();
        break;
    case WIPE_RIGHT:
        FBDrawWipeRight();
        break;
    case WIPE_TO_H_CENTER:
        FBDrawWipeToHCenter();
        break;
    case WIPE_FROM_H_CENTER:
        FBDrawWipeFromHCenter();
        break;
    case HORZ_BLINDS_OPEN:
        FBDrawHorzBlinds(true);
        break;
    case HORZ_BLINDS_CLOSE:
        FBDrawHorzBlinds(false);
        break;
    case MOSAIC:
        FBDrawMosaic();
        break;
    // Also catches numbers that match no transition, such as an unknown one from the
    // configuration.
    default:
        FBDrawNormal();
        break;
    }
}

// ---- Drawing operations ----------------------------------------------------------
// Each step copies from the drawing buffer onto the page on display; a step
// that would reach past the display area is cut at its edge.

void FrameBuffer::CopyRows(int first, int count, int to) {
    // Rows above the area are dropped from both source and target: first = -1, count = 2, to = -1
    // skips one and copies just row 0.
    int skip = std::max({ 0, -first, -to });
    first += skip;
    to += skip;
    // May come out zero or negative for a band wholly outside the area, and then nothing is
    // copied.
    count = std::min({ count - skip, m_height - first, m_height - to });
    if (count > 0)
        memcpy(DisplayPage() + size_t(to) * size_t(m_lineLength), m_drawing.data() + size_t(first) * size_t(m_lineLength),
               size_t(count) * size_t(m_lineLength));
}

// Cuts at the edges as CopyRows does, but a column is not contiguous in memory, so each row's part
// is copied separately.
void FrameBuffer::CopyColumns(int first, int count, int to) {
    int skip = std::max({ 0, -first, -to });
    first += skip;
    to += skip;
    count = std::min({ count - skip, m_width - first, m_width - to });
    if (count <= 0)
        return;
    const size_t bytes = size_t(m_bpp / 8);
    uint8_t* page = DisplayPage();
    for (int y = 0; y < m_height; y++) {
        size_t row = size_t(y) * size_t(m_lineLength);
        memcpy(page + row + size_t(to) * bytes, m_drawing.data() + row + size_t(first) * bytes, size_t(count) * bytes);
    }
}

// x and y must not be negative, as only the right and bottom edges are cut. A square that starts
// beyond an edge copies nothing.
void FrameBuffer::CopySquare(int x, int y, int size) {
    const size_t bytes = size_t(m_bpp / 8);
    int width = std::min(size, m_width - x);
    uint8_t* page = DisplayPage();
    for (int row = y; width > 0 && row < std::min(y + size, m_height); row++) {
        size_t at = size_t(row) * size_t(m_lineLength) + size_t(x) * bytes;
        memcpy(page + at, m_drawing.data() + at, size_t(width) * bytes);
    }
}

void FrameBuffer::FBDrawNormal() {
    if (m_autoSync && m_pages > 1) {
        // The sync loop shows the page at the display's next vertical sync.
        memcpy(m_mapping + size_t(m_drawPage) * m_pageSize, m_drawing.data(), m_pageSize);
        // Marked only once the page is complete; SyncLoop reads the mark under the same
        // m_drawLock.
        m_pageReady[size_t(m_drawPage)] = 1;
        NextPage(true);
        return;
    }
    // With several pages the picture is completed on the next page before SyncDisplay shows it.
    // With one page both calls do nothing, and the copy goes to the visible page.
    NextPage(false);
    memcpy(DisplayPage(), m_drawing.data(), m_pageSize);
    SyncDisplay(true);
}

void FrameBuffer::FBDrawSlideUp() {
    const int s = bandRows(m_height);
    for (int c = m_height - s;; c -= s) {
        // c is the display row where the picture's top stands. Clamping makes the last step land
        // exactly on 0, which shows the whole picture and ends the loop, even when s does not
        // divide the height.
        c = std::max(c, 0);
        CopyRows(0, m_height - c, c);
        Pause(SLIDE_US / m_height);
        if (c == 0)
            break;
    }
}

void FrameBuffer::FBDrawSlideDown() {
    const int s = bandRows(m_height);
    for (int c = s;; c += s) {
        c = std::min(c, m_height);
        // The picture's last c rows sit at the top of the display, so it appears to move in from
        // above.
        CopyRows(m_height - c, c, 0);
        Pause(SLIDE_US / m_height);
        if (c == m_height)
            break;
    }
}

void FrameBuffer::FBDrawSlideLeft() {
    for (int c = m_width - 2;; c -= 2) {
        c = std::max(c, 0);
        CopyColumns(0, m_width - c, c);
        // Two columns a step: a width of 1920 takes 960 steps of 833 us, about 0.8 s.
        Pause(SLIDE_US / m_width);
        if (c == 0)
            break;
    }
}

void FrameBuffer::FBDrawSlideRight() {
    for (int c = 2;; c += 2) {
        c = std::min(c, m_width);
        // Shows the picture's rightmost c columns at the left edge, up to the full width in the
        // last step.
        CopyColumns(m_width - c, c, 0);
        Pause(SLIDE_US / m_width);
        if (c == m_width)
            break;
    }
}

void FrameBuffer::FBDrawWipeUp() {
    const int s = bandRows(m_height);
    // Runs down to above -s so that a partial band at the top is still drawn: a height of 5 gives
    // y = 3, 1 and -1, and the last of these copies row 0 alone.
    for (int y = m_height - s; y > -s; y -= s) {
        CopyRows(y, s, y);
        Pause(wipePause(m_height));
    }
}

void FrameBuffer::FBDrawWipeDown() {
    const int s = bandRows(m_height);
    for (int y = 0; y < m_height; y += s) {
        CopyRows(y, s, y);
        Pause(wipePause(m_height));
    }
}

void FrameBuffer::FBDrawWipeLeft() {
    for (int x = m_width - 1; x >= 0; x--)
        CopyColumns(x, 1, x);
}

void FrameBuffer::FBDrawWipeRight() {
    for (int x = 0; x < m_width; x++)
        CopyColumns(x, 1, x);
}

void FrameBuffer::FBDrawWipeToHCenter() {
    const int s = bandRows(m_height);
    for (int d = 0; 2 * d < m_height; d += s) {
        CopyRows(d, s, d);
        CopyRows(m_height - d - s, s, m_height - d - s);
        // Each step draws two bands, hence the double pause: 1080 rows take 135 steps of 5924 us,
        // about 0.8 s.
        Pause(2 * wipePause(m_height));
    }
}

void FrameBuffer::FBDrawWipeFromHCenter() {
    const int middle = m_height / 2;
    // Both directions must finish before the loop ends. At a height of 10, down goes 5, 7, 9 and
    // up goes 3, 1, -1, where -1 still brings in row 0.
    for (int down = middle, up = middle - 2; down < m_height || up > -2; down += 2, up -= 2) {
        CopyRows(down, 2, down);
        CopyRows(up, 2, up);
        Pause(2 * SLIDE_US / m_height);
    }
}

void FrameBuffer::FBDrawHorzBlinds(bool open) {
    for (int step = 0; step < BLIND / 2; step++) {
        // Opening goes through each band from its bottom pair, 30, up to 0; closing goes from 0
        // down to 30.
        int pair = open ? BLIND - 2 - 2 * step : 2 * step;
        for (int band = 0; band < m_height; band += BLIND)
            CopyRows(band + pair, 2, band + pair);
        Pause(BLINDS_STEP_US);
    }
}

void FrameBuffer::FBDrawMosaic() {
    // The extra column and row cover a remainder that is no full square. 1920x1080 gives 61 by 34
    // squares; 1920 divides evenly, so column 60 lies off the display and copies nothing.
    const int columns = m_width / SQUARE + 1;
    const int rows = m_height / SQUARE + 1;
    const int count = columns * rows;
    const int64_t pause = MOSAIC_US / count;
    std::vector<uint8_t> done(size_t(count), 0);
    auto show = [&](int index) {
        done[size_t(index)] = 1;
        // Squares are numbered row by row: with 61 columns, index 62 is column 1 of row 1, at
        // pixel 32, 32.
        CopySquare(index % columns * SQUARE, index / columns * SQUARE, SQUARE);
        Pause(pause);
    };
    // One square is left to the row-order pass: there is no other to pick from.
    for (int i = 0; count > 1 && i < 10 * count; i++) {
        int index = Random(count - 1);
        // A draw that hits a finished square costs no pause, and the limit of ten draws per square
        // keeps the loop finite.
        if (!done[size_t(index)])
            show(index);
    }
    // Shows whatever the random draws missed, so the picture is complete at the end.
    for (int index = 0; index < count; index++)
        if (!done[size_t(index)])
            show(index);
}
