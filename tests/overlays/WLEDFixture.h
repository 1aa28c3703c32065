#pragma once
// For the WLED engine and mode tests: an engine drawing on a model of its own
// (a strip of N pixels or a W × H grid) with a test clock, so time moves only
// when a test moves it. Model names carry the process id and a counter, so
// shared-memory objects of parallel runs never meet.

#include <gtest/gtest.h>

#include <json/json.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "overlays/PixelOverlayModel.h"
#include "overlays/wled/FX.h"

namespace wledtest {

class WLEDFixture : public ::testing::Test {
protected:
    // The engine's random numbers run on from whatever an earlier test drew:
    // each test starts them from the same seed.
    WLEDFixture() { rand16seed = 1; }

    // Far from 0, as the wall clock is: the engine's 15 ms guard counts from
    // a last show at 0.
    static constexpr uint32_t START_MS = 1000000;

    // A strip of n pixels: one row, so strip position k is pixel (k, 0).
    WS2812FX& makeStrip(int n, int mapping = 0) { return makeGrid(n, 1, mapping); }

    WS2812FX& makeGrid(int width, int height, int mapping = 0) {
        static int serial = 0;
        fx.reset();
        Json::Value config;
        config["Name"] = "wled" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        config["Type"] = "FB";
        config["Width"] = width;
        config["Height"] = height;
        model = std::make_unique<PixelOverlayModel>(config);
        EXPECT_TRUE(model->isValid());
        fx = std::make_unique<WS2812FX>(model.get(), mapping);
        fx->setClock([this] { return now; });
        return *fx;
    }

    // What the overlay effect does to a new engine; transitions then run
    // from the engine's start colours.
    void configure(uint8_t mode, uint8_t speed = 128, uint8_t intensity = 128, uint8_t palette = 0,
                   uint32_t c1 = 0xFF0000, uint32_t c2 = 0x0000FF, uint32_t c3 = 0x000000,
                   uint8_t brightness = 128) {
        fx->setMode(0, mode);
        fx->setColor(0, c1);
        fx->setColor(1, c2);
        fx->setColor(2, c3);
        fx->setEffectConfig(mode, speed, intensity, palette);
        fx->milliampsPerPixel = 0;
        fx->setBrightness(brightness);
    }

    // Moves the clock past every colour transition without drawing.
    void finishTransitions() { now += fx->transitionTime + 1; }

    // `times` service calls, the clock moving `stepMs` before each.
    void service(int times = 1, uint32_t stepMs = 23) {
        for (int i = 0; i < times; i++) {
            now += stepMs;
            fx->service();
        }
    }

    // Moves the clock on past the 15 ms guard and runs every active segment
    // whether it is due or not.
    void drawFrame() {
        fx->trigger();
        service(1, 16);
    }

    // 0x00RRGGBB of a model pixel as the engine left it in the overlay buffer.
    uint32_t pixel(int x, int y) {
        int r, g, b;
        model->getOverlayPixelValue(x, y, r, g, b);
        return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
    }

    // All pixels row by row: strip order under the "Horizontal" mapping.
    std::vector<uint32_t> pixels() {
        std::vector<uint32_t> out;
        for (int y = 0; y < model->getHeight(); y++)
            for (int x = 0; x < model->getWidth(); x++)
                out.push_back(pixel(x, y));
        return out;
    }

    uint32_t now = START_MS;
    std::unique_ptr<PixelOverlayModel> model;
    // Declared after the model, which it draws on, so it goes first.
    std::unique_ptr<WS2812FX> fx;
};

} // namespace wledtest
