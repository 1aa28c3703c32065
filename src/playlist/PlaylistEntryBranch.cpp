// The branch entry: evaluates its test when reached, picks the true or the
// false target and finishes at once; the playlist then applies the target.

#include "PlaylistEntryBranch.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <json/json.h>

#include "Playlist.h"
#include "common.h"
#include "log.h"
#include "mqtt.h"

PlaylistEntryBranch::PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBranch::PlaylistEntryBranch()\n");
    m_type = "branch";
}

PlaylistEntryBranch::~PlaylistEntryBranch() {
}

// Unknown words, the empty one included, count as an index branch.
static int branchTypeFromWord(const std::string& word) {
    // The match is exact, capitals included: "Offset" gives an offset branch, while "offset" falls
    // through to the index branch at the end.
    if (word == "Offset")
        return PlaylistEntryBase::BRANCH_OFFSET;
    if (word == "Playlist")
        return PlaylistEntryBase::BRANCH_PLAYLIST;
    if (word == "None")
        return PlaylistEntryBase::BRANCH_NONE;
    return PlaylistEntryBase::BRANCH_INDEX;
}

namespace {

// Bounds for what a playlist file may give, far beyond any real playlist, so
// the position and time arithmetic stays within an int.
constexpr int MAX_BRANCH_ITEM = 100000;
// Applied to both sides of zero for the loop start and count, so subtracting the start from a loop
// number in IsLoopSelected() cannot overflow.
constexpr int MAX_ITERATION = 1000000;
// A negative hour makes the window repeat every hour.
constexpr int MIN_HOUR = -24;
// 24 rather than 23, so that a window can end at midnight: "24:00:00" becomes 86400 seconds, one
// past the last second of the day (86399), and the end itself is excluded.
constexpr int MAX_HOUR = 24;

// One row of the range table: the word used for the part in log lines, and its lowest and highest
// accepted value, both inclusive.
struct TimePart {
    const char* name;
    int min;
    int max;
};
// The order hour, minute, second matters: parseTimeOfDay() and the "compInfo" loop in Init() both
// pick rows by position, so a reordered row would check a value against the wrong range.
const TimePart TIME_PARTS[] = { { "hour", MIN_HOUR, MAX_HOUR }, { "minute", 0, 59 }, { "second", 0, 59 } };

// "H:M:S" into its parts (missing parts stay 0, each read as a decimal
// number); false, with a line naming the file and the key, when a part is
// out of its range.
bool parseTimeOfDay(const std::string& file, const char* key, const std::string& text, int& hour, int& minute,
                    int& second) {
    std::vector<std::string> parts = split(text, ':');
    int* fields[] = { &hour, &minute, &second };
    for (size_t i = 0; i < 3; i++) {
        // Parsed as long long and only narrowed after the range check: strtoll() saturates on a
        // huge number, which then fails the check instead of wrapping into the range. Text without
        // a leading number reads as 0, so "18:30" gives 18, 30 and 0.
        long long value = i < parts.size() ? strtoll(parts[i].c_str(), nullptr, 10) : 0;
        if (value < TIME_PARTS[i].min || value > TIME_PARTS[i].max) {
            LogErr(LOG_PLAYLIST, "%s: branch entry \"%s\" is '%s', its %s outside %d to %d; skipping it\n",
                   file.c_str(), key, ShortForLog(text).c_str(), TIME_PARTS[i].name, TIME_PARTS[i].min,
                   TIME_PARTS[i].max);
            // Parts before the bad one have already been written to the caller's fields; Init()
            // then returns 0, so the half-read time never reaches the derived seconds.
            return false;
        }
        *fields[i] = static_cast<int>(value);
    }
    return true;
}

// The target's item as stored: the JSON counts index targets from 1. An
// empty text reads as 0, as it always has.
void readTarget(ConfigEntry& reader, const Json::Value& config, const char* prefix, int& type, std::string& section,
                int& item, std::string& playlist) {
    // The prefix selects the keys: "true" reads trueNextSection, trueNextItem and
    // trueBranchPlaylist, "false" the matching three. A key that is absent leaves its field as it
    // was, so a missing item stays 0 and is not shifted by the index adjustment below.
    std::string name = prefix;
    std::string itemKey = name + "NextItem";
    if (config.isMember(name + "NextSection"))
        section = PlaylistEntryBase::ConfigText(config[name + "NextSection"]);
    if (config.isMember(itemKey)) {
        const Json::Value& given = config[itemKey];
        // Only text made of nothing but spaces and tabs, or of nothing at all, counts as blank. It
        // is sorted out here so that the reader is not asked to make a number of it.
        bool blank = given.isString() && given.asString().find_first_not_of(" \t") == std::string::npos;
        item = blank ? 0 : reader.Int(itemKey.c_str(), 0, -MAX_BRANCH_ITEM, MAX_BRANCH_ITEM);
        // Index targets become zero-based, so a configured 3 is stored as 2. Offsets keep their
        // value and sign, since -1 as an offset is a distance and not a position. This relies on
        // `type` having been read before the item.
        if (type == PlaylistEntryBase::BRANCH_INDEX)
            item--;
    }
    if (config.isMember(name + "BranchPlaylist"))
        playlist = PlaylistEntryBase::ConfigText(config[name + "BranchPlaylist"]);
}

} // namespace

