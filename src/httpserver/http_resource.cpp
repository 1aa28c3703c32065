// Requests as resources see them, and the resource base's default answer.

#include "httpserver/http_resource.h"

namespace httpserver {

// Splits URL paths into pieces, holds the parts of a request and supplies the stock answers. A
// request splits its path once, when built, and lookups of a missing piece or argument give an
// empty string.
std::vector<std::string> tokenize_url(const std::string& path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            pieces.push_back(path.substr(start, end - start));
        }
        // Stepping past the slash also ends the loop: for "/gpio", the last piece ends at 5, start
        // becomes 6 and exceeds the size.
        start = end + 1;
    }
    return pieces;
}

// Members initialise in declaration order, so m_path must stay declared before m_pathPieces, which
// is split from it.
http_request::http_request(std::string method, std::string path, std::map<std::string, std::string> args,
                           std::string content, std::string querystring)
    : m_method(std::move(method)), m_path(std::move(path)), m_pathPieces(tokenize_url(m_path)),
      m_args(std::move(args)), m_content(std::move(content)), m_querystring(std::move(querystring)) {}

std::string http_request::get_path_piece(size_t index) const {
    return index < m_pathPieces.size() ? m_pathPieces[index] : std::string();
}

std::string http_request::get_arg(const std::string& key) const {
    auto found = m_args.find(key);
    return found == m_args.end() ? std::string() : found->second;
}

std::shared_ptr<http_response> not_found_response() {
    return std::make_shared<string_response>("Not Found", 404, "text/plain");
}

std::shared_ptr<http_response> http_resource::render(const http_request& request) {
    return std::make_shared<string_response>("", 200);
}

} // namespace httpserver
