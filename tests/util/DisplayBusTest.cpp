// Tests of the daemon's side of the display bus hand-over, with a forked
// process as the front-panel program and a private /dev/shm.

#include "util/DisplayBus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"
#include "util/GPIOUtils.h"

namespace {

// The front-panel program's side: holds the display on `bus` and lets go
// of it while asked to, until killed (or after a minute, should the test
// die first).
[[noreturn]] void frontPanel(int bus) {
    DisplayBusMapping mapping;
    DisplayBusBlock* block = mapping.block();
    if (!block)
        _exit(2);
    block->i2cBus.store(bus);
    block->releaseRequest.store(0);
    block->displayActive.store(1);
    for (int turns = 0; turns < 60000; turns++) {
        bool asked = block->releaseRequest.load() != 0;
        block->displayActive.store(asked ? 0 : 1);
        timespec turn = { 0, 1000000 };
        nanosleep(&turn, nullptr);
    }
    _exit(3);
}

class DisplayBusTest : public LoggedTest {
protected:
    // `body` sees a /dev/shm of its own, writable or not.
    void withPrivateShm(bool writable, const std::function<void()>& body) {
        std::string skipped = runInPrivateMountNamespace(
            [writable] {
                if (mount("tmpfs", "/dev/shm", "tmpfs", writable ? 0 : MS_RDONLY, "mode=1777") != 0)
                    return mountFailure("mounting a tmpfs on /dev/shm");
                return std::string();
            },
            body);
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }

    // What enableOledScreen prints.
    static std::string handOver(int bus, bool enable) {
        testing::internal::CaptureStdout();
        PinCapabilities::enableOledScreen(bus, enable);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Polls `done` until it holds or 20 s have passed.
    static bool eventually(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(DisplayBusTest, TheDaemonWaitsForTheFrontPanelToLetGoAndGivesTheBusBack) {
    withPrivateShm(true, [] {
        pid_t panel = fork();
        ASSERT_GE(panel, 0);
        if (panel == 0)
            frontPanel(2);
        DisplayBusMapping mapping;
        DisplayBusBlock* block = mapping.block();
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(eventually([&] { return block->i2cBus.load() == 2 && block->displayActive.load() == 1; }));

        EXPECT_EQ(handOver(2, false), "Signal to nrpoled to enable/disable I2C:   Bus: 2   Enable: 0\n");
        // Back from the call, the front panel has let go.
        EXPECT_EQ(block->releaseRequest.load(), 1);
        EXPECT_EQ(block->displayActive.load(), 0);

        EXPECT_EQ(handOver(2, true), "Signal to nrpoled to enable/disable I2C:   Bus: 2   Enable: 1\n");
        EXPECT_EQ(block->releaseRequest.load(), 0);
        EXPECT_TRUE(eventually([&] { return block->displayActive.load() == 1; }));

        kill(panel, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(panel, &status, 0), panel);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the front panel ended by itself with " << status;
    });
}

TEST_F(DisplayBusTest, AnotherBusIsLeftAloneAndNoFrontPanelMeansNoWait) {
    withPrivateShm(true, [] {
        // No front panel yet: the daemon's first call makes the block,
        // zero-filled, so bus 0 is the display's.
        EXPECT_EQ(handOver(0, false), "Signal to nrpoled to enable/disable I2C:   Bus: 0   Enable: 0\n");
        struct stat status {};
        ASSERT_EQ(stat("/dev/shm/nrpoled", &status), 0);
        EXPECT_EQ(status.st_size, 1024);
        DisplayBusMapping mapping;
        DisplayBusBlock* block = mapping.block();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->releaseRequest.load(), 1);

        // A display on bus 2: calls for bus 1 change and print nothing.
        block->i2cBus.store(2);
        block->displayActive.store(1);
        block->releaseRequest.store(0);
        for (bool enable : { false, true }) {
            EXPECT_EQ(handOver(1, enable), "");
            EXPECT_EQ(block->releaseRequest.load(), 0);
            EXPECT_EQ(block->displayActive.load(), 1);
            EXPECT_EQ(block->i2cBus.load(), 2);
        }
    });
}

TEST_F(DisplayBusTest, ABlockThatCannotBeMadeIsLoggedAndThePinChangeGoesOn) {
    withPrivateShm(false, [this] {
        EXPECT_EQ(handOver(0, false), "");
        auto messages = LogMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("Could not open the display bus block: ", 0), 0u) << messages[0];
    });
}

}
