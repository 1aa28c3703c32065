// Tests of schedule rows: reading them, holiday and sun-relative dates and
// times, and their occurrences, on a clock and in a time zone the tests choose.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "NRPLocale.h"
#include "ScheduleEntry.h"
#include "SunRise.h"
#include "log.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

// Loads schedule rows from JSON or comma-separated text, asks them for the start and end times of
// a chosen day, and compares the results with dates worked out by hand or by other calculations.
// Most tests set fakeNow first, because the schedule code reads the time through scheduleClock and
// counts day offsets from the Sunday of the current week. A row then goes through Loaded, and
// Occurrences makes it push its times into startEndTimes. Computed sun times and fallbacks also
// show up in GetJson and the captured log, which must be read after the occurrences have been
// pushed.
time_t fakeNow = 0;
time_t FakeClock() {
    return fakeNow;
}

// The schedule's clock stands still at `fakeNow`, in a zone with daylight
// saving (New York unless a test picks another), with the shipped locale files.
class ScheduleEntryTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The real clock can be replaced at once, because savedClock took its value when the
        // fixture was constructed, before SetUp ran.
        scheduleClock = FakeClock;
        savedLocaleDirectory = LocaleHolder::localeDirectory;
        LocaleHolder::localeDirectory = getNRPDDir("/etc/locale/");
        SetSetting("Locale", "US");
        // Cleared after both the directory and the Locale setting have changed, so that holidays
        // are looked up in the chosen locale and not in data loaded before.
        LocaleHolder::ClearCache();
        SetSetting("Latitude", "40.7128");
        SetSetting("Longitude", "-74.0060");
        NRPLogger::INSTANCE.SetLevel("Schedule", LOG_LEVEL_INFO);
    }
    void TearDown() override {
        // The clock and the directory return to their saved values, while the settings are put
        // back to empty text. The cache is cleared again so that later tests do not see the US
        // holidays loaded here.
        scheduleClock = savedClock;
        LocaleHolder::localeDirectory = savedLocaleDirectory;
        SetSetting("Locale", "");
        LocaleHolder::ClearCache();
        SetSetting("Latitude", "");
        SetSetting("Longitude", "");
        NRPLogger::INSTANCE.SetLevel("Schedule", LOG_LEVEL_INFO);
        LoggedTest::TearDown();
    }

    // A playlist row with the given keys over a valid base.
    static Json::Value Row(const Json::Value& overrides = Json::Value()) {
        // The base is open from 18:00 to 19:00 on all days of 2024 without repeating. A null
        // override is stored as a null value and does not remove the key; a test that needs the
        // key absent must call removeMember itself.
        Json::Value row;
        row["enabled"] = 1;
        row["playlist"] = "A";
        row["day"] = 7;
        row["startTime"] = "18:00:00";
        row["endTime"] = "19:00:00";
        row["startDate"] = "2024-01-01";
        row["endDate"] = "2024-12-31";
        row["repeat"] = 0;
        for (const auto& key : overrides.getMemberNames())
            row[key] = overrides[key];
        return row;
    }

    // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one. After a failure the entry is still handed back.
    static ScheduleEntry Loaded(const Json::Value& overrides) {
        ScheduleEntry entry;
        EXPECT_TRUE(entry.LoadFromJson(Row(overrides)));
        return entry;
    }

    // The occurrences of one day offset, with no shift of near events.
    static std::vector<std::pair<time_t, time_t>> Occurrences(ScheduleEntry& entry, int dayOffset) {
        // The list is cleared first because pushStartEndTimes appends, so one entry can be asked
        // about several days in turn. The entry is not const: a push also updates the times that
        // GetJson shows.
        int delta = 0;
        entry.startEndTimes.clear();
        entry.pushStartEndTimes(dayOffset, delta, 0);
        return entry.startEndTimes;
    }

    // Values keep their JSON type, so a test can pass "-30" and -30 as different inputs.
    static Json::Value Keys(std::initializer_list<std::pair<const char*, Json::Value>> keys) {
        Json::Value object(Json::objectValue);
        for (const auto& [key, value] : keys)
            object[key] = value;
        return object;
    }

    // Counts messages and not matches: a message that holds the text twice adds 1. The log keeps
    // growing during a test, so the count covers all that was logged so far.
    int LogCount(const std::string& text) const {
        int count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }

    // As a member, the zone is in force before SetUp and lasts for the whole test; a test changes
    // it with zone.use.
    TimeZoneOverride zone{ "America/New_York" };

private:
    time_t (*savedClock)() = scheduleClock;
    std::string savedLocaleDirectory;
};

using Pairs = std::vector<std::pair<time_t, time_t>>;

// ---- Reading rows ------------------------------------------------------------

