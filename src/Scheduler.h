#pragma once
// The scheduler: turns the rows of the schedule file into dated occurrences
// and starts scheduled playlists and commands through the player when due.

class Scheduler {
public:
    Scheduler();
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Called on every main-loop pass in player mode; works at most once a second.
    void ScheduleProc();
    // Starts what should be playing now. A non-zero `force` lets occurrences
    // that already ran start again, except those of row `leaveRow` (-1: none).
    void CheckIfShouldBePlayingNow(int force, int leaveRow);
};

// The one scheduler, created and deleted by the daemon's main.
extern Scheduler* scheduler;
