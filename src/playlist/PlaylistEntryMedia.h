#pragma once
// A playlist entry that plays one audio or video file, or one picked at random
// from the music or videos folder, through a media output of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlaylistEntryBase.h"
#include "mediaoutput/mediaoutput.h"

class PlaylistEntryMedia : public PlaylistEntryBase {
public:
    PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryMedia() override;

    int Init(Json::Value& config) override;
    // Picks the file (random modes), opens the output and announces the
    // media to remote players; false, with the entry finished, when nothing
    // can play.
    virtual bool PreparePlay();
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override { return m_pausedTime >= 0; }
    void Resume() override;
    int HandleSigChild(int pid) override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    // Replaces the entry's output with a new one for the media name.
    bool OpenMediaOutput();
    // Stops and deletes the entry's output; whether there was one.
    bool CloseMediaOutput();
    // Reads the files of the random mode's folder; their number.
    int GetFileList();
    // Takes a file not yet played in this round; empty when the folder has none.
    std::string GetNextRandomFile();

    std::string GetMediaName();
    // GetTimeMS when PreparePlay last opened the output; 0 before.
    int64_t GetOpenTime() const { return m_openTime; }

    // Milliseconds a leading player gives remote players between announcing
    // media and starting it; the setting "openStartDelay", read once.
    static int m_openStartDelay;

    // Makes every entry's output; tests that play without sound replace it.
    using OutputFactory = MediaOutputBase* (*)(const std::string& mediaName, const std::string& videoOutput);
    static OutputFactory m_outputFactory;
    // The factory the entries use unless a test replaces it: no output, with
    // a warning naming the file, for a file that is not there.
    static MediaOutputBase* CreateOutput(const std::string& mediaName, const std::string& videoOutput);

private:
    void PublishMedia(const std::string& name, const std::string& title, const std::string& artist);
    // The status record to report: the one saved at the pause while paused.
    MediaOutputStatus ReportedStatus();
    // The entry's lock must be held; the caller deletes what it gets after
    // letting go of the lock, so no status reader ever meets a deleted output.
    std::unique_ptr<MediaOutputBase> TakeOutput();

    int64_t m_openTime = 0;
    unsigned int m_randomSeed;
    std::string m_mediaName;
    std::string m_videoOutput = "--Default--";
    std::unique_ptr<MediaOutputBase> m_mediaOutput;
    // Guards m_mediaOutput and the calls into it.
    std::mutex m_mediaOutputLock;
    uint64_t m_length = 0;
    std::string m_fileMode = "single";
    // Files of the folder not yet played in this round, full paths.
    std::vector<std::string> m_files;
    int m_pausedTime = -1;
    MediaOutputStatus m_pausedStatus;
};
