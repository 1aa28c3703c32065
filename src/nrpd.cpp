// The daemon nrpd: brings every subsystem up in a fixed order, runs the main
// loop over the descriptor callback map, and takes everything down again in a
// fixed order, restarting itself when asked.

#include "nrpd.h"

#include <Magick++.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <json/json.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CrashHandler.h"
#include "MultiSync.h"
#include "NetworkMonitor.h"
#include "Player.h"
#include "Plugins.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "UsageStats.h"
#include "Warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "command.h"
#include "commands/Commands.h"
#include "common.h"
#include "e131bridge.h"
#include "effects.h"
#include "gpio/GPIOManager.h"
#include "httpAPI.h"
#include "log.h"
#include "mediaoutput/MediaBackend.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "overlays/PixelOverlay.h"
#include "scripts.h"
#include "settings.h"
#include "tarvel.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"
#include "util/Sensors.h"
#include "version.h"

// Start-up turns the command line into settings that later steps read back, so parsing comes
// before daemonizing and before the subsystems are created. MainLoop gathers callbacks keyed by
// descriptor, waits on them with epoll, and after each wait advances the player, the schedule, the
// outputs and the periodic work. Signals enter that same path as bytes in a pipe.
// ShutdownNRPDCallback ends the loop by clearing the atomic flag the loop tests on each pass, and
// restartNRPD, set with it, decides after teardown whether main returns or executes the program
// anew.
std::atomic<int> runMainNRPDLoop{ 1 };
std::atomic<bool> restartNRPD{ false };
// Holds the result of CreateDaemon's latest fork. The process that lives on is the child of both
// forks, so this ends as 0 there and is not the daemon's own process id.
int pid = 0;
int sid = 0;