TEST_F(ScheduleEntryTest, RepeatCodeGivesFlagOrInterval) {
    // 0 and 1 switch the repeat flag. The larger codes are hundredths of a minute with the
    // fraction dropped: 1500 / 100 = 15 minutes = 900 seconds, and 150 gives 1 minute = 60
    // seconds, not 90.
    const struct {
        int code;
        bool repeat;
        int interval;
    } cases[] = { { 0, false, 0 }, { 1, true, 0 }, { 1500, false, 900 }, { 6000, false, 3600 }, { 150, false, 60 } };
    for (const auto& c : cases) {
        ScheduleEntry entry = Loaded(Keys({ { "repeat", c.code } }));
        EXPECT_EQ(entry.repeat, c.repeat) << c.code;
        EXPECT_EQ(entry.repeatInterval, c.interval) << c.code;
    }
}

TEST_F(ScheduleEntryTest, OffsetsAreTextOrNumbersKeptIn32Bits) {
    // Text is read up to its first non-digit, so "15 minutes" is 15 and "soon" is 0. Numbers lose
    // their fraction, 12.9 becoming 12, and wide ones wrap to 32 bits: 4294967266 is 2^32 - 30,
    // which is read as -30.
    const std::pair<Json::Value, int> cases[] = {
        { Json::Value("-30"), -30 },   { Json::Value(-30), -30 },  { Json::Value("15 minutes"), 15 },
        { Json::Value("soon"), 0 },    { Json::Value(), 0 },      { Json::Value(Json::Int64(4294967266LL)), -30 },
        { Json::Value(12.9), 12 },
    };
    for (const auto& [value, expected] : cases) {
        ScheduleEntry entry = Loaded(Keys({ { "startTimeOffset", value }, { "endTimeOffset", value } }));
        EXPECT_EQ(entry.startTimeOffset, expected) << value.toStyledString();
        EXPECT_EQ(entry.endTimeOffset, expected) << value.toStyledString();
    }
}

TEST_F(ScheduleEntryTest, DateTextsGiveDatesHolidaysOrDefaults) {
    // Dates become the number yyyymmdd, and year 0000 leaves just the month and day: "0000-12-24"
    // is 1224. A holiday is resolved to its date while the row keeps its name. Text without the
    // dashed ten-character form that is no known holiday is replaced by the default, in the stored
    // text as well.
    const struct {
        const char* text;
        int date;
        const char* storedText;
    } starts[] = {
        { "2024-12-24", 20241224, "2024-12-24" }, { "0000-12-24", 1224, "0000-12-24" },
        { "Christmas", 1225, "Christmas" },       { "20241224", 20190101, "20190101" },
        { "2024-1-5", 20190101, "20190101" },     { "Festivus", 20190101, "20190101" },
        { "2024/12/24", 0, "2024/12/24" },
    };
    for (const auto& c : starts) {
        ScheduleEntry entry = Loaded(Keys({ { "startDate", c.text }, { "endDate", c.text } }));
        EXPECT_EQ(entry.startDate, c.date) << c.text;
        EXPECT_EQ(entry.startDateStr, c.storedText) << c.text;
        EXPECT_EQ(entry.GetJson()["startDate"].asString(), c.storedText) << c.text;
        // Start and end fall back to different dates, 20190101 and 20991231, so that a row with
        // two unreadable dates covers a wide range. No case uses 20190101 as a real date, which
        // lets it mark the fallback here.
        int endDefault = c.date == 20190101 ? 20991231 : c.date;
        EXPECT_EQ(entry.endDate, endDefault) << c.text;
    }
}

TEST_F(ScheduleEntryTest, MissingRequiredKeysRefuseTheRowWithALine) {
    const struct {
        const char* key;
        Json::Value value;
        const char* line;
    } cases[] = {
        { "startTime", Json::Value(), "Missing or invalid startTime for playlist A" },
        { "startTime", "", "Missing or invalid startTime for playlist A" },
        { "endTime", Json::Value(), "Missing or invalid endTime for playlist A" },
        { "startDate", "", "Missing or invalid startDate for playlist A" },
        { "endDate", Json::Value(), "Missing or invalid endDate for playlist A" },
    };
    for (const auto& c : cases) {
        // A null in the table stands for a missing key, hence removeMember; an empty string stays
        // in the row as a value.
        Json::Value row = Row();
        if (c.value.isNull())
            row.removeMember(c.key);
        else
            row[c.key] = c.value;
        ScheduleEntry entry;
        EXPECT_FALSE(entry.LoadFromJson(row)) << c.key;
        std::vector<std::string> messages = LogMessages();
        ASSERT_FALSE(messages.empty());
        // The log is not emptied between cases, so the newest message is the one compared.
        EXPECT_EQ(messages.back(), c.line) << c.key;
    }

    ScheduleEntry entry;
    // Text and an array have no keys to look up; they must be refused with false and not raise a
    // JSON type error.
    EXPECT_FALSE(entry.LoadFromJson(Json::Value("not a row")));
    EXPECT_FALSE(entry.LoadFromJson(Json::Value(Json::arrayValue)));
}

