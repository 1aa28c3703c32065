// The process-wide logger: level checks, line formatting and the destination.

#include "log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "version.h"

// Turns a log call into one finished line of text and writes it to the current destination.
// _LogWrite tests the area's level, puts a header before the escaped message and hands the line to
// writeLine, which copies the destination under destinationLock and writes after releasing it.
// _LogWriteLimited takes the same path once a LogRateLimit has admitted the message.
// LogFromSignalHandler bypasses that path and uses neither lock nor header. Level text travels
// from SetLogLevelComplex through NRPLogger::SetLevel to the atomic level that WillLog reads.
NRPLogger NRPLogger::INSTANCE;

namespace {

constexpr size_t LOG_FILE_NAME_MAX = 1023;

// Guards the name and the echo flag as a pair, so a line is not sent to a new destination with the
// old echo setting. Do not log while holding it: writeLine takes it too, and a std::mutex locked
// twice by one thread deadlocks.
std::mutex destinationLock;
bool logToStdOut = false;
// The destination, kept in plain memory: static objects that log while the
// process exits still find it, and a signal handler reads it without the
// lock (racing with SetLogFile it may see an older name, never a torn one
// past its terminating zero).
char signalSafeLogFileName[LOG_FILE_NAME_MAX + 1];
// Set while the log file cannot be opened.
std::atomic<bool> logFileUnopenable{ false };

void getDestination(std::string& name, bool& echo) {
    std::lock_guard<std::mutex> lock(destinationLock);
    name = signalSafeLogFileName;
    echo = logToStdOut;
}

// One write per line, so that lines written by several threads or processes
// onto the same descriptor never interleave.
void writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        if (written < 0) {
            // A signal arrived before a byte was written, so the same bytes are tried again. Other
            // errors drop the rest of the text without telling the caller.
            if (errno == EINTR)
                continue;
            return;
        }
        // write() may accept fewer bytes than asked, so the next round continues behind those
        // already taken.
        data += written;
        left -= written;
    }
}

std::string formatMessage(const char* format, va_list args) {
    char stackBuffer[512];
    va_list copy;
    // The first vsnprintf uses up the list it is given, and a long message needs `args` again for
    // the second pass.
    va_copy(copy, args);
    int needed = vsnprintf(stackBuffer, sizeof(stackBuffer), format, copy);
    va_end(copy);
    if (needed < 0)
        return std::string();
    // `needed` does not count the terminating zero: 511 characters still fit the 512 bytes, while
    // 512 were cut short and are formatted again below.
    if ((size_t)needed < sizeof(stackBuffer))
        return std::string(stackBuffer, needed);
    std::string message(needed, '\0');
    // The extra byte is the string's own terminator, which vsnprintf overwrites with the same
    // zero.
    vsnprintf(message.data(), message.size() + 1, format, args);
    return message;
}

// One call is one line: text from outside (a file name in a datagram, a host
// name in a ping) could otherwise start a line of its own that looks like the
// daemon's. Control characters other than the tab (which starts no line and
// lays out the daemon's own columns) are written as escapes, and the line gets
// its final newline when the caller left it off.
std::string asOneLine(const std::string& message) {
    size_t end = message.size();
    // Drops one newline at most: "a\n\n" keeps its first newline, which is then written as an
    // escape.
    if (end > 0 && message[end - 1] == '\n')
        end--;
    std::string line;
    line.reserve(end + 1);
    for (size_t i = 0; i < end; i++) {
        // With a signed char, bytes from 0x80 up would be negative, fail the test against 0x20 and
        // turn UTF-8 text into escapes.
        unsigned char c = (unsigned char)message[i];
        if ((c >= 0x20 && c != 0x7F) || c == '\t') {
            line += char(c);
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            char escape[5];
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            line += escape;
        }
    }
    line += '\n';
    return line;
}

std::string formatHeader(const char* file, int line, const NRPLoggerInstance& logger) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    long threadId = (long)syscall(SYS_gettid);

    char header[128];
    int length = snprintf(header, sizeof(header), "%4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d (%ld) [%s] ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, (int)(now.tv_usec / 1000), threadId, logger.name);
    // snprintf returns the length the full text would have had, so a header that was cut short is
    // limited to the 127 characters really stored. The file name is appended outside the buffer
    // and therefore keeps its full length.
    std::string result(header, std::min<size_t>(length, sizeof(header) - 1));
    result += file;
    result += ':';
    result += std::to_string(line);
    result += ": ";
    return result;
}

