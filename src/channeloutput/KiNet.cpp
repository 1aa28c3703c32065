// KiNet packets: headers built once per port, then every frame only the
// version 2 sequence changes and the payloads point into the channel buffer.

#include "channeloutput/KiNet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include <json/json.h>

#include "log.h"

namespace {

// Builds one packet per power supply port from a prepared header and a slice of the channel
// buffer. The constructor lays out the headers and a pair of iovecs per port; PrepareData then
// points the second of each pair at the frame's data and appends the messages to the list for the
// destination address. Messages refer to this object's memory and to the channel buffer, so both
// must stay in place until they are sent.
constexpr std::array<uint8_t, 4> MAGIC{ 0x04, 0x01, 0xDC, 0x4A };

void putLE16(uint8_t* at, unsigned int value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t getLE32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void putLE32(uint8_t* at, uint32_t value) {
    putLE16(at, value & 0xFFFF);
    putLE16(at + 2, value >> 16);
}

// The array has room for the longer version 2 header in both cases; for version 1 only the first
// 21 bytes are sent.
std::array<uint8_t, KINET_V2_HEADER_LENGTH> makeTemplate(bool version2) {
    std::array<uint8_t, KINET_V2_HEADER_LENGTH> header{};
    uint8_t* h = header.data();
    std::copy(MAGIC.begin(), MAGIC.end(), h);
    putLE16(h + 4, 1); // protocol version, the same for both packet kinds
    if (version2) {
        putLE16(h + 6, 0x0108); // PORTOUT
        putLE32(h + 12, 0xFFFFFFFF);
        // The supply expects a full universe's size here whatever follows.
        putLE16(h + 20, KINET_MAX_CHANNELS);
    } else {
        putLE16(h + 6, 0x0101); // DMXOUT
        putLE32(h + 16, 0xFFFFFFFF);
    }
    return header;
}

} // namespace

KiNetOutputData::KiNetOutputData(const Json::Value& config) : UDPOutputData(config) {
    socketAddress = MakeAddress(ResolveAddress(), KINET_PORT);

    universe = ConfigInt(config, "id", 0);
    universeCount = std::min(ConfigUniverseCount(config), KINET_MAX_PORTS);
    channelCount = std::min(channelCount, KINET_MAX_CHANNELS);

    // Checked before any table is sized from these numbers.
    if (!CheckChannelRange(int64_t(universeCount) * channelCount))
        return;
    const auto headerTemplate = makeTemplate(isVersion2());
    int portIndex = isVersion2() ? KINET_V2_PORT_INDEX : KINET_V1_PORT_INDEX;
    // Sized once, before the iovecs take pointers into it; resizing it later would leave them
    // dangling.
    headers.assign(universeCount, headerTemplate);
    sequenceBefore.assign(universeCount, 0);
    iovecs.resize(2 * static_cast<size_t>(universeCount));
    for (int i = 0; i < universeCount; ++i) {
        // The port number is a single byte and wraps: first port 250 with i = 10 gives 260, sent
        // as 4.
        headers[i][portIndex] = static_cast<uint8_t>((universe + i) & 0xFF);
        iovecs[2 * i] = { headers[i].data(), static_cast<size_t>(headerLength()) };
        // The length is fixed here, but the data address is known only once PrepareData has a
        // frame.
        iovecs[2 * i + 1] = { nullptr, static_cast<size_t>(channelCount) };
    }
}

KiNetOutputData::~KiNetOutputData() {
}

bool KiNetOutputData::IsPingable() {
    return true;
}

void KiNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    // The headers stay empty if the constructor rejected the channel range.
    if (!valid || !active || headers.empty())
        return;
    std::vector<mmsghdr>& list = msgs.GetMessages(socketAddress.sin_addr.s_addr);
    int offset = startChannel - 1;
    bool replacing = BeginFrame();
    bool skipped = false;
    bool appended = false;
    for (int i = 0; i < universeCount; ++i) {
        // Ports take consecutive slices: with 512 channels each, the third port (i = 2) starts at
        // 1024.
        int index = i * channelCount;
        uint8_t* sequenceAt = headers[i].data() + KINET_V2_SEQUENCE_INDEX;
        if (isVersion2()) {
            uint32_t sequence = getLE32(sequenceAt);
            // Done before the test below, so a skipped port's counter is handled too.
            KeepCounter(replacing, sequence, sequenceBefore[i]);
            putLE32(sequenceAt, sequence);
        }
        if (!NeedToOutputFrame(channelData, offset, index, channelCount)) {
            skipped = true;
            continue;
        }
        mmsghdr message = MakeMessage(&socketAddress, &iovecs[2 * i], 2, headerLength() + channelCount);
        if (isVersion2())
            putLE32(sequenceAt, getLE32(sequenceAt) + 1);
        iovecs[2 * i + 1].iov_base = channelData + offset + index;
        list.push_back(message);
        appended = true;
    }
    FinishFrame(channelData + offset, universeCount * channelCount, skipped, appended);
}

void KiNetOutputData::GetRequiredChannelRange(int& first, int& last) {
    GetUniversesChannelRange(universeCount, first, last);
}

void KiNetOutputData::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "KiNet: %s   %d:%d:%d:%d  %s\n", description.c_str(), active ? 1 : 0, startChannel,
             channelCount, type, ipAddress.c_str());
}

std::string KiNetOutputData::GetOutputTypeString() const {
    return "KiNet";
}
