// The overlay effect "Text": GraphicsMagick renders the text once per
// apply; a still text is the model's whole picture, a moving one an image
// that the effect scheduler shifts one pixel per step.

#include "overlays/TextEffect.h"

#include <Magick++.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

// A still text that switched its model on is cleared this soon when it has
// no duration of its own.
constexpr int32_t STILL_TEXT_MS = 25;

// The text's lines: separated by newlines and by a backslash followed by n,
// which a form field cannot hold otherwise. The last line may be empty.
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') {
            lines.emplace_back();
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            lines.emplace_back();
            i++;
        } else {
            lines.back() += text[i];
        }
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); i++)
        text += (i ? "\n" : "") + lines[i];
    return text;
}

bool isRegularFile(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The file of a font of the font list, or of a font GraphicsMagick knows by
// that name; the default font for anything else. GraphicsMagick crashes
// measuring with a font whose file it cannot read, and a path from a peer
// must not make it open other files.
std::string fontFile(const std::string& name) {
    std::string file = PixelOverlayManager::INSTANCE.mapFont(name);
    if (file == name) {
        file.clear();
        if (!name.empty() && name.find('/') == std::string::npos) {
            MagickLib::ExceptionInfo exception;
            MagickLib::GetExceptionInfo(&exception);
            const MagickLib::TypeInfo* type = MagickLib::GetTypeInfo(name.c_str(), &exception);
            if (type && type->glyphs && type->name && name == type->name)
                file = type->glyphs;
            MagickLib::DestroyExceptionInfo(&exception);
        }
    }
    return isRegularFile(file) ? file : TextEffect::DEFAULT_FONT;
}

// An image of the given size and background with the text settings.
Magick::Image textImage(int width, int height, const std::string& font, int fontSize, bool antiAlias) {
    Magick::Image image(Magick::Geometry(size_t(width), size_t(height)), Magick::Color("black"));
    // Warnings would be thrown as exceptions.
    image.quiet(true);
    image.depth(8);
    image.font(font);
    image.fontPointsize(fontSize);
    image.antiAlias(antiAlias);
    return image;
}

// Draws the text in the middle of the image.
void drawText(Magick::Image& image, const std::string& text, const Magick::Color& color, bool antiAlias) {
    image.fillColor(color);
    image.antiAlias(antiAlias);
    image.strokeAntiAlias(antiAlias);
    image.annotate(text, Magick::CenterGravity);
}

struct TextExtent {
    int width = 0;
    int height = 0;
    // Of the last line, which a text moving down starts above the model by.
    int ascent = 0;
};

TextExtent measure(Magick::Image& image, const std::vector<std::string>& lines) {
    TextExtent extent;
    for (const std::string& line : lines) {
        Magick::TypeMetric metrics;
        image.fontTypeMetrics(line, &metrics);
        extent.width = std::max(extent.width, int(metrics.textWidth()));
        extent.height += int(metrics.textHeight());
        extent.ascent = int(metrics.ascent());
    }
    return extent;
}

// Packed 8-bit RGB rows of the whole image.
std::vector<uint8_t> rgbRows(Magick::Image& image) {
    size_t width = image.columns();
    size_t height = image.rows();
    std::vector<uint8_t> rgb(width * height * 3);
    const Magick::PixelPacket* pixels = image.getConstPixels(0, 0, width, height);
    if (!pixels)
        return {};
    auto eight = [](Magick::Quantum q) { return uint8_t(float(q) / float(MaxRGB) * 255.0f); };
    for (size_t i = 0; i < width * height; i++) {
        rgb[i * 3] = eight(pixels[i].red);
        rgb[i * 3 + 1] = eight(pixels[i].green);
        rgb[i * 3 + 2] = eight(pixels[i].blue);
    }
    return rgb;
}

std::string positionOf(const std::string& position) {
    if (position == "Right to Left" || position == "R2L")
        return "R2L";
    if (position == "Left to Right" || position == "L2R")
        return "L2R";
    if (position == "Bottom to Top" || position == "B2T")
        return "B2T";
    if (position == "Top to Bottom" || position == "T2B")
        return "T2B";
    return "Center";
}

} // namespace

const char* const TextEffect::DEFAULT_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// ---- The moving image -------------------------------------------------------

void ImageMovementEffect::setImage(std::vector<uint8_t> pixels, int width, int height, const std::string& direction,
                                   int speed, bool disableWhenDone) {
    m_pixels.swap(pixels);
    m_width = width;
    m_height = height;
    m_direction = direction;
    m_speed = speed;
    m_disableWhenDone = disableWhenDone;
}

int32_t ImageMovementEffect::stepInterval(int speed) {
    return std::max(1, 1000 / std::max(speed, 1));
}

