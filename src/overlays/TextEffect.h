#pragma once
// The overlay effect "Text": a text rendered with GraphicsMagick in a chosen
// font, size and colour, shown still and centred on a model or scrolled
// across it one pixel per step.

#include <cstdint>
#include <string>
#include <vector>

#include "overlays/PixelOverlayEffects.h"

// A packed RGB image that moves over a model one pixel per step until it has
// left the model. Its fields change only under the model's effect lock.
class ImageMovementEffect : public RunningEffect {
public:
    // The image's top-left pixel starts at (x, y) of the model.
    ImageMovementEffect(PixelOverlayModel* model, int x, int y) : RunningEffect(model), m_x(x), m_y(y) {}

    // Takes the image (width × height × 3 bytes) and how it moves; a moving
    // effect keeps its position and its done and final flags. "R2L", "L2R",
    // "B2T" or "T2B"; any other direction stands still.
    void setImage(std::vector<uint8_t> pixels, int width, int height, const std::string& direction, int speed,
                  bool disableWhenDone);
    // Clears the model and draws the part of the image that lies on it.
    void draw();
    int32_t update() override;

    // Milliseconds between steps at `speed` pixels a second: at least 1, and
    // a speed of 0 or less moves one pixel a second.
    static int32_t stepInterval(int speed);

private:
    std::vector<uint8_t> m_pixels;
    int m_width = 0;
    int m_height = 0;
    std::string m_direction;
    int m_x;
    int m_y;
    int m_speed = 1;
    bool m_disableWhenDone = false;
    bool m_done = false;
    bool m_final = false;
};

class TextEffect : public PixelOverlayEffect {
public:
    // A text of more characters, or whose moving image would be longer or
    // hold more pixels, is refused: GraphicsMagick would hold the whole image.
    static constexpr size_t MAX_TEXT_LENGTH = 4096;
    static constexpr int MAX_IMAGE_SIDE = 16384;
    static constexpr int64_t MAX_IMAGE_PIXELS = 8388608;
    // Point sizes; 0 to 3 ask for DEFAULT_FONT_SIZE.
    static constexpr int MIN_FONT_SIZE = 4;
    static constexpr int MAX_FONT_SIZE = 100;
    static constexpr int DEFAULT_FONT_SIZE = 12;
    // Drawn with when a font is unknown or named by a path outside the font list.
    static const char* const DEFAULT_FONT;

    class TextMovementEffect : public ImageMovementEffect {
    public:
        using ImageMovementEffect::ImageMovementEffect;
        const std::string& name() const override;
    };

    TextEffect();

    using PixelOverlayEffect::apply;
    // Arguments past those given take their published defaults.
    bool apply(PixelOverlayModel* model, const std::string& autoEnable, const std::vector<std::string>& args) override;
    // Also refuses a text longer than MAX_TEXT_LENGTH.
    std::string argumentError(const std::vector<std::string>& args) const override;

    // Renders and shows the text: still and centred for "Center" or
    // "Centered", else moving in that direction at `speed` pixels a second.
    // A still text that switched its model on is cleared, and the model
    // switched off, after `duration` seconds (25 ms when 0 or less). A moving
    // image is cut to the model across its movement, as the rest never shows.
    // False, with a log line, when nothing could be shown: also for a font
    // size outside MIN_FONT_SIZE to MAX_FONT_SIZE or a text too long.
    static bool doText(PixelOverlayModel* model, const std::string& text, int red, int green, int blue,
                       const std::string& font, int fontSize, bool antiAlias, const std::string& position, int speed,
                       const std::string& autoEnable, int duration);
};
