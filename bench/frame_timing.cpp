// Frame timing of the channel-output thread: a 40 frames-a-second zstd
// sequence played through the Sequence for 30 s into an output that stamps
// every SendData with the steady clock. Prints the frame interval (median,
// 99th percentile and maximum deviation from 25 ms) and the output thread's
// CPU time per frame (send, read and compose), at 100,000 channels and at the
// buffer's 8,388,608. Runs itself from a scratch installation root, where the
// media directory holds its sequence file.
// Usage: frame_timing [seconds] (default 30)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "fseq/FSEQFile.h"
#include "log.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 25;
constexpr const char* ROOT_MARKER = "NRP_FRAME_TIMING_ROOT";

int64_t cpuMicros(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Stamps every frame it is sent; the stamps are reserved up front so the
// frame path allocates nothing.
class StampingOutput : public ChannelOutput {
public:
    struct Stamp {
        Clock::time_point when;
        int64_t threadCPU;
        uint32_t frame;
    };

    StampingOutput(unsigned int start, unsigned int count, size_t frames) : ChannelOutput(start, count) {
        stamps.reserve(frames);
    }
    int SendData(unsigned char* channelData) override {
        if (stamps.size() < stamps.capacity())
            stamps.push_back({ Clock::now(), cpuMicros(CLOCK_THREAD_CPUTIME_ID), channelOutputFrame });
        checksum += channelData[m_channelCount - 1];
        return m_channelCount;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {
        addRange(int(m_startChannel), int(m_startChannel) + m_channelCount - 1);
    }

    std::vector<Stamp> stamps;
    uint64_t checksum = 0;
};

// A moving ramp with a dark gap, different in every frame; compresses well
// enough that even the full buffer's file stays small.
bool writeSequence(const std::string& path, uint32_t channels, uint32_t frames) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, 2, FSEQFile::zstd, 1);
    if (!file)
        return false;
    file->seqChannelCount = channels;
    file->seqNumFrames = frames;
    file->seqStepTime = STEP_MS;
    bool ok = file->writeHeader();
    std::vector<uint8_t> frame(channels);
    for (uint32_t f = 0; f < frames && ok; f++) {
        for (uint32_t c = 0; c < channels; c++)
            frame[c] = (c / 512) % 4 == 0 ? 0 : uint8_t(c * 3 + f);
        ok = file->addFrame(f, frame.data());
    }
    return file->finalize() && ok;
}

void measure(uint32_t channels, int seconds) {
    uint32_t frames = uint32_t(seconds * 1000 / STEP_MS);
    std::string name = "bench-" + std::to_string(channels) + ".fseq";
    std::string path = getNRPMediaDir("/sequences/" + name);
    auto written = Clock::now();
    if (!writeSequence(path, channels, frames)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    printf("\n%u channels, %u frames of %d ms (file of %.1f MB written in %.1f s)\n", channels, frames, STEP_MS,
           fs::file_size(path) / 1e6, std::chrono::duration<double>(Clock::now() - written).count());

    // A Debug output gives the set-up the channel range to read; it stays
    // silent below info level.
    std::ofstream(getNRPMediaDir("/config/co-other.json"))
        << R"({"channelOutputs": [{"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": )" << channels
        << "}]}";
    InitializeChannelOutputs();
    auto owned = std::make_unique<StampingOutput>(0, channels, frames + 100);
    StampingOutput* output = owned.get();
    NRPChannelOutputInstance record;
    record.channelCount = int(channels);
    record.output = std::move(owned);
    channelOutputs.push_back(std::move(record));

    sequence = new Sequence();
    int64_t processStart = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
    if (!sequence->OpenSequenceFile(name)) {
        fprintf(stderr, "cannot open %s\n", name.c_str());
        return;
    }
    sequence->StartSequence();
    while (sequence->IsSequenceRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t processCPU = cpuMicros(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    StopChannelOutputThread();

    // Frame 1 on: frame 0 went out once before the start as well.
    std::vector<double> intervals;
    std::vector<double> deviations;
    std::vector<double> cpu;
    const auto& stamps = output->stamps;
    for (size_t i = 1; i < stamps.size(); i++) {
        if (stamps[i - 1].frame < 1 || stamps[i].frame <= stamps[i - 1].frame)
            continue;
        double interval = std::chrono::duration<double, std::micro>(stamps[i].when - stamps[i - 1].when).count();
        intervals.push_back(interval);
        deviations.push_back(std::fabs(interval - STEP_MS * 1000.0));
        cpu.push_back(double(stamps[i].threadCPU - stamps[i - 1].threadCPU));
    }
    if (intervals.empty()) {
        fprintf(stderr, "no frames were timed\n");
        return;
    }
    double meanCPU = 0;
    for (double c : cpu)
        meanCPU += c;
    meanCPU /= cpu.size();
    printf("  frames timed            : %zu\n", intervals.size());
    printf("  interval median         : %8.1f us\n", percentile(intervals, 0.5));
    printf("  deviation from 25 ms    : median %.1f us, 99th percentile %.1f us, max %.1f us\n",
           percentile(deviations, 0.5), percentile(deviations, 0.99), percentile(deviations, 1.0));
    printf("  output thread CPU/frame : mean %.1f us, 99th percentile %.1f us, max %.1f us\n", meanCPU,
           percentile(cpu, 0.99), percentile(cpu, 1.0));
    printf("  all threads CPU/frame   : %.1f us (read-ahead and decompression included)\n",
           double(processCPU) / intervals.size());

    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    fs::remove(path);
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv(ROOT_MARKER))
        return runFromScratchRoot(argv, ROOT_MARKER, { "sequences", "config" });
    int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    for (NRPLoggerInstance* logger : { &LOG_CHANNELOUT, &LOG_SEQUENCE, &LOG_GENERAL })
        logger->level = LOG_LEVEL_WARN;
    measure(100000, seconds);
    measure(NRPD_MAX_CHANNELS, seconds);
    return 0;
}
