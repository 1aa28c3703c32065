#pragma once
// A fixture for tests of one UDP output destination: a channel buffer with
// known values, one prepared frame read back as the datagrams of each key,
// and the warnings users would see.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/uio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Warnings.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "e131bridge.h"
#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"
#include "support/TestNetNamespace.h"

// The bytes a datagram would carry.
inline std::vector<uint8_t> datagramOf(const mmsghdr& message) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < message.msg_hdr.msg_iovlen; ++i) {
        const iovec& part = message.msg_hdr.msg_iov[i];
        const uint8_t* data = static_cast<const uint8_t*>(part.iov_base);
        bytes.insert(bytes.end(), data, data + part.iov_len);
    }
    return bytes;
}

inline std::string destinationOf(const mmsghdr& message) {
    const sockaddr_in* address = static_cast<const sockaddr_in*>(message.msg_hdr.msg_name);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address->sin_port));
}

// The only host names destinations in these tests can resolve.
inline const std::string TEST_HOSTS = "127.0.0.1 localhost\n10.98.0.77 controller.test\n";

// A destination made from `json` the way the output makes it, with host
// names looked up in TEST_HOSTS alone, never by the machine's resolver.
template <class Destination>
std::unique_ptr<Destination> makeDestination(const std::string& json) {
    std::unique_ptr<Destination> made;
    std::string failure =
        runWithPrivateHosts(TEST_HOSTS, [&] { made = std::make_unique<Destination>(LoadJsonFromString(json)); });
    if (!failure.empty())
        throw std::runtime_error(failure);
    return made;
}

// In a network namespace of its own, so that no lookup or datagram leaves it.
class UDPDestinationTest : public NetNamespaceTest<LoggedTest> {
protected:
    UDPDestinationTest() : channels(NRPD_MAX_CHANNELS + 8) {
        for (size_t i = 0; i < channels.size(); ++i)
            channels[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    void TearDown() override {
        for (const std::string& warning : WarningHolder::GetWarnings())
            WarningHolder::RemoveWarning(warning);
        // Art-Net borrows the bridge's socket, made in this test's namespace:
        // it must not outlive the namespace into the next test.
        Bridge_Shutdown();
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    // One frame of `output`, sent as the output would: the datagrams it
    // queued per key.
    std::map<uint32_t, std::vector<mmsghdr>> frame(UDPOutputData& output) {
        UDPOutputMessages messages;
        output.PrepareData(channels.data(), messages);
        output.PostPrepareData(channels.data(), messages);
        output.FrameSent();
        std::map<uint32_t, std::vector<mmsghdr>> queued;
        for (auto& [key, list] : messages.messages) {
            if (!list.empty())
                queued[key] = list;
        }
        return queued;
    }

    static bool hasWarning(const std::string& text) {
        auto warnings = WarningHolder::GetWarnings();
        return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    }

    // A working destination queues nothing once unreachable, nor once
    // switched off; it is left reachable and switched off.
    void expectSilentWhenUnreachableOrInactive(UDPOutputData& output) {
        output.valid = false;
        EXPECT_TRUE(frame(output).empty());
        output.valid = true;
        output.active = false;
        EXPECT_TRUE(frame(output).empty());
    }

    // A destination its constructor refused: switched off, `warning` shown
    // to users, and nothing queued.
    void expectRefused(UDPOutputData& refused, const std::string& warning) {
        EXPECT_FALSE(refused.active);
        EXPECT_TRUE(hasWarning(warning)) << LogText();
        EXPECT_TRUE(frame(refused).empty());
    }

    // The debug line DumpConfig writes.
    std::string dumped(UDPOutputData& output) {
        int savedLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
        output.DumpConfig();
        LOG_CHANNELOUT.level = savedLevel;
        return LogMessages().back();
    }

    std::vector<uint8_t> channels;
};
