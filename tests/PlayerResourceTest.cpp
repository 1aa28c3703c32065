// Tests of the daemon's /nrpd resource: its GET, POST, PUT and DELETE route
// tables, the status document and the uptime, through a web server on
// loopback inside a private network namespace.

#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "PlayerResource.h"
#include "Warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "httpserver/webserver.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestHttp.h"
#include "support/TestNetNamespace.h"

namespace {

// Runs a web server on loopback with a PlayerResource mounted at /nrpd, sends it HTTP requests and
// compares the answers with expected codes, body fields and log lines. Ask sends a request and
// parses the reply, and ExpectTriple checks the fields that the command-style answers share. The
// routes run in the same process as the tests, so both see the same log levels, volume, settings
// and media output, and a test that changes these puts them back. The server holds a plain pointer
// to the resource and must be destroyed first. The uptime arithmetic is also tested directly,
// without a server.
constexpr uint16_t PORT = 32380;

std::string Url(const std::string& path) {
    // Repeats the number in PORT, so the two must change together. A query string is simply part
    // of `path`.
    return "http://127.0.0.1:32380/nrpd/" + path;
}

// Keeps the raw reply beside its parsed body, because the HTTP status and the body's "respCode"
// can differ: GET "sequence" is answered 200 with a "respCode" of 400.
struct Answer {
    HttpAnswer http;
    Json::Value json;
};

// A null `body` means that none is given, while a pointer to an empty string passes an empty one.
Answer Ask(const std::string& method, const std::string& path, const std::string* body = nullptr) {
    Answer answer;
    answer.http = httpRequest(method, Url(path), body);
    // The parse result is not checked here. A field missing from the object reads as "" or 0 in
    // ExpectTriple and fails there.
    LoadJsonFromString(answer.http.body, answer.json);
    return answer;
}

// The machine's uptime in seconds.
long SystemUptime() {
    struct sysinfo system;
    // The 0 for a failed call stops the uptime test at its ASSERT_GT instead of letting it compute
    // with a wrong value.
    return sysinfo(&system) == 0 ? system.uptime : 0;
}

class PlayerResourceTest : public NetNamespaceTest<LoggedTest> {
protected:
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before a server is started.
        if (IsSkipped()) {
            return;
        }
        savedHttpLevel = LOG_HTTP.level;
        // Several tests look for debug lines of the HTTP log, which a higher threshold would drop.
        // GetRoutes also expects to read this level back as "debug".
        LOG_HTTP.level = LOG_LEVEL_DEBUG;
        // The status document lists the warnings: none that other tests left.
        for (const std::string& warning : WarningHolder::GetWarnings())
            WarningHolder::RemoveWarning(warning);
        StartServer(time(nullptr));
    }
    void TearDown() override {
        // The server goes first: its threads may call into the resource for as long as it runs.
        server.reset();
        resource.reset();
        LOG_HTTP.level = savedHttpLevel;
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    // Replaces any running server, so a test can call it again with another start time. The old
    // server is dropped first, which frees the port and ends its use of the old resource.
    void StartServer(time_t started) {
        server.reset();
        resource = std::make_unique<PlayerResource>(started);
        server = std::make_unique<httpserver::webserver>(httpserver::create_webserver(PORT).max_threads(2));
        // The last argument registers the whole path family, so that /nrpd/log and deeper paths
        // reach the resource as well as /nrpd itself.
        ASSERT_TRUE(server->register_resource("/nrpd", resource.get(), true));
        ASSERT_TRUE(server->start());
    }

    // Compares whole messages, so trailing blanks count, as in "URL: foo ".
    bool Logged(const std::string& message) const {
        std::vector<std::string> messages = LogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // TearDown also runs for a skipped test, and then writes this initial value to the log level.
    int savedHttpLevel = LOG_LEVEL_INFO;
    // Declared before the server so that, even without TearDown, the members' reverse order of
    // destruction removes the server first.
    std::unique_ptr<PlayerResource> resource;
    std::unique_ptr<httpserver::webserver> server;
};

// An answer's HTTP status, "Status", "respCode" and "Message".
struct Expected {
    long status;
    const char* state;
    int respCode;
    const char* message;
};

void ExpectTriple(const Answer& answer, const Expected& expected) {
    EXPECT_EQ(answer.http.status, expected.status) << answer.http.error;
    EXPECT_EQ(answer.json["Status"].asString(), expected.state);
    EXPECT_EQ(answer.json["respCode"].asInt(), expected.respCode);
    EXPECT_EQ(answer.json["Message"].asString(), expected.message);
}

// Paths are matched in full: "status" is a route, yet "status/more" is answered 404. The rows
// check the common fields and at most one member; the values that need more are checked after the
// loop.
TEST_F(PlayerResourceTest, GetRoutes) {
    struct Case {
        const char* path;
        Expected expected;
        const char* member; // present in the answer, or null
    } cases[] = {
        { "log", { 200, "OK", 200, "" }, "log" },
        { "version", { 200, "OK", 200, "" }, "majorVersion" },
        { "effects", { 200, "OK", 200, "" }, "runningEffects" },
        { "playlists", { 200, "OK", 200, "" }, "playlists" },
        { "playlist/filetime", { 200, "OK", 200, "" }, "fileTime" },
        { "playlist/config", { 200, "OK", 200, "" }, nullptr },
        { "schedule", { 200, "OK", 200, "" }, "schedule" },
        { "multiSyncSystems", { 200, "OK", 200, "" }, "systems" },
        { "multiSyncStats?reset=1", { 200, "OK", 200, "" }, "masterIP" },
        // A route that fills nothing is answered 200: clients read the body's code.
        { "sequence", { 200, "ERROR", 400, "GET endpoint helper did not set result JSON" }, nullptr },
        { "foo", { 404, "ERROR", 404, "endpoint nrpd/foo does not exist" }, nullptr },
        { "status/more", { 404, "ERROR", 404, "endpoint nrpd/status/more does not exist" }, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Answer answer = Ask("GET", c.path);
        ExpectTriple(answer, c.expected);
        EXPECT_EQ(answer.http.contentType, "application/json");
        // Compact: no blanks between tokens.
        EXPECT_EQ(answer.http.body, SaveJsonToString(answer.json, ""));
        if (c.member) {
            EXPECT_TRUE(answer.json.isMember(c.member));
        }
    }

    Json::Value log = Ask("GET", "log").json["log"];
    EXPECT_EQ(log.size(), 16u);
    EXPECT_EQ(log["HTTP"].asString(), "debug");
    EXPECT_EQ(Ask("GET", "version").json["nrpdAPI"].asString(), "v1");
    // Comparing with an empty array is stricter than checking the size, since a null value also
    // has size 0.
    EXPECT_EQ(Ask("GET", "playlists").json["playlists"], Json::Value(Json::arrayValue));
    EXPECT_EQ(Ask("GET", "playlist/filetime").json["fileTime"].asUInt64(), 0u);
    // Only "1" asks for the local entries alone.
    EXPECT_EQ(Ask("GET", "multiSyncSystems?localOnly=yes").http.body, Ask("GET", "multiSyncSystems").http.body);

    // The line holds the path, a blank and the query string. Without a query the blank remains at
    // the end.
    EXPECT_TRUE(Logged("URL: foo "));
    EXPECT_TRUE(Logged("URL: multiSyncStats ?reset=1"));
    EXPECT_TRUE(Logged("API - Error unknown GET request: foo"));
    EXPECT_TRUE(Logged("API - Getting list of running sequences"));
    EXPECT_TRUE(Logged("API Req: /nrpd/foo"));
}

TEST_F(PlayerResourceTest, VolumeIsReadAndSetByGetAndPost) {
    // The volume belongs to the whole process, so it is saved here and set back at the end.
    int saved = getVolume();

    Answer set = Ask("GET", "volume?set=30");
    ExpectTriple(set, { 200, "OK", 200, "" });
    EXPECT_EQ(set.json["volume"].asInt(), 30);
    EXPECT_EQ(getVolume(), 30);

    // The simple form replies with the bare number as text, so the raw body is compared and not a
    // parsed one.
    HttpAnswer simple = httpRequest("GET", Url("volume?simple=true"));
    EXPECT_EQ(simple.status, 200);
    EXPECT_EQ(simple.contentType, "text/plain");
    EXPECT_EQ(simple.body, "30");
    // Anything but "true" gives the JSON answer; an empty "set" changes nothing.
    EXPECT_EQ(Ask("GET", "volume?simple=TRUE&set=").json["volume"].asInt(), 30);

    // `answered` is the number in the reply and `volume` is what getVolume reads afterwards.
    // Leading digits are used and the rest is dropped, so "42xyz" gives 42, and text without
    // leading digits gives 0.
    struct Case {
        const char* path;
        int answered;
        int volume;
    } cases[] = {
        { "volume/55", 55, 55 },
        { "volume/abc", 0, 0 },
        { "volume/42xyz", 42, 42 },
        // The setter holds the volume to 0..100; the answer names what was asked.
        { "volume/150", 150, 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Answer answer = Ask("POST", c.path);
        ExpectTriple(answer, { 200, "OK", 200, "Volume set" });
        EXPECT_EQ(answer.json["volume"].asInt(), c.answered);
        EXPECT_EQ(getVolume(), c.volume);
    }
    // The checks above are all EXPECTs, which do not leave the test, so a failed one does not
    // prevent this.
    setVolume(saved);
}

TEST_F(PlayerResourceTest, PostRoutes) {
    // The reply when a route matches but sets no result. Unlike GET, POST gives 400 both as the
    // HTTP status and in the body.
    const char* guard = "POST endpoint helper did not set result JSON";
    const char* noCommand = "'command' field not specified";
    // The log line shows how a path was taken apart when the reply can't.
    // "playlists/A/section/x/section/Main" yields playlist 'A' and section 'Main', and "pause/1"
    // logs "Pausing" where a plain "pause" logs "(un)Pausing".
    struct Case {
        const char* path;
        const char* body;
        Expected expected;
        const char* logged; // a debug line the route writes, or null
    } cases[] = {
        { "effects/Snow", R"({"command": "start"})", { 200, "OK", 200, "PostEffect result would go here" },
          "API - PostEffect(Snow) cmd: start" },
        { "effects/Snow", "{}", { 400, "ERROR", 400, noCommand }, nullptr },
        { "tarvel/hardware", "", { 200, "OK", 200, "PostTarvelHardware result would go here" }, nullptr },
        { "gpio/ext", R"({"config": {}})", { 400, "ERROR", 400, guard }, "API - Doing something with gpio" },
        { "gpio/ext", "", { 400, "ERROR", 400, "'config' field not specified" }, nullptr },
        { "outputs", R"({"command": "disable"})", { 200, "OK", 200, "channel output disabled" }, nullptr },
        { "outputs", R"({"command": "enable"})", { 200, "OK", 200, "channel output enabled" }, nullptr },
        { "outputs", R"({"command": "toggle"})", { 400, "ERROR", 400, guard }, nullptr },
        { "outputs", "", { 400, "ERROR", 400, noCommand }, nullptr },
        // A body that is not an object has no "command".
        { "outputs", R"(["enable"])", { 400, "ERROR", 400, noCommand }, nullptr },
        { "outputs/remap", R"({"command": "reload"})", { 200, "OK", 200, "channel remaps reloaded" }, nullptr },
        { "outputs/remap", R"({"command": "other"})", { 400, "ERROR", 400, guard }, nullptr },
        { "schedule", R"({"command": "reload"})", { 200, "OK", 200, "Schedule reload triggered" }, nullptr },
        { "schedule", R"({"command": "other"})", { 400, "ERROR", 400, guard }, nullptr },
        { "schedule", "{}", { 400, "ERROR", 400, noCommand }, nullptr },
        { "playlists/Show/start", "", { 400, "ERROR", 400, guard }, "API - Starting playlist 'Show' w/ content ''" },
        { "playlists/stop", "{ }", { 400, "ERROR", 400, guard },
          "API - Stopping all running playlists w/ content '{ }'" },
        { "playlists/A/section/x/section/Main", "", { 400, "ERROR", 400, guard },
          "API - Jumping to section 'Main' in playlist 'A'" },
        { "playlists/Show/item/7", "", { 400, "ERROR", 400, guard }, "API - Jumping to item 7 in playlist 'Show'" },
        { "playlists/Show/prevItem", "", { 400, "ERROR", 400, guard },
          "API - Skipping to prev entry in playlist 'Show'" },
        { "sequences/Tree/pause/1", "", { 400, "ERROR", 400, guard }, "API - Pausing sequence 'Tree'" },
        { "sequences/Tree/pause", "", { 400, "ERROR", 400, guard }, "API - (un)Pausing sequence 'Tree'" },
        { "sequences/Tree/back/3", "", { 400, "ERROR", 400, guard },
          "API - Stepping sequence 'Tree' BACK by 3 frame(s)" },
        { "settings/reload", "", { 400, "ERROR", 400, guard }, "API - Reloading all settings" },
        { "settings/reload/HostName", "", { 400, "ERROR", 400, guard }, "API - Reloading setting: HostName" },
        { "restart", "", { 400, "ERROR", 400, guard }, "API - Restarting nrpd daemon" },
        { "nope", "", { 404, "ERROR", 404, "endpoint nrpd/nope does not exist" },
          "API - Error unknown POST request: nope" },
        { "volume", "", { 404, "ERROR", 404, "endpoint nrpd/volume does not exist" }, nullptr },
    };
    for (const Case& c : cases) {
        // Many rows share a path, so the body is needed to tell which one failed.
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        std::string body = c.body;
        Answer answer = Ask("POST", c.path, &body);
        ExpectTriple(answer, c.expected);
        EXPECT_EQ(answer.http.contentType, "application/json");
        // No two rows expect the same line, so a row can't pass on a line that another one wrote.
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged));
        }
    }
    EXPECT_TRUE(Logged("POST URL: nope "));

    // The switch itself, with the output thread not running.
    std::string disable = R"({"command": "disable"})";
    std::string enable = R"({"command": "enable"})";
    // The replies were checked in the table, so only the effect matters here. Enabling comes last
    // and leaves the output switched on for later tests.
    Ask("POST", "outputs", &disable);
    EXPECT_EQ(ChannelOutputThreadIsEnabled(), 0);
    Ask("POST", "outputs", &enable);
    EXPECT_NE(ChannelOutputThreadIsEnabled(), 0);
}

TEST_F(PlayerResourceTest, PostLogLevelChangesWhatGetLogReports) {
    int savedGeneral = LOG_GENERAL.level;
    int savedSync = LOG_SYNC.level;
    // Semicolons separate the groups, a colon ends the level's name and commas separate the logs
    // it applies to: General and Sync become "excess", HTTP becomes "warn".
    ExpectTriple(Ask("POST", "log/level/excess:General,Sync;warn:HTTP"), { 200, "OK", 200, "Log Level Updated" });
    Json::Value log = Ask("GET", "log").json["log"];
    EXPECT_EQ(log["General"].asString(), "excess");
    EXPECT_EQ(log["Sync"].asString(), "excess");
    EXPECT_EQ(log["HTTP"].asString(), "warn");
    // A log that the request does not name keeps its level.
    EXPECT_EQ(log["Playlist"].asString(), LogLevelToString(LOG_PLAYLIST.level));
    // Only these two are put back here; TearDown restores the HTTP level.
    LOG_GENERAL.level = savedGeneral;
    LOG_SYNC.level = savedSync;
}

TEST_F(PlayerResourceTest, UnparsableBodyIsRefusedBeforeRouting) {
    // With a body that parses, these paths would reach different outcomes: a route, a 404 and a
    // shutdown. The same 400 for all three shows that the body is parsed before the path is looked
    // at.
    for (const char* path : { "outputs", "nope", "shutdown" }) {
        SCOPED_TRACE(path);
        // The object breaks off after the colon, so it is not valid JSON.
        HttpAnswer answer = httpRequest("POST", Url(path), std::string("{\"command\": "));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.contentType, "text/plain");
        EXPECT_EQ(answer.body, "Error parsing POST content");
    }
    EXPECT_TRUE(Logged("Error parsing POST content"));
    // The line written for an unknown route must be missing, which shows that routing was not
    // reached.
    EXPECT_FALSE(Logged("API - Error unknown POST request: nope"));
}

