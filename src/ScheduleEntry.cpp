// Schedule rows: reading them from the schedule file, holiday and sun-relative
// dates and times, and their occurrences on given days of the week.

#include "ScheduleEntry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <json/json.h>

#include "NRPLocale.h"
#include "SunRise.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Turns a schedule row into typed fields, and those fields into concrete pairs of start and end
// times. A row is loaded first, from JSON or from comma-separated text, and holiday names become
// dates at that moment. pushStartEndTimes is then called once per wanted day: it places the window
// on that day, asks GetTimeFromSun for times given as a word, and appends to startEndTimes for the
// caller to read. Whatever depends on today goes through scheduleClock, so replacing that pointer
// moves holidays and occurrences together.
static time_t SystemClock() {
    return time(nullptr);
}
time_t (*scheduleClock)() = SystemClock;

namespace {
// Used when the settings give no usable place.
constexpr double DEFAULT_LATITUDE = 38.8339;
constexpr double DEFAULT_LONGITUDE = -104.8214;

// Dates are packed as year * 10000 + month * 100 + day, so comparing the numbers compares the
// dates. SetDate falls back to these two when a text does not resolve to a date.
constexpr int DEFAULT_START_DATE = 20190101;
constexpr int DEFAULT_END_DATE = 20991231;

// Schedule files are written by people and by the web UI alike, so values
// are read without trusting their JSON type: numbers, booleans and decimal
// texts all give numbers; anything else gives the fallback.
long long LargeIntOf(const Json::Value& value, long long fallback = 0) {
    // A text counts by its leading integer: "12abc" gives 12, and a text without one gives 0.
    if (value.isString())
        return strtoll(value.asCString(), nullptr, 10);
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    // asInt64 throws above the signed range, so values that fit an unsigned number are read as
    // unsigned and then converted.
    if (value.isIntegral())
        return value.isUInt64() ? static_cast<long long>(value.asUInt64()) : value.asInt64();
    // Whole doubles in integer range were taken above; fractions are cut toward zero, so -1.9
    // gives -1. The bound lies just under 2^63 (about 9.22e18), because converting a double that
    // the target type cannot hold is undefined.
    if (value.isDouble()) {
        double number = value.asDouble();
        if (std::isfinite(number) && std::fabs(number) < 9.2e18)
            return static_cast<long long>(number);
    }
    return fallback;
}

int IntOf(const Json::Value& value, int fallback = 0) {
    long long number = LargeIntOf(value, fallback);
    // A number too large for an int gives the fallback instead of a wrapped value: 3000000000
    // gives 0 by default.
    if (number > INT32_MAX || number < INT32_MIN)
        return fallback;
    return static_cast<int>(number);
}

std::string TextOf(const Json::Value& value) {
    // asString throws on arrays and objects. They give an empty text here, as null does, and
    // LoadFromJson takes an empty time or date for a missing one.
    return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : "";
}

bool BoolOf(const Json::Value& value) {
    // The word "true" needs its own test because it has no leading digits. "1" is true as well;
    // "0", "false" and an empty text are false.
    if (value.isString())
        return value.asString() == "true" || strtol(value.asCString(), nullptr, 10) != 0;
    return LargeIntOf(value) != 0;
}

// "HH:MM:SS", each part read up to its first non-digit; missing parts are 0.
void mapTimeString(const std::string& text, int& hour, int& minute, int& second) {
    // "7:30" gives 7, 30 and 0. Ranges are not checked here: LocalTimeOnDay normalizes the parts
    // later, so 24:00:00 becomes midnight of the following day.
    std::vector<std::string> parts = split(text, ':');
    int* fields[] = { &hour, &minute, &second };
    for (size_t i = 0; i < 3; i++)
        *fields[i] = i < parts.size() ? static_cast<int>(strtol(parts[i].c_str(), nullptr, 10)) : 0;
}

std::string TimeText(int hour, int minute, int second) {
    // Three ints of up to 11 characters, two colons and the terminator need 36 bytes at most.
    char text[40];
    snprintf(text, sizeof(text), "%02d:%02d:%02d", hour, minute, second);
    return text;
}

// The local time `days` days after `when`'s date at the given clock time.
// Calendar arithmetic, so a day across a daylight-saving change keeps its
// clock times.
time_t LocalTimeOnDay(time_t when, int days, int hour, int minute, int second) {
    struct tm local;
    localtime_r(&when, &local);
    // The day may run past the month's end; mktime normalizes it, so January 32 becomes February
    // 1. Negative `days` work the same way.
    local.tm_mday += days;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime work out whether daylight saving applies on the target day. Keeping the flag
    // of `when` would shift the result by an hour across a change.
    local.tm_isdst = -1;
    return mktime(&local);
}

// Minutes of wall-clock time from `from` to `to`: equal to the elapsed
// minutes except across a change of the UTC offset, which it leaves out.
double WallClockMinutes(time_t from, time_t to) {
    struct tm fromLocal;
    struct tm toLocal;
    localtime_r(&from, &fromLocal);
    localtime_r(&to, &toLocal);
    // On a day whose clocks go forward at 2:00, midnight to 6:00 is 300 elapsed minutes; the
    // offset grew by 3600 seconds, so the result is 360, which is what the clock on the wall says.
    return (static_cast<double>(to - from) + static_cast<double>(toLocal.tm_gmtoff - fromLocal.tm_gmtoff)) / 60.0;
}

bool ParseCoordinate(const std::string& text, double limit, double& value) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    value = strtod(text.c_str(), &end);
    // The whole text must be a number: "38.8N" stops before the end and fails. `value` has been
    // written even then, so a caller must overwrite it on failure.
    return errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(value) && std::fabs(value) <= limit;
}

