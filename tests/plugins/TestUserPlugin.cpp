// User plug-in libraries for the tests, built once per TEST_PLUGIN_KIND:
// "Recorder" implements every capability and appends each call it gets to
// tmp/Recorder.calls in the media directory; "Inert" offers every capability
// and keeps every base body.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <json/json.h>

#include "Plugin.h"
#include "httpserver/http_resource.h"
#include "httpserver/webserver.h"
#include "mediadetails.h"
#include "settings.h"

#define RECORDER 1
#define INERT 2

#if TEST_PLUGIN_KIND == RECORDER

// One write per line, appended, so that several instances, threads and the
// library's own unloading can share the file.
static void record(const std::string& line) {
    mkdir(getNRPMediaDir("/tmp").c_str(), 0755);
    int fd = open(getNRPMediaDir("/tmp/Recorder.calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

// Shows that the plug-in's destructor ran before its code went away.
__attribute__((destructor)) static void unloading() {
    record("unloaded");
}

class RecorderResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override {
        record("route");
        return std::make_shared<httpserver::string_response>("Recorder answers\n");
    }
};

// Settings: "sequenceChannel"/"sequenceValue" and "channelChannel"/
// "channelValue" (1-based channels) are set by the two frame hooks;
// "controlPort" is a loopback UDP port whose datagrams the main loop hands
// to the plug-in.
class Recorder : public NRPPlugins::Plugin,
                 public NRPPlugins::PlaylistEventPlugin,
                 public NRPPlugins::ChannelOutputPlugin,
                 public NRPPlugins::ChannelDataPlugin,
                 public NRPPlugins::APIProviderPlugin {
public:
    Recorder() : NRPPlugins::Plugin("Recorder") { record("created"); }
    ~Recorder() override {
        if (controlSocket >= 0)
            close(controlSocket);
        record("deleted");
    }

    void multiSyncData(const uint8_t* data, int length) override {
        record("multiSyncData " + std::string(reinterpret_cast<const char*>(data), length));
    }
    void mediaCallback(const Json::Value& playlist, const MediaDetails& details) override {
        record("mediaCallback " + playlist["name"].asString() + " " + details.title);
    }
    void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                          int item) override {
        record("playlistCallback " + action + " " + section + " " + std::to_string(item));
    }
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        record("createChannelOutput");
        return nullptr;
    }
    void modifySequenceData(int32_t ms, uint8_t* seqData) override {
        setChannel("sequence", seqData, sequenceSeen);
    }
    void modifyChannelData(int32_t ms, uint8_t* seqData) override { setChannel("channel", seqData, channelSeen); }
    void registerApis(httpserver::webserver* server) override {
        record("registerApis");
        server->register_resource("/Recorder", &resource);
    }
    void unregisterApis(httpserver::webserver* server) override {
        record("unregisterApis");
        server->unregister_resource("/Recorder");
    }
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks) override {
        record("addControlCallbacks");
        int port = setting("controlPort");
        if (port <= 0)
            return;
        controlSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(controlSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            record("control socket not bound");
            return;
        }
        callbacks[controlSocket] = [](int fd) {
            char text[64];
            ssize_t length = recv(fd, text, sizeof(text), 0);
            // The main thread's id is the process id.
            bool mainThread = gettid() == getpid();
            record("control " + std::string(text, length > 0 ? length : 0) + (mainThread ? " main" : " other"));
            return false;
        };
    }

private:
    int setting(const std::string& key) const {
        auto found = settings.find(key);
        return found == settings.end() ? 0 : atoi(found->second.c_str());
    }
    // Frames come many times a second: the first call is recorded, each sets its channel.
    void setChannel(const std::string& hook, uint8_t* seqData, bool& seen) {
        if (!seen) {
            seen = true;
            record(hook == "sequence" ? "modifySequenceData" : "modifyChannelData");
        }
        int channel = setting(hook + "Channel");
        if (channel > 0)
            seqData[channel - 1] = static_cast<uint8_t>(setting(hook + "Value"));
    }

    RecorderResource resource;
    int controlSocket = -1;
    bool sequenceSeen = false;
    bool channelSeen = false;
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new Recorder();
}

#elif TEST_PLUGIN_KIND == INERT

class Inert : public NRPPlugins::Plugin,
              public NRPPlugins::PlaylistEventPlugin,
              public NRPPlugins::ChannelOutputPlugin,
              public NRPPlugins::ChannelDataPlugin,
              public NRPPlugins::APIProviderPlugin {
public:
    Inert() : NRPPlugins::Plugin("Inert") {}
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new Inert();
}

#endif
