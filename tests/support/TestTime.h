#pragma once
// Time in the unit tests: waiting a bounded while for another thread, local
// times in the zone a test picked, and a zone that is put back afterwards.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Polls `done` until it holds; false when `timeout` passed first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Local time in the current zone; daylight saving as the calendar has it.
inline time_t localTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Sets TZ for as long as it lives, then restores the zone found before.
class TimeZoneOverride {
public:
    explicit TimeZoneOverride(const char* zone) {
        const char* found = getenv("TZ");
        hadZone = found != nullptr;
        savedZone = found ? found : "";
        use(zone);
    }
    ~TimeZoneOverride() {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneOverride(const TimeZoneOverride&) = delete;
    TimeZoneOverride& operator=(const TimeZoneOverride&) = delete;

    void use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool hadZone = false;
    std::string savedZone;
};
