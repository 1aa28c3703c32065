#pragma once
// A playlist entry that tests the time of day, the loop number or the last
// MQTT message on a topic, and tells the playlist where to go next.

#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryBranch : public PlaylistEntryBase {
public:
    PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryBranch() override;

    int Init(Json::Value& config) override;
    // Evaluates the test, chooses a target and finishes at once.
    int StartPlaying() override;
    void Dump() override;
    Json::Value GetConfig() override;

    int GetNextBranchType() override { return m_nextBranchType; }
    std::string GetNextSection() override { return m_nextSection; }
    int GetNextItem() override { return m_nextItem; }
    std::string GetNextData() override { return m_nextData; }

    // Copies the true or the false target into the next-target fields.
    void SetNext(bool isTrue);

    // The "Time" test at a given local time of day.
    bool IsTimeInWindow(int hour, int minute, int second) const;
    // The "Loop" test on pass `loopNumber` (1 for the first pass).
    bool IsLoopSelected(int loopNumber) const;

private:
    std::string m_branchTest;
    std::string m_startTime;
    std::string m_endTime;
    int m_sHour = 0;
    int m_sMinute = 0;
    int m_sSecond = 0;
    // Seconds into the day, -1 when the window repeats every hour.
    int m_sDaySecond = -1;
    int m_sHourSecond = -1;
    int m_eHour = 0;
    int m_eMinute = 0;
    int m_eSecond = 0;
    int m_eDaySecond = -1;
    int m_eHourSecond = -1;
    int m_iterationStart = 1;
    int m_iterationCount = 1;
    std::string m_mqttTopic;
    std::string m_mqttMessage;

    int m_trueNextBranchType = BRANCH_NONE;
    std::string m_trueNextSection;
    int m_trueNextItem = 0;
    std::string m_trueBranchPlaylist;
    int m_falseNextBranchType = BRANCH_NONE;
    std::string m_falseNextSection;
    int m_falseNextItem = 0;
    std::string m_falseBranchPlaylist;

    int m_nextBranchType = BRANCH_NONE;
    std::string m_nextSection;
    int m_nextItem = 0;
    std::string m_nextData;
};
