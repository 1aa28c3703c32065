#pragma once
// A window on an X11 desktop that shows a picture whose pixels are drawn as
// squares of `scale` window pixels, for the preview outputs. A lost X server
// ends only this window: frames after that are dropped, the daemon goes on.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;
struct _XGC;
struct _XImage;

class X11Window {
public:
    // Larger windows are not made: each side's image row and the whole
    // image stay far below what Xlib and the server accept.
    static constexpr int MAX_SIDE = 8192;

    X11Window() = default;
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;
    ~X11Window();

    // Opens the display named by DISPLAY (":0" when unset) and maps a window
    // of (width × scale) × (height × scale) at (100, 100). False, with an
    // error line, when the display or a resource cannot be had.
    bool Open(int width, int height, int scale, const std::string& title);
    // Draws `count` RGB pixels from picture column x of picture row y;
    // what falls outside the picture is left out.
    void PaintRow(int x, int y, const uint8_t* rgb, int count);
    // Puts the whole image into the window; nothing once the server is lost.
    void Show();
    void Close();

    bool lost() const { return m_lost; }
    // Window bytes of one window row (blue, green, red, 0 per pixel).
    const uint8_t* windowRow(int row) const { return &m_pixels[static_cast<size_t>(row) * m_windowWidth * 4]; }

private:
    static void ConnectionLost(_XDisplay* display, void* window);

    int m_width = 0;
    int m_height = 0;
    int m_scale = 1;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
    std::string m_displayName;
    std::vector<uint8_t> m_pixels;
    _XDisplay* m_display = nullptr;
    _XImage* m_image = nullptr;
    _XGC* m_gc = nullptr;
    unsigned long m_window = 0;
    unsigned long m_pixmap = 0;
    std::atomic<bool> m_lost{ false };
};