TEST_F(ScheduleEntryTest, HandWrittenValuesOfOtherTypesAreReadWithoutThrowing) {
    // Numbers may come as text and flags as text, numbers or booleans: stopType true is read as 1.
    // An object cannot be turned into a name, so the playlist is left empty and the row is still
    // accepted.
    Json::Value row = Row(Keys({ { "enabled", "1" },
                                 { "day", "9" },
                                 { "stopType", true },
                                 { "sequence", "true" },
                                 { "multisyncCommand", true },
                                 { "playlist", Json::Value(Json::objectValue) } }));
    ScheduleEntry entry;
    ASSERT_TRUE(entry.LoadFromJson(row));
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.dayIndex, 9);
    EXPECT_EQ(entry.stopType, 1);
    EXPECT_TRUE(entry.sequence);
    EXPECT_TRUE(entry.multisyncCommand);
    EXPECT_EQ(entry.playlist, "");
}

TEST_F(ScheduleEntryTest, StatusDocumentOfPlaylistAndCommandRows) {
    // The start date lacks its dashes, so the document shows the default "20190101" and not the
    // text that was given.
    ScheduleEntry playlistRow = Loaded(Keys({ { "repeat", 1 }, { "stopType", 2 }, { "startDate", "20240101" } }));
    Json::Value shown = playlistRow.GetJson();
    EXPECT_EQ(shown["enabled"], 1);
    EXPECT_EQ(shown["playlist"], "A");
    EXPECT_EQ(shown["day"], 7);
    EXPECT_EQ(shown["startTime"], "18:00:00");
    EXPECT_EQ(shown["endTime"], "19:00:00");
    EXPECT_EQ(shown["repeat"], 1);
    EXPECT_EQ(shown["repeatInterval"], 0);
    EXPECT_EQ(shown["startDate"], "20190101");
    EXPECT_EQ(shown["endDate"], "2024-12-31");
    EXPECT_EQ(shown["stopType"], 2);
    EXPECT_EQ(shown["stopTypeStr"], "Graceful Loop");
    // Keys that belong to commands, and an offset the row was not given, are left out altogether
    // and not written as empty values.
    for (const char* key : { "command", "args", "multisyncCommand", "multisyncHosts", "sequence", "startTimeOffset" })
        EXPECT_FALSE(shown.isMember(key)) << key;

    Json::Value args(Json::arrayValue);
    // The arguments mix text and a number, to show that they come back with their types unchanged.
    args.append("Volume Set");
    args.append(50);
    ScheduleEntry commandRow = Loaded(Keys({ { "playlist", "" },
                                             { "command", "Run Script" },
                                             { "args", args },
                                             { "multisyncCommand", 1 },
                                             { "multisyncHosts", "10.0.0.2" },
                                             { "stopType", 7 } }));
    shown = commandRow.GetJson();
    EXPECT_EQ(shown["command"], "Run Script");
    EXPECT_EQ(shown["args"], args);
    // Given as the number 1 and shown as a boolean, so the document does not depend on how the row
    // was written.
    EXPECT_EQ(shown["multisyncCommand"], true);
    EXPECT_EQ(shown["multisyncHosts"], "10.0.0.2");
    EXPECT_EQ(shown["stopTypeStr"], "Graceful");
}

TEST_F(ScheduleEntryTest, CommaSeparatedForm) {
    ScheduleEntry entry;
    // The 13 fields are enabled, playlist, day code, start hour, minute and second, end hour,
    // minute and second, repeat, start date, end date and stop type. The two dates follow the same
    // rules as in JSON, so Christmas becomes 1225.
    ASSERT_TRUE(entry.LoadFromString("1,Evening,8,18,30,0,23,0,0,1,2024-11-01,Christmas,1"));
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.playlist, "Evening");
    EXPECT_EQ(entry.dayIndex, 8);
    EXPECT_EQ(entry.GetJson()["startTime"], "18:30:00");
    EXPECT_EQ(entry.GetJson()["endTime"], "23:00:00");
    EXPECT_TRUE(entry.repeat);
    EXPECT_EQ(entry.startDate, 20241101);
    EXPECT_EQ(entry.endDate, 1225);
    EXPECT_EQ(entry.stopType, 1);
    // Clock times, not sun offsets from midnight.
    fakeNow = localTime(2024, 11, 4, 9);
    // 4 November 2024 is a Monday, offset 1 from Sunday the 3rd, and day code 8 covers Monday to
    // Friday.
    EXPECT_EQ(Occurrences(entry, 1), (Pairs{ { localTime(2024, 11, 4, 18, 30), localTime(2024, 11, 4, 23) } }));

    ScheduleEntry shortLine;
    // Nine fields end with the end time, so the repeat flag and the dates are missing and the line
    // is refused.
    EXPECT_FALSE(shortLine.LoadFromString("1,Evening,8,18,30,0,23,0,0"));
    EXPECT_EQ(LogCount("Invalid Schedule Entry: '1,Evening,8,18,30,0,23,0,0', 9 elements"), 1) << LogText();
}

