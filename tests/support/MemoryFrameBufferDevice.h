#pragma once
// A frame-buffer device held in memory, for the tests and benchmarks of the
// frame-buffer display: a display of a chosen size, depth and memory that
// takes the settings asked of it when they fit, and shows the page a pan
// points at. Its state outlives the device, so a test looks at it after the
// frame buffer that owned the device is gone.

#include <linux/fb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameBuffer.h"

struct MemoryDisplay {
    // The display as found.
    uint32_t xres = 64;
    uint32_t yres = 48;
    uint32_t bitsPerPixel = 24;
    // Bytes past the pixels of each row.
    uint32_t linePadding = 0;
    // Bytes the device holds: a setting needing more is refused.
    size_t capacity = SIZE_MAX;
    // A display whose colour layout cannot change (blue in the high bits).
    bool fixedBgr565 = false;
    bool vsync = true;

    std::string openedPath;
    fb_var_screeninfo var{};
    uint32_t lineLength = 0;
    // The mapping, exactly as large as asked, so the sanitizer sees any
    // access past it; kept after unmapping.
    std::vector<uint8_t> memory;
    bool unmapped = false;
    std::atomic<uint32_t> yoffset{ 0 };
    std::atomic<int> pans{ 0 };

    // The page on display.
    const uint8_t* visible() const { return memory.data() + size_t(yoffset.load()) * lineLength; }
    const uint8_t* page(int page) const { return memory.data() + size_t(page) * lineLength * var.yres; }
};

class MemoryFrameBufferDevice : public FrameBufferDevice {
public:
    explicit MemoryFrameBufferDevice(std::shared_ptr<MemoryDisplay> display) : m_display(std::move(display)) {
        fb_var_screeninfo& var = m_display->var;
        var.xres = var.xres_virtual = m_display->xres;
        var.yres = var.yres_virtual = m_display->yres;
        var.bits_per_pixel = m_display->bitsPerPixel;
        if (m_display->fixedBgr565 || var.bits_per_pixel == 16) {
            var.red = { 0, 5, 0 };
            var.green = { 5, 6, 0 };
            var.blue = { 11, 5, 0 };
        }
    }

    bool open(const std::string& path) override {
        m_display->openedPath = path;
        return true;
    }
    void close() override {}
    bool getVariableInfo(fb_var_screeninfo& info) override {
        info = m_display->var;
        return true;
    }
    bool putVariableInfo(fb_var_screeninfo& info) override {
        size_t need = size_t(lineLength(info)) * info.yres_virtual;
        if (need > m_display->capacity || info.yres_virtual < info.yres)
            return false;
        fb_var_screeninfo taken = info;
        if (m_display->fixedBgr565) {
            taken.red = m_display->var.red;
            taken.green = m_display->var.green;
            taken.blue = m_display->var.blue;
        }
        m_display->var = taken;
        info = taken;
        m_display->lineLength = lineLength(taken);
        return true;
    }
    bool getFixedInfo(fb_fix_screeninfo& info) override {
        info.line_length = m_display->lineLength;
        return true;
    }
    bool pan(const fb_var_screeninfo& info) override {
        m_display->yoffset = info.yoffset;
        m_display->pans++;
        return true;
    }
    bool waitForVsync() override { return m_display->vsync; }
    uint8_t* map(size_t size) override {
        m_display->memory.assign(size, 0xEE);
        return m_display->memory.data();
    }
    void unmap(uint8_t*, size_t) override { m_display->unmapped = true; }
    bool hideConsole() override { return true; }

private:
    uint32_t lineLength(const fb_var_screeninfo& info) const {
        return info.xres_virtual * info.bits_per_pixel / 8 + m_display->linePadding;
    }

    std::shared_ptr<MemoryDisplay> m_display;
};

// Frame buffers made while it lives open a memory device showing `next`.
class MemoryFrameBuffers {
public:
    MemoryFrameBuffers() {
        frameBufferDeviceFactory = [] {
            return std::unique_ptr<FrameBufferDevice>(new MemoryFrameBufferDevice(next));
        };
    }
    ~MemoryFrameBuffers() { frameBufferDeviceFactory = makeLinuxFrameBufferDevice; }

    static inline std::shared_ptr<MemoryDisplay> next = std::make_shared<MemoryDisplay>();
};
