// The daemon's status and control resource at /nrpd: its GET reports, above
// all the status document that the web interface and front panel poll, and
// its POST, PUT and DELETE controls.

#include "PlayerResource.h"

#include <json/json.h>
#include <sys/sysinfo.h>

#include <cstring>
#include <iterator>
#include <list>

#include "MultiSync.h"
#include "Player.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "common.h"
#include "e131bridge.h"
#include "effects.h"
#include "httpAPI.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "settings.h"
#include "util/Sensors.h"
#include "version.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

// The path below the resource: "/nrpd/status" is "status".
std::string RoutePath(const http_request& request) {
    // The query string is not part of the path, so "/nrpd/volume?set=40" routes as "volume" and
    // the handler reads "set" as an argument.
    std::string path = request.get_path();
    replaceStart(path, "/nrpd/", "");
    return path;
}

// The text after `marker` (from `fromEnd` its last occurrence, else its
// first); `marker` must occur in `text`.
std::string After(const std::string& text, const std::string& marker, bool fromEnd) {
    // Callers test with contains() first: a failed search gives npos, and adding the marker's size
    // to that wraps round to a small, meaningless offset. With "Main/item/3" and "/item/" the
    // result is "3".
    size_t at = fromEnd ? text.rfind(marker) : text.find(marker);
    return text.substr(at + marker.size());
}

// Cuts at the first occurrence of the marker. Without one, find() gives npos and the whole text
// comes back, so unlike After this has no precondition.
std::string Before(const std::string& text, const std::string& marker) {
    return text.substr(0, text.find(marker));
}

// Logs the unknown route and puts 404 in "respCode"; render_GET and Answer both take the HTTP
// status from there, so callers need not set it themselves.
void NotFound(const char* method, const std::string& path, Json::Value& result) {
    LogErr(LOG_HTTP, "API - Error unknown %s request: %s\n", method, path.c_str());
    PlayerResource::SetErrorResult(result, 404, "endpoint nrpd/" + path + " does not exist");
}

// The POST, PUT and DELETE answer: a route that set nothing gets the guard's
// 400, and the HTTP status is always "respCode".
std::shared_ptr<http_response> Answer(const http_request& request, const char* method, Json::Value& result,
                                      const char* contentType) {
    // The test looks for "Status" because both result setters write it. A handler that only logs,
    // such as PostSequences, leaves it out and so is answered with this 400.
    if (!result.isMember("Status")) {
        PlayerResource::SetErrorResult(result, 400, std::string(method) + " endpoint helper did not set result JSON");
    }
    // Must follow the guard: from here on "respCode" exists, since SetOKResult and SetErrorResult
    // write it together with "Status".
    int code = result["respCode"].asInt();
    std::string text = SaveJsonToString(result, "");
    LogResponse(request, code, text);
    return std::make_shared<string_response>(text, code, contentType);
}

// Empty (or blank) content is an empty object.
bool ParsePostBody(const std::string& content, Json::Value& body) {
    // Controls such as "volume/40" carry everything in the path, so a missing body is accepted
    // here without asking the parser.
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
        body = Json::Value(Json::objectValue);
        return true;
    }
    return LoadJsonFromString(content, body);
}

// The text of a body member; a body that is not an object has no members.
bool BodyMember(const Json::Value& body, const char* name, std::string& value) {
    // The object test has to come first: a body such as [1] is valid JSON, but jsoncpp allows
    // member lookups only on objects and null values.
    if (!body.isObject() || !body.isMember(name)) {
        return false;
    }
    const Json::Value& member = body[name];
    // A member that is present but not a string still counts as found, with empty text. For
    // {"command": 5} the caller therefore does not report a missing field; the empty text just
    // matches none of its commands.
    value = member.isString() ? member.asString() : std::string();
    return true;
}

// ---- GET reports ----------------------------------------------------------

const char* StatusName(int status) {
    // Indexed by PlaylistStatus, so the order must follow the enum's values: PLAYLIST_PAUSED is 5
    // and "paused" is the sixth entry. A new status needs its name at the same index.
    static const char* const NAMES[] = { "idle", "playing", "stopping gracefully", "stopping gracefully after loop",
                                         "stopping now", "paused" };
    // The range check covers both ends, so -1 or 6 gives "unknown" instead of reading outside the
    // table. The cast keeps the comparison signed; against an unsigned size a negative status
    // would turn into a huge number.
    return status >= 0 && status < static_cast<int>(std::size(NAMES)) ? NAMES[status] : "unknown";
}

