#pragma once
// A one-connection-at-a-time HTTP server (on 127.0.0.1 unless told otherwise) for tests of HTTP
// clients: it keeps every request it read (head and body) and answers what
// the test tells it to, or nothing at all. Run it inside a test network
// namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fixture whose HTTP requests reach the test's own servers: a proxy named
// in the environment would take them elsewhere.
template <class Base>
class DirectHttpTest : public Base {
protected:
    static void SetUpTestSuite() {
        setenv("no_proxy", "*", 1);
        Base::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        Base::TearDownTestSuite();
        unsetenv("no_proxy");
    }
};

class TestHttpServer {
public:
    // Makes the whole answer to one request (head and body); an empty answer
    // stalls: the connection stays open, unanswered, until the client gives up.
    using Responder = std::function<std::string(const std::string& request)>;

    // A complete answer with a body and "Connection: close".
    static std::string response(const std::string& statusLine, const std::string& body) {
        return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    // Port 0 takes any free port; `host` is the IPv4 address to listen on.
    bool start(uint16_t wantedPort = 0, const std::string& host = "127.0.0.1") {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        hostText = host;
        address.sin_port = htons(wantedPort);
        socklen_t length = sizeof(address);
        if (listenFd < 0 || setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
            bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listenFd, 8) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
        return true;
    }
    ~TestHttpServer() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
                // Wakes a stalled connection's read.
                if (connectionFd >= 0)
                    shutdown(connectionFd, SHUT_RDWR);
            }
            // Wakes the blocked accept().
            shutdown(listenFd, SHUT_RDWR);
            thread.join();
        }
        if (listenFd >= 0)
            close(listenFd);
    }

    void setReply(const std::string& statusLine, const std::string& body) {
        std::string canned = response(statusLine, body);
        setResponder([canned](const std::string&) { return canned; });
    }
    void setResponder(Responder answer) {
        std::lock_guard<std::mutex> lock(mutex);
        responder = std::move(answer);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::string url(const std::string& path) { return "http://" + hostText + ":" + std::to_string(port) + path; }

    int port = 0;

private:
    void serve() {
        while (true) {
            int connection = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) {
                    close(connection);
                    return;
                }
                connectionFd = connection;
            }
            std::string request = readRequest(connection);
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(request);
                answer = responder ? responder(request) : "";
            }
            if (answer.empty()) {
                // Until the client hangs up.
                char ignored[256];
                while (read(connection, ignored, sizeof(ignored)) > 0) {
                }
            } else {
                ssize_t ignored = write(connection, answer.data(), answer.size());
                (void)ignored;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                connectionFd = -1;
            }
            close(connection);
        }
    }
    static std::string readRequest(int connection) {
        std::string request;
        char buffer[4096];
        size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            ssize_t got = read(connection, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            request.append(buffer, got);
            size_t headEnd = request.find("\r\n\r\n");
            if (wanted == std::string::npos && headEnd != std::string::npos) {
                size_t field = request.find("Content-Length: ");
                size_t bodyLength = field < headEnd ? std::stoul(request.substr(field + 16)) : 0;
                wanted = headEnd + 4 + bodyLength;
            }
        }
        return request;
    }

    std::string hostText;
    int listenFd = -1;
    int connectionFd = -1;
    bool stopping = false;
    std::thread thread;
    std::mutex mutex;
    Responder responder;
    std::vector<std::string> received;
};
