// The settings store shared by every program, the operating mode, and the
// installation and media directories every other unit builds its paths from.

#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common.h"
#include "Warnings.h"
#include "log.h"

SettingsConfig settings;

// Replacement lines for old mode values met in the settings file, written back
// by UpgradeSettings. SetSetting may run on any thread, hence the lock.
static std::map<std::string, std::string> UPDATES;
static std::mutex updatesLock;

static std::string NRP_BIN_DIR;
static std::once_flag binDirOnce;
static std::string NRP_MEDIA_DIR;
static std::once_flag mediaDirOnce;

static const char* const SECRET_MASK = "********";

// Why the last LoadSettings ran on defaults although a settings file exists;
// written and read on the main thread while the program starts.
static std::string settingsFileProblem;

// The folders the parts of the system read from and write to.
static const char* const MEDIA_FOLDERS[] = { "config",    "logs",    "tmp",     "scripts", "sequences", "music",
                                             "videos",    "images",  "effects", "playlists", "plugins", "upload" };

bool isSecretSetting(const std::string& name) {
    for (const char* word : { "Password", "Secret", "Token", "Key" }) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The value as it may appear in a log line.
static const char* shownValue(const std::string& name, const std::string& value) {
    return isSecretSetting(name) ? SECRET_MASK : value.c_str();
}

SettingsConfig::SettingsConfig() :
    settingsInfo(std::make_unique<Json::Value>()),
    current(std::make_unique<Json::Value>(Json::objectValue)) {
}

SettingsConfig::~SettingsConfig() = default;

void SettingsConfig::ensureDefaultsLoaded() {
    std::call_once(defaultsLoaded, [this] { LoadSettingsInfo(); });
}

bool SettingsConfig::GetValue(const std::string& name, std::string& value) {
    ensureDefaultsLoaded();
    std::shared_lock<std::shared_mutex> guard(lock);
    const Json::Value& values = *current;
    const Json::Value* found = values.find(name.data(), name.data() + name.size());
    if (!found) {
        return false;
    }
    value = found->asString();
    return true;
}

void SettingsConfig::StoreValue(const std::string& name, const std::string& value) {
    ensureDefaultsLoaded();
    std::unique_lock<std::shared_mutex> guard(lock);
    (*current)[name] = value;
}

Json::Value SettingsConfig::getSettingsInfo() {
    ensureDefaultsLoaded();
    std::shared_lock<std::shared_mutex> guard(lock);
    return *settingsInfo;
}

// A description's "default" as text; arrays and objects as compact JSON.
static std::string defaultText(const Json::Value& description) {
    if (description.isObject() && description.isMember("default")) {
        const Json::Value& value = description["default"];
        return value.isConvertibleTo(Json::stringValue) ? value.asString() : SaveJsonToString(value, "");
    }
    if (description.isObject() && description["type"].isString()) {
        std::string type = description["type"].asString();
        if (type == "checkbox" || type == "number") {
            return "0";
        }
    }
    return "";
}

void SettingsConfig::LoadSettingsInfo() {
    // Called from ensureDefaultsLoaded, so it must not use GetValue/StoreValue.
    Json::Value info;
    LoadJsonFromFile(getNRPDDir("/www/settings.json"), info);

    std::vector<std::pair<std::string, std::string>> defaults;
    if (info.isObject() && info["settings"].isObject()) {
        const Json::Value& described = info["settings"];
        for (const auto& name : described.getMemberNames()) {
            defaults.emplace_back(name, defaultText(described[name]));
        }
    }

    {
        std::unique_lock<std::shared_mutex> guard(lock);
        *settingsInfo = info;
        for (const auto& [name, value] : defaults) {
            (*current)[name] = value;
        }
    }
    for (const auto& [name, value] : defaults) {
        LogExcess(LOG_SETTINGS, "Setting default for '%s' setting to '%s'\n", name.c_str(), shownValue(name, value));
    }
}

// Runs `program` without a shell and reads the first line it prints (at most
// 499 characters, one trailing newline dropped). False when it cannot be
// started; `line` stays empty when it printed nothing.
static bool readFirstOutputLine(const std::string& program, std::string& line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* argv[] = { const_cast<char*>(program.c_str()), nullptr };
    pid_t child;
    int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        return false;
    }

    FILE* output = fdopen(fds[0], "r");
    if (output) {
        char buffer[500];
        if (fgets(buffer, sizeof(buffer), output)) {
            line = buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
        }
        fclose(output);
    } else {
        close(fds[0]);
    }
    // With SIGCHLD ignored (the daemon reaps automatically) this just waits
    // for the child to end and fails with ECHILD, which is fine.
    waitpid(child, nullptr, 0);
    return true;
}

