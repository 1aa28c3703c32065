// Tests of the plug-in host: channel-output plug-in libraries loaded by name
// from beside nrpcore, and user plug-ins from a media directory's plugins
// folder, with their scripts, libraries and commands.

#include "Plugins.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "Plugin.h"
#include "PluginOverrides.h"
#include "ScriptNRPPlugin.h"
#include "commands/Commands.h"
#include "commands/ScriptCommand.h"
#include "common.h"
#include "log.h"
#include "mediadetails.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

// Loads real shared libraries and shell scripts through the one global PluginManager and checks
// which plug-ins come of them, which callbacks reach them and what is logged on failure. The
// fixtures build on one another: the first clears the manager after each test, the second lays out
// a plugins folder and reads back the calls that scripts and the recorder library note in files,
// the third adds command scripts for CommandManager. Playlist and media events sent through the
// manager are delivered in the background, so a test calls WaitForEvents() or Cleanup() before
// reading those files.
class PluginsTest : public LoggedTest {
protected:
    void TearDown() override {
        // The manager is global, so its plug-ins would stay for the next test. They go first,
        // while the log fixture can still take what their unloading writes.
        PluginManager::INSTANCE.Cleanup();
        LoggedTest::TearDown();
    }

    // Compares the end of a message, because the directory in front of a library's name depends on
    // where the program is installed.
    bool loggedEnding(const std::string& end) const {
        auto messages = LogMessages();
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return endsWith(m, end); });
    }
};

TEST_F(PluginsTest, LoadsALibraryByNameOnceAndFindsItsPluginAfterwards) {
    NRPPlugins::Plugin* plugin = PluginManager::INSTANCE.findPlugin("TestProbe", "nrp-co-TestProbe");
    ASSERT_TRUE(plugin) << LogText();
    EXPECT_EQ(plugin->getName(), "TestProbe");
    // The cast relies on type information, so library and host have to share these classes across
    // the library boundary.
    EXPECT_TRUE(dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(plugin));
    // The same pointer means the second call was answered from the loaded plug-ins. That needs the
    // plug-in's own name to equal the one asked for.
    EXPECT_EQ(PluginManager::INSTANCE.findPlugin("TestProbe", "nrp-co-TestProbe"), plugin);
    EXPECT_EQ(LogText(), "");
}

TEST_F(PluginsTest, ThePluginNameStandsInForAnEmptyLibraryName) {
    // With an empty second argument the first becomes the library name, and "lib" and ".so" are
    // put around it.
    EXPECT_FALSE(PluginManager::INSTANCE.findPlugin("nrp-co-NoSuchType", ""));
    EXPECT_TRUE(LogText().find("Failed to load plugin: libnrp-co-NoSuchType.so     Error: ") != std::string::npos)
        << LogText();
}

TEST_F(PluginsTest, LibrariesThatMakeNoPluginAreReported) {
    EXPECT_FALSE(PluginManager::INSTANCE.findPlugin("TestNoEntry", "nrp-co-TestNoEntry"));
    // Libraries beside nrpcore are opened by their path there.
    EXPECT_TRUE(loggedEnding("/libnrp-co-TestNoEntry.so")) << LogText();
    // This library opens but lacks the entry function; the next one has it but returns null. The
    // two are reported with different messages.
    EXPECT_TRUE(LogText().find("Failed to find  createPlugin() function in shlib /") != std::string::npos);
    EXPECT_FALSE(PluginManager::INSTANCE.findPlugin("TestNullPlugin", "nrp-co-TestNullPlugin"));
    EXPECT_TRUE(LogText().find("Failed to create plugin from shlib /") != std::string::npos) << LogText();
    EXPECT_TRUE(loggedEnding("/libnrp-co-TestNullPlugin.so")) << LogText();
    // Each of the two failed finds also leaves one general line. Searching for position 0 counts
    // just the messages that begin with it.
    auto messages = LogMessages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("Failed to load plugin: ") == 0; }),
              2)
        << LogText();
}

TEST_F(PluginsTest, AnOutputPluginKeepingTheDefaultMakesNoOutputs) {
    auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("TestNoOutputs", "nrp-co-TestNoOutputs"));
    ASSERT_TRUE(plugin) << LogText();
    // The plug-in has the channel-output type but keeps the base body, whose answer is null. A
    // caller has to expect that.
    EXPECT_EQ(plugin->createChannelOutput(0, 10), nullptr);
}

// ---------------------------------------------------------------- user plug-ins

namespace fs = std::filesystem;

// A media directory's plugins folder for one test, with the installation's
// event script in place and the calls of every script gathered in one file.
class UserPluginsTest : public PluginsTest {
protected:
    void SetUp() override {
        PluginsTest::SetUp();
        fs::create_directories(getNRPDDir("/scripts"));
        // Copied afresh for each test, because one of them takes away the script's right to be
        // executed.
        fs::copy_file(NRP_EVENT_SCRIPT, getNRPDDir("/scripts/eventScript"), fs::copy_options::overwrite_existing);
        fs::permissions(getNRPDDir("/scripts/eventScript"), fs::perms::owner_all);
        fs::create_directories(getNRPMediaDir("/plugins"));
        fs::create_directories(getNRPMediaDir("/tmp"));
    }
    void TearDown() override {
        // Plug-ins must be unloaded before their folder is removed: a script plug-in with the
        // lifecycle callback runs its script once more, for shutdown, when it goes.
        PluginsTest::TearDown();
        // Registered commands would otherwise outlive the test and point at scripts that are about
        // to be deleted.
        CommandManager::INSTANCE.Cleanup();
        fs::remove_all(getNRPMediaDir("/plugins"));
        fs::remove(callsPath());
        fs::remove(recorderCallsPath());
    }

