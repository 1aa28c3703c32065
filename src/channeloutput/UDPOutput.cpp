// The plug-in library nrp-co-UDPOutput: the UDP output's destinations,
// batched sending (with segmentation offload, optionally from worker
// threads), reachability checks of the receivers and the reaction to the
// output interface coming and going.

#include "channeloutput/UDPOutput.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <json/json.h>

#include "NetworkMonitor.h"
#include "Plugin.h"
#include "Warnings.h"
#include "channeloutput/ArtNet.h"
#include "channeloutput/DDP.h"
#include "channeloutput/E131.h"
#include "channeloutput/KiNet.h"
#include "channeloutput/Twinkly.h"
#include "common.h"
#include "log.h"
#include "ping.h"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

UDPOutput* UDPOutput::INSTANCE = nullptr;

namespace {

// Datagrams one sendmmsg call takes at most, and parts one datagram has at
// most (both the kernel's UIO_MAXIOV); a longer list goes out in several calls.
constexpr size_t MAX_MESSAGES_PER_CALL = 1024;
constexpr int MAX_SEND_ROUNDS = 10;
constexpr int64_t DELIVERY_TIME_LIMIT_MS = 100;
constexpr auto WORKER_WAIT_LIMIT = 50ms;

// The cores the calling thread may run on.
size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return size_t(std::max(1, CPU_COUNT(&set)));
}

constexpr auto FIRST_PING_DELAY = 10s;
constexpr auto PING_PERIOD = 15s;

const Json::Value& memberOf(const Json::Value& config, const char* key) {
    static const Json::Value none;
    return config.isObject() && config.isMember(key) ? config[key] : none;
}

// The destination keys read by the classes below, so that one of the wrong
// JSON type skips its destination with a log line rather than quietly
// taking a default.
const char* const DESTINATION_TEXT_KEYS[] = { "description", "address" };
const char* const DESTINATION_INT_KEYS[] = { "active",      "startChannel", "channelCount", "type", "monitor",
                                             "deDuplicate", "id",           "priority",     "universeCount" };

bool destinationTypesFit(const Json::Value& destination, Json::ArrayIndex index) {
    // The UDP output's destinations live in this file.
    ConfigEntry entry(destination, "co-universes.json", "universe entry " + std::to_string(index + 1),
                      LOG_CHANNELOUT);
    for (const char* key : DESTINATION_TEXT_KEYS)
        entry.Text(key);
    for (const char* key : DESTINATION_INT_KEYS)
        entry.Int(key);
    return entry.valid();
}

// A destination of these types sends to one controller: without its
// "address" (a misspelled key) there is nothing to look up.
bool needsAddress(int type) {
    return type == 1 || (type >= 3 && type <= 8);
}

bool hasAddress(const Json::Value& destination, Json::ArrayIndex index) {
    int type = UDPOutputData::ConfigInt(destination, "type", 0);
    if (!needsAddress(type) || !UDPOutputData::ConfigText(destination, "address").empty() ||
        UDPOutputData::ConfigInt(destination, "active", 1) == 0)
        return true;
    std::string why = "co-universes.json: universe entry " + std::to_string(index + 1) + " (type " +
                      std::to_string(type) + ", id " + std::to_string(UDPOutputData::ConfigInt(destination, "id", 0)) +
                      ") has no \"address\" - disabling it";
    LogErr(LOG_CHANNELOUT, "%s\n", why.c_str());
    WarningHolder::AddWarning(why);
    return false;
}

// The destination classes of the type codes this library carries.
UDPOutputData* createDestination(int type, const Json::Value& config) {
    switch (type) {
    case 0:
    case 1:
        return new E131OutputData(config);
    case 2:
    case 3:
        return new ArtNetOutputData(config);
    case 4:
    case 5:
        return new DDPOutputData(config);
    case 6:
    case 7:
        return new KiNetOutputData(config);
    case 8:
        return new TwinklyOutputData(config);
    default:
        return nullptr;
    }
}

} // namespace

// ---- UDPOutputMessages ------------------------------------------------------

UDPOutputMessages::~UDPOutputMessages() {
    clearSockets();
}

std::vector<mmsghdr>& UDPOutputMessages::GetMessages(uint32_t key) {
    return messages[key];
}

int UDPOutputMessages::GetSocket(uint32_t key) {
    auto found = sockets.find(key);
    if (found == sockets.end() || found->second.sockets.empty())
        return -1;
    return found->second.sockets.front();
}

static void closeOwnedSockets(SendSocketInfo& info) {
    if (!info.ownsSockets)
        return;
    for (int socket : info.sockets) {
        if (socket >= 0)
            close(socket);
    }
}

void UDPOutputMessages::ForceSocket(uint32_t key, int socket) {
    SendSocketInfo& info = sockets[key];
    closeOwnedSockets(info);
    info.sockets = { socket };
    info.currentSocket = 0;
    info.ownsSockets = false;
    info.disabled = false;
    info.gso = SendSocketInfo::GSO_UNKNOWN;
}

void UDPOutputMessages::clearMessages() {
    for (auto& [key, list] : messages)
        list.clear();
}

void UDPOutputMessages::clearSockets() {
    for (auto& [key, info] : sockets)
        closeOwnedSockets(info);
    sockets.clear();
}

// ---- UDPOutputData ----------------------------------------------------------

UDPOutputData::UDPOutputData(const Json::Value& config) {
    description = ConfigText(config, "description");
    active = ConfigInt(config, "active", 1) != 0;
    startChannel = ConfigInt(config, "startChannel", 0);
    channelCount = ConfigInt(config, "channelCount", 0);
    type = ConfigInt(config, "type", 0);
    ipAddress = ConfigText(config, "address");
    monitor = ConfigInt(config, "monitor", 1) != 0;
    deDuplicate = ConfigInt(config, "deDuplicate", 0) != 0;
}

UDPOutputData::~UDPOutputData() {
}

void UDPOutputData::PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
}

void UDPOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = startChannel - 1 + channelCount - 1;
}

void UDPOutputData::StartingOutput() {
}

void UDPOutputData::StoppingOutput() {
}

std::string UDPOutputData::GetOutputTypeString() const {
    return "UDP";
}

bool UDPOutputData::HasConfig(const Json::Value& config, const char* key) {
    return config.isObject() && config.isMember(key);
}

