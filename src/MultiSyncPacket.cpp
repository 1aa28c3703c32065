// MultiSync datagrams byte by byte: every multi-byte field is written and read
// little-endian explicitly, so the wire format does not depend on the host.

#include "MultiSyncPacket.h"

#include <algorithm>
#include <cstring>

#include "common.h"
#include "log.h"

// Turns MultiSync messages into datagrams and checks and decodes the ones received. Builders whose
// content varies in length work out the full size first and return 0 if it is too long; then
// StartPacket zeroes the buffer and writes the header, and the body follows. Text terminators and
// padding are not written but left over from that clearing. On receipt, CheckMultiSyncPacket must
// accept a datagram before DecodePingPacket may read it. Header and sync fields are little-endian,
// while the ping's version numbers are big-endian.
static void WriteLE16(uint8_t* bytes, uint16_t value) {
    bytes[0] = (uint8_t)(value & 0xFF);
    bytes[1] = (uint8_t)(value >> 8);
}

static void WriteLE32(uint8_t* bytes, uint32_t value) {
    // Lowest byte first: 1000 (0x3E8) becomes E8 03 00 00.
    for (int i = 0; i < 4; i++) {
        bytes[i] = (uint8_t)(value >> (8 * i));
    }
}

uint16_t ReadLE16(const uint8_t* bytes) {
    return (uint16_t)(bytes[0] | (bytes[1] << 8));
}

uint32_t ReadLE32(const uint8_t* bytes) {
    // The casts come before the shifts because a byte of 0x80 or more, promoted to signed int,
    // would overflow when shifted by 24.
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
}