// Reads both targets, then the test and its parameters, and last works out the seconds the time
// test compares. Returning 0 refuses the entry; the base class Init() runs only when all of this
// entry's own keys were accepted.
int PlaylistEntryBranch::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBranch::Init()\n");
    std::string file = m_parentPlaylist ? m_parentPlaylist->GetFilename() : "";
    // The name is only used in messages, so a stand-alone entry gets a general word instead of an
    // empty prefix.
    if (file.empty())
        file = "playlist";
    ConfigEntry reader(config, file, "branch entry", LOG_PLAYLIST);
    if (!reader.valid())
        return 0;

    // Both types must be known before readTarget() runs, because it shifts the item only for an
    // index branch. Without the key the type stays BRANCH_NONE and the item is stored as given.
    if (config.isMember("trueNextBranchType"))
        m_trueNextBranchType = branchTypeFromWord(ConfigText(config["trueNextBranchType"]));
    if (config.isMember("falseNextBranchType"))
        m_falseNextBranchType = branchTypeFromWord(ConfigText(config["falseNextBranchType"]));
    readTarget(reader, config, "true", m_trueNextBranchType, m_trueNextSection, m_trueNextItem,
               m_trueBranchPlaylist);
    readTarget(reader, config, "false", m_falseNextBranchType, m_falseNextSection, m_falseNextItem,
               m_falseBranchPlaylist);

    // "branchType" wins when both keys are present. The test is compared by exact word later, so
    // any text is accepted here, and one that is not "Time", "Loop" or "MQTT" leads to the false
    // target.
    m_branchTest = ConfigText(config.isMember("branchType") ? config["branchType"] : config["branchTest"]);

    if (config.isMember("startTime")) {
        m_startTime = ConfigText(config["startTime"]);
        // An empty text counts as no time given: the parts keep their defaults and may still come
        // from "compInfo" below.
        if (!m_startTime.empty() && !parseTimeOfDay(file, "startTime", m_startTime, m_sHour, m_sMinute, m_sSecond))
            return 0;
    }
    if (config.isMember("endTime")) {
        m_endTime = ConfigText(config["endTime"]);
        if (!m_endTime.empty() && !parseTimeOfDay(file, "endTime", m_endTime, m_eHour, m_eMinute, m_eSecond))
            return 0;
    }
    m_iterationStart = reader.Int("iterationStart", m_iterationStart, -MAX_ITERATION, MAX_ITERATION);
    m_iterationCount = reader.Int("iterationCount", m_iterationCount, -MAX_ITERATION, MAX_ITERATION);
    if (config.isMember("mqttTopic"))
        m_mqttTopic = ConfigText(config["mqttTopic"]);
    if (config.isMember("mqttMessage"))
        m_mqttMessage = ConfigText(config["mqttMessage"]);

    const Json::Value& compInfo = config["compInfo"];
    // The separate time numbers are read after the "H:M:S" texts and replace them. Each current
    // value is passed as the default, so a part that "compInfo" leaves out keeps what startTime or
    // endTime gave. Other tests ignore this object.
    if (compInfo.isObject() && m_branchTest == "Time") {
        ConfigEntry times(compInfo, file, "branch entry's \"compInfo\"", LOG_PLAYLIST);
        const std::pair<const char*, int*> fields[] = {
            { "startHour", &m_sHour }, { "startMinute", &m_sMinute }, { "startSecond", &m_sSecond },
            { "endHour", &m_eHour },   { "endMinute", &m_eMinute },   { "endSecond", &m_eSecond },
        };
        for (size_t i = 0; i < 6; i++) {
            // The six fields are two runs of hour, minute and second, so the remainder finds the
            // range: index 4, endMinute, gives row 1, the minute.
            const TimePart& part = TIME_PARTS[i % 3];
            *fields[i].second = times.Int(fields[i].first, *fields[i].second, part.min, part.max);
        }
        if (!times.valid())
            return 0;
    }
    // Asked again because the targets and iteration numbers were read through this reader since
    // the first check.
    if (!reader.valid())
        return 0;

    // Computed last, once texts and "compInfo" have settled the parts. For 18:30:00 the hour
    // seconds are 30 * 60 = 1800 and the day seconds 18 * 3600 + 1800 = 66600. With a negative
    // hour the day seconds keep their -1, which IsTimeInWindow() takes as its signal.
    m_sHourSecond = m_sMinute * 60 + m_sSecond;
    m_eHourSecond = m_eMinute * 60 + m_eSecond;
    if (m_sHour >= 0)
        m_sDaySecond = m_sHour * 3600 + m_sHourSecond;
    if (m_eHour >= 0)
        m_eDaySecond = m_eHour * 3600 + m_eHourSecond;

    return PlaylistEntryBase::Init(config);
}

