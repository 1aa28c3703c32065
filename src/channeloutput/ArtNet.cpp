// ArtDmx packets: headers built once per universe, then every frame only the
// sequence changes and the payloads point into the channel buffer.

#include "channeloutput/ArtNet.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <json/json.h>

#include "e131bridge.h"
#include "log.h"

namespace {

constexpr char IDENTIFIER[8] = "Art-Net";
// A port address has 15 bits.
constexpr int ARTNET_LAST_UNIVERSE = 32767;

std::array<uint8_t, ARTNET_HEADER_LENGTH> makeHeader(unsigned int opcode) {
    std::array<uint8_t, ARTNET_HEADER_LENGTH> header{};
    memcpy(header.data(), IDENTIFIER, sizeof(IDENTIFIER));
    header[8] = static_cast<uint8_t>(opcode); // opcode, little-endian
    header[9] = static_cast<uint8_t>(opcode >> 8);
    header[10] = 0; // protocol version 14, big-endian
    header[11] = 14;
    return header;
}

const std::array<uint8_t, ARTNET_HEADER_LENGTH> DMX_TEMPLATE = makeHeader(0x5000);
// ArtSync is the first 14 bytes of its template: the aux bytes stay zero.
std::array<uint8_t, ARTNET_HEADER_LENGTH> syncPacket = makeHeader(0x5200);
iovec syncIovec{ syncPacket.data(), ARTNET_SYNC_LENGTH };
sockaddr_in syncAddress{};

// The bridge's socket is bound to every address, so a broadcast names the
// output interface itself: a limited broadcast has no route out otherwise.
// Rewritten only in PrepData, while no worker sends; looked up again after
// the sockets were set up anew, since the interface may have been replaced.
alignas(cmsghdr) char broadcastControl[CMSG_SPACE(sizeof(in_pktinfo))];
// The interface the control names; unset until it is to be looked up.
std::optional<std::string> broadcastInterface;

void updateBroadcastControl() {
    std::string name = UDPOutput::INSTANCE ? UDPOutput::INSTANCE->outputInterface() : "";
    if (broadcastInterface == name)
        return;
    broadcastInterface = name;
    memset(broadcastControl, 0, sizeof(broadcastControl));
    cmsghdr* header = reinterpret_cast<cmsghdr*>(broadcastControl);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = name.empty() ? 0 : int(if_nametoindex(name.c_str()));
    memcpy(CMSG_DATA(header), &info, sizeof(info));
}

mmsghdr broadcastMessage(mmsghdr message) {
    message.msg_hdr.msg_control = broadcastControl;
    message.msg_hdr.msg_controllen = sizeof(broadcastControl);
    return message;
}

// Art-Net leaves from the bridge's port 6454 socket, which the bridge owns
// and closes. When another program holds that port, the output sends from a
// socket of its own instead (owned by the message set like the others).
void ensureArtNetSocket(UDPOutputMessages& msgs) {
    if (msgs.GetSocket(UDP_KEY_ARTNET) >= 0)
        return;
    broadcastInterface.reset();
    int shared = CreateArtNetSocket();
    if (shared >= 0) {
        msgs.ForceSocket(UDP_KEY_ARTNET, shared);
        return;
    }
    SendSocketInfo& info = msgs.sockets[UDP_KEY_ARTNET];
    if (info.disabled || !UDPOutput::INSTANCE)
        return;
    int socket = UDPOutput::INSTANCE->createSocket(0, true);
    if (socket < 0)
        return;
    info.sockets = { socket };
    info.currentSocket = 0;
    info.ownsSockets = true;
}

} // namespace

