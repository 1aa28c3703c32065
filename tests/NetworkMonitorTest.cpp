// Tests of the network monitor's listener ids.

#include "NetworkMonitor.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkMonitorTest, IdsGrowAndAreNeverReused) {
    NetworkMonitor& monitor = NetworkMonitor::INSTANCE;
    auto ignore = [](NetworkMonitor::NetEventType, int, const std::string&) {};
    int first = monitor.registerCallback(ignore);
    int second = monitor.registerCallback(ignore);
    EXPECT_EQ(second, first + 1);

    monitor.removeCallback(first);
    monitor.removeCallback(first + 1000); // unknown: nothing happens
    int third = monitor.registerCallback(ignore);
    EXPECT_EQ(third, second + 1);

    monitor.removeCallback(second);
    monitor.removeCallback(third);
}

} // namespace