int UDPOutputData::ConfigInt(const Json::Value& config, const char* key, int fallback) {
    long long number = 0;
    if (!JsonWholeNumber(memberOf(config, key), number) || number < INT32_MIN || number > INT32_MAX)
        return fallback;
    return static_cast<int>(number);
}

std::string UDPOutputData::ConfigText(const Json::Value& config, const char* key) {
    const Json::Value& value = memberOf(config, key);
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : "";
}

int UDPOutputData::ConfigUniverseCount(const Json::Value& config) {
    return std::max(ConfigInt(config, "universeCount", 1), 1);
}

bool UDPOutputData::NeedToOutputFrame(const unsigned char* channelData, int offset, int index, int count) {
    if (!deDuplicate || skippedFrames > 9) {
        skippedFrames = 0;
        return true;
    }
    if (count <= 0)
        return false;
    // Also when the kept copy does not cover these channels.
    if (index < 0 || static_cast<size_t>(index) + count > lastData.size())
        return true;
    return memcmp(lastData.data() + index, channelData + offset + index, count) != 0;
}

bool UDPOutputData::BeginFrame() {
    bool replacing = framePending;
    KeepCounter(replacing, skippedFrames, skippedBefore);
    framePending = true;
    preparedSaved = false;
    return replacing;
}

void UDPOutputData::FrameSent() {
    framePending = false;
    if (preparedSaved) {
        lastData.swap(preparedData);
        preparedSaved = false;
    }
}

void UDPOutputData::SaveFrame(const unsigned char* data, int size) {
    if (!deDuplicate || size <= 0)
        return;
    preparedData.assign(data, data + size);
    preparedSaved = true;
}

void UDPOutputData::FinishFrame(const unsigned char* data, int size, bool skipped, bool appended) {
    if (skipped)
        skippedFrames++;
    if (appended)
        SaveFrame(data, size);
}

mmsghdr UDPOutputData::MakeMessage(sockaddr_in* address, iovec* iov, size_t iovCount, size_t length) {
    mmsghdr message{};
    message.msg_hdr.msg_name = address;
    message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    message.msg_hdr.msg_iov = iov;
    message.msg_hdr.msg_iovlen = iovCount;
    message.msg_len = static_cast<unsigned int>(length);
    return message;
}

sockaddr_in UDPOutputData::MakeAddress(in_addr_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

void UDPOutputData::GetUniversesChannelRange(int universes, int& first, int& last) const {
    first = startChannel - 1;
    int64_t end = int64_t(startChannel) - 1 + int64_t(universes) * channelCount - 1;
    last = static_cast<int>(std::min<int64_t>(end, INT32_MAX));
}

in_addr_t UDPOutputData::toInetAddr(const std::string& text, bool& success) {
    success = true;
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1)
        return address.s_addr;
    // Only names are looked up: the resolver would take partial numeric forms
    // such as "10.1" for addresses nobody meant.
    bool isName = std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); });
    if (isName) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0 && found) {
            in_addr_t resolved = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(found);
            return resolved;
        }
    }
    LogErr(LOG_CHANNELOUT, "Error looking up hostname: %s\n", text.c_str());
    success = false;
    return 0;
}

in_addr_t UDPOutputData::ResolveAddress() {
    // Nothing to look up: a switched-off entry may go without an address.
    if (ipAddress.empty()) {
        if (active)
            Disable(GetOutputTypeString() + " output '" + description + "' has no \"address\" - disabling output");
        return 0;
    }
    bool success = false;
    in_addr_t address = toInetAddr(ipAddress, success);
    if (!success && active) {
        WarningHolder::AddWarning("Could not resolve host name " + ipAddress + " - disabling output");
        active = false;
    }
    return address;
}

bool UDPOutputData::CheckChannelRange(int64_t channels) {
    if (startChannel >= 1 && channelCount >= 0 && channels >= 0 &&
        startChannel - 1 + channels <= NRPD_MAX_CHANNELS)
        return true;
    if (active) {
        Disable(GetOutputTypeString() + " output '" + description + "' to '" + ipAddress + "': start channel " +
                std::to_string(startChannel) + " and " + std::to_string(channels) +
                " channels do not lie inside the channel buffer of " + std::to_string(NRPD_MAX_CHANNELS) +
                " channels - disabling output");
    }
    return false;
}

void UDPOutputData::Disable(const std::string& why) {
    LogWarn(LOG_CHANNELOUT, "%s\n", why.c_str());
    WarningHolder::AddWarning(why);
    active = false;
}

// ---- UDPOutput: set-up ------------------------------------------------------

UDPOutput::UDPOutput(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(1, 1) {
    LogDebug(LOG_CHANNELOUT, "UDPOutput::UDPOutput(%u, %u)\n", startChannel, channelCount);
    INSTANCE = this;
    curlMulti = curl_multi_init();
}

UDPOutput::~UDPOutput() {
    LogDebug(LOG_CHANNELOUT, "UDPOutput::~UDPOutput()\n");
    {
        std::lock_guard<std::mutex> lock(workLock);
        runWorkers = false;
    }
    workCondition.notify_all();
    stopPingThread();
    if (INSTANCE == this)
        INSTANCE = nullptr;
    if (networkCallbackId >= 0)
        NetworkMonitor::INSTANCE.removeCallback(networkCallbackId);
    // Workers may still read lists that point into the destinations.
    for (std::thread& worker : workers)
        worker.join();
    outputs.clear();
    messages.clearSockets();
    if (curlMulti)
        curl_multi_cleanup(static_cast<CURLM*>(curlMulti));
}

int UDPOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "UDPOutput::Init()\n");
    sendCores = usableCores();
    enabled = UDPOutputData::ConfigInt(config, "enabled", 0) != 0;
    ConfigEntry outputConfig(config, "co-universes.json", "the UDP output", LOG_CHANNELOUT);
    const Json::Value& destinations = outputConfig.Array("universes");
    for (Json::ArrayIndex i = 0; i < destinations.size(); i++) {
        const Json::Value& destination = destinations[i];
        if (!destinationTypesFit(destination, i) || !hasAddress(destination, i))
            continue;
        int type = UDPOutputData::ConfigInt(destination, "type", 0);
        UDPOutputData* output = createDestination(type, destination);
        if (!output) {
            LogErr(LOG_CHANNELOUT, "Unknown IP output type %d\n", type);
            continue;
        }
        outputs.emplace_back(output);
    }
    threaded = UDPOutputData::ConfigInt(config, "threaded", 1) != 0;
    if (UDPOutputData::HasConfig(config, "interface"))
        interface = UDPOutputData::ConfigText(config, "interface");
    interfaceConfigured = !interface.empty();

    std::vector<std::string> localAddresses;
    chooseInterface(localAddresses);
    for (auto& output : outputs) {
        bool myself =
            std::find(localAddresses.begin(), localAddresses.end(), output->ipAddress) != localAddresses.end();
        if (output->IsPingable() && output->active && myself) {
            std::string warning = "UDP Output set to send data to myself.  Disabling " + output->ipAddress;
            WarningHolder::AddWarning(warning);
            LogWarn(LOG_CHANNELOUT, "%s\n", warning.c_str());
            output->active = false;
        }
    }

    networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(
        [this](NetworkMonitor::NetEventType event, int flag, const std::string& name) {
            onNetworkEvent(event, flag, name);
        });
    InitNetwork();
    // A receiver that misses the first check is tried twice more at once.
    PingControllers(false);
    PingControllers(true);
    PingControllers(true);

    pingThread = std::thread(&UDPOutput::BackgroundThreadPing, this);
    return ChannelOutput::Init(config);
}

