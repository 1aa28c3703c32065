#pragma once
// The trigger for usage statistics: at most once in ten days, and only when
// the user enabled it, the daemon asks the local web user interface to
// gather and publish them.

#include <ctime>
#include <string>

// The wall clock the ten-day rule reads; tests put their own clock in.
extern time_t (*statsClock)();

// Called from the main loop's periodic work ("Startup" first, "normal" later);
// publishes on a detached thread when ten days have passed since the last
// time and "statsPublish" is exactly "Enabled".
void PublishStatsBackground(std::string reason);
// Posts the statistics request to the local web server at once and logs its answer.
void PublishStatsForce(std::string reason);
