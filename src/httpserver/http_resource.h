#pragma once
// What an HTTP resource of the daemon sees and answers: the request (method,
// decoded path and its pieces, query arguments, body), the response, and the
// resource base class whose render methods a resource overrides.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace httpserver {

// The path split at "/", empty pieces dropped: "/command//Volume Set/50/"
// gives "command", "Volume Set", "50".
std::vector<std::string> tokenize_url(const std::string& path);

class http_request {
public:
    // `path` is already percent-decoded; `querystring` is the raw "?..." part
    // as sent (empty when there was none).
    http_request(std::string method, std::string path, std::map<std::string, std::string> args = {},
                 std::string content = "", std::string querystring = "");

    const std::string& get_method() const { return m_method; }
    const std::string& get_path() const { return m_path; }
    const std::vector<std::string>& get_path_pieces() const { return m_pathPieces; }
    // Empty when the path has fewer pieces.
    std::string get_path_piece(size_t index) const;
    const std::string& get_querystring() const { return m_querystring; }
    // The decoded value of a query argument; empty when it is absent.
    std::string get_arg(const std::string& key) const;
    const std::map<std::string, std::string>& get_args() const { return m_args; }
    // The whole request body.
    const std::string& get_content() const { return m_content; }

private:
    std::string m_method;
    std::string m_path;
    std::vector<std::string> m_pathPieces;
    std::map<std::string, std::string> m_args;
    std::string m_content;
    std::string m_querystring;
};

class http_response {
public:
    http_response(std::string content, int responseCode, std::string contentType)
        : m_content(std::move(content)), m_responseCode(responseCode), m_contentType(std::move(contentType)) {}
    virtual ~http_response() = default;

    const std::string& get_content() const { return m_content; }
    int get_response_code() const { return m_responseCode; }
    const std::string& get_content_type() const { return m_contentType; }

private:
    std::string m_content;
    int m_responseCode;
    std::string m_contentType;
};

class string_response : public http_response {
public:
    explicit string_response(std::string content, int responseCode = 200, std::string contentType = "text/plain")
        : http_response(std::move(content), responseCode, std::move(contentType)) {}
};

// An answer a resource cannot give yet. The server asks `poll` for it about
// once a millisecond, on a thread of its own, until `poll` returns it; the
// worker thread that rendered the request is free in the meantime.
class pending_response : public http_response {
public:
    pending_response() : http_response("", 0, "") {}

    // Null while the answer is not ready.
    virtual std::shared_ptr<http_response> poll() = 0;
};

// 404 "Not Found" as plain text: the answer for a path nothing serves.
std::shared_ptr<http_response> not_found_response();

// Requests reach a resource on the server's worker threads, several at once;
// a resource guards its own state. An exception that leaves a render method
// is caught by the server and answered with 500.
class http_resource {
public:
    virtual ~http_resource() = default;

    // The answer to every method the resource does not override: empty, 200.
    virtual std::shared_ptr<http_response> render(const http_request& request);
    virtual std::shared_ptr<http_response> render_GET(const http_request& request) { return render(request); }
    virtual std::shared_ptr<http_response> render_POST(const http_request& request) { return render(request); }
    virtual std::shared_ptr<http_response> render_PUT(const http_request& request) { return render(request); }
    virtual std::shared_ptr<http_response> render_DELETE(const http_request& request) { return render(request); }
};

} // namespace httpserver