// The interface a player sends on when none is configured: the first one
// whose name begins with "e" and has an IPv4 address, else the first other
// one with an address outside loopback. Loopback is taken only when nothing
// else has an address (nothing leaves through it: the output stays silent
// until a network comes up), and "eth0" when not even it has one.
// `usable` tells whether the interface chosen has an address to send from.
static std::string chooseInterfaceName(std::vector<std::string>* localAddresses, bool& usable) {
    ifaddrs* interfaces = nullptr;
    std::string wired;
    std::string other;
    std::string loopback;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            char address[16] = {};
            GetInterfaceAddress(entry->ifa_name, address, nullptr, nullptr);
            if (localAddresses)
                localAddresses->emplace_back(address);
            bool isLoopback = startsWith(address, "127");
            std::string& slot = isLoopback ? loopback : entry->ifa_name[0] == 'e' ? wired : other;
            if (slot.empty())
                slot = entry->ifa_name;
        }
        freeifaddrs(interfaces);
    }
    usable = !wired.empty() || !other.empty();
    if (!wired.empty())
        return wired;
    if (!other.empty())
        return other;
    return loopback.empty() ? "eth0" : loopback;
}

void UDPOutput::chooseInterface(std::vector<std::string>& localAddresses) {
    bool usable = false;
    std::string chosen = chooseInterfaceName(&localAddresses, usable);
    if (interface.empty())
        interface = chosen;
}

bool UDPOutput::followNewAddress() {
    bool usable = false;
    std::string chosen = chooseInterfaceName(nullptr, usable);
    if (!usable || chosen == interface)
        return false;
    // A player that started before its network (DHCP still asking) chose
    // loopback or an interface without an address: the network that came up
    // is where its receivers are.
    LogInfo(LOG_CHANNELOUT, "UDP output interface changes from %s to %s\n", interface.c_str(), chosen.c_str());
    std::lock_guard<std::mutex> lock(outputLock);
    waitForWorkers();
    messages.clearSockets();
    networkReady = false;
    interface = chosen;
    return true;
}

void UDPOutput::interfaceUp() {
    LogInfo(LOG_CHANNELOUT, "UDP Interface %s now up\n", interface.c_str());
    PingControllers(false);
    // Give the new address a moment to settle before binding to it.
    std::this_thread::sleep_for(200ms);
    InitNetwork();
}

int UDPOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "UDPOutput::Close()\n");
    stopPingThread();
    if (networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(networkCallbackId);
        networkCallbackId = -1;
    }
    return ChannelOutput::Close();
}

void UDPOutput::addOutput(UDPOutputData* output) {
    std::lock_guard<std::mutex> pass(pingPassLock);
    std::lock_guard<std::mutex> lock(outputLock);
    outputs.emplace_back(output);
}

void UDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (!enabled)
        return;
    std::lock_guard<std::mutex> lock(outputLock);
    for (auto& output : outputs) {
        if (!output->active)
            continue;
        int first = 0;
        int last = 0;
        output->GetRequiredChannelRange(first, last);
        addRange(first, last);
    }
}

bool UDPOutput::canSendTo(const UDPOutputData& output) const {
    return output.valid && output.active;
}

void UDPOutput::StartingOutput() {
    std::lock_guard<std::mutex> lock(outputLock);
    for (auto& output : outputs) {
        if (canSendTo(*output))
            output->StartingOutput();
    }
}

void UDPOutput::StoppingOutput() {
    std::lock_guard<std::mutex> lock(outputLock);
    for (auto& output : outputs) {
        if (canSendTo(*output))
            output->StoppingOutput();
    }
}

void UDPOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    for (auto& output : outputs)
        output->DumpConfig();
}

// ---- UDPOutput: sockets and the network --------------------------------------

int UDPOutput::createSocket(int port, bool broadcast) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(LOG_CHANNELOUT, "Error opening datagram socket\n");
        return -1;
    }
    // Our own multicast must not come back in to this host's receivers.
    unsigned char loop = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        LogErr(LOG_CHANNELOUT, "Error setting IP_MULTICAST_LOOP error\n");
        close(fd);
        return -1;
    }
    if (broadcast) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
            LogErr(LOG_SYNC, "Error setting SO_BROADCAST: \n");
            close(fd);
            return -1;
        }
    } else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &localAddress.sin_addr, sizeof(localAddress.sin_addr)) <
               0) {
        LogErr(LOG_CHANNELOUT, "Error setting IP_MULTICAST_IF error\n");
    }
    sockaddr_in address = localAddress;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
        LogErr(LOG_CHANNELOUT, "Error in bind:errno=%d, %s\n", errno, strerror(errno));
    // Connected to ourselves, the socket takes in nothing from elsewhere;
    // every datagram still names its own destination.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
        LogErr(LOG_CHANNELOUT, "Error connecting IP_MULTICAST_LOOP socket\n");
    return fd;
}

