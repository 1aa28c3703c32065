// The network input bridge: E1.31, Art-Net and DDP datagrams read in batches
// on the main-loop thread, checked against their real length and stored as
// the sequence's bridge data; plus Art-Net poll replies and statistics.

#include "e131bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "NetworkMonitor.h"
#include "Sequence.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

extern char** environ;

namespace {

constexpr int E131_PORT = 5568;
constexpr int DDP_PORT = 4048;
constexpr int ARTNET_PORT = 6454;

constexpr int BATCH_SIZE = 48;
constexpr int DATAGRAM_SIZE = 1500;
// Batches read per callback: a flood must not keep the main loop from its
// other work; what is left wakes the loop again at once (it watches the
// sockets level-triggered). After the first few batches a callback also
// stops once it has taken its share of time, however cheap the datagrams.
constexpr int MAX_BATCHES_PER_CALL = 256;
constexpr int MIN_BATCHES_PER_CALL = 4;
constexpr auto TIME_PER_CALL = std::chrono::milliseconds(5);

constexpr uint32_t NOT_CACHED = 0x00FFFFFF;
constexpr int UNIVERSE_LIMIT = 65536;

constexpr int E131_DATA_OFFSET = 126;
constexpr char E131_IDENTIFIER[12] = { 'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0 };
constexpr char ARTNET_IDENTIFIER[8] = "Art-Net";
constexpr int ARTNET_DMX_OFFSET = 18;
constexpr int ARTNET_POLL_REPLY_SIZE = 240;
constexpr int DDP_HEADER = 10;
constexpr int DDP_TIMECODE_HEADER = 14;

constexpr int WARNING_SECONDS = 30;
// Distinct senders per protocol with a live "unconfigured" warning; spoofed
// source addresses cannot grow the warnings past this.
constexpr size_t MAX_WARNED_SENDERS = 16;
// A sender's warning is renewed at most this often: every renewal notifies
// the warning listeners.
constexpr uint64_t WARNING_RENEW_MS = 1000;

constexpr const char* IGMP_LIMIT_PATH = "/proc/sys/net/ipv4/igmp_max_memberships";
constexpr int IGMP_LIMIT_WANTED = 512;

// Statistics bumped on the main loop and read by HTTP threads while they change.
template <typename T>
class Counter {
public:
    Counter() = default;
    explicit Counter(T initial) : value(initial) {}
    Counter(const Counter& other) : value(other.get()) {}
    Counter& operator=(const Counter& other) {
        set(other.get());
        return *this;
    }
    void add(T amount) { value.fetch_add(amount, std::memory_order_relaxed); }
    void set(T amount) { value.store(amount, std::memory_order_relaxed); }
    T get() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<T> value{ 0 };
};

struct UniverseEntry {
    int active = 0;
    int universe = 0;
    int size = 0;
    int startChannel = 0; // 1-based
    int type = 0;         // 0/1 E1.31 multicast/unicast, 2/3 Art-Net broadcast/unicast
    char unicastAddress[16] = {};
    Counter<uint32_t> bytesReceived;
    Counter<uint32_t> packetsReceived;
    Counter<uint32_t> errorPackets;
    // Zeroed by a statistics reset from an HTTP thread.
    Counter<uint32_t> lastSequenceNumber;
};

std::vector<UniverseEntry> InputUniverses;
// Universe number to index in InputUniverses, filled when the file loads so
// every packet, configured or not, costs one index.
std::array<uint32_t, UNIVERSE_LIMIT> UniverseCache;
UniverseEntry unknownUniverse;

Counter<uint32_t> e131SyncPackets;
Counter<uint32_t> e131Errors;
Counter<uint32_t> artnetErrors;
Counter<uint32_t> ddpPacketsReceived;
Counter<uint32_t> ddpErrors;
Counter<uint64_t> ddpBytesReceived;
Counter<uint32_t> ddpMinChannel{ 0x0FFFFFFF };
Counter<uint32_t> ddpMaxChannel;
uint32_t ddpLastSequence = 0;

std::atomic<bool> bridgeDataReceived{ false };
std::atomic<uint64_t> last_packet_time{ uint64_t(GetTimeMS()) };
uint64_t expireOffSet = 1000;

int bridgeSock = -1;
int ddpSock = -1;
// The network monitor's listener id while multicast groups are to be joined.
int networkListener = -1;
// Also made from the output thread by the Art-Net output.
std::mutex artnetSockLock;
std::atomic<int> artnetSock{ -1 };
// The port could not be had: the bridge runs without Art-Net and the output
// sends from a socket of its own, without trying the port every frame.
bool artnetSockFailed = false;

std::map<int, ArtNetOpcodeHandler> ArtNetOpcodeHandlers;

// One recvmmsg batch, reused by every receive: no allocation per packet.
struct ReceiveBatch {
    ReceiveBatch() {
        for (int i = 0; i < BATCH_SIZE; i++) {
            iovecs[i] = { buffers[i], DATAGRAM_SIZE };
            headers[i].msg_hdr.msg_iov = &iovecs[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &senders[i];
        }
    }
    mmsghdr headers[BATCH_SIZE]{};
    iovec iovecs[BATCH_SIZE]{};
    sockaddr_in senders[BATCH_SIZE]{};
    uint8_t buffers[BATCH_SIZE][DATAGRAM_SIZE];
};
ReceiveBatch batch;

// One datagram as received; `truncated` when it was longer than a buffer.
struct Datagram {
    const uint8_t* data;
    int length;
    bool truncated;
    const sockaddr_in& sender;
};

// Reads batches until the socket is empty, handing every datagram to
// `handle`; the OR of its results.
template <typename Handler>
bool receiveAll(int socket, Handler&& handle) {
    bool result = false;
    auto deadline = std::chrono::steady_clock::now() + TIME_PER_CALL;
    for (int round = 0; round < MAX_BATCHES_PER_CALL; round++) {
        if (round >= MIN_BATCHES_PER_CALL && std::chrono::steady_clock::now() >= deadline)
            break;
        for (mmsghdr& header : batch.headers) {
            header.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            header.msg_hdr.msg_flags = 0;
        }
        int count = recvmmsg(socket, batch.headers, BATCH_SIZE, MSG_DONTWAIT, nullptr);
        if (count < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < count; i++) {
            const mmsghdr& header = batch.headers[i];
            Datagram datagram{ batch.buffers[i], int(header.msg_len), (header.msg_hdr.msg_flags & MSG_TRUNC) != 0,
                               batch.senders[i] };
            result |= handle(datagram);
        }
        if (count < BATCH_SIZE)
            break;
    }
    return result;
}

// Every waiting datagram to `store`; one longer than a buffer only counts
// in `errors`.
bool receiveAndStore(int socket, Counter<uint32_t>& errors, bool (*store)(const uint8_t*, int, uint64_t)) {
    uint64_t now = GetTimeMS();
    return receiveAll(socket, [now, &errors, store](const Datagram& datagram) {
        if (datagram.truncated) {
            errors.add(1);
            return false;
        }
        return store(datagram.data, datagram.length, now);
    });
}

UniverseEntry* findUniverse(unsigned int universe) {
    if (universe >= UNIVERSE_LIMIT || UniverseCache[universe] == NOT_CACHED)
        return nullptr;
    return &InputUniverses[UniverseCache[universe]];
}

// Sequence numbers count up by one; after 255 both 0 and 1 follow, since
// some senders skip 0.
void checkSequence(UniverseEntry& entry, uint32_t sequenceNumber) {
    if (entry.packetsReceived.get() > 0) {
        uint32_t last = entry.lastSequenceNumber.get();
        bool next = sequenceNumber == last + 1 || (last == 255 && sequenceNumber <= 1);
        if (!next)
            entry.errorPackets.add(1);
    }
    entry.lastSequenceNumber.set(sequenceNumber);
}

void storeBridgeData(const uint8_t* data, int start, int length, uint64_t receivedMS) {
    last_packet_time = receivedMS;
    bridgeDataReceived = true;
    if (length > 0 && sequence)
        sequence->SetBridgeData(data, start, length, receivedMS + expireOffSet);
}

// A data packet of `protocol` (as the log names it) for `universe`: its
// channels, as many as the universe holds, go to the bridge data; a universe
// not configured counts as ignored, with the size the protocol's own header gives.
void storeUniverse(const char* protocol, int universe, uint32_t sequenceNumber, const uint8_t* data, int channels,
                   uint32_t ignoredBytes, uint64_t receivedMS) {
    UniverseEntry* entry = findUniverse(universe);
    if (!entry) {
        unknownUniverse.packetsReceived.add(1);
        unknownUniverse.bytesReceived.add(ignoredBytes);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Received %s data packet for unconfigured universe %d\n",
                   protocol, universe);
        return;
    }
    checkSequence(*entry, sequenceNumber);
    int length = std::min(channels, entry->size);
    storeBridgeData(data, entry->startChannel - 1, length, receivedMS);
    entry->packetsReceived.add(1);
    entry->bytesReceived.add(uint32_t(length));
}

// ---- E1.31 -----------------------------------------------------------------

bool Bridge_StoreData(const uint8_t* packet, int length, uint64_t receivedMS) {
    if (length < 22 || memcmp(packet + 4, E131_IDENTIFIER, sizeof(E131_IDENTIFIER)) != 0) {
        e131Errors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Malformed e1.31 packet of %d bytes\n", length);
        return false;
    }
    int vector = packet[21];
    if (vector == 4 && length < E131_DATA_OFFSET) {
        e131Errors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Short e1.31 data packet of %d bytes\n", length);
        return false;
    }
    if (vector == 4 && packet[125] == 0) {
        int universe = packet[113] * 256 + packet[114];
        // The property count includes the start code.
        int channels = std::min(length - E131_DATA_OFFSET, packet[123] * 256 + packet[124] - 1);
        channels = std::max(channels, 0);
        // The root layer's length: the whole packet after the preamble, 622 for a full universe.
        uint32_t rootLength = uint32_t(packet[16] & 0x0F) << 8 | packet[17];
        storeUniverse("e1.31", universe, packet[111], packet + E131_DATA_OFFSET, channels, rootLength, receivedMS);
        return false;
    }
    if (vector == 8 && length >= 44) {
        if (packet[43] == 1) {
            e131SyncPackets.add(1);
            return true;
        }
        e131Errors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Unknown e1.31 extended packet type %d\n", packet[43]);
        return false;
    }
    e131Errors.add(1);
    LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Unknown e1.31 packet type %d, start code %d\n", vector,
               length >= E131_DATA_OFFSET ? packet[125] : -1);
    return false;
}

bool Bridge_ReceiveE131Data(int socket) {
    return receiveAndStore(socket, e131Errors, Bridge_StoreData);
}

// ---- DDP -------------------------------------------------------------------

uint32_t bigEndian32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

bool Bridge_StoreDDPData(const uint8_t* packet, int length, uint64_t receivedMS) {
    if (length < DDP_HEADER) {
        ddpErrors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Short DDP packet of %d bytes\n", length);
        return false;
    }
    uint8_t flags = packet[0];
    int id = packet[3];
    if (id != 1) {
        const char* kind = "Unknown packet";
        if ((flags & 0x02) && id == 250)
            kind = "Query config packet";
        else if ((flags & 0x02) && id == 251)
            kind = "Query status packet";
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "%s: %d\n", kind, id);
        return false;
    }
    int header = (flags & 0x10) ? DDP_TIMECODE_HEADER : DDP_HEADER;
    uint32_t offset = bigEndian32(packet + 4);
    uint32_t count = uint32_t(packet[8]) << 8 | packet[9];
    if (length < header || offset >= NRPD_MAX_CHANNELS) {
        ddpErrors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Dropped DDP packet of %d bytes for offset %u\n", length,
                   offset);
        return false;
    }
    // A length past the datagram or the channel buffer is cut to fit, and
    // the packet still counts as an error.
    uint32_t fits = std::min<uint32_t>(uint32_t(length - header), NRPD_MAX_CHANNELS - offset);
    if (count > fits) {
        ddpErrors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "DDP packet for %u channels at %u holds %u\n", count, offset,
                   fits);
        count = fits;
    }

    ddpPacketsReceived.add(1);
    uint32_t sequenceNumber = packet[1] & 0x0F;
    if (sequenceNumber != 0) {
        if (ddpLastSequence != 0 && sequenceNumber != ddpLastSequence % 15 + 1)
            ddpErrors.add(1);
        ddpLastSequence = sequenceNumber;
    }
    if (count > 0) {
        ddpMinChannel.set(std::min(ddpMinChannel.get(), offset + 1));
        ddpMaxChannel.set(std::max(ddpMaxChannel.get(), offset + count));
        storeBridgeData(packet + header, int(offset), int(count), receivedMS);
        ddpBytesReceived.add(count);
    }
    return (flags & 0x01) != 0;
}

