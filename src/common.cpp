// Wall-clock time stamps, date integers and the scheduler's date-range test,
// display texts for durations and the local time, and whole-file helpers.

#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "log.h"

// ---- Time and dates -------------------------------------------------------

int64_t GetTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

int64_t GetTimeMS() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int DateStrToInt(const char* date) {
    if (!date || strlen(date) != 10 || date[4] != '-' || date[7] != '-') {
        return 0;
    }
    // atoi stops at the '-' that follows each part.
    return atoi(date) * 10000 + atoi(date + 5) * 100 + atoi(date + 8);
}

namespace {
int LocalDateInt(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// Brings a range whose end lies "before" its start (over the new year or a
// month end) into one increasing span of `period`, moving the date along
// with the end when it falls in the wrapped part.
void UnwrapRange(int& date, int start, int& end, int period) {
    date %= period;
    if (start > end) {
        if (date <= end) {
            date += period;
        }
        end += period;
    }
}
}

int GetCurrentDateInt(int daysToAdd) {
    return LocalDateInt(time(nullptr) + time_t(daysToAdd) * 86400);
}

bool DateInRange(int date, int startDate, int endDate) {
    LogExcess(LOG_GENERAL, "DateInRange, checking if %d (s) <= %d (c) <= %d (e)\n", startDate, date, endDate);
    if (startDate < 10000 || endDate < 10000) {
        startDate %= 10000;
        endDate %= 10000;
        UnwrapRange(date, startDate, endDate, 10000);
    }
    if (startDate < 100 || endDate < 100) {
        startDate %= 100;
        endDate %= 100;
        UnwrapRange(date, startDate, endDate, 100);
    }
    LogExcess(LOG_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", startDate, date, endDate);
    if (startDate == 0 && endDate == 0) {
        return true;
    }
    return startDate <= date && date <= endDate;
}

bool DateInRange(time_t when, int startDate, int endDate) {
    return DateInRange(LocalDateInt(when), startDate, endDate);
}

bool CurrentDateInRange(int startDate, int endDate) {
    return DateInRange(GetCurrentDateInt(), startDate, endDate);
}

std::string secondsToTime(int seconds) {
    std::string text;
    char buffer[32];
    if (seconds > 86400) {
        int days = seconds / 86400;
        snprintf(buffer, sizeof(buffer), "%d %s, ", days, days == 1 ? "day" : "days");
        text += buffer;
        seconds %= 86400;
    }
    if (seconds > 3600) {
        snprintf(buffer, sizeof(buffer), "%02d:", seconds / 3600);
        text += buffer;
        seconds %= 3600;
    }
    snprintf(buffer, sizeof(buffer), "%02d:%02d", seconds / 60, seconds % 60);
    return text + buffer;
}

std::string GetTimeStr(std::string format) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // Display formats are short; a result that does not fit comes back empty.
    char buffer[256];
    size_t length = strftime(buffer, sizeof(buffer), format.c_str(), &local);
    return std::string(buffer, length);
}

std::string GetDateStr(std::string format) {
    return GetTimeStr(std::move(format));
}

// ---- Files ----------------------------------------------------------------

bool FileExists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

bool FileExists(const std::string& path) {
    return FileExists(path.c_str());
}

bool DirectoryExists(const char* path) {
    DIR* dir = opendir(path);
    if (!dir) {
        return false;
    }
    closedir(dir);
    return true;
}

bool DirectoryExists(const std::string& path) {
    return DirectoryExists(path.c_str());
}

bool Touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool SetFilePerms(const char* path, bool isDirectory) {
    if (chmod(path, isDirectory ? 0775 : 0664) != 0) {
        LogDebug(LOG_GENERAL, "Unable to change the mode of %s\n", path);
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwnam_r("nrp", &entry, buffer, sizeof(buffer), &found) == 0 && found) {
        // Only root (or "nrp" itself) may do this; anyone else keeps the file.
        if (chown(path, found->pw_uid, found->pw_gid) != 0) {
            LogDebug(LOG_GENERAL, "Unable to give %s to the user nrp\n", path);
        }
    }
    return true;
}

bool SetFilePerms(const std::string& path, bool isDirectory) {
    return SetFilePerms(path.c_str(), isDirectory);
}

bool ReadFileContents(const std::string& path, std::string& contents) {
    contents.clear();
    // Non-blocking, so that opening a FIFO does not wait for a writer before
    // it can be refused.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    return ReadOpenFileContents(fd, path, contents);
}

bool ReadOpenFileContents(int fd, const std::string& path, std::string& contents) {
    contents.clear();
    struct stat info;
    const char* refused = nullptr;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        refused = "it is not a regular file";
    } else if (uint64_t(info.st_size) > MAX_READ_FILE_SIZE) {
        refused = "it is too large";
    } else {
        contents.reserve(info.st_size);
        // Read to the end rather than trusting the size: files under /proc and
        // /sys report a size of zero but still have contents.
        char buffer[16384];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof(buffer))) != 0) {
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                refused = "it cannot be read";
                break;
            }
            if (contents.size() + size_t(got) > MAX_READ_FILE_SIZE) {
                refused = "it is too large";
                break;
            }
            contents.append(buffer, size_t(got));
        }
    }
    close(fd);
    if (refused) {
        LogErr(LOG_GENERAL, "Not reading %s: %s (at most %zu bytes of a regular file are read)\n", path.c_str(),
               refused, MAX_READ_FILE_SIZE);
        contents.clear();
        contents.shrink_to_fit();
        return false;
    }
    return true;
}

std::string GetFileContents(const std::string& path) {
    std::string contents;
    if (!ReadFileContents(path, contents)) {
        return contents;
    }
    size_t end = contents.find_last_not_of('\0');
    contents.resize(end == std::string::npos ? std::min<size_t>(contents.size(), 1) : end + 1);
    return contents;
}

namespace {
bool WriteAll(int fd, const std::string& contents) {
    const char* next = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t written = write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += written;
        left -= written;
    }
    return true;
}
}

bool PutFileContents(const std::string& path, const std::string& contents) {
    // The temporary file must be in the target's directory so that rename
    // replaces the target in one step (a rename cannot cross file systems).
    std::string tempPath = path + ".XXXXXX";
    int fd = mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) {
        LogErr(LOG_GENERAL, "ERROR: Unable to open %s for writing.\n", path.c_str());
        return false;
    }
    const char* failedStep = nullptr;
    int error = 0;
    if (!WriteAll(fd, contents)) {
        failedStep = "write";
        error = errno;
    } else if (fsync(fd) != 0) {
        // Players lose power without warning; without the sync a crash right
        // after the rename can leave an empty file in place of the old one.
        failedStep = "flush";
        error = errno;
    }
    if (close(fd) != 0 && !failedStep) {
        failedStep = "close";
        error = errno;
    }
    if (!failedStep) {
        // Set before the rename so the file never appears with mkstemp's 0600.
        SetFilePerms(tempPath);
        if (rename(tempPath.c_str(), path.c_str()) != 0) {
            failedStep = "replace";
            error = errno;
        }
    }
    if (failedStep) {
        LogErr(LOG_GENERAL, "ERROR: Unable to %s %s: %s\n", failedStep, path.c_str(),
               std::system_category().message(error).c_str());
        unlink(tempPath.c_str());
        return false;
    }
    return true;
}

void CloseOpenFiles() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    if (close_range(3, ~0U, 0) == 0) {
        return;
    }
#endif
    // Kernels before 5.9 lack close_range.
    long maxFiles = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < maxFiles; ++fd) {
        if (fcntl(int(fd), F_GETFD) != -1) {
            close(int(fd));
        }
    }
}