bool UDPOutput::InitNetwork() {
    std::lock_guard<std::mutex> lock(outputLock);
    if (networkReady)
        return true;
    char address[16] = {};
    GetInterfaceAddress(interface.c_str(), address, nullptr, nullptr);
    LogDebug(LOG_CHANNELOUT, "UDPLocalAddress = %s\n", address);
    // An interface without an address reports 127.0.0.1: stay silent until
    // it gets one.
    if (startsWith(address, "127"))
        return true;
    waitForWorkers();
    localAddress = {};
    localAddress.sin_family = AF_INET;
    inet_pton(AF_INET, address, &localAddress.sin_addr);
    SendSocketInfo& broadcastInfo = messages.sockets[UDP_KEY_BROADCAST];
    int broadcastSocket = createSocket(0, true);
    if (broadcastSocket < 0) {
        LogErr(LOG_CHANNELOUT, "No broadcast socket on %s: broadcast destinations are disabled\n",
               interface.c_str());
        broadcastInfo.disabled = true;
    } else {
        broadcastInfo.sockets = { broadcastSocket };
        broadcastInfo.currentSocket = 0;
    }
    networkReady = true;
    return true;
}

void UDPOutput::CloseNetwork() {
    {
        std::lock_guard<std::mutex> lock(outputLock);
        waitForWorkers();
        messages.clearSockets();
        networkReady = false;
    }
    PingControllers(false);
}

void UDPOutput::onNetworkEvent(int event, int flag, const std::string& interfaceName) {
    bool newAddress = event == NetworkMonitor::NEW_ADDR && flag;
    if (newAddress && interfaceName != interface && !interfaceConfigured && followNewAddress()) {
        interfaceUp();
        return;
    }
    if (interfaceName != interface)
        return;
    if (newAddress) {
        interfaceUp();
    } else if (event == NetworkMonitor::DEL_ADDR) {
        LogInfo(LOG_CHANNELOUT, "UDP Interface %s now down\n", interfaceName.c_str());
        CloseNetwork();
    } else if (event == NetworkMonitor::NEW_LINK && flag) {
        // The address outlives a link that went down, so no address event
        // follows: the receivers dropped meanwhile are checked now, not at
        // the next periodic pass. The ping thread does it, as a pass may take
        // seconds the main loop cannot spare.
        LogDebug(LOG_CHANNELOUT, "UDP Interface %s link is running\n", interfaceName.c_str());
        wakePingThread();
    }
}

SendSocketInfo* UDPOutput::findOrCreateSocket(uint32_t key, int count) {
    SendSocketInfo& info = messages.sockets[key];
    // Broadcasting needs the socket InitNetwork made; plain ones would only
    // have every send refused.
    if (info.sockets.empty() && !info.disabled && key != UDP_KEY_BROADCAST) {
        for (int i = 0; i < count; ++i)
            info.sockets.push_back(createSocket());
        if (std::none_of(info.sockets.begin(), info.sockets.end(), [](int socket) { return socket >= 0; })) {
            LogErr(LOG_CHANNELOUT, "No socket for UDP output key %X: its destinations are disabled\n", key);
            info.disabled = true;
        }
    }
    if (info.sockets.empty())
        info.disabled = true;
    if (info.currentSocket < 0)
        info.currentSocket = 0;
    return info.disabled ? nullptr : &info;
}

// ---- UDPOutput: sending ---------------------------------------------------------

namespace {

// Bounds of one offloaded send: at most 64 segments, and in all no more than
// one IPv4 datagram's payload.
constexpr size_t MAX_SEGMENTS = 64;
constexpr size_t MAX_UDP_PAYLOAD = 65507;
// A list longer than this is spread over several of its key's sockets and
// workers, so a destination with thousands of universes leaves in parallel.
// Shorter ones leave within a few milliseconds from one thread, and waking
// more would cost more than it saves.
constexpr size_t SPREAD_DATAGRAMS = 2048;

size_t lengthOf(const msghdr& message) {
    size_t length = 0;
    for (size_t i = 0; i < message.msg_iovlen; ++i)
        length += message.msg_iov[i].iov_len;
    return length;
}

const sockaddr_in* inetAddressOf(const msghdr& message) {
    if (!message.msg_name || message.msg_namelen != sizeof(sockaddr_in))
        return nullptr;
    const sockaddr_in* address = static_cast<const sockaddr_in*>(message.msg_name);
    return address->sin_family == AF_INET ? address : nullptr;
}

// `next` may be cut out of one send with `previous`: the same IPv4 address
// and port, no control data, and its parts right after those of `previous`
// (each destination keeps its datagrams' parts in one array).
bool continues(const msghdr& previous, const msghdr& next) {
    const sockaddr_in* a = inetAddressOf(previous);
    const sockaddr_in* b = inetAddressOf(next);
    return a && b && a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port &&
           !previous.msg_control && !next.msg_control && next.msg_iov == previous.msg_iov + previous.msg_iovlen;
}

// What a kernel or an interface answers a segmentation offload send it
// cannot make: a segment above the path MTU, no checksum offload, too many
// segments. Other errors (a full buffer, a dead socket) plain sends meet too.
bool isRefusal(int error) {
    return error == EINVAL || error == EIO || error == EMSGSIZE || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

} // namespace

union SegmentControl {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

// How one key's list goes out: its datagrams in runs of one size to one
// address, each run a single send the kernel cuts up (segmentation offload),
// split into parts for several workers. Made when the list changes, not per
// frame: the destinations refill their lists identically frame after frame.
struct UDPOutput::SendPlan {
    // What the plan was made from.
    struct Shape {
        const void* name;
        const iovec* iov;
        const void* control;
        size_t iovCount;
        size_t length;
    };
    std::vector<Shape> shape;
    size_t parts = 0;
    // The list's datagrams in order, but those held back.
    std::vector<mmsghdr> plain;
    // With the list in parts, the last datagram of each destination's block
    // (a DDP push, an Art-Net sync) goes out after every part, so that it
    // never overtakes the datagrams it completes.
    std::vector<mmsghdr> heldBack;
    // Run r is plain[runFirst[r], runFirst[r + 1]) as one message.
    std::vector<mmsghdr> runs;
    std::vector<size_t> runFirst;
    std::vector<SegmentControl> controls;
    // Part p sends runs[partFirst[p], partFirst[p + 1]).
    std::vector<size_t> partFirst;