void GetLogLevels(Json::Value& result) {
    PlayerResource::SetOKResult(result, "");
    // The levels go into an object of their own, keyed by logger name, so a logger's name cannot
    // collide with "Status", "respCode" or "Message".
    Json::Value levels(Json::objectValue);
    NRPLogger::INSTANCE.Init();
    for (const NRPLoggerInstance* logger : NRPLogger::INSTANCE.loggers) {
        levels[logger->name] = LogLevelToString(logger->level);
    }
    result["log"] = levels;
}

void GetE131Stats(Json::Value& result) {
    // This assignment replaces the whole document, so the answer triple can only be added after
    // it.
    result = GetE131UniverseBytesReceived();
    if (result.isObject() && result.isMember("universes")) {
        PlayerResource::SetOKResult(result, "");
    } else {
        // Starts again from an empty object, because what came back may be of a type that cannot
        // take members, and a partial document should not be mixed with the error.
        result = Json::Value(Json::objectValue);
        PlayerResource::SetErrorResult(result, 400, "GetE131UniverseBytesReceived() did not return any universes.");
    }
}

// MultiSync's systems or statistics document, with the answer triple.
void AnswerWithSystems(Json::Value document, Json::Value& result) {
    // A null document, which the callers pass when there is no multiSync, fails the object test
    // and ends in the 400 below. On success the triple is added after the copy, which would
    // otherwise wipe it out.
    if (document.isObject() && document.isMember("systems")) {
        result = document;
        PlayerResource::SetOKResult(result, "");
    } else {
        result = Json::Value(Json::objectValue);
        PlayerResource::SetErrorResult(result, 400, "MultiSync did not return any systems.");
    }
}

void GetMultiSyncSystems(const http_request& request, Json::Value& result) {
    // Only the exact text "1" limits the list to local systems; an absent argument or "true" does
    // not.
    AnswerWithSystems(multiSync ? multiSync->GetSystems(request.get_arg("localOnly") == "1", true) : Json::Value(),
                      result);
}

void GetMultiSyncStats(const http_request& request, Json::Value& result) {
    // The reset comes before the statistics are read, so a request with reset=1 is answered with
    // the counters as they stand after the reset, not with the values it discarded.
    if (multiSync && request.get_arg("reset") == "1") {
        multiSync->ResetSyncStats();
    }
    AnswerWithSystems(multiSync ? multiSync->GetSyncStats() : Json::Value(), result);
}

void GetPlaylists(Json::Value& result) {
    LogDebug(LOG_HTTP, "API - Getting current playlist\n");
    // Holds at most one name, the one Player reports. When nothing plays, the answer is still OK,
    // with an empty array rather than a missing member.
    Json::Value names(Json::arrayValue);
    if (Player::INSTANCE.IsPlaying()) {
        names.append(Player::INSTANCE.GetPlaylistName());
    }
    result["playlists"] = names;
    PlayerResource::SetOKResult(result, "");
}

void GetVersion(Json::Value& result) {
    result["version"] = getNRPVersion();
    result["majorVersion"] = getNRPMajorVersion();
    result["minorVersion"] = getNRPMinorVersion();
    result["branch"] = getNRPBranch();
    result["nrpdAPI"] = "v1";
    PlayerResource::SetOKResult(result, "");
}

// The members a remote player reports about what it follows; the text
// numbers are what older clients parse.
void AddRemoteStatus(Json::Value& result) {
    std::string sequenceName;
    std::string mediaName;
    int elapsed = 0;
    int remaining = 0;
    if (sequence && sequence->IsSequenceRunning()) {
        sequenceName = sequence->GetSequenceName();
        // The sequence counts in milliseconds and the document in whole seconds; the integer
        // division drops the rest, so 61999 becomes 61.
        elapsed = sequence->seqMSElapsed / 1000;
        remaining = sequence->seqMSRemaining / 1000;
    }
    {
        // The media's times win over the sequence's: media is what the show follows.
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        // The null test and the reads below belong under the same hold of mediaOutputLock, so that
        // the pointer tested is also the one used. When a media output exists, its times replace
        // those taken from the sequence.
        if (mediaOutput) {
            mediaName = mediaOutput->m_mediaFilename;
            elapsed = mediaOutputStatus.secondsElapsed;
            remaining = mediaOutputStatus.secondsRemaining;
        }
    }
    // Either name is enough to count as playing. With both empty, the "status" and "status_name"
    // that GetStatus took from the local Player stay in place.
    if (!sequenceName.empty() || !mediaName.empty()) {
        result["status"] = PLAYLIST_PLAYING;
        result["status_name"] = "playing";
    }
    result["playlist"] = sequenceName;
    result["sequence_filename"] = sequenceName;
    result["media_filename"] = mediaName;
    Player::AddPlayingTimes(result, sequenceName, elapsed, remaining);
    // AddPlayingTimes is given no media name, so the song is filled in here, after it. It is an
    // empty text while only a sequence runs.
    result["current_song"] = mediaName;
}