float ReadFloatLE(const uint8_t* bytes) {
    uint32_t bits = ReadLE32(bytes);
    float value;
    // Copying the bits avoids an aliasing or alignment problem: 00 00 C0 3F reads as 0x3FC00000,
    // which is 1.5.
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint16_t MultiSyncBodyLength(const uint8_t* datagram) {
    return ReadLE16(datagram + offsetof(ControlPkt, extraDataLen));
}

void InitControlPacket(ControlPkt* header) {
    // Copies four characters without the literal's zero, which would spill into pktType.
    memcpy(header->magic, "NRPD", 4);
    header->pktType = 0;
    header->extraDataLen[0] = 0;
    header->extraDataLen[1] = 0;
}

// Clears the buffer and writes the header; the body starts at MULTISYNC_HEADER_SIZE.
static void StartPacket(MultiSyncBuffer& buffer, MultiSyncPacketType type, size_t bodyLength) {
    // Has to come first: clearing afterwards would wipe the header, and the builders rely on zeros
    // wherever they write nothing.
    buffer.fill(0);
    ControlPkt* header = reinterpret_cast<ControlPkt*>(buffer.data());
    InitControlPacket(header);
    header->pktType = type;
    // The narrowing loses nothing, since checked bodies are at most 1493 bytes and the ping's is
    // 294.
    WriteLE16(header->extraDataLen, (uint16_t)bodyLength);
}

static bool Fits(size_t size) {
    // The limit is below the 2048 bytes of MultiSyncBuffer, so a size that passes also keeps the
    // body writes inside the buffer.
    return size <= MULTISYNC_MAX_DATAGRAM;
}

size_t BuildBlankPacket(MultiSyncBuffer& buffer) {
    StartPacket(buffer, CTRL_PKT_BLANK, 0);
    return MULTISYNC_HEADER_SIZE;
}

size_t BuildSyncPacket(MultiSyncBuffer& buffer, SyncAction action, SyncFileType fileType, uint32_t frame,
                       float seconds, const std::string& filename) {
    // The extra byte is the name's terminator: "show.seq" gives 10 + 8 + 1 = 19 body bytes and a
    // 26-byte datagram. The longest name that fits has 1482 characters.
    size_t body = MULTISYNC_SYNC_FIXED_BODY + filename.size() + 1;
    size_t size = MULTISYNC_HEADER_SIZE + body;
    // Tested before StartPacket, so a refused datagram leaves the buffer as it was.
    if (!Fits(size)) {
        return 0;
    }
    StartPacket(buffer, CTRL_PKT_SYNC, body);
    uint8_t* at = buffer.data() + MULTISYNC_HEADER_SIZE;
    at[0] = action;
    at[1] = fileType;
    // The frame takes body bytes 2 to 5 and the seconds 6 to 9, which puts the name at 10.
    WriteLE32(at + 2, frame);
    uint32_t bits;
    static_assert(sizeof(bits) == sizeof(seconds), "IEEE-754 single precision");
    memcpy(&bits, &seconds, sizeof(bits));
    WriteLE32(at + 6, bits);
    memcpy(at + MULTISYNC_SYNC_FIXED_BODY, filename.data(), filename.size());
    return size;
}

size_t BuildPluginPacket(MultiSyncBuffer& buffer, const std::string& pluginName, const uint8_t* data,
                         size_t length) {
    // A zero inside the name would look like its terminator and shift where the data seems to
    // begin, so the name is cut there.
    size_t nameLength = strnlen(pluginName.c_str(), pluginName.size());
    // A 3-character name with 4 data bytes makes a body of 3 + 1 + 4 = 8; the data starts at
    // datagram offset 11.
    size_t body = nameLength + 1 + length;
    size_t size = MULTISYNC_HEADER_SIZE + body;
    if (!Fits(size)) {
        return 0;
    }
    StartPacket(buffer, CTRL_PKT_PLUGIN, body);
    uint8_t* at = buffer.data() + MULTISYNC_HEADER_SIZE;
    memcpy(at, pluginName.data(), nameLength);
    // memcpy must not be given a null pointer even for zero bytes, so a plugin packet without data
    // skips it.
    if (length) {
        memcpy(at + nameLength + 1, data, length);
    }
    return size;
}

size_t BuildCommandPacket(MultiSyncBuffer& buffer, const std::string& hosts, const std::string& command,
                          const std::vector<std::string>& args) {
    // The count is sent in one byte; 256 would be written as 0.
    if (args.size() > 255) {
        return 0;
    }
    // Count byte, hosts and command, with a terminator for both texts. Empty hosts, "Stop" and one
    // argument "x" give 1 + 1 + 5 + 2 = 9 bytes.
    size_t body = 1 + hosts.size() + 1 + command.size() + 1;
    for (const std::string& arg : args) {
        body += arg.size() + 1;
    }
    size_t size = MULTISYNC_HEADER_SIZE + body;
    if (!Fits(size)) {
        return 0;
    }
    StartPacket(buffer, CTRL_PKT_NRPCOMMAND, body);
    uint8_t* at = buffer.data() + MULTISYNC_HEADER_SIZE;
    *at++ = (uint8_t)args.size();
    // Each text is followed by the zero byte the cleared buffer already holds.
    auto put = [&at](const std::string& text) {
        memcpy(at, text.data(), text.size());
        // The position is captured by reference, so the texts follow one another. An empty text
        // still takes one byte, which keeps the later ones in their places.
        at += text.size() + 1;
    };
    put(hosts);
    put(command);
    for (const std::string& arg : args) {
        put(arg);
    }
    return size;
}

MultiSyncCheck CheckMultiSyncPacket(const uint8_t* datagram, size_t size) {
    // The family's controllers share the port; their datagrams have a format
    // of their own, so even a short one is theirs.
    if (size >= 1 && (datagram[0] == 0x55 || datagram[0] == 0xCC)) {
        return MultiSyncCheck::FamilyController;
    }
    // Must precede the tests below, which read the first four bytes and then the length at offsets
    // 5 and 6.
    if (size < MULTISYNC_HEADER_SIZE) {
        return MultiSyncCheck::TooShort;
    }
    if (memcmp(datagram, "NRPD", 4) != 0) {
        return MultiSyncCheck::MissingMagic;
    }
    // An exact match is required, so trailing bytes are refused as well as missing ones: a length
    // field of 19 needs 26 bytes.
    if (size != MultiSyncBodyLength(datagram) + MULTISYNC_HEADER_SIZE) {
        return MultiSyncCheck::WrongLength;
    }
    return MultiSyncCheck::Accepted;
}

void LogRejectedPacket(MultiSyncCheck check, const uint8_t* datagram, size_t size) {
    switch (check) {
    case MultiSyncCheck::Accepted:
    case MultiSyncCheck::FamilyController:
        return;
    case MultiSyncCheck::TooShort:
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Received control packet too short\n");
        break;
    case MultiSyncCheck::MissingMagic:
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Invalid Received Control Packet, missing 'NRPD' header\n");
        break;
    case MultiSyncCheck::WrongLength:
        // The length field can be read and the subtraction cannot wrap, because this result is
        // given only to datagrams with a whole header.
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Expected %d data bytes, received %d\n",
                   (int)MultiSyncBodyLength(datagram), (int)(size - MULTISYNC_HEADER_SIZE));
        break;
    }
    DumpDatagram("Received data:", datagram, size);
}

