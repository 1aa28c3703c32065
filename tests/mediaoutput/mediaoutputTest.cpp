// Tests of the media output framework: the back end chosen for a file, the
// search for audio and video in the media folders, a remote following its
// master, closing from two threads, and the volume with its mixer call.

#include "mediaoutput/mediaoutput.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Player.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "mediaoutput/VLCOut.h"
#include "settings.h"
#include "support/StubProgram.h"
#include "support/TestFiles.h"
#include "support/TestMedia.h"

namespace {

namespace fs = std::filesystem;

// An output the test hands to the framework directly, counting the calls it gets.
class FakeOutput : public MediaOutputBase {
public:
    // The name goes into m_mediaFilename because that is the field tests read to see what an
    // output plays. No file has to exist for it.
    explicit FakeOutput(const std::string& name = "fake.mp3") { m_mediaFilename = name; }
    ~FakeOutput() override { deleted++; }

    bool Process() override {
        // The caller must hold the lock that guards the global output.
        processedUnderLock = !mediaOutputLock.try_lock();
        // A successful try_lock means nobody held the mutex, and this call now does. It has to be
        // given back, or the next lock on the global output would block.
        if (!processedUnderLock)
            mediaOutputLock.unlock();
        processed++;
        return true;
    }
    // Keeps the value exactly as it arrives, so a test sees whether the clamping happened before
    // the output was called.
    void SetVolume(int volume) override { lastVolume = volume; }

