// MultiSync datagrams byte by byte: every multi-byte field is written and read
// little-endian explicitly, so the wire format does not depend on the host.

#include "MultiSyncPacket.h"

#include <cstring>

#include "common.h"
#include "log.h"

static void WriteLE16(uint8_t* bytes, uint16_t value) {
    bytes[0] = (uint8_t)(value & 0xFF);
    bytes[1] = (uint8_t)(value >> 8);
}

static void WriteLE32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        bytes[i] = (uint8_t)(value >> (8 * i));
    }
}

uint16_t ReadLE16(const uint8_t* bytes) {
    return (uint16_t)(bytes[0] | (bytes[1] << 8));
}

uint32_t ReadLE32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
}

float ReadFloatLE(const uint8_t* bytes) {
    uint32_t bits = ReadLE32(bytes);
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint16_t MultiSyncBodyLength(const uint8_t* datagram) {
    return ReadLE16(datagram + offsetof(ControlPkt, extraDataLen));
}

void InitControlPacket(ControlPkt* header) {
    memcpy(header->magic, "NRPD", 4);
    header->pktType = 0;
    header->extraDataLen[0] = 0;
    header->extraDataLen[1] = 0;
}

// Clears the buffer and writes the header; the body starts at MULTISYNC_HEADER_SIZE.
static void StartPacket(MultiSyncBuffer& buffer, MultiSyncPacketType type, size_t bodyLength) {
    buffer.fill(0);
    ControlPkt* header = reinterpret_cast<ControlPkt*>(buffer.data());
    InitControlPacket(header);
    header->pktType = type;
    WriteLE16(header->extraDataLen, (uint16_t)bodyLength);
}

static bool Fits(size_t size) {
    return size <= MULTISYNC_MAX_DATAGRAM;
}

size_t BuildBlankPacket(MultiSyncBuffer& buffer) {
    StartPacket(buffer, CTRL_PKT_BLANK, 0);
    return MULTISYNC_HEADER_SIZE;
}

size_t BuildSyncPacket(MultiSyncBuffer& buffer, SyncAction action, SyncFileType fileType, uint32_t frame,
                       float seconds, const std::string& filename) {
    size_t body = MULTISYNC_SYNC_FIXED_BODY + filename.size() + 1;
    size_t size = MULTISYNC_HEADER_SIZE + body;
    if (!Fits(size)) {
        return 0;
    }
    StartPacket(buffer, CTRL_PKT_SYNC, body);
    uint8_t* at = buffer.data() + MULTISYNC_HEADER_SIZE;
    at[0] = action;
    at[1] = fileType;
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
    size_t nameLength = strnlen(pluginName.c_str(), pluginName.size());
    size_t body = nameLength + 1 + length;
    size_t size = MULTISYNC_HEADER_SIZE + body;
    if (!Fits(size)) {
        return 0;
    }
    StartPacket(buffer, CTRL_PKT_PLUGIN, body);
    uint8_t* at = buffer.data() + MULTISYNC_HEADER_SIZE;
    memcpy(at, pluginName.data(), nameLength);
    if (length) {
        memcpy(at + nameLength + 1, data, length);
    }
    return size;
}

size_t BuildCommandPacket(MultiSyncBuffer& buffer, const std::string& hosts, const std::string& command,
                          const std::vector<std::string>& args) {
    if (args.size() > 255) {
        return 0;
    }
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
    if (size < MULTISYNC_HEADER_SIZE) {
        return MultiSyncCheck::TooShort;
    }
    if (memcmp(datagram, "NRPD", 4) != 0) {
        return MultiSyncCheck::MissingMagic;
    }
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
        LogLimited(LOG_LEVEL_ERROR, LOG_SYNC, "Error: Expected %d data bytes, received %d\n",
                   (int)MultiSyncBodyLength(datagram), (int)(size - MULTISYNC_HEADER_SIZE));
        break;
    }
    if (WillLog(LOG_LEVEL_EXCESS, LOG_SYNC)) {
        HexDump("Received data:", datagram, (int)size, LOG_SYNC);
    }
}
