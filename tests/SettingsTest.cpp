// Tests of the settings store, the settings file, the mode and the directories.
// They run from the temporary installation root set up by TempInstallRoot.cpp;
// each test writes the settings file it needs, since the store and its
// directories live for the whole process.

#include "settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/json.h>

#include "Warnings.h"
#include "log.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream truncates the file, then is flushed and closed when the statement ends, so
// a LoadSettings call on the next line sees the whole of contents and nothing of an earlier file.
void writeSettingsFile(const std::string& contents) {
    std::ofstream(getNRPMediaDir("/settings")) << contents;
}

// Puts back only what it knows tests disturb: the media folder, nrpMode and the LOG_SETTINGS
// level. Other names a test stores are not restored here, so a new test should use names that no
// other test depends on.
class SettingsTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        oldSettingsLevel = LOG_SETTINGS.level;
        // An empty media folder, whatever folders an earlier test had made.
        std::error_code ignored;
        // The paths are gathered before any is removed, because it is unspecified whether a
        // directory_iterator notices entries deleted while it is walking.
        std::vector<fs::path> made;
        // With the error code argument, a media folder that cannot be opened gives an end iterator
        // instead of an exception, and the loop is skipped.
        for (const auto& entry : fs::directory_iterator(getNRPMediaDir(), ignored))
            made.push_back(entry.path());
        for (const fs::path& path : made)
            fs::remove_all(path, ignored);
    }
    // The mode goes back to player because some tests leave it at remote or bridge. The unlink
    // acts on the name itself, so a FIFO is removed without being opened and a symlink without
    // touching its target.
    void TearDown() override {
        SetSetting("nrpMode", "player");
        unlink(getNRPMediaDir("/settings").c_str());
        LOG_SETTINGS.level = oldSettingsLevel;
        LoggedTest::TearDown();
    }

    int oldSettingsLevel = LOG_LEVEL_INFO;
};

} // namespace

TEST_F(SettingsTest, DirectoriesComeFromTheProgramPathAndTheMediaRootFile) {
    // Building a std::string from a null pointer is undefined, so the variable has to be set
    // before this test runs.
    std::string root = getenv("NRP_TEST_INSTALL_ROOT");
    EXPECT_EQ(getNRPDDir(), root);
    EXPECT_EQ(getNRPDDir("/www/settings.json"), root + "/www/settings.json");
    EXPECT_EQ(getNRPMediaDir("/settings"), root + "/media/settings");
    // Already naming the directory (blanks aside), the file is not rewritten.
    EXPECT_EQ(readFile(root + "/www/media_root.txt"), "  " + root + "/media\n");
}

TEST_F(SettingsTest, SettingsFileLinesAreParsedLeniently) {
    // Equals signs split a line and a run of them counts as one: "a=b" is cut to a, while
    // DoubledEquals==value still gives value. Blanks outside the quotes and just inside them are
    // dropped, and the last line needs no newline.
    writeSettingsFile("CutAtEquals = \"a=b\"\n"
                      "  \" Quoted Name \"  =   \"  spaced value  \"  \n"
                      "\n"
                      "=\n"
                      "===\n"
                      "NoValue\n"
                      "EmptyValue = \"\"\n"
                      "DoubledEquals==value\n"
                      "Unterminated = last");
    testing::internal::CaptureStderr();
    // One bad line does not fail the load: NoValue is reported and skipped, and the lines after it
    // are still stored.
    EXPECT_EQ(LoadSettings(nullptr), 0);
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(getSetting("CutAtEquals"), "a");
    EXPECT_EQ(getSetting("Quoted Name"), "spaced value");
    // The fallback tells stored from absent: EmptyValue is stored as empty text, so "absent" is
    // not returned, whereas NoValue was never stored and does return it.
    EXPECT_EQ(getSetting("EmptyValue", "absent"), "");
    EXPECT_EQ(getSetting("DoubledEquals"), "value");
    EXPECT_EQ(getSetting("Unterminated"), "last");
    EXPECT_EQ(getSetting("NoValue", "absent"), "absent");
    // Comparing the whole capture also proves that the blank line and the lines holding only
    // equals signs are passed over silently.
    EXPECT_EQ(errors, "Error tokenizing value for NoValue setting\n");
}

