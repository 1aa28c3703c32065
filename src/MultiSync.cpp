// MultiSync's start and stop, its sockets and interfaces, everything a player
// sends to the others, this machine's own entries in the systems table with
// the hardware model and type they report, and the table as JSON.

#include "MultiSync.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <json/json.h>

#include "MultiSyncPacket.h"
#include "Player.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"
#include "tarvel.h"
#include "version.h"

// Keeps several players in step over UDP datagrams. Init() opens the sockets and listens for
// network changes. From then on the report methods hand an event to the plug-ins, build a datagram
// and pass it on by unicast, multicast or broadcast. ProcessControlPacket() goes the other way: it
// receives batches, checks the datagrams and drives the sequence, the media, commands or the
// systems table from them. m_socketLock guards sockets and interfaces, m_systemLock the local and
// remote system lists, m_statsLock the counters; m_systemLock is let go before a datagram is sent.
MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

static const char* const UNKNOWN_NRP_TYPE = "NRP (unknown hardware)";

// The shared lock is held while the hooks run, so two threads can be inside the same plug-in at
// once. A hook must not add or remove a plug-in: that asks for the exclusive lock on a thread that
// already shares it, which std::shared_mutex does not allow.
template <typename Call>
void MultiSync::CallPlugins(Call call) {
    std::shared_lock<std::shared_mutex> hooks(m_pluginsLock);
    for (MultiSyncPlugin* plugin : m_plugins) {
        call(plugin);
    }
}

// The order matters. The sending flag comes first because FillLocalSystemInfo() copies it into the
// local entries. The interfaces come before the receive socket, which joins the multicast group on
// each of them. The receive socket comes before the broadcast socket, since
// setupMulticastReceive() takes a closed broadcast socket as the sign of a first start and then
// logs failed joins as warnings. After a failure the sockets opened so far stay open until
// Close().
bool MultiSync::Init() {
    m_sendingEnabled = getNRPmode() != REMOTE_MODE && getSettingInt("MultiSyncEnabled", 0) != 0;
    FillInInterfaces();
    FillLocalSystemInfo();
    if (!OpenReceiveSocket() || !OpenBroadcastSocket()) {
        return false;
    }
    // Without sending, the control socket is opened on first need.
    if (m_sendingEnabled && !OpenControlSockets()) {
        return false;
    }
    // The monitor may outlive this object (both are destroyed at exit, in no
    // set order), so the listener reaches it through a pointer it clears.
    m_networkTarget = std::make_shared<std::atomic<MultiSync*>>(this);
    m_networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(
        [target = m_networkTarget](NetworkMonitor::NetEventType event, int flag, const std::string& name) {
            // The shared pointer keeps the atomic alive for as long as the listener exists; a null
            // inside it means the MultiSync object has gone, and the event is dropped.
            if (MultiSync* self = *target) {
                self->NetworkChanged(event, flag, name);
            }
        });
    return true;
}

// The daemon shuts MultiSync down before it exits; what is left here (an
// object of a test, or an early exit) is closed without logging, since the
// logger may already be gone, and without hooks, whose plug-ins are.
MultiSync::~MultiSync() {
    if (m_networkTarget) {
        *m_networkTarget = nullptr;
    }
    Close();
    for (auto& [name, info] : m_interfaces) {
        if (info.multicastSock >= 0) {
            close(info.multicastSock);
            // The entries' own destructors run after this body. With -1 here they neither log nor
            // close the same descriptor number again, which by then could belong to something
            // else.
            info.multicastSock = -1;
        }
    }
}

// The plug-ins are told under the shared lock and dropped under the exclusive one, in two steps
// because a shared lock cannot be turned into an exclusive one. Clearing the list deletes no
// plug-in, as it holds plain pointers. The listener goes before the sockets do, and the reset id
// keeps a second call from removing it again. Multicast sockets stay with their interface entries
// and are not closed here.
void MultiSync::ShutdownSync() {
    LogDebug(LOG_SYNC, "ShutdownSync()\n");
    CallPlugins([](MultiSyncPlugin* plugin) { plugin->ShutdownSync(); });
    {
        std::unique_lock<std::shared_mutex> hooks(m_pluginsLock);
        m_plugins.clear();
    }
    if (m_networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(m_networkCallbackId);
        m_networkCallbackId = -1;
    }
    Close();
}

// Can be called repeatedly, since every descriptor becomes -1 once closed. The control socket is
// swapped out atomically because methods such as Reportable() look at it without m_socketLock;
// they see -1 before the descriptor is closed. Senders test it again under the lock, so none of
// them sends on a descriptor closed here.
void MultiSync::Close() {
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (int* sock : { &m_broadcastSock, &m_receiveSock }) {
        if (*sock >= 0) {
            close(*sock);
            *sock = -1;
        }
    }
    int control = m_controlSock.exchange(-1);
    if (control >= 0) {
        close(control);
    }
}

void MultiSync::addMultiSyncPlugin(MultiSyncPlugin* plugin) {
    std::unique_lock<std::shared_mutex> hooks(m_pluginsLock);
    m_plugins.push_back(plugin);
}

// The exclusive lock waits for hooks that are running. When this returns, CallPlugins() is no
// longer inside the plug-in and will not enter it again, so its owner can destroy it. A plug-in
// added twice has to be removed twice, as one call takes out one entry; an unknown one is ignored.
void MultiSync::removeMultiSyncPlugin(MultiSyncPlugin* plugin) {
    std::unique_lock<std::shared_mutex> hooks(m_pluginsLock);
    auto found = std::find(m_plugins.begin(), m_plugins.end(), plugin);
    if (found != m_plugins.end()) {
        m_plugins.erase(found);
    }
}

// An interface's entry owns its multicast socket, so erasing the entry from m_interfaces is what
// closes it. A copy of an entry would close the same descriptor a second time; work with
// references to the table.
NetInterfaceInfo::~NetInterfaceInfo() {
    if (multicastSock >= 0) {
        LogDebug(LOG_SYNC, "Closing multicast socket for %s\n", interfaceName.c_str());
        close(multicastSock);
    }
}

namespace {

// In network byte order, ready for a sockaddr_in or a membership request. It is set up after
// INSTANCE, which is defined earlier in this file, so the MultiSync constructor must not use it.
const in_addr_t MULTISYNC_MULTICAST_ADD = [] {
    in_addr group{};
    inet_pton(AF_INET, MULTISYNC_MULTICAST_GROUP, &group);
    return group.s_addr;
}();

// Together these bound the retries of SendToRemotes(): 10 ms of window with pauses of 250
// microseconds leave room for at most about 40 attempts.
constexpr std::chrono::milliseconds PARTIAL_SEND_WINDOW(10);
constexpr std::chrono::microseconds PARTIAL_SEND_PAUSE(250);

const char* const START_NOT_OPEN = "ERROR: Tried to send start packet but sync socket is not open.\n";
const char* const STOP_NOT_OPEN = "ERROR: Tried to send stop packet but sync socket is not open.\n";
const char* const SYNC_NOT_OPEN = "ERROR: Tried to send sync packet but sync socket is not open.\n";

// The address is expected in network byte order, as inet_pton and getaddrinfo deliver it. A
// constant such as INADDR_ANY goes through htonl first.
sockaddr_in MultiSyncAddress(in_addr_t address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MULTISYNC_PORT);
    to.sin_addr.s_addr = address;
    return to;
}

std::string AddressText(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{ address };
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

// One IPv4 address of an interface, as the system lists it.
struct InterfaceAddress {
    std::string name;
    in_addr_t address;
    in_addr_t broadcast; // 0 when the interface has none
    bool up;
};

// An interface with several IPv4 addresses appears once for each of them, and interfaces that are
// down are listed too, with `up` false. The texts and numbers are copied out because freeifaddrs()
// releases the system's list. A failed query gives an empty list.
std::vector<InterfaceAddress> ListIPv4Addresses() {
    std::vector<InterfaceAddress> list;
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        LogWarn(LOG_SYNC, "Could not list the network interfaces: %s\n", strerror(errno));
        return list;
    }
    for (struct ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // The system may list an interface without any address, so the pointer is tested before
        // its family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        InterfaceAddress item{ entry->ifa_name, reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr, 0,
                               (entry->ifa_flags & IFF_UP) != 0 };
        // The broadcast address shares its storage with the peer address of a point-to-point link,
        // so the flag has to confirm which of the two it is.
        if ((entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr) {
            item.broadcast = reinterpret_cast<sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
        }
        list.push_back(item);
    }
    freeifaddrs(interfaces);
    return list;
}

