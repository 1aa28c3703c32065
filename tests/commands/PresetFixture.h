#pragma once
// The preset tests' fixture: a preset file and legacy events in the temporary
// media directory, and a command that records every run with its arguments
// and thread, and can be held to show who waits for it.

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/TestFiles.h"

class RecordCommand : public Command {
public:
    static constexpr const char* NAME = "Record";

    RecordCommand() : Command(NAME) {}

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::unique_lock lock(m_lock);
        std::string text;
        for (const std::string& arg : args)
            text += "[" + arg + "]";
        m_runs.push_back(text);
        m_threads.push_back(std::this_thread::get_id());
        m_changed.notify_all();
        // Bounded, so a caller that wrongly waits for the run fails instead of hanging.
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_held; });
        return std::make_unique<Result>("recorded");
    }

    // Each run's arguments as "[a][b]", in order.
    std::vector<std::string> Runs() {
        std::lock_guard lock(m_lock);
        return m_runs;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(m_lock);
        return m_threads;
    }
    // Generous: the runs come from another thread on a loaded machine.
    bool WaitForRuns(size_t count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_runs.size() >= count; });
    }
    // While held, every run waits inside the command (at most 10 s).
    void Hold(bool held) {
        std::lock_guard lock(m_lock);
        m_held = held;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_runs;
    std::vector<std::thread::id> m_threads;
    bool m_held = false;
};

class PresetFixture : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        m_level = LOG_COMMAND.level;
        LOG_COMMAND.level = LOG_LEVEL_DEBUG;
        CommandManager::INSTANCE.Cleanup();
        std::filesystem::remove(PresetFile());
        std::filesystem::remove_all(getNRPMediaDir("/events"));
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        std::filesystem::create_directories(getNRPMediaDir("/events"));
        record = new RecordCommand();
        CommandManager::INSTANCE.addCommand(record);
    }

    void TearDown() override {
        record->Hold(false);
        CommandManager::INSTANCE.Cleanup();
        // Later tests in this program start from an empty store.
        WritePresets({});
        CommandManager::INSTANCE.LoadPresets();
        std::filesystem::remove(PresetFile());
        std::filesystem::remove_all(getNRPMediaDir("/events"));
        LOG_COMMAND.level = m_level;
        LoggedTest::TearDown();
    }

    static std::string PresetFile() { return getNRPMediaDir("/config/commandPresets.json"); }

    // An entry running the record command; a negative slot leaves "presetSlot" out.
    static Json::Value Entry(const std::string& name, const Json::Value& args, int slot = -1) {
        Json::Value entry;
        entry["name"] = name;
        entry["command"] = RecordCommand::NAME;
        entry["args"] = args;
        if (slot >= 0)
            entry["presetSlot"] = slot;
        return entry;
    }

    static Json::Value Args(const std::vector<std::string>& texts) {
        Json::Value args(Json::arrayValue);
        for (const std::string& text : texts)
            args.append(text);
        return args;
    }

    // A preset file whose "commands" are the entries given.
    static void WritePresets(const std::vector<Json::Value>& entries) {
        Json::Value root;
        root["commands"] = Json::Value(Json::arrayValue);
        for (const Json::Value& entry : entries)
            root["commands"].append(entry);
        WriteFile(PresetFile(), SaveJsonToString(root, "\t"));
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        ASSERT_TRUE(PutFileContents(path, text)) << path;
    }

    int LogCount(const std::string& text) const {
        int count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }

    RecordCommand* record = nullptr;

private:
    int m_level = LOG_LEVEL_INFO;
};