    // Static because the count has to outlive the output whose destructor raises it, and atomic
    // because the deletion can happen on a closing thread while the test reads it. It also counts
    // outputs of earlier tests, so a test that checks it sets it to 0 first.
    static inline std::atomic<int> deleted{ 0 };
    int processed = 0;
    bool processedUnderLock = false;
    // -1 lies outside the clamped range of 0 to 100, so an output that was never told a volume
    // differs from one that was set to 0.
    int lastVolume = -1;
};

// Hands the output to the framework as a remote open would.
void InstallOutput(MediaOutputBase* output) {
    // The framework owns the output from here on: CloseMediaOutput deletes it, so tests create it
    // with new and never delete it themselves. The assignment does not close an output that is
    // already installed, so the pointer should be null before.
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    mediaOutput = output;
}

// The lock covers only the reading of the pointer. Afterwards it is good for comparing, but may be
// dereferenced only while no other thread can close the output.
MediaOutputBase* CurrentOutput() {
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    return mediaOutput;
}

// Gives each test empty music and video folders, debug logging for MediaOut and no host name.
// Tests change the global player mode, settings and current output freely, and TearDown puts these
// back so that nothing reaches the next test.
class MediaOutputTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        NRPLogger::INSTANCE.SetLevel("MediaOut", LOG_LEVEL_DEBUG);
        for (const char* folder : { "/music", "/videos" })
            fs::create_directories(getNRPMediaDir(folder));
        // With an empty host name no host-specific file such as "song-stage2.mp3" is preferred.
        // Tests that need one set their own name.
        SetSetting("HostName", "");
    }
    void TearDown() override {
        // Closing comes first, while the mode and the media files are still those the output was
        // opened with. It also deletes an output that a test installed and left behind, and does
        // nothing harmful when the test has closed it already.
        CloseMediaOutput();
        settings.mode = PLAYER_MODE;
        SetSetting("HostName", "");
        // With an error code remove_all reports a failure instead of throwing, so the rest of the
        // clean-up still runs.
        std::error_code ignored;
        for (const char* folder : { "/music", "/videos" })
            fs::remove_all(getNRPMediaDir(folder), ignored);
        NRPLogger::INSTANCE.SetLevel("MediaOut", LOG_LEVEL_INFO);
        LoggedTest::TearDown();
    }

    // An empty file below the media directory ("/music/song.mp3").
    static void Touch(const std::string& mediaPath) { std::ofstream(getNRPMediaDir(mediaPath)) << ""; }

    // `name` ("gone.mp3") made unique to this run: the names a remote warned
    // about are remembered for the process's life, so a repeated test would
    // find its own warned already.
    static std::string UnwarnedName(const std::string& name) {
        // Shared by all callers and kept across repeats in one process: the first call turns
        // "gone.mp3" into "gone-1.mp3", the next one turns "sub/none.mp3" into "sub/none-2.mp3".
        static int runs = 0;
        // The number goes before the last dot so that the extension, which decides how the name is
        // treated, stays intact. The name must contain a dot, as substr throws when given npos.
        size_t dot = name.rfind('.');
        return name.substr(0, dot) + "-" + std::to_string(++runs) + name.substr(dot);
    }

    // Counts lines that contain the text, not occurrences within a line. The log grows during a
    // test, so a test that repeats an action takes the count before it and compares the
    // difference.
    size_t CountLogLines(const std::string& text) const {
        std::vector<std::string> lines = LogMessages();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

// The same name can change its back end with the mode: "show.mp3" goes to SDL on a player but to
// VLC on a remote. A video goes to VLC only with an HDMI output, written either way, and to SDL
// for "Matrix" or, even on a remote, "--Disabled--".
TEST_F(MediaOutputTest, BackEndFollowsExtensionVideoOutputAndMode) {
    enum Kind { NONE, SDL, VLC };
    struct Case {
        const char* file;
        const char* videoOut;
        int mode;
        Kind kind;
    } cases[] = {
        { "show.mp3", "--Disabled--", PLAYER_MODE, SDL },
        // Upper-case extensions are in the table; mixed case is lower-cased first.
        { "show.MP3", "--Disabled--", PLAYER_MODE, SDL },
        { "show.Mp3", "--Disabled--", PLAYER_MODE, SDL },
        { "show.flac", "--HDMI--", PLAYER_MODE, SDL },
        { "show.mp3", "--Disabled--", REMOTE_MODE, VLC },
        { "show.mp4", "--HDMI--", PLAYER_MODE, VLC },
        { "show.MKV", "HDMI", PLAYER_MODE, VLC },
        { "show.mp4", "Matrix", PLAYER_MODE, SDL },
        { "show.mov", "--Disabled--", REMOTE_MODE, SDL },
        { "show.txt", "--HDMI--", PLAYER_MODE, NONE },
        { "show.", "--HDMI--", PLAYER_MODE, NONE },
        { "show", "--HDMI--", PLAYER_MODE, NONE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " to " + c.videoOut + " in mode " + std::to_string(c.mode));
        // The mode is global and takes part in the choice, so it has to be set before the output
        // is created.
        settings.mode = c.mode;
        // The output is only created, never started, so none of the named files needs to exist.
        // The unique_ptr deletes it at the end of each pass, as it was never handed to the
        // framework.
        std::unique_ptr<MediaOutputBase> output(CreateMediaOutput(c.file, c.videoOut));
        EXPECT_EQ(output == nullptr, c.kind == NONE);
        // dynamic_cast of a null pointer gives null, so both casts also hold for the NONE cases.
        EXPECT_EQ(dynamic_cast<SDLOutput*>(output.get()) != nullptr, c.kind == SDL);
        EXPECT_EQ(dynamic_cast<VLCOutput*>(output.get()) != nullptr, c.kind == VLC);
        if (output) {
            EXPECT_EQ(output->m_mediaFilename, c.file);
        }
    }
    // Only the name without a dot has no extension at all.
    std::vector<std::string> lines = LogMessages();
    // The exact line must appear once, and the check below finds the phrase once in the whole log.
    // Together they show that "show." counts as having an empty extension and does not cause this
    // message.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unable to determine extension of media file show"), 1)
        << LogText();
    EXPECT_EQ(CountLogLines("Unable to determine extension"), 1u) << LogText();
}

// The tables hold spellings, not patterns: "mp3" and "MP3" match but "Mp3" does not, and neither
// does an extension with its dot. Callers have to strip the dot and lower-case mixed spellings
// themselves.
TEST_F(MediaOutputTest, ExtensionTablesMatchExactly) {
    for (const char* audio : { "mp3", "MP3", "m4p", "AU", "flac", "AAC" })
        EXPECT_TRUE(IsExtensionAudio(audio)) << audio;
    for (const char* video : { "mp4", "MPEG", "mkv", "AVI" })
        EXPECT_TRUE(IsExtensionVideo(video)) << video;
    for (const char* other : { "Mp3", "mp4", ".mp3", "", "txt" })
        EXPECT_FALSE(IsExtensionAudio(other)) << other;
    for (const char* other : { "Mp4", "mp3", "webm", "" })
        EXPECT_FALSE(IsExtensionVideo(other)) << other;
}

// On host "stage2" the name "song.mp3" is first tried as "song-stage2.mp3", then as it stands. An
// empty host must not lead to "song-.mp3", a name without a dot is still found, and an empty name
// must not match the music folder itself.
TEST_F(MediaOutputTest, AudioIsFoundByHostNameFirstThenInTheMusicFolder) {
    struct Case {
        const char* host;
        std::vector<const char*> files;
        const char* name;
        bool found;
        std::string result; // below the media directory, or the name itself
    } cases[] = {
        { "stage2", { "/music/song.mp3", "/music/song-stage2.mp3" }, "song.mp3", true, "/music/song-stage2.mp3" },
        { "stage2", { "/music/song.mp3" }, "song.mp3", true, "/music/song.mp3" },
        { "", { "/music/song.mp3", "/music/song-.mp3" }, "song.mp3", true, "/music/song.mp3" },
        { "stage2", { "/music/song" }, "song", true, "/music/song" },
        { "stage2", { "/music/other.mp3" }, "song.mp3", false, "song.mp3" },
        { "stage2", {}, "", false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on host '" + c.host + "'");
        SetSetting("HostName", c.host);
        for (const char* file : c.files)
            Touch(file);
        // HasAudioForMedia takes the name by reference: a hit replaces it with the full path, a
        // miss leaves it alone. Each pass therefore works on a fresh copy.
        std::string name = c.name;
        EXPECT_EQ(HasAudioForMedia(name), c.found);
        EXPECT_EQ(name, c.found ? getNRPMediaDir(c.result) : c.result);
        // The files go before the next case, or "song-stage2.mp3" from the first one would win in
        // the second.
        for (const char* file : c.files)
            fs::remove(getNRPMediaDir(file));
    }

    // A name that exists as given wins over the music folder.
    std::string absolute = Path("given.mp3");
    // A file of the same name in the music folder makes the result tell which of the two places
    // was searched first.
    Touch("/music/given.mp3");
    std::ofstream(absolute) << "";
    std::string name = absolute;
    EXPECT_TRUE(HasAudioForMedia(name));
    EXPECT_EQ(name, absolute);
}

// Unlike the audio search, this one gives back a bare file name without its folder. The extension
// is reported in lower case even when the file has it in capitals: "song.MOV" gives "mov". A name
// that is neither audio nor video, such as "notes.txt", finds nothing although "notes.mp4" exists.
TEST_F(MediaOutputTest, VideoIsFoundForAudioAndVideoNames) {
    struct Case {
        const char* host;
        std::vector<const char*> files; // in the videos folder
        const char* name;
        const char* video;
        const char* extension;
    } cases[] = {
        { "", { "song.mp4" }, "song.mp3", "song.mp4", "mp4" },
        { "", { "song.mp4" }, "song.MP3", "song.mp4", "mp4" },
        // Upper-case extensions come first.
        { "", { "song.mp4", "song.MOV" }, "song.mp3", "song.MOV", "mov" },
        { "stage2", { "song.mp4", "song-stage2.mp4" }, "song.mp3", "song-stage2.mp4", "mp4" },
        // A video name is looked for as given, then with its extension lower-cased.
        { "", { "clip.mov" }, "clip.MOV", "clip.mov", "mov" },
        { "stage2", { "clip.mkv", "clip-stage2.mkv" }, "clip.MKV", "clip-stage2.mkv", "mkv" },
        { "", { "notes.mp4" }, "notes.txt", "", "" },
        { "", {}, "song.mp3", "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on host '" + c.host + "'");
        SetSetting("HostName", c.host);
        for (const char* file : c.files)
            Touch(std::string("/videos/") + file);
        // Starts with a leftover value so that a miss is seen to clear it rather than leave it
        // untouched.
        std::string extension = "stale";
        EXPECT_EQ(GetVideoFilenameForMedia(c.name, extension), c.video);
        EXPECT_EQ(extension, c.extension);
        std::string name = c.name;
        EXPECT_EQ(HasVideoForMedia(name), *c.video != '\0');
        // A hit rewrites the caller's name to the video found; after a miss the caller still has
        // the name it asked for.
        EXPECT_EQ(name, *c.video ? c.video : c.name);
        for (const char* file : c.files)
            fs::remove(getNRPMediaDir(std::string("/videos/") + file));
    }
}

TEST_F(MediaOutputTest, RemotePlaysTheVideoOfTheMastersAudioAndKeepsItAcrossReports) {
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/videos/song.mp4"), 1));
    settings.mode = REMOTE_MODE;
    // Also when the remote has the master's audio file itself.
    for (bool remoteHasAudio : { false, true }) {
        SCOPED_TRACE(remoteHasAudio ? "with music/song.mp3" : "without music/song.mp3");
        if (remoteHasAudio)
            ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/music/song.mp3"), 1));
        // The second pass writes to the same log, so its one new line is measured from this count.
        size_t opened = CountLogLines("OpenMediaOutput(song.mp3)");

        ASSERT_TRUE(OpenMediaOutput("song.mp3"));
        MediaOutputBase* output = CurrentOutput();
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->m_mediaFilename, "song.mp4");
        // The running output plays "song.mp4", yet it must match the name the master sends.
        // Otherwise each position report would look like a change of media and open it again.
        EXPECT_TRUE(MatchesRunningMediaFilename("song.mp3"));
        EXPECT_FALSE(MatchesRunningMediaFilename("other.mp3"));

        for (float seconds : { 0.5f, 1.0f, 1.5f })
            UpdateMasterMediaPosition("song.mp3", seconds);
        // The unchanged pointer and the single open line together show that three reports neither
        // replaced nor reopened the output.
        EXPECT_EQ(CurrentOutput(), output);
        EXPECT_EQ(CountLogLines("OpenMediaOutput(song.mp3)"), opened + 1) << LogText();
        EXPECT_FLOAT_EQ(masterMediaPosition, 1.5f);

        CloseMediaOutput();
        EXPECT_EQ(CurrentOutput(), nullptr);
        EXPECT_EQ(mediaOutputStatus.status, MEDIAOUTPUTSTATUS_IDLE);
    }
}

TEST_F(MediaOutputTest, RemoteWithoutTheMediaFollowsNothingAndSaysSoOnce) {
    settings.mode = REMOTE_MODE;
    const std::string gone = UnwarnedName("gone.mp3");
    // Reports at 2, 3 and 4 seconds and the start request below make four attempts for one missing
    // file, which may leave only one warning.
    for (int report = 0; report < 3; report++)
        UpdateMasterMediaPosition(gone, 2.0f + report);
    EXPECT_EQ(CurrentOutput(), nullptr);
    EXPECT_FALSE(StartMediaOutput(gone));
    EXPECT_EQ(CountLogLines("No video found for remote playing of " + gone), 1u) << LogText();

    // A player that is no remote ignores the master's position.
    settings.mode = PLAYER_MODE;
    // The file is there, so the mode is the only thing that keeps the report from opening it.
    Touch("/music/here.mp3");
    UpdateMasterMediaPosition("here.mp3", 1.0f);
    EXPECT_EQ(CurrentOutput(), nullptr);
    EXPECT_EQ(CountLogLines("OpenMediaOutput(here.mp3)"), 0u);
}

TEST_F(MediaOutputTest, NamesFromTheMasterStayInsideTheMediaFolders) {
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/videos/song.mp4"), 1));
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/music/song.mp3"), 1));
    settings.mode = REMOTE_MODE;
    // Each of these names a file that exists.
    for (std::string name : { getNRPMediaDir("/music/song.mp3"), std::string("../videos/song.mp4"),
                              std::string("sub/../../music/song.mp3"), std::string("..") }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(OpenMediaOutput(name));
        EXPECT_FALSE(StartMediaOutput(name));
        // Position reports carry a name too and are the third way in, so the refusal has to hold
        // there as well as for opening and starting.
        UpdateMasterMediaPosition(name, 1.0f);
        EXPECT_EQ(CurrentOutput(), nullptr);
    }
    EXPECT_NE(LogText().find("Refusing media name"), std::string::npos);

    // A refused name does not stop what plays, nor match it.
    ASSERT_TRUE(OpenMediaOutput("song.mp3"));
    MediaOutputBase* output = CurrentOutput();
    EXPECT_FALSE(MatchesRunningMediaFilename("../videos/song.mp4"));
    // A leading slash is enough to refuse a name, even when the rest of it is the name that is
    // playing.
    EXPECT_FALSE(OpenMediaOutput("/song.mp3"));
    EXPECT_EQ(CurrentOutput(), output);
    // A name in a sub-folder is a plain name.
    const std::string none = UnwarnedName("sub/none.mp3");
    EXPECT_FALSE(OpenMediaOutput(none));
    // The name got as far as the search and failed only because there is no such video, which
    // shows it was not refused for its slash.
    EXPECT_EQ(CountLogLines("No video found for remote playing of " + none), 1u);
}

// Blocks in Stop until released, so a second closer arrives while the first
// is still stopping.
class SlowStoppingOutput : public FakeOutput {
public:
    // Stays true even during Stop, so a closer that asks always finds an output that is still
    // playing.
    bool IsPlaying() override { return true; }
    bool Stop() override {
        std::unique_lock<std::mutex> lock(mutex);
        stops++;
        // Wakes WaitForStop, which shares this condition variable with Release. The predicates
        // tell the two events apart.
        changed.notify_all();
        // Waiting gives up the mutex, so Release can take it. The limit of 5 seconds lets the
        // closing thread end even if nobody releases it.
        changed.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
        return true;
    }
    void WaitForStop() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a Stop that began before this call. Running into the limit is
        // not reported here; the test notices it by its count of stops.
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return stops > 0; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Guards stops and released, which the closing thread and the test thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    int stops = 0;
    bool released = false;
};

TEST_F(MediaOutputTest, TwoClosersStopAndDeleteTheOutputOnce) {
    auto* output = new SlowStoppingOutput();
    // Outputs deleted by earlier tests are in this count as well.
    FakeOutput::deleted = 0;
    InstallOutput(output);

    // Needs its own thread because this call does not return until Stop is released.
    std::thread first([] { CloseMediaOutput(); });
    output->WaitForStop();
    // The first closer is inside Stop: a second one finds nothing to close.
    CloseMediaOutput();
    // The global pointer is already empty while Stop still runs, so the first closer takes the
    // output out before stopping it. That is what leaves the second closer nothing to stop or
    // delete.
    EXPECT_EQ(CurrentOutput(), nullptr);
    EXPECT_EQ(FakeOutput::deleted, 0);
    EXPECT_EQ(output->stops, 1);
    // From here the first closer may delete the output at any moment, so it is not touched again.
    // The count of deletions is read only after the join.
    output->Release();
    first.join();
    EXPECT_EQ(FakeOutput::deleted, 1);
}

TEST_F(MediaOutputTest, MainLoopProcessesTheRemoteOutputUnderItsLock) {
    // With no output installed the main loop has to get through without calling anything.
    Player::INSTANCE.ProcessMedia();

    auto* output = new FakeOutput();
    InstallOutput(output);
    Player::INSTANCE.ProcessMedia();
    Player::INSTANCE.ProcessMedia();
    // One call to the output for each pass of the main loop.
    EXPECT_EQ(output->processed, 2);
    EXPECT_TRUE(output->processedUnderLock);
}

TEST_F(MediaOutputTest, VolumeIsClampedStoredAndPassedToTheOutput) {
    // Takes the place of the real mixer program while in scope and records its arguments, so the
    // machine's volume stays as it is.
    StubProgram amixer("amixer");
    auto* output = new FakeOutput();
    InstallOutput(output);
    struct Case {
        int requested;
        int stored;
        const char* mixer;
    } cases[] = { { 130, 100, "100.00%" }, { -5, 0, "0.00%" }, { 0, 0, "0.00%" }, { 55, 55, "55.00%" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        setVolume(c.requested);
        EXPECT_EQ(getVolume(), c.stored);
        EXPECT_EQ(output->lastVolume, c.stored);
        // back() on an empty vector is undefined, so the test stops here if the mixer was not
        // called.
        ASSERT_FALSE(amixer.lastArgs().empty());
        EXPECT_EQ(amixer.lastArgs().back(), c.mixer);
    }
}

TEST_F(MediaOutputTest, MixerGetsItsArgumentsWithoutAShell) {
    StubProgram amixer("amixer");
    setVolume(70);
    // The control is empty unless configured, and still one argument.
    EXPECT_EQ(amixer.lastArgs(), (std::vector<std::string>{ "set", "-c", "0", "", "--", "70.00%" }));
    EXPECT_NE(LogText().find("Calling amixer to set the volume: amixer set -c 0 '' -- 70.00% "), std::string::npos)
        << LogText();

    std::string marker = Path("marker");
    SetSetting("AudioOutput", "1");
    // A shell would end the command at the semicolon and create the marker file. Passed as a
    // single argument, the text reaches the mixer whole and no file appears.
    SetSetting("AudioMixerDevice", "PCM; touch " + marker);
    setVolume(42);
    // The settings are global, so they go back before the checks.
    SetSetting("AudioOutput", "0");
    SetSetting("AudioMixerDevice", "");
    EXPECT_EQ(amixer.lastArgs(),
              (std::vector<std::string>{ "set", "-c", "1", "PCM; touch " + marker, "--", "42.00%" }));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MediaOutputTest, FailingMixerWarnsOnceWithItsStatusAndTheVolumeStands) {
    {
        // The stub ends with status 3. The stored volume must be the requested one all the same,
        // as it does not depend on the mixer.
        StubProgram amixer("amixer", 3);
        setVolume(64);
        EXPECT_EQ(getVolume(), 64);
        EXPECT_EQ(CountLogLines("exit status 3"), 1u) << LogText();
    }

    // The daemon lets the kernel reap its children; the mixer's status must
    // still be seen.
    {
        struct sigaction reaping, saved;
        memset(&reaping, 0, sizeof(reaping));
        reaping.sa_handler = SIG_DFL;
        // With this flag the kernel discards ended children, and waiting for one fails with
        // ECHILD. Code that simply waits for the mixer would never learn its status 5.
        reaping.sa_flags = SA_NOCLDWAIT;
        sigemptyset(&reaping.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &reaping, &saved), 0);
        StubProgram amixer("amixer", 5);
        setVolume(61);
        // Signal handling belongs to the whole process, so it is restored before the checks.
        sigaction(SIGCHLD, &saved, nullptr);
        EXPECT_EQ(getVolume(), 61);
        EXPECT_EQ(CountLogLines("'amixer set -c 0 '' -- 61.00%' failed with exit status 5"), 1u) << LogText();
    }

    // The real amixer fails the same way on a machine without a sound card.
    if (fs::exists("/proc/asound/card0"))
        GTEST_SKIP() << "this machine has a sound card";
    size_t warnings = CountLogLines("the sound card's volume is unchanged");
    // Both stubs are out of scope by now, so this runs the machine's own mixer.
    setVolume(58);
    EXPECT_EQ(getVolume(), 58);
    EXPECT_EQ(CountLogLines("the sound card's volume is unchanged"), warnings + 1) << LogText();
    EXPECT_EQ(CountLogLines("'amixer set -c 0 '' -- 58.00%' failed with exit status 1"), 1u) << LogText();
}

} // namespace