// A remote is a host name when it holds a letter or a space, else dotted text.
// Either may be wrong: the caller leaves such a remote out.
bool ResolveRemote(const std::string& remote, in_addr_t& address) {
    // So "player-2" is looked up as a name, while text of digits and dots goes to inet_pton
    // without a lookup. The cast is needed because isalpha() is undefined for negative values,
    // which a plain char can hold.
    bool name = std::any_of(remote.begin(), remote.end(), [](char c) { return isalpha((unsigned char)c) || c == ' '; });
    if (!name) {
        in_addr parsed{};
        if (inet_pton(AF_INET, remote.c_str(), &parsed) != 1) {
            LogErr(LOG_SYNC, "Error: Remote '%s' is neither a host name nor an IPv4 address\n", remote.c_str());
            return false;
        }
        address = parsed.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // This can block for as long as the resolver takes, so callers run it before they take
    // m_socketLock. Of several answers the first is used.
    if (getaddrinfo(remote.c_str(), nullptr, &hints, &found) != 0 || !found) {
        LogErr(LOG_SYNC, "Error looking up Remote hostname: %s\n", remote.c_str());
        return false;
    }
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

// What this player sends goes through the same limited dump as what it
// receives: discovery answers let a stranger make it send at some rate.
void DumpSent(const char* title, const void* data, int length) {
    // A negative length becomes 0 here; converted to size_t as it is, it would turn into a huge
    // count. The dump comes before Sendable() has judged the length.
    DumpDatagram(title, static_cast<const uint8_t*>(data), size_t(std::max(0, length)), true);
}

// Nothing longer than a receiver takes leaves this player.
bool Sendable(int length) {
    if (length < 0 || (size_t)length > MULTISYNC_MAX_DATAGRAM) {
        LogErr(LOG_SYNC, "Error: MultiSync datagram of %d bytes not sent; at most %d fit\n", length,
               (int)MULTISYNC_MAX_DATAGRAM);
        return false;
    }
    return true;
}

// A builder's 0: the datagram would not fit.
bool Built(size_t size, const char* what, const std::string& name) {
    if (size == 0) {
        LogErr(LOG_SYNC, "Error: MultiSync %s datagram for '%s' would be over %d bytes; not sent\n", what,
               name.c_str(), (int)MULTISYNC_MAX_DATAGRAM);
        return false;
    }
    return true;
}

} // namespace

// Opens the socket that ProcessControlPacket() reads, non-blocking and bound to the MultiSync port
// on all interfaces. Sharing the port has to be switched on before bind(), or a program already
// listening there makes the bind fail. When a later step fails the descriptor stays in
// m_receiveSock, where Close() finds it.
bool MultiSync::OpenReceiveSocket() {
    LogDebug(LOG_SYNC, "OpenReceiveSocket()\n");
    m_receiveSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_receiveSock < 0) {
        LogErr(LOG_SYNC, "Error opening Receive socket; %s\n", strerror(errno));
        return false;
    }
    LogDebug(LOG_SYNC, "Receive socket: %d\n", m_receiveSock);
    // Other programs on this machine may listen on the port too.
    int on = 1;
    if (setsockopt(m_receiveSock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        LogErr(LOG_SYNC, "Error turning on SO_REUSEPORT; %s\n", strerror(errno));
        return false;
    }
    sockaddr_in any = MultiSyncAddress(htonl(INADDR_ANY));
    if (bind(m_receiveSock, reinterpret_cast<sockaddr*>(&any), sizeof(any)) < 0) {
        LogErr(LOG_SYNC, "Error binding socket; %s\n", strerror(errno));
        return false;
    }
    // Family datagrams need the local address they arrived on.
    if (setsockopt(m_receiveSock, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0) {
        LogErr(LOG_SYNC, "Error calling setsockopt; %s\n", strerror(errno));
        return false;
    }
    LoadRemoteOffset();
    // Each message header is tied once to the data, source and control areas of its own slot, and
    // recvmmsg() fills them in place. The slots must therefore stay where they are while the
    // socket is in use. One datagram takes up to MULTISYNC_MAX_DATAGRAM bytes; the kernel cuts off
    // what goes beyond.
    for (int i = 0; i < RECEIVE_SLOTS; i++) {
        ReceiveSlot& slot = m_receiveSlots[i];
        slot = ReceiveSlot{};
        slot.part.iov_base = slot.data;
        slot.part.iov_len = MULTISYNC_MAX_DATAGRAM;
        m_receiveMessages[i] = mmsghdr{};
        msghdr& header = m_receiveMessages[i].msg_hdr;
        header.msg_name = slot.source;
        header.msg_namelen = sizeof(slot.source);
        header.msg_iov = &slot.part;
        header.msg_iovlen = 1;
        header.msg_control = slot.control;
        header.msg_controllen = sizeof(slot.control);
    }
    setupMulticastReceive();
    return true;
}

// Serves broadcasts on all interfaces through one socket. Without SO_BROADCAST the kernel refuses
// to send to a broadcast address. Ping() also takes this socket as the sign that MultiSync is up,
// even for pings that leave by multicast.
bool MultiSync::OpenBroadcastSocket() {
    LogDebug(LOG_SYNC, "OpenBroadcastSocket()\n");
    m_broadcastSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_broadcastSock < 0) {
        LogErr(LOG_SYNC, "Error opening MultiSync broadcast socket\n");
        return false;
    }
    unsigned char loop = 0;
    if (setsockopt(m_broadcastSock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        LogErr(LOG_SYNC, "Error setting IP_MULTICAST_LOOP: %s\n", strerror(errno));
        return false;
    }
    int on = 1;
    if (setsockopt(m_broadcastSock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        LogErr(LOG_SYNC, "Error setting SO_BROADCAST: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Does nothing when the socket is open already, so changed remote settings take effect only after
// a Close(). The new socket stays in a local variable until the destinations are ready. Names are
// resolved before m_socketLock is taken, because a slow lookup would otherwise hold up every
// sender.
bool MultiSync::OpenControlSockets() {
    LogDebug(LOG_SYNC, "OpenControlSockets()\n");
    if (m_controlSock >= 0) {
        return true;
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LogErr(LOG_SYNC, "Error opening MultiSync socket\n");
        return false;
    }
    unsigned char loop = 0;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        LogErr(LOG_SYNC, "Error setting IP_MULTICAST_LOOP: %s\n", strerror(errno));
        close(sock);
        return false;
    }

    std::string remotes = getSetting("MultiSyncRemotes");
    std::string extra = getSetting("MultiSyncExtraRemotes");
    if (!extra.empty()) {
        remotes += (remotes.empty() ? "" : ",") + extra;
    }
    // A destination named twice is sent to once.
    std::set<std::string> names;
    for (std::string name : split(remotes, ',')) {
        TrimWhiteSpace(name);
        if (!name.empty()) {
            names.insert(name);
        }
    }
    std::vector<sockaddr_in> addresses;
    for (const std::string& name : names) {
        LogDebug(LOG_SYNC, "Setting up Remote Sync for %s\n", name.c_str());
        in_addr_t address;
        // A remote that cannot be resolved is logged and left out; the others still get their
        // datagrams.
        if (ResolveRemote(name, address)) {
            addresses.push_back(MultiSyncAddress(address));
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        // Another thread may have opened it meanwhile.
        if (m_controlSock >= 0) {
            close(sock);
            return true;
        }
        if (getSettingInt("MultiSyncBroadcast", 0)) {
            m_sendBroadcast = true;
        }
        // With no remote named, a sending player falls back to multicast, so it reaches others
        // without any configuration. A player that does not send, and opens the socket just for a
        // command, gets multicast only when the setting asks for it.
        if (getSettingInt("MultiSyncMulticast", 0) || (remotes.empty() && m_sendingEnabled)) {
            m_sendMulticast = true;
        }
        // The messages point into the address list, which is complete before.
        m_destAddresses = std::move(addresses);
        m_destMessages.assign(m_destAddresses.size(), mmsghdr{});
        // One message per destination, all pointing at the single m_sendBuffer. Sending a datagram
        // then means setting that one buffer, and the kernel takes the whole list in one call.
        for (size_t i = 0; i < m_destAddresses.size(); i++) {
            msghdr& header = m_destMessages[i].msg_hdr;
            header.msg_name = &m_destAddresses[i];
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &m_sendBuffer;
            header.msg_iovlen = 1;
        }
        // Stored last: other threads test m_controlSock without the lock, and once it is open the
        // destination list behind it has to be complete.
        m_controlSock = sock;
    }
    LogDebug(LOG_SYNC, "%d Remote Sync systems configured\n", (int)m_destAddresses.size());
    FillInInterfaces();
    return true;
}

// Adds and updates entries but removes none; RemoveInterface() does that. True means that an
// interface new to the table was found, which NetworkChanged() takes as the reason to announce
// this player. A different address on a known interface is stored and gives false.
bool MultiSync::FillInInterfaces() {
    std::vector<InterfaceAddress> list = ListIPv4Addresses();
    bool added = false;
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (const InterfaceAddress& item : list) {
        // The empty address passes the loopback test, so here the interface name alone decides.
        if (!isSupportedForMultisync("", item.name)) {
            continue;
        }
        NetInterfaceInfo& info = m_interfaces[item.name];
        if (info.interfaceName.empty() || info.addressText.empty()) {
            added = true;
        }
        // With several addresses the last one listed stays.
        info.interfaceName = item.name;
        info.addressText = AddressText(item.address);
        info.address = item.address;
        info.broadcastAddress = item.broadcast;
    }
    return added;
}

// The group is joined by interface index too, so that it can still be left
// once the address it was joined with has gone.
static ip_mreqn GroupRequest(const NetInterfaceInfo& info) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = MULTISYNC_MULTICAST_ADD;
    request.imr_address.s_addr = info.address;
    // if_nametoindex() gives 0 for an interface that no longer exists; the kernel then goes by the
    // address.
    request.imr_ifindex = (int)if_nametoindex(info.interfaceName.c_str());
    return request;
}

void MultiSync::setupMulticastReceive() {
    LogDebug(LOG_SYNC, "setupMulticastReceive()\n");
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (const auto& [name, info] : m_interfaces) {
        LogDebug(LOG_SYNC, "   Adding interface %s - %s\n", name.c_str(), info.addressText.c_str());
        ip_mreqn request = GroupRequest(info);
        // A failed join is logged and the loop goes on, so one unusable interface does not keep
        // the others from receiving.
        int rc = setsockopt(m_receiveSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        if (rc < 0) {
            // After a network change most interfaces have joined already.
            int level = m_broadcastSock < 0 ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
            LogMaybe(level, LOG_SYNC, "   Could not setup Multicast Group for interface %s    rc: %d\n", name.c_str(),
                     rc);
        }
    }
}

// The group is left while the entry still holds the address and name the request is made from.
// Erasing the entry then closes the interface's multicast socket through its destructor. `info`
// refers into the table and must not be used after the erase. A membership that could not be
// dropped does not stop the removal.
bool MultiSync::RemoveInterface(const std::string& interfaceName) {
    std::lock_guard<std::mutex> lock(m_socketLock);
    auto found = m_interfaces.find(interfaceName);
    if (found == m_interfaces.end()) {
        return false;
    }
    const NetInterfaceInfo& info = found->second;
    LogDebug(LOG_SYNC, "Removing interface %s - %s\n", interfaceName.c_str(), info.addressText.c_str());
    ip_mreqn request = GroupRequest(info);
    if (setsockopt(m_receiveSock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) < 0) {
        LogDebug(LOG_SYNC, "   Did not drop Multicast membership for interface %s - %s\n", interfaceName.c_str(),
                 info.addressText.c_str());
    }
    m_interfaces.erase(found);
    return true;
}

// Acts on two cases, an address removed with flag 0 and an address added with a non-zero flag, and
// ignores other events. A new interface gets a local table entry and is announced by multicast at
// once, so other players need not wait for the hourly ping. The group is joined again after every
// added address, as the new address may belong to an interface that has not joined yet.
void MultiSync::NetworkChanged(NetworkMonitor::NetEventType event, int flag, const std::string& interfaceName) {
    LogDebug(LOG_SYNC, "MultiSync::NetworkChanged - Interface: %s   Up: %d   Msg: %d\n", interfaceName.c_str(), flag,
             (int)event);
    if (event == NetworkMonitor::DEL_ADDR && flag == 0) {
        // One of several addresses going leaves the interface usable; the
        // table then takes an address that is left.
        std::vector<InterfaceAddress> list = ListIPv4Addresses();
        bool left = std::any_of(list.begin(), list.end(),
                                [&](const InterfaceAddress& item) { return item.name == interfaceName; });
        if (left) {
            FillInInterfaces();
        } else {
            RemoveInterface(interfaceName);
        }
    } else if (event == NetworkMonitor::NEW_ADDR && flag) {
        if (FillInInterfaces()) {
            FillLocalSystemInfo();
            Ping(0, false);
        }
        setupMulticastReceive();
    }
}

// The common gate of the sequence and media reports. An empty name is dropped silently, while a
// closed control socket is logged. Since it comes before the hooks, plug-ins hear nothing of a
// report refused here either.
bool MultiSync::Reportable(const std::string& filename, const char* notOpenError) const {
    if (filename.empty()) {
        return false;
    }
    if (m_controlSock < 0) {
        LogErr(LOG_SYNC, "%s", notOpenError);
        return false;
    }
    return true;
}

// The last step of the sequence and media reports. A file name too long for one datagram makes the
// builder return 0; the report is then logged and dropped, not shortened, because a cut name would
// point remotes at another file.
void MultiSync::SendSyncPacket(SyncAction action, SyncFileType fileType, const std::string& filename,
                               uint32_t frame, float seconds) {
    MultiSyncBuffer buffer;
    size_t size = BuildSyncPacket(buffer, action, fileType, frame, seconds, filename);
    if (Built(size, "sync", filename)) {
        SendControlPacket(buffer.data(), (int)size);
    }
}

// m_seqReportLock is held over the hooks and the send, so sequence reports from different threads
// leave one after the other. It is not recursive: a hook must not send a sequence report on the
// same thread. Clearing m_stoppedSequence lets positions of this file through again if it was the
// last one stopped.
void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    if (!Reportable(filename, START_NOT_OPEN)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_seqReportLock);
    m_stoppedSequence.clear();
    LogDebug(LOG_SYNC, "SendSeqOpenPacket('%s')\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqOpenPacket(filename); });
    // The frame before the first. SendSeqSyncPacket() measures its distance from here, so the
    // counting starts afresh with each file.
    m_lastFrameSent = -1;
    SendSyncPacket(SYNC_PKT_OPEN, SYNC_FILE_SEQ, filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    if (!Reportable(filename, START_NOT_OPEN)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_seqReportLock);
    m_stoppedSequence.clear();
    LogDebug(LOG_SYNC, "SendSeqSyncStartPacket('%s')\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqSyncStartPacket(filename); });
    m_lastFrameSent = -1;
    SendSyncPacket(SYNC_PKT_START, SYNC_FILE_SEQ, filename, 0, 0.0f);
}

// The name is remembered while the lock is still held, so a position waiting for the lock on
// another thread finds it and is dropped. It holds until the next open or start report. An empty
// m_stoppedSequence matches nothing, because Reportable() lets no empty name through.
void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    if (!Reportable(filename, STOP_NOT_OPEN)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_seqReportLock);
    LogDebug(LOG_SYNC, "SendSeqSyncStopPacket(%s)\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqSyncStopPacket(filename); });
    SendSyncPacket(SYNC_PKT_STOP, SYNC_FILE_SEQ, filename, 0, 0.0f);
    m_lastFrameSent = -1;
    m_stoppedSequence = filename;
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
    if (!Reportable(filename, SYNC_NOT_OPEN)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_seqReportLock);
    // The frame clock may have read the sequence as running just before it
    // was stopped: a position after the stop would start it again on every
    // remote, with no master left to stop it.
    if (filename == m_stoppedSequence) {
        return;
    }
    // Plug-ins get each position that passes the checks above; the thinning below applies to the
    // datagrams alone.
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqSyncPacket(filename, frame, seconds); });
    // Often at the start, so that a remote locks on quickly; rarely later.
    int sinceLast = frame - m_lastFrameSent;
    // Frame 0 is due at once, then every fourth frame up to 32 and every tenth after that. When no
    // frame is skipped, reports go out for 0, 4, 8 and so on to 32, then 42 and 52. Should frame 0
    // be missed, the distance counts from -1 and frame 3 is the first one due.
    bool due = frame <= 32 ? (frame == 0 || sinceLast >= 4) : sinceLast >= 10;
    if (!due) {
        return;
    }
    m_lastFrameSent = frame;
    LogDebug(LOG_SYNC, "SendSeqSyncPacket( '%s', %d, %.2f)\n", filename.c_str(), frame, seconds);
    SendSyncPacket(SYNC_PKT_SYNC, SYNC_FILE_SEQ, filename, (uint32_t)frame, seconds);
}

void MultiSync::SendMediaOpenPacket(const std::string& filename) {
    if (!Reportable(filename, START_NOT_OPEN)) {
        return;
    }
    LogDebug(LOG_SYNC, "SendMediaOpenPacket('%s')\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendMediaOpenPacket(filename); });
    m_lastMediaHalfSecond = 0;
    SendSyncPacket(SYNC_PKT_OPEN, SYNC_FILE_MEDIA, filename, 0, 0.0f);
}

void MultiSync::SendMediaSyncStartPacket(const std::string& filename) {
    if (!Reportable(filename, START_NOT_OPEN)) {
        return;
    }
    LogDebug(LOG_SYNC, "SendMediaSyncStartPacket('%s')\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendMediaSyncStartPacket(filename); });
    m_lastMediaHalfSecond = 0;
    SendSyncPacket(SYNC_PKT_START, SYNC_FILE_MEDIA, filename, 0, 0.0f);
}

void MultiSync::SendMediaSyncStopPacket(const std::string& filename) {
    if (!Reportable(filename, STOP_NOT_OPEN)) {
        return;
    }
    LogDebug(LOG_SYNC, "SendMediaSyncStopPacket(%s)\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendMediaSyncStopPacket(filename); });
    SendSyncPacket(SYNC_PKT_STOP, SYNC_FILE_MEDIA, filename, 0, 0.0f);
}

void MultiSync::SendMediaSyncPacket(const std::string& filename, float seconds) {
    if (!Reportable(filename, SYNC_NOT_OPEN)) {
        return;
    }
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendMediaSyncPacket(filename, seconds); });
    // At most twice a second, whenever the half-second count changes.
    int halfSeconds = (int)(seconds * 2.0f);
    // For example 1.3 seconds gives 2 and 1.6 gives 3, so a datagram leaves between them, while
    // 1.6 and 1.9 both give 3 and the second is skipped. A jump backwards changes the count as
    // well and is reported. The plug-ins have had each position already.
    if (halfSeconds == m_lastMediaHalfSecond) {
        return;
    }
    m_lastMediaHalfSecond = halfSeconds;
    LogExcess(LOG_SYNC, "SendMediaSyncPacket( '%s', %.2f)\n", filename.c_str(), seconds);
    SendSyncPacket(SYNC_PKT_SYNC, SYNC_FILE_MEDIA, filename, 0, seconds);
}

// Goes to the same destinations as the sync reports. A receiving player acts on it only in remote
// mode, as ProcessDatagram() shows.
void MultiSync::SendBlankingDataPacket() {
    LogDebug(LOG_SYNC, "SendBlankingDataPacket()\n");
    if (m_controlSock < 0) {
        LogErr(LOG_SYNC, "ERROR: Tried to send blanking data packet but control socket is not open.\n");
        return;
    }
    CallPlugins([](MultiSyncPlugin* plugin) { plugin->SendBlankingDataPacket(); });
    MultiSyncBuffer buffer;
    size_t size = BuildBlankPacket(buffer);
    SendControlPacket(buffer.data(), (int)size);
}

// The hooks run before the socket and the bytes are checked, so plug-ins get the call even when no
// datagram can leave, and must cope with a null pointer or a negative length. For the datagram,
// null is allowed with length 0, which sends the name alone.
void MultiSync::SendPluginData(const std::string& name, const uint8_t* data, int length) {
    if (name.empty()) {
        return;
    }
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendPluginData(name, data, length); });
    LogDebug(LOG_SYNC, "SendPluginData('%s')\n", name.c_str());
    if (m_controlSock < 0) {
        LogErr(LOG_SYNC, "ERROR: Tried to send plugin data packet but control socket is not open.\n");
        return;
    }
    if (length < 0 || (length > 0 && !data)) {
        LogErr(LOG_SYNC, "Error: Plugin data for '%s' has no valid bytes (length %d); not sent\n", name.c_str(),
               length);
        return;
    }
    MultiSyncBuffer buffer;
    size_t size = BuildPluginPacket(buffer, name, data, (size_t)length);
    if (Built(size, "plugin data", name)) {
        SendControlPacket(buffer.data(), (int)size);
    }
}

// True when one entry of the comma-separated list is exactly this machine's host name, or the
// address or host name of one of its own table entries. An empty list is left to the callers,
// which take it to mean everyone. Both pass m_localSystems by reference and therefore hold
// m_systemLock during the call.
bool MyHostMatches(const std::string& hosts, const std::string& hostname,
                   const std::vector<MultiSyncSystem>& localSystems) {
    for (const std::string& host : split(hosts, ',')) {
        if (host == hostname) {
            return true;
        }
        for (const MultiSyncSystem& system : localSystems) {
            if (host == system.address || host == system.hostname) {
                return true;
            }
        }
    }
    return false;
}

// The target list decides the route. An empty list goes to all destinations and runs here too. A
// list with a comma also goes to all, and each receiver picks itself out with MyHostMatches(). One
// name goes by unicast to that host alone, or is just run here when it names this machine. A
// command too large for a datagram is not run locally either, so the players do not drift apart.
void MultiSync::SendNRPCommandPacket(const std::string& hosts, const std::string& command,
                                     const std::vector<std::string>& args) {
    if (m_controlSock < 0 && !OpenControlSockets() && !OpenControlSockets()) {
        LogErr(LOG_SYNC, "ERROR: Tried to send NRP Command packet but sync socket is not open.\n");
        return;
    }
    LogDebug(LOG_SYNC, "SendNRPCommandPacket\n");
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendNRPCommandPacket(hosts, command, args); });
    MultiSyncBuffer buffer;
    size_t size = BuildCommandPacket(buffer, hosts, command, args);
    if (!Built(size, "command", command)) {
        return;
    }
    bool here;
    {
        // The lock covers the comparison only. Sending takes m_socketLock, and the command run
        // below may take long or use the table itself.
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        here = hosts.empty() || MyHostMatches(hosts, m_hostname, m_localSystems);
    }
    if (hosts.empty() || hosts.find(',') != std::string::npos) {
        SendControlPacket(buffer.data(), (int)size);
    } else if (!here) {
        SendUnicastPacket(hosts, buffer.data(), (int)size);
    }
    // Run after sending, so the others need not wait for the command to finish here. The datagram
    // that comes back to this machine, if one does, is ignored by ProcessNRPCommandPacket().
    if (here) {
        CommandManager::INSTANCE.run(command, args);
    }
}

// Sends over each configured route in turn: the named remotes, multicast, broadcast. A player
// reached by two of them gets the datagram twice.
void MultiSync::SendControlPacket(const void* data, int length) {
    LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "SendControlPacket()\n");
    DumpSent("Sending Control packet with contents:", data, length);
    if (!Sendable(length)) {
        return;
    }
    {
        // This scope has to end before the calls below, which take the same non-recursive lock
        // themselves.
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (!m_destMessages.empty() && m_controlSock >= 0) {
            SendToRemotes(data, length);
        }
    }
    if (m_sendMulticast) {
        SendMulticastPacket(data, length);
    }
    if (m_sendBroadcast) {
        SendBroadcastPacket(data, length);
    }
}

// The caller has checked that there is at least one destination and that the socket is open.
// sendmmsg() returns how many messages it took, which can be fewer than asked for when the
// socket's buffer is full. With 5 remotes and 2 sent, the loop goes on from index 2, the third
// remote. An error on the first call gives up at once, as then not one message went out.
// m_socketLock stays held through the retries, so other senders wait with it.
void MultiSync::SendToRemotes(const void* data, int length) {
    // Under m_socketLock, so that every sender's messages carry its own datagram.
    m_sendBuffer.iov_base = const_cast<void*>(data);
    m_sendBuffer.iov_len = (size_t)length;
    const unsigned count = (unsigned)m_destMessages.size();
    int sent = sendmmsg(m_controlSock, m_destMessages.data(), count, MSG_DONTWAIT);
    if (sent < 0) {
        LogErr(LOG_SYNC, "Error: Unable to send multisync packet: %s   (%d/%d)\n", strerror(errno), sent, (int)count);
        return;
    }
    // The rest goes out from the first unsent message on, within a window short
    // enough for the output thread, which sends from here every frame.
    unsigned done = (unsigned)sent;
    int lastError = 0;
    auto start = std::chrono::steady_clock::now();
    while (done < count) {
        if (std::chrono::steady_clock::now() - start >= PARTIAL_SEND_WINDOW) {
            LogErr(LOG_SYNC, "Error: Unable to send multisync packet to %s and %d more within %d ms: %s\n",
                   AddressText(m_destAddresses[done].sin_addr.s_addr).c_str(), (int)(count - done - 1),
                   (int)PARTIAL_SEND_WINDOW.count(), lastError ? strerror(lastError) : "nothing sent");
            return;
        }
        sent = sendmmsg(m_controlSock, m_destMessages.data() + done, count - done, MSG_DONTWAIT);
        if (sent > 0) {
            done += (unsigned)sent;
        } else {
            // Zero messages sent is no error and sets no errno, so the log then says "nothing
            // sent" instead of some older error.
            lastError = sent < 0 ? errno : 0;
            std::this_thread::sleep_for(PARTIAL_SEND_PAUSE);
        }
    }
}

// Each interface has its own socket, opened on the first send and kept in its entry. Binding it to
// the device makes the datagram leave there; the routing table would otherwise choose one
// interface for the whole group. Loopback is off so this machine does not hear itself. A failed
// send is logged and the next interface still gets its turn.
void MultiSync::SendMulticastPacket(const void* data, int length) {
    if (!Sendable(length)) {
        return;
    }
    sockaddr_in to = MultiSyncAddress(MULTISYNC_MULTICAST_ADD);
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (auto& [name, info] : m_interfaces) {
        if (info.multicastSock < 0) {
            info.multicastSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (info.multicastSock < 0) {
                LogErr(LOG_SYNC, "Error opening Multicast socket for %s\n", name.c_str());
                continue;
            }
            // A socket whose options fail is still used: the group may be reachable anyway.
            unsigned char loop = 0;
            if (setsockopt(info.multicastSock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
                LogErr(LOG_SYNC, "Error setting IP_MULTICAST_LOOP for %s: %s\n", name.c_str(), strerror(errno));
            }
            if (setsockopt(info.multicastSock, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), (socklen_t)name.size()) <
                0) {
                LogErr(LOG_SYNC, "Error setting IP_MULTICAST Device for %s: %s\n", name.c_str(), strerror(errno));
            }
        }
        if (sendto(info.multicastSock, data, (size_t)length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) < 0) {
            LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

// One datagram for each interface that has a broadcast address; a point-to-point link has none and
// is passed over. The sends do not block, so a full buffer costs this datagram and not the
// caller's time.
void MultiSync::SendBroadcastPacket(const void* data, int length) {
    DumpSent("Sending Broadcast packet with contents:", data, length);
    if (!Sendable(length)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (const auto& [name, info] : m_interfaces) {
        if (!info.broadcastAddress || m_broadcastSock < 0) {
            continue;
        }
        sockaddr_in to = MultiSyncAddress(info.broadcastAddress);
        if (sendto(m_broadcastSock, data, (size_t)length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) < 0) {
            LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

// Resolves the host before it takes m_socketLock, so a slow name lookup does not stop the sync
// reports. The control socket is used when it is open. A player that does not send sync reports
// may not have one, yet still answers discovery, so a socket is then opened for this one datagram
// and closed again.
void MultiSync::SendUnicastPacket(const std::string& host, const void* data, int length) {
    LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "SendControlPacket()\n");
    DumpSent("Sending Control packet with contents:", data, length);
    in_addr_t address;
    if (!Sendable(length) || !ResolveRemote(host, address)) {
        return;
    }
    sockaddr_in to = MultiSyncAddress(address);
    std::lock_guard<std::mutex> lock(m_socketLock);
    int sock = m_controlSock;
    bool temporary = sock < 0;
    if (temporary) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            LogErr(LOG_SYNC, "Error opening Unicast socket\n");
            return;
        }
    }
    sendto(sock, data, (size_t)length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (temporary) {
        close(sock);
    }
}

// Leaves out loopback by address or name, and the interfaces named usb, tether or SoftAp with
// whatever follows, such as usb0. The size test lets through an empty or very short address, with
// which the name alone decides.
bool MultiSync::isSupportedForMultisync(const std::string& address, const std::string& interfaceName) {
    if (address.size() > 3 && startsWith(address, "127")) {
        return false;
    }
    return !(startsWith(interfaceName, "usb") || interfaceName == "lo" || startsWith(interfaceName, "tether") ||
             startsWith(interfaceName, "SoftAp"));
}

// Reads the first line of the device-tree model or, where that does not exist, of the DMI product
// name. At most 126 characters are taken. A missing, unreadable or empty file gives the fixed text
// at the end, so the result is not empty for that reason.
std::string MultiSync::GetHardwareModel() {
    const char* path = nullptr;
    if (FileExists("/sys/firmware/devicetree/base/model")) {
        path = "/sys/firmware/devicetree/base/model";
    } else if (FileExists("/sys/class/dmi/id/product_name")) {
        path = "/sys/class/dmi/id/product_name";
    }
    std::string model;
    if (path) {
        if (FILE* file = fopen(path, "re")) {
            // The device-tree text ends in a zero byte, which ends the string here.
            char line[127];
            if (fgets(line, sizeof(line), file)) {
                model = line;
            }
            fclose(file);
        }
    }
    if (model.empty()) {
        return "Unknown Hardware Platform";
    }
    if (endsWith(model, "\n")) {
        model.erase(std::remove(model.begin(), model.end(), '\n'), model.end());
    }
    TrimWhiteSpace(model);
    return model;
}

// Tries the table from top to bottom and takes the first match, then looks for names inside the
// text. "Rev" in a prefix keeps the plainer model from taking the longer one: "Raspberry Pi 3
// Model B Plus Rev 1.3" fails the "Model B Rev" row and matches the "Model B Plus" row. The exact
// column catches names without a revision. A model that matches nothing becomes kSysTypeNRP.
systemType MultiSync::ModelStringToType(const std::string& model) {
    struct ModelMatch {
        const char* prefix;
        const char* exact;
        systemType type;
    };
    // Order matters: "Raspberry Pi 2 Model B 1.1" must win over "Raspberry Pi 2 Model B".
    static const ModelMatch byPrefix[] = {
        { "Raspberry Pi Model A Rev", "Raspberry Pi Model A", kSysTypeNRPRaspberryPiA },
        { "Raspberry Pi Model B Rev", "Raspberry Pi Model B", kSysTypeNRPRaspberryPiB },
        { "Raspberry Pi Model A Plus", "Raspberry Pi Model A+", kSysTypeNRPRaspberryPiAPlus },
        { "Raspberry Pi Model B Plus", "Raspberry Pi Model B+", kSysTypeNRPRaspberryPiBPlus },
        { "Raspberry Pi 2 Model B 1.1", nullptr, kSysTypeNRPRaspberryPi2B },
        { "Raspberry Pi 2 Model B 1.0", nullptr, kSysTypeNRPRaspberryPi2B },
        { "Raspberry Pi 2 Model B", nullptr, kSysTypeNRPRaspberryPi2BNew },
        { "Raspberry Pi 3 Model B Rev", "Raspberry Pi 3 Model B", kSysTypeNRPRaspberryPi3B },
        { "Raspberry Pi 3 Model B Plus", "Raspberry Pi 3 Model B+", kSysTypeNRPRaspberryPi3BPlus },
        { "Raspberry Pi Zero Rev", nullptr, kSysTypeNRPRaspberryPiZero },
        { "Raspberry Pi Zero W", nullptr, kSysTypeNRPRaspberryPiZeroW },
        { "Raspberry Pi Zero 2 W", nullptr, kSysTypeNRPRaspberryPiZero2W },
        { "Raspberry Pi 3 Model A Plus", "Raspberry Pi 3 Model A+", kSysTypeNRPRaspberryPi3APlus },
        { "Raspberry Pi 4", nullptr, kSysTypeNRPRaspberryPi4 },
        { "Raspberry Pi Compute Module 4", nullptr, kSysTypeNRPRaspberryPi4 },
        { "SanCloud BeagleBone Enhanced", nullptr, kSysTypeNRPSanCloudBeagleBoneEnhanced },
    };
    for (const ModelMatch& match : byPrefix) {
        if (startsWith(model, match.prefix) || (match.exact && model == match.exact)) {
            return match.type;
        }
    }
    // The BeagleBone names are searched for anywhere in the text, so a maker's name in front does
    // no harm. "Wireless" may likewise stand anywhere and picks between two types of the same
    // board.
    bool wireless = contains(model, "Wireless");
    if (contains(model, "BeagleBone Black")) {
        return wireless ? kSysTypeNRPBeagleBoneBlackWireless : kSysTypeNRPBeagleBoneBlack;
    }
    if (contains(model, "BeagleBone Green")) {
        return wireless ? kSysTypeNRPBeagleBoneGreenWireless : kSysTypeNRPBeagleBoneGreen;
    }
    if (contains(model, "PocketBeagle")) {
        return kSysTypeNRPPocketBeagle;
    }
    if (model == "MacOS") {
        return kSysTypeMacOS;
    }
    if (model == "Armbian") {
        return kSysTypeNRPArmbian;
    }
    return kSysTypeNRP;
}

// "NRP (" + the release file's NAME, else PRETTY_NAME + ")".
static std::string OperatingSystemTypeString() {
    if (!FileExists("/etc/os-release")) {
        return UNKNOWN_NRP_TYPE;
    }
    std::map<std::string, std::string> values;
    for (const std::string& line : split(GetFileContents("/etc/os-release"), '\n')) {
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (startsWith(value, "\"")) {
            // Takes off the first and the last character: the 8 characters of "Debian" in quotes
            // become the 6 inside. A bare pair of quotes has size 2 and gives an empty value,
            // which the loop below passes over.
            value = value.size() > 2 ? value.substr(1, value.size() - 2) : "";
        }
        TrimWhiteSpace(key);
        TrimWhiteSpace(value);
        values[key] = value;
    }
    for (const char* key : { "NAME", "PRETTY_NAME" }) {
        if (!values[key].empty()) {
            return "NRP (" + values[key] + ")";
        }
    }
    return UNKNOWN_NRP_TYPE;
}

// `local` matters for kSysTypeNRP alone, where the name comes from this machine's own release file
// and would be wrong for another player. A type number received from the network may match no
// case, and then falls through to the text at the end.
std::string MultiSync::GetTypeString(systemType type, bool local) {
    switch (type) {
    case kSysTypeNRP:
        return local ? OperatingSystemTypeString() : UNKNOWN_NRP_TYPE;
    case kSysTypeNRPRaspberryPiA:
        return "Raspberry Pi A";
    case kSysTypeNRPRaspberryPiB:
        return "Raspberry Pi B";
    case kSysTypeNRPRaspberryPiAPlus:
        return "Raspberry Pi A Plus";
    case kSysTypeNRPRaspberryPiBPlus:
        return "Raspberry Pi B+";
    case kSysTypeNRPRaspberryPi2B:
        return "Raspberry Pi 2 B";
    case kSysTypeNRPRaspberryPi2BNew:
        return "Raspberry Pi 2 B v1.2+";
    case kSysTypeNRPRaspberryPi3B:
        return "Raspberry Pi 3 B";
    case kSysTypeNRPRaspberryPi3BPlus:
        return "Raspberry Pi 3 B+";
    case kSysTypeNRPRaspberryPiZero:
        return "Raspberry Pi Zero";
    case kSysTypeNRPRaspberryPiZeroW:
        return "Raspberry Pi Zero W";
    case kSysTypeNRPRaspberryPi3APlus:
        return "Raspberry Pi 3 A+";
    case kSysTypeNRPRaspberryPi4:
        return "Raspberry Pi 4";
    case kSysTypeNRPRaspberryPiZero2W:
        return "Raspberry Pi Zero 2 W";
    case kSysTypeNRPBeagleBoneBlack:
        return "BeagleBone Black";
    case kSysTypeNRPBeagleBoneBlackWireless:
        return "BeagleBone Black Wireless";
    case kSysTypeNRPBeagleBoneGreen:
        return "BeagleBone Green";
    case kSysTypeNRPBeagleBoneGreenWireless:
        return "BeagleBone Green Wireless";
    case kSysTypeNRPPocketBeagle:
        return "PocketBeagle";
    case kSysTypeNRPSanCloudBeagleBoneEnhanced:
        return "SanCloud BeagleBone Enhanced";
    case kSysTypeNRPArmbian:
        return "Armbian";
    case kSysTypeMacOS:
        return "MacOS";
    case kSysTypeTarvelController:
        return "Tarvel Controller";
    case kSysTypeTarvelC4:
        return "Tarvel C4";
    case kSysTypeTarvelC8:
        return "Tarvel C8";
    case kSysTypeTarvelC16:
        return "Tarvel C16";
    case kSysTypeTarvelC32:
        return "Tarvel C32";
    case kSysTypeTarvelS4:
        return "Tarvel S4";
    case kSysTypeTarvelS8:
        return "Tarvel S8";
    case kSysTypeTarvelS32:
        return "Tarvel S32";
    case kSysTypeTarvelD16:
        return "Tarvel D16";
    case kSysTypeTarvelD48:
        return "Tarvel D48";
    case kSysTypeOtherSystem:
        return "Other Unknown System";
    case kSysTypeCuemill:
        return "Cuemill";
    case kSysTypeESPixelStickESP8266:
        return "ESPixelStick-ESP8266";
    case kSysTypeESPixelStickESP32:
        return "ESPixelStick-ESP32";
    case kSysTypeWLED:
        return "WLED";
    case kSysTypeDIYLEDExpress:
        return "DIYLEDExpress";
    case kSysTypeHinksPix:
        return "HinksPix";
    case kSysTypeAlphaPix:
        return "AlphaPix";
    case kSysTypeSanDevices:
        return "SanDevices";
    }
    return "Unknown System Type";
}

// Every IPv4 address of an interface that is up and may carry MultiSync.
static void CollectInterfaceAddresses(std::vector<std::string>& addresses) {
    for (const InterfaceAddress& item : ListIPv4Addresses()) {
        std::string text = AddressText(item.address);
        if (item.up && MultiSync::isSupportedForMultisync(text, item.name)) {
            addresses.push_back(text);
        }
    }
}

// Collects the addresses first and takes m_systemLock only for the table, so file and interface
// queries do not block its readers. It only adds: an address already listed keeps its entry, with
// the mode and version of the time it was made. That lets NetworkChanged() call it again without
// creating duplicates. The result tells whether an entry was added.
bool MultiSync::FillLocalSystemInfo() {
    std::string model = GetHardwareModel();

    std::vector<std::string> addresses;
    std::string containerAddress;
    // Inside a container the interfaces show the container's own network, which other players may
    // not reach. The address from the environment and the one from the settings are both listed
    // when they differ. The interfaces are consulted only when neither is given.
    if (FileExists("/.dockerenv")) {
        const char* dockerAddress = getenv("NRP_DOCKER_IP");
        if (dockerAddress && *dockerAddress) {
            containerAddress = dockerAddress;
            addresses.push_back(containerAddress);
        }
        std::string external = getSetting("MultiSyncExternalIPAddress");
        if (!external.empty() && external != containerAddress) {
            addresses.push_back(external);
            containerAddress = external;
        }
    }
    if (containerAddress.empty()) {
        std::string interfaceName = getSetting("MultiSyncInterface");
        if (!interfaceName.empty()) {
            char address[INET_ADDRSTRLEN];
            GetInterfaceAddress(interfaceName.c_str(), address, nullptr, nullptr);
            addresses.push_back(address);
        } else {
            CollectInterfaceAddresses(addresses);
        }
    }

    // Settled on the first call and kept after that; a changed HostName setting does not alter it
    // here.
    if (m_hostname.empty()) {
        m_hostname = getSetting("HostName");
        if (m_hostname.empty()) {
            m_hostname = "NRP";
        }
    }

    MultiSyncSystem local;
    local.lastSeen = time(nullptr);
    local.typeId = ModelStringToType(model);
    local.majorVersion = (uint32_t)atoi(getNRPMajorVersion());
    local.minorVersion = (uint32_t)atoi(getNRPMinorVersion());
    local.hostname = m_hostname;
    local.nrpMode = getNRPmode();
    local.multisync = m_sendingEnabled;
    local.version = getNRPVersion();
    local.model = model;
    local.uuid = getSetting("SystemUUID");

    LogDebug(LOG_SYNC, "Host name: %s\n", local.hostname.c_str());
    LogDebug(LOG_SYNC, "Version: %s\n", local.version.c_str());
    LogDebug(LOG_SYNC, "Model: %s\n", local.model.c_str());

    bool added = false;
    std::lock_guard<std::recursive_mutex> guard(m_systemLock);
    for (const std::string& address : addresses) {
        bool known = std::any_of(m_localSystems.begin(), m_localSystems.end(),
                                 [&](const MultiSyncSystem& system) { return system.address == address; });
        if (known) {
            continue;
        }
        LogDebug(LOG_SYNC, "Adding Local System Address: %s\n", address.c_str());
        MultiSyncSystem entry = local;
        entry.address = address;
        // A name (the external-address setting may hold one) has no bytes.
        std::vector<std::string> parts = split(address, '.');
        // With any other number of parts the entry keeps the bytes it was created with; the text
        // in `address` is what the table shows.
        if (parts.size() == 4) {
            for (int i = 0; i < 4; i++) {
                entry.addressBytes[i] = (uint8_t)atoi(parts[i].c_str());
            }
        }
        m_localSystems.push_back(entry);
        added = true;
    }
    return added;
}

Json::Value MultiSyncSystem::toJSON(bool local, bool timestamps) const {
    Json::Value system;
    system["type"] = MultiSync::GetTypeString(typeId, local);
    system["typeId"] = (int)typeId;
    if (timestamps) {
        system["lastSeen"] = (Json::UInt64)lastSeen;
        system["lastSeenStr"] = lastSeenStr;
    }
    system["majorVersion"] = majorVersion;
    system["minorVersion"] = minorVersion;
    system["uuid"] = uuid;
    system["nrpMode"] = nrpMode;
    system["multisync"] = multisync;
    // modeToString() hands over memory that has to be released with free(). The JSON value makes
    // its own copy of the text, so releasing it straight after the assignment is right.
    char* modeText = modeToString(nrpMode);
    system["nrpModeString"] = modeText;
    free(modeText);
    system["address"] = address;
    system["hostname"] = hostname;
    system["version"] = version;
    system["model"] = model;
    system["channelRanges"] = channelRanges;
    system["local"] = local ? 1 : 0;
    system["multiSyncCapable"] = multiSyncCapable ? 1 : 0;
    if (local) {
        system["HostDescription"] = getSetting("HostDescription");
    }
    return system;
}

// The ranges are worked out before the lock and written into the local entries on every call,
// because Ping() leaves a version shortened to 120 characters there. The limit here is so large
// that nothing gets merged in practice. Remote entries show the ranges they reported themselves.
Json::Value MultiSync::GetSystems(bool localOnly, bool timestamps) {
    std::string ranges = createRanges(GetOutputRanges(false), 999999);
    Json::Value systems(Json::arrayValue);
    {
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        for (MultiSyncSystem& system : m_localSystems) {
            system.channelRanges = ranges;
            systems.append(system.toJSON(true, timestamps));
        }
        if (!localOnly) {
            for (const MultiSyncSystem& system : m_remoteSystems) {
                systems.append(system.toJSON(false, timestamps));
            }
        }
    }
    Json::Value result;
    result["systems"] = systems;
    return result;
}

// ---- The systems table -----------------------------------------------------

std::string createRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges, int limit) {
    // A range is a first channel and a count, written as first and last channel: first 0 with
    // count 10 becomes "0-9". The sum is made in 64 bits so a range near the top of the 32-bit
    // numbers does not wrap.
    auto text = [&ranges] {
        std::string joined;
        for (const auto& [first, count] : ranges) {
            if (!joined.empty()) {
                joined += ",";
            }
            joined += std::to_string(first) + "-" + std::to_string(int64_t(first) + count - 1);
        }
        return joined;
    };
    std::string result = text();
    // Shortens the text by joining the two neighbours with the smallest gap, again and again until
    // it fits. With a limit of 15, "0-9,12-16,100-109" has 17 characters; the gaps are 3 and 84,
    // so the first two join and "0-16,100-109" fits with 12. The joined range also covers the
    // channels in between. A single range is left as it is, even when its text is over the limit.
    // The ranges are expected in ascending order.
    while ((int64_t)result.size() > limit && ranges.size() > 1) {
        size_t closest = 0;
        int64_t smallest = 9999999;
        for (size_t i = 0; i + 1 < ranges.size(); i++) {
            int64_t gap = int64_t(ranges[i + 1].first) - (int64_t(ranges[i].first) + ranges[i].second - 1);
            if (gap < smallest) {
                smallest = gap;
                closest = i;
            }
        }
        auto& kept = ranges[closest];
        const auto& merged = ranges[closest + 1];
        // The new count reaches to the end of the second range: 12 + 5 - 0 = 17 in the example
        // above. The maximum matters when the second range lies wholly inside the first, which
        // would otherwise shrink.
        kept.second = uint32_t(std::max<int64_t>(int64_t(merged.first) + merged.second - kept.first, kept.second));
        ranges.erase(ranges.begin() + long(closest + 1));
        result = text();
    }
    return result;
}

namespace {

constexpr size_t MAX_REMOTE_SYSTEMS = 1000;

std::string LocalTimeText(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    snprintf(text, sizeof(text), "%4d-%.2d-%.2d %.2d:%.2d:%.2d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}


// The four numbers of dotted text; false when it is not four parts.
bool DottedBytes(const std::string& address, uint8_t bytes[4]) {
    std::vector<std::string> parts = split(address, '.');
    if (parts.size() != 4) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        bytes[i] = (uint8_t)atoi(parts[i].c_str());
    }
    return true;
}

} // namespace

// Leaves `dotted` untouched on failure, which UpdateSystem() relies on: it fills in the original
// address beforehand and ignores the result. Dotted text comes back as the same address. A real
// name can block until the resolver answers.
bool MultiSync::LookUpName(const std::string& name, std::string& dotted) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return false;
    }
    dotted = AddressText(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

// Takes a report into one table entry. The UUID is taken even when the rest is turned down, unless
// it is empty or "Unknown". An entry once heard through MultiSync is not overwritten by what is
// learned another way, since its own pings are the better source. When the address is a name, it
// is replaced by the dotted form it resolves to; if that fails, the name stays and the bytes
// become zero.
void MultiSyncSystem::update(systemType type, uint32_t major, uint32_t minor, int mode, const std::string& address,
                             const std::string& hostname, const std::string& version, const std::string& model,
                             const std::string& ranges, const std::string& uuid, bool heardThroughMultiSync,
                             bool sendsMultiSync) {
    if (!uuid.empty() && uuid != "Unknown") {
        this->uuid = uuid;
    }
    if (!heardThroughMultiSync && multiSyncCapable) {
        return;
    }
    minorVersion = minor;
    // The sending bit travels in the mode byte; the entry keeps it apart.
    nrpMode = mode == 6 ? 2 : mode;
    // CreatePingPacket() adds 4 to the mode of a sending player, so mode 2 with sending arrives as
    // 6 and is stored as mode 2 with multisync true. For other modes the caller's flag tells.
    multisync = sendsMultiSync || mode == 6;
    typeId = type;
    majorVersion = major;
    this->address = address;
    this->hostname = hostname;
    this->version = version;
    this->model = model;
    channelRanges = ranges;
    if (heardThroughMultiSync) {
        multiSyncCapable = true;
    }
    if (!DottedBytes(this->address, addressBytes)) {
        std::string dotted;
        if (MultiSync::LookUpName(this->address, dotted) && DottedBytes(dotted, addressBytes)) {
            this->address = dotted;
        } else {
            LogErr(LOG_SYNC, "Error looking up hostname: %s\n", this->address.c_str());
            memset(addressBytes, 0, sizeof(addressBytes));
        }
    }
}

// Refreshes every entry that matches the report, or adds a remote one when there is none. Address
// and host name both count, so two players behind one address stay apart. An entry whose host name
// is still just its address, as when it was added by address alone, also matches and gets its real
// name here. The first lookup is made before the lock is taken.
void MultiSync::UpdateSystem(systemType type, uint32_t major, uint32_t minor, int mode, const std::string& address,
                             const std::string& hostname, const std::string& version, const std::string& model,
                             const std::string& ranges, const std::string& uuid, bool heardThroughMultiSync,
                             bool sendsMultiSync) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "UpdateSystem(%d, %u, %u, %d, '%s', '%s', '%s', '%s', '%s', '%s', %s)\n",
               (int)type, major, minor, mode, address.c_str(), hostname.c_str(), version.c_str(), model.c_str(),
               ranges.c_str(), uuid.c_str(), heardThroughMultiSync ? "true" : "false");
    time_t now = m_clock();
    std::string nowText = LocalTimeText(now);
    std::string resolved = address;
    LookUpName(address, resolved);
    // The time moves on even when update() keeps the older MultiSync data, so a system that
    // answers in another way does not age out of the table in PeriodicPing().
    auto refresh = [&](MultiSyncSystem& system) {
        system.update(type, major, minor, mode, address, hostname, version, model, ranges, uuid,
                      heardThroughMultiSync, sendsMultiSync);
        system.lastSeen = now;
        system.lastSeenStr = nowText;
    };

    std::lock_guard<std::recursive_mutex> guard(m_systemLock);
    bool found = false;
    for (MultiSyncSystem& system : m_remoteSystems) {
        bool sameAddress = system.address == address || system.address == resolved;
        if (sameAddress &&
            (system.hostname == hostname || system.hostname == address || system.address == hostname)) {
            refresh(system);
            found = true;
        }
    }
    // This machine's own pings come back to it too; matching them here keeps it from being listed
    // again as a remote.
    for (MultiSyncSystem& system : m_localSystems) {
        if (system.address == address && system.hostname == hostname) {
            refresh(system);
            found = true;
        }
    }
    if (found) {
        return;
    }
    // Anyone can send pings with made-up addresses and names.
    if (m_remoteSystems.size() >= MAX_REMOTE_SYSTEMS) {
        LogLimited(LOG_LEVEL_WARN, LOG_SYNC, "Systems table full with %d systems; %s (%s) not added\n",
                   (int)m_remoteSystems.size(), address.c_str(), hostname.c_str());
        return;
    }
    MultiSyncSystem system;
    refresh(system);
    m_remoteSystems.push_back(system);
}

// ---- Receiving -------------------------------------------------------------

namespace {

constexpr int HEADER_BYTES = int(MULTISYNC_HEADER_SIZE);
// Header, action, file type, frame number and seconds; the file name follows.
constexpr int SYNC_NAME_OFFSET = HEADER_BYTES + int(MULTISYNC_SYNC_FIXED_BODY);
// The smallest sync report: an empty file name and its zero byte.
constexpr int SYNC_MIN_BYTES = SYNC_NAME_OFFSET + 1;
// No file runs this long; the bound keeps every count of milliseconds or
// frames made from a reported position inside 32 bits.
constexpr float MAX_REPORTED_SECONDS = 2000000.0f;
// A stranger can make up source addresses at will; past this many the
// counters of new ones are not kept.
constexpr size_t MAX_STATS_SOURCES = 1000;

// The zero-ended text at `offset`, which then points past its zero byte.
// False when the text has no zero byte within the datagram.
bool ReadText(const MultiSyncDatagram& datagram, int& offset, std::string& text) {
    // `offset` and `text` change only on success. An empty text is valid and moves the offset by
    // one: "ab" and its zero byte at offset 8 leave it at 11. Data that ends exactly at the offset
    // gives false, so a missing text differs from an empty one.
    if (offset >= datagram.size) {
        return false;
    }
    const uint8_t* start = datagram.data + offset;
    const void* end = memchr(start, 0, size_t(datagram.size - offset));
    if (!end) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(end) - start);
    offset += int(text.size()) + 1;
    return true;
}

// The text from `offset` to its zero byte or the end of the datagram.
std::string TextUpToEnd(const MultiSyncDatagram& datagram, int offset) {
    // The offset must not lie beyond the size: the difference would go negative and become a huge
    // length as size_t. Both callers check the size first.
    const char* start = reinterpret_cast<const char*>(datagram.data) + offset;
    return std::string(start, strnlen(start, size_t(datagram.size - offset)));
}

void DumpRejected(const MultiSyncDatagram& datagram) {
    DumpDatagram("Received data:", datagram.data, size_t(datagram.size));
}

// A later well-formed report of the same action and file type in the batch
// makes this one stale: a player that fell behind acts on the newest only.
// Junk never counts as the later report, so it cannot drop a start or stop.
bool IsSuperseded(const MultiSyncDatagram* batch, int count, int index) {
    // Byte 7 is the action and byte 8 the file type. In a batch of position, start, position for a
    // sequence, the first position is dropped, while the start stays because no later start
    // follows. File names are not compared, so a position for an earlier file gives way to one for
    // the next file.
    const MultiSyncDatagram& datagram = batch[index];
    if (datagram.size < SYNC_MIN_BYTES || datagram.data[4] != CTRL_PKT_SYNC) {
        return false;
    }
    for (int later = index + 1; later < count; later++) {
        const MultiSyncDatagram& other = batch[later];
        if (other.size >= SYNC_MIN_BYTES &&
            CheckMultiSyncPacket(other.data, size_t(other.size)) == MultiSyncCheck::Accepted &&
            other.data[4] == CTRL_PKT_SYNC &&
            other.data[7] == datagram.data[7] && other.data[8] == datagram.data[8]) {
            return true;
        }
    }
    return false;
}

// Report names are looked up under the media folders; a master never needs
// to reach outside them.
bool IsSafeFileName(const std::string& name) {
    // Subfolders such as "show/intro" pass. Two dots are refused wherever they stand, so a name
    // like "a..b" is turned down as well.
    return !startsWith(name, "/") && !contains(name, "..");
}

// The local address a datagram arrived on, from its packet information.
in_addr_t ArrivalAddress(struct msghdr& header) {
    if (header.msg_controllen < 12) {
        return 0;
    }
    for (struct cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
            // Copied out because the control area need not be aligned for the structure.
            // ipi_spec_dst is the local address, which for a broadcast or multicast datagram
            // differs from the destination in its header. The result is 0 when the kernel attached
            // no such information.
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(message), sizeof(info));
            return info.ipi_spec_dst.s_addr;
        }
    }
    return 0;
}

} // namespace

MultiSyncStats::MultiSyncStats(const std::string& source, const std::string& host)
    : sourceIP(source), hostname(host), lastReceiveTime(time(nullptr)) {
}

Json::Value MultiSyncStats::toJSON() const {
    Json::Value result;
    result["sourceIP"] = sourceIP;
    result["hostname"] = hostname;
    struct tm local;
    localtime_r(&lastReceiveTime, &local);
    char when[64];
    snprintf(when, sizeof(when), "%4d-%.2d-%.2d %.2d:%.2d:%.2d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    result["lastReceiveTime"] = when;
    result["pktCommand"] = pktCommand;
    result["pktSyncSeqOpen"] = pktSyncSeqOpen;
    result["pktSyncSeqStart"] = pktSyncSeqStart;
    result["pktSyncSeqStop"] = pktSyncSeqStop;
    result["pktSyncSeqSync"] = pktSyncSeqSync;
    result["pktSyncMedOpen"] = pktSyncMedOpen;
    result["pktSyncMedStart"] = pktSyncMedStart;
    result["pktSyncMedStop"] = pktSyncMedStop;
    result["pktSyncMedSync"] = pktSyncMedSync;
    result["pktBlank"] = pktBlank;
    result["pktPing"] = pktPing;
    result["pktPlugin"] = pktPlugin;
    result["pktNRPCommand"] = pktNRPCommand;
    result["pktError"] = pktError;
    return result;
}

// Each round takes up to RECEIVE_SLOTS datagrams in one system call and works through them before
// the next round overwrites the slots. Nothing that handles a datagram may therefore keep a
// pointer into it. With `pingsOnly` the other MultiSync types are read and counted as received,
// but not acted on.
void MultiSync::ProcessControlPacket(bool pingsOnly) {
    LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "ProcessControlPacket()\n");
    if (m_receiveSock < 0) {
        return;
    }
    // A flood of datagrams, valid or not, must not hold the main loop: one
    // call takes a bounded share of them and returns. The main loop watches
    // the socket level-triggered, so what is left brings it back on its next
    // pass, after the command socket, the playlist and the scheduler had theirs.
    auto deadline = std::chrono::steady_clock::now() + m_receiveBudget;
    MultiSyncDatagram batch[RECEIVE_SLOTS];
    for (int round = 0; round < m_receiveBatches; round++) {
        // The first round is not subject to the deadline, so even a budget of zero makes progress
        // on each call.
        if (round > 0 && std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        // The kernel rewrites the lengths, so every receive offers the whole areas again.
        for (int i = 0; i < RECEIVE_SLOTS; i++) {
            msghdr& header = m_receiveMessages[i].msg_hdr;
            header.msg_namelen = sizeof(m_receiveSlots[i].source);
            header.msg_controllen = sizeof(m_receiveSlots[i].control);
            header.msg_flags = 0;
            m_receiveMessages[i].msg_len = 0;
        }
        int count = recvmmsg(m_receiveSock, m_receiveMessages, RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            // An empty queue reports EAGAIN and is the normal way out of the loop; only other
            // errors are logged.
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: recvmsg failed: %s\n", strerror(errno));
            }
            return;
        }
        for (int i = 0; i < count; i++) {
            ReceiveSlot& slot = m_receiveSlots[i];
            int size = int(m_receiveMessages[i].msg_len);
            // The zero byte ends a text that runs to the end of the datagram. It needs one byte of
            // room behind the MULTISYNC_MAX_DATAGRAM bytes offered to the kernel, since a datagram
            // can fill them all.
            slot.data[size] = 0;
            batch[i] = { slot.data, size, {}, ArrivalAddress(m_receiveMessages[i].msg_hdr) };
            memcpy(&batch[i].source, slot.source, sizeof(batch[i].source));
        }
        LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "ProcessControlPacket msgcnt: %d\n", count);
        ProcessDatagrams(batch, count, pingsOnly);
    }
}

// At least one batch is kept: with none, nothing would be read and the level-triggered main loop
// would be woken for the same datagrams again and again.
void MultiSync::SetReceiveBound(int batches, std::chrono::microseconds budget) {
    m_receiveBatches = std::max(1, batches);
    m_receiveBudget = budget;
}

void MultiSync::ProcessDatagrams(const MultiSyncDatagram* batch, int count, bool pingsOnly) {
    for (int i = 0; i < count; i++) {
        ProcessDatagram(batch, count, i, pingsOnly);
    }
}

bool MultiSync::IsLocalAddress(const std::string& address) {
    std::lock_guard<std::recursive_mutex> guard(m_systemLock);
    return std::any_of(m_localSystems.begin(), m_localSystems.end(),
                       [&](const MultiSyncSystem& system) { return system.address == address; });
}

// Of several entries with the same address the last one wins. An unknown address gives an empty
// name.
std::string MultiSync::RemoteHostname(const std::string& address) {
    std::lock_guard<std::recursive_mutex> guard(m_systemLock);
    std::string hostname;
    for (const MultiSyncSystem& system : m_remoteSystems) {
        if (system.address == address) {
            hostname = system.hostname;
        }
    }
    return hostname;
}

// Sorts one datagram in fixed steps: another controller family's packets go to their own handler,
// then those too short or out of date drop out before any counter is touched. What is left finds
// or creates its source's counters, and only accepted datagrams reach a handler. The whole batch
// is passed along because staleness depends on the datagrams behind this one.
void MultiSync::ProcessDatagram(const MultiSyncDatagram* batch, int count, int index, bool pingsOnly) {
    const MultiSyncDatagram& datagram = batch[index];
    if (datagram.size < 1) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Received an empty control packet\n");
        return;
    }
    MultiSyncCheck check = CheckMultiSyncPacket(datagram.data, size_t(datagram.size));
    if (check == MultiSyncCheck::FamilyController) {
        ProcessTarvelPacket(m_receiveSock, datagram.source, datagram.localAddress, datagram.data,
                            size_t(datagram.size));
        return;
    }
    if (check == MultiSyncCheck::TooShort) {
        LogRejectedPacket(check, datagram.data, size_t(datagram.size));
        return;
    }
    if (IsSuperseded(batch, count, index)) {
        LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "Skipping sync packet %d/%d\n", index, count);
        return;
    }

    char sourceText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &datagram.source.sin_addr, sourceText, sizeof(sourceText));
    std::string source = sourceText;
    bool fromThisMachine = IsLocalAddress(source);

    // Held until the handler returns, because `stats` points into m_syncStats and ResetSyncStats()
    // on another thread would free it. The lock is recursive, and m_systemLock is taken inside it,
    // so code holding m_systemLock must not ask for this one.
    std::lock_guard<std::recursive_mutex> statsGuard(m_statsLock);
    // This machine's own datagrams are counted where no one reads them.
    MultiSyncStats uncounted("", "");
    MultiSyncStats* stats = &uncounted;
    if (!fromThisMachine) {
        auto known = m_syncStats.find(source);
        if (known != m_syncStats.end()) {
            // When the table is full and the source is new, `stats` keeps pointing at the
            // uncounted object: the datagram is still handled, just not recorded.
            stats = known->second.get();
        } else if (m_syncStats.size() < MAX_STATS_SOURCES) {
            auto made = std::make_unique<MultiSyncStats>(source, RemoteHostname(source));
            stats = made.get();
            m_syncStats.emplace(source, std::move(made));
        }
    }
    stats->lastReceiveTime = time(nullptr);

    if (check != MultiSyncCheck::Accepted) {
        LogRejectedPacket(check, datagram.data, size_t(datagram.size));
        return;
    }
    DumpDatagram("Received MultiSync packet with contents:", datagram.data, size_t(datagram.size));

    uint8_t type = datagram.data[4];
    if (pingsOnly && type != CTRL_PKT_PING) {
        return;
    }
    bool remote = getNRPmode() == REMOTE_MODE;
    // Sync and blanking reports are followed in remote mode only, since a player that runs its own
    // show must not be steered by another. Commands, pings and plug-in data are handled in every
    // mode.
    switch (type) {
    case CTRL_PKT_CMD:
        ProcessCommandPacket(datagram, *stats);
        break;
    case CTRL_PKT_SYNC:
        if (remote) {
            ProcessSyncPacket(datagram, *stats);
        }
        break;
    case CTRL_PKT_BLANK:
        if (remote) {
            stats->pktBlank++;
            sequence->SendBlankingData();
        }
        break;
    case CTRL_PKT_PING:
        ProcessPingPacket(datagram, source, *stats);
        break;
    case CTRL_PKT_PLUGIN:
        ProcessPluginPacket(datagram, *stats);
        break;
    case CTRL_PKT_NRPCOMMAND:
        ProcessNRPCommandPacket(datagram, fromThisMachine, *stats);
        break;
    default:
        break;
    }
}

