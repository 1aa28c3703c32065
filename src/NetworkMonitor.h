#pragma once
// Watches the kernel's routing messages for links and IPv4 addresses that
// come and go, and tells every registered listener on the main-loop thread.

#include <cstddef>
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

    // Opens the netlink socket (once; it stays open until closeSocket or the
    // process ends) and adds its reader to the main loop's map. A socket that
    // cannot be made or bound is logged and nothing is added.
    void Init(std::map<int, std::function<bool(int)>>& callbacks);
    // Closes the netlink socket, so the next Init opens a new one. A socket
    // hears only the network namespace it was opened in: a process that
    // moves to another one calls this before Init there.
    void closeSocket();

    // Listeners are called in id order; ids are never reused.
    int registerCallback(const CallbackFunction& callback);
    // An unknown id does nothing.
    void removeCallback(int id);
    // Calls every listener, in id order, with the event.
    void callCallbacks(NetEventType event, int flag, const std::string& interfaceName);

private:
    NetworkMonitor() = default;
    ~NetworkMonitor();

    // Reads every waiting datagram; never asks for an output frame.
    bool readMessages(int socket);
    // Walks the netlink messages of one datagram.
    void processDatagram(const unsigned char* data, size_t length);

    std::map<int, CallbackFunction> listeners;
    int nextId = 0;
    int netlinkSocket = -1;
};
