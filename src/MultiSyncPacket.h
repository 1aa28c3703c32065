#pragma once
// The bytes of a MultiSync datagram: the header every datagram starts with,
// builders for the datagrams a player sends, and the checks a received
// datagram passes before its type is looked at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every player sends to and receives on this UDP port.
constexpr uint16_t MULTISYNC_PORT = 32320;
constexpr const char* MULTISYNC_MULTICAST_GROUP = "239.78.82.80";

constexpr size_t MULTISYNC_HEADER_SIZE = 7;
// Receivers take at most this much of a datagram, so nothing longer is sent.
constexpr size_t MULTISYNC_MAX_DATAGRAM = 1500;
// Sync bodies carry action, file type, frame and seconds before the name.
constexpr size_t MULTISYNC_SYNC_FIXED_BODY = 10;

enum MultiSyncPacketType : uint8_t {
    CTRL_PKT_CMD = 0,
    CTRL_PKT_SYNC = 1,
    CTRL_PKT_EVENT = 2, // not used; ignored on receipt
    CTRL_PKT_BLANK = 3,
    CTRL_PKT_PING = 4,
    CTRL_PKT_PLUGIN = 5,
    CTRL_PKT_NRPCOMMAND = 6,
};

enum SyncAction : uint8_t {
    SYNC_PKT_START = 0,
    SYNC_PKT_STOP = 1,
    SYNC_PKT_SYNC = 2,
    SYNC_PKT_OPEN = 3,
};

enum SyncFileType : uint8_t {
    SYNC_FILE_SEQ = 0,
    SYNC_FILE_MEDIA = 1,
};

// The 7-byte header. Its length field starts at offset 5, so it is kept as
// two bytes and read and written little-endian whatever the host's order.
struct ControlPkt {
    char magic[4];
    uint8_t pktType;
    uint8_t extraDataLen[2];
};
static_assert(sizeof(ControlPkt) == MULTISYNC_HEADER_SIZE, "the header has no padding");

// Room for any datagram a sender builds; what is sent is bounded by
// MULTISYNC_MAX_DATAGRAM.
using MultiSyncBuffer = std::array<uint8_t, 2048>;

// Writes the magic "NRPD" and zero type and length; the caller fills the rest.
void InitControlPacket(ControlPkt* header);

// Little-endian fields of received datagrams.
uint16_t ReadLE16(const uint8_t* bytes);
uint32_t ReadLE32(const uint8_t* bytes);
float ReadFloatLE(const uint8_t* bytes);

// Body length from a header of at least MULTISYNC_HEADER_SIZE bytes.
uint16_t MultiSyncBodyLength(const uint8_t* datagram);

// Builders clear the buffer, write the datagram and return its size; a
// datagram that would be longer than MULTISYNC_MAX_DATAGRAM is not written
// and 0 is returned.
size_t BuildBlankPacket(MultiSyncBuffer& buffer);
size_t BuildSyncPacket(MultiSyncBuffer& buffer, SyncAction action, SyncFileType fileType, uint32_t frame,
                       float seconds, const std::string& filename);
// The name ends at its first zero byte.
size_t BuildPluginPacket(MultiSyncBuffer& buffer, const std::string& pluginName, const uint8_t* data,
                         size_t length);
// A named command for the hosts listed (comma-separated; empty for all).
// More than 255 arguments do not fit the one count byte either.
size_t BuildCommandPacket(MultiSyncBuffer& buffer, const std::string& hosts, const std::string& command,
                          const std::vector<std::string>& args);

// The fields of a ping, as sent and as read.
struct PingFields {
    uint8_t pingVersion = 3;
    bool discover = false;
    uint8_t type = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint8_t mode = 0; // with the 4 bit set when the sender sends MultiSync
    uint8_t address[4] = { 0, 0, 0, 0 };
    std::string hostname;
    std::string version;
    std::string model;
    std::string channelRanges;
};

// A version-3 ping is always this long; texts are cut to fit their fields.
constexpr size_t MULTISYNC_PING_SIZE = 301;
size_t BuildPingPacket(MultiSyncBuffer& buffer, const PingFields& ping);

enum class PingCheck {
    Accepted,
    TooShort,  // body shorter than every version's fixed part
    V1TooLong, // version 1 has no room for channel ranges
    V2TooLong,
};
// Reads a ping whose header was accepted; `ping` is filled only when Accepted.
PingCheck DecodePingPacket(const uint8_t* datagram, size_t size, PingFields& ping);

// What a received datagram is, before its type is looked at.
enum class MultiSyncCheck {
    Accepted,         // a MultiSync datagram whose size matches its length field
    FamilyController, // first byte 0x55 or 0xCC: belongs to the family's controllers
    TooShort,         // shorter than the header
    MissingMagic,     // does not start with "NRPD"
    WrongLength,      // size differs from body length + header
};
MultiSyncCheck CheckMultiSyncPacket(const uint8_t* datagram, size_t size);

// Logs why a datagram was rejected (rate-limited: any sender can repeat it)
// and dumps it at excess level; nothing for Accepted and FamilyController.
void LogRejectedPacket(MultiSyncCheck check, const uint8_t* datagram, size_t size);

// Hex-dumps a datagram at excess level on the Sync logger. Anyone can send
// datagrams at any rate, so all such dumps share one rate limit and show at
// most the first DUMPED_DATAGRAM_BYTES bytes. `sent` tells this player's
// own datagrams apart from received ones; each kind has its own limit.
constexpr int DUMPED_DATAGRAM_BYTES = 64;
void DumpDatagram(const char* title, const uint8_t* datagram, size_t size, bool sent = false);
