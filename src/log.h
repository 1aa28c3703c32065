#pragma once
// The process-wide logger: sixteen named log areas, each with its own level,
// and one destination (a file, standard error or standard output) for every
// program and plug-in of the system.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum LogLevel {
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_EXCESS = 5,
};

// One log area. A message of level L passes when the area's level is >= L.
class NRPLoggerInstance {
public:
    constexpr explicit NRPLoggerInstance(const char* areaName) : level(LOG_LEVEL_INFO), name(areaName) {}

    // Read on every log call and written by whichever thread changes levels.
    std::atomic<int> level;
    const char* const name;
};

class NRPLogger {
public:
    static NRPLogger INSTANCE;

    NRPLoggerInstance General{ "General" };
    NRPLoggerInstance ChannelOut{ "ChannelOut" };
    NRPLoggerInstance ChannelData{ "ChannelData" };
    NRPLoggerInstance Command{ "Command" };
    NRPLoggerInstance E131Bridge{ "E131Bridge" };
    NRPLoggerInstance Effect{ "Effect" };
    NRPLoggerInstance MediaOut{ "MediaOut" };
    NRPLoggerInstance Playlist{ "Playlist" };
    NRPLoggerInstance Schedule{ "Schedule" };
    NRPLoggerInstance Sequence{ "Sequence" };
    NRPLoggerInstance Settings{ "Settings" };
    NRPLoggerInstance Control{ "Control" };
    NRPLoggerInstance Sync{ "Sync" };
    NRPLoggerInstance Plugin{ "Plugin" };
    NRPLoggerInstance GPIO{ "GPIO" };
    NRPLoggerInstance HTTP{ "HTTP" };

    // Fills `loggers` in the order above; does nothing once it is filled.
    void Init();

    // Sets every logger whose name equals `name` (a "LogLevel_" prefix is dropped).
    bool SetLevel(std::string name, LogLevel level);
    bool SetLevel(const char* loggerName, const char* levelName);
    void SetAllLevel(LogLevel level);
    // The most verbose level in force over all loggers, at least 1.
    int MinimumLogLevel();
    // The levels as level text, e.g. "info:General,ChannelOut;debug:ChannelData;...".
    std::string GetLogLevelString();

    std::vector<NRPLoggerInstance*> loggers;

private:
    std::mutex loggersLock;
};

#define LOG_GENERAL NRPLogger::INSTANCE.General
#define LOG_CHANNELOUT NRPLogger::INSTANCE.ChannelOut
#define LOG_CHANNELDATA NRPLogger::INSTANCE.ChannelData
#define LOG_COMMAND NRPLogger::INSTANCE.Command
#define LOG_E131BRIDGE NRPLogger::INSTANCE.E131Bridge
#define LOG_EFFECT NRPLogger::INSTANCE.Effect
#define LOG_MEDIAOUT NRPLogger::INSTANCE.MediaOut
#define LOG_PLAYLIST NRPLogger::INSTANCE.Playlist
#define LOG_SCHEDULE NRPLogger::INSTANCE.Schedule
#define LOG_SEQUENCE NRPLogger::INSTANCE.Sequence
#define LOG_SETTINGS NRPLogger::INSTANCE.Settings
#define LOG_CONTROL NRPLogger::INSTANCE.Control
#define LOG_SYNC NRPLogger::INSTANCE.Sync
#define LOG_PLUGIN NRPLogger::INSTANCE.Plugin
#define LOG_GPIO NRPLogger::INSTANCE.GPIO
#define LOG_HTTP NRPLogger::INSTANCE.HTTP

inline bool WillLog(int level, const NRPLoggerInstance& logger) {
    return logger.level.load(std::memory_order_relaxed) >= level;
}

// Writes one line "date time.ms (tid) [logger] file:line: message" when the
// logger admits the level. Callers end their messages with "\n".
void _LogWrite(const char* file, int line, int level, NRPLoggerInstance& logger, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define LogMaybe(level, logger, ...)                                  \
    do {                                                              \
        if (WillLog(level, logger))                                   \
            _LogWrite(__FILE__, __LINE__, level, logger, __VA_ARGS__); \
    } while (0)
#define LogErr(logger, ...) LogMaybe(LOG_LEVEL_ERROR, logger, __VA_ARGS__)
#define LogWarn(logger, ...) LogMaybe(LOG_LEVEL_WARN, logger, __VA_ARGS__)
#define LogInfo(logger, ...) LogMaybe(LOG_LEVEL_INFO, logger, __VA_ARGS__)
#define LogDebug(logger, ...) LogMaybe(LOG_LEVEL_DEBUG, logger, __VA_ARGS__)
#define LogExcess(logger, ...) LogMaybe(LOG_LEVEL_EXCESS, logger, __VA_ARGS__)

// Holds back repeats of one message that a stranger can make the daemon
// write at any rate (a bad packet per datagram): the first is written, later
// ones at most once per interval, each preceded by a count of those held back.
class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogRateLimit(Clock::duration interval = std::chrono::seconds(5)) : m_interval(interval) {}

    // True when a message may be written at `now`; `suppressed` is then the
    // number held back since the last one written.
    bool Admit(uint64_t& suppressed, Clock::time_point now = Clock::now());
    // Every limit, at every call site, starts afresh: its next message is
    // written at once. Tests begin each case with this.
    static void ForgetAll();

private:
    std::mutex m_lock;
    const Clock::duration m_interval;
    // The ForgetAll count this limit's state belongs to.
    uint64_t m_generation = 0;
    bool m_written = false;
    Clock::time_point m_lastWritten;
    uint64_t m_heldBack = 0;
};

// Writes a message that passes `limit`, after a line saying how many were held back.
void _LogWriteLimited(const char* file, int line, int level, NRPLoggerInstance& logger, LogRateLimit& limit,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));

// Like LogMaybe, rate-limited per call site.
#define LogLimited(level, logger, ...)                                                       \
    do {                                                                                     \
        static LogRateLimit logRateLimit_;                                                   \
        if (WillLog(level, logger))                                                          \
            _LogWriteLimited(__FILE__, __LINE__, level, logger, logRateLimit_, __VA_ARGS__); \
    } while (0)

// Destination: a file path, "stderr", "stdout" or empty (nowhere); `echo`
// copies every line to standard output as well. Names over 1023 characters
// are refused with an error line and leave the destination unchanged.
void SetLogFile(const char* name, bool echo = false);
// For signal handlers: writes a finished message to the log file (or standard
// error) using only async-signal-safe calls, without the line header.
void LogFromSignalHandler(const char* message);
bool loggingToFile();
void logVersionInfo();

std::string LogLevelToString(int level);
// Sets all loggers to one named level (the older single-level form).
bool SetLogLevel(const char* levelName);
// Parses level text ("debug", or "info:General,Sync;excess:Playlist") and applies it.
bool SetLogLevelComplex(std::string& levelText);
bool SetLogLevelComplex(const char* levelText);
