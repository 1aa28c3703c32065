// Tests of the warnings list, its expiry and the notifier thread.

#include "Warnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "log.h"
#include "support/TestFiles.h"

using Texts = std::list<std::string>;

namespace {

// Remembers the last list it was handed; `react` runs on the notifier thread.
class RecordingListener : public WarningListener {
public:
    void handleWarnings(Texts& warnings) override {
        if (react) {
            react(warnings);
        }
        std::lock_guard<std::mutex> guard(lock);
        last = warnings;
        calls++;
        changed.notify_all();
    }

    // Waits (generously) until the last list handed over equals `expected`.
    bool waitFor(const Texts& expected) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return calls > 0 && last == expected; });
    }

    std::function<void(Texts&)> react;
    std::mutex lock;
    std::condition_variable changed;
    Texts last;
    int calls = 0;
};

class WarningsTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        for (const auto& warning : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(warning);
        }
    }
    void TearDown() override {
        WarningHolder::StopNotifyThread();
        for (const auto& warning : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(warning);
        }
        LoggedTest::TearDown();
    }
};

} // namespace

TEST_F(WarningsTest, ListIsSortedByTextWithOneEntryPerText) {
    WarningHolder::AddWarning("B");
    WarningHolder::AddWarning("A");
    WarningHolder::AddWarning("B");
    EXPECT_EQ(WarningHolder::GetWarnings(), (Texts{ "A", "B" }));

    WarningHolder::RemoveWarning("B");
    WarningHolder::RemoveWarning("not there");
    EXPECT_EQ(WarningHolder::GetWarnings(), (Texts{ "A" }));
}

TEST_F(WarningsTest, ExpiryFollowsTheLaterCall) {
    WarningHolder::AddWarningTimeout("zero timeout", 0);
    WarningHolder::AddWarning("permanent then timed");
    WarningHolder::AddWarningTimeout("permanent then timed", 0);
    WarningHolder::AddWarningTimeout("timed then permanent", 0);
    WarningHolder::AddWarning("timed then permanent");
    WarningHolder::AddWarningTimeout("long timeout", 3600);

    EXPECT_EQ(WarningHolder::GetWarnings(), (Texts{ "long timeout", "timed then permanent" }));
    // Expired ones were removed, not just hidden.
    EXPECT_EQ(WarningHolder::GetWarnings(), (Texts{ "long timeout", "timed then permanent" }));
}

TEST_F(WarningsTest, StopEndsTheNotifierWithoutAnyChangeAndItStartsAgain) {
    WarningHolder::StopNotifyThread(); // not running: nothing to do
    RecordingListener listener;
    WarningHolder::AddWarningListener(&listener);
    WarningHolder::StartNotifyThread();
    // Nothing changes while it runs, so only the stop itself can wake it; a
    // notifier that noticed the stop on some timer of its own would take long.
    auto start = std::chrono::steady_clock::now();
    WarningHolder::StopNotifyThread();
    // A bound for a notifier the stop did not wake, not for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // A stopped notifier is gone for good: a new one starts and reports what
    // changed in between.
    WarningHolder::AddWarning("while stopped");
    WarningHolder::StartNotifyThread();
    EXPECT_TRUE(listener.waitFor({ "while stopped" }));
    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveWarningListener(&listener);
}

TEST_F(WarningsTest, RemovingAListenerTwiceLogsNotFoundOnce) {
    int oldLevel = LOG_GENERAL.level;
    LOG_GENERAL.level = LOG_LEVEL_DEBUG;

    RecordingListener listener;
    WarningHolder::AddWarningListener(&listener);
    WarningHolder::RemoveWarningListener(&listener);
    WarningHolder::RemoveWarningListener(&listener);

    LOG_GENERAL.level = oldLevel;
    std::string text = LogText();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count("Removing Warning Listner Complete\n"), 1u);
    EXPECT_EQ(count("Requested to remove Listener, but it wasn't found\n"), 1u);
}

TEST_F(WarningsTest, WarningsAddedBeforeStartAreDelivered) {
    RecordingListener listener;
    WarningHolder::AddWarningListener(&listener);
    WarningHolder::AddWarning("early");
    WarningHolder::StartNotifyThread();
    EXPECT_TRUE(listener.waitFor({ "early" }));
    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveWarningListener(&listener);
}

TEST_F(WarningsTest, ListenerMayChangeWarningsFromItsCallback) {
    RecordingListener listener;
    listener.react = [](Texts& warnings) {
        if (std::find(warnings.begin(), warnings.end(), "trigger") != warnings.end()) {
            WarningHolder::RemoveWarning("trigger");
            WarningHolder::AddWarning("reaction");
            WarningHolder::GetWarnings();
        }
    };
    WarningHolder::AddWarningListener(&listener);
    WarningHolder::StartNotifyThread();

    WarningHolder::AddWarning("trigger");
    EXPECT_TRUE(listener.waitFor({ "reaction" }));

    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveWarningListener(&listener);
}

TEST_F(WarningsTest, ListenersSeeTheFinalStateAfterABurst) {
    RecordingListener first, second;
    // A slow listener makes changes pile up while callbacks run.
    first.react = [](Texts&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    WarningHolder::AddWarningListener(&first);
    WarningHolder::AddWarningListener(&second);
    WarningHolder::StartNotifyThread();

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < 200; i++) {
                std::string text = "w" + std::to_string(t) + "-" + std::to_string(i % 5);
                if (i % 2) {
                    WarningHolder::RemoveWarning(text);
                } else {
                    WarningHolder::AddWarning(text);
                }
            }
            WarningHolder::AddWarningTimeout("expired", 0);
            WarningHolder::AddWarning("final " + std::to_string(t));
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Whatever the interleaving, each writer's last steps decide the state.
    Texts expected = WarningHolder::GetWarnings();
    EXPECT_EQ(std::count(expected.begin(), expected.end(), "expired"), 0);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), "final 3"), 1);

    EXPECT_TRUE(first.waitFor(expected));
    EXPECT_TRUE(second.waitFor(expected));

    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveWarningListener(&first);
    WarningHolder::RemoveWarningListener(&second);
}
