#pragma once
// Watches the kernel's routing messages for links and IPv4 addresses that
// come and go, and tells every registered listener on the main-loop thread.

#include <functional>
#include <map>
#include <string>

class NetworkMonitor {
public:
    enum NetEventType {
        NEW_LINK = 0, // flag: the link is running
        DEL_LINK = 1,
        NEW_ADDR = 2, // flag 1
        DEL_ADDR = 3, // flag 0
    };
    using CallbackFunction = std::function<void(NetEventType, int, const std::string&)>;

    static NetworkMonitor INSTANCE;

    // Adds the netlink socket with its reader to the main loop's map.
    void Init(std::map<int, std::function<bool(int)>>& callbacks);

    // Listeners are called in id order; ids are never reused.
    int registerCallback(const CallbackFunction& callback);
    // An unknown id does nothing.
    void removeCallback(int id);

private:
    NetworkMonitor() = default;

    std::map<int, CallbackFunction> listeners;
    int nextId = 0;
};