TEST(ScheduleDayMaskTest, CodesStandForTheirWeekdays) {
    // One bit for each weekday, falling from 2^14 for Sunday to 2^8 for Saturday. Codes 0 to 6 are
    // single days and 7 to 13 are groups. Larger codes are masks themselves: 65536 + 8192 + 2048 +
    // 512 = 76288 gives Monday, Wednesday and Friday once the 65536 bit is dropped.
    const int SUN = 16384, MON = 8192, TUE = 4096, WED = 2048, THU = 1024, FRI = 512, SAT = 256;
    const std::pair<int, int> cases[] = {
        { 0, SUN },
        { 1, MON },
        { 6, SAT },
        { 7, SUN | MON | TUE | WED | THU | FRI | SAT },
        { 8, MON | TUE | WED | THU | FRI },
        { 9, SAT | SUN },
        { 10, MON | WED | FRI },
        { 11, TUE | THU },
        { 12, SUN | MON | TUE | WED | THU },
        { 13, FRI | SAT },
        { 14, 0 },
        { 15, 0 },
        { 65536 + (MON | WED | FRI), MON | WED | FRI },
        { MON | SAT, MON | SAT },  // without the mask bit: still its days
        { -1, 0 },
    };
    for (const auto& [code, mask] : cases)
        EXPECT_EQ(DayMaskForCode(code), mask) << code;
}

// ---- Occurrences ---------------------------------------------------------------

TEST_F(ScheduleEntryTest, OvernightWindowEndsOnTheNextDay) {
    ScheduleEntry entry = Loaded(Keys({ { "endTime", "02:00:00" } }));
    fakeNow = localTime(2024, 6, 12, 9);  // a Wednesday
    // The week's Sunday is 9 June, so offset 3 is Wednesday the 12th. The end at 02:00 is earlier
    // than the start at 18:00 and therefore falls on the 13th.
    EXPECT_EQ(Occurrences(entry, 3), (Pairs{ { localTime(2024, 6, 12, 18), localTime(2024, 6, 13, 2) } }));
    // Offsets count from this week's Sunday: -1 is last Saturday, 7 next Sunday.
    EXPECT_EQ(Occurrences(entry, 7), (Pairs{ { localTime(2024, 6, 16, 18), localTime(2024, 6, 17, 2) } }));
    EXPECT_EQ(Occurrences(entry, -1), Pairs{});  // over since last Sunday 02:00

    // Still open at 01:00 on Sunday: Saturday's window is added whole.
    fakeNow = localTime(2024, 6, 16, 1);
    // Now is itself a Sunday, so a new week has begun and the window opened on Saturday the 15th
    // is reached only through offset -1. Without looking one day back, the running window would be
    // lost at midnight.
    EXPECT_EQ(Occurrences(entry, -1), (Pairs{ { localTime(2024, 6, 15, 18), localTime(2024, 6, 16, 2) } }));
    // The end second itself still counts; the one after does not.
    fakeNow = localTime(2024, 6, 16, 2);
    EXPECT_EQ(Occurrences(entry, -1).size(), 1u);
    fakeNow = localTime(2024, 6, 16, 2, 0, 1);
    EXPECT_EQ(Occurrences(entry, -1).size(), 0u);
}

