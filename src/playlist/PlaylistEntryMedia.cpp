// The media entry: picks and opens its media, starts it in step with remote
// players, follows it to its end, pauses and resumes it, and reports and
// publishes what plays.

#include "PlaylistEntryMedia.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <json/json.h>

#include "MultiSync.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "mediadetails.h"
#include "mqtt.h"
#include "playlist/Playlist.h"
#include "settings.h"

namespace {

// PublishMedia sends the three topics together, with empty strings once nothing plays, so a
// subscriber never keeps the title of one media beside the name of another.
constexpr const char* STATUS_TOPIC = "playlist/media/status";
constexpr const char* TITLE_TOPIC = "playlist/media/title";
constexpr const char* ARTIST_TOPIC = "playlist/media/artist";

// A name from a playlist file is looked up inside the music and videos
// folders; one that is absolute or climbs out of them would reach any file.
bool IsNameInsideMediaFolders(const std::string& name) {
    // An empty name is refused here too, so the reads of name[0] never meet an empty string.
    if (name.empty() || name[0] == '/')
        return false;
    // Whole path components are compared, not substrings: "shows/../../x.mp3" is refused because
    // one part is exactly "..", while "wait..what.mp3" passes.
    for (const std::string& part : split(name, '/')) {
        if (part == "..")
            return false;
    }
    return true;
}

// Where the media outputs look for a media name: as given, then in the music
// and videos folders.
bool MediaFileExists(const std::string& name) {
    // The random modes pass full paths from GetFileList, which the first test finds; a "single"
    // name is relative and is normally found by one of the other two.
    return FileExists(name) || FileExists(getNRPMediaDir("/music/" + name)) ||
           FileExists(getNRPMediaDir("/videos/" + name));
}

} // namespace

// Shared by all media entries, in milliseconds; -1 means the setting has not been read yet, and
// the first entry constructed reads it.
int PlaylistEntryMedia::m_openStartDelay = -1;
// OpenMediaOutput makes its outputs through this pointer. A replacement must return either null or
// an object the entry may delete.
PlaylistEntryMedia::OutputFactory PlaylistEntryMedia::m_outputFactory = PlaylistEntryMedia::CreateOutput;

// The caller owns the returned output. Null is an ordinary result: OpenMediaOutput then returns
// false and PreparePlay finishes the entry.
MediaOutputBase* PlaylistEntryMedia::CreateOutput(const std::string& mediaName, const std::string& videoOutput) {
    // An output made for a missing file could only fail to start, and would
    // take the entry down with it; without one, a sequence-and-media entry
    // plays its sequence alone.
    if (!MediaFileExists(mediaName)) {
        LogWarn(LOG_PLAYLIST, "Media file %s not found in the music or videos folder\n", mediaName.c_str());
        return nullptr;
    }
    return CreateMediaOutput(mediaName, videoOutput);
}

PlaylistEntryMedia::PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent), m_randomSeed(static_cast<unsigned int>(time(nullptr))) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::PlaylistEntryMedia()\n");
    if (m_openStartDelay == -1)
        m_openStartDelay = getSettingInt("openStartDelay", 0);
    m_type = "media";
}

PlaylistEntryMedia::~PlaylistEntryMedia() {
}

// Returns 0 when the entry cannot be used. Only "single" mode settles the media name here; any
// other mode just has to find at least one file.
int PlaylistEntryMedia::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::Init()\n");
    if (config.isMember("fileMode"))
        m_fileMode = ConfigText(config["fileMode"]);
    if (m_fileMode == "single") {
        if (!config.isMember("mediaName")) {
            LogErr(LOG_PLAYLIST, "Missing mediaName entry\n");
            return 0;
        }
        // The name is checked in a local first, so a refused one never reaches m_mediaName.
        std::string name = ConfigText(config["mediaName"]);
        if (!IsNameInsideMediaFolders(name)) {
            LogErr(LOG_PLAYLIST, "Invalid mediaName '%s': not a file of the music or videos folder\n", name.c_str());
            return 0;
        }
        m_mediaName = name;
    } else if (GetFileList() == 0) {
        LogErr(LOG_PLAYLIST, "Error, no files found when trying to play random file in %s mode\n",
               m_fileMode.c_str());
        return 0;
    }
    // A random mode picks its file when it is about to play, so every file
    // of the folder plays once before any plays again.
    if (config.isMember("videoOut"))
        m_videoOutput = ConfigText(config["videoOut"]);
    // A negative value means there is no pause to resume from; Resume returns at once on it.
    m_pausedTime = -1;
    return PlaylistEntryBase::Init(config);
}