    static std::string callsPath() { return getNRPMediaDir("/tmp/scripts.calls"); }
    static std::string recorderCallsPath() { return getNRPMediaDir("/tmp/Recorder.calls"); }

    static void writeExecutable(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        // The unnamed stream closes at the end of the statement, so the text is complete before
        // anything can run it.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
    }

    // A callbacks script answering `answer` to "--list" and otherwise
    // recording its own path and its arguments, each in brackets.
    static std::string callbacksScript(const std::string& answer) {
        // The answer lands between single quotes of the shell, so it must not contain one itself.
        // The redirection behind the braces appends a call as one line, such as the script's path
        // followed by " [--type] [media]". A query leaves no line.
        return "#!/bin/sh\n"
               "if [ \"$1\" = --list ]; then printf '%s\\n' '" +
               answer +
               "'; exit 0; fi\n"
               "{ printf '%s' \"$0\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
               callsPath() + "\n";
    }
    static std::string plugin(const std::string& name) { return getNRPMediaDir("/plugins/" + name); }
    static void makeScriptPlugin(const std::string& name, const std::string& answer,
                                 const std::string& file = "callbacks.sh") {
        writeExecutable(plugin(name) + "/" + file, callbacksScript(answer));
    }
    // The recording library as `file` in the plug-in directory.
    static void placeLibrary(const std::string& name, const std::string& file,
                             const std::string& library = "libTestRecorder.so") {
        fs::create_directories(plugin(name));
        // A link to the built library, not a copy. Making it throws if the name is already taken,
        // so a test that places a library twice has to remove the directory in between.
        fs::create_symlink(getNRPDDir("/src/" + library), plugin(name) + "/" + file);
    }

    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> result;
        // A script that was not called leaves no file, and the tests then expect an empty list.
        std::istringstream text(readFile(path));
        for (std::string line; std::getline(text, line);)
            result.push_back(line);
        return result;
    }
    static std::vector<std::string> scriptCalls() { return lines(callsPath()); }
    static std::vector<std::string> recorderCalls() { return lines(recorderCallsPath()); }
};

