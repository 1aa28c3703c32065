#pragma once
// The playlist tests' fixture: playlist files in the temporary media
// directory, a top-level playlist that is the global one (as the player makes
// it), and a command that records which command entries ran, in order.

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryBase.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

// Records its first argument, then runs the test's action, if any.
class MarkCommand : public Command {
public:
    static constexpr const char* NAME = "PlaylistTestMark";

    MarkCommand() : Command(NAME) {}

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        marks.push_back(args.empty() ? "" : args[0]);
        if (action)
            action(marks.back());
        return std::make_unique<Result>("marked");
    }

    std::vector<std::string> marks;
    std::function<void(const std::string&)> action;
};

class PlaylistFixture : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_DEBUG);
        for (const char* folder : { "/playlists", "/sequences", "/music", "/videos" })
            std::filesystem::create_directories(getNRPMediaDir(folder));
        mark = new MarkCommand();
        CommandManager::INSTANCE.addCommand(mark);
        top = std::make_unique<Playlist>();
        playlist = top.get();
    }

    void TearDown() override {
        // A test that leaves an inserted playlist playing ends it first.
        while (Current() && Current() != top.get())
            Current()->StopNow(1);
        top.reset();
        Playlist::DeleteEndedPlaylists();
        CommandManager::INSTANCE.removeCommand(mark);
        delete mark;
        std::error_code ignored;
        for (const char* folder : { "/playlists", "/sequences", "/music", "/videos" })
            std::filesystem::remove_all(getNRPMediaDir(folder), ignored);
        NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
        LoggedTest::TearDown();
    }

    // A command entry that records `tag` when it runs.
    static Json::Value Mark(const std::string& tag) {
        Json::Value entry;
        entry["type"] = "command";
        entry["command"] = MarkCommand::NAME;
        entry["args"].append(tag);
        entry["note"] = tag;
        return entry;
    }

    static Json::Value Pause(double seconds) {
        Json::Value entry;
        entry["type"] = "pause";
        entry["duration"] = seconds;
        return entry;
    }

    static Json::Value Entry(const std::string& type) {
        Json::Value entry;
        entry["type"] = type;
        return entry;
    }

    static Json::Value Entries(const std::vector<Json::Value>& entries) {
        Json::Value list(Json::arrayValue);
        for (const Json::Value& entry : entries)
            list.append(entry);
        return list;
    }

    // Marks "<prefix>1" to "<prefix><count>".
    static Json::Value Marks(const std::string& prefix, int count) {
        Json::Value list(Json::arrayValue);
        for (int i = 1; i <= count; i++)
            list.append(Mark(prefix + std::to_string(i)));
        return list;
    }

    // A playlist document; a null section is left out.
    static Json::Value Document(const Json::Value& leadIn, const Json::Value& main, const Json::Value& leadOut,
                                int repeat = 0, int loopCount = 0) {
        Json::Value root;
        root["name"] = "test";
        if (!leadIn.isNull())
            root["leadIn"] = leadIn;
        if (!main.isNull())
            root["mainPlaylist"] = main;
        if (!leadOut.isNull())
            root["leadOut"] = leadOut;
        root["repeat"] = repeat;
        root["loopCount"] = loopCount;
        return root;
    }

    static std::string PlaylistPath(const std::string& name) {
        return getNRPMediaDir("/playlists/" + name + ".json");
    }

    static void WritePlaylist(const std::string& name, const Json::Value& root) {
        ASSERT_TRUE(SaveJsonToFile(root, PlaylistPath(name), "\t"));
    }

    static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    static Playlist* Current() { return playlist; }

    // One pass of the player over whichever playlist is current.
    static int Pass() { return Current()->Process(); }

    // Passes until a start left to the passes (one that replaced a running
    // playlist waits a second) has been made; false when none was in time.
    static bool PassUntilStarted() {
        return eventually([] {
            Pass();
            return Current()->GetCurrentState() != "idle";
        });
    }

    // Passes until the current playlist is idle; the number of passes made.
    static int RunUntilIdle(int maxPasses = 200) {
        int passes = 0;
        while (passes < maxPasses && Current()->IsPlaying()) {
            Pass();
            passes++;
        }
        return passes;
    }

    // Notes of the entries of a section, in order.
    static std::vector<std::string> Notes(const Playlist::Section& section) {
        std::vector<std::string> notes;
        for (const auto& entry : section)
            notes.push_back(entry->GetNote());
        return notes;
    }

    // Log lines holding `text`.
    int LogCount(const std::string& text) const {
        int count = 0;
        std::istringstream log(LogText());
        for (std::string line; std::getline(log, line);)
            count += line.find(text) != std::string::npos;
        return count;
    }

    std::vector<std::string>& Marked() { return mark->marks; }

    MarkCommand* mark = nullptr;
    std::unique_ptr<Playlist> top;
};