// The start belongs to the window and the end does not, so two windows that meet never both match.
// The start's day seconds decide whether the whole day or just the position within the hour is
// compared.
bool PlaylistEntryBranch::IsTimeInWindow(int hour, int minute, int second) const {
    // The hourly window: with "-1:15:00" to "-1:45:00" the bounds are 900 and 2700, so 10:20:00,
    // which is 1200 seconds into its hour, matches, as does 20 past any other hour.
    if (m_sDaySecond < 0) {
        int now = minute * 60 + second;
        return m_sHourSecond <= now && now < m_eHourSecond;
    }
    int now = hour * 3600 + minute * 60 + second;
    // A start within the day but an end with a negative hour leaves the window open until
    // midnight.
    if (m_eDaySecond < 0)
        return now >= m_sDaySecond;
    return m_sDaySecond <= now && now < m_eDaySecond;
}

// Selects the start loop and every m_iterationCount-th loop after it: a start of 2 with a count of
// 3 selects loops 2, 5 and 8.
bool PlaylistEntryBranch::IsLoopSelected(int loopNumber) const {
    // Every loop when the count makes no sense, rather than a division by zero.
    int every = m_iterationCount > 0 ? m_iterationCount : 1;
    // The comparison comes first so that loops before the start are rejected; the remainder alone
    // would also accept some of those, such as loop 2 for a start of 5 and a count of 3.
    return loopNumber >= m_iterationStart && (loopNumber - m_iterationStart) % every == 0;
}

// The target is copied into the next-target fields before FinishPlay(), so it is in place by the
// time the entry counts as finished. Nothing is left for Process() to do: the entry starts and
// ends within this one call.
int PlaylistEntryBranch::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBranch::StartPlaying()\n");
    if (!CanPlay()) {
        // The target of an earlier evaluation must not apply again: the
        // playlist continues with the following entry.
        m_nextBranchType = BRANCH_NONE;
        m_nextSection.clear();
        m_nextItem = 0;
        m_nextData.clear();
        FinishPlay();
        return 0;
    }

    if (m_branchTest == "Time") {
        time_t now = time(nullptr);
        // localtime_r() fills this local struct, so other threads converting times cannot
        // overwrite it. The window is thus tested against the system's local time zone.
        struct tm local;
        localtime_r(&now, &local);
        SetNext(IsTimeInWindow(local.tm_hour, local.tm_min, local.tm_sec));
        LogDebug(LOG_PLAYLIST,
                 "Now: %02d:%02d:%02d, Start: %02d:%02d:%02d, End: %02d:%02d:%02d, NS: %s, NI: %d\n",
                 local.tm_hour, local.tm_min, local.tm_sec, m_sHour, m_sMinute, m_sSecond, m_eHour, m_eMinute,
                 m_eSecond, m_nextSection.c_str(), m_nextItem);
    } else if (m_branchTest == "Loop") {
        // GetLoop() counts completed passes, while IsLoopSelected() expects 1 for the first pass,
        // hence the added one. Without a playlist each evaluation counts as loop 1.
        int loopNumber = (m_parentPlaylist ? m_parentPlaylist->GetLoop() : 0) + 1;
        LogDebug(LOG_PLAYLIST, "Current Loop is %d, we want every %d iteration(s) starting at %d\n", loopNumber,
                 m_iterationCount, m_iterationStart);
        SetNext(IsLoopSelected(loopNumber));
    } else if (m_branchTest == "MQTT") {
        // Without an MQTT client the test is false rather than an error, and the false target
        // applies.
        SetNext(mqtt && mqtt->CacheCheckMessage(m_mqttTopic, m_mqttMessage));
    } else {
        SetNext(false);
    }

    PlaylistEntryBase::StartPlaying();
    FinishPlay();
    return 1;
}