namespace {

using CallbackMap = std::map<int, std::function<bool(int)>>;

// Caps one epoll_wait call, not the number of watched descriptors: further ready ones are reported
// by the next wait.
constexpr int MAX_EPOLL_EVENTS = 20;
constexpr int IDLE_WAIT_MS = 50;
// The shorter wait while a playlist plays, so that Player::Process() gets its turn about every 10
// ms even when no descriptor is ready.
constexpr int PLAYING_WAIT_MS = 10;
// 20 idle passes of 50 ms make a period of about one second; at the playing wait of 10 ms the same
// count takes about 0.2 seconds.
constexpr int IDLE_PASSES_PER_PERIOD = 20;
constexpr int BUSY_PASSES_PER_PERIOD = 21;
// Counted in periods, not passes. The test is --statsCountdown < 0, so 200 lets the first report
// out in the 201st period, a bit over three minutes on an idle daemon.
constexpr int FIRST_STATS_COUNTDOWN = 200;
constexpr int STATS_COUNTDOWN = 60480;

// Written by the handler of SIGINT, SIGTERM, SIGQUIT and SIGUSR1, read by the
// main loop. The handler only writes the signal number here; everything else
// happens on the loop.
int signalPipe[2] = { -1, -1 };

void wakeMainLoopOnSignal(int signal) {
    // The signal can land between a failed call and the code that reads its errno, so the value is
    // put back before returning.
    int savedErrno = errno;
    unsigned char number = (unsigned char)signal;
    // The write end does not block: if the pipe is full this byte is dropped, but the bytes
    // already in it still wake the loop.
    ssize_t ignored = write(signalPipe[1], &number, 1);
    (void)ignored;
    errno = savedErrno;
}

// A peer that went away (an X server, a viewer, a reader of a pipe) makes
// the write fail with EPIPE instead of ending the daemon. A handler rather
// than SIG_IGN, so the programs the daemon starts get the default back.
void noteBrokenPipe(int) {}

void surviveBrokenPipes() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = noteBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

// A pipe whose read end the main loop watches; false when it cannot be made.
bool installShutdownSignals() {
    // O_NONBLOCK keeps the handler from hanging on a full pipe and lets handleShutdownSignals read
    // until nothing is left. O_CLOEXEC keeps both ends out of the programs the daemon executes,
    // its own restart included.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LogErr(LOG_GENERAL, "Unable to create the signal pipe: %s\n", strerror(errno));
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = wakeMainLoopOnSignal;
    sigemptyset(&action.sa_mask);
    // Restarts many interrupted system calls on other paths. epoll_wait is not among them and
    // still returns EINTR, which MainLoop answers by waiting again and finding the pipe readable.
    action.sa_flags = SA_RESTART;
    for (int signal : { SIGINT, SIGTERM, SIGQUIT, SIGUSR1 })
        sigaction(signal, &action, nullptr);
    return true;
}

// Empties the pipe in one call, so several signals that arrived before this pass are all handled
// now. The false it returns means that no frame has to be forced out.
bool handleShutdownSignals(int fd) {
    unsigned char number;
    while (read(fd, &number, 1) == 1) {
        LogInfo(LOG_GENERAL, "Caught signal %d\n", number);
        // These two ask for a crash report from a running daemon, then the normal stop.
        if (number == SIGQUIT || number == SIGUSR1)
            handleCrash(number);
        CloseMediaOutput();
        ShutdownNRPD(false);
    }
    return false;
}

// The handlers stay installed: a signal during the stop order only finds no
// pipe to write to, and the stop carries on in its order.
void closeSignalPipe() {
    // Each slot becomes -1 before its descriptor is closed. In the other order a signal in between
    // could write to a number that has already been given to another file.
    for (int& fd : signalPipe) {
        int closing = fd;
        fd = -1;
        if (closing >= 0)
            close(closing);
    }
}

// "master" is player mode with MultiSync switched on, not a mode of its own. An unknown word ends
// the process instead of falling back to a default.
void setMode(const char* mode) {
    if (strcmp(mode, "player") == 0) {
        settings.mode = PLAYER_MODE;
    } else if (strcmp(mode, "master") == 0) {
        settings.mode = PLAYER_MODE;
        SetSetting("MultiSyncEnabled", 1);
    } else if (strcmp(mode, "remote") == 0) {
        settings.mode = REMOTE_MODE;
    } else {
        fprintf(stderr, "Error parsing mode\n");
        exit(EXIT_FAILURE);
    }
}

// Runs in the middle of option parsing and never returns, so options after -H or -C are not looked
// at and no daemon is started.
[[noreturn]] void detectHardware(bool configure) {
    PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());
    SetLogFile("", true);
    LOG_SETTINGS.level = LOG_LEVEL_DEBUG;
    int found = DetectTarvelHardware(configure ? 1 : 0);
    // The status is 1 when hardware was found and 0 when none was, so a calling script must not
    // read it as the usual success code.
    exit(found ? 1 : 0);
}

// Without a configured host no client is created here, which is why later code tests the mqtt
// pointer before using it.
void startMQTT() {
    if (getSetting("MQTTHost").empty())
        return;
    LogInfo(LOG_GENERAL, "Creating MQTT\n");
    mqtt = new MosquittoClient(getSetting("MQTTHost"), getSettingInt("MQTTPort", 0), getSetting("MQTTPrefix"));
    if (!mqtt->Init(getSetting("MQTTUsername"), getSetting("MQTTPassword"), getSetting("MQTTCaFile"))) {
        LogWarn(LOG_CONTROL, "MQTT Init failed. Starting without MQTT. -- Maybe MQTT host doesn't resolve\n");
    }
}

void addSensorsFromFile(const std::string& path) {
    if (!FileExists(path))
        return;
    Json::Value root;
    // isObject() has to come first: JsonCpp raises an error when isMember() is asked of an array
    // or a plain value. A file without the member adds nothing.
    if (LoadJsonFromFile(path, root) && root.isObject() && root.isMember("sensors"))
        Sensors::INSTANCE.addSensors(root["sensors"], path);
}