void AddPlayerStatus(Json::Value& result) {
    // Without a scheduler this function adds neither "next_playlist" nor "scheduler", so readers
    // of the document must allow for their absence.
    if (scheduler) {
        Json::Value next(Json::objectValue);
        next["playlist"] = scheduler->GetNextPlaylistName();
        next["start_time"] = scheduler->GetNextPlaylistStartStr();
        result["next_playlist"] = next;
    }
    Player::INSTANCE.GetCurrentStatus(result);
    if (scheduler) {
        result["scheduler"] = scheduler->GetInfo();
    }
}

// ---- POST controls --------------------------------------------------------

void PostEffects(const std::string& effect, const Json::Value& body, Json::Value& result) {
    std::string command;
    if (!BodyMember(body, "command", command)) {
        PlayerResource::SetErrorResult(result, 400, "'command' field not specified");
        return;
    }
    LogDebug(LOG_HTTP, "API - PostEffect(%s) cmd: %s\n", effect.c_str(), command.c_str());
    PlayerResource::SetOKResult(result, "PostEffect result would go here");
}

void PostTarvelHardware(Json::Value& result) {
    LogDebug(LOG_HTTP, "API - Reloading hardware config\n");
    PlayerResource::SetOKResult(result, "PostTarvelHardware result would go here");
}

void PostGPIOExt(const Json::Value& body, Json::Value& result) {
    if (!body.isObject() || !body.isMember("config")) {
        PlayerResource::SetErrorResult(result, 400, "'config' field not specified");
        return;
    }
    LogDebug(LOG_HTTP, "API - Doing something with gpio\n");
}

void PostOutputs(const Json::Value& body, Json::Value& result) {
    // A command other than "enable" or "disable" leaves the result untouched, and Answer then
    // turns it into a 400. The match is exact, so "Enable" is not accepted either.
    std::string command;
    if (!BodyMember(body, "command", command)) {
        PlayerResource::SetErrorResult(result, 400, "'command' field not specified");
    } else if (command == "enable") {
        EnableChannelOutput();
        PlayerResource::SetOKResult(result, "channel output enabled");
    } else if (command == "disable") {
        DisableChannelOutput();
        PlayerResource::SetOKResult(result, "channel output disabled");
    }
}

// Reloading the output processors' channel remaps is not wired in yet: the
// route only acknowledges the request.
void PostOutputsRemap(const Json::Value& body, Json::Value& result) {
    std::string command;
    if (!BodyMember(body, "command", command)) {
        PlayerResource::SetErrorResult(result, 400, "'command' field not specified");
    } else if (command == "reload") {
        PlayerResource::SetOKResult(result, "channel remaps reloaded");
    }
}

void PostSchedule(const Json::Value& body, Json::Value& result) {
    std::string command;
    if (!BodyMember(body, "command", command)) {
        PlayerResource::SetErrorResult(result, 400, "'command' field not specified");
    } else if (command == "reload") {
        // The scheduler may be null; the request is acknowledged either way.
        if (scheduler) {
            scheduler->ReloadScheduleFile();
        }
        PlayerResource::SetOKResult(result, "Schedule reload triggered");
    }
}

