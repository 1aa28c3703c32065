// The network monitor's listeners and its place in the main loop.

#include "NetworkMonitor.h"

NetworkMonitor NetworkMonitor::INSTANCE;

void NetworkMonitor::Init(std::map<int, std::function<bool(int)>>& callbacks) {
}

int NetworkMonitor::registerCallback(const CallbackFunction& callback) {
    int id = nextId++;
    listeners[id] = callback;
    return id;
}

void NetworkMonitor::removeCallback(int id) {
    listeners.erase(id);
}