void SettingsConfig::Init() {
    mode = PLAYER_MODE;

    std::string script = getNRPDDir("/scripts/get_uuid");
    if (FileExists(script)) {
        std::string uuid;
        if (!readFirstOutputLine(script, uuid)) {
            LogWarn(LOG_SETTINGS, "Couldn't execute get_uuid\n");
        } else if (!uuid.empty()) {
            StoreValue("SystemUUID", uuid);
        }
    }

    std::string uuid;
    if (!GetValue("SystemUUID", uuid)) {
        StoreValue("SystemUUID", "Unknown");
        LogWarn(LOG_SETTINGS, "Couldn't find UUID\n");
    }
}

std::string getSetting(const char* name, const char* defaultValue) {
    std::string fallback = defaultValue ? defaultValue : "";
    if (!name || !*name) {
        LogErr(LOG_SETTINGS, "getSetting() called with NULL or empty value\n");
        return fallback;
    }
    std::string value;
    if (!settings.GetValue(name, value)) {
        return fallback;
    }
    LogExcess(LOG_SETTINGS, "getSetting(%s) returning '%s'\n", name, shownValue(name, value));
    return value;
}

int getSettingInt(const char* name, int defaultValue) {
    if (!name || !*name) {
        LogErr(LOG_SETTINGS, "getSettingInt() called with NULL or empty value\n");
        return defaultValue;
    }
    std::string text;
    if (!settings.GetValue(name, text)) {
        return defaultValue;
    }
    // strtol gives 0 without digits and stops at the first other character;
    // clamping keeps an out-of-range text from being undefined.
    long parsed = strtol(text.c_str(), nullptr, 10);
    int value = (int)std::max<long>(INT_MIN, std::min<long>(INT_MAX, parsed));
    if (isSecretSetting(name)) {
        LogExcess(LOG_SETTINGS, "getSettingInt(%s) returning %s\n", name, SECRET_MASK);
    } else {
        LogExcess(LOG_SETTINGS, "getSettingInt(%s) returning %d\n", name, value);
    }
    return value;
}

// Applies an "nrpMode" value; false, changing nothing, for an unknown one.
// "bridge" and "master" are modes of older releases, run as player and
// rewritten in the settings file by UpgradeSettings.
static bool storeMode(const std::string& value) {
    if (value == "player" || value == "bridge" || value == "remote") {
        settings.StoreValue("nrpMode", value);
        settings.mode = value == "remote" ? REMOTE_MODE : PLAYER_MODE;
        if (value == "bridge") {
            std::lock_guard<std::mutex> guard(updatesLock);
            UPDATES["nrpMode"] = "nrpMode = \"player\"";
        }
        return true;
    }
    if (value == "master") {
        settings.StoreValue("nrpMode", "player");
        settings.StoreValue("MultiSyncEnabled", "1");
        settings.mode = PLAYER_MODE;
        std::lock_guard<std::mutex> guard(updatesLock);
        UPDATES["nrpMode"] = "nrpMode = \"player\"";
        UPDATES["MultiSyncEnabled"] = "MultiSyncEnabled = \"1\"";
        return true;
    }
    return false;
}

bool SetSetting(const std::string& name, const std::string& value) {
    if (name == "nrpMode") {
        if (!storeMode(value)) {
            LogErr(LOG_SETTINGS, "Error parsing mode '%s', staying in %s mode\n", value.c_str(), getNRPmodeStr().c_str());
            return false;
        }
        return true;
    }
    settings.StoreValue(name, value);
    if (startsWith(name, "LogLevel_")) {
        NRPLogger::INSTANCE.SetLevel(name.c_str(), value.empty() ? "warn" : value.c_str());
    }
    return true;
}

bool SetSetting(const std::string& name, int value) {
    return SetSetting(name, std::to_string(value));
}