// The body holds the action at byte 7, the file type at 8, the frame in the four bytes from 9 and
// the seconds in the four from 13, with the file name behind them. The report is checked and its
// position brought into range before anything is opened or started. The counters go up after the
// action has been carried out.
void MultiSync::ProcessSyncPacket(const MultiSyncDatagram& datagram, MultiSyncStats& stats) {
    if (datagram.size < SYNC_MIN_BYTES) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Invalid length of received sync packet\n");
        DumpRejected(datagram);
        stats.pktError++;
        return;
    }
    uint8_t action = datagram.data[7];
    uint8_t fileType = datagram.data[8];
    uint32_t wireFrame = ReadLE32(datagram.data + 9);
    float seconds = ReadFloatLE(datagram.data + 13);
    std::string filename = TextUpToEnd(datagram, SYNC_NAME_OFFSET);
    // Checked before anything opens or looks up the file.
    if (!IsSafeFileName(filename)) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Refusing sync report for '%s': not a file of the media folders\n",
                   filename.c_str());
        stats.pktError++;
        return;
    }
    // Written under m_statsLock, which ProcessDatagram() holds during this call; GetSyncStats()
    // reads it under the same lock.
    m_masterIP = stats.sourceIP;

    // A number above INT32_MAX would turn negative as an int, so it is cut to that maximum first.
    int frame = int(std::min<uint32_t>(wireFrame, INT32_MAX));
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC,
               "ProcessSyncPacket()   filename: %s    type: %d   filetype: %d   frameNumber: %d   "
               "secondsElapsed: %0.2f\n",
               filename.c_str(), action, fileType, frame, seconds);
    // An unknown action or file type is ignored without counting an error. After this line the two
    // switches below cover each value that is left.
    if (fileType > SYNC_FILE_MEDIA || action > SYNC_PKT_OPEN) {
        return;
    }

    float position = seconds - m_remoteOffset;
    // A NaN fails every comparison and would slip past the limits below, so it has to be caught
    // first. As an example for the last branch, an offset of 0.5 and a report of 0.2 seconds give
    // -0.3, which becomes 0 with frame 0.
    if (!std::isfinite(position)) {
        position = 0.0f;
    } else if (position > MAX_REPORTED_SECONDS) {
        position = MAX_REPORTED_SECONDS;
    } else if (position < 0.0f) {
        // An offset that takes the position before the start means the
        // start, for the frame as well as the seconds.
        position = 0.0f;
        frame = 0;
    }

    if (fileType == SYNC_FILE_SEQ) {
        switch (action) {
        case SYNC_PKT_OPEN:
            OpenSyncedSequence(filename);
            stats.pktSyncSeqOpen++;
            break;
        case SYNC_PKT_START:
            StartSyncedSequence(filename);
            stats.pktSyncSeqStart++;
            break;
        case SYNC_PKT_STOP:
            StopSyncedSequence(filename);
            stats.pktSyncSeqStop++;
            break;
        case SYNC_PKT_SYNC:
            SyncSyncedSequence(filename, frame, position);
            stats.pktSyncSeqSync++;
            break;
        }
    } else {
        switch (action) {
        case SYNC_PKT_OPEN:
            OpenSyncedMedia(filename);
            stats.pktSyncMedOpen++;
            break;
        case SYNC_PKT_START:
            StartSyncedMedia(filename);
            stats.pktSyncMedStart++;
            break;
        case SYNC_PKT_STOP:
            StopSyncedMedia(filename);
            stats.pktSyncMedStop++;
            break;
        case SYNC_PKT_SYNC:
            SyncSyncedMedia(filename, frame, position);
            stats.pktSyncMedSync++;
            break;
        }
    }
}

