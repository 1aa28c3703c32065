#pragma once
// For tests that need the scheduler's view of "now": while it lives, the
// daemon's scheduler has one row playing `playlist` every day from 11:00 to
// 13:00, and its clock stands at noon on 12 June 2024.

#include <gtest/gtest.h>

#include <json/json.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "Scheduler.h"
#include "common.h"
#include "settings.h"
#include "support/TestTime.h"

class NoonSchedule {
public:
    NoonSchedule(const std::string& playlist, bool repeat) : savedClock(scheduleClock) {
        scheduleClock = [] { return localTime(2024, 6, 12, 12); };
        Json::Value row;
        row["enabled"] = 1;
        row["playlist"] = playlist;
        row["day"] = SCHEDULE_EVERYDAY;
        row["startTime"] = "11:00:00";
        row["endTime"] = "13:00:00";
        row["repeat"] = repeat ? 1 : 0;
        row["startDate"] = "2013-01-01";
        row["endDate"] = "2099-12-31";
        row["stopType"] = 0;
        Json::Value rows(Json::arrayValue);
        rows.append(row);
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        EXPECT_TRUE(SaveJsonToFile(rows, getNRPMediaDir("/config/schedule.json"), "\t"));
        schedule = std::make_unique<Scheduler>();
        scheduler = schedule.get();
    }
    ~NoonSchedule() {
        scheduler = nullptr;
        schedule.reset();
        scheduleClock = savedClock;
        std::filesystem::remove(getNRPMediaDir("/config/schedule.json"));
    }
    NoonSchedule(const NoonSchedule&) = delete;
    NoonSchedule& operator=(const NoonSchedule&) = delete;

    Scheduler& get() { return *schedule; }

private:
    time_t (*savedClock)();
    std::unique_ptr<Scheduler> schedule;
};
