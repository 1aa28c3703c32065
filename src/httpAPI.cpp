// The HTTP API server's life: its settings, the daemon's resources and their
// paths, plug-in routes, and their teardown.

#include "httpAPI.h"

#include <utility>

#include "Player.h"
#include "PlayerResource.h"
#include "Plugins.h"
#include "channeltester/ChannelTester.h"
#include "commands/Commands.h"
#include "gpio/GPIOManager.h"
#include "httpserver/http_resource.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

constexpr uint16_t API_PORT = 32322;
constexpr unsigned int WORKER_THREADS = 5;
constexpr unsigned int CONNECTION_TIMEOUT_SECONDS = 180;

// Unregistered at teardown, in this order; "/nrpd/testing" and "/player"
// simply go with the server.
const char* const UNREGISTERED_PATHS[] = { "/nrpd", "/models", "/overlays", "/command", "/commands", "/commandPresets",
                                           "/gpio" };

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
    for (const char* path : UNREGISTERED_PATHS) {
        webServer->unregister_resource(path);
    }
    playerResource.reset();
    webServer.reset();
}

bool APIServer::Init() {
    serverSettings.port(API_PORT).max_threads(WORKER_THREADS).connection_timeout(CONNECTION_TIMEOUT_SECONDS);
    webServer = std::make_unique<httpserver::webserver>(serverSettings);
    playerResource = std::make_unique<PlayerResource>();
    const std::pair<const char*, httpserver::http_resource*> routes[] = {
        { "/nrpd/testing", &ChannelTester::INSTANCE },
        { "/nrpd", playerResource.get() },
        { "/models", &PixelOverlayManager::INSTANCE },
        { "/overlays", &PixelOverlayManager::INSTANCE },
        { "/command", &CommandManager::INSTANCE },
        { "/commands", &CommandManager::INSTANCE },
        { "/commandPresets", &CommandManager::INSTANCE },
        { "/gpio", &GPIOManager::INSTANCE },
        { "/player", &Player::INSTANCE },
    };
    // Every path also serves the paths beneath it; the longest match wins, so
    // "/nrpd/testing" takes its sub-paths from "/nrpd".
    for (const auto& [path, resource] : routes) {
        webServer->register_resource(path, resource, true);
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