// Rebuilds the list from the folder of the current mode and returns its size. An unknown mode
// leaves the folder name empty and so yields 0, which Init treats as a failure. A missing folder
// sets the error code instead of throwing and also yields 0.
int PlaylistEntryMedia::GetFileList() {
    m_files.clear();
    std::string folder;
    if (m_fileMode == "randomAudio")
        folder = getNRPMediaDir("/music");
    else if (m_fileMode == "randomVideo")
        folder = getNRPMediaDir("/videos");
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(folder, error);
        // The error code is tested before each step, so a failure midway ends the walk and keeps
        // what was found until then.
        for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            m_files.push_back(it->path().string());
    }
    LogDebug(LOG_PLAYLIST, "%d files in %s directory\n", static_cast<int>(m_files.size()), folder.c_str());
    return static_cast<int>(m_files.size());
}

// Draws without putting back: each pick is erased from the list, and the folder is read again only
// when the list has run out. With three files, calls one to three return each of them once and the
// fourth starts a new round.
std::string PlaylistEntryMedia::GetNextRandomFile() {
    if (m_files.empty() && GetFileList() == 0) {
        LogWarn(LOG_PLAYLIST, "No files found in GetNextRandomFile()\n");
        return "";
    }
    // The check above guarantees a non-empty list, so the modulo never divides by zero. With 3
    // files left, a random value of 7 gives index 1.
    size_t index = static_cast<size_t>(rand_r(&m_randomSeed)) % m_files.size();
    std::string picked = m_files[index];
    m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(index));
    LogDebug(LOG_PLAYLIST, "GetNextRandomFile() = %s\n", picked.c_str());
    return picked;
}

// Returns a copy made under the lock. The mutex is not recursive, so code already holding
// m_mediaOutputLock must read m_mediaName directly instead of calling this.
std::string PlaylistEntryMedia::GetMediaName() {
    std::lock_guard<std::mutex> lock(m_mediaOutputLock);
    return m_mediaName;
}

// Call it with m_mediaOutputLock held. It leaves m_mediaOutput null, so other methods see no
// output, and hands ownership to the caller, who can destroy the output after releasing the lock.
std::unique_ptr<MediaOutputBase> PlaylistEntryMedia::TakeOutput() {
    return std::move(m_mediaOutput);
}

// Replaces any open output with a new one for the current media name. On false no output is left
// open, whether the name has no dot or the factory returned null.
bool PlaylistEntryMedia::OpenMediaOutput() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::OpenMediaOutput() - Starting\n");
    CloseMediaOutput();

    std::string name = GetMediaName();
    if (name.find('.') == std::string::npos) {
        LogWarn(LOG_PLAYLIST, "Unable to determine extension of media file %s\n", name.c_str());
        return false;
    }
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia - Starting %s\n", name.c_str());
    // Parsing comes first because the plug-in callback below, and PublishMedia later in
    // PreparePlay, read the title and artist from this shared instance.
    MediaDetails::INSTANCE.ParseMedia(name.c_str());
    // Outside the entry's lock: status readers take the playlist's lock
    // before the entry's.
    if (m_parentPlaylist)
        PluginManager::INSTANCE.mediaCallback(m_parentPlaylist->GetInfo(), MediaDetails::INSTANCE);

    // Resolved at each open and kept in a local, so m_videoOutput stays as configured.
    // "--Default--" with no VideoOutput setting becomes an empty string and then "--Disabled--".
    std::string videoOutput = m_videoOutput;
    if (videoOutput == "--Default--")
        videoOutput = getSetting("VideoOutput", "");
    if (videoOutput.empty())
        videoOutput = "--Disabled--";

    std::lock_guard<std::mutex> lock(m_mediaOutputLock);
    m_mediaOutput.reset(m_outputFactory(name, videoOutput));
    if (!m_mediaOutput) {
        LogDebug(LOG_MEDIAOUT, "No Media Output handler for %s\n", name.c_str());
        return false;
    }
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::OpenMediaOutput() - Complete\n");
    return true;
}

// Returns false when there was nothing to close, so it can be called at any time without the lock
// held. The shared status is set to idle in either case, which is why Pause saves it beforehand.
bool PlaylistEntryMedia::CloseMediaOutput() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::CloseMediaOutput()\n");
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_IDLE;
    std::unique_ptr<MediaOutputBase> output;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (!m_mediaOutput)
            return false;
        if (multiSync->sendingEnabled())
            multiSync->SendMediaSyncStopPacket(m_mediaName);
        output = TakeOutput();
    }
    // Stopping and closing may wait for the output's threads or child;
    // status readers meanwhile see no output rather than a blocked lock.
    if (output->isChildRunning())
        output->Stop();
    output.reset();
    return true;
}

