// DDP data packets: headers built once, then every frame only the sequence
// number changes and the payloads point into the channel buffer.

#include "channeloutput/DDP.h"

#include <arpa/inet.h>

#include <json/json.h>

#include "log.h"

namespace {

constexpr uint8_t DATA_TYPE_UNDEFINED = 0x01;
constexpr uint8_t DESTINATION_DISPLAY = 0x01;

} // namespace

DDPOutputData::DDPOutputData(const Json::Value& config) : UDPOutputData(config) {
    socketAddress = MakeAddress(ResolveAddress(), DDP_PORT);

    // Checked before any table is sized from these numbers.
    if (!CheckChannelRange(channelCount))
        return;
    // Rounds up so that a partial packet counts: 3000 channels give 4439 / 1440 = 3 packets,
    // carrying 1440, 1440 and 120.
    packetCount = (channelCount + DDP_MAX_DATA_LENGTH - 1) / DDP_MAX_DATA_LENGTH;
    // Both tables get their full size before the loop, because iovecs keeps pointers into headers
    // and a later resize could leave them dangling.
    headers.resize(packetCount);
    iovecs.resize(2 * static_cast<size_t>(packetCount));
    // With start channel 1001, type 4 numbers its packets 1000, 2440, 3880; type 5 numbers them 0,
    // 1440, 2880.
    uint32_t firstOffset = type == 4 ? static_cast<uint32_t>(startChannel - 1) : 0;
    for (int i = 0; i < packetCount; ++i) {
        bool last = i == packetCount - 1;
        int length = DDP_MAX_DATA_LENGTH;
        // A remainder of 0 means the last packet is full: 2880 channels make two packets of 1440,
        // so the length must not become 0.
        if (last && channelCount % DDP_MAX_DATA_LENGTH)
            length = channelCount % DDP_MAX_DATA_LENGTH;
        uint8_t* header = headers[i].data();
        header[DDP_FLAGS_INDEX] = last ? DDP_FLAGS_VERSION_1 | DDP_FLAGS_PUSH : DDP_FLAGS_VERSION_1;
        header[2] = DATA_TYPE_UNDEFINED;
        header[3] = DESTINATION_DISPLAY;
        put32(header + DDP_OFFSET_INDEX, firstOffset + static_cast<uint32_t>(i) * DDP_MAX_DATA_LENGTH);
        put16(header + DDP_LENGTH_INDEX, static_cast<unsigned int>(length));
        iovecs[2 * i] = { header, DDP_HEADER_LENGTH };
        // PrepareData fills in the address for each frame and reads the packet's length back from
        // here.
        iovecs[2 * i + 1] = { nullptr, static_cast<size_t>(length) };
    }
}

DDPOutputData::~DDPOutputData() {
}

bool DDPOutputData::IsPingable() {
    return true;
}

void DDPOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || packetCount == 0)
        return;
    std::vector<mmsghdr>& list = msgs.GetMessages(socketAddress.sin_addr.s_addr);
    int offset = startChannel - 1;
    // Has to come before the loop, which advances sequenceNumber, as sequenceBefore stands for the
    // value before this frame.
    KeepCounter(BeginFrame(), sequenceNumber, sequenceBefore);
    bool skipped = false;
    bool appended = false;
    for (int i = 0; i < packetCount; ++i) {
        int index = i * DDP_MAX_DATA_LENGTH;
        int length = static_cast<int>(iovecs[2 * i + 1].iov_len);
        bool last = i == packetCount - 1;
        // The last packet carries the push flag: once any part of the frame
        // went out, the controller needs it to show the frame.
        if (!NeedToOutputFrame(channelData, offset, index, length) && !(last && appended)) {
            skipped = true;
            continue;
        }
        mmsghdr message = MakeMessage(&socketAddress, &iovecs[2 * i], 2, DDP_HEADER_LENGTH + length);
        headers[i][DDP_SEQUENCE_INDEX] = sequenceNumber & 0x0F;
        // Steps from 15 back to 1, and moves just for packets that are appended, so skipped ones
        // leave no gap.
        sequenceNumber = sequenceNumber >= 15 ? 1 : sequenceNumber + 1;
        // The payload is not copied: the channel buffer must stay valid until the message has been
        // sent.
        iovecs[2 * i + 1].iov_base = channelData + offset + index;
        list.push_back(message);
        appended = true;
    }
    FinishFrame(channelData + offset, channelCount, skipped, appended);
}

void DDPOutputData::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "DDP: %s   %d:%d:%d:%d  %s\n", description.c_str(), active ? 1 : 0, startChannel,
             channelCount, type, ipAddress.c_str());
}

std::string DDPOutputData::GetOutputTypeString() const {
    return "DDP";
}
