// Sun rise and set times from a low-precision solar position and an hour-by-
// hour search of the sun's altitude over the day centred on the query.

#include "SunRise.h"

#include <cmath>
#include <cstdlib>

namespace {
// Finds when the sun crosses a chosen horizon in the 24 hours around a moment. calculate clears
// the results, samples the sun's position at the window's start, middle and end, and interpolates
// between the samples for each hour. testSunRiseSet looks for a sign change in each hour's
// altitude margin and passes crossings to keepEvent, whose choice depends on what is already held.
// The results live in the object's public fields, so each calculation replaces the previous one.
constexpr double DegRad = M_PI / 180.0;
// The hour angle the sky turns in one solar hour.
constexpr double K1 = 15.0 * DegRad * 1.0027379;

// Cosine of the zenith distance of the sun's centre at the event.
double HorizonFor(int twilightType) {
    // The caller subtracts this from the sine of the sun's altitude, so a positive margin means
    // the sun is above the chosen horizon.
    switch (twilightType) {
    case SunRise::CIVIL_TWILIGHT:
        return -0.10452846326765355;  // 96 degrees
    case SunRise::NAUTICAL_TWILIGHT:
        return -0.20791169081775934;  // 102 degrees
    case SunRise::ASTRONOMICAL_TWILIGHT:
        return -0.30901699437494734;  // 108 degrees
    default:
        return -0.014538080502496963;  // 90.833 degrees: refraction and the sun's radius
    }
}

double Frac(double value) {
    // floor rather than truncation keeps negative input in range: -0.25 gives 0.75.
    return value - std::floor(value);
}

double ArcSin(double s) {
    return std::atan(s / std::sqrt(1.0 - s * s));
}
}

double SunRise::julianDate(time_t when) {
    // Julian days begin at noon, so the Unix epoch, a midnight, falls on a half day.
    return static_cast<double>(when) / 86400.0 + 2440587.5;
}

double SunRise::interpolate(double f0, double f1, double f2, double p) {
    double a = f1 - f0;
    double b = f2 - f1 - a;
    return f0 + p * (2.0 * a + b * (2.0 * p - 1.0));
}

double SunRise::localSiderealTime(double dayNumber, double longitude) {
    double d = dayNumber;
    // The day number is noon-based: a whole number gives a zero difference, and the 12 added makes
    // that 12 hours. The per-day term also uses the fraction of d, which supplies the sidereal
    // gain within the day.
    double hours = 6.697374558 + 0.06570982441908 * d + 24.0 * (d - std::rint(d)) + 12.0 +
                   0.000026 * (d / 36525.0) * (d / 36525.0);
    return Frac((longitude + 15.0 * hours) / 360.0) * 360.0;
}

void SunRise::sun(double dayNumber, double& rightAscension, double& declination) {
    double x = dayNumber;
    double t = x / 36525.0 + 1.0;
    double l = Frac(0.779072 + 0.00273790931 * x) * 2.0 * M_PI;
    double g = Frac(0.993126 + 0.0027377785 * x) * 2.0 * M_PI;

    double v = 0.39785 * std::sin(l) - 0.01 * std::sin(l - g) + 0.00333 * std::sin(l + g) -
               0.00021 * t * std::sin(l);
    double u = 1.0 - 0.03349 * std::cos(g) - 0.00014 * std::cos(2.0 * l) + 0.00008 * std::cos(l);
    double w = -0.0001 - 0.04129 * std::sin(2.0 * l) + 0.03211 * std::sin(g) + 0.00104 * std::sin(2.0 * l - g) -
               0.00035 * std::sin(2.0 * l + g) - 0.00008 * t * std::sin(g);

    // l lies within one turn, so the result drops by about 2 pi once a year; calculate undoes that
    // before interpolating.
    rightAscension = l + ArcSin(w / std::sqrt(u - v * v));
    declination = ArcSin(v / std::sqrt(u));
}

void SunRise::initClass() {
    queryTime = 0;
    riseTime = 0;
    setTime = 0;
    riseAz = 0;
    setAz = 0;
    hasRise = false;
    hasSet = false;
    isVisible = false;
}

void SunRise::calculate(double latitude, double longitude, time_t when, int twilightType) {
    initClass();
    queryTime = when;

    // Day number of the moment twelve hours before the query.
    double d0 = julianDate(when) - 2451545.0 - 0.5;
    // Samples half a day apart match the 0, 0.5 and 1 positions interpolate expects; the middle
    // one is the query itself.
    double ra[3];
    double dec[3];
    for (int i = 0; i < 3; i++)
        sun(d0 + 0.5 * i, ra[i], dec[i]);

    // Right ascension wraps at 2 pi; the parabola needs it increasing.
    if (ra[1] <= ra[0])
        ra[1] += 2.0 * M_PI;
    // Compares with the already adjusted middle value: 6.280, 0.005, 0.013 becomes 6.280, 6.288,
    // 6.296.
    if (ra[2] <= ra[1])
        ra[2] += 2.0 * M_PI;

    skyCoordinates sky{ ra[0], dec[0], 0, 0 };
    for (int hour = 0; hour < 24; hour++) {
        double p = static_cast<float>(hour + 1) / 24.0f;
        sky.ra1 = interpolate(ra[0], ra[1], ra[2], p);
        sky.dec1 = interpolate(dec[0], dec[1], dec[2], p);
        testSunRiseSet(hour, d0, latitude, longitude, sky, twilightType);
        // One hour's end is reused as the next one's start, so both see the same margin at the
        // boundary.
        sky.ra0 = sky.ra1;
        sky.dec0 = sky.dec1;
    }
}

