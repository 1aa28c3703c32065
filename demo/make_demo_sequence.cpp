// Writes the demo show's sequence at build time with our own FSEQ writer:
// 340 RGB pixels on two E1.31 universes, a colour wipe and then a rainbow chase.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fseq/FSEQFile.h"

namespace {

// Two universes of 170 RGB pixels (510 channels each), 20 s at 40 frames a second.
constexpr uint32_t PIXELS = 340;
constexpr uint32_t CHANNELS = PIXELS * 3;
constexpr int STEP_MS = 25;
constexpr uint32_t FRAMES = 800;
constexpr uint32_t WIPE_FRAMES = 400;
constexpr uint32_t FRAMES_PER_WIPE = 100;
// The chase lights CHASE_LENGTH pixels of every CHASE_SPACING on a dim rainbow.
constexpr uint32_t CHASE_SPACING = 34;
constexpr uint32_t CHASE_LENGTH = 8;
// A fixed id keeps the generated file the same from build to build.
constexpr uint64_t DEMO_UNIQUE_ID = 0x4E525044454D4FULL;

struct RGB {
    uint8_t r, g, b;
};

void setPixel(std::vector<uint8_t>& frame, uint32_t pixel, RGB colour) {
    frame[pixel * 3] = colour.r;
    frame[pixel * 3 + 1] = colour.g;
    frame[pixel * 3 + 2] = colour.b;
}

// Red to green to blue and back to red as `position` goes round.
RGB colourWheel(uint8_t position) {
    if (position < 85)
        return { uint8_t(255 - position * 3), uint8_t(position * 3), 0 };
    if (position < 170) {
        position -= 85;
        return { 0, uint8_t(255 - position * 3), uint8_t(position * 3) };
    }
    position -= 170;
    return { uint8_t(position * 3), 0, uint8_t(255 - position * 3) };
}

// Each colour in turn fills the strip from its start over the one before.
void colourWipe(uint32_t frame, std::vector<uint8_t>& out) {
    static constexpr RGB COLOURS[] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 255, 160, 0 } };
    constexpr uint32_t COLOUR_COUNT = sizeof(COLOURS) / sizeof(COLOURS[0]);
    uint32_t wipe = frame / FRAMES_PER_WIPE;
    uint32_t lit = (frame % FRAMES_PER_WIPE + 1) * PIXELS / FRAMES_PER_WIPE;
    RGB colour = COLOURS[wipe % COLOUR_COUNT];
    RGB before = wipe ? COLOURS[(wipe - 1) % COLOUR_COUNT] : RGB{ 0, 0, 0 };
    for (uint32_t pixel = 0; pixel < PIXELS; ++pixel)
        setPixel(out, pixel, pixel < lit ? colour : before);
}

// Groups of bright pixels run along a slowly turning rainbow; the hue moves
// at another pace than the groups, so no two frames of the show are alike.
void rainbowChase(uint32_t frame, std::vector<uint8_t>& out) {
    for (uint32_t pixel = 0; pixel < PIXELS; ++pixel) {
        RGB colour = colourWheel(uint8_t(pixel * 3 + frame * 5));
        bool lit = (pixel + CHASE_SPACING - frame % CHASE_SPACING) % CHASE_SPACING < CHASE_LENGTH;
        if (!lit)
            colour = { uint8_t(colour.r / 16), uint8_t(colour.g / 16), uint8_t(colour.b / 16) };
        setPixel(out, pixel, colour);
    }
}

bool writeSequence(const std::string& filename) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(filename, 2, FSEQFile::zstd);
    if (!file)
        return false;
    file->uniqueId = DEMO_UNIQUE_ID;
    file->seqNumFrames = FRAMES;
    file->seqChannelCount = CHANNELS;
    file->seqStepTime = STEP_MS;
    if (!file->writeHeader())
        return false;
    std::vector<uint8_t> frame(CHANNELS);
    for (uint32_t number = 0; number < FRAMES; ++number) {
        if (number < WIPE_FRAMES)
            colourWipe(number, frame);
        else
            rainbowChase(number - WIPE_FRAMES, frame);
        if (!file->addFrame(number, frame.data()))
            return false;
    }
    return file->finalize();
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s OUTPUT.fseq\n", argv[0]);
        return 2;
    }
    // Written aside and renamed, so a failed run never leaves a file that
    // the build would take for up to date.
    std::string output = argv[1];
    std::string partial = output + ".partial";
    if (!writeSequence(partial) || rename(partial.c_str(), output.c_str()) != 0) {
        fprintf(stderr, "Could not write the demo sequence %s\n", output.c_str());
        remove(partial.c_str());
        return 1;
    }
    return 0;
}