bool Bridge_ReceiveDDPData(int socket) {
    return receiveAndStore(socket, ddpErrors, Bridge_StoreDDPData);
}

// ---- Art-Net ---------------------------------------------------------------

// The IPv4 interfaces with an address, in getifaddrs order.
struct LocalInterface {
    std::string name;
    in_addr address;
};

std::vector<LocalInterface> localInterfaces() {
    std::vector<LocalInterface> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET)
            found.push_back({ item->ifa_name, reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr });
    }
    freeifaddrs(list);
    return found;
}

// Our own broadcasts (ArtDmx, ArtSync, poll replies) come back to the shared
// port 6454 socket; taking them as input would loop frames back on
// themselves. The local addresses are looked up again every few seconds.
bool isOwnDatagram(const sockaddr_in& sender) {
    static std::vector<in_addr_t> ownAddresses;
    static uint64_t lookedUp = 0;
    if (ntohs(sender.sin_port) != ARTNET_PORT)
        return false;
    uint64_t now = GetTimeMS();
    if (lookedUp == 0 || now - lookedUp > 5000) {
        ownAddresses.clear();
        for (const LocalInterface& local : localInterfaces())
            ownAddresses.push_back(local.address.s_addr);
        lookedUp = now;
    }
    return std::find(ownAddresses.begin(), ownAddresses.end(), sender.sin_addr.s_addr) != ownAddresses.end();
}

