#pragma once
// For the X11 preview tests: a virtual X server (Xvfb) of the test's own,
// reachable only inside a fresh network namespace (its socket is an abstract
// one, which lives in the namespace), and DISPLAY pointing at it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"

extern char** environ;

class XServerFixture : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        if (!netns.enter())
            GTEST_SKIP() << "needs root for a network namespace";
        ASSERT_TRUE(StartServer());
        setenv("DISPLAY", display.c_str(), 1);
    }

    void TearDown() override {
        StopServer();
        unsetenv("DISPLAY");
        EXPECT_TRUE(netns.leave());
        LoggedTest::TearDown();
    }

    // Xvfb tells its display number on a pipe once it accepts clients. It
    // must not reset when its last client leaves: it refuses the next
    // window while it does.
    bool StartServer() {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        std::string fd = std::to_string(ready[1]);
        std::vector<std::string> words = { "Xvfb", ":1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                           "-nolisten", "unix", "-nolock", "-noreset", "-displayfd", fd };
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        bool spawned = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        std::string answer;
        char c;
        while (spawned && read(ready[0], &c, 1) == 1 && c != '\n')
            answer += c;
        close(ready[0]);
        if (!spawned || answer.empty()) {
            ADD_FAILURE() << "Xvfb did not start";
            StopServer();
            return false;
        }
        display = ":" + answer;
        return true;
    }

    void StopServer() {
        if (server <= 0)
            return;
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
    }

    bool logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    TestNetNamespace netns;
    pid_t server = -1;
    std::string display;
};
