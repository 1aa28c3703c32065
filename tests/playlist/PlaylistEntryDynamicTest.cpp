// The dynamic entry: entries read from a file, a URL or a plug-in's pages
// play in its place, one document at a time or, draining a queue, until the
// source has nothing more; the status shows the entry it plays; documents
// hold only what a playlist file may; a graceful stop skips the rest.

#include "playlist/PlaylistEntryDynamic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <string>

#include <json/json.h>

#include "playlist/PlaylistFixture.h"
#include "support/LocalServerTest.h"
#include "support/TestNetNamespace.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Feeds documents to a dynamic entry from a file, a string or a local HTTP server, and watches
// which of their entries play in its place. Most tests put the dynamic entry in a playlist before
// a mark called "next", which shows when the playlist has moved past it; others call Init,
// StartPlaying and Stop on a lone entry. The server keeps the requests it receives, so their
// number and order can be checked as well.
class PlaylistEntryDynamicTest : public LocalServerTest<PlaylistFixture> {
protected:
    // An empty data key adds nothing, which suits the "command" source that has no data of its
    // own.
    static Json::Value Dynamic(const std::string& subType, const std::string& dataKey, const std::string& data) {
        Json::Value config = Entry("dynamic");
        config["subType"] = subType;
        if (!dataKey.empty())
            config[dataKey] = data;
        return config;
    }

    // A document listing `entries` under `key`.
    static std::string Doc(const Json::Value& entries, const std::string& key = "mainPlaylist") {
        Json::Value root;
        root[key] = entries;
        return SaveJsonToString(root, "");
    }

    // The "next" mark after the dynamic entry lets tests check that the playlist went on. Play has
    // made its first pass when this returns, so the source has been read and the first entry of
    // the document started.
    void PlayAlone(const Json::Value& dynamic) {
        WritePlaylist("show", Document(Json::Value(), Entries({ dynamic, Mark("next") }), Json::Value()));
        ASSERT_EQ(top->Play("show", 0, -1, -1, -1), 1);
    }

    // Passes until the playlist is idle, pauses taking their time.
    static bool PlayToEnd() {
        return eventually([] {
            Pass();
            return !Current()->IsPlaying();
        });
    }

    // The path and query of every request the server saw, in order.
    std::vector<std::string> Targets() {
        std::vector<std::string> targets;
        for (const std::string& request : server.requests()) {
            // A request line reads like "GET /queue HTTP/1.1", so the target is the text between
            // its first and second space.
            size_t start = request.find(' ') + 1;
            targets.push_back(request.substr(start, request.find(' ', start) - start));
        }
        return targets;
    }

};

// The document has a lead-in and a main list, and the main list is the one used. Its three entries
// play one after another inside one position of the outer playlist, so "next" comes after "last".
TEST_F(PlaylistEntryDynamicTest, AFileSourcePlaysItsEntriesInPlaceAndTheStatusShowsThePlayingOne) {
    Json::Value root;
    root["leadIn"] = Entries({ Mark("lead in") });
    root["mainPlaylist"] = Entries({ Mark("first"), Pause(0.25), Mark("last") });
    std::string file = Path("dynamic.json");
    WriteText(file, SaveJsonToString(root, ""));
    PlayAlone(Dynamic("file", "dataFile", file));
    EXPECT_THAT(Marked(), ElementsAre("first"));

    // The first mark is done, and this pass moves on to the pause inside the document, not to the
    // next entry of the playlist.
    Pass();
    Json::Value status;
    top->GetCurrentStatus(status);
    EXPECT_EQ(status["current_playlist"]["type"], "pause") << "the second entry of the document plays";
    // The entry reports its own settings and adds the playing entry's config under "dynamic", so
    // both can be told apart.
    Json::Value dynamic = top->GetConfig()["mainPlaylist"][0];
    EXPECT_EQ(dynamic["type"], "dynamic");
    EXPECT_EQ(dynamic["dataFile"], file);
    EXPECT_EQ(dynamic["dynamic"]["type"], "pause");
    EXPECT_EQ(dynamic["dynamic"]["duration"], 0.25);

    ASSERT_TRUE(PlayToEnd());
    EXPECT_THAT(Marked(), ElementsAre("first", "last", "next")) << "the lead-in of the document is ignored";
}