TEST_F(PlayerResourceTest, PutAndDeleteRoutes) {
    // The playlist paths are known to PUT but set no result, hence 400, while an unknown path
    // gives 404. As with GET, a longer path does not match: "e131stats/more" is not "e131stats".
    struct Case {
        const char* method;
        const char* path;
        Expected expected;
    } cases[] = {
        { "PUT", "playlists/Show/settings", { 400, "ERROR", 400, "PUT endpoint helper did not set result JSON" } },
        { "PUT", "playlists/Show", { 400, "ERROR", 400, "PUT endpoint helper did not set result JSON" } },
        { "PUT", "volume", { 404, "ERROR", 404, "endpoint nrpd/volume does not exist" } },
        { "DELETE", "e131stats", { 200, "OK", 200, "Stats Cleared" } },
        { "DELETE", "e131stats/more", { 404, "ERROR", 404, "endpoint nrpd/e131stats/more does not exist" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Answer answer = Ask(c.method, c.path);
        ExpectTriple(answer, c.expected);
        // These two methods label their JSON replies as plain text, unlike GET and POST. The body
        // still parses, so ExpectTriple works on it.
        EXPECT_EQ(answer.http.contentType, "text/plain");
    }
    EXPECT_TRUE(Logged("API - Updating runtime settings for playlist 'Show'"));
    EXPECT_TRUE(Logged("API - Error unknown PUT request: volume"));
    EXPECT_TRUE(Logged("API - Error unknown DELETE request: e131stats/more"));
}

TEST_F(PlayerResourceTest, ShutdownAnswersThenAsksTheMainLoopToStop) {
    std::vector<bool> requests;
    // The handler stands in for the main loop and records its argument, so the request stops
    // nothing in the test process.
    RegisterShutdownHandler([&requests](bool restart) { requests.push_back(restart); });
    ExpectTriple(Ask("POST", "shutdown"), { 200, "OK", 200, "Shutting down nrpd" });
    // The handler refers to the local vector, so it must be replaced before the test returns.
    RegisterShutdownHandler(std::function<void(bool)>());
    // Exactly one call is expected, with false: a plain stop and not a restart.
    EXPECT_EQ(requests, std::vector<bool>{ false });
}

TEST_F(PlayerResourceTest, StatusDocumentOfAnIdlePlayer) {
    Answer answer = Ask("GET", "status");
    ASSERT_EQ(answer.http.status, 200);
    EXPECT_EQ(answer.http.contentType, "application/json");
    const Json::Value& status = answer.json;
    // The status document does not have the fields of the other answers, so ExpectTriple can't be
    // used on it.
    EXPECT_FALSE(status.isMember("Status"));
    EXPECT_FALSE(status.isMember("respCode"));
    EXPECT_EQ(status["nrpd"].asString(), "running");
    EXPECT_TRUE(status["uuid"].isString());
    EXPECT_EQ(status["mode"].asInt(), 2);
    EXPECT_EQ(status["mode_name"].asString(), "player");
    EXPECT_EQ(status["status"].asInt(), 0);
    EXPECT_EQ(status["status_name"].asString(), "idle");
    EXPECT_FALSE(status["bridging"].asBool());
    EXPECT_FALSE(status["multisync"].asBool());
    EXPECT_EQ(status["volume"].asInt(), getVolume());
    EXPECT_EQ(status["MQTT"]["configured"], false);
    EXPECT_EQ(status["MQTT"]["connected"], false);
    for (const char* key : { "time", "timeStr", "timeStrFull", "dateStr", "uptime", "uptimeStr" }) {
        EXPECT_TRUE(status[key].isString()) << key;
    }
    // With no warnings the member is left out rather than sent as an empty array. This relies on
    // SetUp having removed those of other tests.
    EXPECT_FALSE(status.isMember("warnings"));
    EXPECT_FALSE(status.isMember("playlist"));

    // Added in reverse order on purpose: the document must list "A warning" first.
    WarningHolder::AddWarning("B warning");
    WarningHolder::AddWarning("A warning");
    Json::Value warnings = Ask("GET", "status").json["warnings"];
    // Removed before the ASSERT below, which would otherwise leave them behind for other tests
    // when it fails.
    WarningHolder::RemoveWarning("A warning");
    WarningHolder::RemoveWarning("B warning");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].asString(), "A warning");
    EXPECT_EQ(warnings[1].asString(), "B warning");
}

