// Runs queued preset slots on a thread of their own.

#include "commands/PresetWorker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common.h"
#include "log.h"

std::unique_ptr<PresetWorker> PresetWorker::Start(std::function<void(int)> trigger) {
    std::unique_ptr<PresetWorker> worker(new PresetWorker(std::move(trigger)));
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
        m_stopping = true;
        dropped = m_slots.size();
        m_slots.clear();
    }
    m_wake.notify_all();
    m_thread.join();
    if (dropped) {
        LogWarn(LOG_COMMAND, "Dropped %zu queued command preset slot(s) at shutdown\n", dropped);
    }
}

bool PresetWorker::queue(int slot) {
    {
        std::lock_guard lock(m_lock);
        if (m_stopping || m_slots.size() >= MAX_QUEUED) {
            return false;
        }
        m_slots.push_back(slot);
    }
    m_wake.notify_one();
    return true;
}

void PresetWorker::run() {
    std::unique_lock lock(m_lock);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_slots.empty(); });
        if (m_stopping) {
            return;
        }
        int slot = m_slots.front();
        m_slots.pop_front();
        lock.unlock();
        // Nothing may escape a thread's entry point.
        try {
            m_trigger(slot);
        } catch (const std::exception& e) {
            LogErr(LOG_COMMAND, "Error triggering command preset slot %d: %s\n", slot, e.what());
        } catch (...) {
            LogErr(LOG_COMMAND, "Unknown error triggering command preset slot %d\n", slot);
        }
        lock.lock();
    }
}
