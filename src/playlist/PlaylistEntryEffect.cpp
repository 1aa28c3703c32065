// The effect entry: starts the named effect sequence at its start channel and
// finishes on the playlist's next pass, leaving the effect running.

#include "PlaylistEntryEffect.h"

#include <json/json.h>

#include "effects.h"
#include "log.h"

PlaylistEntryEffect::PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryEffect::PlaylistEntryEffect()\n");
    m_type = "effect";
}

PlaylistEntryEffect::~PlaylistEntryEffect() {
}

int PlaylistEntryEffect::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryEffect::Init()\n");
    if (!config.isMember("effectName")) {
        LogDebug(LOG_PLAYLIST, "Missing effectName entry\n");
        return 0;
    }
    m_effectName = ConfigText(config["effectName"]);
    m_startChannel = ConfigInt(config["startChannel"]);
    m_repeat = ConfigInt(config["repeat"]);
    m_blocking = ConfigInt(config["blocking"]);
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryEffect::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryEffect::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // StartEffect logs why an effect did not start (a missing file, a name
    // that leaves the effects folder, too many effects).
    m_effectID = StartEffect(m_effectName, m_startChannel, m_repeat, false);
    if (m_effectID == -1) {
        FinishPlay();
        return 0;
    }
    if (!m_blocking)
        m_effectID = -1;
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryEffect::Process() {
    FinishPlay();
    m_effectID = -1;
    return 1;
}

int PlaylistEntryEffect::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryEffect::Stop()\n");
    if (m_isPlaying && m_effectID != -1)
        return PlaylistEntryBase::Stop();
    return 1;
}

void PlaylistEntryEffect::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Effect Name  : %s\n", m_effectName.c_str());
    LogDebug(LOG_PLAYLIST, "Start Channel: %d\n", m_startChannel);
    LogDebug(LOG_PLAYLIST, "Repeat       : %d\n", m_repeat);
    LogDebug(LOG_PLAYLIST, "Blocking     : %d\n", m_blocking);
}

Json::Value PlaylistEntryEffect::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["effectName"] = m_effectName;
    result["startChannel"] = m_startChannel;
    result["repeat"] = m_repeat;
    result["blocking"] = m_blocking;
    return result;
}