TEST_F(UserPluginsTest, TheAnswerToTheQueryDecidesWhatThePluginIs) {
    struct Case {
        std::string answer;
        std::string library;   // placed in the directory; empty for none
        bool scripted;         // a script plug-in is made
        std::vector<std::string> calls; // of a playlist then a media event
    };
    std::string script = plugin("p") + "/callbacks.sh";
    std::string playlistCall =
        script + " [--type] [playlist] [--data] [{\"Action\":\"start\",\"Item\":0,\"Section\":\"Main\"}]";
    // An empty description still gives Media, Sequence and type, while the numbers and names of
    // the song are left out when the details are unset.
    std::string mediaCall = script + " [--type] [media] [--data] [{\"Media\":\"\",\"Sequence\":\"\",\"type\":null}]";
    // A plain "c++" looks for lib<directory>.so, here libp.so; "c++:lib.so" names the file itself;
    // and "c++x" is still taken as "c++". A row without a script callback or a library must give
    // no plug-in.
    const Case cases[] = {
        { "media,playlist", "", true, { playlistCall, mediaCall } },
        // Blanks belong to the word: " playlist" names nothing.
        { "media, playlist", "", true, { mediaCall } },
        { "playlist,,", "", true, { playlistCall } },
        { "c++", "libp.so", false, {} },
        { "c++:lib.so", "lib.so", false, {} },
        { "c++x", "libp.so", false, {} },
        // A script callback wins over the library.
        { "media,c++", "libp.so", true, { mediaCall } },
        { "other", "", false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("answer \"" + c.answer + "\"");
        makeScriptPlugin("p", c.answer);
        if (!c.library.empty())
            placeLibrary("p", c.library);
        NRPPlugins::Plugin* made = PluginManager::INSTANCE.loadUserPlugin("p");
        // For "media,c++" a library is present but the script wins, so this is false and the
        // plug-in carries the directory's name, not "Recorder".
        bool fromLibrary = !c.scripted && !c.library.empty();
        ASSERT_EQ(made != nullptr, c.scripted || fromLibrary) << LogText();
        if (made)
            EXPECT_EQ(made->getName(), fromLibrary ? "Recorder" : "p");
        // Sent in the same order for each row, even when nothing was loaded, because the expected
        // lists name the playlist call before the media call.
        PluginManager::INSTANCE.playlistCallback(Json::Value(), "start", "Main", 0);
        PluginManager::INSTANCE.mediaCallback(Json::Value(), MediaDetails());
        PluginManager::INSTANCE.WaitForEvents();
        EXPECT_EQ(scriptCalls(), c.calls);
        if (fromLibrary)
            EXPECT_EQ(recorderCalls(), (std::vector<std::string>{ "created", "playlistCallback start Main 0",
                                                                  "mediaCallback  " }));
        // The rows all use the name "p". The manager has to forget it, and the files have to go,
        // or a row would find the plug-in and the calls of the one before.
        PluginManager::INSTANCE.Cleanup();
        fs::remove_all(plugin("p"));
        fs::remove(callsPath());
        fs::remove(recorderCallsPath());
    }
}

TEST_F(UserPluginsTest, TheFolderScanTakesDirectoriesAndVouchedForLinksOnly) {
    ScratchDirectory elsewhere;
    // Three things the scan must pass over follow: a plain file, a hidden directory, and a link to
    // a directory that holds no .linkOK file.
    std::ofstream(plugin("afile")) << "not a plug-in\n";
    makeScriptPlugin(".hidden", "playlist");
    writeExecutable(elsewhere.path("unvouched/callbacks.sh"), callbacksScript("playlist"));
    fs::create_directory_symlink(elsewhere.path("unvouched"), plugin("unvouched"));
    writeExecutable(elsewhere.path("vouched/callbacks.sh"), callbacksScript("playlist"));
    // The empty .linkOK file lies inside the link's target; its presence is what lets the scan
    // follow the link.
    std::ofstream(elsewhere.path("vouched/.linkOK"));
    fs::create_directory_symlink(elsewhere.path("vouched"), plugin("linked"));
    // With both file names present just "callbacks" is used, so "both" must appear once, without
    // the ".sh".
    makeScriptPlugin("both", "playlist", "callbacks");
    makeScriptPlugin("both", "playlist", "callbacks.sh");

    PluginManager::INSTANCE.loadUserPlugins();
    PluginManager::INSTANCE.playlistCallback(Json::Value(), "stop", "Main", 1);
    PluginManager::INSTANCE.WaitForEvents();

    // A set, because the order in which a directory is listed is not fixed. The text up to the
    // first blank is the script's own path.
    std::set<std::string> scripts;
    for (const std::string& call : scriptCalls())
        scripts.insert(call.substr(0, call.find(' ')));
    EXPECT_EQ(scripts, (std::set<std::string>{ plugin("linked") + "/callbacks.sh", plugin("both") + "/callbacks" }));
    NRPPlugins::Plugin* linked = PluginManager::INSTANCE.findPlugin("linked");
    ASSERT_TRUE(linked);
    // The plug-in is named after the link in the plugins folder, not after the target directory
    // "vouched".
    EXPECT_EQ(linked->getName(), "linked");
}

TEST_F(UserPluginsTest, FindPluginFallsBackToAUserPluginWhichTheScanThenSkips) {
    makeScriptPlugin("lazy", "playlist");
    // There is no library of this name, so the call goes on to the directory in the plugins
    // folder.
    NRPPlugins::Plugin* lazy = PluginManager::INSTANCE.findPlugin("lazy");
    ASSERT_TRUE(lazy) << LogText();
    EXPECT_EQ(lazy->getName(), "lazy");
    // The library's complaint is not an error once the user plug-in served.
    EXPECT_EQ(LogText().find("Failed to load plugin"), std::string::npos) << LogText();
    PluginManager::INSTANCE.loadUserPlugins();
    PluginManager::INSTANCE.playlistCallback(Json::Value(), "stop", "Main", 1);
    PluginManager::INSTANCE.WaitForEvents();
    // Had the scan loaded the plug-in a second time, the one event would have run the script
    // twice.
    EXPECT_EQ(scriptCalls().size(), 1u);
}

TEST_F(UserPluginsTest, ALibraryWhosePluginHasAnotherNameIsOpenedOnEveryFind) {
    // The library's plug-in calls itself "Recorder", so looking for "Other" among the loaded
    // plug-ins finds nothing, and each call opens the library and makes another object.
    NRPPlugins::Plugin* first = PluginManager::INSTANCE.findPlugin("Other", "TestRecorder");
    NRPPlugins::Plugin* second = PluginManager::INSTANCE.findPlugin("Other", "TestRecorder");
    ASSERT_TRUE(first && second) << LogText();
    EXPECT_NE(first, second);
    const char data[] = "for both";
    // The data goes by the plug-in's own name: both objects called "Recorder" get it, and the next
    // call, to "Other", reaches neither. The length 8 leaves out the terminating zero.
    PluginManager::INSTANCE.multiSyncData("Recorder", reinterpret_cast<const uint8_t*>(data), 8);
    PluginManager::INSTANCE.multiSyncData("Other", reinterpret_cast<const uint8_t*>(data), 8);
    EXPECT_EQ(recorderCalls(),
              (std::vector<std::string>{ "created", "created", "multiSyncData for both", "multiSyncData for both" }));
}

// The host must tell a library's own bodies from the base bodies it
// inherits, or it would call plug-ins that asked for nothing.
TEST_F(UserPluginsTest, PluginsAreFiledByCapabilityAndOnlyTheirOwnBodiesAreCalled) {
    using namespace NRPPlugins;
    // Two libraries whose plug-ins have the same four capabilities: one defines none of the bodies
    // asked about below, the other all but eventCallback. A cast alone therefore cannot tell them
    // apart.
    placeLibrary("inert", "libinert.so", "libTestInert.so");
    makeScriptPlugin("inert", "c++");
    placeLibrary("recorder", "librecorder.so");
    makeScriptPlugin("recorder", "c++");
    Plugin* inert = PluginManager::INSTANCE.loadUserPlugin("inert");
    Plugin* recorder = PluginManager::INSTANCE.loadUserPlugin("recorder");
    ASSERT_TRUE(inert && recorder) << LogText();
    EXPECT_EQ(inert->getName(), "Inert");

    for (Plugin* plugin : { inert, recorder }) {
        // The expected answer for the checks below: false throughout for "Inert", true for the
        // recorder.
        bool own = plugin == recorder;
        SCOPED_TRACE(plugin->getName());
        auto* events = dynamic_cast<PlaylistEventPlugin*>(plugin);
        auto* outputs = dynamic_cast<ChannelOutputPlugin*>(plugin);
        auto* data = dynamic_cast<ChannelDataPlugin*>(plugin);
        auto* apis = dynamic_cast<APIProviderPlugin*>(plugin);
        ASSERT_TRUE(events && outputs && data && apis);
        EXPECT_EQ(overrides(plugin, &Plugin::multiSyncData), own);
        EXPECT_EQ(overrides(events, &PlaylistEventPlugin::mediaCallback), own);
        EXPECT_EQ(overrides(events, &PlaylistEventPlugin::playlistCallback), own);
        // Neither library has a body of its own for this one, so it is false even for the
        // recorder.
        EXPECT_FALSE(overrides(events, &PlaylistEventPlugin::eventCallback));
        EXPECT_EQ(overrides(outputs, &ChannelOutputPlugin::createChannelOutput), own);
        EXPECT_EQ(overrides(data, &ChannelDataPlugin::modifySequenceData), own);
        EXPECT_EQ(overrides(data, &ChannelDataPlugin::modifyChannelData), own);
        EXPECT_EQ(overrides(apis, &APIProviderPlugin::registerApis), own);
        EXPECT_EQ(overrides(apis, &APIProviderPlugin::unregisterApis), own);
        EXPECT_EQ(overrides(apis, &APIProviderPlugin::addControlCallbacks), own);
    }

    std::vector<uint8_t> frame(8, 0);
    PluginManager::INSTANCE.modifySequenceData(0, frame.data());
    PluginManager::INSTANCE.modifyChannelData(0, frame.data());
    std::map<int, std::function<bool(int)>> callbacks;
    PluginManager::INSTANCE.addControlCallbacks(callbacks);
    const uint8_t packet[] = { 'x' };
    // Addressed to the plug-in that kept the base body, so it must leave no trace in the
    // recorder's list.
    PluginManager::INSTANCE.multiSyncData("Inert", packet, 1);
    // The whole list is compared, so a call that nobody asked for would fail here too.
    EXPECT_EQ(recorderCalls(), (std::vector<std::string>{ "created", "modifySequenceData", "modifyChannelData",
                                                          "addControlCallbacks" }));

    // Deletes both plug-ins; the two pointers above must not be used from here on.
    PluginManager::INSTANCE.Cleanup();
    EXPECT_FALSE(PluginManager::INSTANCE.hasPlugins());
    // With the manager empty these calls must do nothing. A line from either would come after
    // "deleted" and "unloaded" and spoil the comparison below.
    PluginManager::INSTANCE.modifyChannelData(0, frame.data());
    PluginManager::INSTANCE.multiSyncData("Recorder", packet, 1);
    // The object goes while its code is still there.
    std::vector<std::string> calls = recorderCalls();
    // Taking the last two lines needs at least two, or the range below would begin before the
    // vector.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{ "deleted", "unloaded" }));
}

TEST_F(UserPluginsTest, TheFrameHooksChangeTheBufferInPlace) {
    fs::create_directories(getNRPMediaDir("/config"));
    // Written before the plug-in is made, since that is when it reads its settings, under its own
    // name "Recorder" and not the directory's. Once loaded it no longer needs the file.
    std::ofstream(getNRPMediaDir("/config/plugin.Recorder")) << "sequenceChannel = 2\nsequenceValue = 7\n"
                                                                "channelChannel = 3\nchannelValue = 9\n";
    placeLibrary("recorder", "librecorder.so");
    makeScriptPlugin("recorder", "c++");
    ASSERT_TRUE(PluginManager::INSTANCE.loadUserPlugin("recorder")) << LogText();
    fs::remove(getNRPMediaDir("/config/plugin.Recorder"));
    std::vector<uint8_t> frame(4, 1);
    PluginManager::INSTANCE.modifySequenceData(40, frame.data());
    // Channels count from 1, so sequenceChannel 2 changes index 1. The 40 is no position in the
    // buffer, which has just four bytes.
    EXPECT_EQ(frame, (std::vector<uint8_t>{ 1, 7, 1, 1 }));
    PluginManager::INSTANCE.modifyChannelData(40, frame.data());
    // The second hook gets the buffer as the first one left it: the 7 stays and the 9 is added at
    // index 2.
    EXPECT_EQ(frame, (std::vector<uint8_t>{ 1, 7, 9, 1 }));
}

TEST_F(UserPluginsTest, AScriptPluginRunsItsScriptForEachEventWithTheDocuments) {
    makeScriptPlugin("show", "media,playlist,lifecycle");
    std::string script = plugin("show") + "/callbacks.sh";
    ASSERT_TRUE(PluginManager::INSTANCE.loadUserPlugin("show")) << LogText();
    // The startup call has already been made when loading returns, so there is nothing to wait
    // for.
    EXPECT_EQ(scriptCalls(), (std::vector<std::string>{ script + " [--type] [lifecycle] [startup]" }));

    Json::Value playlist;
    playlist["name"] = "Evening";
    // "Action" and "Item" are keys the document sets itself. The stale values must give way to the
    // arguments, "playing" and 3.
    playlist["Action"] = "stale";
    playlist["Item"] = "stale";
    // For type "both" the names are taken from the nested "sequence" and "media" objects; the
    // entry of type "media" further down has its file name directly in the entry.
    playlist["currentEntry"]["type"] = "both";
    playlist["currentEntry"]["sequence"]["sequenceName"] = "song.fseq";
    playlist["currentEntry"]["media"]["mediaFilename"] = "song.mp3";
    MediaDetails details;
    details.title = "Song";
    details.artist = "Band";
    // Numbers reach the script as text, such as "125", and the track is passed on even when it is
    // -1.
    details.length = 125;
    details.minutes = 2;
    details.seconds = 5;
    details.track = -1;
    PluginManager::INSTANCE.playlistCallback(playlist, "playing", "MainPlaylist", 3);
    PluginManager::INSTANCE.mediaCallback(playlist, details);
    Json::Value mediaEntry;
    mediaEntry["currentEntry"]["type"] = "media";
    mediaEntry["currentEntry"]["mediaFilename"] = "clip.mp4";
    // An entry of type "media" has no sequence, so this name must not appear and "Sequence" stays
    // empty.
    mediaEntry["currentEntry"]["sequence"]["sequenceName"] = "ignored.fseq";
    PluginManager::INSTANCE.mediaCallback(mediaEntry, MediaDetails());
    // Used instead of WaitForEvents() because it also makes the shutdown call. The events still
    // waiting are delivered before it, as the expected order shows.
    PluginManager::INSTANCE.Cleanup();

    // The JSON can be compared as text because jsoncpp keeps an object's keys sorted, capitals
    // before small letters: "Action" comes before "currentEntry".
    EXPECT_EQ(scriptCalls(),
              (std::vector<std::string>{
                  script + " [--type] [lifecycle] [startup]",
                  script + " [--type] [playlist] [--data] [{\"Action\":\"playing\",\"Item\":3,\"Section\":"
                           "\"MainPlaylist\",\"currentEntry\":{\"media\":{\"mediaFilename\":\"song.mp3\"},"
                           "\"sequence\":{\"sequenceName\":\"song.fseq\"},\"type\":\"both\"},\"name\":\"Evening\"}]",
                  script + " [--type] [media] [--data] [{\"Media\":\"song.mp3\",\"Sequence\":\"song.fseq\","
                           "\"artist\":\"Band\",\"length\":\"125\",\"minutes\":\"2\",\"seconds\":\"5\","
                           "\"title\":\"Song\",\"track\":\"-1\",\"type\":\"both\"}]",
                  script + " [--type] [media] [--data] [{\"Media\":\"clip.mp4\",\"Sequence\":\"\",\"type\":\"media\"}]",
                  script + " [--type] [lifecycle] [shutdown]",
              }));
}

TEST_F(UserPluginsTest, AnEventScriptThatCannotBeExecutedIsReportedByTheDaemon) {
    // Read and write without execute, so starting the script fails for whoever runs the test. The
    // next SetUp() puts a fresh copy in place.
    fs::permissions(getNRPDDir("/scripts/eventScript"), fs::perms::owner_read | fs::perms::owner_write);
    makeScriptPlugin("p", "media,lifecycle");
    std::string script = plugin("p") + "/callbacks.sh";
    // The query for the script's callbacks already fails, so the manager makes no plug-in. The one
    // below is made by hand to reach the other failures.
    EXPECT_FALSE(PluginManager::INSTANCE.loadUserPlugin("p"));
    {
        // The inner block matters: the constructor makes the startup call and the destructor the
        // shutdown call, which gives the two lifecycle failures counted below.
        ScriptNRPPlugin scripted("p", script, "media,lifecycle");
        scripted.mediaCallback(Json::Value(), MediaDetails());
    }
    EXPECT_TRUE(scriptCalls().empty());
    std::vector<std::string> messages = LogMessages();
    auto logged = [&](const std::string& text) {
        // Counts messages equal to the whole text, not ones that merely contain it.
        return std::count(messages.begin(), messages.end(), text);
    };
    EXPECT_EQ(logged("We failed to exec our callbacks query!  " + getNRPDDir("/scripts/eventScript") +
                     "  eventScript " + script + " --list"),
              1)
        << LogText();
    EXPECT_EQ(logged("We failed to exec our lifecycle callback!"), 2) << LogText();
    EXPECT_EQ(logged("We failed to exec our media callback!"), 1) << LogText();
}

TEST_F(UserPluginsTest, PlaylistEventsNeverWaitForTheScriptsTheyRun) {
    std::string release = getNRPMediaDir("/tmp/release");
    std::string outcome = getNRPMediaDir("/tmp/outcome");
    // Waits for the test to release it, giving up after a while.
    writeExecutable(plugin("slow") + "/callbacks.sh",
                    "#!/bin/sh\nif [ \"$1\" = --list ]; then echo playlist; exit 0; fi\n"
                    "i=0; while [ ! -e " + release + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "if [ -e " + release + " ]; then echo released; else echo gave up; fi >> " + outcome + "\n");
    ASSERT_TRUE(PluginManager::INSTANCE.loadUserPlugin("slow")) << LogText();
    // The script waits up to 400 times 0.05 seconds, about 20 seconds, for the release file, which
    // is written further down. If this call waited for the script, the file could not appear in
    // time and the outcome would be "gave up".
    PluginManager::INSTANCE.playlistCallback(Json::Value(), "start", "Main", 0);
    PluginManager::INSTANCE.playlistCallback(Json::Value(), "stop", "Main", 0);
    // Back while the first script still waits for this.
    std::ofstream(release) << "x";
    PluginManager::INSTANCE.WaitForEvents();
    // One line for each event: the first script is let go by the file, and the second finds it
    // already there.
    EXPECT_EQ(readFile(outcome), "released\nreleased\n");
}

TEST_F(UserPluginsTest, StoppingEndsACallbackScriptThatNeverEnds) {
    std::string pids = getNRPMediaDir("/tmp/pids");
    // The script notes its process number before it starts looping, so the test can tell that it
    // has begun and later whether it is gone.
    writeExecutable(plugin("endless") + "/callbacks.sh",
                    "#!/bin/sh\nif [ \"$1\" = --list ]; then echo playlist; exit 0; fi\n"
                    "echo $$ >> " + pids + "\nwhile :; do sleep 1; done\n");
    ASSERT_TRUE(PluginManager::INSTANCE.loadUserPlugin("endless")) << LogText();
    PluginManager::INSTANCE.playlistCallback(Json::Value(), "start", "Main", 0);
    // Scripts run one after another, so this event stays in the queue behind the first.
    PluginManager::INSTANCE.playlistCallback(Json::Value(), "stop", "Main", 0);
    // Cleanup() has to meet a script that is already running. Called sooner, it might find both
    // events still waiting.
    ASSERT_TRUE(eventually([&] { return !readFile(pids).empty(); }));

    PluginManager::INSTANCE.Cleanup();
    EXPECT_FALSE(PluginManager::INSTANCE.hasPlugins());
    EXPECT_EQ(lines(pids).size(), 1u) << "the event still waiting was dropped";
    pid_t script = static_cast<pid_t>(std::stol(lines(pids)[0]));
    // Signal 0 sends nothing and just asks whether the process exists. An ended child counts as
    // existing until it has been waited for, so success here also shows that it was reaped.
    EXPECT_TRUE(eventually([&] { return kill(script, 0) != 0; })) << "the script was ended";
    EXPECT_TRUE(loggedEnding("is still running; ending it")) << LogText();
    EXPECT_TRUE(loggedEnding("Stopping with 1 playlist or media events not delivered to plug-ins")) << LogText();
}

TEST_F(UserPluginsTest, DescriptionsOfAnyShapeMakeDocumentsWithoutThrowing) {
    // jsoncpp throws when a member is asked of an array or a text, or when an object is read as a
    // string, so the shape has to be looked at before each step down. Here each level is wrong in
    // turn: the description, the entry, its type and the names.
    const char* descriptions[] = {
        "null", "[1, 2]", "\"text\"", "{\"currentEntry\": 5}", "{\"currentEntry\": {\"type\": [1]}}",
        "{\"currentEntry\": {\"type\": \"both\", \"media\": \"x\", \"sequence\": [\"y\"]}}",
        "{\"currentEntry\": {\"type\": \"media\", \"mediaFilename\": {\"a\": 1}}}",
    };
    for (const char* text : descriptions) {
        SCOPED_TRACE(text);
        Json::Value description = LoadJsonFromString(text);
        Json::Value media;
        ASSERT_NO_THROW(media = ScriptNRPPlugin::MediaDocument(description, MediaDetails()));
        EXPECT_EQ(media["Sequence"], "");
        EXPECT_EQ(media["Media"], "");
        Json::Value playlist;
        ASSERT_NO_THROW(playlist = ScriptNRPPlugin::PlaylistDocument(description, "stop", "Main", 2));
        // These come from the arguments, so they must be present even when the description is an
        // array or plain text.
        EXPECT_EQ(playlist["Action"], "stop");
        EXPECT_EQ(playlist["Item"], 2);
    }
}

// ---------------------------------------------------------------- plug-in commands

class PluginCommandsTest : public UserPluginsTest {
protected:
    // The path ends in a slash, and the program adds its own before a script's name, so expected
    // paths contain "//".
    static std::string commands() { return plugin("tools") + "/commands/"; }
    static void describe(const std::string& json) {
        fs::create_directories(commands());
        std::ofstream(commands() + "descriptions.json") << json;
    }
    static std::string outputPath() { return getNRPMediaDir("/tmp/command.out"); }
    // Writes its arguments, each in brackets, then the environment it was
    // started with (not the shell's own additions), sorted.
    static void writeRecordingScript(const std::string& name, int status = 0) {
        // The kernel separates the variables in environ by zero bytes; tr turns them into lines
        // for sort. The exit status is the caller's choice, to show what a failing script does to
        // the result.
        writeExecutable(commands() + name, "#!/bin/sh\n{ for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done; echo; "
                                           "tr '\\0' '\\n' < /proc/$$/environ | sort; } > " +
                                               outputPath() + "\nexit " + std::to_string(status) + "\n");
    }
};

TEST_F(PluginCommandsTest, ACommandRunsItsScriptWithItsArgumentsAndThreeVariables) {
    // No file is written for "Gone", so that command must not be registered at all.
    describe(R"([{"name": "Fire", "script": "fire.sh", "description": "Fires", "args": [{"name": "a"}]},
                 {"name": "Fail", "script": "fail.sh"},
                 {"name": "Gone", "script": "missing.sh"}])");
    writeRecordingScript("fire.sh");
    writeRecordingScript("fail.sh", 3);
    PluginManager::INSTANCE.loadUserPlugins();

    Json::Value listed = CommandManager::INSTANCE.getDescriptions();
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& command : listed)
        byName[command["name"].asString()] = command;
    // Asked with count(), because the index operator would add an empty entry for a missing name.
    EXPECT_FALSE(byName.count("Gone"));
    ASSERT_TRUE(byName.count("Fire"));
    // The listing leaves out the script's name; the rest of the description is passed on
    // unchanged.
    EXPECT_EQ(byName["Fire"],
              LoadJsonFromString(R"({"name": "Fire", "description": "Fires", "args": [{"name": "a"}]})"));

    auto result = CommandManager::INSTANCE.run("Fire", std::vector<std::string>{ "one", "two words", "" });
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "Fire complete");
    EXPECT_EQ(result->contentType(), "text/plain");
    std::string folder = commands();
    // The whole file is compared, so these three variables must be the entire environment and
    // nothing of ours is inherited. The empty third argument still arrives as one, shown as "[]".
    EXPECT_EQ(readFile(outputPath()), "[" + folder + "/fire.sh][one][two words][]\n"
                                      "MEDIADIR=" + getNRPMediaDir() + "\n"
                                      "NRPDIR=" + getNRPDDir() + "\n"
                                      "SCRIPTDIR=" + folder + "\n");

    // The script ends with status 3, yet the command still counts as completed: the exit status
    // does not reach the result.
    result = CommandManager::INSTANCE.run("Fail", std::vector<std::string>{});
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "Fail complete");
}