TEST_F(PlayerResourceTest, StatusDocumentOfARemoteWithNothingToFollow) {
    // The mode and the setting are changed only around the request and put back before any check,
    // so a failed check can't leave the process in remote mode.
    settings.mode = REMOTE_MODE;
    SetSetting("MultiSyncEnabled", 1);
    Json::Value status = Ask("GET", "status").json;
    settings.mode = PLAYER_MODE;
    SetSetting("MultiSyncEnabled", 0);

    EXPECT_EQ(status["mode"].asInt(), 8);
    EXPECT_EQ(status["mode_name"].asString(), "remote");
    // Stays false even though MultiSyncEnabled was 1 during the request, because the mode was
    // remote.
    EXPECT_FALSE(status["multisync"].asBool());
    EXPECT_EQ(status["status"].asInt(), 0);
    EXPECT_EQ(status["status_name"].asString(), "idle");
    for (const char* key : { "playlist", "sequence_filename", "current_sequence", "media_filename", "current_song" }) {
        // A missing member would be null, which is not equal to "", so this also shows that the
        // key is present.
        EXPECT_EQ(status[key], "") << key;
    }
    // Texts, not numbers.
    for (const char* key : { "seconds_played", "seconds_elapsed", "seconds_remaining" }) {
        EXPECT_EQ(status[key], "0") << key;
    }
    EXPECT_EQ(status["time_elapsed"].asString(), secondsToTime(0));
    EXPECT_EQ(status["time_remaining"].asString(), secondsToTime(0));
    EXPECT_FALSE(status.isMember("next_playlist"));
}

