// E1.31 data packets: headers built once per universe, then every frame only
// the sequence number changes and the payload points into the channel buffer.

#include "channeloutput/E131.h"

#include <arpa/inet.h>

#include <json/json.h>

#include "log.h"

namespace {

void putText(uint8_t* at, const char* text) {
    for (; *text; ++text)
        *at++ = static_cast<uint8_t>(*text);
}

constexpr unsigned int FLAGS = 0x7000;
constexpr int ROOT_LENGTH_INDEX = 16;
constexpr int FRAMING_LENGTH_INDEX = 38;
constexpr int DMP_LENGTH_INDEX = 115;
constexpr int PROPERTY_COUNT_INDEX = 123;
// Each PDU's length counts from its own flags-and-length field to the packet's end.
constexpr int ROOT_LENGTH_BASE = E131_HEADER_LENGTH - ROOT_LENGTH_INDEX;
constexpr int FRAMING_LENGTH_BASE = E131_HEADER_LENGTH - FRAMING_LENGTH_INDEX;
constexpr int DMP_LENGTH_BASE = E131_HEADER_LENGTH - DMP_LENGTH_INDEX;

void setLengths(uint8_t* header, int channels) {
    put16(header + ROOT_LENGTH_INDEX, FLAGS + ROOT_LENGTH_BASE + channels);
    put16(header + FRAMING_LENGTH_INDEX, FLAGS + FRAMING_LENGTH_BASE + channels);
    put16(header + DMP_LENGTH_INDEX, FLAGS + DMP_LENGTH_BASE + channels);
    // The start code counts as a property value.
    put16(header + PROPERTY_COUNT_INDEX, channels + 1);
}

// The header of a full universe 1 at priority 100, sequence 0.
std::array<uint8_t, E131_HEADER_LENGTH> makeTemplate() {
    std::array<uint8_t, E131_HEADER_LENGTH> header{};
    uint8_t* h = header.data();
    put16(h + 0, 0x0010); // preamble size; post-amble size 0
    putText(h + 4, "ASC-E1.17");
    put32(h + 18, 0x00000004); // root vector: E1.31 data
    putText(h + 22, "TARVEL NRP");
    put32(h + 40, 0x00000002); // framing vector: DMX data
    putText(h + 44, "TARVEL PLAYER NETWORK LIGHT SHOW DAEMON AND SHOW SEQUENCER");
    h[E131_PRIORITY_INDEX] = 100;
    put16(h + E131_UNIVERSE_INDEX, 1);
    h[117] = 0x02; // DMP vector: set property
    h[118] = 0xA1; // address and data type
    put16(h + 121, 0x0001); // address increment; first property address 0
    setLengths(h, E131_MAX_CHANNELS);
    return header;
}

const std::array<uint8_t, E131_HEADER_LENGTH> HEADER_TEMPLATE = makeTemplate();

} // namespace

E131OutputData::E131OutputData(const Json::Value& config) : UDPOutputData(config) {
    universe = ConfigInt(config, "id", 0);
    priority = ConfigInt(config, "priority", 0);
    universeCount = ConfigUniverseCount(config);

    in_addr_t unicast = 0;
    if (type == 1)
        unicast = ResolveAddress();
    else
        ipAddress.clear();

    // Checked before any table is sized from these numbers.
    if (!CheckChannelRange(int64_t(universeCount) * channelCount))
        return;
    if (channelCount < 1 || channelCount > E131_MAX_CHANNELS) {
        if (active)
            Disable("E1.31 universe " + std::to_string(universe) + ": " + std::to_string(channelCount) +
                    " channels per universe, 1 to 512 are allowed - disabling output");
        return;
    }
    if (universe < E131_FIRST_UNIVERSE || int64_t(universe) + universeCount - 1 > E131_LAST_UNIVERSE) {
        if (active)
            Disable("E1.31 universes " + std::to_string(universe) + " to " +
                    std::to_string(int64_t(universe) + universeCount - 1) +
                    " lie outside 1 to 63999 - disabling output");
        return;
    }

    headers.assign(universeCount, HEADER_TEMPLATE);
    sequenceBefore.assign(universeCount, 0);
    addresses.resize(universeCount);
    iovecs.resize(2 * static_cast<size_t>(universeCount));
    for (int i = 0; i < universeCount; ++i) {
        unsigned int number = static_cast<unsigned int>(universe + i);
        // The standard group of a universe: 239.255.<high byte>.<low byte>.
        addresses[i] = MakeAddress(type == 1 ? unicast : htonl(0xEFFF0000u | number), E131_PORT);

        uint8_t* header = headers[i].data();
        header[E131_PRIORITY_INDEX] = static_cast<uint8_t>(priority);
        put16(header + E131_UNIVERSE_INDEX, number);
        setLengths(header, channelCount);
        iovecs[2 * i] = { header, E131_HEADER_LENGTH };
        iovecs[2 * i + 1] = { nullptr, static_cast<size_t>(channelCount) };
    }
}

E131OutputData::~E131OutputData() {
}

bool E131OutputData::IsPingable() {
    return type == 1;
}

void E131OutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || headers.empty())
        return;
    uint32_t key = type == 1 ? addresses[0].sin_addr.s_addr : UDP_KEY_E131_MULTICAST;
    std::vector<mmsghdr>& list = msgs.GetMessages(key);
    int offset = startChannel - 1;
    bool replacing = BeginFrame();
    bool skipped = false;
    bool appended = false;
    for (int i = 0; i < universeCount; ++i) {
        int index = i * channelCount;
        // The counter advances only for packets that go out, so receivers see no gaps.
        uint8_t& sequence = headers[i][E131_SEQUENCE_INDEX];
        KeepCounter(replacing, sequence, sequenceBefore[i]);
        if (!NeedToOutputFrame(channelData, offset, index, channelCount)) {
            skipped = true;
            continue;
        }
        mmsghdr message = MakeMessage(&addresses[i], &iovecs[2 * i], 2, E131_HEADER_LENGTH + channelCount);
        sequence++;
        iovecs[2 * i + 1].iov_base = channelData + offset + index;
        list.push_back(message);
        appended = true;
    }
    skippedFrames = skipped ? skippedFrames + 1 : 0;
    if (appended)
        SaveFrame(channelData + offset, universeCount * channelCount);
}

void E131OutputData::GetRequiredChannelRange(int& first, int& last) {
    GetUniversesChannelRange(universeCount, first, last);
}

void E131OutputData::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "E1.31 Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(), active ? 1 : 0,
             universe, startChannel, channelCount, type, universeCount, ipAddress.c_str());
}

std::string E131OutputData::GetOutputTypeString() const {
    return "e1.31";
}