char* trimwhitespace(const char* text, int stripQuotes) {
    if (!text) {
        text = "";
    }
    auto strip = [stripQuotes](char c) { return isspace((unsigned char)c) || (stripQuotes && c == '"'); };
    const char* start = text;
    const char* end = text + strlen(text);
    while (start < end && strip(*start)) {
        start++;
    }
    while (end > start && strip(end[-1])) {
        end--;
    }
    size_t length = end - start;
    char* copy = (char*)malloc(length + 1);
    if (!copy) {
        fprintf(stderr, "Failed to allocate memory for string trimming\n");
        exit(1);
    }
    memcpy(copy, start, length);
    copy[length] = '\0';
    return copy;
}

static std::string trimmedSettingText(const std::string& text) {
    char* trimmed = trimwhitespace(text.c_str(), 1);
    std::string result(trimmed);
    free(trimmed);
    return result;
}

// The first two non-empty pieces of `line` split at '=': runs of '=' count as
// one separator and anything after a second separator is ignored, so a value
// never holds '='.
static std::vector<std::string> nameAndValuePieces(const std::string& line) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (pieces.size() < 2) {
        at = line.find_first_not_of('=', at);
        if (at == std::string::npos) {
            break;
        }
        size_t end = line.find('=', at);
        pieces.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return pieces;
}

// The lines of a text, each with its newline when it has one.
static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Why a settings file that exists could not be read, for a user to act on.
static std::string unreadableReason(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (access(path.c_str(), R_OK) != 0) {
        return strerror(errno);
    }
    return "it is too large or cannot be read";
}

int LoadSettings(const char* programPath) {
    settings.Init();
    settingsFileProblem.clear();

    std::string path = getNRPMediaDir("/settings");
    if (!FileExists(path)) {
        LogWarn(LOG_SETTINGS, "Attempted to load settings file %s which does not exist!\n", path.c_str());
        return -1;
    }
    std::string text;
    if (!ReadFileContents(path, text)) {
        LogWarn(LOG_SETTINGS, "Warning: couldn't open settings file: '%s'!\n", path.c_str());
        // The daemon reads its settings before its log has a destination:
        // standard error is the one place this is seen now.
        settingsFileProblem = "The settings file " + path + " could not be read (" + unreadableReason(path) +
                              "); running on default settings";
        fprintf(stderr, "%s\n", settingsFileProblem.c_str());
        return -1;
    }

    for (const std::string& line : linesOf(text)) {
        if (line.size() < 2) {
            continue;
        }
        std::vector<std::string> pieces = nameAndValuePieces(line);
        if (pieces.empty()) {
            continue;
        }
        std::string name = trimmedSettingText(pieces[0]);
        if (name.empty()) {
            continue;
        }
        if (pieces.size() < 2) {
            fprintf(stderr, "Error tokenizing value for %s setting\n", name.c_str());
            continue;
        }
        if (!SetSetting(name, trimmedSettingText(pieces[1])) && name == "nrpMode") {
            // The daemon must not start in a mode it does not recognise.
            fprintf(stderr, "Error parsing mode\n");
            exit(1);
        }
    }

    UpgradeSettings();
    return 0;
}

void UpgradeSettings() {
    std::lock_guard<std::mutex> guard(updatesLock);
    if (UPDATES.empty()) {
        return;
    }
    std::string path = getNRPMediaDir("/settings");
    std::string text;
    if (!ReadFileContents(path, text)) {
        // Writing without what was there would lose the user's other settings.
        LogErr(LOG_SETTINGS, "Unable to read settings file %s to upgrade it\n", path.c_str());
        return;
    }

    std::map<std::string, std::string> pending = UPDATES;
    std::string upgraded;
    for (std::string line : linesOf(text)) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        size_t separator = line.find(" = ");
        if (separator != std::string::npos) {
            auto update = pending.find(line.substr(0, separator));
            if (update != pending.end()) {
                line = update->second;
                pending.erase(update);
            }
        }
        upgraded += line + "\n";
    }
    for (const auto& [name, newLine] : pending) {
        upgraded += newLine + "\n";
    }

    // PutFileContents writes a temporary file beside the settings file and
    // renames it over, so the file is never left half written.
    if (!PutFileContents(path, upgraded)) {
        LogErr(LOG_SETTINGS, "Unable to write upgraded settings file %s\n", path.c_str());
        return;
    }
    UPDATES.clear();
    LogInfo(LOG_SETTINGS, "Upgraded old mode settings in %s\n", path.c_str());
}