bool Bridge_StoreArtNetData(const uint8_t* packet, int length, uint64_t receivedMS) {
    if (packet[9] != 0x50 || packet[8] != 0)
        return false;
    if (length < ARTNET_DMX_OFFSET) {
        artnetErrors.add(1);
        LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Short ArtDmx packet of %d bytes\n", length);
        return false;
    }
    int universe = packet[14] + ((packet[15] * 256) & 0x7F00);
    int channels = std::min(((packet[16] * 256) & 0x7FFF) + packet[17], length - ARTNET_DMX_OFFSET);
    storeUniverse("ArtNet", universe, packet[12], packet + ARTNET_DMX_OFFSET, channels, uint32_t(std::max(channels, 0)),
                  receivedMS);
    return false;
}

bool Bridge_HandleArtNetSync(const uint8_t*, int, uint64_t) {
    return true;
}

void buildPollReply(uint8_t* reply) {
    memset(reply, 0, ARTNET_POLL_REPLY_SIZE);
    memcpy(reply, ARTNET_IDENTIFIER, sizeof(ARTNET_IDENTIFIER));
    reply[8] = 0x00; // OpPollReply 0x2100, little-endian
    reply[9] = 0x21;
    reply[14] = ARTNET_PORT & 0xFF;
    reply[15] = ARTNET_PORT >> 8;
    reply[16] = uint8_t(atoi(getNRPMajorVersion()));
    reply[17] = uint8_t(atoi(getNRPMinorVersion()));
    std::string host = getSetting("HostName");
    if (host.empty())
        host = "NRP";
    // The short name field is 18 bytes and is full for long names; the long
    // name keeps room for its terminating zero.
    memcpy(reply + 26, host.c_str(), std::min<size_t>(host.size() + 1, 18));
    memcpy(reply + 44, host.c_str(), std::min<size_t>(host.size(), 63));
    reply[172] = 0x00;
    reply[173] = 0x04;
    memset(reply + 174, 0xC0, 4);
}