TEST_F(PluginCommandsTest, AScriptThatCannotBeExecutedIsLoggedAndStillCompletes) {
    describe(R"([{"name": "Plain", "script": "plain.txt"}])");
    // Created without the right to execute, unlike the scripts from writeExecutable(). The file
    // exists, so the command is registered and fails when it is run.
    std::ofstream(commands() + "plain.txt") << "not a program\n";
    LoadPluginCommands("tools");
    auto result = CommandManager::INSTANCE.run("Plain", std::vector<std::string>{ "x" });
    EXPECT_EQ(result->get(), "Plain complete");
    std::string log = LogText();
    EXPECT_NE(log.find("We failed to exec our command callback:  Permission denied"), std::string::npos) << log;
    EXPECT_NE(log.find("  " + commands() + "/plain.txt\n"), std::string::npos) << log;
}

TEST_F(PluginCommandsTest, DescriptionFilesOfTheWrongShapeLoadOnlyWhatTheyCan) {
    writeRecordingScript("ok.sh");
    // Just an array is read as a list of commands: a single object gives nothing, while within an
    // array the unusable elements are passed over and the good one kept. "Folder" loads because
    // its path is the commands folder, which exists.
    const std::pair<const char*, std::set<std::string>> cases[] = {
        { "{\"name\": \"Obj\", \"script\": \"ok.sh\"}", {} },
        { "not json", {} },
        { "[1, \"text\", null, [], {\"name\": \"Kept\", \"script\": \"ok.sh\"}]", { "Kept" } },
        // A command without a name is skipped; a script that is not text
        // names the commands folder itself.
        { "[{\"name\": 5, \"script\": \"ok.sh\"}, {\"script\": \"ok.sh\"}, {\"name\": \"Folder\", \"script\": {}}]",
          { "Folder" } },
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        describe(text);
        ASSERT_NO_THROW(LoadPluginCommands("tools"));
        std::set<std::string> names;
        for (const Json::Value& command : CommandManager::INSTANCE.getDescriptions())
            names.insert(command["name"].asString());
        EXPECT_EQ(names, expected);
        // Commands stay registered until cleared, so without this a row would also list the names
        // of the rows before it.
        CommandManager::INSTANCE.Cleanup();
    }
}