    // This frame's delivery, added up over the parts.
    std::atomic<int> partsLeft{ 0 };
    std::atomic<int> sent{ 0 };
    std::atomic<int> error{ 0 };
    std::atomic<int64_t> slowestMs{ 0 };

    bool matches(const std::vector<mmsghdr>& msgs, size_t wantedParts) const;
    void build(const std::vector<mmsghdr>& msgs, size_t wantedParts);
    void buildRuns(size_t begin, size_t end);
    void startFrame();
    size_t total() const { return plain.size() + heldBack.size(); }
};

bool UDPOutput::SendPlan::matches(const std::vector<mmsghdr>& msgs, size_t wantedParts) const {
    if (parts != wantedParts || shape.size() != msgs.size())
        return false;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const msghdr& message = msgs[i].msg_hdr;
        const Shape& was = shape[i];
        if (message.msg_name != was.name || message.msg_iov != was.iov || message.msg_control != was.control ||
            message.msg_iovlen != was.iovCount || lengthOf(message) != was.length)
            return false;
    }
    return true;
}

void UDPOutput::SendPlan::build(const std::vector<mmsghdr>& msgs, size_t wantedParts) {
    parts = wantedParts;
    shape.clear();
    plain.clear();
    heldBack.clear();
    for (size_t i = 0; i < msgs.size(); ++i) {
        const msghdr& message = msgs[i].msg_hdr;
        shape.push_back({ message.msg_name, message.msg_iov, message.msg_control, message.msg_iovlen,
                          lengthOf(message) });
        bool last = i + 1 == msgs.size();
        bool endsBlock = last || !continues(message, msgs[i + 1].msg_hdr);
        bool inBlock = i > 0 && continues(msgs[i - 1].msg_hdr, message);
        if (parts > 1 && (last || (endsBlock && inBlock)))
            heldBack.push_back(msgs[i]);
        else
            plain.push_back(msgs[i]);
    }
    runs.clear();
    runFirst.clear();
    partFirst.clear();
    for (size_t part = 0; part < parts; ++part) {
        partFirst.push_back(runs.size());
        buildRuns(plain.size() * part / parts, plain.size() * (part + 1) / parts);
    }
    partFirst.push_back(runs.size());
    runFirst.push_back(plain.size());
    // Pointers into controls are taken once it stops growing.
    controls.resize(runs.size());
    for (size_t run = 0; run < runs.size(); ++run) {
        size_t segments = runFirst[run + 1] - runFirst[run];
        if (segments < 2)
            continue;
        SegmentControl& control = controls[run];
        control = {};
        control.header.cmsg_level = SOL_UDP;
        control.header.cmsg_type = UDP_SEGMENT;
        control.header.cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segmentSize = static_cast<uint16_t>(lengthOf(plain[runFirst[run]].msg_hdr));
        memcpy(CMSG_DATA(&control.header), &segmentSize, sizeof(segmentSize));
        runs[run].msg_hdr.msg_control = control.bytes;
        runs[run].msg_hdr.msg_controllen = sizeof(control.bytes);
    }
}

// All segments but the last of a run have one size; the last may be shorter.
void UDPOutput::SendPlan::buildRuns(size_t begin, size_t end) {
    for (size_t first = begin; first < end;) {
        const msghdr& head = plain[first].msg_hdr;
        size_t segmentSize = lengthOf(head);
        size_t length = segmentSize;
        size_t iovCount = head.msg_iovlen;
        size_t next = first + 1;
        bool mergeable = segmentSize > 0 && segmentSize <= UINT16_MAX && inetAddressOf(head) && !head.msg_control;
        while (mergeable && next < end && next - first < MAX_SEGMENTS) {
            const msghdr& message = plain[next].msg_hdr;
            size_t size = lengthOf(message);
            if (!continues(plain[next - 1].msg_hdr, message) || size == 0 || size > segmentSize ||
                length + size > MAX_UDP_PAYLOAD || iovCount + message.msg_iovlen > MAX_MESSAGES_PER_CALL)
                break;
            length += size;
            iovCount += message.msg_iovlen;
            ++next;
            if (size < segmentSize)
                break;
        }
        mmsghdr run = plain[first];
        run.msg_hdr.msg_iovlen = iovCount;
        run.msg_len = static_cast<unsigned int>(length);
        runs.push_back(run);
        runFirst.push_back(first);
        first = next;
    }
}

void UDPOutput::SendPlan::startFrame() {
    partsLeft = static_cast<int>(parts);
    sent = 0;
    error = 0;
    slowestMs = 0;
}

UDPOutput::SendPlan& UDPOutput::planFor(uint32_t key, const std::vector<mmsghdr>& msgs, size_t parts) {
    std::unique_ptr<SendPlan>& plan = plans[key];
    if (!plan)
        plan = std::make_unique<SendPlan>();
    if (!plan->matches(msgs, parts))
        plan->build(msgs, parts);
    return *plan;
}

size_t UDPOutput::partsFor(uint32_t key, const SendSocketInfo& info, size_t datagrams) const {
    if (!threaded || key >= UDP_KEY_MAIN_THREAD)
        return 1;
    size_t wanted = (datagrams + SPREAD_DATAGRAMS - 1) / SPREAD_DATAGRAMS;
    return std::max<size_t>(1, std::min({ wanted, info.sockets.size(), sendCores }));
}

bool UDPOutput::offloadUsable(SendSocketInfo& info) {
    if (!segmentationOffload)
        return false;
    if (info.gso == SendSocketInfo::GSO_UNKNOWN) {
        auto open = std::find_if(info.sockets.begin(), info.sockets.end(), [](int socket) { return socket >= 0; });
        if (open == info.sockets.end())
            return false;
        // Kernels before 4.18 would take the segment size for unknown control
        // data and send each run as one oversized datagram: ask first. The
        // kernel also refuses to offload without checksums (the bridge's
        // Art-Net socket goes without), so such a socket never tries.
        int size = 0;
        socklen_t length = sizeof(size);
        int noChecksum = 0;
        socklen_t noChecksumLength = sizeof(noChecksum);
        if (getsockopt(*open, SOL_UDP, UDP_SEGMENT, &size, &length) != 0) {
            LogInfo(LOG_CHANNELOUT, "UDP socket %d has no segmentation offload (%s): sending datagram by datagram\n",
                    *open, strerror(errno));
            info.gso = SendSocketInfo::GSO_REFUSED;
        } else if (getsockopt(*open, SOL_SOCKET, SO_NO_CHECK, &noChecksum, &noChecksumLength) == 0 && noChecksum) {
            info.gso = SendSocketInfo::GSO_REFUSED;
        } else {
            info.gso = SendSocketInfo::GSO_USABLE;
        }
    }
    return info.gso == SendSocketInfo::GSO_USABLE;
}

// The socket at `slot` (made there when empty and allowed), moving the slot on
// round-robin; -1 when none can be had.
static int takeSocket(UDPOutput& output, SendSocketInfo& info, int& slot, bool mayCreate) {
    size_t slots = info.sockets.size();
    for (size_t tried = 0; tried < slots; ++tried) {
        if (slot < 0 || static_cast<size_t>(slot) >= slots)
            slot = 0;
        int& socket = info.sockets[slot];
        slot = static_cast<int>((slot + 1) % slots);
        if (socket < 0 && mayCreate && info.ownsSockets)
            socket = output.createSocket();
        if (socket >= 0)
            return socket;
    }
    return -1;
}

// Sends list[from, end) in calls of at most MAX_MESSAGES_PER_CALL; the number
// sent, with `error` set when a call failed.
static size_t sendFrom(int socket, std::vector<mmsghdr>& list, size_t from, size_t end, int& error) {
    error = 0;
    size_t sent = 0;
    while (from + sent < end) {
        size_t chunk = std::min(MAX_MESSAGES_PER_CALL, end - from - sent);
        int result = sendmmsg(socket, list.data() + from + sent, static_cast<unsigned int>(chunk), MSG_DONTWAIT);
        if (result <= 0) {
            error = result < 0 ? errno : EAGAIN;
            break;
        }
        sent += result;
    }
    return sent;
}

int UDPOutput::sendPlain(uint32_t key, SendSocketInfo& info, int socket, std::vector<mmsghdr>& list, size_t begin,
                         size_t from, size_t end, int& slot, bool mayCreate) {
    int firstSocket = socket;
    int error = 0;
    size_t next = from + sendFrom(socket, list, from, end, error);
    for (int round = 1; next < end; ++round) {
        LogErr(LOG_CHANNELOUT,
               "sendmmsg() failed for UDP output (key: %X   Socket: %d   output count: %d/%d) with error: %d   %s\n",
               key, socket, static_cast<int>(next - begin), static_cast<int>(end - begin), error, strerror(error));
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // A full socket buffer: another socket of the key may have room.
            if (key == UDP_KEY_BROADCAST)
                break;
            int other = takeSocket(*this, info, slot, mayCreate);
            if (other >= 0)
                socket = other;
        } else {
            socket = firstSocket;
        }
        if (round >= MAX_SEND_ROUNDS)
            break;
        next += sendFrom(socket, list, next, end, error);
    }
    errno = error;
    return static_cast<int>(next - begin);
}

