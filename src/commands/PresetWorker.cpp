// Runs queued preset triggers on a thread of their own.

#include "commands/PresetWorker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common.h"
#include "log.h"

std::unique_ptr<PresetWorker> PresetWorker::Start() {
    std::unique_ptr<PresetWorker> worker(new PresetWorker());
    try {
        worker->m_thread = std::thread(&PresetWorker::run, worker.get());
    } catch (const std::system_error& error) {
        LogErr(LOG_COMMAND, "Unable to start the command preset thread: %s\n", threadErrorText(error));
        return nullptr;
    }
    return worker;
}

PresetWorker::~PresetWorker() {
    size_t dropped;
    {
        std::lock_guard lock(m_lock);
        // Set under the lock, so the thread cannot test its wait condition, miss the flag and then
        // sleep through the notification.
        m_stopping = true;
        dropped = m_triggers.size();
        m_triggers.clear();
    }
    // The lock is released by now: the thread must take it again to see the flag, so joining while
    // holding it would never end.
    m_wake.notify_all();
    m_thread.join();
    if (dropped) {
        LogWarn(LOG_COMMAND, "Dropped %zu queued command preset(s) at shutdown\n", dropped);
    }
}

bool PresetWorker::queue(std::function<void()> trigger) {
    {
        std::lock_guard lock(m_lock);
        // The trigger being run has already left the deque, so 64 can wait behind it and the next
        // one is refused.
        if (m_stopping || m_triggers.size() >= MAX_QUEUED) {
            return false;
        }
        m_triggers.push_back(std::move(trigger));
    }
    m_wake.notify_one();
    return true;
}

void PresetWorker::run() {
    std::unique_lock lock(m_lock);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_triggers.empty(); });
        // Tested before the queue is touched, since a stop empties it and front() needs an
        // element.
        if (m_stopping) {
            return;
        }
        std::function<void()> trigger = std::move(m_triggers.front());
        m_triggers.pop_front();
        // Run without the lock, so that queue() and the destructor's first step never wait for a
        // preset's commands.
        lock.unlock();
        // Nothing may escape a thread's entry point.
        try {
            trigger();
        } catch (const std::exception& e) {
            LogErr(LOG_COMMAND, "Error triggering a queued command preset: %s\n", e.what());
        } catch (...) {
            LogErr(LOG_COMMAND, "Unknown error triggering a queued command preset\n");
        }
        lock.lock();
    }
}