TEST_F(ScheduleEntryTest, WindowsAcrossDaylightSavingChangesKeepTheirClockTimes) {
    // New York falls back at 02:00 on 3 November 2024 and springs forward on
    // 10 March 2024; a day there is 25 or 23 hours long.
    ScheduleEntry fallBack = Loaded(Keys({ { "endTime", "02:00:00" } }));
    fakeNow = localTime(2024, 11, 2, 9);  // Saturday
    Pairs occurrences = Occurrences(fallBack, 6);
    ASSERT_EQ(occurrences.size(), 1u);
    // The clock shows 8 hours from 18:00 to 02:00, but the hour from 01:00 to 02:00 passes twice.
    // Adding 24 hours to 02:00 on the 2nd would end the window at 01:00.
    EXPECT_EQ(occurrences[0].second - occurrences[0].first, 9 * 3600);
    EXPECT_EQ(occurrences[0].second, localTime(2024, 11, 3, 2));

    ScheduleEntry springForward = Loaded(Keys({ { "startTime", "23:00:00" }, { "endTime", "06:00:00" } }));
    fakeNow = localTime(2024, 3, 9, 9);  // Saturday
    occurrences = Occurrences(springForward, 6);
    ASSERT_EQ(occurrences.size(), 1u);
    // 23:00 to 06:00 is 7 hours by the clock and 6 in real time, as the hour from 02:00 to 03:00
    // is skipped.
    EXPECT_EQ(occurrences[0].second - occurrences[0].first, 6 * 3600);
    EXPECT_EQ(occurrences[0].second, localTime(2024, 3, 10, 6));
}

TEST_F(ScheduleEntryTest, OnlyTheStartDateDecidesTheRange) {
    ScheduleEntry entry = Loaded(Keys({ { "endTime", "02:00:00" }, { "endDate", "2024-06-12" } }));
    fakeNow = localTime(2024, 6, 12, 9);
    // The window starts on the last day of the range and runs whole into the 13th, past the end
    // date. The one that would start on the 13th is left out.
    EXPECT_EQ(Occurrences(entry, 3), (Pairs{ { localTime(2024, 6, 12, 18), localTime(2024, 6, 13, 2) } }));
    EXPECT_EQ(Occurrences(entry, 4), Pairs{});

    // A yearly range over the new year.
    ScheduleEntry yearly = Loaded(Keys({ { "startDate", "0000-12-20" }, { "endDate", "0000-01-05" } }));
    fakeNow = localTime(2025, 12, 29, 9);  // Monday
    // The start, 1220, is greater than the end, 105, so the range wraps over the new year: 1229
    // and 1231 lie after the start and count, while 107 is past the end and before the start.
    EXPECT_EQ(Occurrences(yearly, 1).size(), 1u);
    EXPECT_EQ(Occurrences(yearly, 10).size(), 0u);  // 7 January
    EXPECT_EQ(Occurrences(yearly, 3).size(), 1u);   // New Year's Eve
}

TEST_F(ScheduleEntryTest, RepeatIntervalCutsTheWindowIntoSlots) {
    ScheduleEntry hour = Loaded(Keys({ { "repeat", 1500 } }));
    fakeNow = localTime(2024, 6, 12, 9);
    // Slots are 900 seconds apart and end one second before the next begins, so neighbours do not
    // share a second. The hour gives 4 of them.
    EXPECT_EQ(Occurrences(hour, 3), (Pairs{
                                        { localTime(2024, 6, 12, 18, 0), localTime(2024, 6, 12, 18, 14, 59) },
                                        { localTime(2024, 6, 12, 18, 15), localTime(2024, 6, 12, 18, 29, 59) },
                                        { localTime(2024, 6, 12, 18, 30), localTime(2024, 6, 12, 18, 44, 59) },
                                        { localTime(2024, 6, 12, 18, 45), localTime(2024, 6, 12, 18, 59, 59) },
                                    }));

    ScheduleEntry shortWindow = Loaded(Keys({ { "repeat", 1500 }, { "endTime", "18:05:00" } }));
    // A window shorter than the interval still gives one slot of full length, which ends at
    // 18:14:59 although the row ends at 18:05.
    EXPECT_EQ(Occurrences(shortWindow, 3), (Pairs{ { localTime(2024, 6, 12, 18), localTime(2024, 6, 12, 18, 14, 59) } }));

    ScheduleEntry uneven = Loaded(Keys({ { "repeat", 1500 }, { "endTime", "18:20:00" } }));
    // The second slot would run to 18:29:59 and is cut at the row's end, 18:20:00, with no second
    // taken off.
    EXPECT_EQ(Occurrences(uneven, 3), (Pairs{
                                          { localTime(2024, 6, 12, 18, 0), localTime(2024, 6, 12, 18, 14, 59) },
                                          { localTime(2024, 6, 12, 18, 15), localTime(2024, 6, 12, 18, 20) },
                                      }));
}

