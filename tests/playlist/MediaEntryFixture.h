#pragma once
// The media entries' tests: a media output that plays without sound, whose
// start, end and deletion the tests control and see, put in place of the real
// back ends; and the running sequence over a Debug output for the sequence
// half of the sequence-and-media entry.

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MultiSync.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "fseq/FSEQTestFiles.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/PlaylistEntryMedia.h"
#include "playlist/PlaylistFixture.h"
#include "support/DebugShow.h"
#include "support/TestNetNamespace.h"
#include "support/TestTime.h"

// What the fake outputs were asked to do, and how the next ones behave.
struct FakeMedia {
    struct Opened {
        std::string name;
        std::string videoOutput;
    };
    // Names the factory makes no output for, as for a missing file.
    inline static std::set<std::string> missing;
    // Length the status record gets at a start, in seconds.
    inline static int lengthSeconds = 0;
    inline static bool startSucceeds = true;
    // Runs inside the destructor of every fake output.
    inline static std::function<void()> onDelete;

    inline static std::vector<Opened> opened;
    // Offsets the outputs were started at, and GetTimeMS at each start.
    inline static std::vector<int> startedAt;
    inline static std::vector<int64_t> startTimes;
    inline static std::atomic<int> live{ 0 };
    // The last output made, while it lives.
    inline static MediaOutputBase* current = nullptr;
    inline static std::atomic<int> deleted{ 0 };

    static void Reset() {
        missing.clear();
        lengthSeconds = 0;
        startSucceeds = true;
        onDelete = nullptr;
        opened.clear();
        startedAt.clear();
        startTimes.clear();
        live = 0;
        deleted = 0;
        current = nullptr;
    }
};

class FakeMediaOutput : public MediaOutputBase {
public:
    FakeMediaOutput(const std::string& name) {
        m_mediaFilename = name;
        m_mediaOutputStatus = &mediaOutputStatus;
        FakeMedia::live++;
        FakeMedia::current = this;
    }
    ~FakeMediaOutput() override {
        if (FakeMedia::onDelete)
            FakeMedia::onDelete();
        if (FakeMedia::current == this)
            FakeMedia::current = nullptr;
        FakeMedia::live--;
        FakeMedia::deleted++;
    }

    static MediaOutputBase* Create(const std::string& name, const std::string& videoOutput) {
        FakeMedia::opened.push_back({ name, videoOutput });
        if (FakeMedia::missing.count(name))
            return nullptr;
        return new FakeMediaOutput(name);
    }

    bool Start(int msTime) override {
        FakeMedia::startedAt.push_back(msTime);
        FakeMedia::startTimes.push_back(GetTimeMS());
        if (!FakeMedia::startSucceeds)
            return false;
        MediaOutputStatus& status = *m_mediaOutputStatus;
        status.status = MEDIAOUTPUTSTATUS_PLAYING;
        status.minutesTotal = FakeMedia::lengthSeconds / 60;
        status.secondsTotal = FakeMedia::lengthSeconds % 60;
        status.secondsElapsed = msTime / 1000;
        status.subSecondsElapsed = msTime % 1000 / 10;
        status.mediaSeconds = msTime / 1000.0f;
        return true;
    }
    bool Stop() override {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return true;
    }
    bool Process() override { return IsPlaying(); }
    bool IsPlaying() override { return m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING; }
};

// Plays the media position forward as a back end's Process would.
inline void PlayTo(int ms) {
    mediaOutputStatus.secondsElapsed = ms / 1000;
    mediaOutputStatus.subSecondsElapsed = ms % 1000 / 10;
    mediaOutputStatus.mediaSeconds = ms / 1000.0f;
}

// The song has ended: the next Process of its output says so.
inline void EndSong() {
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_IDLE;
}

class MediaEntryFixture : public PlaylistFixture {
protected:
    static constexpr uint32_t CHANNELS = 16;

    void SetUp() override {
        PlaylistFixture::SetUp();
        savedMediaLevel = LOG_MEDIAOUT.level;
        savedOutLevel = LOG_CHANNELOUT.level;
        LOG_MEDIAOUT.level = LOG_LEVEL_DEBUG;
        LOG_CHANNELOUT.level = LOG_LEVEL_WARN;
        FakeMedia::Reset();
        mediaOutputStatus = MediaOutputStatus();
        PlaylistEntryMedia::m_outputFactory = FakeMediaOutput::Create;
        PlaylistEntryMedia::m_openStartDelay = 0;
        SetSetting("VideoOutput", "");

        StartDebugShow(CHANNELS);
    }

    void TearDown() override {
        StopDebugShow();
        PlaylistEntryMedia::m_outputFactory = PlaylistEntryMedia::CreateOutput;
        FakeMedia::Reset();
        LOG_MEDIAOUT.level = savedMediaLevel;
        LOG_CHANNELOUT.level = savedOutLevel;
        PlaylistFixture::TearDown();
    }

    static void WriteSequence(const std::string& name, uint32_t frames, int stepTime) {
        WriteShowSequence(name, frames, stepTime, CHANNELS);
    }

    static void Touch(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "x";
    }

    static Json::Value MediaConfig(const std::string& mediaName) {
        Json::Value config = Entry("media");
        config["mediaName"] = mediaName;
        return config;
    }

    static Json::Value BothConfig(const std::string& sequenceName, const std::string& mediaName) {
        Json::Value config = Entry("both");
        config["sequenceName"] = sequenceName;
        config["mediaName"] = mediaName;
        return config;
    }

    int savedMediaLevel = LOG_LEVEL_INFO;
    int savedOutLevel = LOG_LEVEL_INFO;
};

// Records the media packets a leading player sends.
class MediaPacketHook : public MultiSyncPlugin {
public:
    void SendMediaOpenPacket(const std::string& f) override { calls.push_back("open " + f); }
    void SendMediaSyncStartPacket(const std::string& f) override { calls.push_back("start " + f); }
    void SendMediaSyncStopPacket(const std::string& f) override { calls.push_back("stop " + f); }
    std::vector<std::string> calls;
};

// A player that leads (MultiSync sending enabled in a private network
// namespace), recording the media packets it sends.
template <class Base>
class LeadingPlayerTest : public NetNamespaceTest<Base> {
protected:
    void SetUp() override {
        NetNamespaceTest<Base>::SetUp();
        if (this->IsSkipped())
            return;
        SetSetting("MultiSyncEnabled", "1");
        ASSERT_TRUE(leader.Init());
        ASSERT_TRUE(leader.sendingEnabled());
        leader.addMultiSyncPlugin(&packets);
        multiSync = &leader;
    }
    void TearDown() override {
        if (!this->IsSkipped()) {
            multiSync = &MultiSync::INSTANCE;
            leader.ShutdownSync();
            SetSetting("MultiSyncEnabled", "0");
        }
        NetNamespaceTest<Base>::TearDown();
    }

    MultiSync leader;
    MediaPacketHook packets;
};
