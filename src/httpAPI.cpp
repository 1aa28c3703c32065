// The HTTP API server's life: its settings, the daemon's resources and their
// paths, plug-in routes, and teardown in the reverse order.

#include "httpAPI.h"

#include "Plugins.h"
#include "commands/Commands.h"
#include "httpserver/http_resource.h"
#include "log.h"

namespace {

constexpr uint16_t API_PORT = 32322;
constexpr unsigned int WORKER_THREADS = 5;
constexpr unsigned int CONNECTION_TIMEOUT_SECONDS = 180;

// Each path also serves every path beneath it.
const char* const COMMAND_PATHS[] = { "/command", "/commands", "/commandPresets" };

} // namespace

APIServer::APIServer() : serverSettings(API_PORT) {
}

APIServer::~APIServer() {
    if (!webServer) {
        return;
    }
    // No handler runs once the server has stopped, so resources can go.
    webServer->quiesce();
    webServer->stop();
    PluginManager::INSTANCE.unregisterApis(webServer.get());
    for (const char* path : COMMAND_PATHS) {
        webServer->unregister_resource(path);
    }
    webServer.reset();
}

bool APIServer::Init() {
    serverSettings.port(API_PORT).max_threads(WORKER_THREADS).connection_timeout(CONNECTION_TIMEOUT_SECONDS);
    webServer = std::make_unique<httpserver::webserver>(serverSettings);
    for (const char* path : COMMAND_PATHS) {
        webServer->register_resource(path, &CommandManager::INSTANCE, true);
    }
    PluginManager::INSTANCE.registerApis(webServer.get());
    return webServer->start();
}

void LogRequest(const httpserver::http_request& request) {
    LogDebug(LOG_HTTP, "API Req: %s%s\n", request.get_path().c_str(), request.get_querystring().c_str());
}

void LogResponse(const httpserver::http_request& request, int responseCode, const std::string& body) {
    LogExcess(LOG_HTTP, "API Res: %s%s %d %s\n", request.get_path().c_str(), request.get_querystring().c_str(),
              responseCode, body.c_str());
}