void MultiSync::ProcessCommandPacket(const MultiSyncDatagram& datagram, MultiSyncStats& stats) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "ProcessCommandPacket()\n");
    // A header without a body holds no command. Anything longer is taken up to its zero byte or
    // the end.
    if (datagram.size == HEADER_BYTES) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Invalid length of received command packet\n");
        DumpRejected(datagram);
        stats.pktError++;
        return;
    }
    stats.pktCommand++;
    ProcessCommand(TextUpToEnd(datagram, HEADER_BYTES));
}

void MultiSync::ProcessPluginPacket(const MultiSyncDatagram& datagram, MultiSyncStats& stats) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "ProcessPluginPacket()\n");
    int offset = HEADER_BYTES;
    std::string name;
    if (!ReadText(datagram, offset, name)) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Plug-in data packet whose name has no end\n");
        DumpRejected(datagram);
        stats.pktError++;
        return;
    }
    // The plug-in gets a pointer into the receive slot, which the next receive overwrites, so it
    // has to copy what it wants to keep. The length can be 0 when nothing follows the name.
    PluginManager::INSTANCE.multiSyncData(name, datagram.data + offset, datagram.size - offset);
    stats.pktPlugin++;
}

void MultiSync::ProcessNRPCommandPacket(const MultiSyncDatagram& datagram, bool fromThisMachine,
                                        MultiSyncStats& stats) {
    if (fromThisMachine) {
        // The sender ran it here already when it sent it.
        return;
    }
    if (datagram.size < HEADER_BYTES + 1) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Command packet without an argument count\n");
        stats.pktError++;
        return;
    }
    int argumentCount = datagram.data[7];
    int offset = HEADER_BYTES + 1;
    std::string hosts;
    std::string command;
    // The count is a single byte, so at most 255 texts are prepared, whatever the datagram claims.
    std::vector<std::string> args(static_cast<size_t>(argumentCount));
    // The texts follow in the order hosts, command, arguments. The first one that lacks its zero
    // byte stops the reading, and the command is then not run at all, since running it with
    // missing arguments could do something else. Bytes after the last argument are ignored.
    bool complete = ReadText(datagram, offset, hosts) && ReadText(datagram, offset, command);
    for (int i = 0; complete && i < argumentCount; i++) {
        complete = ReadText(datagram, offset, args[size_t(i)]);
    }
    if (!complete) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Command packet holds fewer texts than its %d arguments\n",
                   argumentCount);
        DumpRejected(datagram);
        stats.pktError++;
        return;
    }
    if (!hosts.empty()) {
        // Held for the comparison only and released before the command runs.
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        if (!MyHostMatches(hosts, m_hostname, m_localSystems)) {
            return;
        }
    }
    // Counted before the command runs, and `stats` is not used afterwards. The recursive lock
    // would let a command on this thread clear the statistics, which frees the object behind the
    // reference.
    stats.pktNRPCommand++;
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "Running command '%s' from MultiSync\n", command.c_str());
    CommandManager::INSTANCE.run(command, args);
}

