#pragma once
// User-visible warnings: short texts any thread adds or removes, some expiring
// by themselves, with listeners told of every change from a notifier thread.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// Implemented by whoever publishes the warnings (MQTT, for one). Called on the
// notifier thread with the current list, sorted by text; the same list may
// arrive more than once. A listener may add or remove warnings from
// handleWarnings, but must not add or remove listeners there.
class WarningListener {
public:
    virtual void handleWarnings(std::list<std::string>& warnings) = 0;

protected:
    // Listeners are never owned or deleted through this interface.
    ~WarningListener() = default;
};

class WarningHolder {
public:
    static void AddWarning(const std::string& warning);
    static void AddWarningTimeout(const std::string& warning, int timeoutSeconds);
    static void RemoveWarning(const std::string& warning);
    // The current warnings, sorted by text; expired ones are dropped here.
    static std::list<std::string> GetWarnings();

    // The holder does not own listeners.
    static void AddWarningListener(WarningListener* listener);
    static void RemoveWarningListener(WarningListener* listener);

    static void StartNotifyThread();
    static void StopNotifyThread();
    static void NotifyListenersMain();

private:
    static void setWarning(const std::string& warning, int expiry);
    // Counts a change and wakes the notifier; the caller holds notifyLock.
    static void changedLocked();

    // text -> monotonic second after which it is gone, or -1 for never
    static std::map<std::string, int> warnings;
    static std::mutex warningsLock;

    static std::set<WarningListener*> listenerList;
    static std::mutex listenerListLock;

    // notifyLock guards changeCount and runNotifyThread. Lock order:
    // listenerListLock (held while listeners run), notifyLock, warningsLock.
    static std::mutex notifyLock;
    static std::condition_variable notifyCV;
    static uint64_t changeCount;
    static bool runNotifyThread;
    // Started and stopped by the daemon's main thread.
    static std::unique_ptr<std::thread> notifyThread;
};