// The script's name appears as the current sequence although the script sits inside a dynamic
// entry. The file does not exist, so the test reads the status straight after the start, before
// another pass.
TEST_F(PlaylistEntryDynamicTest, AScriptPlayingInsideReportsItsName) {
    Json::Value script = Entry("script");
    script["scriptName"] = "missing.sh";
    script["blocking"] = true;
    std::string file = Path("dynamic.json");
    WriteText(file, Doc(Entries({ script })));
    PlayAlone(Dynamic("file", "dataFile", file));
    Json::Value status;
    top->GetCurrentStatus(status);
    EXPECT_EQ(status["current_playlist"]["type"], "script");
    EXPECT_EQ(status["current_sequence"], "missing.sh");
    RunUntilIdle();
}

// A single bad element refuses the whole document: many cases begin with a valid mark "a", which
// must not be left behind as a playable entry. Refused are broken JSON, wrong shapes, entry types
// not permitted here, and sequence names that lead out of their folder.
TEST_F(PlaylistEntryDynamicTest, DocumentsAreTakenWholeOrNotAtAll) {
    Json::Value image = Entry("image");
    image["imagePath"] = "x.png";
    Json::Value notAnObject(Json::arrayValue);
    // Here the keys exist but hold an object or a list where text belongs. Such values must
    // neither throw nor refuse the document, so the case expects an entry with an empty note.
    Json::Value oddUrl = Entry("url");
    oddUrl["url"]["not"] = "text";
    oddUrl["method"].append(1);
    Json::Value oddScript = Entry("script");
    oddScript["scriptName"].append("x");
    oddScript["blocking"]["yes"] = true;
    auto sequence = [](const std::string& name) {
        Json::Value entry = Entry("sequence");
        entry["sequenceName"] = name;
        return entry;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> notes;
    };
    // In the first case "leadOut" is used although "playlistEntries" stands before it in the text,
    // so the choice does not follow the order of writing. A note of "" means that an entry was
    // loaded but carries no note, while an empty list means that nothing was loaded.
    const Case cases[] = {
        { "first key wins", "{\"playlistEntries\": [" + SaveJsonToString(Mark("p"), "") +
                                "], \"leadOut\": [" + SaveJsonToString(Mark("o"), "") + "]}",
          { "o" } },
        { "empty text", "", {} },
        { "not JSON", "{\"mainPlaylist\": [", {} },
        { "not an object", "[1, 2]", {} },
        { "no entry key", "{\"entries\": []}", {} },
        { "entries not a list", "{\"mainPlaylist\": {\"type\": \"pause\"}}", {} },
        { "empty list", Doc(Json::Value(Json::arrayValue)), {} },
        { "an element not an object", Doc(Entries({ Mark("a"), notAnObject })), {} },
        { "an image", Doc(Entries({ Mark("a"), image })), {} },
        { "a nested dynamic entry", Doc(Entries({ Mark("a"), Dynamic("command", "", "") })), {} },
        { "a plug-in entry", Doc(Entries({ Mark("a"), Entry("plugin") })), {} },
        { "a branch", Doc(Entries({ Mark("a"), Entry("branch") })), {} },
        { "a playlist", Doc(Entries({ Mark("a"), Entry("playlist") })), {} },
        { "an entry whose Init refuses it", Doc(Entries({ Mark("a"), Entry("script") })), {} },
        { "values of the wrong types", Doc(Entries({ oddUrl, oddScript })), { "" } },
        { "a sequence in a folder", Doc(Entries({ sequence("show/one.fseq") })), { "" } },
        { "a sequence above the folder", Doc(Entries({ Mark("a"), sequence("../x.fseq") })), {} },
        { "a sequence by absolute path", Doc(Entries({ Mark("a"), sequence("/etc/x.fseq") })), {} },
    };
    for (const Case& c : cases) {
        // A new entry for each case, so entries read from an earlier document cannot pass for the
        // result of this one.
        PlaylistEntryDynamic entry(top.get());
        Json::Value config = Dynamic("command", "", "");
        ASSERT_EQ(entry.Init(config), 1);
        EXPECT_EQ(entry.ReadFromString(c.text), !c.notes.empty()) << c.name;
        std::vector<std::string> notes;
        // Looks at the current entry alone, the first of an accepted document. After a refusal it
        // is null and the list stays empty.
        if (PlaylistEntryBase* current = entry.GetCurrentEntry())
            notes.push_back(current->GetNote());
        EXPECT_EQ(notes, c.notes) << c.name;
    }
    EXPECT_THAT(LogText(), HasSubstr("Invalid Playlist Entry Type: image"));
    EXPECT_THAT(LogText(), HasSubstr("Error initializing script Playlist Entry"));
    EXPECT_THAT(LogText(), HasSubstr("Empty string in ReadFromString()"));
}