TEST_F(PlayerResourceTest, StatusDocumentOfARemoteNamesTheMediaItFollows) {
    // A minimal output that only has a file name. The derived class is needed to set the member,
    // and nothing is played.
    class Following : public MediaOutputBase {
    public:
        Following() { m_mediaFilename = "song.mp4"; }
    };
    {
        // Held only for the assignment. Keeping it during the request could block a server thread
        // that needs the same lock.
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        mediaOutput = new Following();
    }
    mediaOutputStatus.secondsElapsed = 12;
    mediaOutputStatus.secondsRemaining = 48;
    settings.mode = REMOTE_MODE;
    Json::Value status = Ask("GET", "status").json;
    settings.mode = PLAYER_MODE;
    // Output, mode and times are reset before the checks, so later tests find no media even if one
    // of them fails.
    CloseMediaOutput();
    mediaOutputStatus = MediaOutputStatus();

    // Having a media output is enough for "playing" here; the same remote without one reported 0
    // and "idle".
    EXPECT_EQ(status["status"].asInt(), 1);
    EXPECT_EQ(status["status_name"].asString(), "playing");
    EXPECT_EQ(status["media_filename"], "song.mp4");
    EXPECT_EQ(status["current_song"], "song.mp4");
    EXPECT_EQ(status["sequence_filename"], "");
    EXPECT_EQ(status["seconds_elapsed"], "12");
    // The elapsed time is given under two keys with the same value, and as text like the other
    // seconds.
    EXPECT_EQ(status["seconds_played"], "12");
    EXPECT_EQ(status["seconds_remaining"], "48");
    EXPECT_EQ(status["time_remaining"].asString(), secondsToTime(48));
}