// The command line of the restarted daemon; read before the scheduler and the
// sequence are deleted.
std::vector<std::string> restartArguments(const std::string& levels) {
    // The first element is also the path that restartDaemon executes. -d or -f carries the present
    // daemonize setting over, and -r makes the new process skip the blanking data.
    std::vector<std::string> args = { getNRPDDir("/src/nrpd"), getSettingInt("daemonize") ? "-d" : "-f",
                                      "--log-level", levels, "-r" };
    // Resumes only a playlist that is playing and came from the schedule; one that is paused,
    // stopping or started by hand is not passed on. The position goes over reduced by one: 3 is
    // sent as "-P 2", which parseArguments stores as resumePosition.
    if (Player::INSTANCE.GetStatus() == PLAYLIST_PLAYING && Player::INSTANCE.WasScheduled()) {
        args.push_back("-p");
        args.push_back(Player::INSTANCE.GetPlaylistName());
        args.push_back("-P");
        args.push_back(std::to_string(Player::INSTANCE.GetPosition() - 1));
    }
    return args;
}

[[noreturn]] void restartDaemon(const std::vector<std::string>& args) {
    LogInfo(LOG_GENERAL, "Performing Restart.\n");
    // The file describes the process that is ending; the new one writes it again through
    // WriteRuntimeInfoFile once it has its addresses.
    unlink(getNRPMediaDir("/nrp-info.json").c_str());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay alive and unchanged until
    // execvp. The cast only fits execvp's signature, which does not modify the text.
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Returns only on failure, so the lines below are the error path.
    execvp(argv[0], argv.data());
    LogErr(LOG_GENERAL, "Unable to restart %s: %s\n", argv[0], strerror(errno));
    exit(EXIT_FAILURE);
}

// Adds every descriptor of the map to a new epoll instance.
int createEpoll(const CallbackMap& callbacks) {
    // Returns -1 with errno still set by epoll_create1, since MainLoop puts it into its message.
    // The map is read just this once: a callback added later would not be watched.
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        return -1;
    for (const auto& [fd, callback] : callbacks) {
        struct epoll_event event;
        memset(&event, 0, sizeof(event));
        // Level-triggered, so a callback that leaves data unread is called again on the next pass.
        event.events = EPOLLIN;
        event.data.fd = fd;
        // A descriptor that epoll refuses costs only its own callback; the remaining ones are
        // still added.
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
            LogWarn(LOG_GENERAL, "epoll_ctl() failed for socket: %d  %s\n", fd, strerror(errno));
    }
    return epollFd;
}

// Uses sequence without a null test, so main must have created it before the loop runs.
bool outputThreadWanted(bool forceFrame, bool alwaysTransmit) {
    return PixelOverlayManager::INSTANCE.hasActiveOverlays() || ChannelTester::INSTANCE.Testing() ||
           alwaysTransmit || forceFrame || sequence->hasBridgeData();
}

bool isPlayerMode() { return (getNRPmode() & PLAYER_MODE) != 0; }

// Statuses from which a return to idle means a playlist has just ended.
bool playlistWasRunning(int status) {
    return status == PLAYLIST_PLAYING || status == PLAYLIST_STOPPING_GRACEFULLY ||
           status == PLAYLIST_STOPPING_AFTER_LOOP || status == PLAYLIST_PAUSED;
}

} // namespace

