// The plug-in library nrp-co-GenericUDP: datagrams laid out by a user's
// template, built once at start; every frame only the channel-data parts are
// pointed at the channel buffer.

#include "channeloutput/GenericUDPOutput.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"

namespace {

// What one datagram can carry: the IPv4 payload limit, and the parts one
// send takes (the kernel's UIO_MAXIOV).
constexpr size_t MAX_DATAGRAM_LENGTH = 65507;
constexpr size_t MAX_DATAGRAM_PARTS = 1024;

// The hexadecimal number that `digits` begins with, modulo 256. Reduced digit
// by digit, so no length of token overflows. `valid` is false when there are
// no digits or anything else follows them.
uint8_t hexByte(const std::string& digits, bool& valid) {
    unsigned int value = 0;
    valid = !digits.empty();
    // "1FF" runs through 1, 31 and 511, which the mask cuts to 255. On a bad character the value
    // so far is kept: "1G" returns 1 with valid false.
    for (char c : digits) {
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            valid = false;
            break;
        }
        // Only a to f in either case get to the second branch: 'C' becomes 2 + 10 = 12.
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        value = (value * 16 + static_cast<unsigned int>(digit)) & 0xFF;
    }
    return static_cast<uint8_t>(value);
}

} // namespace

// ---- GenericUDPOutputData -----------------------------------------------------

GenericUDPOutputData::GenericUDPOutputData(const Json::Value& config) : UDPOutputData(config) {
    tokens = ConfigText(config, "tokens");
    port = ConfigInt(config, "port", 0);

    std::string name = "GenericUDP output '" + description + "' to '" + ipAddress + "'";
    in_addr_t address = 0;
    if (ipAddress.empty()) {
        // A misspelled key leaves nothing to look up.
        Disable("GenericUDP output '" + description + "' has no \"address\" - disabling output");
    } else {
        bool resolved = false;
        // An address that fails to resolve disables the output, but construction goes on, so the
        // remaining fields are still filled in.
        address = toInetAddr(ipAddress, resolved);
        if (!resolved)
            Disable("Could not resolve host name " + ipAddress + " - disabling output");
    }
    socketAddress = MakeAddress(address, static_cast<uint16_t>(port));
    // Judged by the last octet alone: an address ending in 255 counts as broadcast, whatever the
    // netmask. The value is in network byte order, hence ntohl.
    broadcast = (ntohl(address) & 0xFF) == 0xFF;
    // A port past 65535 would wrap to some other device's port.
    if ((port < 1 || port > 65535) && active)
        Disable(name + ": port '" + ConfigText(config, "port") + "' is not a UDP port (1 to 65535) - disabling output");
    // Checked before the template's counts are taken from channelCount.
    if (!CheckChannelRange(channelCount))
        return;
    parseTemplate();
    // Every "{data}" adds the full channel count again: 40000 channels named twice make 80000
    // bytes, over the limit. The active test avoids a second message for an output that is already
    // disabled.
    if ((datagramLength > MAX_DATAGRAM_LENGTH || iovecs.size() > MAX_DATAGRAM_PARTS) && active) {
        Disable(name + ": a datagram of " + std::to_string(datagramLength) + " bytes in " +
                std::to_string(iovecs.size()) + " parts does not fit in one UDP datagram (at most " +
                std::to_string(MAX_DATAGRAM_LENGTH) + " bytes in " + std::to_string(MAX_DATAGRAM_PARTS) +
                " parts) - disabling output");
    }
}