// Only logs what it would do; the playlist commands are the way to act.
void PostPlaylists(const std::string& rest, const std::string& content) {
    // Without a playlist name, "playlists/stop" concerns everything that runs;
    // "playlists/Main/stop" names one playlist and reaches the last branch instead.
    if (rest == "stop") {
        LogDebug(LOG_HTTP, "API - Stopping all running playlists w/ content '%s'\n", content.c_str());
    } else if (endsWith(rest, "/start")) {
        LogDebug(LOG_HTTP, "API - Starting playlist '%s' w/ content '%s'\n", Before(rest, "/start").c_str(),
                 content.c_str());
    } else if (endsWith(rest, "/nextItem")) {
        LogDebug(LOG_HTTP, "API - Skipping to next entry in playlist '%s'\n", Before(rest, "/nextItem").c_str());
    } else if (endsWith(rest, "/restartItem")) {
        LogDebug(LOG_HTTP, "API - Restarting current item in playlist '%s'\n", Before(rest, "/restartItem").c_str());
    } else if (endsWith(rest, "/prevItem")) {
        LogDebug(LOG_HTTP, "API - Skipping to prev entry in playlist '%s'\n", Before(rest, "/prevItem").c_str());
    } else if (contains(rest, "/section/")) {
        // The section is the text after the last marker and the playlist the text before the
        // first: "Main/section/Lead" logs section "Lead" of playlist "Main".
        LogDebug(LOG_HTTP, "API - Jumping to section '%s' in playlist '%s'\n", After(rest, "/section/", true).c_str(),
                 Before(rest, "/section/").c_str());
    } else if (contains(rest, "/item/")) {
        LogDebug(LOG_HTTP, "API - Jumping to item %d in playlist '%s'\n", DecimalInt(After(rest, "/item/", true)),
                 Before(rest, "/item/").c_str());
    } else if (endsWith(rest, "/stop")) {
        // Tested after the sections, so "Main/section/stop" is taken as a section called "stop"
        // and does not get here.
        LogDebug(LOG_HTTP, "API - Stopping playlist '%s' w/ content '%s'\n", Before(rest, "/stop").c_str(),
                 content.c_str());
    }
}

// Only logs what it would do; the sequence commands are the way to act.
void PostSequences(const std::string& rest) {
    // Each message is used as a format string and must hold exactly one %s, for the sequence name.
    // No suffix is the ending of another ("x/pause/0" does not end in "/pause"), so the order of
    // the rows does not matter.
    static const struct {
        const char* suffix;
        const char* message;
    } ENDINGS[] = {
        { "/start", "API - Starting sequence '%s'\n" },
        { "/stop", "API - Stopping sequence '%s'\n" },
        { "/pause", "API - (un)Pausing sequence '%s'\n" },
        { "/pause/0", "API - UnPausing sequence '%s'\n" },
        { "/pause/1", "API - Pausing sequence '%s'\n" },
        { "/step", "API - Stepping sequence '%s' by 1 frame\n" },
        { "/back", "API - Stepping sequence '%s' BACK by 1 frame\n" },
    };
    for (const auto& ending : ENDINGS) {
        if (endsWith(rest, ending.suffix)) {
            // Cuts by the suffix's length instead of searching for it, so a name that contains the
            // same text stays whole: "a/step/b/step" gives "a/step/b".
            std::string name = rest.substr(0, rest.size() - strlen(ending.suffix));
            LogDebug(LOG_HTTP, ending.message, name.c_str());
            return;
        }
    }
    // Reached only by paths that carry a frame count, since "Main/step" has already matched the
    // table. Both halves are split at the first marker: "Main/step/5" gives "Main" and 5.
    if (contains(rest, "/step/")) {
        LogDebug(LOG_HTTP, "API - Stepping sequence '%s' by %d frame(s)\n", Before(rest, "/step/").c_str(),
                 DecimalInt(After(rest, "/step/", false)));
    } else if (contains(rest, "/back/")) {
        LogDebug(LOG_HTTP, "API - Stepping sequence '%s' BACK by %d frame(s)\n", Before(rest, "/back/").c_str(),
                 DecimalInt(After(rest, "/back/", false)));
    }
}

