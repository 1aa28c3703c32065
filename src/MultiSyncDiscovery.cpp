// Discovery of systems that do not speak MultiSync: the front web page of
// every address of the configured subnets and of every network output's
// destination is fetched, and what the page identifies enters the systems table.

#include "MultiSync.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>

#include <curl/curl.h>
#include <json/json.h>

#include "NetworkController.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

namespace {

constexpr long CONNECT_TIMEOUT_MS = 1000;
constexpr long TRANSFER_TIMEOUT_MS = 5000;
constexpr int WAIT_MS = 100;
// Lets the first transfers start while later ones are still being prepared.
constexpr int PERFORM_EVERY = 10;

// The first IPv4 address of a name, dotted; the name itself when it does not resolve.
std::string ResolveDotted(const std::string& name) {
    std::string dotted = name;
    MultiSync::LookUpName(name, dotted);
    return dotted;
}

// Digits only, at most nine of them, so the value never overflows.
bool ReadCount(std::string text, uint64_t& value) {
    TrimWhiteSpace(text);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(text);
    return true;
}

// Splits at commas that are not inside brackets, so a range such as
// "10.0.0.[1-3,7]" stays one entry. A "[" that is never closed opens no
// brackets, so it does not swallow the entries after it.
std::vector<std::string> SplitEntries(const std::string& text) {
    std::vector<std::string> entries(1);
    int depth = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '[' && text.find(']', i) != std::string::npos) {
            depth++;
        } else if (c == ']' && depth > 0) {
            depth--;
        }
        if (c == ',' && depth == 0) {
            entries.emplace_back();
        } else {
            entries.back() += c;
        }
    }
    return entries;
}

// "prefix[a-b,c]suffix": prefix + n + suffix for every n of the list.
bool ExpandRange(const std::string& entry, std::vector<std::string>& addresses) {
    size_t open = entry.find('[');
    size_t close = entry.find(']', open);
    if (close == std::string::npos) {
        LogErr(LOG_SYNC, "Error: discovery range '%s' has no closing ']'\n", entry.c_str());
        return false;
    }
    std::string prefix = entry.substr(0, open);
    std::string suffix = entry.substr(close + 1);
    for (const std::string& part : split(entry.substr(open + 1, close - open - 1), ',')) {
        std::vector<std::string> ends = split(part, '-');
        uint64_t first = 0;
        uint64_t last = 0;
        bool valid = ends.size() == 1 ? ReadCount(ends[0], first) && ReadCount(ends[0], last)
                                      : ends.size() == 2 && ReadCount(ends[0], first) && ReadCount(ends[1], last);
        if (!valid) {
            LogErr(LOG_SYNC, "Error: discovery range '%s' has a part '%s' that is not a number or two numbers joined by '-'\n",
                   entry.c_str(), part.c_str());
            return false;
        }
        if (last >= first && last - first + 1 > MultiSync::MAX_DISCOVERY_ENTRY_ADDRESSES - addresses.size()) {
            LogErr(LOG_SYNC, "Error: discovery range '%s' names more than %zu addresses\n", entry.c_str(),
                   MultiSync::MAX_DISCOVERY_ENTRY_ADDRESSES);
            return false;
        }
        for (uint64_t n = first; n <= last; n++) {
            addresses.push_back(prefix + std::to_string(n) + suffix);
        }
    }
    return true;
}

// "base/bits": the block from base as written, without its first and last
// address when the block has more than two.
bool ExpandSubnet(const std::string& entry, std::vector<std::string>& addresses) {
    std::vector<std::string> parts = split(entry, '/');
    std::string baseText = parts.empty() ? "" : parts[0];
    TrimWhiteSpace(baseText);
    in_addr base{};
    if (inet_pton(AF_INET, baseText.c_str(), &base) != 1) {
        LogErr(LOG_SYNC, "Error: discovery subnet '%s' does not start with an IPv4 address\n", entry.c_str());
        return false;
    }
    if (parts.size() != 2) {
        addresses.push_back(baseText);
        return true;
    }
    uint64_t bits = 0;
    if (!ReadCount(parts[1], bits) || bits < 1 || bits > 32) {
        LogErr(LOG_SYNC, "Error: discovery subnet '%s' needs a prefix length from 1 to 32\n", entry.c_str());
        return false;
    }
    uint64_t count = uint64_t(1) << (32 - bits);
    uint64_t first = ntohl(base.s_addr);
    if (bits <= 30) {
        first++;
        count -= 2;
    }
    if (count > MultiSync::MAX_DISCOVERY_ENTRY_ADDRESSES) {
        LogErr(LOG_SYNC, "Error: discovery subnet '%s' names %llu addresses, more than %zu\n", entry.c_str(),
               (unsigned long long)count, MultiSync::MAX_DISCOVERY_ENTRY_ADDRESSES);
        return false;
    }
    // The base is used as written, so the block may run past the last address.
    for (uint64_t address = first; address < first + count && address <= UINT32_MAX; address++) {
        in_addr next{ htonl(uint32_t(address)) };
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &next, text, sizeof(text));
        addresses.push_back(text);
    }
    return true;
}

