// The crash report's helper process: gdb's traces of the crashed daemon,
// bounded in time, and the archive of the crash log, settings, configuration
// and logs, posted to the crash-collection endpoint. Every program runs from
// an argument vector, never through a shell: paths may hold any character.

#include "CrashReport.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

namespace {

// Builds that name their board put its tag here; every other build is "Linux".
constexpr const char* PLATFORM_TAG = "Linux";
constexpr long UPLOAD_CONNECT_SECONDS = 10;
constexpr long UPLOAD_TOTAL_SECONDS = 60;
constexpr time_t RECENT_ARCHIVE_SECONDS = 60;
constexpr auto DEBUGGER_POLL = std::chrono::milliseconds(100);

// True once `child` has ended (and is reaped).
bool ended(pid_t child) {
    pid_t found = waitpid(child, nullptr, WNOHANG);
    return found == child || (found < 0 && errno == ECHILD);
}

bool isArchiveName(const std::string& name) {
    return startsWith(name, "nrp-") && endsWith(name, ".zip");
}

// The archives of the crashes folder (regular files named "nrp-*.zip"),
// sorted by name, and whether one was written in the last minute.
std::vector<std::string> listArchives(const std::string& folder, time_t now, bool& recent) {
    std::vector<std::string> names;
    recent = false;
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        return names;
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        struct stat info;
        if (!isArchiveName(name) || lstat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        names.push_back(name);
        if (now - info.st_mtime < RECENT_ARCHIVE_SECONDS)
            recent = true;
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

std::string archiveName(const std::string& version, time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
    return std::string("nrp-") + PLATFORM_TAG + "-" + version + "-" + stamp + ".zip";
}

// Copies of the crash log and the settings (secrets emptied) in a private
// folder, so the archive holds them under their plain names. The folder, or
// empty.
std::string stageCopies(const CrashArchiveRequest& request) {
    char folder[] = "/tmp/nrpd-crash-XXXXXX";
    if (!mkdtemp(folder)) {
        LogErr(LOG_GENERAL, "Unable to make a folder for the crash report: %s\n", strerror(errno));
        return "";
    }
    std::string crashLog;
    if (!ReadFileContents(request.crashLog, crashLog) ||
        !PutFileContents(std::string(folder) + "/nrpd_crash.log", crashLog))
        LogErr(LOG_GENERAL, "Unable to copy the crash log %s into the crash report\n", request.crashLog.c_str());
    if (request.shareLevel >= 2) {
        std::string settingsText;
        if (ReadFileContents(request.mediaDir + "/settings", settingsText))
            PutFileContents(std::string(folder) + "/settings", settingsWithoutSecrets(settingsText));
    }
    return folder;
}

void removeStaged(const std::string& folder) {
    for (const char* name : { "/nrpd_crash.log", "/settings" })
        unlink((folder + name).c_str());
    rmdir(folder.c_str());
}

size_t discardAnswer(void*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

int openNewCrashLog(const char* path) {
    unlink(path);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool traceWithDebugger(const std::string& program, const std::string& pid, const std::string& crashLog,
                       const DebuggerLimits& limits) {
    int logFd = openNewCrashLog(crashLog.c_str());
    if (logFd < 0) {
        LogErr(LOG_GENERAL, "Unable to create the crash log %s: %s\n", crashLog.c_str(), strerror(errno));
        return false;
    }
    SpawnOptions options;
    options.outputFd = logFd;
    options.ownGroup = true;
    pid_t debugger = spawnProgram({ "gdb", "--batch", "-n", "-ex", "thread apply all bt", "-ex", "info threads", "-ex", "bt",
                             "-ex", "detach", program, pid },
                           options);
    close(logFd);
    if (debugger < 0)
        return false;

    auto started = std::chrono::steady_clock::now();
    bool childrenKilled = false;
    while (!ended(debugger)) {
        auto waited = std::chrono::steady_clock::now() - started;
        if (waited >= limits.debuggerAfter) {
            LogErr(LOG_GENERAL, "gdb did not finish the crash traces in time; stopping it\n");
            kill(-debugger, SIGKILL);
            while (waitpid(debugger, nullptr, 0) < 0 && errno == EINTR) {
            }
            // A debugger killed while attaching leaves its stop signal to
            // the traced process, which would then wait stopped for ever.
            pid_t traced = (pid_t)strtol(pid.c_str(), nullptr, 10);
            if (traced > 0)
                kill(traced, SIGCONT);
            return false;
        }
        if (!childrenKilled && waited >= limits.childrenAfter) {
            runProgram({ "pkill", "-KILL", "-P", std::to_string(debugger) });
            childrenKilled = true;
        }
        std::this_thread::sleep_for(DEBUGGER_POLL);
    }
    return true;
}

std::string settingsWithoutSecrets(const std::string& text) {
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        // The name as the settings reader finds it: the first piece between
        // runs of '=', trimmed of blanks and quotes.
        size_t nameStart = line.find_first_not_of('=');
        size_t nameEnd = nameStart == std::string::npos ? std::string::npos : line.find('=', nameStart);
        if (nameEnd != std::string::npos) {
            char* trimmed = trimwhitespace(line.substr(nameStart, nameEnd - nameStart).c_str(), 1);
            std::string name = trimmed;
            free(trimmed);
            if (isSecretSetting(name))
                line = name + " = \"\"\n";
        }
        result += line;
    }
    return result;
}

std::string packCrashArchive(const CrashArchiveRequest& request) {
    std::string folder = request.mediaDir + "/crashes";
    if (mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) {
        LogErr(LOG_GENERAL, "Unable to create the crash report folder %s: %s\n", folder.c_str(), strerror(errno));
        return "";
    }
    SetFilePerms(folder, true);

    bool recent = false;
    std::vector<std::string> archives = listArchives(folder, request.now, recent);
    for (size_t first = 0; archives.size() - first > MAX_CRASH_ARCHIVES; first++)
        unlink((folder + "/" + archives[first]).c_str());
    if (recent) {
        LogErr(LOG_GENERAL, "Very recent crash report found, not uploading\n");
        return "";
    }

    std::string staged = stageCopies(request);
    if (staged.empty())
        return "";
    std::string archive = folder + "/" + archiveName(request.version, request.now);
    // "-y" keeps links as links: a link in the configuration never brings
    // the file it points at into the report.
    std::vector<std::string> ownCopies = { "zip", "-q", "-y", archive, "nrpd_crash.log" };
    if (request.shareLevel >= 2)
        ownCopies.push_back("settings");
    SpawnOptions inStaged;
    inStaged.directory = staged;
    runProgram(ownCopies, inStaged);
    removeStaged(staged);
    if (request.shareLevel >= 3) {
        SpawnOptions inMedia;
        inMedia.directory = request.mediaDir;
        runProgram({ "zip", "-q", "-y", "-r", archive, "config", "tmp", "logs/nrpd.log", "logs/apache2-error.log",
                   "playlists" },
                 inMedia);
    }
    if (!FileExists(archive)) {
        LogErr(LOG_GENERAL, "Unable to pack the crash report %s\n", archive.c_str());
        return "";
    }
    SetFilePerms(archive);
    return archive;
}

bool uploadCrashArchive(const std::string& archive, const std::string& endpoint) {
    std::string shownEndpoint = urlForLog(endpoint);
    if (!startsWith(toLowerCopy(endpoint), "https://")) {
        LogErr(LOG_GENERAL, "Crash report %s kept, not sent: the endpoint %s is not an HTTPS address\n",
               archive.c_str(), shownEndpoint.c_str());
        return false;
    }
    CURL* handle = curl_easy_init();
    if (!handle) {
        LogErr(LOG_GENERAL, "Crash report %s kept, not sent: no transfer handle\n", archive.c_str());
        return false;
    }
    curl_mime* form = curl_mime_init(handle);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "userfile");
    CURLcode status = curl_mime_filedata(part, archive.c_str());
    if (status == CURLE_OK) {
        curl_easy_setopt(handle, CURLOPT_URL, endpoint.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, UPLOAD_CONNECT_SECONDS);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, UPLOAD_TOTAL_SECONDS);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, form);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardAnswer);
        status = curl_easy_perform(handle);
    }
    long httpStatus = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpStatus);
    curl_mime_free(form);
    curl_easy_cleanup(handle);
    if (status != CURLE_OK) {
        LogErr(LOG_GENERAL, "Crash report %s kept, not sent to %s: %s\n", archive.c_str(), shownEndpoint.c_str(),
               curl_easy_strerror(status));
        return false;
    }
    LogInfo(LOG_GENERAL, "Crash report %s sent to %s (HTTP status %ld)\n", archive.c_str(), shownEndpoint.c_str(),
            httpStatus);
    return httpStatus >= 200 && httpStatus < 300;
}

