// The command entry: runs its command when it starts and finishes once the
// command's result is complete.

#include "PlaylistEntryCommand.h"

#include <json/json.h>

#include "log.h"

// The JSON value is allocated here, so that Dump() and GetConfig() can dereference it even before
// Init() has run.
PlaylistEntryCommand::PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent), m_command(std::make_unique<Json::Value>()) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryCommand::PlaylistEntryCommand()\n");
    m_type = "command";
}

PlaylistEntryCommand::~PlaylistEntryCommand() {
}

int PlaylistEntryCommand::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryCommand::Init()\n");
    *m_command = config;
    return PlaylistEntryBase::Init(config);
}

// Returns 0 when the entry may not play or the command has failed by the time run() returns. A
// command that is already done without an error still starts normally, and the next Process()
// finishes it.
int PlaylistEntryCommand::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryCommand::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_result = CommandManager::INSTANCE.run(*m_command);
    if (m_result->isDone() && m_result->isError()) {
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryCommand::Process() {
    LogDebug(LOG_PLAYLIST, "Process()\n");
    // The result is polled on each pass and never waited for, so a slow command does not hold up
    // the caller. Success and failure end the entry alike.
    if (m_result && m_result->isDone())
        FinishPlay();
    return PlaylistEntryBase::Process();
}

// Ends the entry without waiting for the command; the result is kept and GetResult() still returns
// it.
int PlaylistEntryCommand::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryCommand::Stop()\n");
    FinishPlay();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryCommand::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Command: %s\n", ConfigText((*m_command)["command"]).c_str());
    const Json::Value& args = (*m_command)["args"];
    if (args.isArray()) {
        for (const Json::Value& arg : args)
            LogDebug(LOG_PLAYLIST, "  \"%s\"\n", ConfigText(arg).c_str());
    }
}

Json::Value PlaylistEntryCommand::GetConfig() {
    return *m_command;
}