void SunRise::testSunRiseSet(int hour, double dayNumber, double latitude, double longitude,
                             const skyCoordinates& sky, int twilightType) {
    // Sidereal time is taken once for the window's start; the hour * K1 terms below turn the sky
    // forward from there.
    double theta = localSiderealTime(dayNumber, longitude) * DegRad;
    double ha0 = theta - sky.ra0 + hour * K1;
    double ha1 = theta - sky.ra1 + hour * K1 + K1;
    double haMid = (ha0 + ha1) / 2.0;
    double decMid = (sky.dec0 + sky.dec1) / 2.0;

    double phi = latitude * DegRad;
    double z = HorizonFor(twilightType);
    double sinPhi = std::sin(phi);
    double cosPhi = std::cos(phi);
    double v0 = sinPhi * std::sin(sky.dec0) + cosPhi * std::cos(sky.dec0) * std::cos(ha0) - z;
    double v2 = sinPhi * std::sin(sky.dec1) + cosPhi * std::cos(sky.dec1) * std::cos(ha1) - z;

    if (std::signbit(v0) != std::signbit(v2)) {
        double v1 = sinPhi * std::sin(decMid) + cosPhi * std::cos(decMid) * std::cos(haMid) - z;
        // Fits a*e*e + b*e + v0 through the margins at the hour's start, middle and end, with e
        // running from 0 to 1.
        double a = 2.0 * v2 - 4.0 * v1 + 2.0 * v0;
        double b = 4.0 * v1 - 3.0 * v0 - v2;
        double discriminant = b * b - 4.0 * a * v0;
        if (discriminant >= 0) {
            double e;
            if (a == 0) {
                // A straight line through the hour: the signs differ, so b does not vanish.
                e = -v0 / b;
            } else {
                // Opposite signs at the ends leave one root inside the hour. Margins -0.1, 0.02,
                // 0.1 give a = -0.08 and b = 0.28, with roots near 0.40 and 3.10; the first is
                // used.
                e = (std::sqrt(discriminant) - b) / (2.0 * a);
                if (e < 0 || e > 1)
                    e = (-std::sqrt(discriminant) - b) / (2.0 * a);
            }
            // The window opens 12 hours before the query, so hour 18 with e = 0.5 lies 6.5 hours,
            // or 23400 seconds, after it.
            time_t eventTime = queryTime + static_cast<time_t>((hour + e - 12.0) * 3600.0);

            double hz = ha0 + e * (ha1 - ha0);
            double az = std::atan2(-std::cos(decMid) * std::sin(hz),
                                   cosPhi * std::sin(decMid) - sinPhi * std::cos(decMid) * std::cos(hz)) /
                        DegRad;
            // atan2 returns western directions as negative angles: -90 becomes 270.
            if (az < 0)
                az += 360.0;

            if (v0 < 0 && v2 > 0)
                keepEvent(true, eventTime, static_cast<float>(az));
            else if (v0 > 0 && v2 < 0)
                keepEvent(false, eventTime, static_cast<float>(az));
        }
    }
    updateVisibility(v2);
}

void SunRise::keepEvent(bool isRise, time_t eventTime, float azimuth) {
    time_t& held = isRise ? riseTime : setTime;
    bool& hasHeld = isRise ? hasRise : hasSet;
    time_t other = isRise ? setTime : riseTime;
    bool hasOther = isRise ? hasSet : hasRise;

    bool take;
    if (!hasHeld) {
        take = true;
    } else {
        // An event exactly at the query counts as after it. With a rise 11.9 hours before, a set 2
        // hours before and a new rise 11.9 hours after, the new rise is taken, so that set and
        // rise enclose the query.
        bool heldBefore = held < queryTime;
        bool newBefore = eventTime < queryTime;
        if (heldBefore == newBefore) {
            // Same side of the query: the nearer one wins.
            take = std::abs(static_cast<long long>(eventTime - queryTime)) <
                   std::abs(static_cast<long long>(held - queryTime));
        } else {
            // Other side: only when the pair held so far does not bracket the query.
            take = hasOther && ((other < queryTime) == heldBefore);
        }
    }
    if (!take)
        return;
    held = eventTime;
    hasHeld = true;
    (isRise ? riseAz : setAz) = azimuth;
}

void SunRise::updateVisibility(double lastAltitudeMargin) {
    // Runs after every hour with whatever is held so far; the call for the last hour decides the
    // final value.
    if (hasRise && hasSet) {
        if (riseTime < setTime)
            isVisible = riseTime < queryTime && queryTime < setTime;
        else if (riseTime > setTime)
            isVisible = queryTime < setTime || queryTime > riseTime;
        else
            isVisible = false;
    } else if (hasRise) {
        isVisible = queryTime > riseTime;
    } else if (hasSet) {
        isVisible = queryTime < setTime;
    } else {
        // With no crossing found, the margin's sign at the end of the window stands for the query
        // too, as in polar day or night.
        isVisible = !std::signbit(lastAltitudeMargin);
    }
}
