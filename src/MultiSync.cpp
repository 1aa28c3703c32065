// MultiSync's start and stop, its sockets and interfaces, everything a player
// sends to the others, this machine's own entries in the systems table with
// the hardware model and type they report, and the table as JSON.

#include "MultiSync.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <json/json.h>

#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

static const char* const UNKNOWN_NRP_TYPE = "NRP (unknown hardware)";

template <typename Call>
void MultiSync::CallPlugins(Call call) {
    std::shared_lock<std::shared_mutex> hooks(m_pluginsLock);
    for (MultiSyncPlugin* plugin : m_plugins) {
        call(plugin);
    }
}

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
            info.multicastSock = -1;
        }
    }
}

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

void MultiSync::removeMultiSyncPlugin(MultiSyncPlugin* plugin) {
    std::unique_lock<std::shared_mutex> hooks(m_pluginsLock);
    auto found = std::find(m_plugins.begin(), m_plugins.end(), plugin);
    if (found != m_plugins.end()) {
        m_plugins.erase(found);
    }
}

void MultiSync::ProcessControlPacket(bool pingsOnly) {
}

void MultiSync::Discover() {
}

void MultiSync::PeriodicPing() {
}

NetInterfaceInfo::~NetInterfaceInfo() {
    if (multicastSock >= 0) {
        LogDebug(LOG_SYNC, "Closing multicast socket for %s\n", interfaceName.c_str());
        close(multicastSock);
    }
}

namespace {

const in_addr_t MULTISYNC_MULTICAST_ADD = [] {
    in_addr group{};
    inet_pton(AF_INET, MULTISYNC_MULTICAST_GROUP, &group);
    return group.s_addr;
}();

constexpr std::chrono::milliseconds PARTIAL_SEND_WINDOW(10);
constexpr std::chrono::microseconds PARTIAL_SEND_PAUSE(250);

const char* const START_NOT_OPEN = "ERROR: Tried to send start packet but sync socket is not open.\n";
const char* const STOP_NOT_OPEN = "ERROR: Tried to send stop packet but sync socket is not open.\n";
const char* const SYNC_NOT_OPEN = "ERROR: Tried to send sync packet but sync socket is not open.\n";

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

std::vector<InterfaceAddress> ListIPv4Addresses() {
    std::vector<InterfaceAddress> list;
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        LogWarn(LOG_SYNC, "Could not list the network interfaces: %s\n", strerror(errno));
        return list;
    }
    for (struct ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        InterfaceAddress item{ entry->ifa_name, reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr, 0,
                               (entry->ifa_flags & IFF_UP) != 0 };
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
    if (getaddrinfo(remote.c_str(), nullptr, &hints, &found) != 0 || !found) {
        LogErr(LOG_SYNC, "Error looking up Remote hostname: %s\n", remote.c_str());
        return false;
    }
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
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
    if (getNRPmode() == REMOTE_MODE) {
        int offset = getSettingInt("remoteOffset", 0);
        m_remoteOffset = offset ? (float)offset * -0.001f : 0.0f;
        LogDebug(LOG_SYNC, "Using remoteOffset of %.3f\n", m_remoteOffset);
    }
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
        if (getSettingInt("MultiSyncMulticast", 0) || (remotes.empty() && m_sendingEnabled)) {
            m_sendMulticast = true;
        }
        // The messages point into the address list, which is complete before.
        m_destAddresses = std::move(addresses);
        m_destMessages.assign(m_destAddresses.size(), mmsghdr{});
        for (size_t i = 0; i < m_destAddresses.size(); i++) {
            msghdr& header = m_destMessages[i].msg_hdr;
            header.msg_name = &m_destAddresses[i];
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &m_sendBuffer;
            header.msg_iovlen = 1;
        }
        m_controlSock = sock;
    }
    LogDebug(LOG_SYNC, "%d Remote Sync systems configured\n", (int)m_destAddresses.size());
    FillInInterfaces();
    return true;
}

bool MultiSync::FillInInterfaces() {
    std::vector<InterfaceAddress> list = ListIPv4Addresses();
    bool added = false;
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (const InterfaceAddress& item : list) {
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
    request.imr_ifindex = (int)if_nametoindex(info.interfaceName.c_str());
    return request;
}

void MultiSync::setupMulticastReceive() {
    LogDebug(LOG_SYNC, "setupMulticastReceive()\n");
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (const auto& [name, info] : m_interfaces) {
        LogDebug(LOG_SYNC, "   Adding interface %s - %s\n", name.c_str(), info.addressText.c_str());
        ip_mreqn request = GroupRequest(info);
        int rc = setsockopt(m_receiveSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        if (rc < 0) {
            // After a network change most interfaces have joined already.
            int level = m_broadcastSock < 0 ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
            LogMaybe(level, LOG_SYNC, "   Could not setup Multicast Group for interface %s    rc: %d\n", name.c_str(),
                     rc);
        }
    }
}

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
        }
        setupMulticastReceive();
    }
}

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