void PlaylistEntryMedia::PublishMedia(const std::string& name, const std::string& title, const std::string& artist) {
    if (!mqtt)
        return;
    mqtt->Publish(STATUS_TOPIC, name, false, 1);
    mqtt->Publish(TITLE_TOPIC, title, false, 1);
    mqtt->Publish(ARTIST_TOPIC, artist, false, 1);
}

// Checks that the entry may play, picks a file in the random modes, opens the output, and only
// then tells remote players and MQTT, so neither hears of media that failed to open. Both
// StartPlaying and Resume use it.
bool PlaylistEntryMedia::PreparePlay() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::PreparePlay()\n");
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    if (m_fileMode != "single") {
        if (m_files.empty() && GetFileList() == 0) {
            LogErr(LOG_PLAYLIST, "Error, no files found when trying to play random file in %s mode\n",
                   m_fileMode.c_str());
            return false;
        }
        std::string picked = GetNextRandomFile();
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        m_mediaName = picked;
        // The length belonged to the previous pick; zero makes StartPlaying or GetLengthInMS work
        // it out again.
        m_length = 0;
    }
    if (!OpenMediaOutput()) {
        FinishPlay();
        return false;
    }
    if (multiSync->sendingEnabled())
        multiSync->SendMediaOpenPacket(m_mediaName);
    // StartPlaying measures its wait for remote players from this moment.
    m_openTime = GetTimeMS();
    PublishMedia(m_mediaName, MediaDetails::INSTANCE.title, MediaDetails::INSTANCE.artist);
    return true;
}

int PlaylistEntryMedia::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::StartPlaying()\n");
    if (multiSync->sendingEnabled() && m_openTime) {
        // Remote players need time to open the media the open packet named.
        int64_t waited = GetTimeMS() - m_openTime;
        // Only the rest of the delay is slept: with a delay of 500 ms and the media opened 200 ms
        // ago, this waits 300 ms.
        if (waited < m_openStartDelay)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_openStartDelay - waited));
    }
    // An output that is already open is used as it is. The lock is released before PreparePlay
    // runs, because OpenMediaOutput takes it again.
    bool prepared;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        prepared = m_mediaOutput != nullptr;
    }
    if (!prepared && !PreparePlay())
        return 0;

    // Minutes and seconds are added up before conversion: 3 minutes 25 seconds give 205 seconds,
    // or 205000 ms.
    if (m_length == 0) {
        MediaOutputStatus status = mediaOutputStatus;
        m_length = static_cast<uint64_t>(status.minutesTotal * 60 + status.secondsTotal) * 1000;
    }
    uint64_t mediaMS = static_cast<uint64_t>(mediaOutputStatus.mediaSeconds * 1000.0f);
    // The total above has whole seconds only; a finer or longer media time may raise the length
    // but never lowers it.
    if (mediaMS > m_length)
        m_length = mediaMS;

    std::unique_ptr<MediaOutputBase> failed;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        // Checked again because the lock was free in between, and HandleSigChild, for one, can
        // take the output away.
        if (!m_mediaOutput)
            return 0;
        if (multiSync->sendingEnabled())
            multiSync->SendMediaSyncStartPacket(m_mediaName);
        ResetChannelOutputFrameNumber();
        if (!m_mediaOutput->Start(0)) {
            LogErr(LOG_MEDIAOUT, "Could not start media %s\n", m_mediaOutput->m_mediaFilename.c_str());
            // Taken out under the lock but destroyed below, after it is released, so status
            // readers do not wait for the teardown.
            failed = TakeOutput();
        }
    }
    if (failed) {
        failed.reset();
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

// The end is only noted while the lock is held; CloseMediaOutput takes the same lock and would
// deadlock if called inside the block.
int PlaylistEntryMedia::Process() {
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (m_mediaOutput) {
            m_mediaOutput->Process();
            ended = !m_mediaOutput->IsPlaying();
        } else {
            // Without an output there is nothing left to follow, for example after HandleSigChild
            // took it, so the entry finishes.
            FinishPlay();
        }
    }
    if (ended) {
        FinishPlay();
        CloseMediaOutput();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryMedia::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::Stop()\n");
    CloseMediaOutput();
    PublishMedia("", "", "");
    return PlaylistEntryBase::Stop();
}

// The order matters: closing sets the shared status to idle and removes the output, after which
// GetElapsedMS could no longer work out the position. Both are therefore saved first.
void PlaylistEntryMedia::Pause() {
    m_pausedStatus = mediaOutputStatus;
    m_pausedTime = static_cast<int>(GetElapsedMS());
    CloseMediaOutput();
    PublishMedia("", "", "");
}

void PlaylistEntryMedia::Resume() {
    if (m_pausedTime < 0)
        return;
    // Pause destroyed the output, so the media is opened anew and then started at the saved
    // position.
    if (!PreparePlay())
        return;
    // Declared before the lock's block so that a failed output is destroyed only after the lock is
    // released.
    std::unique_ptr<MediaOutputBase> failed;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (!m_mediaOutput)
            return;
        if (multiSync->sendingEnabled())
            multiSync->SendMediaSyncStartPacket(m_mediaName);
        if (!m_mediaOutput->Start(m_pausedTime)) {
            LogErr(LOG_MEDIAOUT, "Could not start media %s\n", m_mediaOutput->m_mediaFilename.c_str());
            failed = TakeOutput();
        }
        m_pausedTime = -1;
        // Reopening went through CloseMediaOutput, which set the shared status to idle; this puts
        // back the figures from the moment of the pause.
        mediaOutputStatus = m_pausedStatus;
    }
}