// One running probe. libcurl holds a pointer to it, so it never moves while
// transfers run.
struct Transfer {
    MultiSync* owner = nullptr;
    std::string address;
    CURL* handle = nullptr;
    bool answered = false;
};

// Every transfer still running and the parallel handle are released with
// it, also when a run is abandoned.
class TransferRun {
public:
    explicit TransferRun(size_t count) : transfers(count), multi(curl_multi_init()) {}
    ~TransferRun() {
        for (Transfer& transfer : transfers) {
            release(transfer);
        }
        if (multi) {
            curl_multi_cleanup(multi);
        }
    }
    TransferRun(const TransferRun&) = delete;
    TransferRun& operator=(const TransferRun&) = delete;

    void release(Transfer& transfer) {
        if (transfer.handle) {
            curl_multi_remove_handle(multi, transfer.handle);
            curl_easy_cleanup(transfer.handle);
            transfer.handle = nullptr;
        }
    }

    std::vector<Transfer> transfers;
    CURLM* multi;
};

} // namespace

size_t curl_write_data(void* data, size_t size, size_t count, void* transfer) {
    LogExcess(LOG_SYNC, "write_data(%p, %d, %d, %p)\n", data, (int)size, (int)count, transfer);
    Transfer* owner = static_cast<Transfer*>(transfer);
    owner->owner->StoreHTTPResponse(owner->address, data, size * count);
    return size * count;
}

void MultiSync::Discover() {
    Ping(1, true);
    PerformHTTPDiscovery();
}

void MultiSync::PerformHTTPDiscovery() {
    std::string text = getSetting("MultiSyncHTTPSubnets", "");
    Json::Value config;
    std::string path = getNRPMediaDir("/config") + "/co-universes.json";
    if (FileExists(path) && LoadJsonFromFile(path, config) && config.isObject() &&
        config["channelOutputs"].isArray()) {
        for (const Json::Value& output : config["channelOutputs"]) {
            if (!output.isObject() || !output["universes"].isArray()) {
                continue;
            }
            for (const Json::Value& universe : output["universes"]) {
                if (universe.isObject() && universe["address"].isString()) {
                    text += (text.empty() ? "" : ",") + universe["address"].asString();
                }
            }
        }
    }
    if (text.empty()) {
        return;
    }
    std::set<std::string> probe;
    std::set<std::string> alwaysList;
    AddDiscoveryAddresses(text, probe, alwaysList);
    if (!probe.empty()) {
        DiscoverViaHTTP(probe, alwaysList);
    }
}

void MultiSync::AddDiscoveryAddresses(const std::string& text, std::set<std::string>& probe,
                                      std::set<std::string>& alwaysList) {
    for (std::string entry : SplitEntries(text)) {
        TrimWhiteSpace(entry);
        if (entry.empty()) {
            continue;
        }
        std::vector<std::string> addresses;
        if (entry.find('[') != std::string::npos) {
            if (ExpandRange(entry, addresses)) {
                probe.insert(addresses.begin(), addresses.end());
            }
        } else if (entry.find('/') != std::string::npos) {
            if (ExpandSubnet(entry, addresses)) {
                probe.insert(addresses.begin(), addresses.end());
            }
        } else if (isSupportedForMultisync(ResolveDotted(entry), "")) {
            probe.insert(entry);
            alwaysList.insert(entry);
        }
    }
}