int UDPOutput::sendPart(const WorkItem& item, int& slot, bool mayCreate) {
    SendPlan& plan = *item.plan;
    SendSocketInfo& info = *item.socketInfo;
    size_t firstRun = plan.partFirst[item.part];
    size_t endRun = plan.partFirst[item.part + 1];
    size_t begin = plan.runFirst[firstRun];
    size_t end = plan.runFirst[endRun];
    errno = 0;
    if (begin == end)
        return 0;
    int socket = takeSocket(*this, info, slot, mayCreate);
    if (socket < 0)
        return 0;
    size_t run = firstRun;
    while (segmentationOffload && info.gso == SendSocketInfo::GSO_USABLE && run < endRun) {
        size_t count = std::min(MAX_MESSAGES_PER_CALL, endRun - run);
        int result = sendmmsg(socket, plan.runs.data() + run, static_cast<unsigned int>(count), MSG_DONTWAIT);
        if (result > 0) {
            run += result;
            continue;
        }
        int error = result < 0 ? errno : EAGAIN;
        int usable = SendSocketInfo::GSO_USABLE;
        // A segment larger than the path MTU, or an interface that cannot
        // offload: the rest of this and every later frame go out plainly.
        if (isRefusal(error) && info.gso.compare_exchange_strong(usable, SendSocketInfo::GSO_REFUSED)) {
            LogWarn(LOG_CHANNELOUT,
                    "UDP output (key: %X   Socket: %d) refused a segmentation offload send with error: %d   %s: "
                    "sending datagram by datagram from now on\n",
                    item.key, socket, error, strerror(error));
        }
        break;
    }
    // What the offload did not take goes out plainly, retried as always.
    return sendPlain(item.key, info, socket, plan.plain, begin, plan.runFirst[run], end, slot, mayCreate);
}

int UDPOutput::SendMessages(uint32_t key, SendSocketInfo* socketInfo, std::vector<mmsghdr>& msgs) {
    if (msgs.empty())
        return 0;
    offloadUsable(*socketInfo);
    return sendPart({ key, socketInfo, &planFor(key, msgs, 1), 0 }, socketInfo->currentSocket, true);
}

void UDPOutput::accountDelivery(uint32_t key, SendSocketInfo* socketInfo, int sent, int total, int64_t elapsedMs,
                                int error) {
    if (sent == total && elapsedMs <= DELIVERY_TIME_LIMIT_MS) {
        socketInfo->errCount = 0;
        return;
    }
    socketInfo->errCount++;
    if (sent == total) {
        // Everything went out, late: a loaded machine does this every frame
        // for a while, so the line is held back to one per interval.
        if (WillLog(LOG_LEVEL_WARN, LOG_CHANNELOUT))
            _LogWriteLimited(__FILE__, __LINE__, LOG_LEVEL_WARN, LOG_CHANNELOUT, slowSendLog,
                             "Slow send for UDP output (key: %X   output count: %d/%d   time: %u ms    errCount: %d)\n",
                             key, sent, total, static_cast<unsigned int>(elapsedMs), socketInfo->errCount);
        return;
    }
    LogErr(LOG_CHANNELOUT,
           "sendmmsg() failed for UDP output (key: %X   output count: %d/%d   time: %u ms    errCount: %d) with "
           "error: %d   %s\n",
           key, sent, total, static_cast<unsigned int>(elapsedMs), socketInfo->errCount, error, strerror(error));
}

