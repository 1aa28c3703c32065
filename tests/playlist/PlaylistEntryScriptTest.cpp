// The script entry: a blocking entry plays until its script exits and stops
// it with SIGTERM, a non-blocking one lets the playlist move on at once, and a
// process id that the kernel has reaped and handed to another process is
// never taken for the script.

#include "playlist/PlaylistEntryScript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <json/json.h>

#include "playlist/PlaylistFixture.h"

using ::testing::ElementsAre;

namespace {

class PlaylistEntryScriptTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        scripts = getNRPMediaDir("/scripts");
        std::filesystem::create_directories(scripts);
        wrapper = getNRPDDir("/scripts/eventScript");
        if (!FileExists(wrapper)) {
            std::filesystem::create_directories(getNRPDDir("/scripts"));
            WriteText(wrapper, "#!/bin/sh\nscript=\"$1\"\nshift\nexec /bin/sh \"$script\" \"$@\"\n");
            chmod(wrapper.c_str(), 0755);
            madeWrapper = true;
        }
        // As in the daemon, which never waits for its scripts: the kernel
        // reaps them and their process ids are free at once.
        previousChildAction = signal(SIGCHLD, SIG_IGN);
    }

    void TearDown() override {
        signal(SIGCHLD, previousChildAction);
        std::filesystem::remove_all(scripts);
        if (madeWrapper)
            std::filesystem::remove(wrapper);
        PlaylistFixture::TearDown();
    }

    // Scripts leave their traces beside themselves.
    std::string Trace(const std::string& name) const { return scripts + "/" + name; }

    bool WaitForFile(const std::string& name) {
        return eventually([&] { return FileExists(Trace(name)); }, std::chrono::seconds(20));
    }

    static Json::Value Script(const std::string& name, bool blocking) {
        Json::Value config = Entry("script");
        config["scriptName"] = name;
        config["blocking"] = blocking;
        return config;
    }

    std::unique_ptr<PlaylistEntryScript> MakeScript(const std::string& name, bool blocking) {
        auto entry = std::make_unique<PlaylistEntryScript>(nullptr);
        Json::Value config = Script(name, blocking);
        EXPECT_EQ(entry->Init(config), 1);
        return entry;
    }

    std::string scripts;
    std::string wrapper;
    bool madeWrapper = false;
    sighandler_t previousChildAction = SIG_DFL;
};

// Waits for "go" beside itself (20 s at most, so that no script outlives a
// failed test for long), then adds a line to "done".
constexpr const char* WAIT_FOR_GO = "n=0; while [ ! -e go ] && [ $n -lt 1000 ]; do sleep 0.02; n=$((n+1)); done\n"
                                    "echo >> done\n";

TEST_F(PlaylistEntryScriptTest, ABlockingEntryPlaysUntilItsScriptExits) {
    WriteText(Trace("wait.sh"), WAIT_FOR_GO);
    auto entry = MakeScript("wait.sh", true);
    EXPECT_EQ(entry->GetElapsedMS(), 0u) << "before the first start";

    EXPECT_EQ(entry->StartPlaying(), 1);
    EXPECT_TRUE(entry->isChildRunning());
    entry->Process();
    EXPECT_TRUE(entry->IsPlaying());
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(config["scriptFilename"], "wait.sh");
    EXPECT_EQ(config["blocking"], true);
    EXPECT_TRUE(config["secondsElapsed"].isUInt64());
    EXPECT_LT(config["secondsElapsed"].asUInt64(), 10u);
    EXPECT_EQ(entry->GetMqttStatus()["scriptFilename"], "wait.sh");

    WriteText(Trace("go"), "");
    ASSERT_TRUE(WaitForFile("done"));
    EXPECT_TRUE(eventually([&] {
        entry->Process();
        return entry->IsFinished() != 0;
    })) << "finished on the first pass after the script ended";
    EXPECT_EQ(entry->GetPlayCount(), 1);
}

TEST_F(PlaylistEntryScriptTest, StoppingABlockingEntrySendsItsScriptSIGTERM) {
    WriteText(Trace("trap.sh"), "trap 'touch terminated; exit 0' TERM\ntouch ready\n"
                                "n=0; while [ $n -lt 1000 ]; do sleep 0.02; n=$((n+1)); done\n");
    auto entry = MakeScript("trap.sh", true);
    ASSERT_EQ(entry->StartPlaying(), 1);
    ASSERT_TRUE(WaitForFile("ready"));

    entry->Stop();
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_TRUE(WaitForFile("terminated"));
}

TEST_F(PlaylistEntryScriptTest, ANonBlockingEntryFinishesAtOnceAndThePlaylistMovesOn) {
    WriteText(Trace("wait.sh"), WAIT_FOR_GO);
    Json::Value plain = Entry("script");
    plain["scriptName"] = "wait.sh";
    PlaylistEntryScript entry(nullptr);
    ASSERT_EQ(entry.Init(plain), 1) << "neither arguments nor blocking are needed";
    EXPECT_EQ(entry.StartPlaying(), 0);
    EXPECT_TRUE(entry.IsFinished());
    EXPECT_FALSE(entry.isChildRunning());

    WritePlaylist("show", Document(Json::Value(), Entries({ plain, Mark("after") }), Json::Value()));
    ASSERT_EQ(top->Play("show", 0, -1, -1, -1), 1);
    Pass();
    EXPECT_THAT(Marked(), ElementsAre("after"));
    EXPECT_FALSE(FileExists(Trace("done"))) << "both scripts still wait";
    WriteText(Trace("go"), "");
    EXPECT_TRUE(eventually([&] { return readFile(Trace("done")) == "\n\n"; }, std::chrono::seconds(20)));
    RunUntilIdle();
}

// A process of the test's own made with the given process id; it holds
// SIGTERM blocked, so a SIGTERM sent to it stays visible as pending.
pid_t MakeProcessWithId(pid_t pid, int& pidFd) {
    clone_args args{};
    pid_t wanted = pid;
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uint64_t>(&pidFd);
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    long made = syscall(SYS_clone3, &args, sizeof(args));
    if (made == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        while (true)
            pause();
    }
    return static_cast<pid_t>(made);
}

bool HasSIGTERMPending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1)))
                return true;
        }
    }
    return false;
}

TEST_F(PlaylistEntryScriptTest, AProcessIdReusedAfterTheScriptEndedIsNeverSignalled) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to choose a process id";
    // The process id as the script sees it: the wrapper execs the script.
    WriteText(Trace("quick.sh"), "echo $$ > pid.tmp && mv pid.tmp pid\n");
    auto entry = MakeScript("quick.sh", true);
    ASSERT_EQ(entry->StartPlaying(), 1);
    ASSERT_TRUE(WaitForFile("pid"));
    pid_t pid = std::stoi(readFile(Trace("pid")));
    ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(20)))
        << "the kernel reaps the script";

    int impostorFd = -1;
    pid_t impostor = MakeProcessWithId(pid, impostorFd);
    ASSERT_EQ(impostor, pid) << strerror(errno);

    EXPECT_FALSE(entry->isChildRunning()) << "another process now has the script's id";
    entry->Stop();
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_FALSE(HasSIGTERMPending(impostor));

    syscall(SYS_pidfd_send_signal, impostorFd, SIGKILL, nullptr, 0);
    close(impostorFd);
}

} // namespace
