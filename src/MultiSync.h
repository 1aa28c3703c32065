#pragma once
// MultiSync: keeps players on one network in step, and keeps the table of the
// systems this player knows, its own entries first.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MultiSyncPacket.h"
#include "NetworkMonitor.h"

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
    kSysTypeTarvelC4 = 0x81,
    kSysTypeTarvelC8 = 0x82,
    kSysTypeTarvelC16 = 0x83,
    kSysTypeTarvelC32 = 0x84,
    kSysTypeTarvelS4 = 0x85,
    kSysTypeTarvelS8 = 0x86,
    kSysTypeTarvelS32 = 0x87,
    kSysTypeTarvelD16 = 0x88,
    kSysTypeTarvelD48 = 0x89,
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
    // What a system says of itself in its pings wins over what its web
    // pages say: once heard through MultiSync, only pings change the entry,
    // except for the uuid, which any source may give. Mode 6 is stored as a
    // player that sends MultiSync.
    void update(systemType type, uint32_t major, uint32_t minor, int mode, const std::string& address,
                const std::string& hostname, const std::string& version, const std::string& model,
                const std::string& ranges, const std::string& uuid, bool heardThroughMultiSync,
                bool sendsMultiSync);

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

// What one source sent us: how many datagrams of each kind were acted on.
class MultiSyncStats {
public:
    MultiSyncStats(const std::string& source, const std::string& host);
    Json::Value toJSON() const;

    std::string sourceIP;
    std::string hostname;
    time_t lastReceiveTime;

    int pktCommand = 0;
    int pktSyncSeqOpen = 0;
    int pktSyncSeqStart = 0;
    int pktSyncSeqStop = 0;
    int pktSyncSeqSync = 0;
    int pktSyncMedOpen = 0;
    int pktSyncMedStart = 0;
    int pktSyncMedStop = 0;
    int pktSyncMedSync = 0;
    int pktBlank = 0;
    int pktPing = 0;
    int pktPlugin = 0;
    int pktNRPCommand = 0;
    int pktError = 0;
};

// One received datagram of `size` bytes.
struct MultiSyncDatagram {
    const uint8_t* data = nullptr;
    int size = 0;
    struct sockaddr_in source = {};
    // The local IPv4 address it arrived on (network order), 0 when unknown.
    in_addr_t localAddress = 0;
};

// One usable IPv4 interface; its multicast socket is made by the first
// multicast send through it and closed with the entry.
struct NetInterfaceInfo {
    NetInterfaceInfo() = default;
    ~NetInterfaceInfo();
    NetInterfaceInfo(const NetInterfaceInfo&) = delete;
    NetInterfaceInfo& operator=(const NetInterfaceInfo&) = delete;

    std::string interfaceName;
    std::string addressText;
    in_addr_t address = 0;          // network order
    in_addr_t broadcastAddress = 0; // network order; 0 when the interface has none
    int multicastSock = -1;
};

// A plug-in's view of everything MultiSync sends: each operation is called
// with the arguments the MultiSync operation of the same name received. The
// bodies do nothing, so a plug-in overrides only what it needs.
class MultiSyncPlugin {
public:
    virtual ~MultiSyncPlugin() = default;

    virtual void SendSeqOpenPacket(const std::string& filename) {}
    virtual void SendSeqSyncStartPacket(const std::string& filename) {}
    virtual void SendSeqSyncStopPacket(const std::string& filename) {}
    virtual void SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {}
    virtual void ShutdownSync() {}
    virtual void SendMediaOpenPacket(const std::string& filename) {}
    virtual void SendMediaSyncStartPacket(const std::string& filename) {}
    virtual void SendMediaSyncStopPacket(const std::string& filename) {}
    virtual void SendMediaSyncPacket(const std::string& filename, float seconds) {}
    virtual void SendBlankingDataPacket() {}
    virtual void SendPluginData(const std::string& name, const uint8_t* data, int length) {}
    virtual void SendNRPCommandPacket(const std::string& hosts, const std::string& command,
                                      const std::vector<std::string>& args) {}
};

class MultiSync {
public:
    static MultiSync INSTANCE;

    MultiSync() = default;
    ~MultiSync();
    MultiSync(const MultiSync&) = delete;
    MultiSync& operator=(const MultiSync&) = delete;

    // Decides whether this player sends, gathers its interfaces and own
    // entries, opens the sockets and follows network changes; false when a
    // socket cannot be opened (the daemon then ends).
    bool Init();
    // Tells the hooks, forgets them and closes the sockets.
    void ShutdownSync();

