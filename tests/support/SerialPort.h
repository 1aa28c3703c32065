#pragma once
// A pseudo-terminal standing in for a serial adapter: outputs open its slave
// as "/dev/pts/N" (device name "pts/N"), the test reads what they send from
// the master side and can answer like a controller board would. Decoders of
// the controllers' frames check that what arrived is made of whole frames.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Plugin.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"
#include "common.h"
#include "log.h"
#include "support/TestFiles.h"

using Bytes = std::vector<uint8_t>;

class PseudoTerminal {
public:
    PseudoTerminal() {
        char name[128] = {};
        if (openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0)
            return;
        fcntl(masterFd, F_SETFL, fcntl(masterFd, F_GETFL) | O_NONBLOCK);
        slavePath = name;
    }
    ~PseudoTerminal() {
        if (masterFd >= 0)
            close(masterFd);
        if (slaveFd >= 0)
            close(slaveFd);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return masterFd >= 0; }
    // "/dev/pts/N", and "pts/N" as an output's "device".
    const std::string& path() const { return slavePath; }
    std::string deviceName() const { return slavePath.substr(5); }
    // The slave stays open here, so its settings can be read back with
    // tcgetattr or TCGETS2 while the output holds the port.
    int slave() const { return slaveFd; }
    int master() const { return masterFd; }

    // Reads until `count` bytes arrived or `timeout` passed; returns what came.
    Bytes read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        Bytes data;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (data.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left))
                break;
            uint8_t chunk[8192];
            size_t want = std::min(sizeof(chunk), count - data.size());
            ssize_t got = ::read(masterFd, chunk, want);
            if (got > 0)
                data.insert(data.end(), chunk, chunk + got);
        }
        return data;
    }
    // Reads whatever arrives until the line has been quiet for `quiet`.
    Bytes readUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        Bytes data;
        while (readable(quiet)) {
            uint8_t chunk[8192];
            ssize_t got = ::read(masterFd, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            data.insert(data.end(), chunk, chunk + got);
        }
        return data;
    }
    // Sends bytes to whoever holds the slave, as a board answering.
    bool answer(const Bytes& bytes) { return ::write(masterFd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }

private:
    bool readable(std::chrono::milliseconds timeout) {
        pollfd in = { masterFd, POLLIN, 0 };
        return poll(&in, 1, int(timeout.count())) > 0 && (in.revents & POLLIN);
    }

    int masterFd = -1;
    int slaveFd = -1;
    std::string slavePath;
};

// The DMX-Pro messages in a byte stream (7E label LL HH payload E7, length
// low byte first): the payload of each "send DMX" message (label 06). Stops
// at the first byte that does not begin or end a whole message, reporting
// the offset in `badAt` (npos when the stream was all whole messages).
inline std::vector<Bytes> DecodeDmxProMessages(const Bytes& stream, size_t& badAt) {
    std::vector<Bytes> payloads;
    size_t at = 0;
    badAt = std::string::npos;
    while (at < stream.size()) {
        if (stream.size() - at < 5 || stream[at] != 0x7E || stream[at + 1] != 0x06) {
            badAt = at;
            break;
        }
        size_t length = stream[at + 2] | (stream[at + 3] << 8);
        size_t end = at + 4 + length;
        if (end >= stream.size() || stream[end] != 0xE7) {
            badAt = at;
            break;
        }
        payloads.emplace_back(stream.begin() + at + 4, stream.begin() + end);
        at = end + 1;
    }
    return payloads;
}

// Splits a stream into frames that each begin with `header`, for protocols
// whose data can never contain the header's first byte (Pixelnet sends AA as
// AB, Renard never sends 7E in data). Bytes before the first header make a
// frame of their own, so a cut-off frame shows as a short one.
inline std::vector<Bytes> SplitFrames(const Bytes& stream, const Bytes& header) {
    std::vector<Bytes> frames;
    size_t start = 0;
    for (size_t at = 1; at <= stream.size(); ++at) {
        if (at == stream.size() ||
            (stream.size() - at >= header.size() && std::equal(header.begin(), header.end(), stream.begin() + at))) {
            frames.emplace_back(stream.begin() + start, stream.begin() + at);
            start = at;
        }
    }
    return frames;
}

// An output on a pty of its own, closed and deleted at the end of the test.
template <typename Output>
class PtyOutputTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(pty.ok());
    }
    void TearDown() override {
        closeOutput();
        LoggedTest::TearDown();
    }
    void closeOutput() {
        if (output)
            output->Close();
        output.reset();
    }

    PseudoTerminal pty;
    std::unique_ptr<Output> output;
};

// An output of a serial plug-in library, loaded the way the set-up loads
// it. The output is closed and deleted before the library goes.
class SerialOutputTest : public PtyOutputTest<ChannelOutput> {
protected:
    void TearDown() override {
        closeOutput();
        PluginManager::INSTANCE.Cleanup();
        LoggedTest::TearDown();
    }

    // Makes the output of plug-in `type` (library nrp-co-`type`) for the
    // channels of `config` ("startChannel" 1-based, "channelCount"), with
    // "device" the pty unless the entry names one, and returns its Init.
    int startWith(const std::string& type, Json::Value config) {
        auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin(type, "nrp-co-" + type));
        EXPECT_TRUE(plugin) << LogText();
        if (!plugin)
            return 0;
        if (!config.isMember("device"))
            config["device"] = pty.deviceName();
        int first = config.get("startChannel", 1).asInt() - 1;
        int count = config.get("channelCount", 0).asInt();
        output.reset(plugin->createChannelOutput(first, count));
        return output->Init(config);
    }
    int start(const std::string& type, const std::string& config) { return startWith(type, LoadJsonFromString(config)); }

    // Hands one frame of the output's channels to it.
    int send(const Bytes& channels) {
        frame = channels;
        return output->SendData(frame.data());
    }

    // The ranges the output asks for, as (first, last).
    std::vector<std::pair<int, int>> ranges() const {
        std::vector<std::pair<int, int>> asked;
        output->GetRequiredChannelRanges([&](int first, int last) { asked.emplace_back(first, last); });
        return asked;
    }

    bool logged(const std::string& message) const {
        for (const std::string& line : LogMessages())
            if (line == message)
                return true;
        return false;
    }

    // Stays alive while a threaded output may still copy it.
    Bytes frame;
};