void usage(const char* programPath) {
    static const char* const loggerLines[] = {
        "ChannelData - channel data itself", "ChannelOut  - channel output code",
        "Command     - command processing",  "Control     - Control socket debugging",
        "E131Bridge  - E1.31 bridge",        "Effect      - Effects sequences",
        "General     - general messages",    "GPIO        - GPIO Input handling",
        "HTTP        - HTTP API requests",   "MediaOut    - Media file handling",
        "Playlist    - Playlist handling",   "Plugin      - Plugin handling",
        "Schedule    - Playlist scheduling", "Sequence    - Sequence parsing",
        "Setting     - Settings parsing",    "Sync        - Player/Remote Synchronization",
    };
    // "%*s" pads an empty string to the given width, giving that many blanks. Continuation lines
    // use 34 because the descriptions start there: 2 blanks, 30 columns of option text and "- ".
    auto line = [](int blanks, const char* text) { printf("%*s%s\n", blanks, "", text); };
    printf("Usage: %s [OPTION...]\n", programPath);
    line(0, "");
    line(0, "nrpd is the Tarvel Player daemon.");
    line(0, "");
    line(0, "Options:");
    line(2, "-f, --foreground              - Don't daemonize the application.  In the");
    line(34, "foreground, all logging will be on the");
    line(34, "console instead of the log file");
    line(2, "-d, --daemonize               - Daemonize even if the config file says not to.");
    line(2, "-v, --volume VOLUME           - Set a volume (over-written by config file)");
    line(2, "-m, --mode MODE               - Set the mode: \"player\", \"bridge\",");
    line(34, "\"master\", or \"remote\"");
    line(2, "-l, --log-file FILENAME       - Set the log file");
    line(2, "-H  --detect-hardware         - Detect Tarvel hardware on SPI port");
    line(2, "-C  --configure-hardware      - Configured detected Tarvel hardware on SPI");
    line(2, "-h, --help                    - This menu.");
    line(6, "--log-level LEVEL         - Set the global log output level (all loggers):");
    line(34, "\"info\", \"warn\", \"debug\", \"excess\")");
    line(6, "--log-level LEVEL:logger  - Set the loger level for one or more loggers.");
    line(34, "each level should be spereated by semicolon");
    line(34, "with one or more loggers seperated by comma");
    line(34, "example: debug:schedule,player;excess:mqtt ");
    line(34, "valid loggers are: ");
    for (const char* loggerLine : loggerLines)
        line(36, loggerLine);
    line(34, "The default logging is read from settings");
}

// Runs after LoadSettings, so what it stores comes on top of the loaded settings. Options apply in
// the order given, so of "-f -d" the later -d wins.
int parseArguments(int argc, char** argv) {
    static const struct option longOptions[] = {
        { "displayvers", no_argument, nullptr, 'V' },
        { "foreground", no_argument, nullptr, 'f' },
        { "daemonize", no_argument, nullptr, 'd' },
        { "restarted", no_argument, nullptr, 'r' },
        { "volume", required_argument, nullptr, 'v' },
        { "mode", required_argument, nullptr, 'm' },
        { "log-file", required_argument, nullptr, 'l' },
        { "playlist", required_argument, nullptr, 'p' },
        { "position", required_argument, nullptr, 'P' },
        { "detect-hardware", no_argument, nullptr, 'H' },
        { "configure-hardware", no_argument, nullptr, 'C' },
        { "help", no_argument, nullptr, 'h' },
        { "log-level", required_argument, nullptr, 2 },
        { nullptr, 0, nullptr, 0 },
    };

    // Set before the loop so that -l can replace it.
    SetSetting("logFile", getNRPMediaDir("/logs/nrpd.log"));

    int option;
    int optionIndex = 0;
    // A colon marks a letter that takes an argument. --log-level has no letter; its value 2 is no
    // printable character and so cannot clash with one.
    while ((option = getopt_long(argc, argv, "Vfdrv:m:l:p:P:HCh", longOptions, &optionIndex)) != -1) {
        switch (option) {
        case 'V':
            printVersionInfo();
            exit(EXIT_SUCCESS);
        case 'f':
            SetSetting("daemonize", 0);
            break;
        case 'd':
            SetSetting("daemonize", 1);
            break;
        case 'r':
            SetSetting("restarted", 1);
            break;
        case 'v':
            setVolume(atoi(optarg));
            break;
        case 'm':
            setMode(optarg);
            break;
        case 'l':
            SetSetting("logFile", optarg);
            break;
        case 'p':
            SetSetting("resumePlaylist", optarg);
            break;
        case 'P':
            SetSetting("resumePosition", atoi(optarg));
            break;
        case 'H':
        case 'C':
            // Needs no break, as detectHardware does not return.
            detectHardware(option == 'C');
        case 'h':
            usage(argv[0]);
            exit(EXIT_SUCCESS);
        case 2: {
            std::string levels = optarg;
            if (SetLogLevelComplex(levels)) {
                printf("%s\n", NRPLogger::INSTANCE.GetLogLevelString().c_str());
                fflush(stdout);
                LogInfo(LOG_SETTINGS, "Log Level set to %d (%s)\n", NRPLogger::INSTANCE.MinimumLogLevel(), optarg);
            }
            break;
        }
        default:
            usage(argv[0]);
            exit(EXIT_FAILURE);
        }
    }

    std::string logFile = getSetting("logFile");
    // Waits until all options are read, because -l decides the first argument and -f or -d the
    // second, in whatever order they came. With -f, daemonize is 0 and the second argument is
    // true.
    SetLogFile(logFile.c_str(), getSettingInt("daemonize") == 0);
    return 0;
}

