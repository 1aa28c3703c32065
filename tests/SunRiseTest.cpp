// Tests of the sun times against reference values from an independent
// ephemeris, for places from the equator to the polar circles and dates on
// both sides of 2038, with polar day and night.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "SunRise.h"

namespace {

// Feeds a table of places and dates to a sun-time calculator and compares its times, azimuths and
// flags with reference values. The rows go through one shared SunRise object: calculate leaves its
// results in public fields, which the test reads before the next row, so a value left over from an
// earlier row would show. A noon query expects the rise before it and the set after it, a midnight
// query the set before and the rise after. Two further tests cover twilight types outside the
// table's range and the static date and interpolation helpers.
struct Reference {
    const char* name;
    double latitude;
    // Degrees, east positive. The query depends on it: one degree is 240 seconds, so Denver's mean
    // noon is 12:00 UTC plus 104.9903 * 240, or 1710936000 + 25197 = 1710961197.
    double longitude;
    long long query;
    // In the Denver rows a higher type moves the rise earlier and the set later: the rise goes
    // from 1710939743 for type 0 to 1710938130 for type 1 and 1710934320 for type 3.
    int twilightType;
    long long rise;
    // Degrees clockwise from north, so near 90 for an equinox sunrise and near 270 for the sunset.
    double riseAz;
    long long set;
    double setAz;
    // False when the sun does not cross the horizon of this twilight type around the query; the
    // row's time is then 0 and its azimuth is not compared.
    bool hasRise;
    bool hasSet;
    // With neither rise nor set, this alone tells polar day from polar night: for type 0, Tromso
    // has true in June and false in December.
    bool visible;
};

// Made by tests/SunRiseReference.py with PyEphem (python3-ephem). Queries are
// at local mean noon or midnight ("12h", "00h").
const Reference REFERENCES[] = {
    { "Denver 2024-03-20 12h", 39.7392, -104.9903, 1710961197, 0,
      1710939743, 89.10, 1710983558, 271.16, true, true, true },
    { "Denver 2024-03-20 12h", 39.7392, -104.9903, 1710961197, 1,
      1710938130, 84.78, 1710985175, 275.50, true, true, true },
    { "Denver 2024-03-20 12h", 39.7392, -104.9903, 1710961197, 3,
      1710934320, 74.13, 1710988996, 286.22, true, true, true },
    { "Denver 2024-03-20 00h", 39.7392, -104.9903, 1710917997, 0,
      1710939743, 89.10, 1710897097, 270.65, true, true, false },
    { "Tokyo 2024-03-20 12h", 35.6762, 139.6503, 1710902483, 0,
      1710881106, 89.53, 1710924787, 270.71, true, true, true },
    { "Auckland 2024-03-20 12h", -36.85, 174.76, 1710894057, 0,
      1710872634, 90.80, 1710916339, 269.45, true, true, true },
    { "London 2024-06-21 12h", 51.5074, -0.1278, 1718971230, 0,
      1718941392, 48.90, 1719001298, 311.09, true, true, true },
    { "London 2024-06-21 12h", 51.5074, -0.1278, 1718971230, 2,
      1718934046, 22.99, 1719008642, 336.99, true, true, true },
    { "London 2024-06-21 00h", 51.5074, -0.1278, 1718928030, 3,
      0, 0.00, 0, 0.00, false, false, true },
    { "London 2024-12-21 00h", 51.5074, -0.1278, 1734739230, 0,
      1734768239, 128.38, 1734709988, 231.62, true, true, false },
    { "Sydney 2024-12-21 12h", -33.8688, 151.2093, 1734746109, 0,
      1734720052, 119.26, 1734771938, 240.74, true, true, true },
    { "Sydney 2024-06-21 00h", -33.8688, 151.2093, 1718891709, 1,
      1718915540, 65.72, 1718868086, 294.28, true, true, false },
    { "Quito 2024-09-22 12h", -0.1807, -78.4678, 1727025232, 0,
      1727002985, 89.98, 1727046574, 269.83, true, true, true },
    { "Quito 2045-07-04 12h", -0.1807, -78.4678, 2382801232, 3,
      2382775224, 66.00, 2382827790, 293.94, true, true, true },
    { "Tromso 2024-06-21 12h", 69.6492, 18.9553, 1718966650, 0,
      0, 0.00, 0, 0.00, false, false, true },
    { "Tromso 2024-06-21 00h", 69.6492, 18.9553, 1718923450, 0,
      0, 0.00, 0, 0.00, false, false, true },
    { "Tromso 2024-12-21 12h", 69.6492, 18.9553, 1734777850, 0,
      0, 0.00, 0, 0.00, false, false, false },
    { "Tromso 2024-12-21 12h", 69.6492, 18.9553, 1734777850, 1,
      1734769892, 150.09, 1734785602, 209.91, true, true, true },
    { "Longyearbyen 2045-07-04 12h", 78.2232, 15.6267, 2382778649, 0,
      0, 0.00, 0, 0.00, false, false, true },
    { "Longyearbyen 2090-11-11 12h", 78.2232, 15.6267, 3814081049, 0,
      0, 0.00, 0, 0.00, false, false, false },
    { "Longyearbyen 2024-12-21 00h", 78.2232, 15.6267, 1734735449, 3,
      1734763044, 119.40, 1734707621, 240.61, true, true, false },
    { "Reykjavik 2024-06-21 00h", 64.1466, -21.9426, 1718933266, 0,
      1718938518, 19.58, 1718928234, 340.42, true, true, false },
    { "Tokyo 2019-01-15 12h", 35.6762, 139.6503, 1547520083, 0,
      1547502644, 115.81, 1547538642, 244.29, true, true, true },
    { "Tokyo 2090-11-11 12h", 35.6762, 139.6503, 3814051283, 1,
      3814029970, 107.20, 3814070649, 252.64, true, true, true },
    { "Auckland 2045-07-04 00h", -36.85, 174.76, 2382697257, 0,
      2382723262, 61.65, 2382671768, 298.41, true, true, false },
    { "Honolulu 2024-09-22 12h", 21.3069, -157.8583, 1727044285, 0,
      1727022025, 89.74, 1727065613, 270.05, true, true, true },
    { "Honolulu 2019-01-15 00h", 21.3069, -157.8583, 1547548285, 3,
      1547567610, 106.23, 1547530073, 253.69, true, true, false },
};

// The method is a low-precision one: a minute of time and half a degree of
// azimuth are well inside what a schedule needs and well outside its errors.
constexpr long long TIME_TOLERANCE = 60;
// The comparison does not wrap at 360 degrees, so rows must stay clear of due north; the closest
// azimuths now are 19.58 and 340.42.
constexpr double AZIMUTH_TOLERANCE = 0.5;

TEST(SunRiseTest, AgreesWithAnIndependentEphemeris) {
    // One object for every case: each calculation must start from a clean slate.
    SunRise sun;
    for (const Reference& r : REFERENCES) {
        SCOPED_TRACE(::testing::Message() << r.name << ", twilight type " << r.twilightType);
        // Queries such as 2382801232 exceed 2147483647, so these rows need a time_t wider than 32
        // signed bits.
        sun.calculate(r.latitude, r.longitude, static_cast<time_t>(r.query), r.twilightType);
        EXPECT_EQ(sun.queryTime, static_cast<time_t>(r.query));
        // A failed ASSERT leaves the whole test, not just this row, because the branches below
        // rely on the flags agreeing.
        ASSERT_EQ(sun.hasRise, r.hasRise);
        ASSERT_EQ(sun.hasSet, r.hasSet);
        EXPECT_EQ(sun.isVisible, r.visible);
        if (r.hasRise) {
            EXPECT_NEAR(static_cast<double>(sun.riseTime), static_cast<double>(r.rise), TIME_TOLERANCE);
            EXPECT_NEAR(sun.riseAz, r.riseAz, AZIMUTH_TOLERANCE);
        } else {
            // Must be reset, not merely left alone: the first Tromso row follows a Quito row that
            // has both times set.
            EXPECT_EQ(sun.riseTime, 0);
        }
        if (r.hasSet) {
            EXPECT_NEAR(static_cast<double>(sun.setTime), static_cast<double>(r.set), TIME_TOLERANCE);
            EXPECT_NEAR(sun.setAz, r.setAz, AZIMUTH_TOLERANCE);
        } else {
            EXPECT_EQ(sun.setTime, 0);
        }
    }
}

TEST(SunRiseTest, UnknownTwilightTypeUsesTheStandardHorizon) {
    const Reference& denverNoon = REFERENCES[0];
    // Two objects, so the standard result stays put while the other one is recalculated for each
    // type.
    SunRise standard;
    SunRise unknown;
    standard.calculate(denverNoon.latitude, denverNoon.longitude, denverNoon.query, SunRise::SUNRISE_SUNSET);
    // -1 and 4 lie just outside the types 0 to 3 that the table uses.
    for (int type : { -1, 4, 99 }) {
        unknown.calculate(denverNoon.latitude, denverNoon.longitude, denverNoon.query, type);
        EXPECT_EQ(unknown.riseTime, standard.riseTime) << type;
        EXPECT_EQ(unknown.setTime, standard.setTime) << type;
    }
}

TEST(SunRiseTest, JulianDateAndInterpolation) {
    EXPECT_DOUBLE_EQ(SunRise::julianDate(0), 2440587.5);
    // J2000.0 is 2000-01-01 12:00 UTC; 2100 lies beyond a 32-bit time.
    EXPECT_DOUBLE_EQ(SunRise::julianDate(946728000), 2451545.0);
    // 4102444800 / 86400 is 47482 days, and 2440587.5 + 47482 = 2488069.5; the half is there
    // because Julian days begin at noon.
    EXPECT_DOUBLE_EQ(SunRise::julianDate(4102444800LL), 2488069.5);

    // The parabola passes through its three points.
    EXPECT_DOUBLE_EQ(SunRise::interpolate(1, 4, 9, 0), 1);
    // The last argument runs from 0 at the first point to 1 at the third. A straight line from 1
    // to 9 would give 5 here, so 4 shows that the middle point counts.
    EXPECT_DOUBLE_EQ(SunRise::interpolate(1, 4, 9, 0.5), 4);
    EXPECT_DOUBLE_EQ(SunRise::interpolate(1, 4, 9, 1), 9);
}

}  // namespace
