// User-visible warnings and the notifier thread that tells listeners about
// every change.

#include "Warnings.h"

#include <chrono>

#include "log.h"

std::map<std::string, int> WarningHolder::warnings;
std::mutex WarningHolder::warningsLock;
std::set<WarningListener*> WarningHolder::listenerList;
std::mutex WarningHolder::listenerListLock;
std::mutex WarningHolder::notifyLock;
std::condition_variable WarningHolder::notifyCV;
uint64_t WarningHolder::changeCount = 0;
bool WarningHolder::runNotifyThread = false;
std::unique_ptr<std::thread> WarningHolder::notifyThread;

static int monotonicSeconds() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return (int)std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

void WarningHolder::changedLocked() {
    // A counter rather than a bare signal: a change made while the notifier is
    // busy calling listeners is still seen when it comes back to wait.
    changeCount++;
    notifyCV.notify_all();
}

void WarningHolder::setWarning(const std::string& warning, int expiry) {
    std::lock_guard<std::mutex> notifyGuard(notifyLock);
    {
        std::lock_guard<std::mutex> guard(warningsLock);
        warnings[warning] = expiry;
    }
    changedLocked();
}

void WarningHolder::AddWarning(const std::string& warning) {
    LogDebug(LOG_GENERAL, "Adding Warning: %s\n", warning.c_str());
    setWarning(warning, -1);
}

void WarningHolder::AddWarningTimeout(const std::string& warning, int timeoutSeconds) {
    LogDebug(LOG_GENERAL, "Adding Warning with Timeout: %s\n", warning.c_str());
    setWarning(warning, monotonicSeconds() + timeoutSeconds);
}

void WarningHolder::RemoveWarning(const std::string& warning) {
    LogDebug(LOG_GENERAL, "Removing Warning: %s\n", warning.c_str());
    std::lock_guard<std::mutex> notifyGuard(notifyLock);
    {
        std::lock_guard<std::mutex> guard(warningsLock);
        warnings.erase(warning);
    }
    changedLocked();
}

std::list<std::string> WarningHolder::GetWarnings() {
    std::list<std::string> current;
    bool pruned = false;
    {
        std::lock_guard<std::mutex> guard(warningsLock);
        int now = monotonicSeconds();
        for (auto it = warnings.begin(); it != warnings.end();) {
            if (it->second == -1 || now < it->second) {
                current.push_back(it->first);
                ++it;
            } else {
                it = warnings.erase(it);
                pruned = true;
            }
        }
    }
    // notifyLock only after warningsLock is released (lock order). Nobody
    // calls this while holding notifyLock: the notifier releases it before
    // asking for the list.
    if (pruned) {
        std::lock_guard<std::mutex> notifyGuard(notifyLock);
        changedLocked();
    }
    return current;
}

void WarningHolder::AddWarningListener(WarningListener* listener) {
    LogDebug(LOG_GENERAL, "About to add listner\n");
    {
        std::lock_guard<std::mutex> guard(listenerListLock);
        listenerList.insert(listener);
    }
    LogDebug(LOG_GENERAL, "Adding Listner Done\n");
}

void WarningHolder::RemoveWarningListener(WarningListener* listener) {
    size_t removed;
    {
        std::lock_guard<std::mutex> guard(listenerListLock);
        removed = listenerList.erase(listener);
    }
    if (removed) {
        LogDebug(LOG_GENERAL, "Removing Warning Listner Complete\n");
    } else {
        LogWarn(LOG_GENERAL, "Requested to remove Listener, but it wasn't found\n");
    }
}

void WarningHolder::StartNotifyThread() {
    std::lock_guard<std::mutex> notifyGuard(notifyLock);
    if (notifyThread) {
        return;
    }
    runNotifyThread = true;
    notifyThread = std::make_unique<std::thread>(NotifyListenersMain);
}

void WarningHolder::StopNotifyThread() {
    {
        std::lock_guard<std::mutex> notifyGuard(notifyLock);
        if (!notifyThread) {
            return;
        }
        runNotifyThread = false;
        notifyCV.notify_all();
    }
    notifyThread->join();
    notifyThread.reset();
}

void WarningHolder::NotifyListenersMain() {
    std::unique_lock<std::mutex> notifyGuard(notifyLock);
    // Starting from zero delivers warnings added before the notifier started.
    uint64_t delivered = 0;
    while (true) {
        notifyCV.wait(notifyGuard, [&delivered] { return !runNotifyThread || changeCount != delivered; });
        if (!runNotifyThread) {
            break;
        }
        delivered = changeCount;

        // Listeners run without notifyLock or warningsLock, so they may add and
        // remove warnings. listenerListLock stays held so that a listener is
        // never called once RemoveWarningListener has returned (its owner may
        // delete it then); that is why listeners must not add or remove
        // listeners from handleWarnings.
        notifyGuard.unlock();
        std::list<std::string> current = GetWarnings();
        LogDebug(LOG_GENERAL, "Warning has changed, notifying other threads of %d Warnings\n", (int)current.size());
        {
            std::lock_guard<std::mutex> guard(listenerListLock);
            for (WarningListener* listener : listenerList) {
                listener->handleWarnings(current);
            }
        }
        notifyGuard.lock();
    }
}
