// MultiSync's start and stop, this machine's own entries in the systems table
// with the hardware model and type they report, and the table as JSON.

#include "MultiSync.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <json/json.h>

#include "MultiSyncPacket.h"
#include "Player.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"
#include "tarvel.h"
#include "version.h"

MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

static const char* const UNKNOWN_NRP_TYPE = "NRP (unknown hardware)";

bool MultiSync::Init() {
    m_sendingEnabled = getNRPmode() != REMOTE_MODE && getSettingInt("MultiSyncEnabled", 0) != 0;
    FillLocalSystemInfo();
    LoadRemoteOffset();
    return true;
}

void MultiSync::ShutdownSync() {
    LogDebug(LOG_SYNC, "ShutdownSync()\n");
}

void MultiSync::Discover() {
}

void MultiSync::PeriodicPing() {
}

void MultiSync::SendSeqOpenPacket(const std::string& filename) {
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
}

void MultiSync::SendBlankingDataPacket() {
    LogDebug(LOG_SYNC, "SendBlankingDataPacket()\n");
}

void MultiSync::SendNRPCommandPacket(const std::string& hosts, const std::string& command,
                                     const std::vector<std::string>& args) {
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
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        LogWarn(LOG_SYNC, "Could not list the network interfaces: %s\n", strerror(errno));
        return;
    }
    for (struct ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        if (MultiSync::isSupportedForMultisync(text, entry->ifa_name)) {
            addresses.push_back(text);
        }
    }
    freeifaddrs(interfaces);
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

// ---- Receiving -------------------------------------------------------------

namespace {

constexpr int HEADER_BYTES = int(MULTISYNC_HEADER_SIZE);
// Header, action, file type, frame number and seconds; the file name follows.
constexpr int SYNC_NAME_OFFSET = HEADER_BYTES + int(MULTISYNC_SYNC_FIXED_BODY);
// The smallest sync report: an empty file name and its zero byte.
constexpr int SYNC_MIN_BYTES = SYNC_NAME_OFFSET + 1;
// A stranger can make up source addresses at will; past this many the
// counters of new ones are not kept.
constexpr size_t MAX_STATS_SOURCES = 1000;

// The zero-ended text at `offset`, which then points past its zero byte.
// False when the text has no zero byte within the datagram.
bool ReadText(const MultiSyncDatagram& datagram, int& offset, std::string& text) {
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
    const char* start = reinterpret_cast<const char*>(datagram.data) + offset;
    return std::string(start, strnlen(start, size_t(datagram.size - offset)));
}

void DumpRejected(const MultiSyncDatagram& datagram) {
    // Only when asked for: a stranger can send junk at any rate.
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SYNC)) {
        HexDump("Received data:", datagram.data, datagram.size, LOG_SYNC);
    }
}

// A later well-formed report of the same action and file type in the batch
// makes this one stale: a player that fell behind acts on the newest only.
// Junk never counts as the later report, so it cannot drop a start or stop.
bool IsSuperseded(const MultiSyncDatagram* batch, int count, int index) {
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
    return !startsWith(name, "/") && !contains(name, "..");
}

