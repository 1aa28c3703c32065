#pragma once
// The daemon's HTTP API server on TCP port 32322 and the resources it serves.

#include <memory>
#include <string>

#include "httpserver/webserver.h"

namespace httpserver {
class http_request;
}
class PlayerResource;

// One per daemon run, a local object of the main loop.
class APIServer {
public:
    APIServer();
    // Stops the server, then unregisters and releases its resources.
    ~APIServer();

    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Registers the resources and starts serving without blocking the
    // caller; false when the server did not start.
    bool Init();

private:
    httpserver::create_webserver serverSettings;
    std::unique_ptr<httpserver::webserver> webServer;
    // The daemon's own resource at /nrpd; every other resource is a
    // process-wide object owned elsewhere.
    std::unique_ptr<PlayerResource> playerResource;
};

// For resources that log what they are asked (debug) and what they answer (excess).
void LogRequest(const httpserver::http_request& request);
void LogResponse(const httpserver::http_request& request, int responseCode, const std::string& body);