// The place of the settings "Latitude" and "Longitude", or the default place.
void SunCoordinates(double& latitude, double& longitude) {
    std::string latitudeText = getSetting("Latitude", "");
    std::string longitudeText = getSetting("Longitude", "");
    TrimWhiteSpace(latitudeText);
    TrimWhiteSpace(longitudeText);
    if (latitudeText.empty() || longitudeText.empty()) {
        LogErr(LOG_SCHEDULE, "Error, Latitude/Longitude not filled in, using Tarvel, Colorado coordinates!\n");
    } else if (!ParseCoordinate(latitudeText, 90, latitude) || !ParseCoordinate(longitudeText, 180, longitude)) {
        LogErr(LOG_SCHEDULE, "Error, Latitude/Longitude '%s'/'%s' are not valid, using Tarvel, Colorado coordinates!\n",
               latitudeText.c_str(), longitudeText.c_str());
    } else {
        // The only way out that keeps the settings. If either text is empty or invalid, both
        // coordinates are replaced below, so a configured latitude is not paired with the default
        // longitude.
        return;
    }
    latitude = DEFAULT_LATITUDE;
    longitude = DEFAULT_LONGITUDE;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table; DateFromLocaleHoliday checks it before
// calling.
int DaysInMonth(int year, int month) {
    static const int DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

// 0 = Sunday (Sakamoto's method).
int WeekdayOf(int year, int month, int day) {
    static const int OFFSETS[] = { 0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4 };
    // January and February count to the year before, which puts the leap day at the end of the
    // counted year. For 2024-07-04 the sum is 2024 + 506 - 20 + 5 + 5 + 4 = 2524, and 2524 % 7 =
    // 4, a Thursday.
    if (month < 3)
        year--;
    return (year + year / 4 - year / 100 + year / 400 + OFFSETS[month - 1] + day) % 7;
}

int Modulo7(int value) {
    // In C++ the remainder takes the sign of the dividend, so -2 % 7 is -2; adding 7 and reducing
    // again gives 5.
    return ((value % 7) + 7) % 7;
}

// A yearly date text for the month and day of year-month-day, with the day
// allowed to run outside the month (calendar arithmetic brings it back).
std::string YearlyDate(int year, int month, int day) {
    struct tm date = {};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = 12;
    // timegm works in UTC, where no clock change can disturb the date. November 31 comes back as
    // December 1.
    time_t normalized = timegm(&date);
    gmtime_r(&normalized, &date);
    char text[40];
    // The year is written as 0000 to mark a yearly date. The result has ten characters, the length
    // SetDate requires.
    snprintf(text, sizeof(text), "0000-%02d-%02d", date.tm_mon + 1, date.tm_mday);
    return text;
}
}

int DayMaskForCode(int dayCode) {
    // Indexed from SCHEDULE_EVERYDAY, so the order must follow the enum. Weekdays, for example,
    // are the bits from Monday (0x2000) down to Friday (0x0200), which add up to 0x3E00.
    static const int SET_MASKS[] = {
        0x7F00,  // Everyday
        0x3E00,  // Weekdays
        0x4100,  // Weekends
        0x2A00,  // Mon/Wed/Fri
        0x1400,  // Tues-Thurs: Tuesday and Thursday
        0x7C00,  // Sun-Thurs
        0x0300,  // Fri/Sat
    };
    if (dayCode < 0)
        return 0;
    if (dayCode <= SCHEDULE_SATURDAY)
        return DayBit(dayCode);
    if (dayCode <= SCHEDULE_FRI_SAT)
        return SET_MASKS[dayCode - SCHEDULE_EVERYDAY];
    // Odd and even days fall on different weekdays from week to week, so no mask can describe
    // them; the scheduler picks their days by counting.
    if (dayCode <= SCHEDULE_EVEN_DAY)
        return 0;
    // Larger codes carry the weekday bits themselves: 0x12000 gives 0x2000, Monday.
    return dayCode & 0x7F00;
}

void ScheduleEntry::SetDate(const std::string& text, int defaultDate, const char* defaultText, int& date,
                            std::string& dateText) {
    // Length alone decides whether the resolved text counts as a date: "YYYY-MM-DD" has ten
    // characters. The text as written is stored beside the number, so a holiday row keeps showing
    // the holiday's name.
    std::string resolved = CheckHoliday(text);
    if (resolved.size() == 10) {
        date = DateStrToInt(resolved.c_str());
        dateText = text;
    } else {
        date = defaultDate;
        dateText = defaultText;
    }
}

bool ScheduleEntry::LoadFromJson(const Json::Value& row) {
    // A false return may leave the row partly filled, so the caller has to drop it.
    if (!row.isObject()) {
        LogErr(LOG_SCHEDULE, "Invalid Schedule Entry, not an object: %s\n", SaveJsonToString(row, "").c_str());
        return false;
    }
    enabled = IntOf(row["enabled"]) != 0;
    playlist = TextOf(row["playlist"]);
    dayIndex = IntOf(row["day"]);
    // One code carries two settings. 1 means looping; from 100 up, the hundreds are minutes
    // between fresh starts, so 1500 gives 15 * 60 = 900 seconds and no looping.
    int repeatCode = IntOf(row["repeat"]);
    repeat = repeatCode == 1;
    repeatInterval = (repeatCode / 100) * 60;
    sequence = BoolOf(row["sequence"]);
    command = TextOf(row["command"]);
    args = std::make_shared<const Json::Value>(row["args"]);
    multisyncCommand = IntOf(row["multisyncCommand"]) != 0;
    multisyncHosts = TextOf(row["multisyncHosts"]);

    startTimeStr = TextOf(row["startTime"]);
    if (startTimeStr.empty()) {
        LogErr(LOG_SCHEDULE, "Missing or invalid startTime for playlist %s\n", playlist.c_str());
        return false;
    }
    // A time without a colon is a sun word. Its clock fields keep their defaults until
    // GetTimeFromSun fills them in.
    if (startTimeStr.find(':') != std::string::npos)
        mapTimeString(startTimeStr, startHour, startMinute, startSecond);

    endTimeStr = TextOf(row["endTime"]);
    if (endTimeStr.empty()) {
        LogErr(LOG_SCHEDULE, "Missing or invalid endTime for playlist %s\n", playlist.c_str());
        return false;
    }
    if (endTimeStr.find(':') != std::string::npos)
        mapTimeString(endTimeStr, endHour, endMinute, endSecond);

    // A number is taken whole and kept in 32 bits; a text by its leading integer.
    startTimeOffset = static_cast<int>(LargeIntOf(row["startTimeOffset"]));
    endTimeOffset = static_cast<int>(LargeIntOf(row["endTimeOffset"]));

    std::string dateText = TextOf(row["startDate"]);
    if (dateText.empty()) {
        LogErr(LOG_SCHEDULE, "Missing or invalid startDate for playlist %s\n", playlist.c_str());
        return false;
    }
    SetDate(dateText, DEFAULT_START_DATE, "20190101", startDate, startDateStr);

    dateText = TextOf(row["endDate"]);
    if (dateText.empty()) {
        LogErr(LOG_SCHEDULE, "Missing or invalid endDate for playlist %s\n", playlist.c_str());
        return false;
    }
    SetDate(dateText, DEFAULT_END_DATE, "20991231", endDate, endDateStr);

    stopType = IntOf(row["stopType"]);
    return true;
}

bool ScheduleEntry::LoadFromString(const std::string& line) {
    std::vector<std::string> fields = split(line, ',');
    if (fields.size() < 10) {
        LogErr(LOG_SCHEDULE, "Invalid Schedule Entry: '%s', %d elements\n", line.c_str(),
               static_cast<int>(fields.size()));
        return false;
    }
    // strtol yields 0 for a field without a leading number, so a malformed field does not reject
    // the row.
    auto number = [&fields](size_t i) { return static_cast<int>(strtol(fields[i].c_str(), nullptr, 10)); };
    enabled = number(0) != 0;
    playlist = fields[1];
    dayIndex = number(2);
    startHour = number(3);
    startMinute = number(4);
    startSecond = number(5);
    endHour = number(6);
    endMinute = number(7);
    endSecond = number(8);
    repeat = number(9) != 0;
    // The form only has clock times: written out, they keep the row from
    // counting as sun-relative, as an empty time text would.
    startTimeStr = TimeText(startHour, startMinute, startSecond);
    endTimeStr = TimeText(endHour, endMinute, endSecond);
    // Fields from here on are optional, because older rows may end after the repeat field.
    if (fields.size() > 10)
        SetDate(fields[10], DEFAULT_START_DATE, "20190101", startDate, startDateStr);
    if (fields.size() > 11)
        SetDate(fields[11], DEFAULT_END_DATE, "20991231", endDate, endDateStr);
    if (fields.size() > 12)
        stopType = number(12);
    return true;
}

Json::Value ScheduleEntry::GetJson() const {
    Json::Value row;
    row["enabled"] = enabled ? 1 : 0;
    row["playlist"] = playlist;
    // Command details appear only for a row without a playlist; an empty playlist name is what
    // makes a row a command row.
    if (playlist.empty()) {
        row["command"] = command;
        row["args"] = args ? *args : Json::Value();
        row["multisyncCommand"] = multisyncCommand;
        row["multisyncHosts"] = multisyncHosts;
    }
    row["day"] = dayIndex;
    // Written from the clock fields, so a sun-relative row shows the time last computed for it,
    // not its word.
    row["startTime"] = TimeText(startHour, startMinute, startSecond);
    row["endTime"] = TimeText(endHour, endMinute, endSecond);
    row["repeat"] = repeat ? 1 : 0;
    // In seconds and apart from "repeat", unlike the combined code LoadFromJson reads; this object
    // is not meant to be loaded back.
    row["repeatInterval"] = repeatInterval;
    row["startDate"] = startDateStr;
    row["endDate"] = endDateStr;
    row["stopType"] = stopType;
    row["stopTypeStr"] = stopType == SCHEDULE_STOP_GRACEFUL_LOOP ? "Graceful Loop"
                         : stopType == SCHEDULE_STOP_HARD        ? "Hard"
                                                                 : "Graceful";
    return row;
}

void ScheduleEntry::GetTimeFromSun(time_t& when, const std::string& word, int offsetMinutes, int& hour, int& minute,
                                   int& second) {
    double latitude;
    double longitude;
    // Both coordinates are set on each path through SunCoordinates, so leaving them uninitialized
    // above is fine.
    SunCoordinates(latitude, longitude);

    struct tm date;
    localtime_r(&when, &date);
    int year = date.tm_year + 1900;
    int month = date.tm_mon + 1;
    int day = date.tm_mday;
    LogExcess(LOG_SCHEDULE, "Lat/Lon: %.6f, %.6f\n", latitude, longitude);
    LogExcess(LOG_SCHEDULE, "Lookup Date is %02d/%02d/%04d\n", month, day, year);

    // The events nearest local noon are that date's own, whatever time of
    // day `when` carries from an earlier computation.
    bool civil = word == "Dawn" || word == "Dusk";
    SunRise sun;
    sun.calculate(latitude, longitude, LocalTimeOnDay(when, 0, 12, 0, 0),
                  civil ? SunRise::CIVIL_TWILIGHT : SunRise::SUNRISE_SUNSET);

    time_t midnight = LocalTimeOnDay(when, 0, 0, 0, 0);
    // A word that matches none of the four keeps 0, so the result is midnight plus the offset.
    double sunOffset = 0;
    if (word == "SunRise" || word == "Dawn")
        sunOffset = WallClockMinutes(midnight, sun.riseTime);
    else if (word == "SunSet" || word == "Dusk")
        sunOffset = WallClockMinutes(midnight, sun.setTime);
    double total = sunOffset + offsetMinutes;

    // The result must stay on the date of `when`. Sunset at 20:30 is minute 1230; with an offset
    // of 240 the total is 1470, past the day's 1440 minutes, so 20:00 is used instead.
    if (total < 0 || total >= 1440) {
        bool early = total < 0;
        LogWarn(LOG_SCHEDULE,
                "%s offset calculated as %.2f minutes, using %s. Check your time zone to make sure it is valid.\n",
                word.c_str(), total, early ? "8AM" : "8PM");
        LogWarn(LOG_SCHEDULE, "w: %lld, m: %lld, rt: %lld, st: %lld\n", static_cast<long long>(when),
                static_cast<long long>(midnight), static_cast<long long>(sun.riseTime),
                static_cast<long long>(sun.setTime));
        LogWarn(LOG_SCHEDULE,
                "info: %s, infoOffset: %d, sunOffset: %.4f, lat: %.6f, lon: %.6f, date: %02d/%02d/%04d\n",
                word.c_str(), offsetMinutes, total, latitude, longitude, month, day, year);
        hour = early ? 8 : 20;
        minute = 0;
        second = 0;
        when = LocalTimeOnDay(when, 0, hour, minute, second);
        return;
    }

    LogExcess(LOG_SCHEDULE, "%s Time Offset: %.2f minutes\n", word.c_str(), total);
    // A total of 400.50 minutes gives hour 6 and minute 40. The hundredths left over, 50, make 50
    // * 0.01 * 60 = 30 seconds.
    int minutes = static_cast<int>(total);
    hour = minutes / 60;
    minute = minutes % 60;
    second = static_cast<int>((static_cast<int>(total * 100) % 100) * 0.01 * 60);
    when = LocalTimeOnDay(when, 0, hour, minute, second);
    LogExcess(LOG_SCHEDULE, "%s on %0d/%d/%d is at %02d:%02d:%02d\n", word.c_str(), month, day, year, hour, minute,
              second);
}

void ScheduleEntry::pushStartEndTimes(int dayOffset, int& timeDelta, time_t deltaLimit) {
    time_t now = ScheduleNow();
    struct tm today;
    localtime_r(&now, &today);
    // `dayOffset` counts from this week's Sunday. On a Wednesday (3), offset 5 is two days ahead
    // and offset -1 is last Saturday, four days back.
    int days = dayOffset - today.tm_wday;

    time_t start = LocalTimeOnDay(now, days, startHour, startMinute, startSecond);
    time_t end = LocalTimeOnDay(now, days, endHour, endMinute, endSecond);
    bool sunStart = startTimeStr.find(':') == std::string::npos;
    bool sunEnd = endTimeStr.find(':') == std::string::npos;
    // Only the date of the preliminary time matters here. The clock fields are overwritten too, so
    // they hold the values of the day computed last.
    if (sunStart)
        GetTimeFromSun(start, startTimeStr, startTimeOffset, startHour, startMinute, startSecond);
    if (sunEnd)
        GetTimeFromSun(end, endTimeStr, endTimeOffset, endHour, endMinute, endSecond);

    // Equal times do not count as crossing midnight; such a window stays a single moment. The
    // end's sun time is looked up again because it differs on the next day.
    if (end < start) {
        // The window runs past midnight: it ends on the next calendar day.
        end = LocalTimeOnDay(now, days + 1, endHour, endMinute, endSecond);
        if (sunEnd)
            GetTimeFromSun(end, endTimeStr, endTimeOffset, endHour, endMinute, endSecond);
    }

    if (now > end)
        return;
    // Only the start counts: a window that starts on the end date runs whole.
    if (!DateInRange(start, startDate, endDate))
        return;

    if (timeDelta != 0) {
        if (now < deltaLimit) {
            // A start that has already passed is not moved, so a running occurrence keeps the
            // start time by which it is recognized after a reload; its end can still move.
            if (start < deltaLimit && start > now)
                start += timeDelta;
            if (end < deltaLimit)
                end += timeDelta;
        } else {
            // Clearing the reference tells the caller that the shift has expired.
            timeDelta = 0;
        }
    }

    // With start equal to end the loop below would add nothing, so a momentary window is added
    // here.
    if (repeatInterval <= 0 || start == end) {
        startEndTimes.emplace_back(start, end);
        return;
    }
    // Fresh starts every interval; the first slot may outlast a short window.
    time_t slotEnd = start + repeatInterval - 1;
    // From 18:00 to 19:00 with 1500 seconds the slots are 18:00:00 to 18:24:59, 18:25:00 to
    // 18:49:59 and 18:50:00 to 19:00:00, the last one cut at the window's end.
    for (time_t slotStart = start; slotStart < end; slotStart += repeatInterval) {
        startEndTimes.emplace_back(slotStart, slotEnd);
        slotEnd = std::min(slotEnd + repeatInterval, end);
    }
}

std::string ScheduleEntry::CheckHoliday(const std::string& date) {
    // Texts that start with a digit are taken as dates already, which spares them the locale
    // lookup.
    if (date.empty() || (date[0] >= '0' && date[0] <= '9'))
        return date;
    Json::Value locale = LocaleHolder::GetLocale();
    // The object test must come first, since looking up a key in a JSON value of another kind
    // throws.
    if (!locale.isObject() || !locale["holidays"].isArray())
        return date;
    for (const Json::Value& holiday : locale["holidays"]) {
        if (holiday.isObject() && TextOf(holiday["shortName"]) == date)
            return DateFromLocaleHoliday(holiday);
    }
    return date;
}

std::string ScheduleEntry::DateFromLocaleHoliday(const Json::Value& holiday) {
    char text[40];
    const Json::Value& calc = holiday["calc"];
    // A holiday without a calculation has a fixed date. A missing year reads as 0 and prints as
    // 0000, which makes the date yearly.
    if (!calc.isObject()) {
        snprintf(text, sizeof(text), "%04d-%02d-%02d", IntOf(holiday["year"]), IntOf(holiday["month"]),
                 IntOf(holiday["day"]));
        return text;
    }

    std::string type = TextOf(calc["type"]);
    int week = IntOf(calc["week"]);
    int dow = IntOf(calc["dow"]);
    int offset = IntOf(calc["offset"]);
    time_t now = ScheduleNow();
    struct tm today;
    localtime_r(&now, &today);
    int year = today.tm_year + 1900;

    if (type == "head" || type == "tail") {
        int month = IntOf(calc["month"]);
        if (month < 1 || month > 12) {
            LogErr(LOG_SCHEDULE, "Invalid month %d for holiday calculation type %s\n", month, type.c_str());
            return "0000-00-00";
        }
        // A month that is over this year is looked up in the next.
        if (today.tm_mon + 1 > month)
            year++;
        int firstWeekday = WeekdayOf(year, month, 1);
        int length = DaysInMonth(year, month);
        int day;
        if (type == "head") {
            // `week` counts from 1. For the fourth Thursday of November 2024 the month starts on a
            // Friday (5): Modulo7(4 - 5) + 1 = 7 is the first Thursday, and 7 + 21 = 28.
            day = Modulo7(dow - firstWeekday) + 1 + 7 * (week - 1) + offset;
        } else {
            int lastWeekday = (firstWeekday + length - 1) % 7;
            // Counted back from the month's end. May 2024 ends on a Friday (5), so its last Monday
            // is 31 - Modulo7(5 - 1) = 27.
            day = length - Modulo7(lastWeekday - dow) - 7 * (week - 1) + offset;
        }
        return YearlyDate(year, month, day);
    }
    if (type == "easter") {
        int month;
        int day;
        CalculateEaster(year, month, day);
        // `month` counts from 1 and tm_mon from 0. An April Easter gives way to next year's from
        // September on, a March one from August on.
        if (month + 3 < today.tm_mon)
            CalculateEaster(++year, month, day);
        return YearlyDate(year, month, day + offset);
    }
    LogErr(LOG_SCHEDULE, "Unknown holiday calculation type %s\n", type.c_str());
    return "0000-00-00";
}

void ScheduleEntry::CalculateEaster(int year, int& month, int& day) {
    // The anonymous Gregorian algorithm (Meeus/Jones/Butcher).
    int a = year % 19;
    int b = year / 100;
    int c = year % 100;
    int d = b / 4;
    int e = b % 4;
    int f = (b + 8) / 25;
    int g = (b - f + 1) / 3;
    int h = (19 * a + b - d - g + 15) % 30;
    int i = c / 4;
    int k = c % 4;
    int l = (32 + 2 * e + 2 * i - h - k) % 7;
    int m = (a + 11 * h + 22 * l) / 451;
    // For 2024 the sum h + l - 7 * m + 114 is 4 + 5 - 0 + 114 = 123; 123 / 31 = 3 and 123 % 31 + 1
    // = 31, so Easter is March 31.
    month = (h + l - 7 * m + 114) / 31;
    day = ((h + l - 7 * m + 114) % 31) + 1;
}