// Started twice to show that the first start, which found nothing, leaves no state that changes
// the second.
TEST_F(PlaylistEntryDynamicTest, ACommandSourceReadsNothingOnEveryStart) {
    PlaylistEntryDynamic entry(top.get());
    Json::Value config = Dynamic("command", "", "");
    ASSERT_EQ(entry.Init(config), 1);
    for (int start = 0; start < 2; start++) {
        EXPECT_EQ(entry.StartPlaying(), 0);
        EXPECT_TRUE(entry.IsFinished());
        EXPECT_EQ(entry.GetCurrentEntry(), nullptr);
    }
}

TEST_F(PlaylistEntryDynamicTest, APluginIsAskedToPrepareToLoadAndIsToldOfTheStart) {
    // Answers only the load command with a document. The text sent for the other two is no JSON,
    // so the test would fail if their answers were read as entries.
    server.setResponder([](const std::string& request) {
        bool load = request.find("command=loadNextItem") != std::string::npos;
        return TestHttpServer::response("200 OK", load ? Doc(Entries({ Mark("from plug-in") })) : "ignored");
    });
    Json::Value config = Dynamic("plugin", "pluginName", "my plug&x");
    config["pluginHost"] = "127.0.0.1:" + std::to_string(server.port);
    PlayAlone(config);
    EXPECT_THAT(Marked(), ElementsAre("from plug-in"));
    // The plug-in's name is escaped for the URL: the space becomes %20 and the ampersand %26,
    // which would otherwise begin a new parameter.
    const std::string page = "/plugin.php?plugin=my%20plug%26x&page=playlistCallback.php&nopage=1&command=";
    // The order matters: the plug-in prepares first, then delivers, and hears of the start only
    // after its entry has loaded.
    EXPECT_THAT(Targets(), ElementsAre(page + "prepNextItem", page + "loadNextItem", page + "startedNextItem"));
    ASSERT_TRUE(PlayToEnd());
    EXPECT_THAT(Marked(), ElementsAre("from plug-in", "next"));
}

// The host becomes part of a URL, so a path, query, user name, fragment or space in it is refused
// by Init. An IPv6 address has to stand in brackets, because its colons could not be told from the
// one before the port. An empty host is accepted.
TEST_F(PlaylistEntryDynamicTest, OnlyAHostWithAnOptionalPortIsTakenAsPluginHost) {
    struct Case {
        std::string host;
        int accepted;
    };
    const Case cases[] = {
        { "", 1 },           { "show-pi.local", 1 },       { "10.0.0.7:8080", 1 },   { "[fe80::1]", 1 },
        { "[::1]:81", 1 },   { "evil.example/x?y=", 0 },   { "user@host", 0 },       { "host:port", 0 },
        { "host:80:81", 0 }, { "[not-v6]", 0 },            { "host#frag", 0 },       { "a b", 0 },
    };
    for (const Case& c : cases) {
        PlaylistEntryDynamic entry(top.get());
        Json::Value config = Dynamic("plugin", "pluginName", "p");
        config["pluginHost"] = c.host;
        EXPECT_EQ(entry.Init(config), c.accepted) << c.host;
    }
}

