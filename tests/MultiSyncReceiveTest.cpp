// Tests of MultiSync's receiving side, fed batches of datagrams as the
// receive socket hands them over: which reports of a batch are acted on, the
// per-source counters, remote following of the sequence with its offset,
// commands, plug-in data, refused file names and jumping a playlist to a time.
// Runs from a temporary installation root (rooted_tests).

#include "MultiSync.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MultiSyncPacket.h"
#include "Player.h"
#include "Plugin.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "fseq/FSEQTestFiles.h"
#include "playlist/PlaylistFixture.h"
#include "settings.h"
#include "support/DebugShow.h"
#include "support/TestCommands.h"
#include "support/TestTime.h"

namespace {

// Width of every file WriteSequence writes. SetUp starts the debug show with the same figure, so
// change the two together.
constexpr uint32_t CHANNELS = 64;
// Frame time of the test files, on which the expected frames below rest: 2.5 s is frame 100, and
// the 400 frames of show.fseq last 10 s.
constexpr int STEP_MS = 25;
// From a range reserved for documentation, so it is not an address of the machine running the
// tests. That matters because datagrams from the receiver's own address leave no record.
const char* const PEER = "192.0.2.44";

// Datagrams as they would arrive, each with its own bytes and source.
class Batch {
public:
    Batch& add(std::vector<uint8_t> bytes, const char* source = PEER) {
        packets.push_back({ std::move(bytes), source });
        return *this;
    }
    // Copies the first `size` bytes out of the buffer, so the caller may build the next datagram
    // in the same buffer as soon as this returns.
    Batch& add(const MultiSyncBuffer& buffer, size_t size, const char* source = PEER) {
        return add(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(size)), source);
    }
    Batch& sync(SyncAction action, SyncFileType type, uint32_t frame, float seconds, const std::string& name,
                const char* source = PEER) {
        MultiSyncBuffer buffer;
        size_t size = BuildSyncPacket(buffer, action, type, frame, seconds, name);
        return add(buffer, size, source);
    }
    Batch& command(const std::string& hosts, const std::string& name, const std::vector<std::string>& args,
                   const char* source = PEER) {
        MultiSyncBuffer buffer;
        size_t size = BuildCommandPacket(buffer, hosts, name, args);
        return add(buffer, size, source);
    }
    // A header of `type` around `body`, its length field matching.
    Batch& raw(uint8_t type, const std::string& body, const char* source = PEER) {
        // Seven header bytes: the magic, the type, then the body length with its low byte first. A
        // body of 20 bytes gives 20, 0. Tests that want a wrong length have to patch the bytes
        // themselves.
        std::vector<uint8_t> bytes = { 'N', 'R', 'P', 'D', type, uint8_t(body.size()), uint8_t(body.size() >> 8) };
        bytes.insert(bytes.end(), body.begin(), body.end());
        return add(std::move(bytes), source);
    }

    // Hands over all the datagrams in one call, in the order they were added. The receiver gets
    // pointers into `packets`, not copies, so the batch has to live until ProcessDatagrams
    // returns; a temporary Batch does, since it lasts to the end of the chained statement. The
    // list is not emptied, so a second call would deliver the same again.
    void deliver(MultiSync& receiver, bool pingsOnly = false) {
        std::vector<MultiSyncDatagram> batch;
        for (const Packet& packet : packets) {
            MultiSyncDatagram datagram;
            datagram.data = packet.bytes.data();
            datagram.size = int(packet.bytes.size());
            datagram.source.sin_family = AF_INET;
            inet_pton(AF_INET, packet.source.c_str(), &datagram.source.sin_addr);
            batch.push_back(datagram);
        }
        receiver.ProcessDatagrams(batch.data(), int(batch.size()), pingsOnly);
    }

private:
    struct Packet {
        std::vector<uint8_t> bytes;
        std::string source;
    };
    std::vector<Packet> packets;
};

// Keeps what another player sent it.
class DataPlugin : public NRPPlugins::Plugin {
public:
    DataPlugin() : Plugin("catcher") {}
    void multiSyncData(const uint8_t* data, int length) override {
        // Built from pointer and length rather than as a zero-terminated text, so data with zero
        // bytes inside is kept whole.
        received.push_back(std::string(reinterpret_cast<const char*>(data), size_t(length)));
    }
    std::vector<std::string> received;
};

