// The registry's HTTP resource (/command, /commands, /commandPresets), and
// runs of a command on another player through that player's resource.

#include <arpa/inet.h>
#include <json/json.h>

#include <cctype>

#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "settings.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::not_found_response;
using httpserver::string_response;

namespace {

// A result is polled at most this many times more, 1 ms apart, so one
// command is never waited on much more than a second.
constexpr int MAX_RESULT_POLLS = 1000;

constexpr int REMOTE_API_PORT = 32322;

std::shared_ptr<http_response> JsonAnswer(const Json::Value& value) {
    return std::make_shared<string_response>(SaveJsonToString(value, "  "), 200, "application/json");
}

std::shared_ptr<http_response> ResultAnswer(Command::Result& result, bool ownContentType) {
    return std::make_shared<string_response>(result.get(), result.isError() ? 500 : 200,
                                             ownContentType ? result.contentType() : "text/plain");
}

// A result that completes later (Command::Result::isDone advances its work on
// every call), polled by the server without holding a worker thread.
class PendingResult : public httpserver::pending_response {
public:
    PendingResult(std::unique_ptr<Command::Result> result, bool ownContentType)
        : m_result(std::move(result)), m_ownContentType(ownContentType) {}

    std::shared_ptr<http_response> poll() override {
        if (m_result->isDone()) {
            return ResultAnswer(*m_result, m_ownContentType);
        }
        if (++m_polls < MAX_RESULT_POLLS) {
            return nullptr;
        }
        // Deleting the result settles whatever it still had in progress.
        m_result.reset();
        return std::make_shared<string_response>("Timeout running command", 500, "text/plain");
    }

private:
    std::unique_ptr<Command::Result> m_result;
    bool m_ownContentType;
    int m_polls = 0;
};

std::shared_ptr<http_response> AnswerWhenDone(std::unique_ptr<Command::Result> result, bool ownContentType) {
    if (result->isDone()) {
        return ResultAnswer(*result, ownContentType);
    }
    return std::make_shared<PendingResult>(std::move(result), ownContentType);
}

// The "commands" array of the preset file, read afresh so that edits show at
// once; null when the file, or the array in it, is missing.
const Json::Value* PresetEntries(Json::Value& file) {
    std::string path = getNRPMediaDir("/config/commandPresets.json");
    // isMember first: reading a missing member of a writable value adds it.
    if (!FileExists(path) || !LoadJsonFromFile(path, file) || !file.isObject() || !file.isMember("commands") ||
        !file["commands"].isArray()) {
        return nullptr;
    }
    return &file["commands"];
}

// The name of a preset entry, or empty for an entry without a text "name".
std::string PresetName(const Json::Value& entry) {
    return entry.isObject() && entry["name"].isString() ? entry["name"].asString() : std::string();
}

std::shared_ptr<http_response> PresetsAnswer(const http_request& request) {
    Json::Value file;
    const Json::Value* entries = PresetEntries(file);
    const std::vector<std::string>& pieces = request.get_path_pieces();
    if (pieces.size() > 2 || (pieces.size() == 2 && !entries)) {
        return not_found_response();
    }
    if (pieces.size() == 2) {
        // Several entries may share a name; the first one answers.
        for (const Json::Value& entry : *entries) {
            if (PresetName(entry) == pieces[1]) {
                return JsonAnswer(entry);
            }
        }
        return not_found_response();
    }
    if (request.get_arg("names") != "true") {
        return JsonAnswer(file);
    }
    Json::Value names;
    if (entries) {
        names = Json::Value(Json::arrayValue);
        for (const Json::Value& entry : *entries) {
            names.append(PresetName(entry));
        }
    }
    return JsonAnswer(names);
}

// A host name or an IP address as it goes into a URL (IPv6 in brackets);
// empty for anything else, so a host can never reach into the URL's user,
// path, query or fragment.
std::string UrlHost(const std::string& host) {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in6_addr address;
    if (inet_pton(AF_INET6, bare.c_str(), &address) == 1) {
        return "[" + bare + "]";
    }
    if (host.empty() || host.size() > 253) {
        return "";
    }
    for (char c : host) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
            return "";
        }
    }
    return host;
}

// Every byte but the unreserved ones of RFC 3986 as %XX, so a command name
// stays one path segment whatever it holds.
std::string PercentEncode(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

// An empty or blank body means no arguments (or no command object).
bool ParseBody(const std::string& body, Json::Value& parsed) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return true;
    }
    return LoadJsonFromString(body, parsed);
}

} // namespace

std::shared_ptr<http_response> CommandManager::render_GET(const http_request& request) {
    const std::vector<std::string>& pieces = request.get_path_pieces();
    const std::string family = request.get_path_piece(0);
    if (family == "commands" && pieces.size() == 1) {
        return std::make_shared<string_response>(descriptionsText(), 200, "application/json");
    }
    if (family == "commands" && pieces.size() == 2) {
        Command* command = findCommand(pieces[1]);
        return command ? JsonAnswer(command->getDescription()) : not_found_response();
    }
    if (family == "commandPresets") {
        return PresetsAnswer(request);
    }
    if (family == "command" && pieces.size() >= 2) {
        if (!findCommand(pieces[1])) {
            return not_found_response();
        }
        return AnswerWhenDone(run(pieces[1], std::vector<std::string>(pieces.begin() + 2, pieces.end())), false);
    }
    return not_found_response();
}

std::shared_ptr<http_response> CommandManager::render_POST(const http_request& request) {
    const std::vector<std::string>& pieces = request.get_path_pieces();
    if (request.get_path_piece(0) != "command") {
        return not_found_response();
    }
    if (pieces.size() >= 2 && !findCommand(pieces[1])) {
        return not_found_response();
    }
    Json::Value body;
    if (!ParseBody(request.get_content(), body)) {
        LogWarn(LOG_COMMAND, "Error parsing POST content for %s\n", request.get_path().c_str());
        return std::make_shared<string_response>("Error parsing POST content", 400, "text/plain");
    }
    if (pieces.size() == 1) {
        return AnswerWhenDone(run(body), true);
    }
    return AnswerWhenDone(run(pieces[1], body), true);
}

std::string CommandManager::descriptionsText() {
    std::lock_guard lock(descriptionsLock);
    if (describedCommands.empty()) {
        describedCommands = SaveJsonToString(getDescriptions(), "  ");
    }
    return describedCommands;
}

void CommandManager::forgetDescriptionsText() {
    std::lock_guard lock(descriptionsLock);
    describedCommands.clear();
}

std::unique_ptr<Command::Result> CommandManager::runRemoteCommand(const std::string& host, const std::string& command,
                                                                  const std::vector<std::string>& args) {
    std::string urlHost = UrlHost(host);
    if (urlHost.empty()) {
        LogWarn(LOG_COMMAND, "Not running \"%s\" on \"%s\": not a host name or IP address\n", command.c_str(),
                host.c_str());
        return std::make_unique<Command::ErrorResult>("Invalid remote host: " + host);
    }
    Json::Value body(Json::arrayValue);
    for (const std::string& arg : args) {
        body.append(arg);
    }
    std::string url = "http://" + urlHost + ":" + std::to_string(REMOTE_API_PORT) + "/command/" + PercentEncode(command);
    return run("URL", std::vector<std::string>{ url, "POST", SaveJsonToString(body, "") });
}