// True when the comma-separated host list names this system: its host name,
// or the address or host name of one of its own entries.
bool HostListNamesMe(const std::string& hosts, const std::string& hostname,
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

// The local address a datagram arrived on, from its packet information.
in_addr_t ArrivalAddress(struct msghdr& header) {
    if (header.msg_controllen < 12) {
        return 0;
    }
    for (struct cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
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

void MultiSync::ProcessControlPacket(bool pingsOnly) {
    LogExcess(LOG_SYNC, "ProcessControlPacket()\n");
    if (m_receiveSock < 0) {
        return;
    }
    MultiSyncDatagram batch[RECEIVE_SLOTS];
    while (true) {
        // The kernel rewrites the lengths, so every receive starts afresh.
        for (int i = 0; i < RECEIVE_SLOTS; i++) {
            ReceiveSlot& slot = m_receiveSlots[i];
            slot.iov = { slot.data, RECEIVE_DATA_BYTES };
            struct msghdr& header = m_receiveMessages[i].msg_hdr;
            header = {};
            header.msg_name = &slot.source;
            header.msg_namelen = sizeof(slot.source);
            header.msg_iov = &slot.iov;
            header.msg_iovlen = 1;
            header.msg_control = slot.control;
            header.msg_controllen = sizeof(slot.control);
            m_receiveMessages[i].msg_len = 0;
        }
        int count = recvmmsg(m_receiveSock, m_receiveMessages, RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: recvmsg failed: %s\n", strerror(errno));
            }
            return;
        }
        for (int i = 0; i < count; i++) {
            ReceiveSlot& slot = m_receiveSlots[i];
            int size = int(m_receiveMessages[i].msg_len);
            slot.data[size] = 0;
            batch[i] = { slot.data, size, slot.source, ArrivalAddress(m_receiveMessages[i].msg_hdr) };
        }
        LogExcess(LOG_SYNC, "ProcessControlPacket msgcnt: %d\n", count);
        ProcessDatagrams(batch, count, pingsOnly);
    }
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
        LogExcess(LOG_SYNC, "Skipping sync packet %d/%d\n", index, count);
        return;
    }

    char sourceText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &datagram.source.sin_addr, sourceText, sizeof(sourceText));
    std::string source = sourceText;
    bool fromThisMachine = IsLocalAddress(source);

    std::lock_guard<std::recursive_mutex> statsGuard(m_statsLock);
    // This machine's own datagrams are counted where no one reads them.
    MultiSyncStats uncounted("", "");
    MultiSyncStats* stats = &uncounted;
    if (!fromThisMachine) {
        auto known = m_syncStats.find(source);
        if (known != m_syncStats.end()) {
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
    if (WillLog(LOG_LEVEL_EXCESS, LOG_SYNC)) {
        HexDump("Received MultiSync packet with contents:", datagram.data, datagram.size, LOG_SYNC);
    }

    uint8_t type = datagram.data[4];
    if (pingsOnly && type != CTRL_PKT_PING) {
        return;
    }
    bool remote = getNRPmode() == REMOTE_MODE;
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
    m_masterIP = stats.sourceIP;

    int frame = int(std::min<uint32_t>(wireFrame, INT32_MAX));
    LogDebug(LOG_SYNC,
             "ProcessSyncPacket()   filename: %s    type: %d   filetype: %d   frameNumber: %d   secondsElapsed: %0.2f\n",
             filename.c_str(), action, fileType, frame, seconds);
    if (fileType > SYNC_FILE_MEDIA || action > SYNC_PKT_OPEN) {
        return;
    }

    float position = seconds - m_remoteOffset;
    if (!std::isfinite(position)) {
        position = 0.0f;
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
    LogDebug(LOG_SYNC, "ProcessCommandPacket()\n");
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
    LogDebug(LOG_SYNC, "ProcessPluginPacket()\n");
    int offset = HEADER_BYTES;
    std::string name;
    if (!ReadText(datagram, offset, name)) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Plug-in data packet whose name has no end\n");
        DumpRejected(datagram);
        stats.pktError++;
        return;
    }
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
    std::vector<std::string> args(static_cast<size_t>(argumentCount));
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
        std::lock_guard<std::recursive_mutex> guard(m_systemLock);
        if (!HostListNamesMe(hosts, m_hostname, m_localSystems)) {
            return;
        }
    }
    stats.pktNRPCommand++;
    LogDebug(LOG_SYNC, "Running command '%s' from MultiSync\n", command.c_str());
    CommandManager::INSTANCE.run(command, args);
}

void MultiSync::ProcessPingPacket(const MultiSyncDatagram& datagram, const std::string& source,
                                  MultiSyncStats& stats) {
    // Pings fill the systems table, which does not take other systems yet.
    LogExcess(LOG_SYNC, "Ping of %d bytes from %s\n", datagram.size, source.c_str());
}

// ---- Remote following ------------------------------------------------------

void MultiSync::OpenSyncedSequence(const std::string& filename) {
    LogDebug(LOG_SYNC, "OpenSyncedSequence(%s)\n", filename.c_str());
    ResetMasterPosition();
    sequence->OpenSequenceFile(filename, 0, -1);
}

void MultiSync::StartSyncedSequence(const std::string& filename) {
    LogDebug(LOG_SYNC, "StartSyncedSequence(%s)\n", filename.c_str());
    ResetMasterPosition();
    if (!sequence->IsSequenceRunning(filename)) {
        sequence->StartSequence(filename, 0);
    }
}

void MultiSync::StopSyncedSequence(const std::string& filename) {
    LogDebug(LOG_SYNC, "StopSyncedSequence(%s)\n", filename.c_str());
    sequence->CloseIfOpen(filename);
}

void MultiSync::SyncSyncedSequence(const std::string& filename, int frameNumber, float secondsElapsed) {
    LogExcess(LOG_SYNC, "SyncSyncedSequence('%s', %d, %.2f)\n", filename.c_str(), frameNumber, secondsElapsed);
    if (!sequence->IsSequenceRunning(filename)) {
        sequence->StartSequence(filename, frameNumber);
    }
    if (!sequence->IsSequenceRunning(filename)) {
        return;
    }
    int masterFrame = frameNumber;
    int stepTime = sequence->GetStepTime();
    // The seconds are finer than the frame number and carry the offset.
    if (secondsElapsed > 0.0001f && stepTime > 0) {
        double frame = std::round(double(secondsElapsed) * 1000.0 / stepTime);
        masterFrame = int(std::min(frame, double(INT32_MAX)));
    }
    UpdateMasterPosition(masterFrame);
}

void MultiSync::SyncStopAll() {
    LogDebug(LOG_SYNC, "SyncStopAll()\n");
    sequence->CloseSequenceFile();
    if (mediaOutput) {
        CloseMediaOutput();
    }
}

void MultiSync::OpenSyncedMedia(const std::string& filename) {
    LogDebug(LOG_SYNC, "OpenSyncedMedia(%s)\n", filename.c_str());
    if (mediaOutput) {
        LogDebug(LOG_SYNC, "Start media %s received while other media plays\n", filename.c_str());
        CloseMediaOutput();
    }
    OpenMediaOutput(filename);
}

void MultiSync::StartSyncedMedia(const std::string& filename) {
    LogDebug(LOG_SYNC, "StartSyncedMedia(%s)\n", filename.c_str());
    StartMediaOutput(filename);
}

void MultiSync::StopSyncedMedia(const std::string& filename) {
    LogDebug(LOG_SYNC, "StopSyncedMedia(%s)\n", filename.c_str());
    if (mediaOutput && MatchesRunningMediaFilename(filename)) {
        LogDebug(LOG_SYNC, "Stopping synced media: %s\n", filename.c_str());
        CloseMediaOutput();
    }
}

void MultiSync::SyncSyncedMedia(const std::string& filename, int frameNumber, float secondsElapsed) {
    LogExcess(LOG_SYNC, "SyncSyncedMedia('%s', %d, %.2f)\n", filename.c_str(), frameNumber, secondsElapsed);
    UpdateMasterMediaPosition(filename, secondsElapsed);
}

void MultiSync::SyncPlaylistToMS(uint64_t ms, const std::string& playlistName, bool sendReports) {
    SyncPlaylistToMS(ms, -1, playlistName, sendReports);
}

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

    std::string sequenceName;
    std::string mediaName;
    player.GetFilenamesForPos(position, sequenceName, mediaName);
    float seconds = float(ms) / 1000.0f;
    // Read when used: the period is the file's own once it is open.
    auto frameAt = [ms] {
        int stepTime = sequence->GetStepTime();
        return stepTime > 0 ? int(std::min<uint64_t>(ms / uint64_t(stepTime), INT32_MAX)) : 0;
    };

    if (!sequenceName.empty()) {
        if (sequence->IsSequenceRunning(sequenceName)) {
            SyncSyncedSequence(sequenceName, frameAt(), seconds);
            if (sendReports) {
                SendSeqSyncPacket(sequenceName, frameAt(), seconds);
            }
        } else {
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
            sequence->StartSequence(sequenceName, frameAt());
            if (sendReports) {
                SendSeqSyncStartPacket(sequenceName);
            }
        }
    }

    if (!mediaName.empty()) {
        if (mediaOutput && !MatchesRunningMediaFilename(mediaName)) {
            LogDebug(LOG_SYNC, "Stopping synced media for %s\n", mediaName.c_str());
            CloseMediaOutput();
        }
        if (!mediaOutput) {
            OpenSyncedMedia(mediaName);
            StartSyncedMedia(mediaName);
        }
        UpdateMasterMediaPosition(mediaName, seconds);
    }
}

void MultiSync::LoadRemoteOffset() {
    if (getNRPmode() != REMOTE_MODE) {
        return;
    }
    int offset = getSettingInt("remoteOffset", 0);
    m_remoteOffset = offset ? float(offset) * -0.001f : 0.0f;
    LogDebug(LOG_SYNC, "Using remoteOffset of %.3f\n", m_remoteOffset);
}

// ---- Statistics --------------------------------------------------------------

Json::Value MultiSync::GetSyncStats() {
    Json::Value systems(Json::arrayValue);
    std::string master;
    {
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
    std::lock_guard<std::recursive_mutex> guard(m_statsLock);
    m_syncStats.clear();
}