    // Hooks are not owned. Once removeMultiSyncPlugin returns, the hook is
    // not called again, so it may be deleted; hooks must not add or remove
    // hooks themselves.
    void addMultiSyncPlugin(MultiSyncPlugin* plugin);
    void removeMultiSyncPlugin(MultiSyncPlugin* plugin);

    bool sendingEnabled() const { return m_sendingEnabled; }
    // The socket the main loop watches; -1 while it is not open.
    int receiveSocket() const { return m_receiveSock; }

    // Handles waiting datagrams, at most the bound below per call; with
    // `pingsOnly` nothing but pings.
    void ProcessControlPacket(bool pingsOnly);
    // One call of ProcessControlPacket receives at most `batches` batches
    // and starts no batch once `budget` has passed since it began.
    void SetReceiveBound(int batches, std::chrono::microseconds budget);
    // Handles one batch of received datagrams in order, as each receive of
    // ProcessControlPacket does.
    void ProcessDatagrams(const MultiSyncDatagram* batch, int count, bool pingsOnly);

    // Remote following: what this player does when its master reports a
    // sequence or media file opened, started, stopped or at a position.
    void OpenSyncedSequence(const std::string& filename);
    void StartSyncedSequence(const std::string& filename);
    void StopSyncedSequence(const std::string& filename);
    void SyncSyncedSequence(const std::string& filename, int frameNumber, float secondsElapsed);
    void OpenSyncedMedia(const std::string& filename);
    void StartSyncedMedia(const std::string& filename);
    void StopSyncedMedia(const std::string& filename);
    void SyncSyncedMedia(const std::string& filename, int frameNumber, float secondsElapsed);
    void SyncStopAll();

    // Jumps this player's playlist `playlistName` to `ms` milliseconds into
    // it (at entry `position`, or the entry that holds that time when -1),
    // telling remote players about it when `sendReports`.
    void SyncPlaylistToMS(uint64_t ms, int position, const std::string& playlistName, bool sendReports);
    void SyncPlaylistToMS(uint64_t ms, const std::string& playlistName, bool sendReports);

    // Remote mode: takes the "remoteOffset" setting (milliseconds this player
    // runs ahead of its master).
    void LoadRemoteOffset();

    // {"systems": [per-source counters], "masterIP", "masterHostname"}.
    Json::Value GetSyncStats();
    // Forgets the counters; the master's address stays.
    void ResetSyncStats();
    // A discovery ping, then the web probes of the configured subnets and of
    // every network output's destination.
    void Discover();
    // Collects the addresses from "MultiSyncHTTPSubnets" and the outputs'
    // destinations and probes them.
    void PerformHTTPDiscovery();
    // Adds what one comma-separated text of entries names: every address of a
    // range ("10.0.0.[1-3,7]", "ctl-[1-2].local") or a subnet ("10.0.0.0/24")
    // to `probe`, a single host (not a 127 address) to both sets. An entry
    // that is malformed or names over MAX_DISCOVERY_ENTRY_ADDRESSES addresses
    // is refused with an error line.
    static void AddDiscoveryAddresses(const std::string& text, std::set<std::string>& probe,
                                      std::set<std::string>& alwaysList);
    // Fetches the front page of every address in parallel, answering pings
    // meanwhile, then identifies what answered; addresses of `alwaysList`
    // enter the table even when nothing identifies them.
    void DiscoverViaHTTP(const std::set<std::string>& probe, const std::set<std::string>& alwaysList);
    void DiscoverIPViaHTTP(const std::string& address, bool listWhenUnidentified);
    // Appends received bytes to what is stored for the address.
    void StoreHTTPResponse(const std::string& address, const void* data, size_t length);
    // Re-checks a system found by its web page.
    void PingSingleRemoteViaHTTP(const std::string& address);

