// FrameBuffer::FBCopyData per frame on a 1920 x 1080 display held in memory:
// at 24 and 16 bits per pixel with every pixel changed from the frame before
// and with a tenth of them changed, and a 240 x 135 model at pixel size 8 on
// the same display, each next to a bare RGB-to-BGR loop over the display's
// pixels in the same run. Usage: fb_copy [frames] (default 300)

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FrameBuffer.h"
#include "support/MemoryFrameBufferDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

// Milliseconds per frame of `frame(i)` over `frames` frames, after a warm-up.
template <typename Frame>
double timeFrames(int frames, Frame frame) {
    for (int i = 0; i < 20; i++)
        frame(i);
    auto start = Clock::now();
    for (int i = 0; i < frames; i++)
        frame(i);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// Two pictures of `pixels` pixels that differ in every `every`-th pixel.
std::vector<std::vector<uint8_t>> pictures(size_t pixels, size_t every) {
    std::vector<std::vector<uint8_t>> two(2, std::vector<uint8_t>(pixels * 3));
    uint32_t seed = 12345;
    for (size_t i = 0; i < pixels * 3; i++) {
        seed = seed * 1103515245 + 12345;
        two[0][i] = two[1][i] = uint8_t(seed >> 16);
    }
    for (size_t p = 0; p < pixels; p += every)
        for (size_t k = 0; k < 3; k++)
            two[1][p * 3 + k] = uint8_t(two[0][p * 3 + k] ^ 0x5A);
    return two;
}

// The floor: RGB rows turned into BGR rows of the display's size.
double bareLoop(int frames, const std::vector<std::vector<uint8_t>>& in) {
    std::vector<uint8_t> out(size_t(WIDTH) * HEIGHT * 3);
    return timeFrames(frames, [&](int i) {
        const uint8_t* from = in[size_t(i) & 1].data();
        uint8_t* to = out.data();
        for (size_t p = 0; p < size_t(WIDTH) * HEIGHT; p++, from += 3, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
        // Keeps the compiler from dropping the loop.
        asm volatile("" : : "r"(out.data()) : "memory");
    });
}

void measure(const char* what, int bpp, int pixelSize, size_t every, int frames,
             const std::vector<std::vector<uint8_t>>& bare) {
    auto display = std::make_shared<MemoryDisplay>();
    display->xres = WIDTH;
    display->yres = HEIGHT;
    display->bitsPerPixel = uint32_t(bpp);
    MemoryFrameBuffers::next = display;
    FrameBuffer fb;
    Json::Value config;
    config["Device"] = "fb0";
    config["Width"] = WIDTH;
    config["Height"] = HEIGHT;
    config["PixelSize"] = pixelSize;
    if (!fb.FBInit(config)) {
        printf("  %-34s : could not set up the display\n", what);
        return;
    }
    auto in = pictures(size_t(fb.pixelsWide()) * fb.pixelsHigh(), every);
    double copy = timeFrames(frames, [&](int i) { fb.FBCopyData(in[size_t(i) & 1].data(), fb.pixelsWide(), fb.pixelsHigh()); });
    double floor = bareLoop(frames, bare);
    printf("  %-34s : %6.3f ms/frame   bare loop %6.3f ms/frame   ratio %5.2f\n", what, copy, floor, copy / floor);
}

} // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 300;
    if (frames < 1) {
        fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 1;
    }
    MemoryFrameBuffers devices;
    auto bare = pictures(size_t(WIDTH) * HEIGHT, 1);
    printf("FBCopyData on a %d x %d display in memory, %d frames each\n", WIDTH, HEIGHT, frames);
    measure("24 bpp, every pixel changed", 24, 1, 1, frames, bare);
    measure("24 bpp, a tenth changed", 24, 1, 10, frames, bare);
    measure("16 bpp, every pixel changed", 16, 1, 1, frames, bare);
    measure("16 bpp, a tenth changed", 16, 1, 10, frames, bare);
    measure("240 x 135 at pixel size 8, 24 bpp", 24, 8, 1, frames, bare);
    measure("240 x 135 at pixel size 8, 16 bpp", 16, 8, 1, frames, bare);
    return 0;
}
