#pragma once
// Files the unit tests make for themselves: a scratch directory that goes
// away with everything in it, and a fixture that sends the log into one.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "log.h"

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh directory /tmp/<prefix>XXXXXX, removed with its contents when the
// object goes. path() is empty when it could not be made.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& prefix = "nrptest.") {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(pattern.data()))
            dir = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return dir; }
    std::string path(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// A scratch directory per test, with the log pointed at "test.log" inside it
// for the length of the test.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty()) << "cannot create a scratch directory in /tmp";
        SetLogFile(LogPath().c_str());
        // A rate-limited line an earlier test wrote must not hold back this test's.
        LogRateLimit::ForgetAll();
    }
    void TearDown() override { SetLogFile(""); }

    const std::string& Dir() const { return scratch.path(); }
    std::string Path(const std::string& name) const { return scratch.path(name); }
    std::string LogPath() const { return scratch.path("test.log"); }
    std::string LogText() const { return readFile(LogPath()); }

    // The messages of the log lines, without their time, thread and source.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> messages;
        std::istringstream text(LogText());
        for (std::string line; std::getline(text, line);) {
            size_t start = line.find(": ", line.find("] ")) + 2;
            messages.push_back(line.substr(start));
        }
        return messages;
    }

private:
    ScratchDirectory scratch;
};