TEST_F(ScheduleEntryTest, TimeDeltaShiftsNearEventsUntilItsLimit) {
    ScheduleEntry entry = Loaded(Keys({ { "endTime", "20:00:00" } }));
    fakeNow = localTime(2024, 6, 12, 17);
    time_t limit = localTime(2024, 6, 12, 19);

    // Start before the limit and ahead: both move; the end is past the limit.
    int delta = 600;
    // Called directly and not through Occurrences, because delta is passed by reference and its
    // value afterwards is part of the test. The 600 seconds move 18:00 to 18:10; the end at 20:00
    // is beyond the limit of 19:00 and stays.
    entry.pushStartEndTimes(3, delta, limit);
    EXPECT_EQ(entry.startEndTimes.back(), std::make_pair(localTime(2024, 6, 12, 18, 10), localTime(2024, 6, 12, 20)));
    EXPECT_EQ(delta, 600);

    // Already running: only an end before the limit moves.
    fakeNow = localTime(2024, 6, 12, 18, 30);
    limit = localTime(2024, 6, 12, 21);
    entry.pushStartEndTimes(3, delta, limit);
    // The list was not cleared, so back() picks the newest pair. The start at 18:00 has passed and
    // stays put, while the end at 20:00 lies before the limit of 21:00 and moves to 20:10.
    EXPECT_EQ(entry.startEndTimes.back(), std::make_pair(localTime(2024, 6, 12, 18), localTime(2024, 6, 12, 20, 10)));

    // The limit has passed: the delta is cleared and nothing moves.
    fakeNow = localTime(2024, 6, 12, 21, 30);
    entry.pushStartEndTimes(4, delta, limit);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(entry.startEndTimes.back(), std::make_pair(localTime(2024, 6, 13, 18), localTime(2024, 6, 13, 20)));
}

// ---- Sun times -------------------------------------------------------------------

TEST_F(ScheduleEntryTest, SunWordsFollowTheSunWithOffsets) {
    // Zone and coordinates must change together: sun times are turned into local clock times, and
    // those of Denver in New York's zone would be two hours off from Denver's clocks.
    zone.use("America/Denver");
    SetSetting("Latitude", "39.7392");
    SetSetting("Longitude", "-104.9903");
    fakeNow = localTime(2024, 3, 17, 9);  // Sunday; the 20th is a Wednesday
    // Reference events for 2024-03-20 from an independent ephemeris
    // (tests/SunRiseReference.py): sunrise, sunset, civil dawn and dusk.
    const time_t sunrise = 1710939743, sunset = 1710983558, dawn = 1710938130, dusk = 1710985175;

    // Offsets are minutes, as text or as a number, and null counts as 0: -30 takes 1800 seconds
    // from the sunset and 15 adds 900 to the dawn.
    const struct {
        const char* word;
        Json::Value offset;
        time_t expected;
    } cases[] = {
        { "SunSet", "-30", sunset - 1800 }, { "SunSet", -30, sunset - 1800 }, { "SunRise", 0, sunrise },
        { "Dawn", 15, dawn + 900 },         { "Dusk", Json::Value(), dusk },
    };
    for (const auto& c : cases) {
        ScheduleEntry entry =
            Loaded(Keys({ { "startTime", c.word }, { "startTimeOffset", c.offset }, { "endTime", "23:59:00" } }));
        Pairs occurrences = Occurrences(entry, 3);
        ASSERT_EQ(occurrences.size(), 1u) << c.word;
        // The two calculations of the sun's position may differ slightly, so 90 seconds are
        // allowed, far less than the shift by an offset.
        EXPECT_NEAR(static_cast<double>(occurrences[0].first), static_cast<double>(c.expected), 90) << c.word;
        // The computed clock time is what the row shows.
        struct tm local;
        // Read after Occurrences, since the row holds just the word SunSet or the like until a
        // push works out the time for that day.
        localtime_r(&occurrences[0].first, &local);
        char shown[16];
        strftime(shown, sizeof(shown), "%H:%M:%S", &local);
        EXPECT_EQ(entry.GetJson()["startTime"].asString(), shown) << c.word;
    }
}

TEST_F(ScheduleEntryTest, SunTimesOnADaylightSavingChangeAreClockTimes) {
    // 10 March 2024: New York's clocks go from 02:00 to 03:00, before sunrise.
    fakeNow = localTime(2024, 3, 10, 0, 30);
    ScheduleEntry entry = Loaded(Keys({ { "startTime", "SunRise" }, { "endTime", "SunSet" } }));
    Pairs occurrences = Occurrences(entry, 0);
    ASSERT_EQ(occurrences.size(), 1u);

    SunRise sun;
    // Calculated separately for noon, when the new clock time is in force. Adding the clock time
    // of the sunrise to midnight as elapsed seconds would be wrong by an hour, far more than the
    // 60 seconds allowed.
    sun.calculate(40.7128, -74.0060, localTime(2024, 3, 10, 12), SunRise::SUNRISE_SUNSET);
    EXPECT_NEAR(static_cast<double>(occurrences[0].first), static_cast<double>(sun.riseTime), 60);
    EXPECT_NEAR(static_cast<double>(occurrences[0].second), static_cast<double>(sun.setTime), 60);
}

