#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common.h"
#include "log.h"
#include "tarvel.h"

// Both the detect (-H) and the detect-and-configure (-C) paths must report
// "no board" on a machine without SPI port 0, and say why on the ChannelOut log.
TEST(TarvelTest, NoSpiPortMeansNoHardware) {
    if (FileExists("/dev/spidev0.0")) {
        GTEST_SKIP() << "this machine has SPI port 0";
    }
    char pattern[] = "/tmp/nrptarveltestXXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    SetLogFile(pattern, false);

    for (int configure : { 0, 1 }) {
        EXPECT_EQ(DetectTarvelHardware(configure), 0) << "configure " << configure;
    }

    SetLogFile("", false);
    std::ifstream in(pattern);
    std::stringstream logged;
    logged << in.rdbuf();
    unlink(pattern);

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