void MultiSync::SendSyncPacket(SyncAction action, SyncFileType fileType, const std::string& filename,
                               uint32_t frame, float seconds) {
    MultiSyncBuffer buffer;
    size_t size = BuildSyncPacket(buffer, action, fileType, frame, seconds, filename);
    if (Built(size, "sync", filename)) {
        SendControlPacket(buffer.data(), (int)size);
    }
}

void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    if (!Reportable(filename, START_NOT_OPEN)) {
        return;
    }
    LogDebug(LOG_SYNC, "SendSeqOpenPacket('%s')\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqOpenPacket(filename); });
    m_lastFrameSent = -1;
    SendSyncPacket(SYNC_PKT_OPEN, SYNC_FILE_SEQ, filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    if (!Reportable(filename, START_NOT_OPEN)) {
        return;
    }
    LogDebug(LOG_SYNC, "SendSeqSyncStartPacket('%s')\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqSyncStartPacket(filename); });
    m_lastFrameSent = -1;
    SendSyncPacket(SYNC_PKT_START, SYNC_FILE_SEQ, filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    if (!Reportable(filename, STOP_NOT_OPEN)) {
        return;
    }
    LogDebug(LOG_SYNC, "SendSeqSyncStopPacket(%s)\n", filename.c_str());
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqSyncStopPacket(filename); });
    SendSyncPacket(SYNC_PKT_STOP, SYNC_FILE_SEQ, filename, 0, 0.0f);
    m_lastFrameSent = -1;
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
    if (!Reportable(filename, SYNC_NOT_OPEN)) {
        return;
    }
    CallPlugins([&](MultiSyncPlugin* plugin) { plugin->SendSeqSyncPacket(filename, frame, seconds); });
    // Often at the start, so that a remote locks on quickly; rarely later.
    int sinceLast = frame - m_lastFrameSent;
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
    if (halfSeconds == m_lastMediaHalfSecond) {
        return;
    }
    m_lastMediaHalfSecond = halfSeconds;
    LogExcess(LOG_SYNC, "SendMediaSyncPacket( '%s', %.2f)\n", filename.c_str(), seconds);
    SendSyncPacket(SYNC_PKT_SYNC, SYNC_FILE_MEDIA, filename, 0, seconds);
}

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
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        here = hosts.empty() || MyHostMatches(hosts, m_hostname, m_localSystems);
    }
    if (hosts.empty() || hosts.find(',') != std::string::npos) {
        SendControlPacket(buffer.data(), (int)size);
    } else if (!here) {
        SendUnicastPacket(hosts, buffer.data(), (int)size);
    }
    if (here) {
        CommandManager::INSTANCE.run(command, args);
    }
}

void MultiSync::SendControlPacket(const void* data, int length) {
    if (WillLog(LOG_LEVEL_EXCESS, LOG_SYNC)) {
        LogExcess(LOG_SYNC, "SendControlPacket()\n");
        HexDump("Sending Control packet with contents:", data, length, LOG_SYNC);
    }
    if (!Sendable(length)) {
        return;
    }
    {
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
            lastError = sent < 0 ? errno : 0;
            std::this_thread::sleep_for(PARTIAL_SEND_PAUSE);
        }
    }
}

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
            LogErr(LOG_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

void MultiSync::SendBroadcastPacket(const void* data, int length) {
    if (WillLog(LOG_LEVEL_EXCESS, LOG_SYNC)) {
        HexDump("Sending Broadcast packet with contents:", data, length, LOG_SYNC);
    }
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
            LogErr(LOG_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

void MultiSync::SendUnicastPacket(const std::string& host, const void* data, int length) {
    if (WillLog(LOG_LEVEL_EXCESS, LOG_SYNC)) {
        LogExcess(LOG_SYNC, "SendControlPacket()\n");
        HexDump("Sending Control packet with contents:", data, length, LOG_SYNC);
    }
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

bool MultiSync::isSupportedForMultisync(const std::string& address, const std::string& interfaceName) {
    if (address.size() > 3 && startsWith(address, "127")) {
        return false;
    }
    return !(startsWith(interfaceName, "usb") || interfaceName == "lo" || startsWith(interfaceName, "tether") ||
             startsWith(interfaceName, "SoftAp"));
}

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

bool MultiSync::FillLocalSystemInfo() {
    std::string model = GetHardwareModel();

    std::vector<std::string> addresses;
    std::string containerAddress;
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

Json::Value MultiSync::GetSystems(bool localOnly, bool timestamps) {
    Json::Value systems(Json::arrayValue);
    {
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        for (const MultiSyncSystem& system : m_localSystems) {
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