    static constexpr size_t MAX_DISCOVERY_ENTRY_ADDRESSES = 4096;
    static constexpr int MAX_DISCOVERY_TRANSFERS = 256;
    static constexpr size_t MAX_HTTP_RESPONSE_BYTES = 1024 * 1024;
    // Called from the main loop's periodic block; works only when a timer is
    // due: this player announces itself hourly, asks systems silent for 80
    // minutes again and forgets those silent for 2 hours.
    void PeriodicPing();
    // Announces every own entry, asking the others to answer when `discover`.
    void Ping(int discover = 0, bool broadcast = true);
    // Sends the first own entry's ping to one system.
    void PingSingleRemote(const MultiSyncSystem& system, int discover);
    void PingSingleRemote(const std::string& address, int discover);
    // Refreshes the entries of the system at `address` named `hostname`, or
    // adds one; values as MultiSyncSystem::update takes them.
    void UpdateSystem(systemType type, uint32_t major, uint32_t minor, int mode, const std::string& address,
                      const std::string& hostname, const std::string& version, const std::string& model,
                      const std::string& ranges, const std::string& uuid, bool heardThroughMultiSync,
                      bool sendsMultiSync);
    // The ping of `system` in `buffer`; its size.
    static size_t CreatePingPacket(const MultiSyncSystem& system, MultiSyncBuffer& buffer, int discover);
    // How long a discovery answer waits, at random below `limit`, so that the
    // players asked do not all answer at one instant.
    static std::chrono::microseconds AnswerDelay(std::chrono::microseconds limit);
    // Seconds since the epoch; tests put their own clock in.
    void setClock(time_t (*clock)()) { m_clock = clock; }

    bool OpenReceiveSocket();
    bool OpenBroadcastSocket();
    // Also reads the unicast destinations; true when the socket was already open.
    bool OpenControlSockets();
    // True when an interface was added to the table.
    bool FillInInterfaces();
    // True when the interface was in the table.
    bool RemoveInterface(const std::string& interfaceName);
    // Joins the group on every interface of the table.
    void setupMulticastReceive();

    // What a leading player reports to its followers: the sequence and media
    // it opens, starts, stops and where it is in them, and that it blanks its
    // outputs. Positions are reported every frame and thinned out here.
    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frame, float seconds);
    void SendMediaOpenPacket(const std::string& filename);
    void SendMediaSyncStartPacket(const std::string& filename);
    void SendMediaSyncStopPacket(const std::string& filename);
    void SendMediaSyncPacket(const std::string& filename, float seconds);
    void SendBlankingDataPacket();
    void SendPluginData(const std::string& name, const uint8_t* data, int length);

    // Sends a named command to the hosts in the comma-separated list (all
    // players when it is empty) and runs it here when the list names this
    // system or is empty.
    void SendNRPCommandPacket(const std::string& hosts, const std::string& command,
                              const std::vector<std::string>& args);

    // A built datagram to every configured destination: the unicast remotes,
    // and the group and the broadcast addresses when those are turned on.
    void SendControlPacket(const void* data, int length);
    // To one host (name or dotted address).
    void SendUnicastPacket(const std::string& host, const void* data, int length);
    // To the group through every interface.
    void SendMulticastPacket(const void* data, int length);
    // To every interface's broadcast address.
    void SendBroadcastPacket(const void* data, int length);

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
    // The first IPv4 address of a name, dotted; false (and `dotted` untouched)
    // when it does not resolve.
    static bool LookUpName(const std::string& name, std::string& dotted);