// One reply per interface, each leaving through its own interface with its
// own address: a broadcast routed by the table would reach one network only.
bool Bridge_HandleArtNetPoll(const uint8_t* packet, int, uint64_t) {
    if (packet[9] != 0x20 || packet[8] != 0)
        return false;
    int socket = artnetSock;
    if (socket < 0)
        return false;
    uint8_t reply[ARTNET_POLL_REPLY_SIZE];
    buildPollReply(reply);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(ARTNET_PORT);
    destination.sin_addr.s_addr = INADDR_BROADCAST;
    for (const LocalInterface& local : localInterfaces()) {
        if (local.name.starts_with("usb") || local.name.starts_with("lo"))
            continue;
        memcpy(reply + 10, &local.address, 4);
        iovec part{ reply, sizeof(reply) };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof(destination);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* info = CMSG_FIRSTHDR(&message);
        info->cmsg_level = IPPROTO_IP;
        info->cmsg_type = IP_PKTINFO;
        info->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pktinfo{};
        pktinfo.ipi_ifindex = int(if_nametoindex(local.name.c_str()));
        pktinfo.ipi_spec_dst = local.address;
        memcpy(CMSG_DATA(info), &pktinfo, sizeof(pktinfo));
        if (sendmsg(socket, &message, 0) < 0)
            LogLimited(LOG_LEVEL_WARN, LOG_E131BRIDGE, "Could not send ArtPollReply on %s: %s\n", local.name.c_str(),
                       strerror(errno));
    }
    return false;
}

bool Bridge_ReceiveArtNetData(int socket) {
    uint64_t now = GetTimeMS();
    return receiveAll(socket, [now](const Datagram& datagram) {
        if (isOwnDatagram(datagram.sender))
            return false;
        if (datagram.truncated || datagram.length < 12 ||
            memcmp(datagram.data, ARTNET_IDENTIFIER, sizeof(ARTNET_IDENTIFIER)) != 0) {
            artnetErrors.add(1);
            LogLimited(LOG_LEVEL_DEBUG, LOG_E131BRIDGE, "Malformed Art-Net packet of %d bytes\n",
                       datagram.length);
            return false;
        }
        // Packets without protocol version 14 there (other nodes' poll
        // replies put their address in those bytes) are not for us.
        if (datagram.data[11] != 14)
            return false;
        auto handler = ArtNetOpcodeHandlers.find(datagram.data[8] | datagram.data[9] << 8);
        if (handler == ArtNetOpcodeHandlers.end())
            return false;
        return handler->second(datagram.data, datagram.length, now);
    });
}

// ---- Data for an unconfigured bridge ---------------------------------------

struct WarnedSender {
    in_addr_t address;
    uint64_t expiresMS;
    uint64_t renewedMS;
};

// Senders with a live warning, per protocol.
std::map<std::string, std::vector<WarnedSender>> warnedSenders;