TEST_F(ScheduleEntryTest, SunTimesAfter2038) {
    fakeNow = localTime(2045, 7, 2, 9);  // Sunday
    ScheduleEntry entry =
        Loaded(Keys({ { "startTime", "SunSet" }, { "startDate", "2045-01-01" }, { "endDate", "2099-12-31" } }));
    // These times do not fit a signed 32-bit time_t, which ends in January 2038. The dates are
    // overridden because the base row ends in 2024. Offset 3 from Sunday 2 July is the 5th.
    Pairs occurrences = Occurrences(entry, 3);
    ASSERT_EQ(occurrences.size(), 1u);
    // Sunset in New York in early July is close to 20:30.
    EXPECT_NEAR(static_cast<double>(occurrences[0].first), static_cast<double>(localTime(2045, 7, 5, 20, 31)), 300);
}

TEST_F(ScheduleEntryTest, SunOffsetsOutsideTheDayFallBackTo8AMOr8PM) {
    fakeNow = localTime(2024, 6, 9, 9);
    // 600 minutes before a June sunrise is on the evening before, outside the day asked for, so
    // the start becomes 08:00.
    ScheduleEntry early = Loaded(Keys({ { "startTime", "SunRise" }, { "startTimeOffset", -600 } }));
    EXPECT_EQ(Occurrences(early, 3).front().first, localTime(2024, 6, 12, 8));
    EXPECT_EQ(early.GetJson()["startTime"], "08:00:00");
    EXPECT_EQ(LogCount("SunRise offset calculated as"), 1);
    EXPECT_EQ(LogCount("minutes, using 8AM. Check your time zone to make sure it is valid."), 1);
    EXPECT_EQ(LogCount("info: SunRise, infoOffset: -600, sunOffset: "), 1);

    ScheduleEntry late =
        Loaded(Keys({ { "startTime", "SunSet" }, { "startTimeOffset", 600 }, { "endTime", "23:00:00" } }));
    EXPECT_EQ(Occurrences(late, 3).front().first, localTime(2024, 6, 12, 20));
    EXPECT_EQ(late.GetJson()["startTime"], "20:00:00");
    EXPECT_EQ(LogCount("minutes, using 8PM. Check your time zone to make sure it is valid."), 1);

    // Any other word without a colon is midnight plus its offset.
    ScheduleEntry other = Loaded(Keys({ { "startTime", "Noonish" }, { "startTimeOffset", 725 } }));
    // 725 minutes are 12 hours and 5 minutes, counted from midnight.
    EXPECT_EQ(Occurrences(other, 3).front().first, localTime(2024, 6, 12, 12, 5));
}

TEST_F(ScheduleEntryTest, MissingOrBadCoordinatesUseTheDefaultPlaceWithAnError) {
    fakeNow = localTime(2024, 6, 9, 9);
    // The latitudes are empty, not a number, and outside -90 to 90. The longitude keeps the value
    // from SetUp, which is why it appears in two of the messages. Each case logs its own text, so
    // counts do not mix although the log goes on growing.
    for (const auto& [latitude, line] :
         { std::pair{ "", "Error, Latitude/Longitude not filled in, using Tarvel, Colorado coordinates!" },
           std::pair{ "north", "Error, Latitude/Longitude 'north'/'-74.0060' are not valid" },
           std::pair{ "95", "Error, Latitude/Longitude '95'/'-74.0060' are not valid" } }) {
        SetSetting("Latitude", latitude);
        ScheduleEntry entry =
            Loaded(Keys({ { "startTime", "SunSet" }, { "endTime", "SunSet" }, { "startTimeOffset", -60 } }));
        Pairs occurrences = Occurrences(entry, 3);
        // One line for each time computed: the start and the end.
        EXPECT_EQ(LogCount(line), 2) << latitude << "\n" << LogText();
        ASSERT_EQ(occurrences.size(), 1u);
        // Still a sunset: in June in Colorado, after 19:00 local (here 21:00 in New York).
        EXPECT_GT(occurrences[0].second, localTime(2024, 6, 12, 20));
    }
}

// ---- Holidays --------------------------------------------------------------------

