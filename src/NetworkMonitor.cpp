// The network monitor: one netlink route socket read from the main loop, its
// link and IPv4-address messages turned into events for the listeners.

#include "NetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

// Subscribes to the kernel's link and IPv4 address notices and passes them on as events. Init
// hands the main loop a reader for the socket; when that runs, readMessages takes one datagram
// after another, processDatagram splits each into messages, and callCallbacks hands the resulting
// event to the listeners. Everything shares the one descriptor, where -1 means no open socket, and
// a map of listeners keyed by a rising id.
NetworkMonitor NetworkMonitor::INSTANCE;

NetworkMonitor::~NetworkMonitor() {
    if (netlinkSocket >= 0)
        close(netlinkSocket);
}

void NetworkMonitor::Init(std::map<int, std::function<bool(int)>>& callbacks) {
    if (netlinkSocket < 0) {
        // SOCK_CLOEXEC keeps programs that this process later executes from inheriting the socket.
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) {
            LogWarn(LOG_GENERAL, "Could not create NETLINK socket.\n");
            return;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // Port id 0 lets the kernel hand out a free one: the process id is
        // taken when another netlink socket of this process was bound first.
        address.nl_pid = 0;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            LogWarn(LOG_GENERAL, "Could not bind NETLINK socket.\n");
            close(fd);
            return;
        }
        // Stored only once bind has succeeded, so a failed Init leaves -1 behind and a later call
        // tries again.
        netlinkSocket = fd;
    }
    // Reached with an already open socket too, so a repeated Init enters the same descriptor in
    // the map it is given.
    callbacks[netlinkSocket] = [this](int fd) { return readMessages(fd); };
}

void NetworkMonitor::closeSocket() {
    if (netlinkSocket >= 0)
        close(netlinkSocket);
    netlinkSocket = -1;
}

int NetworkMonitor::registerCallback(const CallbackFunction& callback) {
    int id = nextId++;
    listeners[id] = callback;
    return id;
}

void NetworkMonitor::removeCallback(int id) {
    listeners.erase(id);
}

void NetworkMonitor::callCallbacks(NetEventType event, int flag, const std::string& interfaceName) {
    // A listener may remove itself (or another) while it runs: find the next
    // id afresh rather than keep an iterator.
    for (auto listener = listeners.begin(); listener != listeners.end();) {
        int id = listener->first;
        // Called through a copy, because a listener that removes itself would otherwise destroy
        // the function object while it runs.
        CallbackFunction callback = listener->second;
        callback(event, flag, interfaceName);
        // With ids 0, 1 and 2, if listener 0 removes 1, upper_bound(0) yields 2. A listener
        // registered during the pass has a higher id and still gets this event.
        listener = listeners.upper_bound(id);
    }
}

bool NetworkMonitor::readMessages(int socket) {
    alignas(nlmsghdr) unsigned char buffer[4096];
    while (true) {
        sockaddr_nl source{};
        socklen_t sourceLength = sizeof(source);
        // MSG_DONTWAIT makes the call fail instead of block once the queue is empty, which ends
        // the loop and returns control to the main loop.
        ssize_t length = recvfrom(socket, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                                  &sourceLength);
        if (length <= 0)
            break;
        processDatagram(buffer, static_cast<size_t>(length));
    }
    return false;
}

static std::string interfaceNameOf(int index) {
    char name[IF_NAMESIZE] = {};
    // The lookup fails when no interface has this index any more, as can happen after a link is
    // deleted; listeners then get an empty name.
    if (!if_indextoname(static_cast<unsigned int>(index), name))
        return "";
    return name;
}

void NetworkMonitor::processDatagram(const unsigned char* data, size_t length) {
    // The netlink rules (NLMSG_OK, NLMSG_NEXT) spelled out on a const buffer.
    size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        memcpy(&header, data + offset, sizeof(header));
        // A length shorter than the header could leave offset standing still, and one beyond the
        // remaining bytes would read past the datagram.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset)
            return;
        const unsigned char* payload = data + offset + NLMSG_HDRLEN;
        size_t payloadLength = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
        case NLMSG_ERROR:
            return;
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            if (payloadLength < sizeof(ifinfomsg))
                return;
            ifinfomsg link;
            memcpy(&link, payload, sizeof(link));
            // RTM_NEWLINK also reports changes to an existing link, so this flag is how listeners
            // tell a link going up from one going down.
            int running = (link.ifi_flags & IFF_RUNNING) ? 1 : 0;
            callCallbacks(header.nlmsg_type == RTM_NEWLINK ? NEW_LINK : DEL_LINK, running,
                          interfaceNameOf(link.ifi_index));
            break;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            if (payloadLength < sizeof(ifaddrmsg))
                return;
            ifaddrmsg address;
            memcpy(&address, payload, sizeof(address));
            if (address.ifa_family != AF_INET)
                break;
            bool added = header.nlmsg_type == RTM_NEWADDR;
            callCallbacks(added ? NEW_ADDR : DEL_ADDR, added ? 1 : 0,
                          interfaceNameOf(static_cast<int>(address.ifa_index)));
            break;
        }
        default:
            break;
        }
        // Messages start on 4-byte boundaries: a length of 33 advances by 36. A last message
        // without its padding ends the walk here, so offset never passes length.
        size_t next = NLMSG_ALIGN(header.nlmsg_len);
        if (next > length - offset)
            return;
        offset += next;
    }
}
