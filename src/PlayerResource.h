#pragma once
// The daemon's own HTTP resource at /nrpd: the status document and smaller
// reports (GET), and the older path-based controls (POST, PUT, DELETE).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "httpserver/http_resource.h"

namespace Json {
class Value;
}

// Every answer but the status document carries "Status", "respCode" and
// "Message"; the HTTP status is "respCode".
class PlayerResource : public httpserver::http_resource {
public:
    // The uptime counts from `started` (wall-clock seconds).
    explicit PlayerResource(time_t started = time(nullptr));

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& request) override;

    static void SetOKResult(Json::Value& result, const std::string& message);
    static void SetErrorResult(Json::Value& result, int code, const std::string& message);

    // The status document's uptime members for `uptime` seconds.
    static void AddUptime(Json::Value& result, int64_t uptime);

private:
    // Seconds since startTime; restarts the count when the wall clock jumped
    // forward past the system's own uptime.
    int64_t Uptime();
    void GetStatus(Json::Value& result);
    void GetVolume(const httpserver::http_request& request, Json::Value& result);

    std::atomic<time_t> startTime;
};