void MultiSync::DiscoverViaHTTP(const std::set<std::string>& probe, const std::set<std::string>& alwaysList) {
    std::string userAgent = std::string("NRP/") + getNRPVersionTriplet();
    TransferRun run(probe.size());
    if (!run.multi) {
        LogErr(LOG_SYNC, "Error: could not create the parallel web transfer for discovery\n");
        return;
    }
    size_t next = 0;
    auto it = probe.begin();
    int active = 0;
    // Each transfer is added when it starts, so its time limits count from its own start.
    auto startTransfers = [&] {
        int added = 0;
        while (active < MAX_DISCOVERY_TRANSFERS && it != probe.end()) {
            Transfer& transfer = run.transfers[next++];
            transfer.owner = this;
            transfer.address = *it++;
            LogExcess(LOG_SYNC, "  %s\n", transfer.address.c_str());
            {
                std::lock_guard<std::mutex> lock(m_httpResponsesLock);
                m_httpResponses.erase(transfer.address);
            }
            CURL* handle = curl_easy_init();
            if (!handle) {
                LogErr(LOG_SYNC, "Error: could not create a web transfer for %s\n", transfer.address.c_str());
                continue;
            }
            std::string url = "http://" + transfer.address + "/";
            curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS);
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
            limitToWebProtocols(handle);
            curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
            curl_easy_setopt(handle, CURLOPT_PRIVATE, &transfer);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_write_data);
            curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(handle, CURLOPT_TCP_FASTOPEN, 1L);
            curl_easy_setopt(handle, CURLOPT_HTTP09_ALLOWED, 1L);
            // Name lookups time out without signals, which other threads may not expect.
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
            if (curl_multi_add_handle(run.multi, handle) != CURLM_OK) {
                LogErr(LOG_SYNC, "Error: could not start the web transfer for %s\n", transfer.address.c_str());
                curl_easy_cleanup(handle);
                continue;
            }
            transfer.handle = handle;
            active++;
            if (++added % PERFORM_EVERY == 0) {
                int running = 0;
                curl_multi_perform(run.multi, &running);
            }
        }
    };

    startTransfers();
    while (active > 0) {
        int running = 0;
        curl_multi_perform(run.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(run.multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            CURLcode result = message->data.result;
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            int index = int(transfer - run.transfers.data());
            if (result != CURLE_OK) {
                LogDebug(LOG_SYNC, "No/Error response from %s.  Response code: %d\n", transfer->address.c_str(),
                         (int)result);
            } else if (status != 200 && status != 0) {
                LogDebug(LOG_SYNC, "Error response from %s.  ResponseCode: %d\n", transfer->address.c_str(),
                         (int)status);
            } else {
                // Status 0 with success is an HTTP/0.9 answer, which has no status line.
                transfer->answered = true;
                LogDebug(LOG_SYNC, "IP index %d (%s) completed with %d status, code: %d\n", index,
                         transfer->address.c_str(), (int)result, (int)status);
            }
            run.release(*transfer);
            active--;
        }
        startTransfers();
        if (active == 0) {
            break;
        }
        // Other players' discovery requests are answered while the probes run.
        ProcessControlPacket(true);
        CURLMcode waited = curl_multi_wait(run.multi, nullptr, 0, WAIT_MS, nullptr);
        if (waited != CURLM_OK) {
            LogErr(LOG_SYNC, "error: curl_multi_wait() returned %d\n", (int)waited);
            return;
        }
    }
    // Identification takes each complete answer out; nothing reads the rest,
    // and a scan's worth of pages must not stay in memory until the next one.
    for (const Transfer& transfer : run.transfers) {
        if (transfer.answered) {
            DiscoverIPViaHTTP(transfer.address, alwaysList.count(transfer.address) != 0);
        } else {
            std::lock_guard<std::mutex> lock(m_httpResponsesLock);
            m_httpResponses.erase(transfer.address);
        }
    }
}

void MultiSync::StoreHTTPResponse(const std::string& address, const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_httpResponsesLock);
    std::string& stored = m_httpResponses[address];
    // A peer cannot make this player keep more than the cap per address.
    size_t room = MAX_HTTP_RESPONSE_BYTES - std::min(stored.size(), MAX_HTTP_RESPONSE_BYTES);
    stored.append(static_cast<const char*>(data), std::min(length, room));
}

void MultiSync::DiscoverIPViaHTTP(const std::string& address, bool listWhenUnidentified) {
    LogDebug(LOG_SYNC, "Checking HTTP response from %s\n", address.c_str());
    std::string response;
    {
        // Taken out, so that no lock is held while identification makes its
        // own requests and the page is not kept once it has been read.
        std::lock_guard<std::mutex> lock(m_httpResponsesLock);
        auto found = m_httpResponses.find(address);
        if (found == m_httpResponses.end()) {
            LogErr(LOG_SYNC, "Error, no value in m_httpResponses for %s IP\n", address.c_str());
            return;
        }
        response = std::move(found->second);
        m_httpResponses.erase(found);
    }
    if (!response.empty()) {
        LogExcess(LOG_SYNC, "IP: %s    Resp: %s\n", address.c_str(), response.substr(0, 500).c_str());
    }
    if (!isSupportedForMultisync(address, "") || !isSupportedForMultisync(ResolveDotted(address), "")) {
        return;
    }
    ListSystemFromPage(address, response, listWhenUnidentified);
}

void MultiSync::PingSingleRemoteViaHTTP(const std::string& address) {
    std::string page;
    if (!urlHelper("GET", "http://" + address, page, 1) || page.empty()) {
        return;
    }
    ListSystemFromPage(address, page, true);
}

void MultiSync::ListSystemFromPage(const std::string& address, const std::string& page, bool listWhenUnidentified) {
    std::unique_ptr<NetworkController> controller(NetworkController::DetectControllerViaHTML(address, page));
    if (controller) {
        UpdateSystem(systemType(controller->typeId), controller->majorVersion, controller->minorVersion,
                     controller->systemMode, controller->ip, controller->hostname, controller->firmwareVersion,
                     controller->typeStr, controller->ranges, controller->uuid, false, controller->multisync);
    } else if (listWhenUnidentified) {
        UpdateSystem(systemType(0), 0, 0, 0, address, address, "Unknown", "Unknown", "0-0", "Unknown", false, false);
    }
}