// ---- Pings -------------------------------------------------------------------

size_t MultiSync::CreatePingPacket(const MultiSyncSystem& system, MultiSyncBuffer& buffer, int discover) {
    PingFields ping;
    ping.discover = discover > 0;
    ping.type = system.typeId;
    ping.majorVersion = (uint16_t)system.majorVersion;
    ping.minorVersion = (uint16_t)system.minorVersion;
    // The bit with value 4 tells that the player sends sync reports: mode 2 with sending becomes
    // 6. MultiSyncSystem::update() takes the two apart again.
    ping.mode = (uint8_t)(system.nrpMode | (system.multisync ? 4 : 0));
    memcpy(ping.address, system.addressBytes, sizeof(ping.address));
    ping.hostname = system.hostname;
    ping.version = system.version;
    ping.model = system.model;
    ping.channelRanges = system.channelRanges;
    return BuildPingPacket(buffer, ping);
}

// Sends one datagram for each local address, so receivers list this player under all of them. The
// time is noted before the socket is checked, so with the socket closed PeriodicPing() tries again
// after an hour and not on every pass. The ranges are merged down to 120 characters at most where
// that is possible, to fit the ping's field.
void MultiSync::Ping(int discover, bool broadcast) {
    LogDebug(LOG_SYNC, "MultiSync::Ping(%d, %d)\n", discover, broadcast ? 1 : 0);
    m_lastPingTime = m_clock();
    if (m_broadcastSock < 0) {
        LogErr(LOG_SYNC, "ERROR: Tried to send ping packet but control socket is not open.\n");
        return;
    }
    std::string ranges = createRanges(GetOutputRanges(false), 120);
    // Built under the lock, sent outside it: the senders take m_socketLock.
    std::vector<std::pair<MultiSyncBuffer, size_t>> pings;
    {
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        pings.resize(m_localSystems.size());
        for (size_t i = 0; i < m_localSystems.size(); i++) {
            m_localSystems[i].channelRanges = ranges;
            pings[i].second = CreatePingPacket(m_localSystems[i], pings[i].first, discover);
        }
    }
    for (const auto& [buffer, size] : pings) {
        if (broadcast) {
            SendBroadcastPacket(buffer.data(), (int)size);
        } else {
            SendMulticastPacket(buffer.data(), (int)size);
        }
    }
    // Broadcast and multicast usually stop at the edge of the local network, so a discovery also
    // asks the extra remotes one by one.
    if (discover) {
        for (std::string remote : split(getSetting("MultiSyncExtraRemotes"), ',')) {
            TrimWhiteSpace(remote);
            if (!remote.empty()) {
                PingSingleRemote(remote, 1);
            }
        }
    }
}

