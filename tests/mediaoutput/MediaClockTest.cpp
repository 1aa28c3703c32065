// The media clock fed with what a device and the main loop really give it: a
// position that jumps by a driver buffer at a time, read at uneven intervals.
// Time is simulated, so nothing here depends on the machine's speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mediaoutput/mediaoutput.h"

namespace {

// A device whose audio runs at `speed` against the monotonic clock and whose
// position moves only when its driver takes a buffer of `bufferSeconds`.
struct SteppedDevice {
    double speed = 1.0;
    double bufferSeconds = 1024.0 / 44100;
    double startedAt = 0;
    double offset = 0; // media seconds where it started

    double played(double now) const { return offset + std::max(0.0, now - startedAt) * speed; }
    double report(double now) const {
        double inBuffers = std::floor(std::max(0.0, now - startedAt) * speed / bufferSeconds);
        return offset + inBuffers * bufferSeconds;
    }
};

// Reading intervals around `mean`, uneven as a busy main loop's are.
struct Readings {
    double mean;
    uint32_t state = 12345;
    double next() {
        state = state * 1103515245u + 12345u;
        double spread = double((state >> 8) % 1000) / 1000.0; // 0 .. 1
        return mean * (0.5 + spread);
    }
};

struct Trace {
    std::vector<double> times, clock, played, reports;
};

Trace run(MediaClock& clock, const SteppedDevice& device, Readings readings, double from, double until) {
    Trace trace;
    for (double now = from; now < until; now += readings.next()) {
        trace.times.push_back(now);
        trace.reports.push_back(device.report(now));
        trace.played.push_back(device.played(now));
        trace.clock.push_back(clock.update(device.report(now), now));
    }
    return trace;
}

void expectMonotonic(const Trace& trace) {
    for (size_t i = 1; i < trace.clock.size(); i++)
        ASSERT_GE(trace.clock[i], trace.clock[i - 1]) << "stepped back at reading " << i;
}

TEST(MediaClockTest, FollowsSteppedReportsWithinMillisecondsWithoutTheirSteps) {
    struct Case {
        const char* what;
        double speed, bufferSeconds, readingSeconds;
        // Reading less often than the driver moves leaves less to go by.
        double within;
    };
    const Case cases[] = {
        { "1024-sample buffers read every 10 ms", 1.0, 1024.0 / 44100, 0.010, 0.005 },
        { "2048-sample buffers, audio 0.5 % fast", 1.005, 2048.0 / 44100, 0.010, 0.005 },
        { "2048-sample buffers, audio 0.5 % slow", 0.995, 2048.0 / 44100, 0.010, 0.005 },
        { "1024-sample buffers read every 40 ms", 1.0, 1024.0 / 44100, 0.040, 0.010 },
        { "4096-sample buffers at 48 kHz read every 5 ms", 1.0, 4096.0 / 48000, 0.005, 0.005 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedDevice device{ c.speed, c.bufferSeconds, 1.0, 0.0 };
        MediaClock clock;
        Trace trace = run(clock, device, Readings{ c.readingSeconds }, 0.5, 600.5);
        expectMonotonic(trace);

        double worst = 0, steepest = 0, rawSteepest = 0;
        for (size_t i = 1; i < trace.times.size(); i++) {
            double elapsed = trace.times[i] - trace.times[i - 1];
            rawSteepest = std::max(rawSteepest, trace.reports[i] - trace.reports[i - 1] - elapsed);
            // Settled: a couple of seconds after the device started.
            if (trace.times[i] < 3.0)
                continue;
            worst = std::max(worst, std::abs(trace.clock[i] - trace.played[i]));
            steepest = std::max(steepest, trace.clock[i] - trace.clock[i - 1] - elapsed);
        }
        EXPECT_LT(worst, c.within) << "off the play position";
        EXPECT_LT(steepest, 0.004) << "moved in jumps";
        // The reports themselves jump (else the case would show nothing).
        EXPECT_GT(rawSteepest, 0.010);
        // No growth over ten minutes: the last minute is as close as the first.
        double lastMinute = 0;
        for (size_t i = 0; i < trace.times.size(); i++) {
            if (trace.times[i] > 540.5)
                lastMinute = std::max(lastMinute, std::abs(trace.clock[i] - trace.played[i]));
        }
        EXPECT_LT(lastMinute, c.within);
    }
}

TEST(MediaClockTest, BetweenReadingsRunsOnWithTheAudio) {
    // As Process does with 4096-sample buffers: after a move the device is
    // read again only once most of a buffer has played; every pass in
    // between asks the clock alone.
    const double buffer = 4096.0 / 44100;
    SteppedDevice device{ 1.0, buffer, 1.0, 0.0 };
    MediaClock clock;
    Readings readings{ 0.010 };
    double nextRead = 0, lastReport = -1, worst = 0, previous = 0;
    for (double now = 0.5; now < 120.5; now += readings.next()) {
        double value;
        if (now < nextRead) {
            value = clock.position(now);
        } else {
            double report = device.report(now);
            value = clock.update(report, now);
            if (report != lastReport && lastReport > 0)
                nextRead = now + 0.75 * buffer;
            lastReport = report;
        }
        ASSERT_GE(value, previous) << "stepped back at " << now;
        previous = value;
        if (now > 5.0)
            worst = std::max(worst, std::abs(value - device.played(now)));
    }
    EXPECT_LT(worst, 0.008);
}

TEST(MediaClockTest, ConvergesOnAPositionThatMovedAndNeverGoesBackForIt) {
    for (double shift : { +0.2, -0.2 }) {
        SCOPED_TRACE(shift);
        SteppedDevice device{ 1.0, 1024.0 / 44100, 1.0, 0.0 };
        MediaClock clock;
        run(clock, device, Readings{ 0.010 }, 0.5, 5.0);
        // The device's position moves by `shift` at once, as after a dropout.
        SteppedDevice moved = device;
        moved.offset += shift;
        Trace trace = run(clock, moved, Readings{ 0.010 }, 5.0, 15.0);
        expectMonotonic(trace);
        double settledAfter = -1;
        for (size_t i = 0; i < trace.times.size(); i++) {
            bool close = std::abs(trace.clock[i] - trace.played[i]) < 0.005;
            if (!close)
                settledAfter = -1;
            else if (settledAfter < 0)
                settledAfter = trace.times[i] - 5.0;
        }
        EXPECT_GE(settledAfter, 0.0) << "never settled";
        EXPECT_LT(settledAfter, 3.0);
        // Slowly: the first report after the move does not take it all.
        EXPECT_LT(std::abs(trace.clock[5] - trace.clock[0]), std::abs(shift) / 2 + 0.06);
    }
}

TEST(MediaClockTest, WaitsForTheDeviceToStartAndStopsWhenItStops) {
    MediaClock clock;
    // Not started yet: the report is the position however long it takes.
    for (double now = 0; now < 2.0; now += 0.01)
        ASSERT_EQ(clock.update(30.0, now), 30.0);

    SteppedDevice device{ 1.0, 1024.0 / 44100, 2.0, 30.0 };
    Trace playing = run(clock, device, Readings{ 0.010 }, 2.0, 6.0);
    double stalledAt = device.report(6.0);
    // The device stalls: the clock runs on only a little past its last report.
    Trace stalled;
    for (double now = 6.0; now < 8.0; now += 0.01)
        stalled.clock.push_back(clock.update(stalledAt, now));
    EXPECT_LE(stalled.clock.back(), stalledAt + 0.1 + 1e-9);
    EXPECT_GE(stalled.clock.back(), playing.clock.back());
    expectMonotonic(stalled);

    // It plays again from where it stopped: the clock follows from there.
    SteppedDevice resumed{ 1.0, 1024.0 / 44100, 8.0, stalledAt };
    Trace after = run(clock, resumed, Readings{ 0.010 }, 8.0, 12.0);
    expectMonotonic(after);
    EXPECT_GE(after.clock.front(), stalled.clock.back());
    EXPECT_LT(std::abs(after.clock.back() - after.played.back()), 0.006);

    // A jump far ahead (a start at an offset) is taken at once.
    EXPECT_GT(clock.update(100.0, 12.01), 99.9);
}

TEST(MediaClockTest, DeviceThatNeverMovesStaysAtZero) {
    MediaClock clock;
    for (double now = 0; now < 1.0; now += 0.01)
        ASSERT_EQ(clock.update(0.0, now), 0.0);
}

} // namespace