// Returns 1 when the ended process belonged to this entry's output, else 0 with nothing changed.
// The output is taken under the lock, so Process cannot use it while it is closed and destroyed
// here.
int PlaylistEntryMedia::HandleSigChild(int pid) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryMedia::HandleSigChild(%d)\n", pid);
    std::unique_ptr<MediaOutputBase> ended;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (!m_mediaOutput || m_mediaOutput->m_childPID != pid)
            return 0;
        ended = TakeOutput();
        FinishPlay();
    }
    ended->Close();
    ended->m_childPID = 0;
    ended.reset();
    PublishMedia("", "", "");
    return 1;
}

// Returns the stored length if there is one, else asks the file's details, then the output's
// status. A result of 0 means unknown and is worked out again at the next call.
uint64_t PlaylistEntryMedia::GetLengthInMS() {
    if (m_length)
        return m_length;
    std::string name = GetMediaName();
    if (name.empty())
        return 0; // a random pick not made yet
    // A local object, so asking for a length does not overwrite the shared details of the media
    // being played.
    MediaDetails details;
    details.ParseMedia(name.c_str());
    if (details.lengthMS > 0) {
        m_length = static_cast<uint64_t>(details.lengthMS);
    } else {
        MediaOutputStatus status = mediaOutputStatus;
        int seconds = status.secondsTotal + status.minutesTotal * 60;
        m_length = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0;
    }
    return m_length;
}

uint64_t PlaylistEntryMedia::GetElapsedMS() {
    // A paused entry has no output but still has a saved position, so the check applies only when
    // not paused.
    if (!IsPaused()) {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (!m_mediaOutput)
            return 0;
    }
    MediaOutputStatus status = ReportedStatus();
    // Subseconds are hundredths here: 12 seconds and 34 subseconds give 12000 + 340 = 12340 ms.
    int64_t elapsed = static_cast<int64_t>(status.secondsElapsed) * 1000 + status.subSecondsElapsed * 10;
    if (elapsed < 0)
        elapsed = 0;
    if (m_length == 0) {
        int seconds = status.minutesTotal * 60 + status.secondsTotal;
        m_length = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0;
    }
    // Keeps the length at or above the elapsed time, so length minus elapsed never falls below
    // zero in these unsigned values.
    if (m_length < static_cast<uint64_t>(elapsed))
        m_length = static_cast<uint64_t>(elapsed);
    return static_cast<uint64_t>(elapsed);
}

// While paused the shared status is idle, as the output was closed, so the copy saved by Pause is
// reported instead.
MediaOutputStatus PlaylistEntryMedia::ReportedStatus() {
    return IsPaused() ? m_pausedStatus : mediaOutputStatus;
}

void PlaylistEntryMedia::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Media Filename: %s\n", GetMediaName().c_str());
}

Json::Value PlaylistEntryMedia::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // Copied once, so all the fields below come from the same copy.
    MediaOutputStatus status = ReportedStatus();
    result["mediaFilename"] = GetMediaName();
    result["status"] = status.status;
    result["secondsElapsed"] = status.secondsElapsed;
    result["subSecondsElapsed"] = status.subSecondsElapsed;
    result["secondsRemaining"] = status.secondsRemaining;
    result["subSecondsRemaining"] = status.subSecondsRemaining;
    result["minutesTotal"] = status.minutesTotal;
    result["secondsTotal"] = status.secondsTotal;
    result["mediaSeconds"] = status.mediaSeconds;
    return result;
}

Json::Value PlaylistEntryMedia::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    MediaOutputStatus status = ReportedStatus();
    result["secondsElapsed"] = status.secondsElapsed;
    result["secondsRemaining"] = status.secondsRemaining;
    // The whole length in seconds, unlike in GetConfig, where minutes and seconds stay apart: 3
    // minutes 25 seconds are 205 here, but 3 and 25 there.
    result["secondsTotal"] = status.secondsTotal + status.minutesTotal * 60;
    result["mediaName"] = GetMediaName();
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}
