#pragma once
// A Linux frame-buffer display: opens and configures the device, keeps a
// back buffer in the display's pixel format with each picture pixel scaled to
// a square of device pixels, and puts each new picture on the display from a
// draw thread of its own, with a page flip or one of thirteen transitions.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Json {
class Value;
}
struct fb_var_screeninfo;
struct fb_fix_screeninfo;

// The calls the frame buffer makes on its device. The Linux device is the one
// the daemon uses; tests and benchmarks give one backed by memory.
class FrameBufferDevice {
public:
    virtual ~FrameBufferDevice() = default;

    virtual bool open(const std::string& path) = 0;
    virtual void close() = 0;
    virtual bool getVariableInfo(fb_var_screeninfo& info) = 0;
    virtual bool putVariableInfo(fb_var_screeninfo& info) = 0;
    virtual bool getFixedInfo(fb_fix_screeninfo& info) = 0;
    // Shows the page starting at info.yoffset.
    virtual bool pan(const fb_var_screeninfo& info) = 0;
    // Returns at the display's next vertical sync; false when it cannot tell.
    virtual bool waitForVsync() = 0;
    // The device memory, `size` bytes of it; null on failure.
    virtual uint8_t* map(size_t size) = 0;
    virtual void unmap(uint8_t* memory, size_t size) = 0;
    // Puts the text console into graphics mode, so no cursor blinks over the picture.
    virtual bool hideConsole() = 0;
};

std::unique_ptr<FrameBufferDevice> makeLinuxFrameBufferDevice();
// What every frame buffer opens its device with; tests replace it.
extern std::unique_ptr<FrameBufferDevice> (*frameBufferDeviceFactory)();

class FrameBuffer {
public:
    // −2 picks one of 1 to 13 at random for each picture; 0, −1 and any
    // other number flip to the next page.
    enum Transition {
        RANDOM = -2,
        NORMAL = 0,
        SLIDE_UP = 1,
        SLIDE_DOWN,
        SLIDE_LEFT,
        SLIDE_RIGHT,
        WIPE_UP,
        WIPE_DOWN,
        WIPE_LEFT,
        WIPE_RIGHT,
        WIPE_TO_H_CENTER,
        WIPE_FROM_H_CENTER,
        HORZ_BLINDS_OPEN,
        HORZ_BLINDS_CLOSE,
        MOSAIC,
        TRANSITION_COUNT = MOSAIC,
    };

    FrameBuffer();
    ~FrameBuffer();

    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // Reads the configuration keys present, opens and configures the device
    // and starts the draw thread; false, with the reason logged, when the
    // display cannot be used.
    bool FBInit(const Json::Value& config);
    // A picture of width × height RGB pixels, of which the rows and columns
    // the display has too are taken. Into the back buffer for the next draw;
    // `direct` puts it straight onto the page on display instead, after any
    // transition that is running.
    void FBCopyData(const uint8_t* rgb, int width, int height, bool direct = false);
    // The transition of the next draw (−1 the configured one), and wakes the
    // draw thread. Never waits for a transition that runs.
    void FBStartDraw(int transition = -1);

    // Advances the draw page (true) or the display page (false).
    void NextPage(bool drawPage);
    // Shows the display page, when there are pages to flip between.
    void SyncDisplay(bool sync);
    void Clear();
    void ClearAllPages();
    void Dump();

    const std::string& name() const { return m_name; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int pixelSize() const { return m_pixelSize; }
    int pixelsWide() const { return m_pixelsWide; }
    int pixelsHigh() const { return m_pixelsHigh; }
    int bitsPerPixel() const { return m_bpp; }
    int pages() const { return m_pages; }
    int transitionType() const { return m_transitionType; }
    // What the last FBStartDraw chose.
    int currentTransition() const { return m_currentTransition.load(); }

private:
    bool InitializeFrameBuffer();
    // The picture grid on a display area of width × height device pixels,
    // which is cut to whole pixels; false when not one fits.
    bool SetPixelGrid(int width, int height);
    // Closes the device and forgets its mapping.
    void ReleaseDevice();
    void BuildColorTable(const fb_var_screeninfo& info);
    // Converts the part of a width × height picture the display has into
    // `target`, one page in the device format. `lastFrame`, when given, is the
    // picture `target` already shows, in the display's grid: its pixels that
    // stayed the same are not written again, and it takes the new ones.
    void ConvertPicture(const uint8_t* rgb, int width, int height, uint8_t* target, uint8_t* lastFrame);

    void DrawThread();
    void SyncLoop();
    // Copies the newest picture into the drawing buffer; false when there is none.
    bool TakePicture();
    // Draws the drawing buffer with `transition`; under the drawing lock.
    void Draw(int transition);
    // The next number of the generator below `below`; the output thread
    // and the draw thread both draw from it.
    int Random(int below);
    int RandomTransition();
    // Waits `us` microseconds, less when the frame buffer stops meanwhile.
    void Pause(int64_t us);

    uint8_t* DisplayPage() const { return m_mapping + size_t(m_displayPage) * m_pageSize; }
    // Rows first to first + count of the new picture to rows at `to` of the
    // page on display; the parts outside the display area are left out.
    void CopyRows(int first, int count, int to);
    // The same for columns.
    void CopyColumns(int first, int count, int to);
    void CopySquare(int x, int y, int size);

    void FBDrawNormal();
    void FBDrawSlideUp();
    void FBDrawSlideDown();
    void FBDrawSlideLeft();
    void FBDrawSlideRight();
    void FBDrawWipeUp();
    void FBDrawWipeDown();
    void FBDrawWipeLeft();
    void FBDrawWipeRight();
    void FBDrawWipeToHCenter();
    void FBDrawWipeFromHCenter();
    void FBDrawHorzBlinds(bool open);
    void FBDrawMosaic();

    std::string m_name;
    std::string m_device;
    int m_x = -1;
    int m_y = -1;
    int m_width = 0;
    int m_height = 0;
    int m_bpp = -1;
    int m_pixelSize = 1;
    int m_pixelsWide = 0;
    int m_pixelsHigh = 0;
    int m_transitionType = NORMAL;
    std::atomic<int> m_currentTransition{ NORMAL };
    std::mutex m_seedLock;
    unsigned int m_seed;
    int m_pages = 2;
    bool m_autoSync = false;
    std::vector<uint8_t> m_pageReady;
    int m_displayPage = 0;
    int m_drawPage = 0;

    std::unique_ptr<FrameBufferDevice> m_fb;
    std::unique_ptr<fb_var_screeninfo> m_varInfo;
    uint8_t* m_mapping = nullptr;
    size_t m_mappingSize = 0;
    int m_lineLength = 0;
    size_t m_pageSize = 0;
    std::vector<uint16_t> m_rgb565Map;

    // Pictures arrive here from the output thread, under the buffer lock
    // only, so they never wait for a transition; the draw thread copies the
    // newest into the drawing buffer, which only it reads.
    std::mutex m_bufferLock;
    std::vector<uint8_t> m_incoming;
    // At 16 bits per pixel, the picture the incoming buffer holds.
    std::vector<uint8_t> m_lastFrame;
    bool m_newData = false;
    std::condition_variable m_wake;
    std::vector<uint8_t> m_drawing;

    // Held while pages are written.
    std::mutex m_drawLock;
    std::atomic<bool> m_running{ false };
    std::thread m_drawThread;
};
