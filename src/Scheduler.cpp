// The scheduler. No schedule is loaded yet, so nothing is ever due.

#include "Scheduler.h"

Scheduler* scheduler = nullptr;

Scheduler::Scheduler() {
}

Scheduler::~Scheduler() {
}

void Scheduler::ScheduleProc() {
}

void Scheduler::CheckIfShouldBePlayingNow(int force, int leaveRow) {
}
