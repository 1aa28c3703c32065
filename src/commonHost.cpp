// Keyword replacement in command arguments, host-specific variants of media
// files, IPv4 interface lookups, the process-wide shutdown request and the
// text for a thread that failed to start.

#include "common.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

#include "log.h"
#include "version.h"

// ---- Keywords -------------------------------------------------------------

std::string ReplaceKeywords(std::string text, const std::map<std::string, std::string>& keywords) {
    // One forward pass per keyword: a value that holds its own keyword is
    // left as it is instead of being expanded for ever. Values may still hold
    // the built-in keywords, which the passes below then replace.
    for (const auto& [key, value] : keywords) {
        replaceAll(text, "%" + key + "%", value);
    }

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    replaceAll(text, "%TIME%", buffer);
    snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    replaceAll(text, "%DATE%", buffer);

    replaceAll(text, "%NRP_VERSION%", getNRPVersionTriplet());
    replaceAll(text, "%NRP_SOURCE_VERSION%", getNRPVersion());
    replaceAll(text, "%NRP_BRANCH%", getNRPBranch());
    return text;
}

// ---- Host-specific files --------------------------------------------------

// Takes "base-host.ext", else "base_host.ext", when it exists and its name is
// at most `maxLength` characters long. Only extensions of three or four
// characters count, so "show" or "show.fseq2x" are never replaced.
static bool FindHostSpecificFile(const std::string& host, std::string& filename, size_t maxLength) {
    size_t length = filename.size();
    size_t dot;
    if (length >= 5 && filename[length - 4] == '.') {
        dot = length - 4;
    } else if (length >= 6 && filename[length - 5] == '.') {
        dot = length - 5;
    } else {
        return false;
    }

    const std::string base = filename.substr(0, dot);
    const std::string extension = filename.substr(dot);
    for (const char* separator : { "-", "_" }) {
        std::string candidate = base + separator + host + extension;
        if (!FileExists(candidate)) {
            continue;
        }
        if (candidate.size() > maxLength) {
            LogWarn(LOG_SEQUENCE, "Not using %s instead of %s: the name is longer than %zu characters\n",
                    candidate.c_str(), filename.c_str(), maxLength);
            continue;
        }
        LogDebug(LOG_SEQUENCE, "Found %s to use instead of %s\n", candidate.c_str(), filename.c_str());
        filename = candidate;
        return true;
    }
    return false;
}

bool CheckForHostSpecificFile(const std::string& host, std::string& filename) {
    return FindHostSpecificFile(host, filename, std::string::npos);
}

bool CheckForHostSpecificFile(const char* host, char* filename, size_t bufferSize) {
    if (!host || !filename || bufferSize == 0) {
        return false;
    }
    // The caller's text need not be terminated inside its buffer.
    std::string name(filename, strnlen(filename, bufferSize));
    if (!FindHostSpecificFile(host, name, bufferSize - 1)) {
        return false;
    }
    memcpy(filename, name.c_str(), name.size() + 1);
    return true;
}

// ---- Network interfaces ---------------------------------------------------

// Writes the IPv4 address that `request` asks the interface for into `out`
// (INET_ADDRSTRLEN bytes), or `fallback` when the system has none to give.
static void QueryInterfaceAddress(int fd, unsigned long request, struct ifreq& interfaceRequest, char* out,
                                  const char* fallback) {
    if (!out) {
        return;
    }
    if (fd >= 0 && ioctl(fd, request, &interfaceRequest) == 0) {
        struct sockaddr_in address;
        memcpy(&address, &interfaceRequest.ifr_addr, sizeof(address));
        if (inet_ntop(AF_INET, &address.sin_addr, out, INET_ADDRSTRLEN)) {
            return;
        }
    }
    snprintf(out, INET_ADDRSTRLEN, "%s", fallback);
}

// The gateway of the interface's default route in the kernel's route table;
// the last such route listed wins. Empty when there is none.
static std::string DefaultGateway(const std::string& interfaceName) {
    std::istringstream routes(GetFileContents("/proc/net/route"));
    std::string line;
    std::string gateway;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, hexGateway;
        if (!(fields >> name >> destination >> hexGateway)) {
            continue;
        }
        if (name != interfaceName || destination != "00000000") {
            continue;
        }
        bool isHex = hexGateway.size() == 8;
        for (char c : hexGateway) {
            isHex = isHex && isxdigit(static_cast<unsigned char>(c));
        }
        if (!isHex) {
            continue;
        }
        // The kernel prints the address word as stored, so it goes back into
        // the address structure unchanged.
        struct in_addr address;
        address.s_addr = static_cast<uint32_t>(strtoul(hexGateway.c_str(), nullptr, 16));
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address, text, sizeof(text))) {
            gateway = text;
        }
    }
    return gateway;
}

int GetInterfaceAddress(const char* interfaceName, char* address, char* netmask, char* gateway) {
    const char* name = interfaceName ? interfaceName : "";
    // A name that does not fit IFNAMSIZ cannot name an interface, and cutting
    // it short could name a different one, so it is treated as unknown.
    const bool usableName = strnlen(name, IFNAMSIZ) < IFNAMSIZ;

    struct ifreq interfaceRequest;
    memset(&interfaceRequest, 0, sizeof(interfaceRequest));
    int fd = -1;
    if (usableName) {
        memcpy(interfaceRequest.ifr_name, name, strlen(name));
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }

    QueryInterfaceAddress(fd, SIOCGIFADDR, interfaceRequest, address, "127.0.0.1");
    QueryInterfaceAddress(fd, SIOCGIFNETMASK, interfaceRequest, netmask, "255.255.255.255");
    if (gateway) {
        std::string found = usableName ? DefaultGateway(name) : std::string();
        snprintf(gateway, INET_ADDRSTRLEN, "%s", found.c_str());
    }

    if (fd >= 0) {
        close(fd);
    }
    return 0;
}

std::string FindInterfaceForIP(const std::string& address) {
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        LogErr(LOG_SETTINGS, "Error getting interfaces list: %s\n", strerror(errno));
        return "";
    }

    std::string found;
    for (struct ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char host[NI_MAXHOST];
        if (getnameinfo(entry->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            LogErr(LOG_SETTINGS, "getnameinfo failed\n");
            break;
        }
        if (address == host) {
            found = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(interfaces);
    return found;
}

// ---- Shutdown -------------------------------------------------------------

// Registered once at start, before any thread that may ask for a shutdown runs.
static std::function<void(bool)> SHUTDOWN_HOOK;

void RegisterShutdownHandler(const std::function<void(bool)>& handler) {
    SHUTDOWN_HOOK = handler;
}

void ShutdownNRPD(bool restart) {
    if (SHUTDOWN_HOOK) {
        SHUTDOWN_HOOK(restart);
    }
}

// ---- Threads --------------------------------------------------------------

const char* threadErrorText(const std::system_error& error) {
    if (error.code() == std::errc::resource_unavailable_try_again)
        return "Insufficient Resources";
    if (error.code() == std::errc::invalid_argument)
        return "Invalid settings";
    if (error.code() == std::errc::operation_not_permitted)
        return "Invalid Permissions";
    return error.what();
}
