#pragma once
// Sunrise and sunset (or civil, nautical and astronomical dawn and dusk) for a
// place, nearest to a moment: what sun-relative schedule times are built on.

#include <ctime>

class SunRise {
public:
    // The horizon an event is measured against.
    enum TwilightType : int {
        SUNRISE_SUNSET = 0,
        CIVIL_TWILIGHT = 1,
        NAUTICAL_TWILIGHT = 2,
        ASTRONOMICAL_TWILIGHT = 3,
    };

    // Finds the rise and set nearest to `when` within the 24 hours centred on
    // it, and whether the sun is above the horizon at `when`. Latitude is
    // degrees north, longitude degrees east; an unknown twilight type counts
    // as SUNRISE_SUNSET.
    void calculate(double latitude, double longitude, time_t when, int twilightType);

    // Days since the epoch of the Julian calendar (noon-based), for a time.
    static double julianDate(time_t when);
    // The parabola through (0, f0), (0.5, f1) and (1, f2), at p.
    static double interpolate(double f0, double f1, double f2, double p);
    // Degrees, for a day number from J2000.0 and a longitude in degrees east.
    static double localSiderealTime(double dayNumber, double longitude);
    // Right ascension and declination in radians for a day number from J2000.0.
    static void sun(double dayNumber, double& rightAscension, double& declination);

    // Results; 64-bit seconds since the epoch, valid when the flag says so.
    time_t queryTime = 0;
    time_t riseTime = 0;
    time_t setTime = 0;
    // Degrees clockwise from north.
    float riseAz = 0;
    float setAz = 0;
    bool hasRise = false;
    bool hasSet = false;
    bool isVisible = false;

private:
    // The sun's place at both ends of the hour under test.
    struct skyCoordinates {
        double ra0;
        double dec0;
        double ra1;
        double dec1;
    };

    void initClass();
    // Looks for an event within hour `hour` after the query minus 12 hours.
    void testSunRiseSet(int hour, double dayNumber, double latitude, double longitude, const skyCoordinates& sky,
                        int twilightType);
    // Takes the event when it is a better pick than the one of its kind held.
    void keepEvent(bool isRise, time_t eventTime, float azimuth);
    void updateVisibility(double lastAltitudeMargin);
};
