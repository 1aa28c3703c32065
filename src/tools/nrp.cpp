// nrp: the command-line client. Sends one command word line to the daemon's
// command socket and prints the answer as it came, or posts a named command
// to the web interface. Always exits 0, so shell scripts that poll the
// daemon never stop on it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "version.h"

namespace {

const char* const SOCKET_DIR = "/run/nrpd";
const char* const CLIENT_PATH = "/run/nrpd/NRP";
const char* const SERVER_PATH = "/run/nrpd/NRPD";
const char* const COMMAND_URL = "http://127.0.0.1/api/command";
// Replies longer than this are cut; the daemon's status line fits.
constexpr size_t MAX_RESPONSE = 256;
// 4000 tries 500 µs apart: about two seconds for the daemon to answer.
constexpr int RECEIVE_TRIES = 4000;
constexpr useconds_t RECEIVE_PAUSE_US = 500;
constexpr size_t MAX_LOG_MASK = 127;
// What "-e NAME" leaves out: the first channel, and no looping.
const char* const DEFAULT_START_CHANNEL = "1";
const char* const DEFAULT_LOOP = "0";

int socketFd = -1;

sockaddr_un UnixAddress(const char* path) {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    return address;
}

void SetupDomainSocket() {
    socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        perror("nrp client socket");
        return;
    }
    // Made here only when the daemon has not run yet, with the daemon's own
    // mode; a folder the daemon set up keeps its mode and group.
    if (mkdir(SOCKET_DIR, 0770) == 0)
        chmod(SOCKET_DIR, 0770);

    sockaddr_un client = UnixAddress(CLIENT_PATH);
    unlink(CLIENT_PATH);
    if (bind(socketFd, (sockaddr*)&client, sizeof(client)) < 0) {
        perror("nrp client bind");
        return;
    }
    // Older scripts look for the sockets in /tmp; a link that exists is fine.
    (void)symlink(SERVER_PATH, "/tmp/NRPD");
    (void)symlink(CLIENT_PATH, "/tmp/NRP");
}

void SendCommand(const std::string& command) {
    sockaddr_un server = UnixAddress(SERVER_PATH);
    (void)sendto(socketFd, command.data(), command.size(), 0, (sockaddr*)&server, sizeof(server));

    char response[MAX_RESPONSE];
    ssize_t received = -1;
    for (int i = 0; i < RECEIVE_TRIES; i++) {
        received = recv(socketFd, response, sizeof(response), MSG_DONTWAIT);
        if (received > 0)
            break;
        if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        usleep(RECEIVE_PAUSE_US);
    }
    close(socketFd);
    unlink(CLIENT_PATH);

    // The reply is printed as it came: it has no terminator of its own.
    if (received > 0)
        fwrite(response, 1, received, stdout);
    else
        fputs("false", stdout);
}

void PostCommand(const std::vector<std::string>& words) {
    Json::Value command;
    command["command"] = words[0];
    for (size_t i = 1; i < words.size(); i++)
        command["args"].append(words[i]);
    std::string answer;
    urlPost(COMMAND_URL, SaveJsonToString(command, ""), answer);
    printf("Result: %s\n", answer.c_str());
}

void Usage(const char* program) {
    auto option = [](const char* synopsis, const char* description) {
        printf("  %-29s- %s\n", synopsis, description);
    };
    auto more = [](const char* description) { printf("%33s%s\n", "", description); };
    auto choice = [](const char* name, const char* description) { printf("%33s%-9s- %s\n", "", name, description); };

    printf("Usage: %s [OPTION...]\n\n", program);
    printf("nrp is the Tarvel Player CLI helper utility.  It can be used to query\n");
    printf("certain information and send commands to a running nrpd daemon.\n\n");
    printf("Options:\n");
    option("-V", "Print version information");
    option("-s", "Get nrpd status");
    option("-v VOLUME", "Set volume to 'VOLUME'");
    option("-p PLAYLISTNAME [STARTITEM]", "Play Playlist PLAYLISTNAME in repeat mode");
    option("-P PLAYLISTNAME [STARTITEM]", "Play Playlist PLAYLISTNAME once, optionally");
    more("starting on item STARTITEM in the playlist");
    option("-c PLAYLIST_ACTION", "Perform a playlist action.  Actions include:");
    choice("next", "skip to next item in the playlist");
    choice("prev", "jump back to previous item");
    choice("stop", "stop the playlist immediately");
    choice("graceful", "stop the playlist gracefully");
    choice("pause", "pause a sequence (not media)");
    choice("step", "single-step a paused sequence");
    choice("stepback", "step a paused sequence backwards");
    option("-S", "Stop Playlist gracefully");
    option("-L", "Stop Playlist gracefully after current loop");
    option("-d", "Stop Playlist immediately");
    option("-q", "Shutdown nrpd daemon");
    option("-r", "Restart nrpd daemon");
    option("-R", "Reload schedule config file");
    option("-e EFFECTNAME[,CH[,LOOP]]", "Start Effect EFFECTNAME with optional");
    more("start channel set to CH and optional");
    more("looping if LOOP is set to 1");
    option("-E EFFECTNAME", "Stop Effect EFFECTNAME");
    option("-t Slot#", "Trigger NRP Command Preset in Slot#");
    option("-G GPIO MODE", "Configure the given GPIO to MODE. MODEs include:");
    choice("Input", "Set to Input. For PiFace inputs this only enables the pull-up");
    choice("Output", "Set to Output. (This is not needed for PiFace outputs)");
    choice("SoftPWM", "Set to Software PWM.");
    option("-g GPIO MODE VALUE", "Set the given GPIO to VALUE applicable to the given MODEs defined above");
    more("VALUE is ignored for Input mode");
    option("-C NRPCOMMAND ARG1 ARG2 ...", "Trigger the NRP Command");
    printf("\n");
}