private:
    // The handlers of each datagram type; `stats` counts what they act on.
    void ProcessSyncPacket(const MultiSyncDatagram& datagram, MultiSyncStats& stats);
    void ProcessCommandPacket(const MultiSyncDatagram& datagram, MultiSyncStats& stats);
    void ProcessPluginPacket(const MultiSyncDatagram& datagram, MultiSyncStats& stats);
    void ProcessNRPCommandPacket(const MultiSyncDatagram& datagram, bool fromThisMachine, MultiSyncStats& stats);
    void ProcessPingPacket(const MultiSyncDatagram& datagram, const std::string& source, MultiSyncStats& stats);
    void ProcessDatagram(const MultiSyncDatagram* batch, int count, int index, bool pingsOnly);
    bool IsLocalAddress(const std::string& address);
    // Answers a discovery request: by broadcast, and to the asking system.
    void AnswerDiscovery(const std::string& claimed, const std::string& source);
    // Whether one of this machine's interfaces is on the subnet of `address`.
    static bool OnConnectedSubnet(in_addr_t address);
    std::string RemoteHostname(const std::string& address);

    // Closes the three sockets.
    void Close();
    void NetworkChanged(NetworkMonitor::NetEventType event, int flag, const std::string& interfaceName);
    // False, doing nothing, for an empty name; false with the error line
    // when the control socket is closed.
    bool Reportable(const std::string& filename, const char* notOpenError) const;
    // Builds and sends a sync datagram.
    void SendSyncPacket(SyncAction action, SyncFileType fileType, const std::string& filename, uint32_t frame,
                        float seconds);
    // The unicast batch; m_socketLock is held.
    void SendToRemotes(const void* data, int length);
    // Calls `call` with every hook, in registration order.
    template <typename Call>
    void CallPlugins(Call call);

    // Enters the system the page identifies, or, with
    // `listWhenUnidentified`, the address as an unknown system.
    void ListSystemFromPage(const std::string& address, const std::string& page, bool listWhenUnidentified);

    // The bytes each probed address sent, kept until identification has read them.
    std::mutex m_httpResponsesLock;
    std::map<std::string, std::string> m_httpResponses;

    // Guards the two systems tables.
    std::recursive_mutex m_systemLock;
    std::vector<MultiSyncSystem> m_localSystems;
    std::vector<MultiSyncSystem> m_remoteSystems;

    std::map<std::string, NetInterfaceInfo> m_interfaces;
    std::atomic<bool> m_sendMulticast{ false };
    std::atomic<bool> m_sendBroadcast{ false };
    int m_broadcastSock = -1;
    // Checked without the lock by every report.
    std::atomic<int> m_controlSock{ -1 };
    int m_receiveSock = -1;
    std::string m_hostname;
    // Guards m_interfaces, the sockets while they send, join or close, and
    // the unicast messages with the buffer they point at.
    std::mutex m_socketLock;

    // Only the media thread reports media positions.
    int m_lastMediaHalfSecond = 0;
    // Sequence reports come from the main loop and the frame clock and go
    // out one at a time: the stopped sequence gets no positions until it is
    // opened or started again.
    std::mutex m_seqReportLock;
    std::string m_stoppedSequence;
    int m_lastFrameSent = 0;
    float m_remoteOffset = 0.0f;

    // The datagram the unicast messages point at while they are sent.
    iovec m_sendBuffer{};
    std::vector<mmsghdr> m_destMessages;
    std::vector<sockaddr_in> m_destAddresses;

    // Held shared while hooks run, exclusively to change the list.
    std::shared_mutex m_pluginsLock;
    std::vector<MultiSyncPlugin*> m_plugins;
    int m_networkCallbackId = -1;
    std::shared_ptr<std::atomic<MultiSync*>> m_networkTarget;

    static constexpr int RECEIVE_SLOTS = 12;
    // Kernel-filled areas of one slot of the batched receive; one data byte
    // more than offered, so a received datagram can be followed by a zero.
    struct ReceiveSlot {
        uint8_t data[MULTISYNC_MAX_DATAGRAM + 1];
        alignas(cmsghdr) uint8_t control[256];
        alignas(sockaddr_storage) uint8_t source[128];
        iovec part;
    };
    ReceiveSlot m_receiveSlots[RECEIVE_SLOTS]{};
    mmsghdr m_receiveMessages[RECEIVE_SLOTS]{};
    // A fifth of a frame period at 40 frames a second, or 192 datagrams.
    int m_receiveBatches = 16;
    std::chrono::microseconds m_receiveBudget{ 5000 };

    // Each discovery answer waits a few milliseconds on the main loop, sends
    // several pings and logs them, and anyone can ask at any rate: a burst
    // of requests (players that start together) is answered, then one every
    // few seconds. The broadcast answer reaches every asker nearby anyway.
    bool AdmitDiscoveryAnswer();
    static constexpr int DISCOVERY_ANSWER_BURST = 8;
    static constexpr std::chrono::seconds DISCOVERY_ANSWER_GAP{ 5 };
    int m_discoveryCredit = DISCOVERY_ANSWER_BURST;
    std::chrono::steady_clock::time_point m_discoveryCreditTime{};

    // Held while a received datagram is handled.
    std::recursive_mutex m_statsLock;
    std::map<std::string, std::unique_ptr<MultiSyncStats>> m_syncStats;
    // The source of the last sync report taken in.
    std::string m_masterIP;

    bool m_sendingEnabled = false;

    time_t (*m_clock)() = [] { return time(nullptr); };
    // Seconds; both only on the main-loop thread.
    time_t m_lastPingTime = 0;
    time_t m_lastCheckTime = 0;
};

// The ranges as "first-last" pairs of 0-based channels joined by ",", the
// closest neighbours merged until the text fits `limit` characters.
std::string createRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges, int limit);

extern MultiSync* multiSync;

// True when the comma-separated host list names this system: its host name,
// or the address or host name of one of its own entries. Exact, case-sensitive.
bool MyHostMatches(const std::string& hosts, const std::string& hostname,
                   const std::vector<MultiSyncSystem>& localSystems);