// Speaks for this machine with its first local entry only, and sends nothing while there is none.
// From `system` just the address is used, which is why the overload below can pass an otherwise
// blank entry.
void MultiSync::PingSingleRemote(const MultiSyncSystem& system, int discover) {
    LogDebug(LOG_SYNC, "PingSingleRemote(%s, %d)\n", system.address.c_str(), discover);
    MultiSyncBuffer buffer;
    size_t size;
    {
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        if (m_localSystems.empty()) {
            return;
        }
        size = CreatePingPacket(m_localSystems.front(), buffer, discover);
    }
    SendUnicastPacket(system.address, buffer.data(), (int)size);
}

void MultiSync::PingSingleRemote(const std::string& address, int discover) {
    MultiSyncSystem system;
    system.address = address;
    PingSingleRemote(system, discover);
}

// Gives a wait from 0 up to one microsecond less than the limit, and 0 for a limit of 0 or below,
// for which the distribution would have an invalid range. The generator is shared by all threads
// and changes with each draw, hence the lock.
std::chrono::microseconds MultiSync::AnswerDelay(std::chrono::microseconds limit) {
    // Seeded once per process from the system's entropy: seeding from the
    // clock would give every player asked within one second the same wait.
    static std::mutex lock;
    static std::mt19937 generator{ std::random_device{}() };
    if (limit.count() <= 0) {
        return std::chrono::microseconds(0);
    }
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<long> draw(0, long(limit.count()) - 1);
    return std::chrono::microseconds(draw(generator));
}

