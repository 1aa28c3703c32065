#pragma once
// One row of the schedule: what runs (a playlist, a sequence or a command), on
// which days and dates, in which window of clock or sun-relative times, and
// its expansion into concrete start and end times.

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

// The wall clock the schedule reads. Tests point it at a clock of their own
// to stand the schedule on a chosen moment.
extern time_t (*scheduleClock)();
inline time_t ScheduleNow() {
    return scheduleClock();
}

// Day codes of a row; codes above 15 are sets of weekday bits.
enum ScheduleDay {
    SCHEDULE_SUNDAY = 0,
    SCHEDULE_MONDAY,
    SCHEDULE_TUESDAY,
    SCHEDULE_WEDNESDAY,
    SCHEDULE_THURSDAY,
    SCHEDULE_FRIDAY,
    SCHEDULE_SATURDAY,
    SCHEDULE_EVERYDAY,
    SCHEDULE_WEEKDAYS,
    SCHEDULE_WEEKEND,
    SCHEDULE_MWF,
    SCHEDULE_TTH,
    SCHEDULE_SUN_TO_THURS,
    SCHEDULE_FRI_SAT,
    SCHEDULE_ODD_DAY,
    SCHEDULE_EVEN_DAY,
    SCHEDULE_DAY_MASK = 0x10000,
};

// Weekday bits of a day set, Sunday the highest.
constexpr int SCHEDULE_SUNDAY_BIT = 0x4000;
constexpr int SCHEDULE_SATURDAY_BIT = 0x0100;
// The bit of weekday `weekday` (0 = Sunday).
constexpr int DayBit(int weekday) {
    return SCHEDULE_SUNDAY_BIT >> weekday;
}
// The weekdays a day code stands for; 0 for odd and even days.
int DayMaskForCode(int dayCode);

// Stop types of a playlist row.
enum ScheduleStopType {
    SCHEDULE_STOP_GRACEFUL = 0,
    SCHEDULE_STOP_HARD = 1,
    SCHEDULE_STOP_GRACEFUL_LOOP = 2,
};

class ScheduleEntry {
public:
    // Fills the row from a schedule-file object; false when the row is invalid.
    bool LoadFromJson(const Json::Value& row);
    // The older comma-separated form of a row.
    bool LoadFromString(const std::string& line);
    // The row as the schedule status shows it.
    Json::Value GetJson() const;

    // Appends the occurrence on day `dayOffset` (0 = the Sunday of this
    // week) unless it is over or outside the row's dates. Events before
    // `deltaLimit` are shifted by `timeDelta`, which is cleared once the
    // limit has passed.
    void pushStartEndTimes(int dayOffset, int& timeDelta, time_t deltaLimit);
    // Moves `when` to the sun-relative time `word` plus `offsetMinutes` on
    // its local date and stores that time of day in the three references.
    void GetTimeFromSun(time_t& when, const std::string& word, int offsetMinutes, int& hour, int& minute,
                        int& second);

    // A date text, with a holiday's short name replaced by its date.
    static std::string CheckHoliday(const std::string& date);
    // "YYYY-MM-DD" of a locale holiday; the year 0000 for a yearly date.
    static std::string DateFromLocaleHoliday(const Json::Value& holiday);
    static void CalculateEaster(int year, int& month, int& day);

    bool enabled = false;
    std::string playlist;
    // `playlist` names a file of the sequences folder.
    bool sequence = false;
    std::string command;
    // Shared, never changed after loading: items and copies of the row hold it.
    std::shared_ptr<const Json::Value> args;
    bool multisyncCommand = false;
    std::string multisyncHosts;
    int dayIndex = 0;
    int startHour = 12;
    int startMinute = 0;
    int startSecond = 0;
    int endHour = 12;
    int endMinute = 0;
    int endSecond = 0;
    // The playlist loops for the whole window.
    bool repeat = false;
    // Seconds between fresh starts within the window; 0 for none.
    int repeatInterval = 0;
    std::vector<std::pair<time_t, time_t>> startEndTimes;
    int startDate = 0;
    int endDate = 0;
    int stopType = SCHEDULE_STOP_GRACEFUL;
    int startTimeOffset = 0;
    int endTimeOffset = 0;
    std::string startTimeStr;
    std::string endTimeStr;
    std::string startDateStr;
    std::string endDateStr;

private:
    // Sets the date from a date text, or the default when it is not a date.
    static void SetDate(const std::string& text, int defaultDate, const char* defaultText, int& date,
                        std::string& dateText);
};