int getNRPmode() {
    return settings.mode;
}

static const char* modeName(int mode) {
    switch (mode) {
    case BRIDGE_MODE:
        return "bridge";
    case PLAYER_MODE:
        return "player";
    case MASTER_MODE:
        return "master";
    case REMOTE_MODE:
        return "remote";
    default:
        return "unknown";
    }
}

char* modeToString(int mode) {
    return strdup(modeName(mode));
}

std::string getNRPmodeStr(int mode) {
    return modeName(mode ? mode : getNRPmode());
}

std::string getNRPDDir(const std::string& suffix) {
    std::call_once(binDirOnce, [] {
        char path[2049];
        ssize_t length = readlink("/proc/self/exe", path, 2048);
        if (length <= 0) {
            // Where the system is installed on a player.
            NRP_BIN_DIR = "/opt/nrp";
            return;
        }
        std::string root(path, length);
        for (int i = 0; i < 2; i++) {
            size_t slash = root.rfind('/');
            if (slash != std::string::npos) {
                root.resize(slash);
            }
        }
        NRP_BIN_DIR = root;
    });
    return NRP_BIN_DIR + suffix;
}

std::string getNRPMediaDir(const std::string& suffix) {
    std::call_once(mediaDirOnce, [] {
        std::string rootFile = getNRPDDir("/www/media_root.txt");
        bool exists = FileExists(rootFile);
        std::string named = exists ? GetFileContents(rootFile) : "";
        TrimWhiteSpace(named);
        std::string dir = named.empty() ? "/home/nrp/media" : named;
        // Rewriting an unchanged file could clobber another program's write
        // when two start together.
        if (!exists || named != dir) {
            PutFileContents(rootFile, dir);
        }
        NRP_MEDIA_DIR = dir;
    });
    return NRP_MEDIA_DIR + suffix;
}

std::string SettingsFileProblem() {
    return settingsFileProblem;
}

// What PrepareMediaDir found, for ReportMediaDirAndSettings to log.
static std::string mediaDirProblem;
static std::string createdMediaFolders;

bool PrepareMediaDir() {
    mediaDirProblem.clear();
    createdMediaFolders.clear();
    std::string dir = getNRPMediaDir();
    struct stat info;
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        // Said once here; the log lines that follow cannot reach their file.
        mediaDirProblem = "The media folder " + dir + " does not exist: create it, or name another one in " +
                          getNRPDDir("/www/media_root.txt") + "; running on default settings";
        fprintf(stderr, "%s\n", mediaDirProblem.c_str());
        return false;
    }
    for (const char* folder : MEDIA_FOLDERS) {
        std::string path = dir + "/" + folder;
        if (mkdir(path.c_str(), 0775) != 0) {
            if (errno != EEXIST) {
                LogErr(LOG_SETTINGS, "Unable to create the media folder %s: %s\n", path.c_str(), strerror(errno));
            }
            continue;
        }
        // The web user interface runs as the media folder's owner and writes
        // into these.
        if (chown(path.c_str(), info.st_uid, info.st_gid) != 0) {
            LogWarn(LOG_SETTINGS, "Unable to give %s the owner of %s: %s\n", path.c_str(), dir.c_str(),
                    strerror(errno));
        }
        createdMediaFolders += (createdMediaFolders.empty() ? "" : ", ") + std::string(folder);
    }
    return true;
}

void ReportMediaDirAndSettings() {
    if (!mediaDirProblem.empty()) {
        LogErr(LOG_SETTINGS, "%s\n", mediaDirProblem.c_str());
        WarningHolder::AddWarning(mediaDirProblem);
    }
    if (!createdMediaFolders.empty()) {
        LogInfo(LOG_SETTINGS, "Created the missing folders of the media folder %s: %s\n", getNRPMediaDir().c_str(),
                createdMediaFolders.c_str());
    }
    if (!settingsFileProblem.empty()) {
        LogErr(LOG_SETTINGS, "%s\n", settingsFileProblem.c_str());
        WarningHolder::AddWarning(settingsFileProblem);
    }
}
