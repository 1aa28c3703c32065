// Requests per second and latency of the daemon's HTTP API (GET /commands and
// running a trivial command) next to a bare libmicrohttpd server answering a
// fixed text, with 1 and with 16 keep-alive clients, all on loopback inside a
// private network namespace. Needs root. Usage: http_api_bench [seconds]

#include <curl/curl.h>
#include <microhttpd.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/Commands.h"
#include "httpAPI.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t BARE_PORT = 18090;
constexpr const char* BARE_TEXT = "OK";

// Gives the same answer to whatever URL or method comes in, so a request to the bare server costs
// little beyond the library's own work. The body length of 2 leaves out the terminating zero, and
// MHD_RESPMEM_PERSISTENT lets the library use the text without copying it, which holds because a
// string literal lives as long as the program.
MHD_Result AnswerFixedText(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* version, const char* uploadData, size_t* uploadDataSize, void** state) {
    MHD_Response* response =
        MHD_create_response_from_buffer(2, const_cast<char*>(BARE_TEXT), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // Drops only this function's reference; a queued response keeps its own until it has been
    // sent. Without this call each request would leak one.
    MHD_destroy_response(response);
    return queued;
}

class NoopCommand : public Command {
public:
    explicit NoopCommand(const std::string& name) : Command(name, "Does nothing.") {
        Command::CommandArg first("name", "string", "Name");
        first.contentListUrl = "api/playlists/playable";
        Command::CommandArg second("value", "int", "Value", true);
        second.min = 0;
        second.max = 100;
        second.defaultValue = "50";
        Command::CommandArg third("flag", "bool", "Flag", true);
        third.defaultValue = "false";
        args = { first, second, third };
    }
    // Ignores its arguments and returns at once, so the time measured for running it is that of
    // the request's way through the server.
    std::unique_ptr<Result> run(const std::vector<std::string>& runArgs) override {
        return std::make_unique<Result>("OK");
    }
};

// Returning the full byte count tells libcurl the chunk was taken; any other number would abort
// the transfer. Without a callback libcurl would print the bodies to stdout, among the results.
size_t Discard(char* data, size_t size, size_t count, void* unused) {
    return size * count;
}

// Failed requests appear only in `failures`; the rate and both latencies cover successful ones
// alone.
struct Figures {
    double perSecond;
    double medianMs;
    double p99Ms;
    long failures;
};

// `clients` threads, each with one keep-alive connection, asking for `url`
// as fast as answers come for `seconds` after a short warm-up.
Figures Measure(const std::string& url, int clients, double seconds) {
    // One vector per client, so the threads record without a lock; they are merged only after
    // every thread has been joined.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> failures{ 0 };
    std::atomic<bool> measuring{ false }, done{ false };
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            // The handle is reused for all of this thread's requests, which is what keeps its
            // connection open between them.
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
            // Keeps libcurl from using signals, which are unsuitable with several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            while (!done) {
                Clock::time_point start = Clock::now();
                CURLcode code = curl_easy_perform(curl);
                // Stays 0 when no HTTP answer arrived.
                long status = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // A request counts by when it ends: one begun in the warm-up but finished inside
                // the window is recorded, one finishing after `done` is dropped.
                if (measuring && !done) {
                    if (code != CURLE_OK || status != 200) {
                        failures++;
                    } else {
                        latencies[c].push_back(ms);
                    }
                }
            }
            curl_easy_cleanup(curl);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    measuring = true;
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    done = true;
    // Taken before the joins, so waiting for the last requests does not lengthen the window and
    // lower the rate.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<double> all;
    for (const std::vector<double>& some : latencies) {
        all.insert(all.end(), some.begin(), some.end());
    }
    std::sort(all.begin(), all.end());
    Figures figures{ all.size() / elapsed, 0, 0, failures };
    if (!all.empty()) {
        figures.medianMs = all[all.size() / 2];
        // With 1,000 latencies the median is element 500 and the 99th percentile element 990 of
        // the sorted list, counted from 0.
        figures.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return figures;
}

bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET) (run as root)");
        return false;
    }
    return system("ip link set lo up") == 0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    // Before any thread starts, so every socket lives in the private namespace.
    if (!EnterPrivateNetwork()) {
        return 1;
    }
    NRPLogger::INSTANCE.Init();
    SetLogFile("");
    curl_global_init(CURL_GLOBAL_ALL);

    // As many commands as the daemon registers, each with a few arguments.
    for (int i = 0; i < 35; i++) {
        char name[32];
        snprintf(name, sizeof(name), "Command %02d", i);
        CommandManager::INSTANCE.addCommand(new NoopCommand(name));
    }
    CommandManager::INSTANCE.addCommand(new NoopCommand("Noop"));
    auto api = std::make_unique<APIServer>();
    if (!api->Init()) {
        fprintf(stderr, "cannot start the API server\n");
        return 1;
    }
    // The bare server answers on the library's one internal thread, as the
    // API server reads and writes (a pool of five was slower here).
    MHD_Daemon* bare = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, BARE_PORT, nullptr, nullptr,
                                        AnswerFixedText, nullptr, MHD_OPTION_END);
    if (!bare) {
        fprintf(stderr, "cannot start the bare server\n");
        return 1;
    }

    struct Target {
        const char* label;
        std::string url;
    } targets[] = {
        { "bare libmicrohttpd, fixed text", "http://127.0.0.1:" + std::to_string(BARE_PORT) + "/" },
        { "GET /commands", "http://127.0.0.1:32322/commands" },
        { "GET /command/Noop", "http://127.0.0.1:32322/command/Noop" },
        // Once more, to show how much the machine drifted meanwhile.
        { "bare libmicrohttpd, again", "http://127.0.0.1:" + std::to_string(BARE_PORT) + "/" },
    };
    printf("%-32s %8s %12s %12s %12s %9s\n", "target", "clients", "requests/s", "median ms", "p99 ms", "failures");
    for (int clients : { 1, 16 }) {
        double bareRate = 0;
        for (const Target& target : targets) {
            Figures figures = Measure(target.url, clients, seconds);
            // The bare server is the first target, so its rate becomes the base for this client
            // count. Its repeat at the end is measured against it too: 9,500 requests/s after
            // 10,000 prints 95%.
            if (bareRate == 0) {
                bareRate = figures.perSecond;
            }
            printf("%-32s %8d %12.0f %12.3f %12.3f %9ld   (%.0f%% of bare)\n", target.label, clients,
                   figures.perSecond, figures.medianMs, figures.p99Ms, figures.failures,
                   100.0 * figures.perSecond / bareRate);
            fflush(stdout);
        }
    }

    MHD_stop_daemon(bare);
    // The API server goes before the commands it runs are cleaned up.
    api.reset();
    CommandManager::INSTANCE.Cleanup();
    curl_global_cleanup();
    return 0;
}