// Gives each test a fresh receiver on a running debug show in remote mode, with show.fseq on disk
// and an echo command registered. No socket is opened: datagrams enter through Batch::deliver, and
// tests read the outcome from the sequence, the counters, the log and the echo command.
class MultiSyncReceiveTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        // Log levels, settings and the mode belong to the whole process, so what SetUp changes
        // here is put back in TearDown.
        savedOutLevel = LOG_CHANNELOUT.level;
        savedSyncLevel = LOG_SYNC.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_WARN;
        // The tests also count log lines, some of them written for single datagrams, so the sync
        // log runs at its most detailed level.
        LOG_SYNC.level = LOG_LEVEL_EXCESS;
        // Remote mode is what makes the receiver follow reports at all; as a player it ignores
        // them, which APlayerIgnoresReportsAndBlanking checks.
        StartDebugShow(64, REMOTE_MODE);
        WriteSequence("show.fseq", 400);
        echo = new EchoCommand("Echo Here", "echo");
        CommandManager::INSTANCE.addCommand(echo);
        // Put back afterwards: other tests of the program take the host name
        // the installation root gives.
        savedHostName = getSetting("HostName");
        // Set before the receiver fills in its own entry, because the host list tests expect it to
        // answer to this name.
        SetSetting("HostName", "stage-left");
        receiver = std::make_unique<MultiSync>();
        receiver->FillLocalSystemInfo();
    }

    void TearDown() override {
        // The receiver goes first, while the command and the show its datagrams act on still
        // exist.
        receiver.reset();
        // Taken out of the manager before it is deleted, so that the manager is not left with a
        // pointer to a dead command.
        CommandManager::INSTANCE.removeCommand(echo);
        delete echo;
        StopDebugShow();
        for (const char* name : { "remoteOffset", "MultiSyncInterface" })
            SetSetting(name, "");
        SetSetting("HostName", savedHostName);
        settings.mode = PLAYER_MODE;
        LOG_CHANNELOUT.level = savedOutLevel;
        LOG_SYNC.level = savedSyncLevel;
        PlaylistFixture::TearDown();
    }

    std::string savedHostName;

    static void WriteSequence(const std::string& name, uint32_t frames) {
        WriteShowSequence(name, frames, STEP_MS, CHANNELS);
    }

    // The counters of one source; null when it has no record.
    Json::Value Counters(const std::string& source = PEER) {
        Json::Value stats = receiver->GetSyncStats();
        for (const Json::Value& record : stats["systems"]) {
            // A source without a record yields JSON null, and its missing counters are null too.
            // Null is not equal to 0, so an EXPECT_EQ with 0 also proves that the record exists.
            if (record["sourceIP"].asString() == source)
                return record;
        }
        return Json::Value();
    }

    std::unique_ptr<MultiSync> receiver;
    // Owned by the fixture: made in SetUp, deleted in TearDown. The command manager only borrows
    // it.
    EchoCommand* echo = nullptr;
    int savedOutLevel = LOG_LEVEL_INFO;
    int savedSyncLevel = LOG_LEVEL_INFO;
};

// Three positions of one file in one batch count as one report: frames 100 and 110 are passed
// over, neither followed nor counted, and only 120 takes effect. This keeps a receiver that fell
// behind from working through stale positions.
TEST_F(MultiSyncReceiveTest, OnlyTheNewestPositionReportOfABatchIsFollowed) {
    Batch()
        .sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, 100, 2.5f, "show.fseq")
        .sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, 110, 2.75f, "show.fseq")
        .sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, 120, 3.0f, "show.fseq")
        .deliver(*receiver);
    // No start report was sent, so a position report is enough to get the file running, as for a
    // remote switched on in the middle of a show.
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    EXPECT_EQ(int(MasterFramesPlayed), 120);
    // The per-datagram lines are rate-limited, so at most the first shows.
    EXPECT_EQ(LogCount("SyncSyncedSequence('show.fseq', 100"), 0);
    EXPECT_EQ(LogCount("SyncSyncedSequence('show.fseq', 110"), 0);
    EXPECT_EQ(Counters()["pktSyncSeqSync"], 1);
    EXPECT_EQ(receiver->GetSyncStats()["masterIP"], PEER);

    // Another file type is another report: both are followed.
    Batch()
        .sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, 130, 3.25f, "show.fseq")
        .sync(SYNC_PKT_SYNC, SYNC_FILE_MEDIA, 0, 3.25f, "show.mp3")
        .deliver(*receiver);
    EXPECT_EQ(Counters()["pktSyncSeqSync"], 2);
    EXPECT_EQ(Counters()["pktSyncMedSync"], 1);
}

