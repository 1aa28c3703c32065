#pragma once
// A channel output for tests of the frame path: it keeps every frame it is
// sent (its own block of channels), with the time, the frame number and the
// sending thread, and notices when two threads send at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"

class RecordingOutput : public ChannelOutput {
public:
    struct Frame {
        std::chrono::steady_clock::time_point when;
        uint32_t frameNumber;
        std::thread::id thread;
        std::vector<uint8_t> channels;
    };

    RecordingOutput(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {}

    // Adds a recorder for channels [start, start + count) to the configured
    // outputs; the set-up's CloseChannelOutputs deletes it.
    static RecordingOutput* install(unsigned int startChannel, unsigned int channelCount) {
        auto output = std::make_unique<RecordingOutput>(startChannel, channelCount);
        RecordingOutput* recorder = output.get();
        NRPChannelOutputInstance record;
        record.startChannel = int(startChannel);
        record.channelCount = int(channelCount);
        record.output = std::move(output);
        channelOutputs.push_back(std::move(record));
        return recorder;
    }

    int SendData(unsigned char* channelData) override {
        if (++inFlight > 1)
            overlapped = true;
        Frame frame{ std::chrono::steady_clock::now(), channelOutputFrame, std::this_thread::get_id(),
                     std::vector<uint8_t>(channelData, channelData + m_channelCount) };
        {
            std::lock_guard<std::mutex> lock(framesLock);
            frames.push_back(std::move(frame));
        }
        framesChanged.notify_all();
        --inFlight;
        return m_channelCount;
    }
    void PrepData(unsigned char*) override { prepared++; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {
        addRange(int(m_startChannel), int(m_startChannel) + m_channelCount - 1);
    }
    void StartingOutput() override { starting++; }
    void StoppingOutput() override { stopping++; }

    std::vector<Frame> sent() {
        std::lock_guard<std::mutex> lock(framesLock);
        return frames;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(framesLock);
        return frames.size();
    }
    Frame last() {
        std::lock_guard<std::mutex> lock(framesLock);
        return frames.back();
    }
    // Waits until `done` holds for the frames sent so far; false after `timeout`.
    bool waitFor(const std::function<bool(const std::vector<Frame>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(framesLock);
        return framesChanged.wait_for(lock, timeout, [&] { return done(frames); });
    }

    std::atomic<int> prepared{ 0 };
    std::atomic<int> starting{ 0 };
    std::atomic<int> stopping{ 0 };
    std::atomic<bool> overlapped{ false };

private:
    std::atomic<int> inFlight{ 0 };
    std::mutex framesLock;
    std::condition_variable framesChanged;
    std::vector<Frame> frames;
};
