/*
 * Checks that systemPath puts the current root before an absolute path, whether a board or
 * setSystemRoot chose it.
 */
#include <gtest/gtest.h>

#include "support/SimulatedBoard.h"

// Hardware code finds its files below the root the fixture sets.
TEST(SystemRootTest, SimulatedBoardMovesTheRootAndItsMemoryHoldsWords) {
    SimulatedBoard board;
    ASSERT_TRUE(board.makeMemory());
    EXPECT_EQ(systemPath("/dev/mem"), board.path("/dev/mem"));
    board.setMemoryWord(0x4A322000, 0x12345678);
    EXPECT_EQ(board.memoryWord(0x4A322000), 0x12345678u);
}

TEST(SystemRootTest, RootIsTrimmedAndTheRealRootIsEmpty) {
    setSystemRoot("/tmp/x//");
    EXPECT_EQ(systemPath("/sys/class"), "/tmp/x/sys/class");
    // Trimming leaves an empty prefix, so the path comes back unchanged and not as "//sys/class".
    setSystemRoot("/");
    EXPECT_EQ(systemPath("/sys/class"), "/sys/class");
}