// All four fields are replaced together, so nothing of an earlier choice remains. The configured
// targets stay untouched, which lets the entry be evaluated again on a later loop with another
// outcome.
void PlaylistEntryBranch::SetNext(bool isTrue) {
    m_nextBranchType = isTrue ? m_trueNextBranchType : m_falseNextBranchType;
    m_nextSection = isTrue ? m_trueNextSection : m_falseNextSection;
    m_nextItem = isTrue ? m_trueNextItem : m_falseNextItem;
    m_nextData = isTrue ? m_trueBranchPlaylist : m_falseBranchPlaylist;
}

// The configured text, or the parts it was read into when there was none.
static std::string timeText(const std::string& text, int hour, int minute, int second) {
    if (!text.empty())
        return text;
    char formatted[9];
    snprintf(formatted, sizeof(formatted), "%02d:%02d:%02d", hour, minute, second);
    return formatted;
}

// Both times are reported whatever the test is; without a text they are built from the parts, so
// hour 8, minute 5, second 0 give "08:05:00".
Json::Value PlaylistEntryBranch::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["branchTest"] = m_branchTest;
    result["startTime"] = timeText(m_startTime, m_sHour, m_sMinute, m_sSecond);
    result["endTime"] = timeText(m_endTime, m_eHour, m_eMinute, m_eSecond);
    return result;
}

// Dump lines of one target, `label` being "True" or "False".
static void dumpTarget(const std::string& label, int type, const std::string& section, int item,
                       const std::string& playlist) {
    // The names are padded so that the colons line up with the other dump lines.
    auto name = [&label](const char* field) { return label + " " + field; };
    // Only the fields that the branch type uses are printed. For an index branch the item is the
    // stored, zero-based one, so a configured 3 shows as 2.
    switch (type) {
    case PlaylistEntryBase::BRANCH_OFFSET:
        LogDebug(LOG_PLAYLIST, "%-18s: %d\n", name("Item Offset").c_str(), item);
        break;
    case PlaylistEntryBase::BRANCH_PLAYLIST:
        LogDebug(LOG_PLAYLIST, "%-18s: %s\n", name("Branch PList").c_str(), playlist.c_str());
        break;
    case PlaylistEntryBase::BRANCH_INDEX:
        LogDebug(LOG_PLAYLIST, "%-18s: %s\n", name("Next Section").c_str(), section.c_str());
        LogDebug(LOG_PLAYLIST, "%-18s: %d\n", name("Next Item").c_str(), item);
        break;
    default:
        LogDebug(LOG_PLAYLIST, "ERROR Unknown %s branch type: %d\n", label.c_str(), type);
        break;
    }
}

void PlaylistEntryBranch::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Branch Test       : %s\n", m_branchTest.c_str());
    // Prints the derived seconds next to the parts they came from; a day second of -1 marks a time
    // that has a negative hour.
    if (m_branchTest == "Time") {
        LogDebug(LOG_PLAYLIST, "Start Time        : %s\n", m_startTime.c_str());
        LogDebug(LOG_PLAYLIST, "End Time          : %s\n", m_endTime.c_str());
        LogDebug(LOG_PLAYLIST, "Start Hour        : %d\n", m_sHour);
        LogDebug(LOG_PLAYLIST, "Start Minute      : %d\n", m_sMinute);
        LogDebug(LOG_PLAYLIST, "Start Second      : %d\n", m_sSecond);
        LogDebug(LOG_PLAYLIST, "Start Day Second  : %d\n", m_sDaySecond);
        LogDebug(LOG_PLAYLIST, "Start Hour Second : %d\n", m_sHourSecond);
        LogDebug(LOG_PLAYLIST, "End Hour          : %d\n", m_eHour);
        LogDebug(LOG_PLAYLIST, "End Minute        : %d\n", m_eMinute);
        LogDebug(LOG_PLAYLIST, "End Second        : %d\n", m_eSecond);
        LogDebug(LOG_PLAYLIST, "End Day Second    : %d\n", m_eDaySecond);
        LogDebug(LOG_PLAYLIST, "End Hour Second   : %d\n", m_eHourSecond);
    } else if (m_branchTest == "Loop") {
        LogDebug(LOG_PLAYLIST, "Iteration Start   : %d\n", m_iterationStart);
        LogDebug(LOG_PLAYLIST, "Iteration Count   : %d\n", m_iterationCount);
    } else if (m_branchTest == "MQTT") {
        LogDebug(LOG_PLAYLIST, "MQTT Topic        : %s\n", m_mqttTopic.c_str());
        LogDebug(LOG_PLAYLIST, "MQTT Message      : %s\n", m_mqttMessage.c_str());
    }
    dumpTarget("True", m_trueNextBranchType, m_trueNextSection, m_trueNextItem, m_trueBranchPlaylist);
    dumpTarget("False", m_falseNextBranchType, m_falseNextSection, m_falseNextItem, m_falseBranchPlaylist);
}
