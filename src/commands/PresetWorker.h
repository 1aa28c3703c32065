#pragma once
// A thread of its own that triggers the presets handed to it, for callers
// that must never wait for a preset's commands (the channel-output thread).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class PresetWorker {
public:
    // Presets waiting beyond this are dropped: a control channel that flickers
    // while a preset command hangs must not grow the queue without end.
    static constexpr size_t MAX_QUEUED = 64;

    // The worker with its thread running every queued trigger, in order;
    // null, with a log line, when the thread cannot start.
    static std::unique_ptr<PresetWorker> Start();

    // Waits for the trigger being run, if any, and drops those not started.
    ~PresetWorker();
    PresetWorker(const PresetWorker&) = delete;
    PresetWorker& operator=(const PresetWorker&) = delete;

    // Never waits for a preset; false when the queue is full.
    bool queue(std::function<void()> trigger);

private:
    PresetWorker() = default;
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_triggers;
    bool m_stopping = false;
    std::thread m_thread;
};