// The position in the table plus one is the LogLevel value: "info" at index 2 gives 3. Zero is
// free to mean an unknown name, because the levels start at 1. Upper and lower case differ.
int levelFromName(const char* levelName) {
    static const char* const names[] = { "error", "warn", "info", "debug", "excess" };
    for (int i = 0; i < 5; i++) {
        if (strcmp(levelName, names[i]) == 0)
            return i + 1;
    }
    return 0;
}

// One finished line (or lines) to the destination, and to standard output when echoing.
void writeLine(const std::string& text) {
    std::string destination;
    bool echo;
    getDestination(destination, echo);

    if (destination == "stderr") {
        writeAll(STDERR_FILENO, text);
    } else if (destination == "stdout") {
        writeAll(STDOUT_FILENO, text);
    } else if (!destination.empty()) {
        // Opened for every line, so a log file moved away from outside is
        // created again by the next line.
        int fd = open(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) {
            // Said once, not before every line, until the file opens again.
            int error = errno;
            // exchange() returns the earlier value, so when several threads fail together just one
            // writes the notice. It goes straight through writeAll, since LogErr would lead back
            // into this function.
            if (!logFileUnopenable.exchange(true)) {
                writeAll(STDERR_FILENO, "Error: Unable to open log file for writing!\n" + destination + ": " +
                                            strerror(error) +
                                            "; log lines go to standard error until it can be opened\n");
            }
            writeAll(STDERR_FILENO, text);
            return;
        }
        logFileUnopenable = false;
        writeAll(fd, text);
        close(fd);
    }
    // A line whose destination is "stdout" is already there and would appear twice. With an empty
    // destination, the echo is the line's one way out.
    if (echo && destination != "stdout")
        writeAll(STDOUT_FILENO, text);
}

} // namespace

void _LogWrite(const char* file, int line, int level, NRPLoggerInstance& logger, const char* format, ...) {
    if (!WillLog(level, logger))
        return;

    va_list args;
    va_start(args, format);
    // Header and message are joined before writing, so that the line reaches the descriptor in a
    // single write. Escaping covers the message alone.
    std::string text = formatHeader(file, line, logger) + asOneLine(formatMessage(format, args));
    va_end(args);
    writeLine(text);
}

namespace {
std::atomic<uint64_t> rateLimitGeneration{ 0 };
} // namespace

// Limits are statics spread over the call sites, with no list to walk. Raising the count makes
// each one notice at its next Admit that its state is out of date and reset itself.
void LogRateLimit::ForgetAll() {
    rateLimitGeneration.fetch_add(1);
}

bool LogRateLimit::Admit(uint64_t& suppressed, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t generation = rateLimitGeneration.load(std::memory_order_relaxed);
    if (m_generation != generation) {
        m_generation = generation;
        m_written = false;
        m_heldBack = 0;
    }
    // With the interval of 5 s, a message at 0 s is written, those at 1 s and 4 s are held back,
    // and one at 6 s is admitted with `suppressed` set to 2. m_written is tested first because
    // m_lastWritten means nothing before the first admission.
    if (m_written && now - m_lastWritten < m_interval) {
        // m_lastWritten stays put here; moving it would let a steady flood silence the message for
        // good.
        m_heldBack++;
        return false;
    }
    m_written = true;
    m_lastWritten = now;
    suppressed = m_heldBack;
    m_heldBack = 0;
    return true;
}

void _LogWriteLimited(const char* file, int line, int level, NRPLoggerInstance& logger, LogRateLimit& limit,
                      const char* format, ...) {
    uint64_t suppressed = 0;
    // The level is tested first, so a message the logger rejects neither starts an interval nor
    // adds to the count.
    if (!WillLog(level, logger) || !limit.Admit(suppressed))
        return;

    std::string header = formatHeader(file, line, logger);
    std::string text;
    if (suppressed > 0)
        text = header + std::to_string(suppressed) + " similar messages were not logged\n";
    va_list args;
    va_start(args, format);
    text += header + asOneLine(formatMessage(format, args));
    va_end(args);
    // The count and the message go out as one text, so another thread's line does not land between
    // them.
    writeLine(text);
}

