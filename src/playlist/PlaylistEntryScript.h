#pragma once
// A playlist entry that runs a user script, waiting for it or not.

#include <cstdint>
#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryScript : public PlaylistEntryBase {
public:
    PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryScript() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    // 0 before the first start.
    uint64_t GetElapsedMS() override;

    // True while the script of a blocking entry has not ended.
    bool isChildRunning();

    const std::string& GetScriptName() const { return m_scriptName; }

private:
    void AddScriptStatus(Json::Value& result);
    void ForgetChild();

    std::string m_scriptName;
    std::string m_scriptArgs;
    bool m_blocking = false;
    // The script's process while a blocking entry waits for it; -1 when it
    // could not be started.
    int m_childPID = 0;
    // The kernel reaps scripts by itself, so their process ids are soon free
    // for any other process: the entry follows and signals its child through
    // this descriptor, which keeps naming that one process. -1 when none.
    int m_childFd = -1;
    // GetTime() of the last start, 0 before the first.
    int64_t m_startTime = 0;
};