// ---------------------------------------------------------------- child processes

TEST_F(PluginCommandsTest, ChildrenGetNoDescriptorOfOursAndAreWaitedForWhenReapedElsewhere) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0); // deliberately inheritable
    describe(R"([{"name": "Probe", "script": "probe.sh"}])");
    // The number of the pipe's writing end is put into the script's text, and the script looks for
    // that descriptor among its own. If it were passed on, the outcome would be "open".
    writeExecutable(commands() + "probe.sh", "#!/bin/sh\nstate=closed\n[ -e /proc/$$/fd/" + std::to_string(ends[1]) +
                                                 " ] && state=open\necho $state > " + outputPath() + "\n");
    LoadPluginCommands("tools");
    EXPECT_EQ(CommandManager::INSTANCE.run("Probe", std::vector<std::string>{})->get(), "Probe complete");
    EXPECT_EQ(readFile(outputPath()), "closed\n");

    // With children reaped by the kernel the wait ends with ECHILD.
    struct sigaction ignore {}, previous {};
    // Ignoring SIGCHLD makes the kernel collect ended children, so the wait has no status to fetch
    // and must not take that for a failed command.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    // Without the old file gone, the later "closed" could be left from the first run. Found anew,
    // it shows that the command returned after the script had finished.
    fs::remove(outputPath());
    EXPECT_EQ(CommandManager::INSTANCE.run("Probe", std::vector<std::string>{})->get(), "Probe complete");
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(readFile(outputPath()), "closed\n");
    close(ends[0]);
    close(ends[1]);
}