void DumpDatagram(const char* title, const uint8_t* datagram, size_t size, bool sent) {
    // Twenty seconds apart: a dump is several lines, and the log must not
    // grow by more than a few kilobytes a minute whatever arrives.
    static LogRateLimit receivedDumps(std::chrono::seconds(20));
    static LogRateLimit sentDumps(std::chrono::seconds(20));
    // Asked before the rate limit, so calls made while the level is off do not use up an
    // admission.
    if (!WillLog(LOG_LEVEL_EXCESS, LOG_SYNC)) {
        return;
    }
    uint64_t heldBack = 0;
    if (!(sent ? sentDumps : receivedDumps).Admit(heldBack)) {
        return;
    }
    if (heldBack > 0) {
        LogExcess(LOG_SYNC, "%llu similar datagrams were not dumped\n", (unsigned long long)heldBack);
    }
    int shown = int(std::min<size_t>(size, DUMPED_DATAGRAM_BYTES));
    if (shown < int(size)) {
        LogExcess(LOG_SYNC, "%s %zu bytes, the first %d dumped\n", title, size, shown);
    }
    HexDump(title, datagram, shown, LOG_SYNC);
}

namespace {

// Offsets of the ping's fields from the start of the datagram.
constexpr size_t PING_VERSION = 7;
constexpr size_t PING_DISCOVER = 8;
constexpr size_t PING_TYPE = 9;
constexpr size_t PING_MAJOR = 10;
constexpr size_t PING_MINOR = 12;
constexpr size_t PING_MODE = 14;
constexpr size_t PING_ADDRESS = 15;
// Text widths are the distance to the next offset: 65 bytes for the hostname, 41 each for version
// text and model. Moving one offset also resizes the field before it.
constexpr size_t PING_HOSTNAME = 19;
constexpr size_t PING_VERSION_TEXT = 84;
constexpr size_t PING_MODEL = 125;
constexpr size_t PING_RANGES = 166;
// The field runs to the end of a version-3 ping; what is sent stops at 120
// characters, so its last 15 bytes stay zero.
constexpr size_t PING_RANGES_FIELD = MULTISYNC_PING_SIZE - PING_RANGES;
constexpr size_t PING_RANGES_SENT = 120;
// Every version has the fields up to the channel ranges.
constexpr size_t PING_FIXED_BODY = 169;
constexpr size_t PING_V2_MAX_BODY = 214;

void WriteBE16(uint8_t* bytes, uint16_t value) {
    bytes[0] = (uint8_t)(value >> 8);
    bytes[1] = (uint8_t)(value & 0xFF);
}

uint16_t ReadBE16(const uint8_t* bytes) {
    return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

// The field keeps its last byte for the zero the cleared buffer holds.
void PutText(uint8_t* field, size_t width, const std::string& text) {
    // Longer text is cut to width - 1, so a hostname keeps at most 64 characters.
    memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// Up to the zero byte, within the field and the datagram.
std::string GetText(const uint8_t* datagram, size_t size, size_t offset, size_t width) {
    // Also keeps size - offset below from wrapping around.
    if (offset >= size) {
        return "";
    }
    const char* start = reinterpret_cast<const char*>(datagram + offset);
    return std::string(start, strnlen(start, std::min(width, size - offset)));
}

} // namespace

size_t BuildPingPacket(MultiSyncBuffer& buffer, const PingFields& ping) {
    StartPacket(buffer, CTRL_PKT_PING, MULTISYNC_PING_SIZE - MULTISYNC_HEADER_SIZE);
    uint8_t* at = buffer.data();
    // The layout written here is version 3, whatever ping.pingVersion holds.
    at[PING_VERSION] = 3;
    at[PING_DISCOVER] = ping.discover ? 1 : 0;
    at[PING_TYPE] = ping.type;
    WriteBE16(at + PING_MAJOR, ping.majorVersion);
    WriteBE16(at + PING_MINOR, ping.minorVersion);
    at[PING_MODE] = ping.mode;
    memcpy(at + PING_ADDRESS, ping.address, 4);
    PutText(at + PING_HOSTNAME, PING_VERSION_TEXT - PING_HOSTNAME, ping.hostname);
    PutText(at + PING_VERSION_TEXT, PING_MODEL - PING_VERSION_TEXT, ping.version);
    PutText(at + PING_MODEL, PING_RANGES - PING_MODEL, ping.model);
    // The added byte makes up for the one PutText reserves, so 120 characters can be sent.
    PutText(at + PING_RANGES, PING_RANGES_SENT + 1, ping.channelRanges);
    return MULTISYNC_PING_SIZE;
}

PingCheck DecodePingPacket(const uint8_t* datagram, size_t size, PingFields& ping) {
    // At least 176 bytes, which covers the fixed-offset reads below. The size checks all come
    // before the first assignment, so a refused ping leaves the caller's fields unchanged.
    if (size < MULTISYNC_HEADER_SIZE + PING_FIXED_BODY) {
        return PingCheck::TooShort;
    }
    size_t body = size - MULTISYNC_HEADER_SIZE;
    uint8_t version = datagram[PING_VERSION];
    if (version == 1 && body != PING_FIXED_BODY) {
        return PingCheck::V1TooLong;
    }
    if (version == 2 && body > PING_V2_MAX_BODY) {
        return PingCheck::V2TooLong;
    }
    ping.pingVersion = version;
    ping.discover = datagram[PING_DISCOVER] != 0;
    ping.type = datagram[PING_TYPE];
    ping.majorVersion = ReadBE16(datagram + PING_MAJOR);
    ping.minorVersion = ReadBE16(datagram + PING_MINOR);
    ping.mode = datagram[PING_MODE];
    memcpy(ping.address, datagram + PING_ADDRESS, 4);
    ping.hostname = GetText(datagram, size, PING_HOSTNAME, PING_VERSION_TEXT - PING_HOSTNAME);
    ping.version = GetText(datagram, size, PING_VERSION_TEXT, PING_MODEL - PING_VERSION_TEXT);
    ping.model = GetText(datagram, size, PING_MODEL, PING_RANGES - PING_MODEL);
    // A body of just the fixed part reads as having no ranges, which covers every accepted version
    // 1 ping.
    ping.channelRanges = body > PING_FIXED_BODY ? GetText(datagram, size, PING_RANGES, PING_RANGES_FIELD) : "";
    return PingCheck::Accepted;
}