ArtNetOutputData::ArtNetOutputData(const Json::Value& config) : UDPOutputData(config) {
    universe = ConfigInt(config, "id", 0);
    universeCount = ConfigUniverseCount(config);

    syncAddress = MakeAddress(INADDR_BROADCAST, ARTNET_PORT);
    socketAddress = syncAddress;
    if (type == 3)
        socketAddress.sin_addr.s_addr = ResolveAddress();
    else
        ipAddress.clear();

    // Checked before any table is sized from these numbers.
    if (!CheckChannelRange(int64_t(universeCount) * channelCount))
        return;
    if (channelCount < 1 || channelCount > ARTNET_MAX_CHANNELS) {
        if (active)
            Disable("Art-Net universe " + std::to_string(universe) + ": " + std::to_string(channelCount) +
                    " channels per universe, 1 to 512 are allowed - disabling output");
        return;
    }
    if (universe < 0 || int64_t(universe) + universeCount - 1 > ARTNET_LAST_UNIVERSE) {
        if (active)
            Disable("Art-Net universes " + std::to_string(universe) + " to " +
                    std::to_string(int64_t(universe) + universeCount - 1) +
                    " lie outside 0 to 32767 - disabling output");
        return;
    }

    headers.assign(universeCount, DMX_TEMPLATE);
    iovecs.resize(2 * static_cast<size_t>(universeCount));
    for (int i = 0; i < universeCount; ++i) {
        unsigned int number = static_cast<unsigned int>(universe + i);
        uint8_t* header = headers[i].data();
        header[ARTNET_UNIVERSE_INDEX] = static_cast<uint8_t>(number & 0xFF);
        header[ARTNET_UNIVERSE_INDEX + 1] = static_cast<uint8_t>((number >> 8) & 0xFF);
        header[ARTNET_LENGTH_INDEX] = static_cast<uint8_t>(channelCount >> 8);
        header[ARTNET_LENGTH_INDEX + 1] = static_cast<uint8_t>(channelCount);
        iovecs[2 * i] = { header, ARTNET_HEADER_LENGTH };
        iovecs[2 * i + 1] = { nullptr, static_cast<size_t>(channelCount) };
    }
}

ArtNetOutputData::~ArtNetOutputData() {
}

bool ArtNetOutputData::IsPingable() {
    return type == 3;
}

void ArtNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || headers.empty())
        return;
    ensureArtNetSocket(msgs);
    updateBroadcastControl();
    std::vector<mmsghdr>& list = msgs.GetMessages(UDP_KEY_ARTNET);
    int offset = startChannel - 1;
    KeepCounter(BeginFrame(), sequenceNumber, sequenceBefore);
    bool skipped = false;
    bool appended = false;
    for (int i = 0; i < universeCount; ++i) {
        int index = i * channelCount;
        if (!NeedToOutputFrame(channelData, offset, index, channelCount)) {
            skipped = true;
            continue;
        }
        mmsghdr message = MakeMessage(&socketAddress, &iovecs[2 * i], 2, ARTNET_HEADER_LENGTH + channelCount);
        if (type == 2)
            message = broadcastMessage(message);
        headers[i][ARTNET_SEQUENCE_INDEX] = sequenceNumber;
        iovecs[2 * i + 1].iov_base = channelData + offset + index;
        list.push_back(message);
        appended = true;
    }
    // One sequence per frame for all universes, also for frames sent in part.
    sequenceNumber = sequenceNumber >= 255 ? 1 : sequenceNumber + 1;
    FinishFrame(channelData + offset, universeCount * channelCount, skipped, appended);
}

void ArtNetOutputData::PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || headers.empty())
        return;
    std::vector<mmsghdr>& list = msgs.GetMessages(UDP_KEY_ARTNET);
    bool queued = std::any_of(list.begin(), list.end(),
                              [](const mmsghdr& message) { return message.msg_hdr.msg_iov == &syncIovec; });
    if (queued)
        return;
    list.push_back(broadcastMessage(MakeMessage(&syncAddress, &syncIovec, 1, ARTNET_SYNC_LENGTH)));
}

void ArtNetOutputData::GetRequiredChannelRange(int& first, int& last) {
    GetUniversesChannelRange(universeCount, first, last);
}

void ArtNetOutputData::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "ArtNet Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(), active ? 1 : 0,
             universe, universeCount, startChannel, channelCount, type, ipAddress.c_str());
}

std::string ArtNetOutputData::GetOutputTypeString() const {
    return "ArtNet";
}