TEST_F(SettingsTest, MissingSettingsFileReturnsMinusOneButStillReadsTheSystemId) {
    unlink(getNRPMediaDir("/settings").c_str());
    // The message about the missing file is looked up in the log below, so the level is raised
    // before the load.
    LOG_SETTINGS.level = LOG_LEVEL_EXCESS;
    EXPECT_EQ(LoadSettings(nullptr), -1);
    EXPECT_NE(
        LogText().find("Attempted to load settings file " + getNRPMediaDir("/settings") + " which does not exist!\n"),
        std::string::npos);
    // Only the first line of get_uuid's output, without its newline.
    EXPECT_EQ(getSetting("SystemUUID"), "fixture-uuid-1234");
}

TEST_F(SettingsTest, ASettingsFileThatIsAFifoOrADeviceIsRefusedAtOnce) {
    // Opening a FIFO would wait for a writer; /dev/zero is one endless line.
    std::string path = getNRPMediaDir("/settings");
    // Each maker returns 0 on success, as mkfifo and symlink do, and holds path by reference,
    // which outlives the loop.
    const std::function<int()> makers[] = {
        [&] { return mkfifo(path.c_str(), 0600); },
        [&] { return symlink("/dev/zero", path.c_str()); },
    };
    for (const auto& make : makers) {
        // mkfifo and symlink both fail if the name exists, so the FIFO of the first pass must go
        // before the symlink is made.
        unlink(path.c_str());
        ASSERT_EQ(make(), 0);
        EXPECT_EQ(LoadSettings(nullptr), -1);
        EXPECT_NE(LogText().find("Not reading " + path + ": it is not a regular file"), std::string::npos)
            << LogText();
    }
}

// The daemon reads its settings before its log has a destination: the
// refusal is said on standard error at once, then in the log and in the
// status warnings once the log is open.
TEST_F(SettingsTest, ASettingsFileThatCannotBeReadIsSaidOnStderrThenInTheLogAndTheWarnings) {
    std::string path = getNRPMediaDir("/settings");
    std::string problem =
        "The settings file " + path + " could not be read (it is not a regular file); running on default settings";
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    SetLogFile("");
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSettings(nullptr), -1);
    // An exact match: the problem is written once, with a newline, and nothing else reaches
    // standard error during the load.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), problem + "\n");
    // The text is kept after LoadSettings returns, which is what lets ReportMediaDirAndSettings
    // repeat it later in the log and the warnings.
    EXPECT_EQ(SettingsFileProblem(), problem);

    SetLogFile(LogPath().c_str());
    EXPECT_TRUE(PrepareMediaDir());
    ReportMediaDirAndSettings();
    EXPECT_NE(LogText().find(problem + "\n"), std::string::npos) << LogText();
    std::list<std::string> warnings = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), problem), warnings.end());
    // The warnings are held statically and the fixture does not clear them, so this one would
    // otherwise remain for later tests.
    WarningHolder::RemoveWarning(problem);

    // A file that reads leaves nothing to say.
    unlink(path.c_str());
    // The FIFO has to be unlinked before this call, since opening it for writing would block until
    // a reader appeared.
    writeSettingsFile("A = \"1\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSettings(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(SettingsFileProblem(), "");
    unlink(path.c_str());
    // The result is -1 for a missing file as well as for an unreadable one; only
    // SettingsFileProblem tells the two apart.
    EXPECT_EQ(LoadSettings(nullptr), -1);
    EXPECT_EQ(SettingsFileProblem(), "") << "a missing file is a fresh installation, not a fault";
}

