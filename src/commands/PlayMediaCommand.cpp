// "Play Media" and its background players: each plays its file through
// libvlc, plays it again while repeats remain, and goes when it has played
// its last time. Ends arrive on libvlc's event thread, which must not stop a
// player, so one thread of the players' own restarts, stops and deletes them.

#include "commands/PlayMediaCommand.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <sstream>
#include <thread>

#include "common.h"
#include "log.h"
#include "settings.h"

std::map<std::string, VLCPlayData*> runningCommandMedia;
std::mutex runningMediaLock;

namespace {
// Every player that has not been deleted, and the thread that handles their ends.
class BackgroundPlayers {
public:
    ~BackgroundPlayers() { StopThread(); }

    void Add(VLCPlayData* player) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_players.insert(player);
        if (!m_thread.joinable()) {
            m_thread = std::thread(&BackgroundPlayers::Run, this);
        }
    }

    void Remove(VLCPlayData* player) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_players.erase(player);
    }

    // libvlc's event thread: only queues.
    void Ended(VLCPlayData* player) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_stopping && m_players.count(player)) {
            m_ended.push_back(player);
            m_wake.notify_one();
        }
    }

    void StopAll() {
        StopThread();
        std::set<VLCPlayData*> players;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            players = m_players;
        }
        for (VLCPlayData* player : players) {
            player->Stop();
            delete player;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = false;
    }

private:
    // Leaves m_stopping set, so no end is queued until StopAll is through.
    void StopThread() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended.clear();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            m_wake.wait(lock, [this] { return m_stopping || !m_ended.empty(); });
            if (m_stopping) {
                return;
            }
            VLCPlayData* player = m_ended.front();
            m_ended.pop_front();
            // Stopping a player waits for libvlc's event thread, which may be
            // waiting for this lock to queue another end.
            lock.unlock();
            if (player->m_repeatCount != 0) {
                --player->m_repeatCount;
                player->Restart();
            } else {
                player->Stop();
                delete player;
            }
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::set<VLCPlayData*> m_players;
    std::deque<VLCPlayData*> m_ended;
    std::thread m_thread;
    bool m_stopping = false;
};

BackgroundPlayers backgroundPlayers;

// Only the music and videos folders are played from: no absolute names and
// no way up out of them.
bool IsPlainMediaName(const std::string& name) {
    if (name.empty() || name[0] == '/') {
        return false;
    }
    std::istringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// The file in the music folder, else in the videos folder (missing or not).
std::string MediaPath(const std::string& name) {
    std::string music = getNRPMediaDir("/music") + "/" + name;
    return FileExists(music) ? music : getNRPMediaDir("/videos") + "/" + name;
}
} // namespace

VLCPlayData::VLCPlayData(const std::string& filename, int loopCount, int volumeAdjust)
    : VLCOutput(MediaPath(filename), &m_playStatus, "--hdmi--"), m_filename(filename),
      m_repeatCount(std::max(loopCount, 1) - 1), m_volumeAdjust(volumeAdjust) {
    SetVolumeAdjustment(volumeAdjust);
    {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        runningCommandMedia[m_filename] = this;
    }
    backgroundPlayers.Add(this);
}

VLCPlayData::~VLCPlayData() {
    backgroundPlayers.Remove(this);
    std::lock_guard<std::mutex> lock(runningMediaLock);
    auto entry = runningCommandMedia.find(m_filename);
    if (entry != runningCommandMedia.end() && entry->second == this) {
        runningCommandMedia.erase(entry);
        LogDebug(LOG_COMMAND, "Removed cached VLCPlayData for file: \"%s\"\n", m_filename.c_str());
    }
}

void VLCPlayData::Stopped() {
    backgroundPlayers.Ended(this);
}

PlayMediaCommand::PlayMediaCommand() : Command("Play Media", "Plays the media in the background") {
    args.push_back(Arg("media", "string", "Media", "api/media"));
    CommandArg loop = Arg("loop", "int", "Loop Count", "", "1");
    loop.min = 1;
    loop.max = 100;
    args.push_back(loop);
    CommandArg volume = Arg("volume", "int", "Volume Adjust", "", "0");
    volume.min = -100;
    volume.max = 100;
    args.push_back(volume);
}

PlayMediaCommand::~PlayMediaCommand() {
    backgroundPlayers.StopAll();
}

std::unique_ptr<Command::Result> PlayMediaCommand::run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return std::make_unique<ErrorResult>(std::string("Missing argument: ") + (args.empty() ? "media" : "loop"));
    }
    if (!IsPlainMediaName(args[0])) {
        LogWarn(LOG_COMMAND, "Play Media: refusing media name \"%s\"\n", ShortForLog(args[0]).c_str());
        return std::make_unique<ErrorResult>("Invalid media name: " + ShortForLog(args[0]));
    }
    std::optional<int> loop = IntArg(args, 1);
    if (!loop) {
        return BadIntArg(args, 1);
    }
    std::optional<int> volume = IntArg(args, 2, 0);
    if (!volume) {
        return BadIntArg(args, 2);
    }
    VLCPlayData* player = new VLCPlayData(args[0], *loop, *volume);
    // A file that was not found never plays, so nothing would ever end it.
    if (!player->Start(0)) {
        delete player;
    }
    return std::make_unique<Result>("Playing");
}
