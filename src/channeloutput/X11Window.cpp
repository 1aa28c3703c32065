// The preview outputs' window: one X image redrawn whole every frame.

#include "channeloutput/X11Window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log.h"

namespace {

// Xlib's own handlers end the process on any protocol error or lost
// connection; a preview window must never take the show down with it.
int LogProtocolError(Display* display, XErrorEvent* error) {
    char text[256] = "";
    XGetErrorText(display, error->error_code, text, sizeof(text));
    LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "X11 request %d failed: %s\n", error->request_code, text);
    return 0;
}

int LogIOError(Display*) {
    return 0;
}

void InstallErrorHandlers() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        XSetErrorHandler(LogProtocolError);
        XSetIOErrorHandler(LogIOError);
    });
}

} // namespace

X11Window::~X11Window() {
    Close();
}

void X11Window::ConnectionLost(Display* display, void* window) {
    // Xlib takes the display lock for this thread before it calls here, so
    // that an exiting handler keeps other threads out; as we return instead,
    // it must be given back or closing the window from another thread waits
    // for it forever.
    XUnlockDisplay(display);
    auto* self = static_cast<X11Window*>(window);
    if (!self->m_lost.exchange(true))
        LogErr(LOG_CHANNELOUT, "Lost the connection to X Server %s: the window no longer shows frames\n",
               self->m_displayName.c_str());
}

bool X11Window::Open(int width, int height, int scale, const std::string& title) {
    m_width = width;
    m_height = height;
    m_scale = scale;
    m_windowWidth = width * scale;
    m_windowHeight = height * scale;
    m_pixels.assign(static_cast<size_t>(m_windowWidth) * m_windowHeight * 4, 0);
    m_lost = false;

    const char* name = getenv("DISPLAY");
    m_displayName = name ? name : ":0";
    InstallErrorHandlers();
    m_display = XOpenDisplay(m_displayName.c_str());
    if (!m_display) {
        LogErr(LOG_CHANNELOUT, "Unable to connect to X Server: %s\n", m_displayName.c_str());
        return false;
    }
    XSetIOErrorExitHandler(m_display, ConnectionLost, this);

    int screen = DefaultScreen(m_display);
    m_image = XCreateImage(m_display, DefaultVisual(m_display, screen), 24, ZPixmap, 0,
                           reinterpret_cast<char*>(m_pixels.data()), m_windowWidth, m_windowHeight, 32,
                           m_windowWidth * 4);
    if (!m_image) {
        LogErr(LOG_CHANNELOUT, "Unable to create a %dx%d X image\n", m_windowWidth, m_windowHeight);
        Close();
        return false;
    }
    m_pixmap = XCreatePixmap(m_display, XDefaultRootWindow(m_display), m_windowWidth, m_windowHeight, 24);
    m_gc = XCreateGC(m_display, m_pixmap, 0, nullptr);
    if (!m_gc) {
        LogErr(LOG_CHANNELOUT, "Unable to create GC\n");
        Close();
        return false;
    }

    XSetWindowAttributes attributes;
    attributes.background_pixel = BlackPixel(m_display, screen);
    m_window = XCreateWindow(m_display, RootWindow(m_display, screen), 100, 100, m_windowWidth, m_windowHeight, 5,
                             24, InputOutput, DefaultVisual(m_display, screen), CWBackPixel, &attributes);
    XMapWindow(m_display, m_window);
    XStoreName(m_display, m_window, title.c_str());
    XSetIconName(m_display, m_window, title.c_str());
    XFlush(m_display);
    return true;
}

void X11Window::PaintRow(int x, int y, const uint8_t* rgb, int count) {
    if (y < 0 || y >= m_height)
        return;
    int first = std::max(x, 0);
    int end = std::min(x + count, m_width);
    if (first >= end)
        return;
    const size_t rowBytes = static_cast<size_t>(m_windowWidth) * 4;
    uint8_t* top = &m_pixels[static_cast<size_t>(y) * m_scale * rowBytes];
    for (int column = first; column < end; ++column) {
        const uint8_t* pixel = rgb + 3 * (column - x);
        uint8_t* out = top + static_cast<size_t>(column) * m_scale * 4;
        for (int k = 0; k < m_scale; ++k, out += 4) {
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
        }
    }
    // The other window rows of these picture pixels repeat the first.
    const size_t offset = static_cast<size_t>(first) * m_scale * 4;
    const size_t bytes = static_cast<size_t>(end - first) * m_scale * 4;
    for (int k = 1; k < m_scale; ++k)
        std::memcpy(top + k * rowBytes + offset, top + offset, bytes);
}

void X11Window::Show() {
    if (!m_display || m_lost)
        return;
    XLockDisplay(m_display);
    XPutImage(m_display, m_window, m_gc, m_image, 0, 0, 0, 0, m_windowWidth, m_windowHeight);
    XSync(m_display, True);
    XFlush(m_display);
    XUnlockDisplay(m_display);
}

void X11Window::Close() {
    if (!m_display)
        return;
    XLockDisplay(m_display);
    if (m_window)
        XDestroyWindow(m_display, m_window);
    if (m_pixmap)
        XFreePixmap(m_display, m_pixmap);
    if (m_gc)
        XFreeGC(m_display, m_gc);
    if (m_image) {
        // The pixels are ours, not Xlib's to free.
        m_image->data = nullptr;
        XDestroyImage(m_image);
    }
    XUnlockDisplay(m_display);
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_image = nullptr;
    m_gc = nullptr;
    m_window = 0;
    m_pixmap = 0;
}