int runCrashHelper(int argc, char** argv) {
    // trace <log file> <program> <pid> <crash log>
    if (argc == 5 && strcmp(argv[0], CRASH_HELPER_TRACE) == 0) {
        SetLogFile(argv[1]);
        // The daemon lets this process trace it once it knows its pid, and
        // then closes our standard input: the debugger must not try before.
        char ignored;
        while (read(STDIN_FILENO, &ignored, 1) > 0) {
        }
        return traceWithDebugger(argv[2], argv[3], argv[4]) ? 0 : 1;
    }
    // archive <log file> <media directory> <crash log> <share level> <endpoint>
    if (argc == 6 && strcmp(argv[0], CRASH_HELPER_ARCHIVE) == 0) {
        SetLogFile(argv[1]);
        CrashArchiveRequest request;
        request.mediaDir = argv[2];
        request.crashLog = argv[3];
        request.shareLevel = atoi(argv[4]);
        request.version = getNRPVersion();
        request.now = time(nullptr);
        std::string endpoint = argv[5];
        std::string archive = packCrashArchive(request);
        if (archive.empty())
            return 1;
        if (endpoint.empty()) {
            LogInfo(LOG_GENERAL, "Crash report %s kept; no crash-collection endpoint is set, nothing sent\n",
                   archive.c_str());
            return 0;
        }
        curl_global_init(CURL_GLOBAL_ALL);
        bool sent = uploadCrashArchive(archive, endpoint);
        curl_global_cleanup();
        return sent ? 0 : 1;
    }
    fprintf(stderr, "Unknown crash helper command\n");
    return 2;
}