TEST_F(PluginCommandsTest, NoPipeLeavesThePluginUnloadedAndTheDaemonRunning) {
    makeScriptPlugin("tools", "media");
    // Loaded once normally, which also lets the sanitizers' first type checks,
    // which need descriptors of their own, happen now.
    ASSERT_TRUE(PluginManager::INSTANCE.loadUserPlugin("tools")) << LogText();
    // Makes the second load start from nothing instead of finding the plug-in already there.
    PluginManager::INSTANCE.Cleanup();
    struct rlimit previous;
    getrlimit(RLIMIT_NOFILE, &previous);
    // No descriptor below the lowest free one is left: the pipe cannot be made.
    int lowest = dup(0);
    close(lowest);
    struct rlimit none = { static_cast<rlim_t>(lowest), previous.rlim_max };
    // The log file cannot be opened either: its lines go to standard error.
    testing::internal::CaptureStderr();
    setrlimit(RLIMIT_NOFILE, &none);
    NRPPlugins::Plugin* made = PluginManager::INSTANCE.loadUserPlugin("tools");
    setrlimit(RLIMIT_NOFILE, &previous);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(made);
    EXPECT_NE(errors.find("Failed to make pipe"), std::string::npos) << errors;
    // Without the pipe the script is not run. The normal load above left nothing here either,
    // because a query is not recorded.
    EXPECT_TRUE(scriptCalls().empty());
}

