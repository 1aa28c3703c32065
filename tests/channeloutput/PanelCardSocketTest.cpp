// Tests of the receiver cards' packet socket and address texts: which
// "sourceMAC" texts are addresses, the interface's own address (and an
// interface without one), and a frame sent reaching the far end of a veth
// pair in a network namespace of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channeloutput/PanelCardSocket.h"
#include "support/PacketTap.h"
#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"

namespace {

// Checks address parsing as a pure function first, then the socket against a veth pair that the
// fixture makes once for its suite. The socket tests open one end, eth1, under the address the
// fixture gave it, and the last one listens on card1, the other end, to see what really left the
// interface.
TEST(ParseMacAddress, SixHexadecimalFieldsSeparatedByColons) {
    struct Case {
        const char* text;
        bool valid;
        MacAddress mac;
    };
    // One or two digits of either case make a field, so "2:0:0:0:0:1" passes and "002:..." fails.
    // Nothing may stand before or after the six fields, not even a space or newline.
    const Case cases[] = {
        { "02:00:00:00:00:01", true, { 0x02, 0, 0, 0, 0, 0x01 } },
        { "aA:bB:Cc:dD:eE:fF", true, { 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF } },
        { "2:0:0:0:0:1", true, { 0x02, 0, 0, 0, 0, 0x01 } },
        { "", false, {} },
        { "02:00:00:00:00", false, {} },
        { "02:00:00:00:00:01:02", false, {} },
        { "02:00:00:00:00:", false, {} },
        { ":02:00:00:00:00", false, {} },
        { "02::00:00:00:01", false, {} },
        { "002:00:00:00:00:01", false, {} },
        { "0g:00:00:00:00:01", false, {} },
        { "02-00-00-00-00-01", false, {} },
        { " 02:00:00:00:00:01", false, {} },
        { "02:00:00:00:00:01\n", false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No valid case contains a 9, so a partial store shows up: "02:00:00:00:00" must not leave
        // 2, 0, 0, 0, 0, 9 behind.
        MacAddress mac = { 9, 9, 9, 9, 9, 9 };
        EXPECT_EQ(ParseMacAddress(c.text, mac), c.valid);
        // A text that is not an address leaves the caller's as it was.
        EXPECT_EQ(mac, c.valid ? c.mac : (MacAddress{ 9, 9, 9, 9, 9, 9 }));
    }
}

class PanelCardSocketTest : public NetNamespaceTest<LoggedTest> {
protected:
    // This hides the base class's function of the same name, so that one has to be called
    // explicitly. The pair is made only if no skip reason is set by then, and the address is set
    // only once eth1 exists.
    static void SetUpTestSuite() {
        NetNamespaceTest::SetUpTestSuite();
        if (skipReason.empty() &&
            (!TestNetNamespace::addVethPair("eth1", {}, "card1", {}) ||
             !TestNetNamespace::run({ "ip", "link", "set", "eth1", "address", "02:11:22:33:44:55" })))
            skipReason = "cannot make the veth pair";
    }
};

TEST_F(PanelCardSocketTest, TheInterfacesOwnAddressIsReadWhenItHasOne) {
    PanelCardSocket ethernet;
    ASSERT_TRUE(ethernet.Open("eth1", {}, "interface")) << LogText();
    MacAddress mac{};
    ASSERT_TRUE(ethernet.ReadHardwareAddress(mac));
    EXPECT_EQ(mac, (MacAddress{ 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 }));

    // Loopback has no Ethernet address.
    PanelCardSocket loopback;
    ASSERT_TRUE(loopback.Open("lo", {}, "interface")) << LogText();
    EXPECT_FALSE(loopback.ReadHardwareAddress(mac));
}

TEST_F(PanelCardSocketTest, AMissingInterfaceIsNamedWithTheCallersWord) {
    PanelCardSocket socket;
    // The odd spelling returns in the expected message, which proves the word comes from the
    // argument and not from a fixed text.
    EXPECT_FALSE(socket.Open("card9", {}, "inteface"));
    EXPECT_NE(LogText().find("Error getting index of card9 inteface: No such device"), std::string::npos)
        << LogText();
}

TEST_F(PanelCardSocketTest, FramesGoToTheFarEndOfTheInterface) {
    // The tap opens before the send, because a packet socket does not deliver frames that passed
    // before it existed.
    int capture = OpenPacketTap("card1", 1 << 20);
    ASSERT_GE(capture, 0);

    PanelCardSocket card;
    ASSERT_TRUE(card.Open("eth1", { 0, 0, 0, 0, 0, 0xFE }, "interface")) << LogText();
    EXPECT_EQ(card.interfaceName(), "eth1");
    // Destination, eth1's own address as source, then the two type bytes: 14 bytes of header,
    // followed by 86 bytes of filler.
    std::vector<uint8_t> frame = { 0, 0, 0, 0, 0, 0xFE, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0xAA, 0x55 };
    frame.resize(100, 0x5A);
    ASSERT_EQ(card.Send(frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));

    std::vector<uint8_t> received(2048);
    pollfd wait{ capture, POLLIN, 0 };
    bool found = false;
    // Other traffic may arrive on the link, so frames that differ are passed over. The five
    // seconds apply to each wait, not to the whole loop. Comparing sizes first also keeps a failed
    // recv, which returns -1, from reaching the byte comparison.
    while (!found && poll(&wait, 1, 5000) > 0) {
        ssize_t size = recv(capture, received.data(), received.size(), 0);
        found = size == static_cast<ssize_t>(frame.size()) &&
                std::equal(frame.begin(), frame.end(), received.begin());
    }
    close(capture);
    EXPECT_TRUE(found);
}

} // namespace
