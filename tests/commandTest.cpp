// Tests of the legacy command socket's life: where and how it is bound, that
// waiting datagrams are drained, and that closing removes it exactly once.

#include "command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/TestMountNamespace.h"

namespace {

const char* const SOCKET_PATH = "/run/nrpd/NRPD";

bool SendTo(const char* path, const char* text) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path);
    bool sent = sendto(fd, text, strlen(text), 0, (struct sockaddr*)&address, sizeof(address)) ==
                (ssize_t)strlen(text);
    close(fd);
    return sent;
}

void CheckSocketLife() {
    time_t before = time(nullptr);
    int fd = Command_Initialize();
    ASSERT_GE(fd, 0);
    EXPECT_GE(nrpdStartTime, before);
    EXPECT_LE(nrpdStartTime, time(nullptr));

    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    struct stat info;
    ASSERT_EQ(stat("/run/nrpd", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    ASSERT_EQ(stat(SOCKET_PATH, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0766u);
    char target[256] = {};
    ASSERT_GT(readlink("/tmp/NRPD", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, SOCKET_PATH);

    // Two datagrams queued before the callback runs are both taken in one call.
    ASSERT_TRUE(SendTo(SOCKET_PATH, "s"));
    ASSERT_TRUE(SendTo("/tmp/NRPD", "v,40"));
    CommandProc();
    char buffer[16];
    EXPECT_LT(recv(fd, buffer, sizeof(buffer), 0), 0);
    EXPECT_EQ(errno, EAGAIN);

    CloseCommand();
    EXPECT_NE(access(SOCKET_PATH, F_OK), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // A second close must not touch a descriptor or a file that is no longer ours.
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull != fd) {
        ASSERT_EQ(dup2(devNull, fd), fd);
        close(devNull);
    }
    int placeholder = open(SOCKET_PATH, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(placeholder, 0);
    close(placeholder);
    CloseCommand();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(access(SOCKET_PATH, F_OK), 0);
    close(fd);
}

// In a private mount namespace, so that neither a daemon's socket on this
// machine nor the test's is touched by the other.
TEST(CommandSocketTest, OpensDrainsAndClosesOnce) {
    std::string skipReason = runWithPrivateRunAndTmp(CheckSocketLife);
    if (!skipReason.empty()) {
        GTEST_SKIP() << skipReason;
    }
}

} // namespace