void warnAboutSender(const std::string& protocol, const sockaddr_in& sender, uint64_t now) {
    std::vector<WarnedSender>& warned = warnedSenders[protocol];
    auto known = std::find_if(warned.begin(), warned.end(), [&](const WarnedSender& item) {
        return item.address == sender.sin_addr.s_addr && item.expiresMS > now;
    });
    if (known != warned.end() && now - known->renewedMS < WARNING_RENEW_MS)
        return;
    bool added = known == warned.end();
    if (added) {
        std::erase_if(warned, [now](const WarnedSender& item) { return item.expiresMS <= now; });
        if (warned.size() >= MAX_WARNED_SENDERS)
            return;
        known = warned.insert(warned.end(), { sender.sin_addr.s_addr, 0, 0 });
    }
    known->expiresMS = now + WARNING_SECONDS * 1000;
    known->renewedMS = now;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, address, sizeof(address));
    std::string warning = "Received " + protocol + " data from " + address;
    // Logged when a sender is first warned about, not at every renewal: with
    // the cap on senders that is a few lines a minute, however many send.
    if (added)
        LogDebug(LOG_E131BRIDGE, "%s\n", warning.c_str());
    WarningHolder::AddWarningTimeout(warning, WARNING_SECONDS);
}

bool AddWarningForProtocol(int socket, const std::string& protocol) {
    uint64_t now = GetTimeMS();
    bool ddp = protocol == "DDP";
    receiveAll(socket, [&](const Datagram& datagram) {
        if (ddp && (datagram.length < 4 || datagram.data[3] != 1))
            return false;
        warnAboutSender(protocol, datagram.sender, now);
        return false;
    });
    return false;
}

// ---- Set-up ----------------------------------------------------------------

// One group of "universes": universeCount universes of channelCount channels
// each, numbered from "id" and laid one after another from "startChannel".
void addUniverseGroup(ConfigEntry& group) {
    int type = group.Int("type", 0);
    int first = group.Int("id", 0, 0, UNIVERSE_LIMIT - 1);
    int count = group.Int("universeCount", 1, 1);
    int start = group.Int("startChannel", 0, 1, NRPD_MAX_CHANNELS);
    int size = group.Int("channelCount", 0, 1, NRPD_MAX_CHANNELS);
    int active = group.Int("active", 0);
    std::string address = type == 1 ? group.Text("address") : "";
    if (!group.valid() || type < 0 || type > 3)
        return;
    if (start < 1 || size < 1) {
        LogErr(LOG_E131BRIDGE, "Input universe %d has no start channel or no channel count; skipped\n", first);
        return;
    }
    if (address.size() > 15)
        LogWarn(LOG_E131BRIDGE, "Universe %d: address \"%s\" is cut to 15 characters\n", first,
                ShortForLog(address).c_str());
    // Bounded before the loop: a count of billions must neither take that
    // long nor log that often.
    int64_t fitting = std::min<int64_t>(UNIVERSE_LIMIT - first, (int64_t(NRPD_MAX_CHANNELS) - start + 1) / size);
    if (count > fitting) {
        LogErr(LOG_E131BRIDGE,
               "Input universes %d and on: only %lld of %d universes of %d channels from channel %d fit the "
               "universe numbers and the channel buffer\n",
               first, (long long)fitting, count, size, start);
        count = int(fitting);
    }
    for (int k = 0; k < count; k++) {
        UniverseEntry& entry = InputUniverses.emplace_back();
        entry.active = active;
        entry.universe = first + k;
        entry.size = size;
        entry.startChannel = start + k * size;
        entry.type = type;
        snprintf(entry.unicastAddress, sizeof(entry.unicastAddress), "%s", address.c_str());
    }
}

bool LoadInputUniversesFromFile() {
    InputUniverses.clear();
    UniverseCache.fill(NOT_CACHED);
    expireOffSet = 1000;
    std::string path = getNRPMediaDir("/config/ci-universes.json");
    LogDebug(LOG_E131BRIDGE, "Opening File Now %s\n", path.c_str());
    if (!FileExists(path)) {
        LogErr(LOG_E131BRIDGE, "Universe file %s does not exist\n", path.c_str());
        return false;
    }
    Json::Value root;
    if (!LoadJsonFromFile(path, root)) {
        LogErr(LOG_E131BRIDGE, "Error parsing %s\n", path.c_str());
        return false;
    }
    ConfigEntry file(root, path, "the file", LOG_E131BRIDGE);
    const Json::Value& inputs = file.Array("channelInputs");
    for (Json::ArrayIndex i = 0; i < inputs.size(); i++) {
        ConfigEntry input(inputs[i], path, "channel input " + std::to_string(i + 1), LOG_E131BRIDGE);
        std::string type = input.Text("type");
        int enabled = input.Int("enabled", 0);
        int timeout = input.Int("timeout", 1000);
        const Json::Value& groups = input.Array("universes");
        if (!input.valid() || type != "universes" || enabled == 0)
            continue;
        if (input.has("timeout"))
            expireOffSet = uint64_t(std::max(timeout, 0));
        for (Json::ArrayIndex g = 0; g < groups.size(); g++) {
            ConfigEntry group(groups[g], path,
                              "channel input " + std::to_string(i + 1) + " universe group " + std::to_string(g + 1),
                              LOG_E131BRIDGE);
            if (group.valid() && group.Int("active", 0) != 0)
                addUniverseGroup(group);
        }
    }
    // The first entry of a universe number takes its packets.
    for (size_t i = InputUniverses.size(); i-- > 0;)
        UniverseCache[InputUniverses[i].universe] = uint32_t(i);
    return true;
}