// The words the playlist actions stand for; empty for an unknown action.
std::string PlaylistAction(const std::string& action) {
    static const std::pair<const char*, const char*> actions[] = {
        { "next", "NextPlaylistItem" },        { "prev", "PrevPlaylistItem" },
        { "pause", "ToggleSequencePause" },    { "step", "SingleStepSequence" },
        { "stepback", "SingleStepSequenceBack" }, { "stop", "StopNow" },
        { "graceful", "StopGracefully" },
    };
    for (const auto& [name, words] : actions) {
        if (action == name)
            return words;
    }
    return "";
}

// "NAME[,CH[,LOOP]]" with the start channel and loop flag it leaves out
// filled in: the daemon refuses an effect without both.
std::string EffectWords(const std::string& effect) {
    size_t commas = std::count(effect.begin(), effect.end(), ',');
    if (commas == 0)
        return effect + "," + DEFAULT_START_CHANNEL + "," + DEFAULT_LOOP;
    if (commas == 1)
        return effect + "," + DEFAULT_LOOP;
    if (commas == 2 && effect.back() == ',')
        return effect + DEFAULT_LOOP;
    return effect;
}

std::string ArgOr(const std::vector<std::string>& args, size_t index) {
    return index < args.size() ? args[index] : "";
}

// Handles the one option of the command line, in the order the options are
// tried; false when none applies.
bool HandleOption(const std::vector<std::string>& args) {
    const std::string& first = args[0];
    // Single-dash options match on their first two characters ("-vx" is -v).
    auto is = [&](const char* option) { return first.compare(0, 2, option) == 0; };
    bool hasMore = args.size() > 1;
    const std::string arg = ArgOr(args, 1);

    if (is("-s")) {
        SendCommand("s");
    } else if (is("-v")) {
        SendCommand("v," + arg + ",");
    } else if (is("-V")) {
        printVersionInfo();
    } else if (is("-p") && hasMore) {
        SendCommand("p," + arg + "," + ArgOr(args, 2) + ",");
    } else if (is("-P") && hasMore) {
        SendCommand("P," + arg + "," + ArgOr(args, 2) + ",");
    } else if (is("-S")) {
        SendCommand("StopGracefully");
    } else if (is("-L")) {
        SendCommand("StopGracefullyAfterLoop");
    } else if (is("-d")) {
        SendCommand("StopNow");
    } else if (is("-q")) {
        SendCommand("q");
    } else if (is("-r")) {
        SendCommand("restart");
    } else if (is("-R")) {
        SendCommand("R");
    } else if (is("-c") && hasMore) {
        SendCommand(PlaylistAction(arg));
    } else if (is("-e") && hasMore) {
        SendCommand("e," + EffectWords(arg) + ",");
    } else if (is("-E") && hasMore) {
        SendCommand(arg == "ALL" ? "StopAllEffects," : "StopEffectByName," + arg + ",");
    } else if (is("-t") && hasMore) {
        SendCommand("t," + arg + ",");
    } else if (is("-h")) {
        return false;
    } else if (first == "--log-level" && hasMore) {
        SendCommand("LogLevel," + arg + ",");
    } else if (first == "--log-mask" && hasMore) {
        std::string mask = arg.substr(0, MAX_LOG_MASK);
        std::replace(mask.begin(), mask.end(), ',', ';');
        SendCommand("LogMask," + mask + ",");
    } else if (is("-G")) {
        if (args.size() == 2)
            SendCommand("SetupExtGPIO," + arg + ",");
        else if (args.size() == 3)
            SendCommand("SetupExtGPIO," + arg + "," + args[2] + ",");
        else
            return false;
    } else if (is("-g")) {
        if (args.size() == 2)
            SendCommand("ExtGPIO," + arg);
        else if (args.size() == 4)
            SendCommand("ExtGPIO," + arg + "," + args[2] + "," + args[3]);
        else
            return false;
    } else if (is("-C") && hasMore) {
        PostCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    SetupDomainSocket();
    if (argc > 1 && !HandleOption(std::vector<std::string>(argv + 1, argv + argc)))
        Usage(argv[0]);
    return 0;
}
