// The script entry: starts its script through the script runner and, when
// blocking, plays until the script's process has ended.

#include "PlaylistEntryScript.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "scripts.h"

// Starts a script and, if it blocks, follows its process until it ends. StartPlaying launches the
// script and takes a descriptor for the process, Process polls that descriptor on each pass, and
// Stop sends SIGTERM through it. The process id and descriptor form one state that is always
// cleared together, and a process id of 0 tells Process there is nothing to wait for.
PlaylistEntryScript::PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "script";
    LogDebug(LOG_PLAYLIST, "PlaylistEntryScript::PlaylistEntryScript()\n");
}

// Only the descriptor is released here; no signal is sent, so a script still running carries on.
PlaylistEntryScript::~PlaylistEntryScript() {
    ForgetChild();
}

int PlaylistEntryScript::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryScript::Init()\n");
    if (!config.isMember("scriptName")) {
        LogErr(LOG_PLAYLIST, "Missing scriptName entry\n");
        return 0;
    }
    m_scriptName = ConfigText(config["scriptName"]);
    m_scriptArgs = ConfigText(config["scriptArgs"]);
    m_blocking = ConfigInt(config["blocking"]) != 0;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryScript::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryScript::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_startTime = GetTime();
    PlaylistEntryBase::StartPlaying();

    // A restart may find the descriptor of an earlier run still open. It is closed before the new
    // one overwrites it, and the earlier script is not signalled.
    ForgetChild();
    m_childPID = RunScript(m_scriptName, m_scriptArgs);
    // A script that is not waited for leaves no process id behind, so Process and Stop have
    // nothing to follow or signal.
    if (!m_blocking) {
        m_childPID = 0;
        FinishPlay();
        return 0;
    }
    if (m_childPID > 0) {
        // Taken at once: the runner returns as soon as the script has been
        // started. A script already gone leaves no descriptor and counts as
        // ended.
        m_childFd = static_cast<int>(syscall(SYS_pidfd_open, m_childPID, 0));
        if (m_childFd < 0 && errno != ESRCH)
            LogErr(LOG_PLAYLIST, "Unable to follow script %s (process %d): %s\n", m_scriptName.c_str(), m_childPID,
                   strerror(errno));
    }
    return 1;
}

bool PlaylistEntryScript::isChildRunning() {
    if (m_childPID <= 0 || m_childFd < 0)
        return false;
    // The descriptor becomes readable when the process ends, whether or not
    // anybody has reaped it yet.
    pollfd ended{ m_childFd, POLLIN, 0 };
    // With a timeout of 0 the poll never waits. A result of 0 means still running; 1 means ended,
    // and a poll error of -1 counts as ended too, so the entry cannot hang on it.
    return poll(&ended, 1, 0) == 0;
}

int PlaylistEntryScript::Process() {
    // Testing for non-zero rather than positive matters: a failed start leaves -1, which is not
    // running, so the entry finishes on this pass.
    if (m_childPID != 0 && !isChildRunning()) {
        ForgetChild();
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryScript::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryScript::Stop()\n");
    if (m_childPID > 0) {
        if (m_childFd >= 0 && syscall(SYS_pidfd_send_signal, m_childFd, SIGTERM, nullptr, 0) != 0 &&
            errno != ESRCH)
            LogErr(LOG_PLAYLIST, "Unable to stop script %s (process %d): %s\n", m_scriptName.c_str(), m_childPID,
                   strerror(errno));
        // The entry does not wait for the script to react to SIGTERM; it lets go of it and
        // finishes at once.
        ForgetChild();
        FinishPlay();
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryScript::ForgetChild() {
    if (m_childFd >= 0)
        close(m_childFd);
    m_childFd = -1;
    m_childPID = 0;
}

void PlaylistEntryScript::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Script Filename: %s\n", m_scriptName.c_str());
    LogDebug(LOG_PLAYLIST, "Blocking       : %d\n", m_blocking);
}

uint64_t PlaylistEntryScript::GetElapsedMS() {
    if (m_startTime == 0)
        return 0;
    // GetTime counts microseconds: 2,500,000 of them give 2500 ms, which AddScriptStatus reports
    // as 2 seconds. The count keeps growing after the script ends, because the start time is kept.
    return static_cast<uint64_t>(GetTime() - m_startTime) / 1000;
}

void PlaylistEntryScript::AddScriptStatus(Json::Value& result) {
    result["scriptFilename"] = m_scriptName;
    result["blocking"] = m_blocking;
    result["secondsElapsed"] = static_cast<Json::UInt64>(GetElapsedMS() / 1000);
}

Json::Value PlaylistEntryScript::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    AddScriptStatus(result);
    return result;
}

Json::Value PlaylistEntryScript::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    AddScriptStatus(result);
    return result;
}