void ImageMovementEffect::draw() {
    model->clearOverlayBuffer();
    uint8_t* buffer = model->getOverlayBuffer();
    int64_t modelWidth = model->getWidth();
    int64_t modelHeight = model->getHeight();
    // The columns of the image that fall inside the model, and where they go.
    int64_t firstColumn = std::max<int64_t>(0, -int64_t(m_x));
    int64_t toColumn = std::max<int64_t>(0, m_x);
    int64_t count = std::min<int64_t>(int64_t(m_x) + m_width, modelWidth) - toColumn;
    for (int64_t row = 0; count > 0 && row < m_height; row++) {
        int64_t modelRow = int64_t(m_y) + row;
        if (modelRow < 0 || modelRow >= modelHeight)
            continue;
        memcpy(buffer + size_t(modelRow * modelWidth + toColumn) * 3,
               m_pixels.data() + size_t(row * m_width + firstColumn) * 3, size_t(count) * 3);
    }
    model->flushOverlayBuffer();
}

int32_t ImageMovementEffect::update() {
    if (m_done) {
        if (!m_disableWhenDone)
            return 0;
        if (!m_final) {
            // The cleared model gets one output frame before it goes.
            m_final = true;
            return -1;
        }
        model->setState(PixelOverlayState::Disabled);
        return 0;
    }
    if (m_direction == "R2L") {
        m_done = --m_x <= -m_width;
    } else if (m_direction == "L2R") {
        m_done = ++m_x >= model->getWidth();
    } else if (m_direction == "B2T") {
        m_done = --m_y <= -m_height;
    } else if (m_direction == "T2B") {
        m_done = ++m_y >= model->getHeight();
    }
    draw();
    return stepInterval(m_speed);
}

const std::string& TextEffect::TextMovementEffect::name() const {
    static const std::string NAME = "Text";
    return NAME;
}

// ---- The effect ---------------------------------------------------------------

TextEffect::TextEffect() : PixelOverlayEffect("Text") {
    args.push_back(Arg("Color", "color", "Color", "", "#FF0000"));
    args.push_back(Arg("Font", "string", "Font", "api/overlays/fonts"));
    args.push_back(RangeArg("FontSize", "int", "FontSize", "18", MIN_FONT_SIZE, MAX_FONT_SIZE));
    args.push_back(Arg("FontAntiAlias", "bool", "Anti-Aliased", "", "false"));
    CommandArg position = Arg("Position", "string", "Position");
    position.contents = { "Center", "Right to Left", "Left to Right", "Bottom to Top", "Top to Bottom" };
    args.push_back(position);
    args.push_back(RangeArg("Speed", "int", "Scroll Speed", "10", 0, 200));
    args.push_back(RangeArg("Duration", "int", "Duration", "0", -1, 2000));
    CommandArg text = Arg("Text", "string", "Text");
    text.adjustable = true;
    args.push_back(text);
}

std::string TextEffect::argumentError(const std::vector<std::string>& given) const {
    constexpr size_t FONT_SIZE = 2;
    constexpr size_t TEXT = 7;
    std::vector<std::string> checked = given;
    // Sizes below the range ask for the default size rather than being wrong.
    if (checked.size() > FONT_SIZE && IntArg(checked, FONT_SIZE, 0, 0, MIN_FONT_SIZE - 1))
        checked[FONT_SIZE] = std::to_string(MIN_FONT_SIZE);
    std::string error = PixelOverlayEffect::argumentError(checked);
    if (error.empty() && given.size() > TEXT && given[TEXT].size() > MAX_TEXT_LENGTH) {
        error = name + ": a text of " + std::to_string(given[TEXT].size()) + " characters is longer than the " +
                std::to_string(MAX_TEXT_LENGTH) + " drawn";
    }
    return error;
}