bool MultiSync::OnConnectedSubnet(in_addr_t address) {
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        return false;
    }
    bool connected = false;
    for (struct ifaddrs* entry = interfaces; entry && !connected; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        in_addr_t own = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        in_addr_t mask = reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        connected = (own & mask) == (address & mask);
    }
    freeifaddrs(interfaces);
    return connected;
}

// Meant to be called often; it decides by itself what is due. Once an hour it announces this
// player, and once a minute it goes through the remote table. An entry silent for more than 4800
// seconds, 80 minutes, is asked directly on each pass, and after 7200 seconds it is removed, which
// leaves about 40 tries in between.
void MultiSync::PeriodicPing() {
    time_t now = m_clock();
    // The first call just starts the clock, so the first look at the table comes more than 60
    // seconds later, when systems have had time to answer.
    if (m_lastCheckTime == 0) {
        m_lastCheckTime = now;
    }
    if (now > m_lastPingTime + 3600) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_systemLock);
            for (MultiSyncSystem& system : m_localSystems) {
                system.lastSeen = now;
            }
        }
        Ping(0, true);
    }
    if (now <= m_lastCheckTime + 60) {
        return;
    }
    m_lastCheckTime = now;

    // What is due is collected under the lock and asked outside it: an
    // answer over HTTP changes the table while it is asked.
    std::vector<MultiSyncSystem> quiet;
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        for (auto system = m_remoteSystems.begin(); system != m_remoteSystems.end();) {
            if (system->lastSeen < now - 7200) {
                LogInfo(LOG_SYNC, "Have not seen %s in over 2 hours, removing\n", system->address.c_str());
                // erase() returns the entry after the removed one, so the loop continues without
                // the step at its end; stepping as well would leave one out.
                system = m_remoteSystems.erase(system);
                removed = true;
                continue;
            }
            if (system->lastSeen < now - 4800) {
                quiet.push_back(*system);
            }
            ++system;
        }
    }
    // A system heard through MultiSync is asked with a discovery ping, whose answer renews its
    // lastSeen. One known only in another way does not answer pings and is asked over HTTP.
    for (const MultiSyncSystem& system : quiet) {
        if (system.multiSyncCapable) {
            PingSingleRemote(system, 1);
        } else {
            PingSingleRemoteViaHTTP(system.address);
        }
    }
    // A system gone may have come back elsewhere.
    if (removed) {
        Ping(1, true);
    }
}

// Puts the sender into the systems table and, for a discovery request, answers it. The address
// comes from the ping's own fields and can differ from `source`, where the datagram came from.
// Requests under this player's host name or from one of its own addresses get no answer, which
// keeps it from answering itself.
void MultiSync::ProcessPingPacket(const MultiSyncDatagram& datagram, const std::string& source,
                                  MultiSyncStats& stats) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "ProcessPingPacket()\n");
    PingFields ping;
    PingCheck check = DecodePingPacket(datagram.data, size_t(datagram.size), ping);
    int body = datagram.size - HEADER_BYTES;
    if (check != PingCheck::Accepted) {
        if (check == PingCheck::TooShort) {
            LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "ERROR: Invalid length of received Ping packet\n");
        } else if (check == PingCheck::V1TooLong) {
            LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "ERROR: Ping v1 packet too long: %d\n", body);
        } else {
            LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "ERROR: Ping v2 packet too long %d\n", body);
        }
        DumpRejected(datagram);
        stats.pktError++;
        return;
    }
    char addressText[INET_ADDRSTRLEN];
    // Four numbers of up to three digits and three dots make at most 15 characters, which with the
    // zero byte just fills the array.
    snprintf(addressText, sizeof(addressText), "%d.%d.%d.%d", ping.address[0], ping.address[1], ping.address[2],
             ping.address[3]);
    std::string address = addressText;
    bool local;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        local = std::any_of(m_interfaces.begin(), m_interfaces.end(),
                            [&](const auto& entry) { return entry.second.addressText == address; });
    }
    bool unspecified = address == "0.0.0.0";
    // A discovery request from 0.0.0.0 carries nothing but the request.
    if (!unspecified || !ping.discover) {
        // For a remote the UUID is passed as "Unknown", which update() skips, so one learned
        // earlier stays in the entry.
        UpdateSystem(systemType(ping.type), ping.majorVersion, ping.minorVersion, ping.mode, address, ping.hostname,
                     ping.version, ping.model, ping.channelRanges, local ? getSetting("SystemUUID") : "Unknown", true,
                     (ping.mode & 4) != 0);
    }
    if (ping.discover && ping.hostname != m_hostname && !local) {
        if (AdmitDiscoveryAnswer()) {
            AnswerDiscovery(address, source);
        } else {
            LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "Discovery request from %s not answered: too many at once\n",
                       source.c_str());
        }
    }
    stats.pktPing++;
}