// A later report may replace an earlier one of the same action and file type within a batch. The
// check for that must look at whole valid reports, or a junk datagram with the right bytes in the
// right places would swallow the start.
TEST_F(MultiSyncReceiveTest, JunkAfterAStartNeverSupersedesIt) {
    // Each follows a start report and has a sync type byte and the start's
    // action and file type bytes, but is no report itself.
    auto startLike = [](std::vector<uint8_t> bytes) {
        // Bytes 7 and 8 are written below, so there must be at least nine.
        bytes.resize(std::max<size_t>(bytes.size(), 9));
        bytes[4] = CTRL_PKT_SYNC;
        bytes[7] = SYNC_PKT_START;
        bytes[8] = SYNC_FILE_SEQ;
        return bytes;
    };
    MultiSyncBuffer start;
    size_t startSize = BuildSyncPacket(start, SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq");
    std::vector<uint8_t> wellFormed(start.begin(), start.begin() + long(startSize));

    std::vector<uint8_t> badMagic = wellFormed;
    badMagic[0] = 'X';
    std::vector<uint8_t> wrongLength = wellFormed;
    // The start datagram has 27 bytes and a length field of 20; this makes it 21, one more than
    // the body that follows.
    wrongLength[5]++;
    // Thirteen bytes with a length field of 6, which does match the body. It is no report only
    // because a sync body needs its ten fixed bytes and a name.
    std::vector<uint8_t> shortBody = startLike({ 'N', 'R', 'P', 'D', 0, 6, 0, 0, 0, 0, 0, 0, 0 });
    struct Case {
        const char* what;
        std::vector<uint8_t> junk;
    } cases[] = {
        { "missing magic", badMagic },
        { "length field not the size", wrongLength },
        { "shorter than a report", shortBody },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counters and file are cleared for each case, so the single start counted and the running
        // file can only come from this batch.
        receiver->ResetSyncStats();
        sequence->CloseSequenceFile();
        Batch().add(wellFormed).add(c.junk).deliver(*receiver);
        EXPECT_EQ(Counters()["pktSyncSeqStart"], 1);
        EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    }
}

// Whatever position is claimed, the result has to stay within the file. The cases cover both ways
// a position arrives, by seconds or, with 0 seconds, by frame number, and both states of the file.
// 0xFFFFFFF0 would be -16 as a signed number, so it also shows that a huge frame does not turn
// into one before the start.
TEST_F(MultiSyncReceiveTest, APositionPastTheEndOfTheFileIsItsLastFrame) {
    // show.fseq has 400 frames; reports from anyone may name any position.
    constexpr int LAST = 399;
    struct Case {
        const char* what;
        uint32_t frame;
        float seconds;
        bool running;
    } cases[] = {
        { "seconds far past the end", 5, 1e30f, true },
        { "the largest signed frame number", 2147483647u, 0.0f, true },
        { "a frame number past 31 bits", 0xFFFFFFF0u, 0.0f, true },
        { "seconds far past the end, file not yet running", 5, 1e30f, false },
        { "the largest frame number, file not yet running", 2147483647u, 0.0f, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sequence->CloseSequenceFile();
        if (c.running) {
            Batch().sync(SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq").deliver(*receiver);
            ASSERT_TRUE(sequence->IsSequenceRunning("show.fseq"));
        }
        // Clears the position of the case before. All cases expect 399, so a leftover value would
        // hide a report that did nothing.
        ResetMasterPosition();
        Batch().sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, c.frame, c.seconds, "show.fseq").deliver(*receiver);
        EXPECT_EQ(int(MasterFramesPlayed), LAST);
        // The output thread jumps to the end and the file ends there, as
        // when the master plays a longer file of the same name.
        EXPECT_TRUE(eventually([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(20)));
        // The output must not have gone past the last frame on its way to the end either.
        EXPECT_LE(channelOutputFrame, uint32_t(LAST));
    }
}

TEST_F(MultiSyncReceiveTest, APlayerIgnoresReportsAndBlanking) {
    settings.mode = PLAYER_MODE;
    Batch()
        .sync(SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq")
        .sync(SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq")
        .sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, 40, 1.0f, "show.fseq")
        .raw(CTRL_PKT_BLANK, "")
        .deliver(*receiver);
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(sequence->GetSequenceName(), "");
    Json::Value counters = Counters();
    // A missing record would be null, so this tells a source that was heard but not acted on from
    // one that was never noted.
    ASSERT_TRUE(counters.isObject()) << "the source is known, with nothing counted";
    for (const char* name : { "pktSyncSeqOpen", "pktSyncSeqStart", "pktSyncSeqSync", "pktBlank", "pktError" })
        EXPECT_EQ(counters[name], 0) << name;
    EXPECT_EQ(receiver->GetSyncStats()["masterIP"], "");
}

// The seconds, moved by the offset in milliseconds, decide while they are above zero. With -3000,
// 2.5 s becomes -0.5 s and is held at frame 0. With -2500 it becomes exactly 0 s, and then the
// frame number of the report is used, as for a report that gives 0 seconds.
TEST_F(MultiSyncReceiveTest, TheOffsetMovesThePositionAndClampsAtTheStart) {
    struct Case {
        const char* offset;
        int expectedFrame;
    } cases[] = {
        { "0", 100 },      // 2.5 s at 25 ms
        { "100", 104 },    // 2.6 s: 100 ms ahead
        { "-3000", 0 },    // before the start: the start, not the master's frame
        { "-2500", 100 },  // exactly 0 s: the reported frame stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SetSetting("remoteOffset", c.offset);
        receiver->LoadRemoteOffset();
        // The value checked must come from this report and not from the case before.
        ResetMasterPosition();
        Batch().sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, 100, 2.5f, "show.fseq").deliver(*receiver);
        EXPECT_EQ(int(MasterFramesPlayed), c.expectedFrame);
    }
}

TEST_F(MultiSyncReceiveTest, FollowsOpenStartStopAndBlankOfTheMaster) {
    Batch().sync(SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq").deliver(*receiver);
    EXPECT_EQ(sequence->GetSequenceName(), "show.fseq");
    Batch().sync(SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq").deliver(*receiver);
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    // A stop for another file leaves this one running.
    Batch().sync(SYNC_PKT_STOP, SYNC_FILE_SEQ, 0, 0.0f, "other.fseq").deliver(*receiver);
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
    // Two kinds of datagram in one batch: the blanking behind the stop does not take its place,
    // and both show up in the counters below.
    Batch().sync(SYNC_PKT_STOP, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq").raw(CTRL_PKT_BLANK, "").deliver(*receiver);
    EXPECT_FALSE(sequence->IsSequenceRunning());

    Json::Value counters = Counters();
    EXPECT_EQ(counters["pktSyncSeqOpen"], 1);
    EXPECT_EQ(counters["pktSyncSeqStart"], 1);
    // The stop for other.fseq is counted although it changed nothing here. The counters say what
    // arrived and was accepted, not what had an effect.
    EXPECT_EQ(counters["pktSyncSeqStop"], 2);
    EXPECT_EQ(counters["pktBlank"], 1);
    // Unknown actions and file types are dropped uncounted.
    Batch()
        .sync(SyncAction(4), SYNC_FILE_SEQ, 0, 0.0f, "show.fseq")
        .sync(SYNC_PKT_START, SyncFileType(2), 0, 0.0f, "show.fseq")
        .deliver(*receiver);
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(Counters()["pktSyncSeqStart"], 1);
    EXPECT_EQ(Counters()["pktError"], 0);
}

TEST_F(MultiSyncReceiveTest, FileNamesOutsideTheMediaFoldersAreRefused) {
    for (const char* name : { "/etc/passwd", "../show.fseq", "sub/../../show.fseq", "..", "/" }) {
        SCOPED_TRACE(name);
        receiver->ResetSyncStats();
        // Three actions with two file types make the six errors expected below. Each report is a
        // batch of its own, so none can be passed over in favour of a newer one.
        for (SyncAction action : { SYNC_PKT_OPEN, SYNC_PKT_START, SYNC_PKT_SYNC }) {
            Batch().sync(action, SYNC_FILE_SEQ, 10, 0.25f, name).deliver(*receiver);
            Batch().sync(action, SYNC_FILE_MEDIA, 0, 0.25f, name).deliver(*receiver);
        }
        EXPECT_EQ(Counters()["pktError"], 6);
        EXPECT_EQ(sequence->GetSequenceName(), "");
        EXPECT_EQ(receiver->GetSyncStats()["masterIP"], "") << "a refused report names no master";
    }
    // The name is refused before anything tries to open it, so neither the sequence nor the media
    // side logs an attempt.
    EXPECT_EQ(LogCount("OpenSequenceFile"), 0);
    EXPECT_EQ(LogCount("OpenMediaOutput"), 0);
    // A name inside a sub-folder is fine.
    Batch().sync(SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, "sub/show.fseq").deliver(*receiver);
    EXPECT_EQ(Counters()["pktSyncSeqOpen"], 1);
}

// The header of each case is correct and its length matches, so only the check made for that type
// can refuse it. A refused body raises pktError instead of the counter of its type, not in
// addition to it.
TEST_F(MultiSyncReceiveTest, MalformedTypeBodiesCountAnErrorAndRunNothing) {
    // A count of 2, an empty host list, the name and then a single argument, each text closed by a
    // zero. The lengths are given because a string built from a plain literal would end at the
    // first zero.
    std::string noArguments = std::string("\x02", 1) + std::string("\0Echo Here\0only one\0", 20);
    struct Case {
        const char* what;
        uint8_t type;
        std::string body;
    } cases[] = {
        { "empty command text", CTRL_PKT_CMD, "" },
        { "sync body too short", CTRL_PKT_SYNC, std::string(10, '\0') },
        { "plug-in name fills the body", CTRL_PKT_PLUGIN, "catcher" },
        { "command promises more texts", CTRL_PKT_NRPCOMMAND, noArguments },
        { "command without a name", CTRL_PKT_NRPCOMMAND, std::string("\x00\x00", 2) + "Echo Here" },
        { "command without a count", CTRL_PKT_NRPCOMMAND, "" },
    };
    auto* plugin = new DataPlugin();
    PluginManager::INSTANCE.addPlugin(plugin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        receiver->ResetSyncStats();
        Batch().raw(c.type, c.body).deliver(*receiver);
        Json::Value counters = Counters();
        EXPECT_EQ(counters["pktError"], 1);
        for (const char* name : { "pktCommand", "pktPlugin", "pktNRPCommand", "pktSyncSeqSync" })
            EXPECT_EQ(counters[name], 0) << name;
    }
    // Checked after all the cases: a body refused halfway must not have run the command or reached
    // the plug-in with the part that could be read.
    EXPECT_EQ(echo->runs, 0);
    EXPECT_TRUE(plugin->received.empty());
}

TEST_F(MultiSyncReceiveTest, PluginDataGoesToThePluginOfThatName) {
    auto* plugin = new DataPlugin();
    PluginManager::INSTANCE.addPlugin(plugin);
    MultiSyncBuffer buffer;
    const uint8_t payload[] = { 1, 0, 2, 255 };
    // The three datagrams share one buffer. Chained calls run from left to right and add copies
    // the bytes, so each is saved before the next build overwrites it.
    Batch()
        .add(buffer, BuildPluginPacket(buffer, "catcher", payload, sizeof(payload)))
        .add(buffer, BuildPluginPacket(buffer, "catcher", nullptr, 0))
        .add(buffer, BuildPluginPacket(buffer, "someone-else", payload, sizeof(payload)))
        .deliver(*receiver);
    // Data of length zero is still delivered, as an empty text. The datagram for someone-else
    // reaches no plug-in here but is counted, hence two received and three in pktPlugin.
    ASSERT_EQ(plugin->received.size(), 2u);
    EXPECT_EQ(plugin->received[0], std::string("\x01\x00\x02\xff", 4));
    EXPECT_EQ(plugin->received[1], "");
    EXPECT_EQ(Counters()["pktPlugin"], 3);
}

// An empty list means everyone. Otherwise one of the comma-separated names must equal the host
// name exactly: another case or a trailing space is another name. A command for others is not
// counted either, so the counter equals the number of runs.
TEST_F(MultiSyncReceiveTest, NamedCommandsRunWhenTheHostListNamesThisSystem) {
    struct Case {
        const char* hosts;
        int runs;
    } cases[] = {
        { "", 1 },
        { "stage-left", 1 },
        { "player2,stage-left", 1 },
        { "player2,player3", 0 },
        { "player2", 0 },
        { "Stage-Left", 0 },
        { "stage-left ", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        receiver->ResetSyncStats();
        echo->runs = 0;
        Batch().command(c.hosts, "Echo Here", { "a", "b" }).deliver(*receiver);
        EXPECT_EQ(echo->runs, c.runs);
        EXPECT_EQ(Counters()["pktNRPCommand"], c.runs);
    }
}

TEST_F(MultiSyncReceiveTest, ThisMachinesOwnDatagramsLeaveNoRecordAndRunNoCommandTwice) {
    // This machine's own entry is the loopback address.
    SetSetting("MultiSyncInterface", "lo");
    // A new receiver, since the fixture's one filled in its own entry before the interface was set
    // to loopback.
    receiver = std::make_unique<MultiSync>();
    receiver->FillLocalSystemInfo();
    // The rest of the test means nothing unless the receiver takes the loopback address for its
    // own.
    ASSERT_EQ(receiver->GetSystems(true, false)["systems"][0]["address"], "127.0.0.1");

    Batch()
        .command("", "Echo Here", {}, "127.0.0.1")
        .raw(CTRL_PKT_CMD, "", "127.0.0.1")
        .sync(SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq", "127.0.0.1")
        .deliver(*receiver);
    EXPECT_EQ(echo->runs, 0) << "the sender ran it when it sent it";
    // The empty command text would count as an error from any other source, as
    // MalformedTypeBodiesCountAnErrorAndRunNothing shows. From the own address it leaves no record
    // at all.
    EXPECT_EQ(receiver->GetSyncStats()["systems"].size(), 0u);
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq")) << "own reports are still handled";

    // Another loopback address is another source: the whole address is compared, not the network
    // it lies in.
    Batch().command("", "Echo Here", {}, "127.0.0.2").deliver(*receiver);
    EXPECT_EQ(echo->runs, 1);
    EXPECT_EQ(Counters("127.0.0.2")["pktNRPCommand"], 1);
}

TEST_F(MultiSyncReceiveTest, StatisticsResetKeepsTheMaster) {
    Batch()
        .raw(CTRL_PKT_CMD, "NoSuchWords")
        .sync(SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq", "192.0.2.50")
        .deliver(*receiver);
    Json::Value stats = receiver->GetSyncStats();
    ASSERT_EQ(stats["systems"].size(), 2u);
    // In source order.
    EXPECT_EQ(stats["systems"][0]["sourceIP"], "192.0.2.44");
    EXPECT_EQ(stats["systems"][0]["pktCommand"], 1);
    EXPECT_EQ(stats["systems"][1]["sourceIP"], "192.0.2.50");
    // The master is the source of the open report. The command from the other source does not make
    // that one the master, although it is counted.
    EXPECT_EQ(stats["masterIP"], "192.0.2.50");
    EXPECT_EQ(stats["masterHostname"], "");
    std::vector<std::string> keys = stats["systems"][0].getMemberNames();
    EXPECT_EQ(keys.size(), 17u);
    EXPECT_EQ(stats["systems"][0]["lastReceiveTime"].asString().size(), 19u);

    receiver->ResetSyncStats();
    stats = receiver->GetSyncStats();
    // An empty array, not null, so that readers of the statistics can go through it either way.
    EXPECT_EQ(stats["systems"], Json::Value(Json::arrayValue));
    EXPECT_EQ(stats["masterIP"], "192.0.2.50");
}

// The third argument of deliver has both datagrams set aside, although each would be acted on in a
// normal call.
TEST_F(MultiSyncReceiveTest, PingsOnlyLeavesEverythingButPings) {
    Batch()
        .command("", "Echo Here", {})
        .sync(SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, "show.fseq")
        .deliver(*receiver, true);
    EXPECT_EQ(echo->runs, 0);
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

TEST_F(MultiSyncReceiveTest, PlaylistJumpStartsTheEntryHoldingTheTime) {
    WriteSequence("second.fseq", 40);
    Json::Value first = Entry("sequence");
    first["sequenceName"] = "show.fseq"; // 10 s
    Json::Value second = Entry("sequence");
    second["sequenceName"] = "second.fseq"; // 1 s
    Json::Value show = Document(Json::Value(), Entries({ first, second }), Json::Value());
    show["name"] = "show";
    WritePlaylist("show", show);

    // The first entry is position 0.
    receiver->SyncPlaylistToMS(2500, "show", false);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "show");
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));

    // The first file fills 0 to 10,000 ms, so this is 500 ms into the second, which ends at 11,000
    // ms. The jump to 60,000 ms below lies beyond both.
    receiver->SyncPlaylistToMS(10500, "show", false);
    EXPECT_TRUE(sequence->IsSequenceRunning("second.fseq"));

    // Past the end nothing changes.
    receiver->SyncPlaylistToMS(60000, "show", false);
    EXPECT_TRUE(sequence->IsSequenceRunning("second.fseq"));
    // Without a name nothing is loaded.
    receiver->SyncPlaylistToMS(0, "", false);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "show");
}

} // namespace
