#pragma once
// MultiSync: keeps players on one network in step, and keeps the table of the
// systems this player knows, its own entries first.

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// One byte on the wire.
enum systemType : uint8_t {
    kSysTypeNRP = 0x01,
    kSysTypeNRPRaspberryPiA = 0x02,
    kSysTypeNRPRaspberryPiB = 0x03,
    kSysTypeNRPRaspberryPiAPlus = 0x04,
    kSysTypeNRPRaspberryPiBPlus = 0x05,
    kSysTypeNRPRaspberryPi2B = 0x06,
    kSysTypeNRPRaspberryPi2BNew = 0x07,
    kSysTypeNRPRaspberryPi3B = 0x08,
    kSysTypeNRPRaspberryPi3BPlus = 0x09,
    kSysTypeNRPRaspberryPiZero = 0x0A,
    kSysTypeNRPRaspberryPiZeroW = 0x0B,
    kSysTypeNRPRaspberryPi3APlus = 0x0C,
    kSysTypeNRPRaspberryPi4 = 0x0D,
    kSysTypeNRPRaspberryPiZero2W = 0x0E,
    kSysTypeNRPBeagleBoneBlack = 0x41,
    kSysTypeNRPBeagleBoneBlackWireless = 0x42,
    kSysTypeNRPBeagleBoneGreen = 0x43,
    kSysTypeNRPBeagleBoneGreenWireless = 0x44,
    kSysTypeNRPPocketBeagle = 0x45,
    kSysTypeNRPSanCloudBeagleBoneEnhanced = 0x46,
    kSysTypeNRPArmbian = 0x60,
    kSysTypeMacOS = 0x70,
    kSysTypeTarvelController = 0x80,
    kSysTypeOtherSystem = 0xC0,
    kSysTypeCuemill = 0xC1,
    kSysTypeESPixelStickESP8266 = 0xC2,
    kSysTypeESPixelStickESP32 = 0xC3,
    kSysTypeWLED = 0xFB,
    kSysTypeDIYLEDExpress = 0xFC,
    kSysTypeHinksPix = 0xFD,
    kSysTypeAlphaPix = 0xFE,
    kSysTypeSanDevices = 0xFF,
};

// One known player or controller.
class MultiSyncSystem {
public:
    // `local`: one of this machine's own entries.
    Json::Value toJSON(bool local, bool timestamps) const;

    time_t lastSeen = 0;
    std::string lastSeenStr;
    bool multiSyncCapable = false;
    systemType typeId = kSysTypeNRP;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    int nrpMode = 2;
    bool multisync = false;
    std::string address;
    std::string hostname;
    std::string version;
    std::string model;
    std::string channelRanges;
    std::string uuid;
    uint8_t addressBytes[4] = { 0, 0, 0, 0 };
};

class MultiSync {
public:
    static MultiSync INSTANCE;

    // Decides whether this player sends and gathers its own entries; false
    // when a socket cannot be opened (the daemon then ends).
    bool Init();
    void ShutdownSync();

    bool sendingEnabled() const { return m_sendingEnabled; }
    // The socket the main loop watches; -1 while it is not open.
    int receiveSocket() const { return m_receiveSock; }

    // Handles every waiting datagram; with `pingsOnly` nothing but pings.
    void ProcessControlPacket(bool pingsOnly);
    void Discover();
    // Called from the main loop's periodic block; works only when a timer is due.
    void PeriodicPing();

    // What a leading player reports to its followers: the sequence it opens,
    // starts, stops and the frame it is at, and that it blanks its outputs.
    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frame, float seconds);
    void SendBlankingDataPacket();

    // Sends a named command to the hosts in the comma-separated list (all
    // players when it is empty).
    void SendNRPCommandPacket(const std::string& hosts, const std::string& command,
                              const std::vector<std::string>& args);

    // {"systems": [...]}: this machine's entries, then (unless `localOnly`)
    // the others; `timestamps` adds "lastSeen" and "lastSeenStr".
    Json::Value GetSystems(bool localOnly, bool timestamps);

    // True when the local entries gained an address.
    bool FillLocalSystemInfo();

    // The first line of the device-tree model or DMI product name.
    static std::string GetHardwareModel();
    static systemType ModelStringToType(const std::string& model);
    // For this machine's own unidentified board (`local`, type 1) the
    // operating system's name.
    static std::string GetTypeString(systemType type, bool local = false);
    static bool isSupportedForMultisync(const std::string& address, const std::string& interfaceName);

private:
    // Guards the two systems tables.
    std::recursive_mutex m_systemLock;
    std::vector<MultiSyncSystem> m_localSystems;
    std::vector<MultiSyncSystem> m_remoteSystems;

    int m_receiveSock = -1;
    std::string m_hostname;
    bool m_sendingEnabled = false;
};

extern MultiSync* multiSync;