// Forks twice, and the parent exits each time. It must run before the daemon starts threads of its
// own, since fork carries only the calling thread into the child; main therefore calls it ahead of
// StartNotifyThread.
void CreateDaemon() {
    pid = fork();
    if (pid < 0)
        exit(EXIT_FAILURE);
    if (pid > 0)
        exit(EXIT_SUCCESS);

    // New files lose write permission for group and others: a requested 0666 becomes 0644.
    umask(022);
    // Detaches from the terminal. setsid fails for a process group leader, which the child of the
    // first fork is not.
    sid = setsid();
    if (sid < 0)
        exit(EXIT_FAILURE);

    // The second child is no session leader, so opening a terminal later cannot make it the
    // daemon's controlling terminal.
    pid = fork();
    if (pid < 0)
        exit(EXIT_FAILURE);
    if (pid > 0)
        exit(EXIT_SUCCESS);

    // Anything that still writes to 0, 1 or 2 must not land in a descriptor
    // opened later for something else.
    int devNull = open("/dev/null", O_RDWR);
    // When descriptor 0 was closed at the start, open returns 0 and that slot is already right. If
    // the open failed, dup2 fails too and the three descriptors stay as they were.
    for (int fd = 0; fd <= 2; fd++) {
        if (devNull != fd)
            dup2(devNull, fd);
    }
    if (devNull > 2)
        close(devNull);
}

void ShutdownNRPDCallback(bool restart) {
    LogInfo(LOG_GENERAL, "Shutting down main loop.\n");
    // Stored before the loop flag is cleared, so main finds the right choice as soon as MainLoop
    // has returned.
    restartNRPD = restart;
    runMainNRPDLoop = 0;
    // A plug-in's script that never ends would otherwise hold the HTTP
    // server, and with it the whole stop, for good.
    LimitScriptWaits(std::chrono::seconds(5));
}

void WriteRuntimeInfoFile(Json::Value systems) {
    std::string path = getNRPMediaDir("/nrp-info.json");
    Json::Value entries = systems["systems"];
    // True for an empty array and also for a missing member, which JsonCpp yields as null. An old
    // file is then removed so that it does not show stale addresses; its absence is no error.
    if (entries.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            LogWarn(LOG_GENERAL, "Failed to remove file: %s\n", path.c_str());
        LogInfo(LOG_GENERAL, "Not creating %s as no IP addresses found\n", path.c_str());
        return;
    }
    std::string addresses;
    for (const Json::Value& entry : entries) {
        if (!addresses.empty())
            addresses += ",";
        addresses += entry["address"].asString();
    }
    // All fields but the address come from the first entry. Two entries with addresses A and B
    // give one object whose "addresses" is "A,B".
    Json::Value info = entries[0];
    info.removeMember("address");
    info["addresses"] = addresses;
    SaveJsonToFile(info, path, "\t");
}