void UDPOutput::checkErrorCount(SendSocketInfo* socketInfo) {
    if (socketInfo->errCount > 2) {
        socketInfo->errCount = 0;
        wakePingThread();
    }
}

void UDPOutput::runWorkItem(const WorkItem& item) {
    auto start = steady_clock::now();
    if (sendGate)
        sendGate();
    SendPlan& plan = *item.plan;
    SendSocketInfo& info = *item.socketInfo;
    // A whole list takes the key's sockets in turn; parts of one list each
    // start on a socket of their own and leave the shared slot alone.
    bool whole = plan.parts == 1;
    int ownSlot = static_cast<int>(item.part);
    int& slot = whole ? info.currentSocket : ownSlot;
    int sent = sendPart(item, slot, whole);
    int error = errno;
    // The list took as long as its slowest part, counted before this part
    // reports in so that the last one sees it.
    auto noteTime = [&] {
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
        int64_t slowest = plan.slowestMs;
        while (elapsed > slowest && !plan.slowestMs.compare_exchange_weak(slowest, elapsed)) {
        }
    };
    noteTime();
    plan.sent += sent;
    if (error)
        plan.error = error;
    if (plan.partsLeft.fetch_sub(1) != 1)
        return;
    // The last part of the key is done: now the held-back datagrams.
    if (!plan.heldBack.empty()) {
        int socket = takeSocket(*this, info, slot, whole);
        if (socket >= 0) {
            plan.sent += sendPlain(item.key, info, socket, plan.heldBack, 0, 0, plan.heldBack.size(), slot, whole);
            if (errno)
                plan.error = errno;
        }
        noteTime();
    }
    accountDelivery(item.key, &info, plan.sent, static_cast<int>(plan.total()), plan.slowestMs, plan.error);
}

void UDPOutput::sendNow(uint32_t key, std::vector<mmsghdr>& msgs) {
    SendSocketInfo* info = findOrCreateSocket(key);
    if (!info)
        return;
    offloadUsable(*info);
    SendPlan& plan = planFor(key, msgs, 1);
    plan.startFrame();
    runWorkItem({ key, info, &plan, 0 });
    checkErrorCount(info);
}

// ---- UDPOutput: frames --------------------------------------------------------

void UDPOutput::waitForWorkers() {
    std::unique_lock<std::mutex> lock(workLock);
    workDoneCondition.wait(lock, [this] { return pendingWork == 0; });
}

void UDPOutput::PrepData(unsigned char* channelData) {
    if (!enabled)
        return;
    std::lock_guard<std::mutex> lock(outputLock);
    // The lists and the destinations' headers they point at are rewritten
    // below: a worker still sending the last frame must be done first.
    waitForWorkers();
    messages.clearMessages();
    preparedOutputs.clear();
    for (auto& output : outputs) {
        if (canSendTo(*output))
            preparedOutputs.push_back(output.get());
    }
    // Sent from this thread alone, a frame is done before the caller's
    // buffer changes again.
    unsigned char* data = threaded ? copyFrame(channelData) : channelData;
    for (UDPOutputData* output : preparedOutputs)
        output->PrepareData(data, messages);
    for (UDPOutputData* output : preparedOutputs)
        output->PostPrepareData(data, messages);
    frameUnsent = true;
}

unsigned char* UDPOutput::copyFrame(const unsigned char* channelData) {
    copyRanges.clear();
    for (UDPOutputData* output : preparedOutputs) {
        int first = 0;
        int last = -1;
        output->GetRequiredChannelRange(first, last);
        first = std::max(first, 0);
        last = std::min(last, NRPD_MAX_CHANNELS - 1);
        if (first <= last)
            copyRanges.emplace_back(first, last);
    }
    std::sort(copyRanges.begin(), copyRanges.end());
    size_t merged = 0;
    for (const auto& range : copyRanges) {
        if (merged > 0 && range.first <= copyRanges[merged - 1].second + 1)
            copyRanges[merged - 1].second = std::max(copyRanges[merged - 1].second, range.second);
        else
            copyRanges[merged++] = range;
    }
    copyRanges.resize(merged);
    // As large as the caller's buffer, so that every offset a destination
    // takes stays inside it; made once, and only the pages of channels that
    // are sent are ever touched.
    if (!frameData)
        frameData = std::make_unique_for_overwrite<unsigned char[]>(NRPD_MAX_CHANNELS);
    for (const auto& [first, last] : copyRanges)
        memcpy(frameData.get() + first, channelData + first, size_t(last - first) + 1);
    return frameData.get();
}

void UDPOutput::markFrameSent() {
    frameUnsent = false;
    for (UDPOutputData* output : preparedOutputs)
        output->FrameSent();
}

int UDPOutput::SendData(unsigned char* channelData) {
    if (!enabled)
        return 0;
    std::lock_guard<std::mutex> lock(outputLock);
    if (!networkReady)
        return 0;
    // A frame sent again would repeat its sequence numbers, which receivers
    // take for a duplicate.
    if (!frameUnsent)
        return 1;
    markFrameSent();
    if (!threaded) {
        for (auto& [key, list] : messages.messages) {
            if (!list.empty())
                sendNow(key, list);
        }
        return 1;
    }

    auto start = steady_clock::now();
    frameItems.clear();
    for (auto& [key, list] : messages.messages) {
        if (key >= UDP_KEY_MAIN_THREAD || list.empty())
            continue;
        SendSocketInfo* info = findOrCreateSocket(key);
        if (!info)
            continue;
        offloadUsable(*info);
        SendPlan& plan = planFor(key, list, partsFor(key, *info, list.size()));
        plan.startFrame();
        for (size_t part = 0; part < plan.parts; ++part)
            frameItems.push_back({ key, info, &plan, part });
    }
    bool allSent = true;
    if (!frameItems.empty()) {
        std::unique_lock<std::mutex> work(workLock);
        for (const WorkItem& item : frameItems)
            workQueue.push_back(item);
        pendingWork += static_cast<int>(frameItems.size());
        // The pool grows to the most keys ever queued at once and never shrinks.
        while (workQueue.size() > workers.size()) {
            try {
                workers.emplace_back(&UDPOutput::BackgroundOutputWork, this);
            } catch (const std::system_error& error) {
                LogErr(LOG_CHANNELOUT, "Could not start a UDP output worker: %s\n", error.what());
                break;
            }
        }
        if (workers.empty()) {
            // No thread at all: the lists go out from here rather than never.
            std::deque<WorkItem> queued;
            queued.swap(workQueue);
            pendingWork -= static_cast<int>(queued.size());
            work.unlock();
            for (const WorkItem& item : queued)
                runWorkItem(item);
            work.lock();
        }
        workCondition.notify_all();
        allSent = workDoneCondition.wait_until(work, start + WORKER_WAIT_LIMIT, [this] { return pendingWork == 0; });
    }
    if (!allSent)
        return 1;
    for (auto& [key, list] : messages.messages) {
        if (key >= UDP_KEY_MAIN_THREAD && !list.empty())
            sendNow(key, list);
    }
    for (auto& [key, info] : messages.sockets) {
        if (key < UDP_KEY_MAIN_THREAD)
            checkErrorCount(&info);
    }
    return 1;
}