void SetLogFile(const char* name, bool echo) {
    size_t length = strlen(name);
    if (length > LOG_FILE_NAME_MAX) {
        // Logged before the lock is taken, because this line itself goes through getDestination.
        LogErr(LOG_GENERAL, "Log file name of %zu characters is too long (at most %zu)\n", length,
               LOG_FILE_NAME_MAX);
        return;
    }
    std::lock_guard<std::mutex> lock(destinationLock);
    logToStdOut = echo;
    // The accepted length is at most 1023, so the last byte of the buffer stays zero throughout
    // the copy, and a reader without the lock stops inside the buffer.
    memset(signalSafeLogFileName, 0, sizeof(signalSafeLogFileName));
    memcpy(signalSafeLogFileName, name, length);
    // A new destination that cannot be opened gets its own notice.
    logFileUnopenable = false;
}

// Takes no lock, since the interrupted thread may hold destinationLock and could not release it
// until the handler returns.
void LogFromSignalHandler(const char* message) {
    size_t length = strlen(message);
    int fd = STDERR_FILENO;
    // An empty name selects standard error here, whereas writeLine discards the line.
    bool toFile = signalSafeLogFileName[0] != '\0' && strcmp(signalSafeLogFileName, "stderr") != 0 &&
                  strcmp(signalSafeLogFileName, "stdout") != 0;
    if (toFile)
        fd = open(signalSafeLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
    else if (strcmp(signalSafeLogFileName, "stdout") == 0)
        fd = STDOUT_FILENO;
    if (fd < 0)
        fd = STDERR_FILENO;
    ssize_t ignored = write(fd, message, length);
    (void)ignored;
    // Closes just the descriptor opened above, not a standard stream.
    if (toFile && fd != STDERR_FILENO)
        close(fd);
}

// Judges by the name alone, so the answer is true even while the file cannot be opened.
bool loggingToFile() {
    std::string destination;
    bool echo;
    getDestination(destination, echo);
    return !destination.empty() && destination != "stderr" && destination != "stdout";
}

// Uses the error level so that the version shows at whichever named level the logger has.
void logVersionInfo() {
    static const char* const rule = "=========================================\n";
    LogErr(LOG_GENERAL, "%s", rule);
    LogErr(LOG_GENERAL, "NRP %s\n", getNRPVersion());
    LogErr(LOG_GENERAL, "Branch: %s\n", getNRPBranch());
    LogErr(LOG_GENERAL, "%s", rule);
}

// The names match those levelFromName accepts, which lets the text from GetLogLevelString be
// parsed again; "unknown" is not among them.
std::string LogLevelToString(int level) {
    switch (level) {
    case LOG_LEVEL_ERROR:
        return "error";
    case LOG_LEVEL_WARN:
        return "warn";
    case LOG_LEVEL_INFO:
        return "info";
    case LOG_LEVEL_DEBUG:
        return "debug";
    case LOG_LEVEL_EXCESS:
        return "excess";
    default:
        return "unknown";
    }
}

void NRPLogger::Init() {
    // Two threads arriving first must not both fill the list. Once filled it is left alone here,
    // so the loops that follow Init() read it without the lock.
    std::lock_guard<std::mutex> lock(loggersLock);
    if (!loggers.empty())
        return;
    loggers = { &General, &ChannelOut, &ChannelData, &Command, &E131Bridge, &Effect, &MediaOut, &Playlist,
                &Schedule, &Sequence, &Settings, &Control, &Sync, &Plugin, &GPIO, &HTTP };
}

bool NRPLogger::SetLevel(std::string name, LogLevel level) {
    static const std::string settingPrefix = "LogLevel_";
    // Accepts a setting's key as it stands: "LogLevel_Sync" becomes "Sync".
    if (name.compare(0, settingPrefix.size(), settingPrefix) == 0)
        name.erase(0, settingPrefix.size());
    Init();
    bool found = false;
    for (NRPLoggerInstance* logger : loggers) {
        if (name == logger->name) {
            logger->level = level;
            found = true;
        }
    }
    if (!found)
        LogWarn(LOG_SETTINGS, "Invalid name for LoggerInstance: %s\n", name.c_str());
    return found;
}

bool NRPLogger::SetLevel(const char* loggerName, const char* levelName) {
    int level = levelFromName(levelName);
    // An unknown level is refused before a logger is touched.
    if (level == 0) {
        LogErr(LOG_SETTINGS, "Invalid name for LogLevel: %s\n", levelName);
        return false;
    }
    return SetLevel(std::string(loggerName), (LogLevel)level);
}

void NRPLogger::SetAllLevel(LogLevel level) {
    Init();
    for (NRPLoggerInstance* logger : loggers)
        logger->level = level;
}

int NRPLogger::MinimumLogLevel() {
    Init();
    int most = LOG_LEVEL_ERROR;
    // A larger number is more verbose, hence the maximum. load() supplies the plain int that
    // std::max needs to see two arguments of one type.
    for (NRPLoggerInstance* logger : loggers)
        most = std::max(most, logger->level.load());
    return most;
}

std::string NRPLogger::GetLogLevelString() {
    Init();
    std::string text;
    int previous = -1;
    // Joins neighbours of equal level, so a level can occur twice: info, info, debug, info gives
    // "info:General,ChannelOut;debug:ChannelData;info:Command".
    for (NRPLoggerInstance* logger : loggers) {
        int level = logger->level;
        if (previous == -1) {
            text += LogLevelToString(level) + ":";
        } else if (level == previous) {
            text += ",";
        } else {
            text += ";" + LogLevelToString(level) + ":";
        }
        text += logger->name;
        previous = level;
    }
    return text;
}

bool SetLogLevel(const char* levelName) {
    LogErr(LOG_SETTINGS, "Using Legacy Global Logging to set all to same Log Level of %s\n", levelName);
    static const char* const order[] = { "warn", "debug", "info", "excess", "error" };
    for (const char* name : order) {
        if (strcmp(levelName, name) == 0) {
            NRPLogger::INSTANCE.SetAllLevel((LogLevel)levelFromName(name));
            return true;
        }
    }
    LogErr(LOG_SETTINGS, "Unknown Log Level: %s\n", levelName);
    return false;
}

bool SetLogLevelComplex(std::string& levelText) {
    LogDebug(LOG_SETTINGS, "Attempting to parse Log Levels from %s\n", levelText.c_str());
    if (levelText.empty()) {
        LogWarn(LOG_SETTINGS, "Ignoring Empty String sent to SetLogLevelComplex");
        return false;
    }
    if (levelText.find(':') == std::string::npos) {
        LogDebug(LOG_SETTINGS, "Using simple loging for input \"%s\" as no colon found.\n", levelText.c_str());
        return SetLogLevel(levelText.c_str());
    }
    // Changes the caller's string. The added ";" ends the single group and leaves nothing behind
    // it to parse.
    if (levelText.find(';') == std::string::npos)
        levelText += ";";

    bool anySet = false;
    size_t groupStart = 0;
    // For "info:General,Sync;excess:Playlist" the first group ends at 17 and the next starts at
    // 18. That one runs to the end, 33, and groupStart becomes 34, which ends the loop.
    while (groupStart < levelText.size()) {
        size_t groupEnd = levelText.find(';', groupStart);
        if (groupEnd == std::string::npos)
            groupEnd = levelText.size();
        std::string group = levelText.substr(groupStart, groupEnd - groupStart);
        groupStart = groupEnd + 1;

        LogDebug(LOG_SETTINGS, "Outer Prase is %s\n", group.c_str());
        size_t colon = group.find(':');
        // A group without a colon, such as the empty one in ";;", is reported and skipped; the
        // others still apply.
        if (colon == std::string::npos) {
            LogErr(LOG_SETTINGS, "Invalid Log Level Token: %s\n", group.c_str());
            continue;
        }
        std::string levelName = group.substr(0, colon);
        size_t nameStart = colon + 1;
        // The "<=" lets "info:" yield one empty name, which SetLevel reports as invalid. After the
        // last name nameStart is size + 1 and the loop ends.
        while (nameStart <= group.size()) {
            size_t nameEnd = group.find(',', nameStart);
            if (nameEnd == std::string::npos)
                nameEnd = group.size();
            std::string loggerName = group.substr(nameStart, nameEnd - nameStart);
            nameStart = nameEnd + 1;
            LogDebug(LOG_SETTINGS, "Attempting to set %s to %s \n", loggerName.c_str(), levelName.c_str());
            if (NRPLogger::INSTANCE.SetLevel(loggerName.c_str(), levelName.c_str()))
                anySet = true;
        }
    }
    // True when at least one logger was set, even if other entries were refused; levels already
    // applied stay.
    return anySet;
}

bool SetLogLevelComplex(const char* levelText) {
    // The other overload may append to its argument, so it gets a copy.
    std::string text(levelText);
    return SetLogLevelComplex(text);
}
