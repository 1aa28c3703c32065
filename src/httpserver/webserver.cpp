// The HTTP server on libmicrohttpd. The library's thread reads each request
// whole and parks its connection; a worker thread renders it and hands the
// answer back; answers a resource leaves pending are polled on one more thread.

#include "httpserver/webserver.h"

#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "httpserver/http_resource.h"
#include "log.h"

namespace httpserver {

namespace {

// One request from its first line to its end; the library hands it back to
// every callback of that request.
struct PendingRequest {
    explicit PendingRequest(const char* sentUri) : uri(sentUri ? sentUri : "") {}

    // As sent, with its query string.
    std::string uri;
    std::string body;
    bool headersSeen = false;
    bool tooLarge = false;
    // Parked and queued for a worker.
    bool handedOff = false;
};

std::string QueryString(const std::string& uri) {
    size_t question = uri.find('?');
    return question == std::string::npos ? std::string() : uri.substr(question);
}

MHD_Result AddArgument(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
    // The first of repeated keys counts; "?flag" has no value.
    static_cast<std::map<std::string, std::string>*>(cls)->emplace(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result Send(MHD_Connection* connection, const http_response& answer) {
    int code = answer.get_response_code();
    if (code < 100 || code > 999) {
        LogErr(LOG_HTTP, "Invalid HTTP status %d in an answer; sending 500\n", code);
        code = MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    const std::string& content = answer.get_content();
    MHD_Response* response = MHD_create_response_from_buffer(content.size(), const_cast<char*>(content.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response) {
        return MHD_NO;
    }
    if (!answer.get_content_type().empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.get_content_type().c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, code, response);
    MHD_destroy_response(response);
    return queued;
}

// For a parked connection, from any thread.
void Deliver(MHD_Connection* connection, const http_response& answer) {
    Send(connection, answer);
    MHD_resume_connection(connection);
}

MHD_Result SendTooLarge(MHD_Connection* connection, const std::string& uri, size_t limit) {
    LogWarn(LOG_HTTP, "Refusing the request body for %s: more than %zu bytes\n", uri.c_str(), limit);
    return Send(connection, string_response("Request Entity Too Large", MHD_HTTP_CONTENT_TOO_LARGE));
}

} // namespace

struct webserver::Dispatch {
    explicit Dispatch(webserver& owner) : server(owner) {}

    void start(unsigned int workerCount) {
        for (unsigned int i = 0; i < workerCount; i++) {
            workers.emplace_back(&Dispatch::work, this);
        }
        poller = std::thread(&Dispatch::pollPending, this);
    }

    // On the library's thread, for a complete request: parks the connection
    // and queues the request. False once the server is stopping.
    bool add(MHD_Connection* connection, http_request&& request) {
        std::lock_guard guard(lock);
        if (stopping) {
            return false;
        }
        MHD_suspend_connection(connection);
        jobs.push_back(Job{ connection, std::move(request) });
        unsent++;
        jobsChanged.notify_one();
        return true;
    }

    // On the library's thread, when a request that add() took has ended:
    // its answer is out, or its connection gone.
    void ended() {
        std::lock_guard guard(lock);
        unsent--;
        unsentChanged.notify_all();
    }

    // Leaves no connection parked: the queue is rendered, what is pending
    // answered 503. Returns once the library has sent those answers, or after
    // a bound, so that a client that reads nothing cannot hold up a stop.
    void finish() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        jobsChanged.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        workers.clear();
        {
            std::lock_guard guard(lock);
            workersDone = true;
        }
        waitingChanged.notify_all();
        if (poller.joinable()) {
            poller.join();
        }
        // Only the library's own thread writes an answer; stopping the
        // library before it has would close connections with their answers
        // unsent.
        std::unique_lock guard(lock);
        unsentChanged.wait_for(guard, std::chrono::seconds(2), [&] { return unsent == 0; });
    }

private:
    struct Job {
        MHD_Connection* connection;
        http_request request;
    };
    struct Waiting {
        MHD_Connection* connection;
        std::shared_ptr<pending_response> answer;
    };

    void work() {
        std::unique_lock guard(lock);
        while (true) {
            jobsChanged.wait(guard, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) {
                return;
            }
            Job job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            render(job);
            guard.lock();
        }
    }

    void render(Job& job) {
        try {
            std::shared_ptr<http_response> answer = server.answer(job.request);
            if (auto pending = std::dynamic_pointer_cast<pending_response>(answer)) {
                std::lock_guard guard(lock);
                waiting.push_back(Waiting{ job.connection, std::move(pending) });
                waitingChanged.notify_one();
            } else {
                Deliver(job.connection, *answer);
            }
        } catch (...) {
            // Without an answer the connection is closed once resumed.
            LogErr(LOG_HTTP, "No answer could be made for %s\n", job.request.get_path().c_str());
            MHD_resume_connection(job.connection);
        }
    }

    void pollPending() {
        std::unique_lock guard(lock);
        while (true) {
            waitingChanged.wait(guard, [&] { return !waiting.empty() || workersDone; });
            if (workersDone) {
                for (Waiting& entry : waiting) {
                    Deliver(entry.connection, string_response("Service Unavailable", MHD_HTTP_SERVICE_UNAVAILABLE));
                }
                waiting.clear();
                return;
            }
            std::vector<Waiting> polling;
            polling.swap(waiting);
            guard.unlock();
            std::vector<Waiting> notReady;
            for (Waiting& entry : polling) {
                if (std::shared_ptr<http_response> ready = poll(*entry.answer)) {
                    Deliver(entry.connection, *ready);
                } else {
                    notReady.push_back(std::move(entry));
                }
            }
            polling.clear();
            if (!notReady.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            guard.lock();
            waiting.insert(waiting.end(), std::make_move_iterator(notReady.begin()),
                           std::make_move_iterator(notReady.end()));
        }
    }

    static std::shared_ptr<http_response> poll(pending_response& answer) {
        try {
            return answer.poll();
        } catch (const std::exception& e) {
            LogErr(LOG_HTTP, "Exception polling a pending answer: %s\n", e.what());
        } catch (...) {
            LogErr(LOG_HTTP, "Unknown exception polling a pending answer\n");
        }
        return std::make_shared<string_response>("Internal Server Error", MHD_HTTP_INTERNAL_SERVER_ERROR);
    }

    webserver& server;
    std::mutex lock;
    std::condition_variable jobsChanged;
    std::condition_variable waitingChanged;
    std::condition_variable unsentChanged;
    std::deque<Job> jobs;
    // Requests taken by add() whose end the library has not reported yet.
    size_t unsent = 0;
    std::vector<Waiting> waiting;
    bool stopping = false;
    bool workersDone = false;
    std::vector<std::thread> workers;
    std::thread poller;
};

struct webserver::Glue {
    // Runs before the headers are read; its result is the request's state.
    static void* onUri(void* cls, const char* uri, MHD_Connection* connection) { return new PendingRequest(uri); }

    static void onCompleted(void* cls, MHD_Connection* connection, void** requestState,
                            MHD_RequestTerminationCode code) {
        auto* pending = static_cast<PendingRequest*>(*requestState);
        if (pending && pending->handedOff) {
            static_cast<webserver*>(cls)->m_dispatch->ended();
        }
        delete pending;
        *requestState = nullptr;
    }

    static void onError(void* cls, const char* format, va_list arguments) {
        char message[512];
        vsnprintf(message, sizeof(message), format, arguments);
        std::string text(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        LogWarn(LOG_HTTP, "HTTP server: %s\n", text.c_str());
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, size_t* uploadDataSize,
                                void** requestState) {
        auto* pending = static_cast<PendingRequest*>(*requestState);
        if (!pending) {
            return MHD_NO;
        }
        // Nothing may throw into the library; a failure here drops the connection.
        try {
            return gather(static_cast<webserver*>(cls), connection, url, method, uploadData, uploadDataSize,
                          *pending);
        } catch (const std::exception& e) {
            LogErr(LOG_HTTP, "Exception handling %s: %s\n", pending->uri.c_str(), e.what());
        } catch (...) {
            LogErr(LOG_HTTP, "Unknown exception handling %s\n", pending->uri.c_str());
        }
        return MHD_NO;
    }

    // Called once when the headers are in, once per piece of body, and once
    // more when the request is complete.
    static MHD_Result gather(webserver* server, MHD_Connection* connection, const char* url, const char* method,
                             const char* uploadData, size_t* uploadDataSize, PendingRequest& pending) {
        const size_t limit = server->m_settings.get_content_size_limit();
        if (!pending.headersSeen) {
            pending.headersSeen = true;
            // A body declared too large is refused before any of it is read.
            const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length && strtoull(length, nullptr, 10) > limit) {
                pending.tooLarge = true;
                return SendTooLarge(connection, pending.uri, limit);
            }
            return MHD_YES;
        }
        if (*uploadDataSize > 0) {
            // A chunked body has no declared length: past the limit the rest
            // is read and dropped, and the request answered at its end.
            if (!pending.tooLarge && *uploadDataSize <= limit - pending.body.size()) {
                pending.body.append(uploadData, *uploadDataSize);
            } else if (!pending.tooLarge) {
                pending.tooLarge = true;
                std::string().swap(pending.body);
            }
            *uploadDataSize = 0;
            return MHD_YES;
        }
        if (pending.tooLarge) {
            return SendTooLarge(connection, pending.uri, limit);
        }
        if (pending.handedOff) {
            // Resumed without an answer: a worker could not make one.
            return MHD_NO;
        }
        std::map<std::string, std::string> args;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, AddArgument, &args);
        http_request request(method ? method : "", url ? url : "", std::move(args), std::move(pending.body),
                             QueryString(pending.uri));
        pending.handedOff = server->m_dispatch->add(connection, std::move(request));
        if (!pending.handedOff) {
            return Send(connection, string_response("Service Unavailable", MHD_HTTP_SERVICE_UNAVAILABLE));
        }
        return MHD_YES;
    }
};

webserver::webserver(const create_webserver& settings) : m_settings(settings) {}

webserver::~webserver() {
    stop();
}

bool webserver::start() {
    if (m_daemon) {
        return false;
    }
    m_dispatch = std::make_unique<Dispatch>(*this);
    m_dispatch->start(std::max(1u, m_settings.get_max_threads()));
    // One thread of the library's own reads and writes every connection.
    const unsigned int flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    m_daemon = MHD_start_daemon(flags, m_settings.get_port(), nullptr, nullptr, &Glue::onRequest, this,
                                MHD_OPTION_EXTERNAL_LOGGER, &Glue::onError, this,
                                MHD_OPTION_CONNECTION_TIMEOUT, m_settings.get_connection_timeout(),
                                MHD_OPTION_URI_LOG_CALLBACK, &Glue::onUri, this,
                                MHD_OPTION_NOTIFY_COMPLETED, &Glue::onCompleted, this, MHD_OPTION_END);
    if (!m_daemon) {
        m_dispatch->finish();
        m_dispatch.reset();
        LogErr(LOG_HTTP, "Unable to start the HTTP server on port %d\n", m_settings.get_port());
        return false;
    }
    return true;
}

void webserver::quiesce() {
    if (m_daemon && m_quiescedSocket < 0) {
        MHD_socket socket = MHD_quiesce_daemon(m_daemon);
        if (socket != MHD_INVALID_SOCKET) {
            m_quiescedSocket = socket;
        }
    }
}

void webserver::stop() {
    if (m_dispatch) {
        // The library must not be stopped while a connection is parked.
        m_dispatch->finish();
    }
    if (m_daemon) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
    m_dispatch.reset();
    // The library may use the quiesced socket until it has stopped.
    if (m_quiescedSocket >= 0) {
        close(m_quiescedSocket);
        m_quiescedSocket = -1;
    }
}

static std::string RouteKey(const std::string& path) {
    std::string key;
    for (const std::string& piece : tokenize_url(path)) {
        key += (key.empty() ? "" : "/") + piece;
    }
    return key;
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family) {
    std::unique_lock lock(m_routesLock);
    return m_routes.emplace(RouteKey(path), Route{ resource, family }).second;
}

void webserver::unregister_resource(const std::string& path) {
    std::unique_lock lock(m_routesLock);
    m_routes.erase(RouteKey(path));
}

http_resource* webserver::findResource(const std::vector<std::string>& pieces) const {
    // ends[k] is where the key of the first k pieces ends in the full key.
    std::string key;
    std::vector<size_t> ends{ 0 };
    for (const std::string& piece : pieces) {
        key += (key.empty() ? "" : "/") + piece;
        ends.push_back(key.size());
    }
    for (size_t count = pieces.size() + 1; count-- > 0;) {
        auto found = m_routes.find(key.substr(0, ends[count]));
        if (found != m_routes.end() && (found->second.family || count == pieces.size())) {
            return found->second.resource;
        }
    }
    return nullptr;
}

std::shared_ptr<http_response> webserver::answer(const http_request& request) {
    const std::string& method = request.get_method();
    std::shared_lock lock(m_routesLock);
    http_resource* resource = findResource(request.get_path_pieces());
    if (!resource) {
        return not_found_response();
    }
    try {
        std::shared_ptr<http_response> response;
        if (method == MHD_HTTP_METHOD_GET) {
            response = resource->render_GET(request);
        } else if (method == MHD_HTTP_METHOD_POST) {
            response = resource->render_POST(request);
        } else if (method == MHD_HTTP_METHOD_PUT) {
            response = resource->render_PUT(request);
        } else if (method == MHD_HTTP_METHOD_DELETE) {
            response = resource->render_DELETE(request);
        } else {
            response = resource->render(request);
        }
        if (response) {
            return response;
        }
        LogErr(LOG_HTTP, "No answer for %s %s\n", method.c_str(), request.get_path().c_str());
    } catch (const std::exception& e) {
        LogErr(LOG_HTTP, "Exception answering %s %s: %s\n", method.c_str(), request.get_path().c_str(), e.what());
    } catch (...) {
        LogErr(LOG_HTTP, "Unknown exception answering %s %s\n", method.c_str(), request.get_path().c_str());
    }
    return std::make_shared<string_response>("Internal Server Error", MHD_HTTP_INTERNAL_SERVER_ERROR);
}

} // namespace httpserver