// Answers are paid for with credits: up to DISCOVERY_ANSWER_BURST can be spent at once, and one
// comes back per DISCOVERY_ANSWER_GAP. If 2.5 gaps have passed, 2 credits are added and the clock
// moves on by 2 gaps, so the remaining half still counts next time. While the credit is full the
// clock just follows the present, since no more can be saved up.
bool MultiSync::AdmitDiscoveryAnswer() {
    auto now = std::chrono::steady_clock::now();
    if (m_discoveryCredit >= DISCOVERY_ANSWER_BURST) {
        m_discoveryCreditTime = now;
    } else {
        auto earned = (now - m_discoveryCreditTime) / DISCOVERY_ANSWER_GAP;
        // The comparison is made before the earned credits are cast to int, so a very long quiet
        // time cannot overflow the counter.
        if (m_discoveryCredit + earned >= DISCOVERY_ANSWER_BURST) {
            m_discoveryCredit = DISCOVERY_ANSWER_BURST;
            m_discoveryCreditTime = now;
        } else if (earned > 0) {
            m_discoveryCredit += int(earned);
            m_discoveryCreditTime += earned * DISCOVERY_ANSWER_GAP;
        }
    }
    if (m_discoveryCredit <= 0) {
        return false;
    }
    m_discoveryCredit--;
    return true;
}

// The random waits spread out the answers of many players asked by the same broadcast. Together
// they hold the receiving thread for less than 6 ms per request, and AdmitDiscoveryAnswer() limits
// how often. The answer goes out as a broadcast and again directly to the source, which a
// broadcast may not reach. Both carry discover 0, so they do not set off further answers.
void MultiSync::AnswerDiscovery(const std::string& claimed, const std::string& source) {
    std::this_thread::sleep_for(AnswerDelay(std::chrono::microseconds(5000)));
    Ping(0, true);
    std::this_thread::sleep_for(AnswerDelay(std::chrono::microseconds(1000)));
    PingSingleRemote(source, 0);
    // The address inside a ping is only the sender's word: answered there
    // too only when it is a neighbour, so no one can aim this player's
    // answers at a third party.
    in_addr claimedAddress{};
    if (claimed != source && claimed != "0.0.0.0" && inet_pton(AF_INET, claimed.c_str(), &claimedAddress) == 1 &&
        OnConnectedSubnet(claimedAddress.s_addr)) {
        PingSingleRemote(claimed, 0);
    }
}

// ---- Remote following ------------------------------------------------------

void MultiSync::OpenSyncedSequence(const std::string& filename) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "OpenSyncedSequence(%s)\n", filename.c_str());
    // Reset before the new file opens, so a position left from the previous file is not applied to
    // this one.
    ResetMasterPosition();
    sequence->OpenSequenceFile(filename, 0, -1);
}

// A file that is already running is left alone. A position report can arrive before the start
// report and will have started it at the right frame; starting it again would throw it back to 0.
void MultiSync::StartSyncedSequence(const std::string& filename) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "StartSyncedSequence(%s)\n", filename.c_str());
    ResetMasterPosition();
    if (!sequence->IsSequenceRunning(filename)) {
        sequence->StartSequence(filename, 0);
    }
}

// A late stop for an earlier file does not touch the one that plays now, because the name goes
// along with the close.
void MultiSync::StopSyncedSequence(const std::string& filename) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "StopSyncedSequence(%s)\n", filename.c_str());
    sequence->CloseIfOpen(filename);
}

// A position also starts the sequence, at the reported frame, so a remote that missed the start or
// was switched on in mid-show joins in. The second check is needed because the start can fail, for
// instance when this player lacks the file; there is then nothing to steer.
void MultiSync::SyncSyncedSequence(const std::string& filename, int frameNumber, float secondsElapsed) {
    LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "SyncSyncedSequence('%s', %d, %.2f)\n", filename.c_str(), frameNumber,
               secondsElapsed);
    if (!sequence->IsSequenceRunning(filename)) {
        sequence->StartSequence(filename, frameNumber);
    }
    if (!sequence->IsSequenceRunning(filename)) {
        return;
    }
    int64_t masterFrame = frameNumber;
    int stepTime = sequence->GetStepTime();
    // The seconds are finer than the frame number and carry the offset.
    if (secondsElapsed > 0.0001f && stepTime > 0) {
        // With a step of 50 ms, 1.26 seconds give 25.2 and so frame 25. At 0.0001 seconds or less,
        // or without a step time, the reported frame number is used instead.
        double frame = std::round(double(secondsElapsed) * 1000.0 / stepTime);
        masterFrame = int64_t(std::min(frame, double(INT32_MAX)));
    }
    // A master past the end of this player's file (a longer file of the same
    // name, or a made-up report) is followed to its last frame and no further.
    masterFrame = std::clamp<int64_t>(masterFrame, 0, std::max(sequence->GetLastFrame(), 0));
    UpdateMasterPosition(int(masterFrame));
}

void MultiSync::SyncStopAll() {
    LogDebug(LOG_SYNC, "SyncStopAll()\n");
    sequence->CloseSequenceFile();
    if (mediaOutput) {
        CloseMediaOutput();
    }
}

// Media still playing is closed first, whatever its name, since there is a single output.
void MultiSync::OpenSyncedMedia(const std::string& filename) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "OpenSyncedMedia(%s)\n", filename.c_str());
    if (mediaOutput) {
        LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "Start media %s received while other media plays\n", filename.c_str());
        CloseMediaOutput();
    }
    OpenMediaOutput(filename);
}

void MultiSync::StartSyncedMedia(const std::string& filename) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "StartSyncedMedia(%s)\n", filename.c_str());
    StartMediaOutput(filename);
}

// Only media that matches the name is closed, so a stop that arrives late leaves its successor
// playing.
void MultiSync::StopSyncedMedia(const std::string& filename) {
    LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "StopSyncedMedia(%s)\n", filename.c_str());
    if (mediaOutput && MatchesRunningMediaFilename(filename)) {
        LogLimited(LOG_LEVEL_DEBUG, LOG_SYNC, "Stopping synced media: %s\n", filename.c_str());
        CloseMediaOutput();
    }
}

void MultiSync::SyncSyncedMedia(const std::string& filename, int frameNumber, float secondsElapsed) {
    LogLimited(LOG_LEVEL_EXCESS, LOG_SYNC, "SyncSyncedMedia('%s', %d, %.2f)\n", filename.c_str(), frameNumber,
               secondsElapsed);
    // Media is followed by time alone; the frame number serves the log.
    UpdateMasterMediaPosition(filename, secondsElapsed);
}

void MultiSync::SyncPlaylistToMS(uint64_t ms, const std::string& playlistName, bool sendReports) {
    SyncPlaylistToMS(ms, -1, playlistName, sendReports);
}

// Brings this player to a time in a playlist and, with `sendReports`, takes the remotes along. A
// position of -1 means that the entry is looked up by time. A playlist other than the current one
// is loaded first, while an empty name is accepted only if the player has no playlist name either.
// The entry's sequence and media are then handled one after the other: what already runs is moved,
// and anything else is replaced.
void MultiSync::SyncPlaylistToMS(uint64_t ms, int position, const std::string& playlistName, bool sendReports) {
    Player& player = Player::INSTANCE;
    if (player.GetPlaylistName() != playlistName) {
        if (playlistName.empty()) {
            return;
        }
        player.Load(playlistName);
    }
    if (position == -1) {
        position = player.FindPosForMS(ms);
    }
    // No entry holds that time; the first entry is position 0.
    if (position == -1) {
        return;
    }

    // A player that does not send by itself opens no control socket at start, so the reports below
    // may need it opened here.
    if (sendReports && m_controlSock < 0) {
        OpenControlSockets();
    }
    std::string sequenceName;
    std::string mediaName;
    player.GetFilenamesForPos(position, sequenceName, mediaName);
    float seconds = float(ms) / 1000.0f;
    // Read when used: the period is the file's own once it is open.
    auto frameAt = [ms] {
        int stepTime = sequence->GetStepTime();
        // The division rounds down: 12345 ms with a step of 50 give frame 246. Without a known
        // step time it is frame 0. The limit is applied before the cast, so a huge time does not
        // turn negative.
        return stepTime > 0 ? int(std::min<uint64_t>(ms / uint64_t(stepTime), INT32_MAX)) : 0;
    };

    if (!sequenceName.empty()) {
        if (sequence->IsSequenceRunning(sequenceName)) {
            SyncSyncedSequence(sequenceName, frameAt(), seconds);
            if (sendReports) {
                SendSeqSyncPacket(sequenceName, frameAt(), seconds);
            }
        } else {
            // The old sequence is reported as stopped while its name can still be asked for; after
            // the close it would be too late.
            if (sequence->IsSequenceRunning()) {
                if (sendReports) {
                    SendSeqSyncStopPacket(sequence->GetSequenceName());
                }
                sequence->CloseSequenceFile();
            }
            ResetMasterPosition();
            sequence->OpenSequenceFile(sequenceName, 0, -1);
            if (sendReports) {
                SendSeqOpenPacket(sequenceName);
            }
            // frameAt() is called after the file is open, so it divides by the new file's step
            // time. The reports follow the local steps in the order remotes expect, open and then
            // start, and the next call sends the position.
            sequence->StartSequence(sequenceName, frameAt());
            if (sendReports) {
                SendSeqSyncStartPacket(sequenceName);
            }
        }
    }

    if (!mediaName.empty()) {
        if (mediaOutput && !MatchesRunningMediaFilename(mediaName)) {
            // Closing the output tells the remotes itself when this player leads.
            LogDebug(LOG_SYNC, "Stopping synced media for %s\n", mediaName.c_str());
            CloseMediaOutput();
        }
        if (!mediaOutput) {
            OpenSyncedMedia(mediaName);
            if (sendReports) {
                SendMediaOpenPacket(mediaName);
            }
            StartSyncedMedia(mediaName);
            if (sendReports) {
                SendMediaSyncStartPacket(mediaName);
            }
        }
        // Done for media that was just started as well, because a start alone begins at the front
        // and the time asked for may lie further on.
        UpdateMasterMediaPosition(mediaName, seconds);
        if (sendReports) {
            SendMediaSyncPacket(mediaName, seconds);
        }
    }
}

void MultiSync::LoadRemoteOffset() {
    if (getNRPmode() != REMOTE_MODE) {
        return;
    }
    int offset = getSettingInt("remoteOffset", 0);
    // The setting is in milliseconds and changes its sign here, and ProcessSyncPacket() subtracts
    // the result. A setting of 250 is stored as -0.25, so a report of 10 seconds is followed as
    // 10.25 and this player runs ahead by that much.
    m_remoteOffset = offset ? float(offset) * -0.001f : 0.0f;
    LogDebug(LOG_SYNC, "Using remoteOffset of %.3f\n", m_remoteOffset);
}

// ---- Statistics --------------------------------------------------------------

Json::Value MultiSync::GetSyncStats() {
    Json::Value systems(Json::arrayValue);
    std::string master;
    {
        // The counters and the master's address are copied under one lock and so belong together.
        // RemoteHostname() is called after it is released and takes m_systemLock for itself.
        std::lock_guard<std::recursive_mutex> guard(m_statsLock);
        for (const auto& [source, stats] : m_syncStats) {
            systems.append(stats->toJSON());
        }
        master = m_masterIP;
    }
    Json::Value result;
    result["systems"] = systems;
    result["masterIP"] = master;
    result["masterHostname"] = RemoteHostname(master);
    return result;
}

void MultiSync::ResetSyncStats() {
    // Waits until a datagram being handled on another thread has finished counting, as clearing
    // the map frees the counters it refers to.
    std::lock_guard<std::recursive_mutex> guard(m_statsLock);
    m_syncStats.clear();
}
