// The usage-statistics trigger. The web user interface gathers and sends the
// statistics; the daemon only tells it when, from a thread of its own so that
// the main loop never waits for the web server.

#include "UsageStats.h"

#include <system_error>
#include <thread>

#include "common.h"
#include "log.h"
#include "settings.h"

time_t (*statsClock)() = [] { return time(nullptr); };

namespace {

constexpr time_t PUBLISH_INTERVAL_SECONDS = 10 * 24 * 60 * 60;

// Only the main loop calls PublishStatsBackground, so no lock.
bool lastPublishSet = false;
time_t lastPublish = 0;

} // namespace

void PublishStatsBackground(std::string reason) {
    time_t now = statsClock();
    if (!lastPublishSet) {
        lastPublish = now - PUBLISH_INTERVAL_SECONDS;
        lastPublishSet = true;
    }
    if (now - lastPublish < PUBLISH_INTERVAL_SECONDS) {
        LogDebug(LOG_GENERAL, "PublishStats called, but not been 10 days yet.\n");
        return;
    }
    lastPublish = now;

    std::string mode = getSetting("statsPublish");
    if (mode != "Enabled") {
        LogInfo(LOG_GENERAL, "Not Publishing statistics as mode is '%s'\n", mode.c_str());
        return;
    }
    try {
        std::thread(PublishStatsForce, reason).detach();
    } catch (const std::system_error& error) {
        LogErr(LOG_GENERAL, "Unable to start publishing statistics: %s\n", threadErrorText(error));
    }
}

void PublishStatsForce(std::string reason) {
    std::string answer;
    urlPost("http://127.0.0.1/api/statistics/usage?reason=" + reason, "", answer);
    LogInfo(LOG_GENERAL, "Publishing statistics because of \"%s\" = %s\n", reason.c_str(), answer.c_str());
}