// Takes the path by value because replaceStart strips a matching prefix in place: after the
// "volume/" test, "volume/40" has become "40". Tests for a bare route, such as "settings/reload",
// compare the whole text and so do not catch the longer form with a trailing argument.
void RoutePOST(std::string path, const http_request& request, const Json::Value& body, Json::Value& result) {
    if (replaceStart(path, "effects/", "")) {
        PostEffects(path, body, result);
    } else if (startsWith(path, "tarvel/hardware")) {
        PostTarvelHardware(result);
    } else if (startsWith(path, "gpio/ext")) {
        PostGPIOExt(body, result);
    } else if (replaceStart(path, "log/level/", "")) {
        SetLogLevelComplex(path);
        PlayerResource::SetOKResult(result, "Log Level Updated");
    } else if (path == "outputs") {
        PostOutputs(body, result);
    } else if (path == "outputs/remap") {
        PostOutputsRemap(body, result);
    } else if (replaceStart(path, "playlists/", "")) {
        // Passes on the raw content instead of the parsed body, because PostPlaylists prints it in
        // its log lines.
        PostPlaylists(path, request.get_content());
    } else if (path == "schedule") {
        PostSchedule(body, result);
    } else if (replaceStart(path, "volume/", "")) {
        int volume = DecimalInt(path);
        setVolume(volume);
        // Echoes the requested number, whereas the GET route reports what getVolume returns.
        result["volume"] = volume;
        PlayerResource::SetOKResult(result, "Volume set");
    } else if (replaceStart(path, "sequences/", "")) {
        PostSequences(path);
    } else if (path == "settings/reload") {
        LogDebug(LOG_HTTP, "API - Reloading all settings\n");
    } else if (replaceStart(path, "settings/reload/", "")) {
        LogDebug(LOG_HTTP, "API - Reloading setting: %s\n", path.c_str());
    } else if (path == "restart") {
        LogDebug(LOG_HTTP, "API - Restarting nrpd daemon\n");
    } else if (path == "shutdown") {
        PlayerResource::SetOKResult(result, "Shutting down nrpd");
        // Only sets the main loop's flag: this answer still goes out.
        ShutdownNRPD(false);
    } else {
        NotFound("POST", path, result);
    }
}

} // namespace

PlayerResource::PlayerResource(time_t started) : startTime(started) {
}

// Writes into the existing document and leaves its other members alone, so a handler may call it
// before or after adding its own. A later call overwrites the triple of an earlier one.
void PlayerResource::SetOKResult(Json::Value& result, const std::string& message) {
    result["Status"] = "OK";
    result["respCode"] = 200;
    result["Message"] = message;
}

// The code given here ends up twice in the answer: in the body as "respCode" and, through
// render_GET or Answer, as the HTTP status.
void PlayerResource::SetErrorResult(Json::Value& result, int code, const std::string& message) {
    result["Status"] = "ERROR";
    result["respCode"] = code;
    result["Message"] = message;
}

// Each route fills one shared result object, and the code after the chain turns it into the
// response. The exception is the plain-text volume, which returns from inside its branch and so
// skips that step and its LogResponse call.
std::shared_ptr<http_response> PlayerResource::render_GET(const http_request& request) {
    LogRequest(request);
    std::string path = RoutePath(request);
    LogDebug(LOG_HTTP, "URL: %s %s\n", path.c_str(), request.get_querystring().c_str());

    Json::Value result(Json::objectValue);
    if (path == "effects") {
        LogDebug(LOG_HTTP, "API - Getting list of running effects\n");
        SetOKResult(result, "");
        result["runningEffects"] = GetRunningEffectsJson();
    } else if (path == "log") {
        GetLogLevels(result);
    } else if (path == "status") {
        GetStatus(result);
    } else if (path == "e131stats") {
        GetE131Stats(result);
    } else if (path == "multiSyncSystems") {
        GetMultiSyncSystems(request, result);
    } else if (path == "multiSyncStats") {
        GetMultiSyncStats(request, result);
    } else if (path == "playlists") {
        GetPlaylists(result);
    } else if (path == "playlist/filetime") {
        // Reports 0 when nothing plays. The cast gives the JSON value one definite integer type
        // whatever time_t is on the platform.
        result["fileTime"] = Json::UInt64(Player::INSTANCE.IsPlaying() ? Player::INSTANCE.GetFileTime() : 0);
        SetOKResult(result, "");
    } else if (path == "playlist/config") {
        Json::Value config = Player::INSTANCE.IsPlaying() ? Player::INSTANCE.GetConfig() : Json::Value();
        // The null value used when nothing plays must not replace the result, so only an object is
        // copied. The triple is added afterwards because the copy would drop it.
        if (config.isObject()) {
            result = config;
        }
        SetOKResult(result, "");
    } else if (path == "schedule") {
        // Without a scheduler the member is an empty object, so clients find "schedule" in either
        // case.
        result["schedule"] = scheduler ? scheduler->GetSchedule() : Json::Value(Json::objectValue);
        SetOKResult(result, "");
    } else if (path == "version") {
        GetVersion(result);
    } else if (path == "volume") {
        GetVolume(request, result);
        // Checked after GetVolume has run, so "set" takes effect in this form too:
        // "volume?set=40&simple=true" sets the volume first and then answers with the bare number
        // read back from getVolume.
        if (request.get_arg("simple") == "true") {
            return std::make_shared<string_response>(std::to_string(getVolume()), 200, "text/plain");
        }
    } else if (path == "sequence") {
        LogDebug(LOG_HTTP, "API - Getting list of running sequences\n");
    } else {
        NotFound("GET", path, result);
    }

    // Remains in force for a document without "respCode", such as the status document, which is
    // sent with HTTP 200.
    int code = 200;
    if (result.empty()) {
        // The answer is still HTTP 200: older clients read the code from the body.
        SetErrorResult(result, 400, "GET endpoint helper did not set result JSON");
    } else if (result.isMember("respCode")) {
        // Here the body's code does become the HTTP status, so an unknown route goes out as a real
        // 404, unlike the empty result above.
        code = result["respCode"].asInt();
    }
    std::string text = SaveJsonToString(result, "");
    LogResponse(request, code, text);
    return std::make_shared<string_response>(text, code, "application/json");
}