void UDPOutput::BackgroundOutputWork() {
    std::unique_lock<std::mutex> lock(workLock);
    while (runWorkers) {
        if (workQueue.empty()) {
            workCondition.wait(lock);
            continue;
        }
        WorkItem item = workQueue.front();
        workQueue.pop_front();
        lock.unlock();
        runWorkItem(item);
        lock.lock();
        if (--pendingWork == 0)
            workDoneCondition.notify_all();
    }
}

// ---- UDPOutput: reachability ----------------------------------------------------

void UDPOutput::wakePingThread() {
    {
        std::lock_guard<std::mutex> lock(pingLock);
        pingRequested = true;
    }
    pingCondition.notify_all();
}

void UDPOutput::stopPingThread() {
    closing = true;
    {
        std::lock_guard<std::mutex> lock(pingLock);
        runPingThread = false;
    }
    pingCondition.notify_all();
    if (pingThread.joinable())
        pingThread.join();
}

void UDPOutput::BackgroundThreadPing() {
    std::unique_lock<std::mutex> lock(pingLock);
    auto woken = [this] { return !runPingThread || pingRequested; };
    pingCondition.wait_for(lock, FIRST_PING_DELAY, woken);
    while (runPingThread) {
        pingRequested = false;
        lock.unlock();
        PingControllers(false);
        lock.lock();
        pingCondition.wait_for(lock, PING_PERIOD, woken);
    }
}

static std::string pingWarning(const UDPOutputData& output) {
    return "Cannot Ping " + output.GetOutputTypeString() + " Channel Data Target " + output.ipAddress;
}

// An unreachable destination answers again.
static void readmit(UDPOutputData& output) {
    output.failCount = 0;
    WarningHolder::RemoveWarning(pingWarning(output));
    LogWarn(LOG_CHANNELOUT, "Could ping host %s, re-adding to outputs\n", output.ipAddress.c_str());
    output.valid = true;
}

static bool isMonitored(UDPOutputData& output) {
    return output.IsPingable() && output.Monitor() && output.active;
}

// Runs the HTTP probes to their end; the addresses that answered at all.
static std::set<std::string> runProbes(CURLM* multi, const std::vector<std::string>& addresses,
                                       const std::atomic<bool>& closing) {
    std::set<std::string> answered;
    std::vector<CURL*> probes;
    for (const std::string& address : addresses) {
        CURL* probe = curl_easy_init();
        if (!probe)
            continue;
        std::string url = "http://" + address;
        curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
        curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
        curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(probe, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(probe, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(probe, CURLOPT_PRIVATE, address.c_str());
        curl_multi_add_handle(multi, probe);
        probes.push_back(probe);
    }
    int running = static_cast<int>(probes.size());
    while (running > 0 && !closing) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE || message->data.result != CURLE_OK)
            continue;
        char* address = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &address);
        if (address)
            answered.insert(address);
    }
    for (CURL* probe : probes) {
        curl_multi_remove_handle(multi, probe);
        curl_easy_cleanup(probe);
    }
    return answered;
}

void UDPOutput::PingControllers(bool onlyFailed) {
    std::lock_guard<std::mutex> pass(pingPassLock);
    LogExcess(LOG_CHANNELOUT, "Pinging controllers to see what is online\n");
    std::map<std::string, int> pinged;
    std::vector<std::string> probeAddresses;
    for (auto& output : outputs) {
        if (closing)
            return;
        if (!isMonitored(*output) || (onlyFailed && output->failCount == 0))
            continue;
        const std::string& address = output->ipAddress;
        auto found = pinged.find(address);
        if (found == pinged.end()) {
            // Give a receiver that already missed a check longer to answer.
            int timeoutMs = output->failCount == 1 ? 500 : output->failCount == 2 ? 1000 : 250;
            found = pinged.emplace(address, ping(address, timeoutMs)).first;
        }
        if (found->second > 0) {
            // A valid destination keeps its count: misses add up over passes.
            if (!output->valid)
                readmit(*output);
            continue;
        }
        output->failCount++;
        LogDebug(LOG_CHANNELOUT, "Could not ping host %s   Fail count: %d   Currently Valid: %d\n", address.c_str(),
                 output->failCount, output->valid ? 1 : 0);
        // Some controllers do not answer ICMP but serve a web page.
        if (output->failCount == 2 &&
            std::find(probeAddresses.begin(), probeAddresses.end(), address) == probeAddresses.end())
            probeAddresses.push_back(address);
        if (output->failCount == 3 && output->valid) {
            WarningHolder::AddWarning(pingWarning(*output));
            LogWarn(LOG_CHANNELOUT, "Could not ping host %s, removing from output\n", address.c_str());
            output->valid = false;
        }
        if (output->failCount > 4)
            output->failCount = 0;
    }
    if (probeAddresses.empty() || !curlMulti)
        return;
    std::set<std::string> answered = runProbes(static_cast<CURLM*>(curlMulti), probeAddresses, closing);
    for (auto& output : outputs) {
        if (!isMonitored(*output) || !answered.count(output->ipAddress))
            continue;
        output->failCount = 0;
        if (!output->valid)
            readmit(*output);
    }
}

// ---- the plug-in ----------------------------------------------------------------

class UDPPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    UDPPlugin() : NRPPlugins::Plugin("UDP") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new UDPOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new UDPPlugin();
}
