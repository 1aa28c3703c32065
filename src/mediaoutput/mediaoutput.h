#pragma once
// Media output: the audio or video file playing in step with the show, the
// status record every output fills, the output that a remote player drives
// from its master, and the system volume.

#include <mutex>
#include <string>

class MediaOutputBase;

enum MediaOutputStatusCode {
    MEDIAOUTPUTSTATUS_IDLE = 0,
    MEDIAOUTPUTSTATUS_PLAYING = 1,
};

struct MediaOutputStatus {
    int status = MEDIAOUTPUTSTATUS_IDLE;
    int secondsElapsed = 0;
    int subSecondsElapsed = 0; // hundredths beyond secondsElapsed
    int secondsRemaining = 0;
    int subSecondsRemaining = 0; // hundredths beyond secondsRemaining
    int minutesTotal = 0;
    int secondsTotal = 0; // 0 to 59, beyond minutesTotal
    float mediaSeconds = 0.0f; // the position synchronisation follows
};

// Written by the output that plays, read without a lock by status reporters.
extern MediaOutputStatus mediaOutputStatus;
// The output a remote player follows its master with; null when none.
extern MediaOutputBase* mediaOutput;
// Guards mediaOutput and every call into it.
extern std::mutex mediaOutputLock;

// Applies the "volume" setting (70 when absent or negative).
void InitMediaOutput();
void CleanupMediaOutput();
// Stops and deletes the output a remote player follows its master with.
void CloseMediaOutput();
// Remote following: opens, starts and positions the media the master plays;
// whether that media is the one playing.
bool OpenMediaOutput(const std::string& filename);
bool StartMediaOutput(const std::string& filename);
void UpdateMasterMediaPosition(const std::string& filename, float seconds);
bool MatchesRunningMediaFilename(const std::string& filename);

// Clamped to 0..100.
void setVolume(int volume);
int getVolume();