// Registers every callback first, then builds the epoll set, then loops. A callback returns true
// to have a frame sent out at once.
void MainLoop() {
    CallbackMap callbacks;
    RegisterShutdownHandler(ShutdownNRPDCallback);
    LogDebug(LOG_GENERAL, "MainLoop()\n");

    // If the pipe cannot be made, no handlers are installed either, and the loop runs without this
    // callback.
    if (installShutdownSignals())
        callbacks[signalPipe[0]] = handleShutdownSignals;

    int commandSocket = Command_Initialize();
    LogDebug(LOG_GENERAL, "Command socket: %d\n", commandSocket);
    if (commandSocket >= 0) {
        callbacks[commandSocket] = [](int) {
            CommandProc();
            return false;
        };
    }

    int syncSocket = multiSync->receiveSocket();
    LogDebug(LOG_GENERAL, "Multisync socket: %d\n", syncSocket);
    if (syncSocket >= 0) {
        callbacks[syncSocket] = [](int) {
            multiSync->ProcessControlPacket(false);
            return false;
        };
    }

    if (isPlayerMode()) {
        // Starts what the schedule wants right now; the -1 stands for no schedule entry to leave
        // out.
        scheduler->CheckIfShouldBePlayingNow(0, -1);
        if (getSettingInt("alwaysTransmit"))
            StartChannelOutputThread();
    }

    // This and the three Initialize, addControlCallbacks and Init calls below receive the map
    // itself, so they must come before createEpoll.
    Bridge_Initialize(callbacks);
    std::unique_ptr<APIServer> apiServer = std::make_unique<APIServer>();
    apiServer->Init();
    GPIOManager::INSTANCE.Initialize(callbacks);
    PluginManager::INSTANCE.addControlCallbacks(callbacks);
    NetworkMonitor::INSTANCE.Init(callbacks);

    int epollFd = createEpoll(callbacks);
    if (epollFd < 0) {
        LogErr(LOG_GENERAL, "Main epoll() failed: %s\n", strerror(errno));
        // Skips the loop but not the code after it, so the ordered stop still takes place.
        runMainNRPDLoop = 0;
    }

    multiSync->Discover();

    LogInfo(LOG_GENERAL, "Checking MQTT\n");
    if (mqtt) {
        mqtt->SetReady();
        mqtt->Publish("version", getNRPVersion(), true, 1);
        mqtt->Publish("branch", getNRPBranch(), true, 1);
    }

    LogInfo(LOG_GENERAL, "Starting main processing loop\n");
    int minimumLevel = NRPLogger::INSTANCE.MinimumLogLevel();
    if (minimumLevel == LOG_LEVEL_EXCESS)
        WarningHolder::AddWarning("A Log Level is set to Excessive");
    else if (minimumLevel == LOG_LEVEL_DEBUG)
        WarningHolder::AddWarning("A Log Level is set to Debug");

    struct epoll_event events[MAX_EPOLL_EVENTS];
    memset(events, 0, sizeof(events));
    // Read once; a changed setting does not reach this test while the loop runs.
    const bool alwaysTransmit = getSettingInt("alwaysTransmit") != 0;
    int waitTime = IDLE_WAIT_MS;
    // Starting from idle makes a playlist begun above, before the loop, count as newly started, so
    // the first pass shortens the wait.
    int previousStatus = PLAYLIST_IDLE;
    int passCounter = 0;
    int statsCountdown = FIRST_STATS_COUNTDOWN;
    std::string statsReason = "Startup";

    while (runMainNRPDLoop) {
        int ready = epoll_wait(epollFd, events, MAX_EPOLL_EVENTS, waitTime);
        if (ready < 0) {
            // Going back to the top also tests the loop flag again before the next wait.
            if (errno == EINTR)
                continue;
            LogErr(LOG_GENERAL, "Main epoll() failed: %s\n", strerror(errno));
            runMainNRPDLoop = 0;
            break;
        }

        bool busy = ready > 0;
        bool forceFrame = false;
        for (int i = 0; i < ready; i++) {
            // Looked up afresh for each event, since an earlier callback may have changed the map.
            // The |= always calls the callback, even when a previous one has already asked for a
            // frame.
            auto found = callbacks.find(events[i].data.fd);
            if (found != callbacks.end())
                forceFrame |= found->second(events[i].data.fd);
        }

        if (!ChannelOutputThreadIsRunning() && outputThreadWanted(forceFrame, alwaysTransmit))
            StartChannelOutputThread();

        if (isPlayerMode()) {
            if (Player::INSTANCE.IsPlaying()) {
                if (previousStatus == PLAYLIST_IDLE)
                    waitTime = PLAYING_WAIT_MS;
                if (Player::INSTANCE.IsPlaying())
                    Player::INSTANCE.Process();
            }
            bool restartedPlaying = false;
            // A running playlist has ended since the last pass. If the schedule starts another at
            // once, previousStatus is set to idle and kept so, and the next pass treats that
            // playlist as a new start; otherwise the wait goes back to 50 ms.
            if (Player::INSTANCE.GetStatus() == PLAYLIST_IDLE && playlistWasRunning(previousStatus)) {
                Player::INSTANCE.Cleanup();
                // After a forced stop the entry that was playing is left out, or the schedule
                // would start the same playlist again immediately.
                int skipEntry = Player::INSTANCE.WasForceStopped() ? Player::INSTANCE.GetScheduleEntry() : -1;
                scheduler->CheckIfShouldBePlayingNow(0, skipEntry);
                if (Player::INSTANCE.GetStatus() == PLAYLIST_IDLE) {
                    waitTime = IDLE_WAIT_MS;
                } else {
                    previousStatus = PLAYLIST_IDLE;
                    restartedPlaying = true;
                }
            }
            if (!restartedPlaying)
                previousStatus = Player::INSTANCE.GetStatus();
            scheduler->ScheduleProc();
        } else if (getNRPmode() == REMOTE_MODE) {
            if (mediaOutputStatus.status == MEDIAOUTPUTSTATUS_PLAYING)
                Player::INSTANCE.ProcessMedia();
        }

        // Comes after the player's step and happens once per pass, however many callbacks asked
        // for it.
        if (forceFrame)
            ForceChannelOutputNow();

        // passCounter rises on idle passes and falls on busy ones. The periodic work runs after 20
        // idle passes, after 21 busy ones, or at the first busy pass once the count is above zero.
        // After 5 busy passes the count is -5, so 25 idle passes are needed to reach 20.
        bool runPeriodic = false;
        if (!busy) {
            passCounter++;
            DrainMediaEvents();
            runPeriodic = passCounter >= IDLE_PASSES_PER_PERIOD;
        } else if (passCounter > 0) {
            runPeriodic = true;
        } else {
            passCounter--;
            runPeriodic = passCounter <= -BUSY_PASSES_PER_PERIOD;
        }
        if (runPeriodic) {
            multiSync->PeriodicPing();
            PrepareCrashReports();
            // Later reports are 60481 periods apart, nearly 17 hours at one second each, but
            // sooner while playing shortens the periods.
            if (--statsCountdown < 0) {
                PublishStatsBackground(statsReason);
                statsReason = "normal";
                statsCountdown = STATS_COUNTDOWN;
            }
            passCounter = 0;
        }

        GPIOManager::INSTANCE.CheckGPIOInputs();
    }

    if (epollFd >= 0)
        close(epollFd);
    // The HTTP server goes first: a request served after the output thread
    // stopped could start it again before the outputs are closed.
    apiServer.reset();
    LogInfo(LOG_GENERAL, "Stopping channel output thread.\n");
    // The output thread is stopped before the bridge, whose data outputThreadWanted counts as a
    // reason to run that thread.
    StopChannelOutputThread();
    Bridge_Shutdown();
    LogInfo(LOG_GENERAL, "Main Loop complete, shutting down.\n");
    closeSignalPipe();
}

