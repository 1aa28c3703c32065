// Tests of the detection of a Tarvel board on a machine without one.

#include <gtest/gtest.h>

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