// The first two answers hold one mark each and the third is empty, which ends the draining. That
// makes three requests for two documents, and only then does "next" play.
TEST_F(PlaylistEntryDynamicTest, DrainingAQueueAsksAgainUntilTheSourceHasNothing) {
    std::deque<std::string> queue = { Doc(Entries({ Mark("q1") })), Doc(Entries({ Mark("q2") })) };
    server.setResponder([&](const std::string&) {
        std::string body;
        if (!queue.empty()) {
            body = queue.front();
            queue.pop_front();
        }
        return TestHttpServer::response("200 OK", body);
    });
    Json::Value config = Dynamic("url", "url", server.url("/queue"));
    // Without this setting the source is read once for each start and the second document would
    // stay in the queue.
    config["drainQueue"] = 1;
    PlayAlone(config);
    ASSERT_TRUE(PlayToEnd());
    EXPECT_THAT(Marked(), ElementsAre("q1", "q2", "next"));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_THAT(LogText(), HasSubstr("Empty string in ReadFromString()"));
}

// The stop arrives while the pause is playing. The pause may run out its 0.25 s, but the mark
// behind it in the same document must not start, whichever way the stop treats the loop.
TEST_F(PlaylistEntryDynamicTest, AGracefulStopLetsTheCurrentEntryEndAndSkipsTheRest) {
    for (int afterLoop : { 0, 1 }) {
        std::string file = Path("dynamic.json");
        WriteText(file, Doc(Entries({ Pause(0.25), Mark("skipped") })));
        PlayAlone(Dynamic("file", "dataFile", file));
        top->StopGracefully(1, afterLoop);
        ASSERT_TRUE(PlayToEnd());
        EXPECT_THAT(Marked(), Not(Contains("skipped"))) << afterLoop;
        // Empties the shared list before the second round, so that its check sees only its own
        // marks.
        Marked().clear();
        EXPECT_EQ(top->GetCurrentState(), "idle");
    }
}

// The entry that restarts the playlist is still starting when the restart
// reads the document again and replaces it.
TEST_F(PlaylistEntryDynamicTest, AnEntryThatStartsThePlaylistAgainOutlivesTheReadItCauses) {
    std::string file = Path("dynamic.json");
    WriteText(file, Doc(Entries({ Mark("first"), Mark("restart") })));
    int restarts = 0;
    mark->action = [&](const std::string& tag) {
        // The tag is tested first, so the counter rises only for the "restart" mark. Its first run
        // restarts the playlist and its second does not, which keeps the test from looping for
        // ever.
        if (tag == "restart" && restarts++ == 0)
            top->Play("show", 0, 0, -1, -1);
    };
    PlayAlone(Dynamic("file", "dataFile", file));
    ASSERT_TRUE(PlayToEnd());
    EXPECT_EQ(restarts, 2);
    // The first two marks come from the first reading. The restart reads the document again and
    // plays it from the top, and the second "restart" mark lets the playlist go on to "next".
    EXPECT_THAT(Marked(), ElementsAre("first", "restart", "first", "restart", "next"));
}

TEST_F(PlaylistEntryDynamicTest, StoppingTheEntryStopsTheEntryItPlays) {
    std::string file = Path("dynamic.json");
    // A pause of 60 s cannot end by itself within the test, so a finished pause can only be the
    // work of Stop.
    WriteText(file, Doc(Entries({ Pause(60), Mark("skipped") })));
    PlaylistEntryDynamic entry(top.get());
    Json::Value config = Dynamic("file", "dataFile", file);
    ASSERT_EQ(entry.Init(config), 1);
    ASSERT_EQ(entry.StartPlaying(), 1);
    // Kept from before the stop, so the inner entry itself can be checked afterwards. This relies
    // on Stop ending the inner entry without deleting it.
    PlaylistEntryBase* pause = entry.GetCurrentEntry();
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(entry.Stop(), 1);
    EXPECT_TRUE(pause->IsFinished());
    EXPECT_TRUE(entry.IsFinished()) << "left playing, the next pass would start the next entry";
}

} // namespace