std::shared_ptr<http_response> PlayerResource::render_POST(const http_request& request) {
    LogRequest(request);
    std::string path = RoutePath(request);
    LogDebug(LOG_HTTP, "POST URL: %s %s\n", path.c_str(), request.get_querystring().c_str());

    Json::Value body;
    // The body is parsed before the route is looked at, so malformed JSON is refused even for a
    // route that ignores its body. This answer is plain text and does not pass through Answer.
    if (!ParsePostBody(request.get_content(), body)) {
        LogErr(LOG_CHANNELOUT, "Error parsing POST content\n");
        return std::make_shared<string_response>("Error parsing POST content", 400, "text/plain");
    }
    Json::Value result(Json::objectValue);
    RoutePOST(path, request, body, result);
    return Answer(request, "POST", result, "application/json");
}

std::shared_ptr<http_response> PlayerResource::render_PUT(const http_request& request) {
    LogRequest(request);
    std::string path = RoutePath(request);
    LogDebug(LOG_HTTP, "PUT URL: %s %s\n", path.c_str(), request.get_querystring().c_str());

    Json::Value result(Json::objectValue);
    if (startsWith(path, "playlists/")) {
        std::string rest = path.substr(strlen("playlists/"));
        // Strips the ending in place, so "playlists/Main/settings" leaves "Main" for the log.
        // Nothing is set in the result on this branch, so Answer supplies its 400; paths outside
        // "playlists/" get a 404.
        if (replaceEnd(rest, "/settings", "")) {
            LogDebug(LOG_HTTP, "API - Updating runtime settings for playlist '%s'\n", rest.c_str());
        }
    } else {
        NotFound("PUT", path, result);
    }
    // The text is the same JSON as for POST; only the declared content type differs.
    return Answer(request, "PUT", result, "text/plain");
}

std::shared_ptr<http_response> PlayerResource::render_DELETE(const http_request& request) {
    LogRequest(request);
    std::string path = RoutePath(request);
    LogDebug(LOG_HTTP, "DELETE URL: %s %s\n", path.c_str(), request.get_querystring().c_str());

    Json::Value result(Json::objectValue);
    if (path == "e131stats") {
        LogDebug(LOG_HTTP, "Resetting E131 Statistics");
        ResetBytesReceived();
        SetOKResult(result, "Stats Cleared");
    } else {
        NotFound("DELETE", path, result);
    }
    return Answer(request, "DELETE", result, "text/plain");
}

void PlayerResource::GetVolume(const http_request& request, Json::Value& result) {
    std::string requested = request.get_arg("set");
    // An absent argument reads as empty text and leaves the volume alone, while "set=0" is not
    // empty and is applied. Setting comes before reading, so the answer shows the volume after the
    // change.
    if (!requested.empty()) {
        setVolume(DecimalInt(requested));
    }
    result["volume"] = getVolume();
    SetOKResult(result, "");
}

int64_t PlayerResource::Uptime() {
    time_t now = time(nullptr);
    int64_t uptime = now - startTime;
    struct sysinfo system;
    // The daemon cannot have run longer than the system. If it started at clock time 100 and the
    // clock then jumps to 1000000 while the system has been up for 130 seconds, the difference of
    // 999900 exceeds 130 and the count restarts. If sysinfo fails, the wall-clock difference is
    // used as it is.
    if (sysinfo(&system) == 0 && system.uptime < uptime) {
        // The wall clock jumped forward after start (a first time sync on a
        // board without a real-time clock): count from now instead.
        startTime = now;
        uptime = 0;
    }
    // After a restart of the count, later calls measure from the new startTime. The member is
    // atomic, so status requests that overlap can read and move it without a data race.
    return uptime;
}

