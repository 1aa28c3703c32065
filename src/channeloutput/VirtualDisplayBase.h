#pragma once
// The shared base of the virtual displays, which show every light of the show
// as a dot where it stands: reads the virtual display map that places the
// lights, fits it into the display, turns channel values into colours and
// draws the lights and the background picture into the display buffer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

// How a light's channel values become its colour.
enum class VirtualDisplayColour : uint8_t {
    Black, // a colour field or count the map's rules do not cover
    Fixed,
    RGB,
    RBG,
    GRB,
    GBR,
    BRG,
    BGR,
    Red,
    Green,
    Blue,
    White,
};

// One light of the map.
struct virtualDisplayPixel {
    int x = 0;
    int y = 0; // map y counts up from the bottom
    int z = 0;
    int screenX = 0;
    int screenY = 0; // display row, 0 at the top
    int channel = 0; // first channel, counted from the channel data the output reads
    int redOffset = 0;
    int greenOffset = 0;
    int blueOffset = 0;
    int count = 0;
    uint8_t fixedRed = 0;
    uint8_t fixedGreen = 0;
    uint8_t fixedBlue = 0;
    VirtualDisplayColour colour = VirtualDisplayColour::Black;
};

class VirtualDisplayBaseOutput : public ChannelOutput {
public:
    VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount);
    ~VirtualDisplayBaseOutput() override;

    int Init(Json::Value config) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    // Draws every light from `channelData` (where the lights' channels count from).
    virtual void DrawPixels(unsigned char* channelData);

    // Reads the map and draws the background; false after a logged error.
    bool InitializePixelMap();
    void LoadBackgroundImage();
    void DrawPixel(int rOffset, int gOffset, int bOffset, uint8_t r, uint8_t g, uint8_t b);

    // The colour of `pixel` from the channel data its channel counts from.
    static void LightColour(const virtualDisplayPixel& pixel, const unsigned char* channelData, uint8_t& r, uint8_t& g,
                            uint8_t& b);

    int width() const { return m_width; }
    int height() const { return m_height; }
    float scale() const { return m_scale; }
    const std::vector<virtualDisplayPixel>& pixels() const { return m_pixels; }
    const std::vector<uint8_t>& displayBuffer() const { return m_virtualDisplay; }

protected:
    // False with "Unable to malloc buffer" logged when width × height × 3 bytes cannot be had.
    bool AllocateDisplay();
    // The neighbours' colour for the pixel size.
    void NeighbourColour(uint8_t& r, uint8_t& g, uint8_t& b) const;
    // Calls draw(column, row) for each of the four neighbours of a light
    // that lies inside the display: right, left, below, above.
    template <typename Draw>
    void ForEachNeighbour(const virtualDisplayPixel& pixel, Draw draw) const {
        if (pixel.screenX + 1 < m_width)
            draw(pixel.screenX + 1, pixel.screenY);
        if (pixel.screenX > 0)
            draw(pixel.screenX - 1, pixel.screenY);
        if (pixel.screenY + 1 < m_height)
            draw(pixel.screenX, pixel.screenY + 1);
        if (pixel.screenY > 0)
            draw(pixel.screenX, pixel.screenY - 1);
    }

    std::string m_backgroundFilename = "virtualdisplaybackground.jpg";
    float m_backgroundBrightness = 0.5f;
    int m_width = 1280;
    int m_height = 1024;
    int m_bytesPerPixel = 3;
    float m_scale = 1.0f;
    int m_previewWidth = 800;
    int m_previewHeight = 600;
    std::string m_colorOrder = "RGB";
    std::vector<uint8_t> m_virtualDisplay;
    int m_pixelSize = 2;
    std::vector<virtualDisplayPixel> m_pixels;
    // The buffer channel the lights' channels count from: set by an output
    // whose channel data starts at its start channel, so its ranges and
    // bounds are those of the whole buffer.
    int m_channelBase = 0;
};
