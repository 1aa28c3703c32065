// The playlist entry base: common keys, play flags and the default behaviour
// of every entry operation.

#include "PlaylistEntryBase.h"

#include <cstdlib>

#include <json/json.h>

#include "common.h"
#include "log.h"

// Holds the state and default behaviour that entry kinds build on. Init reads the shared keys and
// clears the three play flags; StartPlaying then sets started and playing, and FinishPlay trades
// playing for finished, which is what IsPlaying and IsFinished are worked out from. A kind that
// overrides an operation does its own work and calls the base version to keep the flags and play
// count right. No lock is taken here.
PlaylistEntryBase::PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent)
    : m_config(std::make_unique<Json::Value>()), m_parent(parent), m_parentPlaylist(playlist) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBase::PlaylistEntryBase()\n");
}

PlaylistEntryBase::~PlaylistEntryBase() {
}

double PlaylistEntryBase::ConfigNumber(const Json::Value& value, double fallback) {
    if (value.isString())
        return strtod(value.asCString(), nullptr);
    if (value.isNumeric() || value.isBool())
        return value.asDouble();
    return fallback;
}

// Text is read up to its first non-digit, so "12abc" gives 12 and "abc" gives 0, not the fallback.
int PlaylistEntryBase::ConfigInt(const Json::Value& value, int fallback) {
    if (value.isString())
        return static_cast<int>(strtol(value.asCString(), nullptr, 10));
    // Null counts as convertible to int in jsoncpp, so it is excluded by hand to reach the
    // fallback. A number outside the int range is not convertible and also falls back, where asInt
    // would throw.
    if (value.isConvertibleTo(Json::intValue) && !value.isNull())
        return value.asInt();
    return fallback;
}

std::string PlaylistEntryBase::ConfigText(const Json::Value& value) {
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : "";
}

int PlaylistEntryBase::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBase::Init(): '%s'\n", ConfigText(config["type"]).c_str());
    // A missing key keeps the field's value, so an entry without this one stays enabled; a key
    // present as null reads as 0.
    if (config.isMember("enabled"))
        m_enabled = ConfigInt(config["enabled"]);
    if (config.isMember("note"))
        m_note = ConfigText(config["note"]);
    if (config.isMember("playOnce"))
        m_playOnce = ConfigInt(config["playOnce"]);
    m_isStarted = 0;
    m_isPlaying = 0;
    m_isFinished = 0;
    *m_config = config;
    return 1;
}

int PlaylistEntryBase::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBase::StartPlaying()\n");
    m_isFinished = 0;
    m_playCount++;
    m_isStarted = 1;
    m_isPlaying = 1;
    if (WillLog(LOG_LEVEL_DEBUG, LOG_PLAYLIST))
        Dump();
    return 1;
}

int PlaylistEntryBase::CanPlay() {
    // The count rises only in the base StartPlaying, so a start that a kind gives up earlier does
    // not use up the single play.
    if (m_playOnce && m_playCount > 0) {
        LogDebug(LOG_PLAYLIST, "%s item exceeds play count\n", m_type.c_str());
        return 0;
    }
    if (!m_enabled) {
        LogDebug(LOG_PLAYLIST, "%s item disabled\n", m_type.c_str());
        return 0;
    }
    return 1;
}

// Started is set as well because IsFinished requires it: an entry refused before it ever started
// must still read as finished.
void PlaylistEntryBase::FinishPlay() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBase::FinishPlay()\n");
    m_isFinished = 1;
    m_isStarted = 1;
    m_isPlaying = 0;
}

int PlaylistEntryBase::Prep() {
    m_isPrepped = 1;
    return 1;
}

int PlaylistEntryBase::Process() {
    return 1;
}

int PlaylistEntryBase::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBase::Stop()\n");
    FinishPlay();
    return 1;
}

int PlaylistEntryBase::HandleSigChild(int pid) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryBase::HandleSigChild()\n");
    return 0;
}

void PlaylistEntryBase::Dump() {
    LogDebug(LOG_PLAYLIST, "---- Playlist Entry ----\n");
    LogDebug(LOG_PLAYLIST, "Entry Type: %s\n", m_type.c_str());
    LogDebug(LOG_PLAYLIST, "Entry Note: %s\n", m_note.c_str());
}

Json::Value PlaylistEntryBase::GetConfig() {
    // Starting from the stored object keeps a kind's own keys in the result.
    Json::Value result = *m_config;
    result["type"] = m_type;
    result["note"] = m_note;
    result["enabled"] = m_enabled;
    result["isStarted"] = m_isStarted;
    result["isPlaying"] = m_isPlaying;
    result["isFinished"] = m_isFinished;
    result["playOnce"] = m_playOnce;
    result["playCount"] = m_playCount;
    result["deprecated"] = m_deprecated;
    return result;
}

Json::Value PlaylistEntryBase::GetMqttStatus() {
    Json::Value result;
    result["type"] = m_type;
    result["playOnce"] = m_playOnce;
    return result;
}

std::string PlaylistEntryBase::ReplaceMatches(std::string text) {
    LogDebug(LOG_PLAYLIST, "In: '%s'\n", text.c_str());
    replaceAll(text, "%t", m_type);
    LogDebug(LOG_PLAYLIST, "Out: '%s'\n", text.c_str());
    return text;
}
