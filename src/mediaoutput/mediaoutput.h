#pragma once
// Media output: the audio or video file playing in step with the show, the
// status record every output fills, the output that a remote player drives
// from its master, and the system volume.

#include <sys/types.h>

#include <mutex>
#include <string>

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

// The play position of a device that reports it in steps: a driver takes
// whole buffers, tens of milliseconds apart, and the position it reports
// jumps by a buffer each time. Followed as reported, the lights would chase
// every jump. This clock runs on with the monotonic clock between reports;
// a report that moved pulls it a fraction of the way towards where the
// device is now, so the clock follows the play position within a few
// milliseconds, never goes back, and stops soon after the device stops.
class MediaClock {
public:
    // The device reported `position` (seconds of media) when read at `now`
    // (monotonic seconds, not earlier than the previous reading). Returns the
    // smoothed position at `now`.
    double update(double position, double now);
    // The smoothed position at `now` (not earlier than the last reading)
    // without reading the device.
    double position(double now);

private:
    // Where the clock's run from its base puts it at `now`.
    double projected(double now) const { return m_base + (now - m_baseTime) * m_speed; }
    // The device has been seen playing; until then its report is the position.
    bool m_moving = false;
    bool m_read = false;
    double m_report = 0;
    double m_lastRead = 0;
    // The smallest move of the report seen: the driver's buffer, or less.
    double m_buffer = 1.0;
    // The clock: m_base at m_baseTime, running on at m_speed from there.
    double m_base = 0;
    double m_baseTime = 0;
    // Media seconds per monotonic second.
    double m_speed = 1.0;
    double m_last = 0;
};

// One audio or video file played by a back end. The owner creates it with
// CreateMediaOutput, starts it, calls Process once per main-loop pass until
// it stops playing, then deletes it.
class MediaOutputBase {
public:
    MediaOutputBase();
    virtual ~MediaOutputBase();

    MediaOutputBase(const MediaOutputBase&) = delete;
    MediaOutputBase& operator=(const MediaOutputBase&) = delete;

    // Starts playback `msTime` into the media.
    virtual bool Start(int msTime = 0) { return false; }
    virtual bool Stop() { return false; }
    // Updates the status record; whether the media still plays.
    virtual bool Process() { return false; }
    // Follows the master's position (seconds); true when nothing went wrong.
    virtual bool AdjustSpeed(float masterMediaPosition) { return true; }
    virtual void SetVolume(int volume) {}
    // Closes any pipe to a child process.
    virtual bool Close();
    virtual bool IsPlaying();

    // The child process this output plays through still runs.
    bool isChildRunning();

    // The name the output was created for, not the resolved path.
    std::string m_mediaFilename;
    // The record this output fills; set by the back end's constructor.
    MediaOutputStatus* m_mediaOutputStatus = nullptr;
    // 0 when the output plays through no child process.
    pid_t m_childPID = 0;
    int m_childPipe[2] = { 0, 0 };
    // Guards the child fields.
    std::mutex m_outputLock;
};

// Written by the output that plays, read without a lock by status reporters.
extern MediaOutputStatus mediaOutputStatus;
// The output a remote player follows its master with; null when none.
extern MediaOutputBase* mediaOutput;
// Guards mediaOutput and every call into it.
extern std::mutex mediaOutputLock;
// The last position the master reported, in seconds.
extern float masterMediaPosition;

// Extensions without the dot, matched exactly.
bool IsExtensionAudio(const std::string& extension);
bool IsExtensionVideo(const std::string& extension);

// A new output for the file, or null when no back end plays it. The video
// output is an overlay model's name, "--HDMI--" or "--Disabled--".
MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput);
// Finds the audio file for `mediaFilename` (host-specific names first) and
// replaces the name with what was found.
bool HasAudioForMedia(std::string& mediaFilename);
// The video that goes with a media name, relative to the videos folder, or
// empty; `videoExtension` receives its lower-case extension.
std::string GetVideoFilenameForMedia(const std::string& mediaFilename, std::string& videoExtension);
bool HasVideoForMedia(std::string& mediaFilename);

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
