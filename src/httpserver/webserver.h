#pragma once
// The HTTP server: reads requests on TCP port, renders each one on a pool of
// worker threads with the resource registered for its path, and sends the
// answers back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace httpserver {

class http_request;
class http_resource;
class http_response;

// The settings a server starts with.
class create_webserver {
public:
    explicit create_webserver(uint16_t port = 80) : m_port(port) {}

    create_webserver& port(uint16_t value) {
        m_port = value;
        return *this;
    }
    // The worker threads that render requests, at least 1.
    create_webserver& max_threads(unsigned int value) {
        m_maxThreads = value;
        return *this;
    }
    // Seconds a connection may stay idle before it is closed.
    create_webserver& connection_timeout(unsigned int value) {
        m_connectionTimeout = value;
        return *this;
    }
    // Bytes of request body accepted; a larger body is answered with 413.
    create_webserver& content_size_limit(size_t value) {
        m_contentSizeLimit = value;
        return *this;
    }

    uint16_t get_port() const { return m_port; }
    unsigned int get_max_threads() const { return m_maxThreads; }
    unsigned int get_connection_timeout() const { return m_connectionTimeout; }
    size_t get_content_size_limit() const { return m_contentSizeLimit; }

private:
    uint16_t m_port;
    unsigned int m_maxThreads = 1;
    unsigned int m_connectionTimeout = 180;
    // Room for the data of a model of millions of channels sent as JSON
    // text, while a few bodies at once still fit a small board's memory.
    size_t m_contentSizeLimit = 16 * 1024 * 1024;
};

// Reading and writing connections never waits for a resource: a request is
// rendered on a worker thread once it has arrived whole, and a resource that
// answers a pending_response frees its worker until the answer is ready.
class webserver {
public:
    explicit webserver(const create_webserver& settings);
    // Stops the server when it still runs.
    ~webserver();

    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    // Binds the port and starts the threads; returns at once. False when the
    // server runs already or the port cannot be bound.
    bool start();
    // Stops accepting connections; requests on open connections are still
    // answered.
    void quiesce();
    // Renders the requests already handed to the workers, answers those still
    // pending with 503, joins every thread and closes every connection and
    // the port. No resource is called once it returns.
    void stop();
    bool is_running() const { return m_daemon != nullptr; }

    // `family`: the resource also serves every path beneath `path`. A request
    // goes to the resource with the longest matching path. False when the
    // path has a resource already. The server never deletes a resource.
    bool register_resource(const std::string& path, http_resource* resource, bool family = false);
    // Returns once no request is inside the path's resource any more.
    void unregister_resource(const std::string& path);

    // The answer of the resource for the request's path: 404 "Not Found" when
    // there is none, 500 when the resource throws or answers nothing.
    std::shared_ptr<http_response> answer(const http_request& request);

private:
    struct Route {
        http_resource* resource;
        bool family;
    };
    // The library's callbacks.
    struct Glue;
    friend struct Glue;
    // The worker threads with their queue, and the answers still pending.
    struct Dispatch;

    // Called with m_routesLock held.
    http_resource* findResource(const std::vector<std::string>& pieces) const;

    const create_webserver m_settings;
    MHD_Daemon* m_daemon = nullptr;
    std::unique_ptr<Dispatch> m_dispatch;
    // The listening socket after quiesce(); closed once the library is done with it.
    int m_quiescedSocket = -1;
    // Renders hold it shared, so a resource is never unregistered under a request.
    std::shared_mutex m_routesLock;
    // Keyed by the path's pieces joined with "/".
    std::map<std::string, Route> m_routes;
};

} // namespace httpserver