TEST(PlayerResourceUptime, OneDayOneHourOneMinuteOneSecond) {
    Json::Value result;
    // The sum is 90061 seconds, chosen so that each unit in the text is exactly 1.
    PlayerResource::AddUptime(result, 86400 + 3600 + 60 + 1);
    EXPECT_EQ(result["uptimeStr"].asString(), "1 days, 1 hours, 1 minutes, 1 seconds");
    EXPECT_EQ(result["uptimeTotalSeconds"].asInt64(), 90061);
    EXPECT_EQ(result["uptimeSeconds"].asInt(), 1);
    // The fractions are taken from what the larger units leave over: 90061 / 86400 = 1.0424 days,
    // then 3661 / 3600 = 1.0169 hours, then 61 / 60 = 1.0167 minutes. The hours are therefore not
    // the total of about 25.
    EXPECT_NEAR(result["uptimeDays"].asDouble(), 1.0424, 0.0001);
    EXPECT_NEAR(result["uptimeHours"].asDouble(), 1.0169, 0.0001);
    EXPECT_NEAR(result["uptimeMinutes"].asDouble(), 1.0167, 0.0001);
    EXPECT_EQ(result["uptime"].asString(), secondsToTime(90061));

    // Reuses the filled object, so the earlier values must be overwritten. 59 is the largest count
    // that still gives 0 minutes.
    PlayerResource::AddUptime(result, 59);
    EXPECT_EQ(result["uptimeStr"].asString(), "0 days, 0 hours, 0 minutes, 59 seconds");
}

TEST_F(PlayerResourceTest, UptimeCountsFromTheStartAndRestartsAfterAClockJump) {
    long system = SystemUptime();
    // The start set below lies 10 s in the past and must not fall before the boot, which would
    // lead to the other case.
    ASSERT_GT(system, 10);
    StartServer(time(nullptr) - 10);
    int64_t uptime = Ask("GET", "status").json["uptimeTotalSeconds"].asInt64();
    EXPECT_GE(uptime, 10);
    // The upper bound leaves a minute for a slow machine.
    EXPECT_LT(uptime, 70);

    // Started "before the machine booted": the clock was set forward since.
    StartServer(time(nullptr) - system - 3600);
    // With a machine up for 5000 s, the start would be 8600 s ago, which is longer than the
    // machine has run. The count must then begin anew instead of reporting 8600.
    EXPECT_LT(Ask("GET", "status").json["uptimeTotalSeconds"].asInt64(), 60);
    // Asked again because the new start has to hold for later requests too, not just for the one
    // that noticed the jump.
    EXPECT_LT(Ask("GET", "status").json["uptimeTotalSeconds"].asInt64(), 60);
}

} // namespace
