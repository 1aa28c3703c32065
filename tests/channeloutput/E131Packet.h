#pragma once
// An E1.31 data packet read back field by field, independently of the code
// that writes them, with every fixed field and length checked.

#include <cstdint>
#include <string>
#include <vector>

struct E131Packet {
    // Empty when the packet is well-formed; otherwise what is wrong with it.
    std::string error;
    std::string cid;        // the 16 bytes, zero bytes included
    std::string sourceName; // up to the first zero byte
    int priority = -1;
    int syncAddress = -1;
    int sequence = -1;
    int options = -1;
    int universe = -1;
    int startCode = -1;
    std::vector<uint8_t> values; // the channels after the start code
};

inline E131Packet decodeE131(const std::vector<uint8_t>& packet) {
    E131Packet decoded;
    auto u16 = [&](size_t at) { return (packet[at] << 8) | packet[at + 1]; };
    auto u32 = [&](size_t at) { return (uint32_t(u16(at)) << 16) | u16(at + 2); };
    auto fail = [&](const std::string& why) {
        decoded.error = why;
        return decoded;
    };
    if (packet.size() < 126)
        return fail("shorter than the 126-byte header: " + std::to_string(packet.size()));
    size_t length = packet.size();
    if (u16(0) != 0x0010 || u16(2) != 0)
        return fail("bad preamble or post-amble size");
    if (std::string(packet.begin() + 4, packet.begin() + 16) != std::string("ASC-E1.17\0\0\0", 12))
        return fail("bad packet identifier");
    // Each layer: flags 0x7, then the length from this field to the end.
    const struct {
        size_t at;
        const char* name;
    } layers[] = { { 16, "root" }, { 38, "framing" }, { 115, "DMP" } };
    for (const auto& layer : layers) {
        if ((u16(layer.at) >> 12) != 0x7)
            return fail(std::string(layer.name) + " layer flags are not 0x7");
        if (size_t(u16(layer.at) & 0x0FFF) != length - layer.at)
            return fail(std::string(layer.name) + " layer length " + std::to_string(u16(layer.at) & 0x0FFF) +
                        " does not match the packet");
    }
    if (u32(18) != 4)
        return fail("root vector is not E1.31 data");
    if (u32(40) != 2)
        return fail("framing vector is not DMX data");
    if (packet[117] != 0x02 || packet[118] != 0xA1 || u16(119) != 0 || u16(121) != 1)
        return fail("bad DMP vector, address type, first address or increment");
    if (size_t(u16(123)) != length - 125)
        return fail("property value count does not match the packet");
    decoded.cid.assign(packet.begin() + 22, packet.begin() + 38);
    std::string name(packet.begin() + 44, packet.begin() + 108);
    decoded.sourceName = name.substr(0, name.find('\0'));
    decoded.priority = packet[108];
    decoded.syncAddress = u16(109);
    decoded.sequence = packet[111];
    decoded.options = packet[112];
    decoded.universe = u16(113);
    decoded.startCode = packet[125];
    decoded.values.assign(packet.begin() + 126, packet.end());
    return decoded;
}

inline const std::string E131_CID("TARVEL NRP\0\0\0\0\0\0", 16);
inline const std::string E131_SOURCE_NAME = "TARVEL PLAYER NETWORK LIGHT SHOW DAEMON AND SHOW SEQUENCER";