// Fork failure, made real by running as a user allowed no processes, in a
// child of the test so that the test keeps its rights.
TEST_F(PluginCommandsTest, NoProcessMeansAnErrorResultASkippedCallbackAndNoPlugin) {
    makeScriptPlugin("tools", "lifecycle");
    // Text still in a buffer would be copied by fork() and could be written twice.
    fflush(nullptr);
    // The child cannot open the log file as that user: its lines go to standard error.
    testing::internal::CaptureStderr();
    pid_t child = fork();
    if (child == 0) {
        // The process limit does not bind root, hence the change of user; the group goes first,
        // because the right to change it is lost with the user. A test run without those rights
        // ends with code 10.
        struct rlimit none = { 0, 0 };
        // The user must still reach the plug-in's files.
        if (chmod(getNRPDDir().c_str(), 0755) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(10);
        // The script need not exist, since the fork fails before it is looked at. The codes 11 and
        // 12 tell which of the following expectations did not hold.
        ScriptCommand command("Cmd", commands(), "any.sh", Json::Value());
        if (!command.run({})->isError())
            _exit(11);
        // Making the object is enough, because the startup call is made in the constructor. Its
        // failure must not stop the program.
        ScriptNRPPlugin lifecycle("tools", plugin("tools") + "/callbacks.sh", "lifecycle");
        if (PluginManager::INSTANCE.loadUserPlugin("tools"))
            _exit(12);
        // Leaves without running destructors or the rest of the test program. The lifecycle object
        // would otherwise try its shutdown call and add a fourth "Failed to fork".
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string errors = testing::internal::GetCapturedStderr();
    // The exit code means something only if the child ended by itself and not by a signal, so this
    // is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    size_t failures = 0;
    // Counts each place where the text occurs, searching on from one character past the last
    // match.
    for (size_t at = errors.find("Failed to fork"); at != std::string::npos; at = errors.find("Failed to fork", at + 1))
        ++failures;
    // The command, the lifecycle callback and the query.
    EXPECT_EQ(failures, 3u) << errors;
    EXPECT_TRUE(scriptCalls().empty());
}

}