void PlayerResource::AddUptime(Json::Value& result, int64_t uptime) {
    // Each fraction covers what the larger unit leaves over, and includes the smaller units. For
    // 93784 seconds, days is about 1.085, hours is 7384 / 3600 or about 2.051, minutes is 184 / 60
    // or about 3.067, and seconds is 4.
    double days = uptime / 86400.0;
    double hours = (uptime % 86400) / 3600.0;
    double minutes = (uptime % 86400 % 3600) / 60.0;
    int64_t seconds = uptime % 86400 % 3600 % 60;
    result["uptime"] = secondsToTime(static_cast<int>(uptime));
    result["uptimeTotalSeconds"] = Json::Int64(uptime);
    result["uptimeSeconds"] = Json::Int64(seconds);
    result["uptimeDays"] = days;
    result["uptimeMinutes"] = minutes;
    result["uptimeHours"] = hours;
    // The casts cut off the fractions, since the next smaller unit already shows them: 93784
    // seconds reads "1 days, 2 hours, 3 minutes, 4 seconds".
    result["uptimeStr"] = std::to_string(static_cast<int64_t>(days)) + " days, " +
                          std::to_string(static_cast<int64_t>(hours)) + " hours, " +
                          std::to_string(static_cast<int64_t>(minutes)) + " minutes, " + std::to_string(seconds) +
                          " seconds";
}

void PlayerResource::GetStatus(Json::Value& result) {
    LogDebug(LOG_HTTP, "API - Getting nrpd status\n");
    // Read once: it only changes when the system is set up again.
    static const std::string uuid = getSetting("SystemUUID");
    int mode = getNRPmode();
    // Read once and used for both "status" and "status_name", so the number and its name cannot
    // disagree if playback changes while the document is built.
    int status = Player::INSTANCE.GetStatus();

    result["nrpd"] = "running";
    result["uuid"] = uuid;
    result["mode"] = mode;
    result["mode_name"] = getNRPmodeStr(mode);
    result["status"] = status;
    result["bridging"] = HasBridgeData();
    // Reported as false on a remote even if the setting is on.
    result["multisync"] = mode != REMOTE_MODE && getSettingInt("MultiSyncEnabled") != 0;
    // A running channel test changes only the name here; the numeric "status" still gives the
    // playlist state.
    result["status_name"] = ChannelTester::INSTANCE.Testing() ? "testing" : StatusName(status);
    result["volume"] = getVolume();
    result["time"] = GetTimeStr("%a %b %d %H:%M:%S %Z %Y");
    std::string timeFormat = getSetting("TimeFormat");
    result["timeStr"] = GetTimeStr(timeFormat);
    // Adds seconds for the full form, turning "%H:%M" into "%H:%M:%S". It changes the format in
    // place, so "timeStr" has to be rendered before it. A format without "%M" gives the same text
    // twice.
    replaceAll(timeFormat, "%M", "%M:%S");
    result["timeStrFull"] = GetTimeStr(timeFormat);
    result["dateStr"] = GetDateStr(getSetting("DateFormat"));
    AddUptime(result, Uptime());
    Sensors::INSTANCE.reportSensors(result);

    std::list<std::string> warnings = WarningHolder::GetWarnings();
    // The member is present only when there is something to warn about; clients must take its
    // absence as no warnings.
    if (!warnings.empty()) {
        Json::Value list(Json::arrayValue);
        for (const std::string& warning : warnings) {
            list.append(warning);
        }
        result["warnings"] = list;
    }

    Json::Value mqttStatus(Json::objectValue);
    mqttStatus["configured"] = mqtt != nullptr;
    // The null test must stay on the left, where it keeps IsConnected from being called when MQTT
    // is not set up.
    mqttStatus["connected"] = mqtt != nullptr && mqtt->IsConnected();
    result["MQTT"] = mqttStatus;

    // Comes after the common members because the remote branch may overwrite "status" and
    // "status_name", which were written above from the local Player.
    if (mode == REMOTE_MODE) {
        AddRemoteStatus(result);
    } else {
        AddPlayerStatus(result);
    }
}