TEST_F(SettingsTest, MissingStandardFoldersOfTheMediaFolderAreCreated) {
    std::string media = getNRPMediaDir();
    fs::remove_all(media + "/music");
    fs::remove_all(media + "/upload");
    // One folder exists beforehand with a file in it, so the test covers a partly filled media
    // folder as well as missing ones.
    fs::create_directories(media + "/videos");
    std::ofstream(media + "/videos/keep.mp4") << "x";
    LOG_SETTINGS.level = LOG_LEVEL_INFO;
    LoadSettings(nullptr); // no settings file: nothing to report about it

    EXPECT_TRUE(PrepareMediaDir());
    ReportMediaDirAndSettings();
    for (const char* folder : { "config", "logs", "tmp", "scripts", "sequences", "music", "videos", "images",
                                "effects", "playlists", "plugins", "upload" }) {
        EXPECT_TRUE(fs::is_directory(media + "/" + folder)) << folder;
    }
    EXPECT_TRUE(fs::exists(media + "/videos/keep.mp4")) << "what is there is left alone";
    EXPECT_NE(LogText().find("Created the missing folders of the media folder " + media + ": "), std::string::npos)
        << LogText();
    EXPECT_NE(LogText().find("music"), std::string::npos);

    // Nothing missing, nothing said.
    size_t logged = LogText().size();
    EXPECT_TRUE(PrepareMediaDir());
    ReportMediaDirAndSettings();
    // Comparing lengths catches any added text, not just a second "Created" line.
    EXPECT_EQ(LogText().size(), logged) << LogText();
}

TEST_F(SettingsTest, GetSettingIntReadsLeadingDigits) {
    // The default passed below is 42, which no case expects, so a default returned by mistake
    // would show. Stored text without leading digits gives 0, not the default, and 99999999999 is
    // held at INT_MAX instead of wrapping.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        { "", 0 }, { "12abc", 12 }, { "  -7", -7 }, { "abc", 0 }, { "99999999999", INT_MAX },
    };
    for (const auto& c : cases) {
        SetSetting("IntCase", c.text);
        EXPECT_EQ(getSettingInt("IntCase", 42), c.expected) << "text '" << c.text << "'";
    }
    // The default is used when nothing is stored under the name, in contrast to the stored but
    // unreadable "abc" above.
    EXPECT_EQ(getSettingInt("NeverStored", 42), 42);
    EXPECT_EQ(getSettingInt("", 42), 42);
    EXPECT_EQ(getSetting(nullptr, "fallback"), "fallback");
    // The integer overload stores decimal text, so the value reads back through getSetting as
    // "17".
    SetSetting("IntCase", 17);
    EXPECT_EQ(getSetting("IntCase"), "17");
}

TEST_F(SettingsTest, DefaultsDependOnTheDescribedType) {
    EXPECT_EQ(getSetting("HostName"), "FixtureHost");
    EXPECT_EQ(getSetting("FixtureBrightness"), "75");
    EXPECT_EQ(getSetting("FixtureFlag"), "0");
    EXPECT_EQ(getSetting("FixtureCount"), "0");
    // An empty result instead of "absent" shows that the described setting was stored with an
    // empty default; the next check confirms that the description exists.
    EXPECT_EQ(getSetting("FixtureLabel", "absent"), "");
    EXPECT_TRUE(settings.getSettingsInfo()["settings"].isMember("FixtureLabel"));
}

