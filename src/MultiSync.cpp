// MultiSync's start and stop, this machine's own entries in the systems table
// with the hardware model and type they report, and the table as JSON.

#include "MultiSync.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

static const char* const UNKNOWN_NRP_TYPE = "NRP (unknown hardware)";

bool MultiSync::Init() {
    m_sendingEnabled = getNRPmode() != REMOTE_MODE && getSettingInt("MultiSyncEnabled", 0) != 0;
    FillLocalSystemInfo();
    return true;
}

void MultiSync::ShutdownSync() {
    LogDebug(LOG_SYNC, "ShutdownSync()\n");
}

void MultiSync::ProcessControlPacket(bool pingsOnly) {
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