bool TextEffect::apply(PixelOverlayModel* model, const std::string& autoEnable, const std::vector<std::string>& given) {
    if (!argumentsFit(given))
        return false;
    auto text = [&](size_t index) -> const std::string& {
        return index < given.size() ? given[index] : args[index].defaultValue;
    };
    auto number = [&](size_t index) {
        std::optional<int> value = IntArg({ text(index) }, 0);
        if (!value) {
            LogErr(LOG_CHANNELOUT, "Text: %s '%s' is not a number that fits\n", args[index].name.c_str(),
                   ShortForLog(text(index)).c_str());
        }
        return value;
    };
    std::optional<int> fontSize = number(2);
    std::optional<int> speed = number(5);
    std::optional<int> duration = number(6);
    if (!fontSize || !speed || !duration)
        return false;
    uint32_t color = PixelOverlayManager::mapColor(text(0));
    return doText(model, text(7), (color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF, fontFile(text(1)),
                  *fontSize < MIN_FONT_SIZE ? DEFAULT_FONT_SIZE : *fontSize, IsTrue(text(3)), positionOf(text(4)), *speed, autoEnable,
                  *duration);
}

bool TextEffect::doText(PixelOverlayModel* model, const std::string& text, int red, int green, int blue,
                        const std::string& font, int fontSize, bool antiAlias, const std::string& position,
                        int speed, const std::string& autoEnable, int duration) {
    if (text.size() > MAX_TEXT_LENGTH) {
        LogErr(LOG_CHANNELOUT, "Text of %zu characters for model %s refused: at most %zu are drawn\n", text.size(),
               model->getName().c_str(), MAX_TEXT_LENGTH);
        return false;
    }
    if (fontSize < 1 || fontSize > MAX_FONT_SIZE) {
        // Glyphs far larger take GraphicsMagick seconds and gigabytes to measure.
        LogErr(LOG_CHANNELOUT, "Text in %d points for model %s refused: at most %d are drawn\n",
                   fontSize, model->getName().c_str(), MAX_FONT_SIZE);
        return false;
    }
    if (!isRegularFile(font)) {
        LogErr(LOG_CHANNELOUT, "No font to draw text on model %s: %s is not there\n", model->getName().c_str(),
               ShortForLog(font).c_str());
        return false;
    }
    // Only a text that is shown switches its model on; the model is told
    // once its picture is in place.
    PixelOverlayState enableState = PixelOverlayStateFromText(autoEnable);
    const bool autoEnabled =
        enableState != PixelOverlayState::Disabled && model->getState() == PixelOverlayState::Disabled;
    auto enable = [&] {
        if (autoEnabled)
            model->setState(enableState);
    };

    const int width = model->getWidth();
    const int height = model->getHeight();
    const std::vector<std::string> lines = textLines(text);
    const std::string drawn = joinLines(lines);
    // 8-bit channels to GraphicsMagick's 16-bit ones.
    auto sixteen = [](int c) { return Magick::Quantum(double(std::clamp(c, 0, 255)) / 255.0 * 65535.0); };
    const Magick::Color color(sixteen(red), sixteen(green), sixteen(blue));
    try {
        Magick::Image canvas = textImage(width, height, font, fontSize, antiAlias);
        TextExtent extent = measure(canvas, lines);

        if (position == "Center" || position == "Centered") {
            canvas.magick("RGB");
            drawText(canvas, drawn, color, antiAlias);
            Magick::Blob blob;
            canvas.write(&blob);
            if (blob.length() != size_t(width) * height * 3) {
                LogErr(LOG_CHANNELOUT, "Text for model %s rendered as %zu bytes, not %dx%d pixels\n",
                       model->getName().c_str(), blob.length(), width, height);
                return false;
            }
            model->setData(static_cast<const uint8_t*>(blob.data()));
            enable();
            if (autoEnabled) {
                int64_t firstMs = duration > 0 ? std::min<int64_t>(int64_t(duration) * 1000, INT32_MAX) : STILL_TEXT_MS;
                model->setRunningEffect(new StopRunningEffect(model, "Text", true), int32_t(firstMs));
            }
            return true;
        }

        // Rows of a text moving sideways, or columns of one moving up or
        // down, that lie beyond the model never show; a text that does not
        // move shows no more than the model.
        const bool sideways = position == "R2L" || position == "L2R";
        const bool upOrDown = position == "B2T" || position == "T2B";
        int imageWidth = upOrDown || !sideways ? std::min(extent.width, width) : extent.width;
        int imageHeight = sideways || !upOrDown ? std::min(extent.height, height) : extent.height;
        if (imageWidth > MAX_IMAGE_SIDE || imageHeight > MAX_IMAGE_SIDE ||
            int64_t(imageWidth) * imageHeight > MAX_IMAGE_PIXELS) {
            LogErr(LOG_CHANNELOUT,
                       "Moving text of %dx%d pixels for model %s refused: at most %d a side and %lld in all\n",
                       imageWidth, imageHeight, model->getName().c_str(), MAX_IMAGE_SIDE,
                       (long long)MAX_IMAGE_PIXELS);
            return false;
        }
        std::vector<uint8_t> pixels;
        if (imageWidth > 0 && imageHeight > 0) {
            Magick::Image image = textImage(imageWidth, imageHeight, font, fontSize, antiAlias);
            drawText(image, drawn, color, antiAlias);
            pixels = rgbRows(image);
        }
        if (pixels.empty())
            imageWidth = imageHeight = 0;

        int x = int(width / 2.0 - imageWidth / 2.0);
        int y = int(height / 2.0 - imageHeight / 2.0);
        if (position == "R2L")
            x = width;
        else if (position == "L2R")
            x = -imageWidth;
        else if (position == "B2T")
            y = height;
        else if (position == "T2B")
            y = -extent.ascent;

        enable();
        // Looked at and changed under the effect lock, so a running text
        // continues from where it is without meeting its own update.
        model->setRunningEffect(
            [&](RunningEffect* running) -> RunningEffect* {
                auto* movement = dynamic_cast<TextMovementEffect*>(running);
                if (!movement)
                    movement = new TextMovementEffect(model, x, y);
                movement->setImage(std::move(pixels), imageWidth, imageHeight, position, speed, autoEnabled);
                movement->draw();
                return movement;
            },
            ImageMovementEffect::stepInterval(speed));
        return true;
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "Could not render text for model %s: %s\n", model->getName().c_str(), error.what());
        return false;
    }
}