TEST_F(SettingsTest, OldModesAreUpgradedInTheSettingsFile) {
    // file is the text before loading and upgraded the exact text after it. A rewrite drops blank
    // lines, as the first case shows, while the remote file keeps its blank line because it is not
    // rewritten. For bridge, the file and getNRPmode say player, yet getSetting still answers
    // "bridge". An empty multiSync skips that check, since the remote file does not name the
    // setting and the store may hold an earlier case's value.
    struct Case {
        const char* name;
        std::string file;
        std::string upgraded;
        int mode;
        const char* modeText;
        std::optional<const char*> multiSync;
    } cases[] = {
        { "master appends MultiSyncEnabled",
          "UpgradeName = \"x\"\n\nnrpMode = \"master\"\n\nUpgradeOther = \"1\"\n",
          "UpgradeName = \"x\"\nnrpMode = \"player\"\nUpgradeOther = \"1\"\nMultiSyncEnabled = \"1\"\n",
          PLAYER_MODE, "player", "1" },
        { "master replaces MultiSyncEnabled",
          "MultiSyncEnabled = \"0\"\nnrpMode = \"master\"\nUpgradeName = \"x\"\n",
          "MultiSyncEnabled = \"1\"\nnrpMode = \"player\"\nUpgradeName = \"x\"\n",
          PLAYER_MODE, "player", "1" },
        { "bridge runs as player for now",
          "nrpMode = \"bridge\"\nMultiSyncEnabled = \"0\"\n",
          "nrpMode = \"player\"\nMultiSyncEnabled = \"0\"\n",
          PLAYER_MODE, "bridge", "0" },
        { "remote is left alone",
          "nrpMode = \"remote\"\n\nUpgradeName = \"x\"\n",
          "nrpMode = \"remote\"\n\nUpgradeName = \"x\"\n",
          REMOTE_MODE, "remote", std::nullopt },
    };

    const char* oldScratch = "/tmp/upgradedsettings.txt";
    struct stat before {};
    // Something else may already have left a file of this name, so its state is recorded first and
    // compared at the end, instead of requiring that it be absent.
    bool scratchExisted = stat(oldScratch, &before) == 0;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettingsFile(c.file);
        EXPECT_EQ(LoadSettings(nullptr), 0);
        EXPECT_EQ(getNRPmode(), c.mode);
        EXPECT_EQ(getSetting("nrpMode"), c.modeText);
        if (c.multiSync) {
            EXPECT_EQ(getSetting("MultiSyncEnabled"), *c.multiSync);
        }
        EXPECT_EQ(readFile(getNRPMediaDir("/settings")), c.upgraded);

        // Only files: loading settings makes the media folders that are missing.
        std::vector<std::string> mediaFiles;
        for (const auto& entry : fs::directory_iterator(getNRPMediaDir())) {
            if (!entry.is_directory())
                mediaFiles.push_back(entry.path().filename());
        }
        EXPECT_EQ(mediaFiles, std::vector<std::string>{ "settings" }) << "no scratch file left beside it";
    }

    struct stat after {};
    bool scratchExists = stat(oldScratch, &after) == 0;
    EXPECT_EQ(scratchExists, scratchExisted) << "no shared scratch file in /tmp";
    if (scratchExisted && scratchExists) {
        // If the file was there all along, an unchanged modification time shows that the upgrades
        // did not write to it.
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
}

TEST_F(SettingsTest, BadModeAtRunTimeIsRefusedAndChangesNothing) {
    // The loop proves nothing unless the mode really starts as remote, so a failure here ends the
    // test.
    ASSERT_TRUE(SetSetting("nrpMode", "remote"));
    // "Player" differs from a valid name only in its capital, so this also pins that mode names
    // are case sensitive.
    for (const char* bad : { "bogus", "", "Player" }) {
        EXPECT_FALSE(SetSetting("nrpMode", bad)) << bad;
        EXPECT_EQ(getNRPmode(), REMOTE_MODE);
        EXPECT_EQ(getSetting("nrpMode"), "remote");
    }
}

TEST_F(SettingsTest, BadModeInTheSettingsFileEndsTheProcess) {
    writeSettingsFile("nrpMode = \"conductor\"\n");
    // EXPECT_EXIT runs the load in a child process, so the exit does not end the test program; the
    // last argument is a pattern matched against the child's standard error.
    EXPECT_EXIT(LoadSettings(nullptr), testing::ExitedWithCode(1), "Error parsing mode\n");
}

TEST_F(SettingsTest, LogLevelSettingsSetTheNamedLogger) {
    SetSetting("LogLevel_Playlist", "debug");
    EXPECT_EQ(LOG_PLAYLIST.level, LOG_LEVEL_DEBUG);
    // An empty value sets the logger to warn; it does not leave the debug level chosen above in
    // place.
    SetSetting("LogLevel_Playlist", "");
    EXPECT_EQ(LOG_PLAYLIST.level, LOG_LEVEL_WARN);
    // TearDown restores the level of LOG_SETTINGS only, so without this line LOG_PLAYLIST would
    // stay at warn for later tests.
    SetSetting("LogLevel_Playlist", "info");
}

