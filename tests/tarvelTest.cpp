// Tests of the detection of a Tarvel board on a machine without one.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sstream>
#include <string>

#include "common.h"
#include "support/TestFiles.h"
#include "tarvel.h"

using TarvelTest = LoggedTest;

// Both the detect (-H) and the detect-and-configure (-C) paths must report
// "no board" on a machine without SPI port 0, and say why on the ChannelOut log.
TEST_F(TarvelTest, NoSpiPortMeansNoHardware) {
    if (FileExists("/dev/spidev0.0")) {
        GTEST_SKIP() << "this machine has SPI port 0";
    }

    for (int configure : { 0, 1 }) {
        EXPECT_EQ(DetectTarvelHardware(configure), 0) << "configure " << configure;
    }

    std::istringstream logged(LogText());
    int count = 0;
    std::string line;
    while (std::getline(logged, line)) {
        if (line.find("[ChannelOut] ") != std::string::npos &&
            line.ends_with(": Unable to set SPI speed to detect hardware")) {
            count++;
        }
    }
    EXPECT_EQ(count, 2) << logged.str();
}

// A family datagram comes with its length: a short one is read no further.
TEST_F(TarvelTest, ConfigurationDatagramIsLoggedWithItsLength) {
    LogLevel before = (LogLevel)LOG_CHANNELOUT.level.load();
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(40000);
    sender.sin_addr.s_addr = htonl(0xC0000207); // 192.0.2.7
    const uint8_t datagram[] = { 0x55, 0x55, 0x55 };
    ProcessTarvelPacket(-1, sender, htonl(0xC0000201), datagram, sizeof(datagram));
    LOG_CHANNELOUT.level = before;
    EXPECT_NE(LogText().find("ProcessTarvelPacket(192.0.2.7:40000, 3 bytes at 192.0.2.1, first byte 0x55)"),
              std::string::npos)
        << LogText();
}