TEST_F(ScheduleEntryTest, HolidaysOfTheShippedLocaleFiles) {
    // A holiday gives its month and day with year 0000, yet the day depends on the current year,
    // so each case sets "now". The third Monday of January is the 15th in 2024 and the 20th in
    // 2025. A full date or an unknown name comes back unchanged.
    const struct {
        int year, month, day;  // "now"
        const char* holiday;
        const char* date;
    } cases[] = {
        { 2024, 3, 1, "Christmas", "0000-12-25" },
        { 2024, 3, 1, "IndependenceDay", "0000-07-04" },
        { 2024, 1, 2, "MLKDay", "0000-01-15" },
        { 2024, 2, 2, "MLKDay", "0000-01-20" },  // January is over: next year's
        { 2024, 3, 1, "MemorialDay", "0000-05-27" },
        { 2025, 3, 1, "LaborDay", "0000-09-01" },
        { 2024, 3, 1, "MothersDay", "0000-05-12" },
        { 2024, 3, 1, "Thanksgiving", "0000-11-28" },
        { 2024, 3, 1, "BlackFriday", "0000-11-29" },
        { 2025, 11, 1, "Thanksgiving", "0000-11-27" },
        { 2024, 3, 1, "Easter", "0000-03-31" },
        { 2024, 3, 1, "GoodFriday", "0000-03-29" },
        { 2024, 3, 1, "EasterMonday", "0000-04-01" },  // over the month's end
        { 2024, 7, 1, "Easter", "0000-03-31" },
        { 2024, 8, 1, "Easter", "0000-04-20" },  // months after Easter: next year's
        { 2025, 3, 1, "Easter", "0000-04-20" },
        { 2024, 3, 1, "2024-12-24", "2024-12-24" },
        { 2024, 3, 1, "Festivus", "Festivus" },
    };
    for (const auto& c : cases) {
        fakeNow = localTime(c.year, c.month, c.day);
        EXPECT_EQ(ScheduleEntry::CheckHoliday(c.holiday), c.date) << c.holiday << " in " << c.year << "-" << c.month;
    }
}

TEST_F(ScheduleEntryTest, HolidayCalculations) {
    // Builds a calculated holiday: "head" counts weekdays from the start of the month and "tail"
    // from its end, week says which one to take, and dow is the weekday, with 1 for Monday and 5
    // for Friday. The offset in days is added last.
    auto calc = [](const char* type, int month, int week, int dow, int offset) {
        Json::Value holiday;
        holiday["shortName"] = "X";
        holiday["calc"]["type"] = type;
        holiday["calc"]["month"] = month;
        holiday["calc"]["week"] = week;
        holiday["calc"]["dow"] = dow;
        holiday["calc"]["offset"] = offset;
        return holiday;
    };
    fakeNow = localTime(2025, 1, 10);
    // September 2025 begins on a Monday.
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("head", 9, 1, 1, 0)), "0000-09-01");
    // The day before the first Monday of September is in August.
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("head", 9, 1, 1, -1)), "0000-08-31");
    // The last Friday of February 2025, and the days after it run into March.
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("tail", 2, 1, 5, 0)), "0000-02-28");
    // 28 February plus 3 days is 3 March, as 2025 has no 29th.
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("tail", 2, 1, 5, 3)), "0000-03-03");
    fakeNow = localTime(2024, 1, 10);
    // The year comes from the clock, so moving it to 2024 changes the results: the last Monday of
    // May is the 27th and February has 29 days.
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("tail", 5, 1, 1, 0)), "0000-05-27");
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("tail", 2, 1, 4, 0)), "0000-02-29");  // leap year

    // An unknown type and a month outside 1 to 12 both give the date "0000-00-00" instead of
    // throwing.
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("middle", 5, 1, 1, 0)), "0000-00-00");
    EXPECT_EQ(LogCount("Unknown holiday calculation type middle"), 1);
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(calc("head", 13, 1, 1, 0)), "0000-00-00");

    // A fixed holiday needs no calculation. With a year it is one single date; without one, year
    // 0000 lets it recur yearly.
    Json::Value fixed;
    fixed["month"] = 7;
    fixed["day"] = 4;
    fixed["year"] = 2026;
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(fixed), "2026-07-04");
    fixed.removeMember("year");
    EXPECT_EQ(ScheduleEntry::DateFromLocaleHoliday(fixed), "0000-07-04");
}

TEST(ScheduleEasterTest, GregorianEasterDates) {
    // The cases include both ends of the range in which Easter can fall, 22 March in 2285 and 25
    // April in 1943 and 2038. The year is passed in, so no clock or locale has to be set up.
    const struct {
        int year, month, day;
    } cases[] = {
        { 1943, 4, 25 }, { 2000, 4, 23 }, { 2008, 3, 23 }, { 2024, 3, 31 },
        { 2025, 4, 20 }, { 2038, 4, 25 }, { 2285, 3, 22 },
    };
    for (const auto& c : cases) {
        // Reset for each year, so that a result left unset shows up as 0 and not as the date of
        // the year before.
        int month = 0;
        int day = 0;
        ScheduleEntry::CalculateEaster(c.year, month, day);
        EXPECT_EQ(month, c.month) << c.year;
        EXPECT_EQ(day, c.day) << c.year;
    }
}

}  // namespace
