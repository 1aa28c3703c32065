#pragma once
// The settings store shared by every program: defaults from the installation's
// settings description, the media directory's settings file, and changes made
// at run time. Also the operating mode and the two root directories.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Json {
class Value;
}

enum nrpMode {
    BRIDGE_MODE = 1,
    PLAYER_MODE = 2,
    MASTER_MODE = 6,
    REMOTE_MODE = 8,
};

class SettingsConfig {
public:
    SettingsConfig();
    ~SettingsConfig();

    // Mode 2 and the system identifier from the installation's get_uuid script.
    void Init();
    // Stores every default of the settings description file over the current
    // values; runs by itself on the store's first use.
    void LoadSettingsInfo();

    // Written directly by the daemon's option parser.
    std::atomic<int> mode{ PLAYER_MODE };

    // The settings description document (a copy).
    Json::Value getSettingsInfo();

    // Raw access to the current texts, without the side effects of
    // SetSetting. GetValue is false when the store has no such name.
    bool GetValue(const std::string& name, std::string& value);
    void StoreValue(const std::string& name, const std::string& value);

private:
    // Defaults are read on first use rather than by the constructor, which
    // runs before main, before the logger has a destination.
    void ensureDefaultsLoaded();

    std::once_flag defaultsLoaded;
    // Held only while a value is copied in or out: the output thread reads
    // settings every frame.
    std::shared_mutex lock;
    std::unique_ptr<Json::Value> settingsInfo;
    std::unique_ptr<Json::Value> current;
};

extern SettingsConfig settings;

std::string getSetting(const char* name, const char* defaultValue = "");
int getSettingInt(const char* name, int defaultValue = 0);
// False, changing nothing, for an "nrpMode" value that names no mode.
bool SetSetting(const std::string& name, const std::string& value);
bool SetSetting(const std::string& name, int value);

// Reads the media directory's settings file; 0 on success, -1 when it is
// missing or unreadable. An unknown "nrpMode" value in the file ends the
// process with status 1: the daemon must not start in a mode it does not know.
int LoadSettings(const char* programPath);
// Rewrites old mode lines of the settings file collected while it was read.
void UpgradeSettings();
// Why the last LoadSettings ran on defaults although the settings file
// exists (a FIFO, a device, no permission); empty when it was read or is
// missing. LoadSettings also says it on standard error.
std::string SettingsFileProblem();
// For the daemon, before anything writes into the media directory: creates
// its missing standard folders. False, after saying so on standard error,
// when the media directory itself does not exist.
bool PrepareMediaDir();
// For the daemon, once its log is open: logs what PrepareMediaDir found and
// what kept the settings file from being read, and adds both problems to
// the status warnings.
void ReportMediaDirAndSettings();

int getNRPmode();
// A newly allocated text the caller frees: "bridge", "player", "master", "remote" or "unknown".
char* modeToString(int mode);
// The same names; 0 means the current mode.
std::string getNRPmodeStr(int mode = 0);

// Installation root / media directory followed by the suffix ("/settings").
std::string getNRPDDir(const std::string& suffix = "");
std::string getNRPMediaDir(const std::string& suffix = "");

// A newly allocated copy without surrounding white space (and double quotes
// when `stripQuotes` is non-zero); the caller frees it.
char* trimwhitespace(const char* text, int stripQuotes = 1);

// Settings whose values must never be logged or shown in the clear.
bool isSecretSetting(const std::string& name);