TEST_F(SettingsTest, SecretValuesNeverReachTheLog) {
    for (const char* name : { "MQTTPassword", "WebSecret", "APIToken", "SomeKey" }) {
        EXPECT_TRUE(isSecretSetting(name)) << name;
    }
    EXPECT_FALSE(isSecretSetting("HostName"));

    // This comes before any secret is handled: at a quieter level the messages might not be
    // written, and their absence would prove nothing about masking.
    LOG_SETTINGS.level = LOG_LEVEL_EXCESS;
    settings.LoadSettingsInfo(); // logs the defaults again
    writeSettingsFile("WebSecret = \"file-secret\"\n");
    LoadSettings(nullptr);
    SetSetting("APIToken", "token-value");
    SetSetting("SomeKey", 12345);
    // These reads check that the real values are still returned, and they also produce the
    // "returning" lines examined below, so they must come before LogText is taken.
    EXPECT_EQ(getSetting("MQTTPassword"), "fixture-secret");
    EXPECT_EQ(getSetting("WebSecret"), "file-secret");
    EXPECT_EQ(getSetting("APIToken"), "token-value");
    EXPECT_EQ(getSettingInt("SomeKey"), 12345);
    EXPECT_EQ(getSetting("HostName"), "FixtureHost");

    std::string text = LogText();
    for (const char* secret : { "fixture-secret", "file-secret", "token-value", "12345" }) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The masked lines prove that the messages were written with the value hidden, and the
    // HostName line that ordinary values stay readable.
    EXPECT_NE(text.find("Setting default for 'MQTTPassword' setting to '********'\n"), std::string::npos);
    EXPECT_NE(text.find("getSetting(APIToken) returning '********'\n"), std::string::npos);
    EXPECT_NE(text.find("getSettingInt(SomeKey) returning ********\n"), std::string::npos);
    EXPECT_NE(text.find("getSetting(HostName) returning 'FixtureHost'\n"), std::string::npos);
}

TEST_F(SettingsTest, ModeNames) {
    // Modes are not combined as bits: 3 is 1 + 2 and still gives "unknown".
    for (auto [mode, name] : std::vector<std::pair<int, std::string>>{
             { 1, "bridge" }, { 2, "player" }, { 3, "unknown" }, { 6, "master" }, { 8, "remote" } }) {
        char* text = modeToString(mode);
        EXPECT_EQ(text, name);
        // modeToString hands over a string that the caller must release with free, whereas the
        // result of getNRPmodeStr needs no release.
        free(text);
        EXPECT_EQ(getNRPmodeStr(mode), name);
    }
    SetSetting("nrpMode", "remote");
    // Passing 0, or no argument, asks for the name of the current mode.
    EXPECT_EQ(getNRPmodeStr(0), "remote");
    EXPECT_EQ(getNRPmodeStr(), "remote");
}

TEST_F(SettingsTest, ConcurrentReadersNeverSeeTornValues) {
    const std::string shortValue = "short";
    // The two values differ greatly in length, 5 against 200 characters, so a read that overlapped
    // a write could show up as a cut or mixed string matching neither.
    const std::string longValue(200, 'L');
    // Stored before the threads start, so a reader that runs first finds a valid value and not the
    // default for a missing name.
    SetSetting("SharedValue", shortValue);

    std::atomic<bool> torn{ false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                SetSetting("SharedValue", i % 2 ? longValue : shortValue);
                // New names grow the store while others read it.
                SetSetting("Grow" + std::to_string(t) + "_" + std::to_string(i), i);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                std::string value = getSetting("SharedValue");
                if (value != shortValue && value != longValue) {
                    torn = true;
                }
                // Writer 0 adds this name on its second turn, so it may or may not exist yet. The
                // result is ignored; the lookup is there to run while the store grows.
                getSettingInt("Grow0_1");
            }
        });
    }
    for (auto& thread : threads) {
        // Every thread must be joined before torn is checked and the vector is destroyed, since
        // destroying a joinable std::thread terminates the program.
        thread.join();
    }
    EXPECT_FALSE(torn);
    // The last name added by the last writer, t = 3 and i = 499, must have survived the concurrent
    // inserts.
    EXPECT_EQ(getSettingInt("Grow3_499"), 499);
}