// A datagram socket on `port` of every address; -1 (with an error line) when
// it cannot be made or the port is taken.
int openSocket(int port, const char* name, bool broadcast) {
    int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        LogErr(LOG_E131BRIDGE, "%s socket failed: %s\n", name, strerror(errno));
        return -1;
    }
    int on = 1;
    if (broadcast) {
        setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        setsockopt(socket, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on));
    }
    // Frames arrive in bursts of hundreds of universes; a larger queue rides
    // out a main-loop pass spent elsewhere.
    int queueBytes = 4 * 1024 * 1024;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof(queueBytes)) != 0)
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof(queueBytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LogErr(LOG_E131BRIDGE, "%s bind failed: %s\n", name, strerror(errno));
        LogErr(LOG_E131BRIDGE, "UDP port %d is not available; the bridge runs without it\n", port);
        close(socket);
        return -1;
    }
    return socket;
}

// Each multicast join on each interface counts against the kernel's per-socket
// limit (20 by default). Written directly as root; otherwise sudo may allow
// sysctl, but never waits for a password.
void raiseMembershipLimit(int needed) {
    int wanted = std::max(needed, IGMP_LIMIT_WANTED);
    int current = 0;
    std::ifstream(IGMP_LIMIT_PATH) >> current;
    if (current >= wanted)
        return;
    std::string value = std::to_string(wanted);
    if (geteuid() == 0) {
        std::ofstream limit(IGMP_LIMIT_PATH);
        limit << value << "\n";
        limit.close();
        if (!limit)
            LogWarn(LOG_E131BRIDGE, "Could not raise %s to %s\n", IGMP_LIMIT_PATH, value.c_str());
        return;
    }
    std::string setting = "net.ipv4.igmp_max_memberships=" + value;
    const char* argv[] = { "sudo", "-n", "sysctl", setting.c_str(), nullptr };
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int failed = posix_spawnp(&child, "sudo", &files, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    // With automatic child reaping waitpid only waits and then reports ECHILD.
    if (failed != 0 || (waitpid(child, &status, 0) == child && status != 0))
        LogWarn(LOG_E131BRIDGE, "Could not raise the multicast group limit to %s\n", value.c_str());
}

// One group on one interface (given by its address): 0 when it is joined
// now, else the errno value. The kernel keeps memberships per interface, so a
// group already joined there (an interface with two addresses, a renewed
// lease) is EADDRINUSE, which is no failure.
int joinGroup(ip_mreq& request, const char* interfaceName) {
    if (setsockopt(bridgeSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0)
        return 0;
    int error = errno;
    if (error == EADDRINUSE)
        LogDebug(LOG_E131BRIDGE, "   Multicast Group already set up for interface %s\n", interfaceName);
    return error;
}

// Groups that could not be joined on one interface: thousands of universes
// past the kernel's limit fail alike, and one line says so. An interface with
// several addresses is tried once per address, so a group counts once.
struct JoinFailures {
    std::set<std::string> groups;
    int error = 0;
    std::string first;
};

// Joins the group of every multicast input universe on each interface with
// an IPv4 address other than loopback, or on `only` alone when it is named
// (an interface that got an address after start). At start, with no such
// interface, the kernel picks one for each group.
void joinMulticastGroups(const std::string& only = "") {
    std::vector<LocalInterface> interfaces = localInterfaces();
    std::erase_if(interfaces,
                  [](const LocalInterface& local) { return local.address.s_addr == htonl(INADDR_LOOPBACK); });
    int groups = int(std::count_if(InputUniverses.begin(), InputUniverses.end(),
                                   [](const UniverseEntry& entry) { return entry.type == 0; }));
    if (groups == 0)
        return;
    raiseMembershipLimit(groups * std::max<int>(int(interfaces.size()), 1));
    if (!only.empty()) {
        std::erase_if(interfaces, [&only](const LocalInterface& local) { return local.name != only; });
        // The address went again before its event was read.
        if (interfaces.empty())
            return;
    }
    int joined = 0;
    std::map<std::string, JoinFailures> failures;
    auto tally = [&](int error, const std::string& name, const char* group) {
        if (error == 0) {
            joined++;
            return;
        }
        if (error == EADDRINUSE)
            return;
        JoinFailures& failed = failures[name];
        if (failed.groups.empty()) {
            failed.error = error;
            failed.first = group;
        }
        failed.groups.insert(group);
    };
    for (const UniverseEntry& entry : InputUniverses) {
        if (entry.type != 0)
            continue;
        char group[24];
        snprintf(group, sizeof(group), "239.255.%u.%u", unsigned(entry.universe) / 256, unsigned(entry.universe) % 256);
        LogDebug(LOG_E131BRIDGE, "Adding group %s\n", group);
        ip_mreq request{};
        inet_pton(AF_INET, group, &request.imr_multiaddr);
        for (const LocalInterface& local : interfaces) {
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &local.address, address, sizeof(address));
            LogDebug(LOG_E131BRIDGE, "   Adding interface %s - %s\n", local.name.c_str(), address);
            request.imr_interface = local.address;
            tally(joinGroup(request, local.name.c_str()), local.name, group);
        }
        if (interfaces.empty()) {
            LogDebug(LOG_E131BRIDGE, "  Binding to default interface\n");
            request.imr_interface.s_addr = htonl(INADDR_ANY);
            tally(joinGroup(request, ""), "", group);
        }
    }
    for (const auto& [name, failed] : failures) {
        std::string where = name.empty() ? "" : " for interface " + name;
        LogWarn(LOG_E131BRIDGE, "   Could not setup Multicast Group%s: %d of %d groups failed, the first %s: %s\n",
                where.c_str(), int(failed.groups.size()), groups, failed.first.c_str(), strerror(failed.error));
    }
    if (only.empty())
        LogInfo(LOG_E131BRIDGE, "Joined %d of %d multicast groups on %d interfaces\n", joined,
                groups * std::max<int>(int(interfaces.size()), 1), std::max<int>(int(interfaces.size()), 1));
    else if (joined > 0)
        LogInfo(LOG_E131BRIDGE, "Joined %d multicast groups on %s\n", joined, only.c_str());
}

// A show network may come up after the daemon (a late DHCP lease, a cable
// plugged in later, a USB adapter): its interface joins the groups then.
void onNetworkEvent(NetworkMonitor::NetEventType event, int flag, const std::string& interfaceName) {
    bool cameUp = (event == NetworkMonitor::NEW_ADDR || event == NetworkMonitor::NEW_LINK) && flag;
    if (cameUp && !interfaceName.empty() && bridgeSock >= 0)
        joinMulticastGroups(interfaceName);
}

bool anyEntryOfType(int low, int high) {
    return std::any_of(InputUniverses.begin(), InputUniverses.end(),
                       [=](const UniverseEntry& entry) { return entry.type >= low && entry.type <= high; });
}

// Opens what the configuration asks for; true when the file was loaded.
bool Bridge_Initialize_Internal() {
    LogExcess(LOG_E131BRIDGE, "Bridge_Initialize()\n");
    bool loaded = LoadInputUniversesFromFile();
    bool noFakeBridges = getSettingInt("DisableFakeNetworkBridges", 0) != 0;
    LogInfo(LOG_E131BRIDGE, "Universe Count = %d\n", int(InputUniverses.size()));
    InputUniversesPrint();

    if (!noFakeBridges || loaded) {
        ddpSock = openSocket(DDP_PORT, "e131bridge DDP", false);
        if (!loaded || !noFakeBridges || anyEntryOfType(0, 1)) {
            bridgeSock = openSocket(E131_PORT, "e131bridge", false);
            if (bridgeSock >= 0)
                joinMulticastGroups();
        }
    }
    if (anyEntryOfType(2, 3) || getSettingInt("ARTNETTimeCodeSync", 0) != 0)
        CreateArtNetSocket();
    return loaded;
}

} // namespace