int main(int argc, char** argv) {
    // Tested before anything else, so the helper process loads no settings and starts no
    // subsystem. It gets its arguments without the program name and the option.
    if (argc > 1 && strcmp(argv[1], CRASH_HELPER_OPTION) == 0)
        return runCrashHelper(argc - 2, argv + 2);
    setupExceptionHandlers();
    surviveBrokenPipes();
    NRPLogger::INSTANCE.Init();
    LoadSettings(argv[0]);
    // Called while main has not yet started its own threads, as libcurl asks for its global
    // set-up.
    curl_global_init(CURL_GLOBAL_ALL);
    Magick::InitializeMagick(argv[0]);
    parseArguments(argc, argv);
    // Before anything writes into the media folder.
    PrepareMediaDir();

    std::string restartMarker = getNRPMediaDir("/tmp/nrpd_restarted");
    // Has the same effect as -r. The marker is deleted at once so that it counts for one start
    // only.
    if (FileExists(restartMarker)) {
        unlink(restartMarker.c_str());
        SetSetting("restarted", 1);
    }
    if (loggingToFile())
        logVersionInfo();
    // Found before the log had its destination.
    ReportMediaDirAndSettings();
    if (getSettingInt("daemonize"))
        CreateDaemon();
    PrepareCrashReports();

    PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());
    srand(time(nullptr));
    CommandManager::INSTANCE.Init();
    startMQTT();
    WarningHolder::StartNotifyThread();

    LogInfo(LOG_GENERAL, "Creating Scheduler, Playlist, and Sequence\n");
    scheduler = new Scheduler();
    sequence = new Sequence();
    LogInfo(LOG_GENERAL, "Creation of Scheduler, Playlist, and Sequence Complete\n");

    // Start-up does not go on without MultiSync; the process ends here without running the stop
    // order below.
    if (!MultiSync::INSTANCE.Init())
        exit(EXIT_FAILURE);

    Sensors::INSTANCE.Init();
    addSensorsFromFile(getNRPMediaDir("/tmp/cape-sensors.json"));
    addSensorsFromFile(getNRPMediaDir("/config/sensors.json"));
    Player::INSTANCE.Init();
    PluginManager::INSTANCE.init();
    InitMediaOutput();
    PixelOverlayManager::INSTANCE.Initialize();
    InitializeChannelOutputs();
    PluginManager::INSTANCE.loadUserPlugins();
    // Only a fresh start blanks the outputs, and only after InitializeChannelOutputs has set them
    // up.
    if (!getSettingInt("restarted"))
        sequence->SendBlankingData();
    InitEffects();
    ChannelTester::INSTANCE.RegisterCommands();
    WriteRuntimeInfoFile(multiSync->GetSystems(true, false));
    CommandManager::INSTANCE.TriggerPreset("NRPD_STARTED");

    MainLoop();
    // Its requests use the sequence and the MultiSync socket, both gone below.
    StopTarvelWorker();

    // Taken while the player still knows which scheduled playlist plays.
    std::vector<std::string> restartArgs;
    if (restartNRPD)
        restartArgs = restartArguments(NRPLogger::INSTANCE.GetLogLevelString());

    // Fired before the teardown, while the commands, outputs and plug-ins a preset may use still
    // exist.
    CommandManager::INSTANCE.TriggerPreset("NRPD_STOPPED");
    // The playlists go first: their entries use the media outputs, effects,
    // overlay models, outputs, plug-ins and commands released below.
    Player::INSTANCE.Shutdown();
    // Only announces the end; the client is deleted further down, after the subsystems closed in
    // between.
    if (mqtt)
        mqtt->PrepareForShutdown();
    CleanupMediaOutput();
    CloseEffects();
    CloseChannelOutputs();
    CommandManager::INSTANCE.Cleanup();
    MultiSync::INSTANCE.ShutdownSync();
    PluginManager::INSTANCE.Cleanup();
    GPIOManager::INSTANCE.Cleanup();

    delete scheduler;
    scheduler = nullptr;
    delete sequence;
    sequence = nullptr;
    Sensors::INSTANCE.Close();
    WarningHolder::StopNotifyThread();
    delete mqtt;
    mqtt = nullptr;
    // Global library state goes after the subsystems that may still use it.
    curl_global_cleanup();
    MagickLib::DestroyMagick();

    CloseCommand();
    CloseOpenFiles();

    // Does not return, so the return below serves the plain stop only.
    if (restartNRPD)
        restartDaemon(restartArgs);
    return 0;
}
