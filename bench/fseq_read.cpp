// Frame reading from a zstd-compressed version 2 sequence of 100,000 channels
// x 1,200 frames through prepareRead/getFrame/readFrame, next to decompressing
// the same blocks with libzstd directly. The channel data looks like a show:
// chases, fades, colour washes, twinkles, steady colours and dark props.
// Usage: fseq_read [file] (default /tmp/fseq_read_bench.fseq, removed after)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZstdBlocks.h"
#include "fseq/FSEQFile.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t CHANNELS = 100000;
constexpr uint32_t FRAMES = 1200;
constexpr uint32_t PROP_CHANNELS = 300; // 100 RGB pixels
constexpr uint32_t BUFFER_CHANNELS = 8388608;
constexpr int RUNS = 20;

// One frame of a made-up show: every prop runs one kind of effect, and the
// effects move on to other props every 10 seconds.
void showFrame(uint32_t frame, std::vector<uint8_t>& out) {
    for (uint32_t prop = 0; prop * PROP_CHANNELS < CHANNELS; ++prop) {
        uint32_t start = prop * PROP_CHANNELS;
        uint32_t end = std::min(start + PROP_CHANNELS, CHANNELS);
        uint32_t kind = (prop * 7 + frame / 400) % 6;
        for (uint32_t c = start; c < end; ++c) {
            uint32_t pixel = (c - start) / 3, colour = (c - start) % 3;
            uint8_t value = 0;
            switch (kind) {
            case 0: // chase: a run of lit pixels moving along the prop
                value = ((pixel + 100 - (frame + prop) % 100) % 100) < 12 ? 255 : 0;
                break;
            case 1: // fade of one colour
                value = colour == prop % 3 ? uint8_t((frame * 4 + prop) % 256) : 0;
                break;
            case 2: // colour wash: a smooth wave moving along the prop
                value = uint8_t(127.5 + 127.5 * std::sin(pixel * 0.21 + frame * 0.13 + colour * 2.09 + prop));
                break;
            case 3: { // twinkle: a few pixels light up and fade out
                uint32_t hash = (pixel * 2654435761u) ^ (prop * 40503u);
                uint32_t age = (frame + hash % 97) % 97;
                value = hash % 7 == 0 && age < 16 ? uint8_t(255 - age * 16) : 0;
                break;
            }
            case 4: // steady colour
                value = uint8_t((prop * 37 + colour * 91) & 0xFF);
                break;
            default: // dark
                break;
            }
            out[c] = value;
        }
    }
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool writeShow(const std::string& path) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, 2, FSEQFile::zstd, -99);
    if (!file)
        return false;
    file->seqChannelCount = CHANNELS;
    file->seqNumFrames = FRAMES;
    file->seqStepTime = 25;
    bool ok = file->writeHeader();
    std::vector<uint8_t> frame(CHANNELS);
    for (uint32_t f = 0; f < FRAMES && ok; ++f) {
        showFrame(f, frame);
        ok = file->addFrame(f, frame.data());
    }
    return file->finalize() && ok;
}

// Reads every frame the way the daemon does, from prepareRead to the last
// readFrame (opening and closing the file are not timed); returns the time.
double readFrames(const std::string& path, uint64_t& checksum) {
    static std::vector<uint8_t> buffer(BUFFER_CHANNELS + 8);
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
    auto start = Clock::now();
    file->prepareRead({ { 0, CHANNELS } }, 0);
    for (uint32_t f = 0; f < file->seqNumFrames; ++f) {
        std::unique_ptr<FSEQFile::FrameData> data = file->getFrame(f);
        data->readFrame(buffer.data(), BUFFER_CHANNELS);
        checksum += buffer[f % CHANNELS];
    }
    double taken = seconds(Clock::now() - start);
    file.reset();
    return taken;
}

} // namespace

int main(int argc, char* argv[]) {
    std::string path = argc > 1 ? argv[1] : "/tmp/fseq_read_bench.fseq";
    SetLogFile("stderr");
    if (!writeShow(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::vector<ZstdBlock> blocks = loadZstdBlocks(path);
    uint64_t compressed = 0, raw = 0;
    for (const ZstdBlock& block : blocks) {
        compressed += block.compressed.size();
        raw += block.rawSize;
    }
    printf("%u channels x %u frames: %.1f MB of channel data in %zu zstd blocks, %.2f MB on disk (%.1f:1)\n",
           CHANNELS, FRAMES, raw / 1e6, blocks.size(), compressed / 1e6, double(raw) / compressed);

    uint64_t checksum = 0;
    double bestRead = 1e9, bestBare = 1e9;
    ZstdBlockDecoder bare;
    readFrames(path, checksum); // page cache and allocator warm-up
    for (int run = 0; run < RUNS; ++run) {
        bestRead = std::min(bestRead, readFrames(path, checksum));
        bestBare = std::min(bestBare, bare.decompress(blocks, checksum));
    }
    double readRate = raw / bestRead, bareRate = raw / bestBare;
    printf("reader (prepareRead/getFrame/readFrame): %8.1f MB/s  %8.0f frames/s\n", readRate / 1e6,
           FRAMES / bestRead);
    printf("bare ZSTD_decompressDCtx of the blocks:  %8.1f MB/s  %8.0f frames/s\n", bareRate / 1e6,
           FRAMES / bestBare);
    printf("reader / bare: %.1f%% (best of %d runs; checksum %llu)\n", 100.0 * readRate / bareRate, RUNS,
           (unsigned long long)checksum);
    if (argc <= 1)
        remove(path.c_str());
    return 0;
}