void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
    // The output thread is not started here: the main loop starts it once
    // bridge data is held or a frame is asked for, and a thread started idle
    // would send the start-up blanking frame a second time.
    bool loaded = Bridge_Initialize_Internal();

    if (bridgeSock >= 0) {
        if (loaded && anyEntryOfType(0, 0) && networkListener < 0)
            networkListener = NetworkMonitor::INSTANCE.registerCallback(onNetworkEvent);
        if (loaded)
            callbacks[bridgeSock] = Bridge_ReceiveE131Data;
        else
            callbacks[bridgeSock] = [](int socket) { return AddWarningForProtocol(socket, "E1.31"); };
    }
    if (ddpSock >= 0) {
        if (loaded)
            callbacks[ddpSock] = Bridge_ReceiveDDPData;
        else
            callbacks[ddpSock] = [](int socket) { return AddWarningForProtocol(socket, "DDP"); };
    }
    int artnet = artnetSock;
    if (artnet >= 0 && loaded) {
        AddArtNetOpcodeHandler(0x5000, Bridge_StoreArtNetData);
        AddArtNetOpcodeHandler(0x5200, Bridge_HandleArtNetSync);
        AddArtNetOpcodeHandler(0x2000, Bridge_HandleArtNetPoll);
        callbacks[artnet] = Bridge_ReceiveArtNetData;
    }
}