// Neighbouring fixed tokens gather in one run, and "{data}" closes the run and adds an empty
// segment as a placeholder. With 3 channels, "0xAA 0x55 {data} #0D" gives the segments AA 55,
// empty, and 0D, dataIndexes holding 1, and a length of 2 + 3 + 1 = 6.
void GenericUDPOutputData::parseTemplate() {
    const int channels = channelCount;
    // Whole pixels of three channels; a remainder is dropped, so 512 channels count as 170.
    const int pixels = channels / 3;
    std::vector<uint8_t> run;
    auto endRun = [&] {
        if (!run.empty())
            segments.push_back(std::move(run));
        // A moved-from vector has an unspecified content, so it is cleared before the next run
        // starts. Empty runs are not stored, which keeps two adjacent "{data}" tokens from having
        // an empty part between them.
        run.clear();
    };
    // Low byte first: 300 becomes 2C 01, where bigEndian gives 01 2C. Both keep only the low 16
    // bits.
    auto littleEndian = [&](int value) {
        run.push_back(static_cast<uint8_t>(value & 0xFF));
        run.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    };
    auto bigEndian = [&](int value) {
        run.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
        run.push_back(static_cast<uint8_t>(value & 0xFF));
    };
    auto text = [&](const std::string& token) { run.insert(run.end(), token.begin(), token.end()); };
    // The prefix is the number of characters to skip, 2 for "0x" and 1 for "#". A malformed token
    // still adds one byte, so the bytes after it keep their positions.
    auto hex = [&](const std::string& token, size_t prefix) {
        bool valid = false;
        run.push_back(hexByte(token.substr(prefix), valid));
        if (!valid)
            LogWarn(LOG_CHANNELOUT, "GenericUDP template token -%s- is not a hexadecimal number: sent as %d\n",
                    token.c_str(), run.back());
    };

    // Cut at every single space: a run of spaces leaves empty pieces, which add nothing.
    for (const std::string& token : split(tokens, ' ')) {
        if (token == "{data}") {
            endRun();
            // Taken before the placeholder is added, so the current size is the index it will get.
            dataIndexes.push_back(static_cast<int>(segments.size()));
            segments.emplace_back();
        } else if (token == "{P}" || token == "{p}" || token == "{P1}" || token == "{p1}") {
            // One-byte counts ignore the letter's case and wrap at 256: 300 pixels are sent as 44.
            // In the two-byte tokens the case selects the byte order.
            run.push_back(static_cast<uint8_t>(pixels & 0xFF));
        } else if (token == "{P2}") {
            littleEndian(pixels);
        } else if (token == "{p2}") {
            bigEndian(pixels);
        } else if (token == "{S}" || token == "{s}" || token == "{S1}" || token == "{s1}") {
            run.push_back(static_cast<uint8_t>(channels & 0xFF));
        } else if (token == "{S2}") {
            littleEndian(channels);
        } else if (token == "{s2}") {
            bigEndian(channels);
        } else if (token.size() >= 3 && token[0] == '{') {
            printf("Unknown token -%s-\n", token.c_str());
            LogWarn(LOG_CHANNELOUT, "Unknown GenericUDP template token -%s-: sent as its text\n", token.c_str());
            text(token);
        } else if (token.size() >= 3 && startsWith(token, "0x")) {
            hex(token, 2);
        } else if (token.size() >= 3 && token[0] == '#') {
            hex(token, 1);
        } else if (token.size() <= 2) {
            // Short tokens are literal, so "#A" and "0x" go out as their two characters, not as
            // hexadecimal.
            text(token);
        }
    }
    endRun();

    // Built only now because the parts point into the segments' storage. Changing a segment's
    // bytes later could reallocate them and leave its part pointing at freed memory.
    iovecs.reserve(segments.size());
    for (std::vector<uint8_t>& segment : segments)
        iovecs.push_back({ segment.data(), segment.size() });
    // Only the length is known at this stage; PrepareData fills in the address for each frame.
    for (int index : dataIndexes)
        iovecs[index].iov_len = static_cast<size_t>(channels);
    for (const iovec& part : iovecs)
        datagramLength += part.iov_len;
}

bool GenericUDPOutputData::IsPingable() {
    return !broadcast;
}

void GenericUDPOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active) {
        skippedFrames++;
        return;
    }
    BeginFrame();
    // The buffer holds all channels and startChannel counts from 1, so channel 1 is at offset 0.
    unsigned char* first = channelData + startChannel - 1;
    // A frame that need not go out adds no message, but it still ends in FinishFrame, as every
    // frame begun here does.
    if (!NeedToOutputFrame(channelData, startChannel - 1, 0, channelCount)) {
        FinishFrame(first, channelCount, true, false);
        return;
    }
    // No channel bytes are copied here: each "{data}" part points at the same place in the frame
    // buffer.
    for (int index : dataIndexes)
        iovecs[index].iov_base = first;
    // Broadcast destinations share one key; others are grouped by address, so two outputs to one
    // host on different ports share a message list.
    uint32_t key = broadcast ? UDP_KEY_BROADCAST : socketAddress.sin_addr.s_addr;
    msgs.GetMessages(key).push_back(MakeMessage(&socketAddress, iovecs.data(), iovecs.size(), datagramLength));
    FinishFrame(first, channelCount, false, true);
}

void GenericUDPOutputData::DumpConfig() {
}

std::string GenericUDPOutputData::GetOutputTypeString() const {
    return "GenericUDP";
}

// ---- GenericUDPOutput ---------------------------------------------------------

GenericUDPOutput::GenericUDPOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "GenericUDPOutput::GenericUDPOutput(%u, %u)\n", startChannel, channelCount);
}

GenericUDPOutput::~GenericUDPOutput() {
    LogDebug(LOG_CHANNELOUT, "GenericUDPOutput::~GenericUDPOutput()\n");
}

int GenericUDPOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "GenericUDPOutput::Init()\n");
    // The check is needed because jsoncpp's removeMember rejects values that are neither objects
    // nor null.
    if (config.isObject())
        config.removeMember("type");
    // The new destination is handed over and no pointer to it is kept here. Without a UDP output
    // only an error is logged, and the base class is still initialised.
    if (UDPOutput::INSTANCE)
        UDPOutput::INSTANCE->addOutput(new GenericUDPOutputData(config));
    else
        LogErr(LOG_CHANNELOUT, "GenericUDPOutput Requires the UDP outputs to be enabled\n");
    return ChannelOutput::Init(config);
}

int GenericUDPOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "GenericUDPOutput::Close()\n");
    return ChannelOutput::Close();
}

int GenericUDPOutput::SendData(unsigned char* channelData) {
    // Reports the full count without reading the buffer; the bytes leave through PrepareData on
    // the object registered in Init.
    return m_channelCount;
}

void GenericUDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelCount - 1);
}

// ---- the plug-in --------------------------------------------------------------

class GenericUDPPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    GenericUDPPlugin() : NRPPlugins::Plugin("GenericUDP") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new GenericUDPOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new GenericUDPPlugin();
}