void Bridge_Shutdown() {
    if (networkListener >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(networkListener);
        networkListener = -1;
    }
    for (int* socket : { &bridgeSock, &ddpSock }) {
        if (*socket >= 0)
            close(*socket);
        *socket = -1;
    }
    {
        std::lock_guard<std::mutex> lock(artnetSockLock);
        if (artnetSock >= 0)
            close(artnetSock);
        artnetSock = -1;
        artnetSockFailed = false;
    }
    ArtNetOpcodeHandlers.clear();
    warnedSenders.clear();
}

int CreateArtNetSocket() {
    std::lock_guard<std::mutex> lock(artnetSockLock);
    if (artnetSock >= 0 || artnetSockFailed)
        return artnetSock;
    artnetSock = openSocket(ARTNET_PORT, "ArtNet", true);
    artnetSockFailed = artnetSock < 0;
    return artnetSock;
}

void AddArtNetOpcodeHandler(int opcode, ArtNetOpcodeHandler handler) {
    ArtNetOpcodeHandlers[opcode] = std::move(handler);
}

void RemoveArtNetOpcodeHandler(int opcode) {
    ArtNetOpcodeHandlers.erase(opcode);
}

// ---- Statistics ------------------------------------------------------------

namespace {

Json::Value statisticsRow(const Json::Value& id, const Json::Value& startChannel, const std::string& bytes,
                          const std::string& packets, const std::string& errors) {
    Json::Value row;
    row["id"] = id;
    row["startChannel"] = startChannel;
    row["bytesReceived"] = bytes;
    row["packetsReceived"] = packets;
    row["errors"] = errors;
    return row;
}

template <typename T>
std::string text(const Counter<T>& counter) {
    return std::to_string(counter.get());
}

} // namespace

Json::Value GetE131UniverseBytesReceived() {
    Json::Value universes(Json::arrayValue);
    if (ddpBytesReceived.get() != 0) {
        uint32_t low = ddpMinChannel.get();
        uint32_t high = ddpMaxChannel.get();
        std::string span = low < high ? std::to_string(low) + "-" + std::to_string(high) : "-";
        universes.append(
            statisticsRow("DDP", span, text(ddpBytesReceived), text(ddpPacketsReceived), text(ddpErrors)));
    }
    for (const UniverseEntry& entry : InputUniverses) {
        universes.append(statisticsRow(entry.universe, entry.startChannel, text(entry.bytesReceived),
                                       text(entry.packetsReceived), text(entry.errorPackets)));
    }
    if (e131Errors.get() != 0)
        universes.append(statisticsRow("E1.31 Errors", "-", "-", "-", text(e131Errors)));
    if (artnetErrors.get() != 0)
        universes.append(statisticsRow("Art-Net Errors", "-", "-", "-", text(artnetErrors)));
    if (unknownUniverse.packetsReceived.get() != 0) {
        universes.append(statisticsRow("Ignored", "-", text(unknownUniverse.bytesReceived),
                                       text(unknownUniverse.packetsReceived), "-"));
    }
    if (e131SyncPackets.get() != 0)
        universes.append(statisticsRow("E1.31 Sync", "-", "-", text(e131SyncPackets), "-"));
    Json::Value result;
    result["universes"] = universes;
    return result;
}

void ResetBytesReceived() {
    for (UniverseEntry& entry : InputUniverses) {
        entry.bytesReceived.set(0);
        entry.packetsReceived.set(0);
        entry.errorPackets.set(0);
        entry.lastSequenceNumber.set(0);
    }
    ddpPacketsReceived.set(0);
    ddpErrors.set(0);
    e131Errors.set(0);
    artnetErrors.set(0);
    ddpBytesReceived.set(0);
}

bool HasBridgeData() {
    return bridgeDataReceived;
}

double GetSecondsFromInputPacket() {
    return double(uint64_t(GetTimeMS()) - last_packet_time) / 1000.0;
}

void InputUniversesPrint() {
    for (const UniverseEntry& entry : InputUniverses) {
        const char* format = entry.type <= 1 ? "E1.31 Universe: %d:%d:%d:%d:%d  %s\n"
                                             : "ArtNet Universe: %d:%d:%d:%d:%d  %s\n";
        LogDebug(LOG_E131BRIDGE, format, entry.active, entry.universe, entry.startChannel, entry.size, entry.type,
                 entry.unicastAddress);
    }
}
