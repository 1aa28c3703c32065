#!/usr/bin/python3
# Prints the reference rows of tests/SunRiseTest.cpp: sun rise and set times,
# their azimuths and visibility computed with PyEphem (Debian: python3-ephem),
# an implementation independent of ours. Run it and paste its output over the
# table when the cases change.
import calendar
import datetime
import math

import ephem

# Horizon of the sun's centre for each twilight type (no refraction model:
# the standard horizon's 50 arc minutes already include it).
HORIZONS = {0: "-0:50", 1: "-6", 2: "-12", 3: "-18"}

PLACES = {
    "Denver": (39.7392, -104.9903),
    "London": (51.5074, -0.1278),
    "Sydney": (-33.8688, 151.2093),
    "Quito": (-0.1807, -78.4678),
    "Tromso": (69.6492, 18.9553),
    "Longyearbyen": (78.2232, 15.6267),
    "Reykjavik": (64.1466, -21.9426),
    "Tokyo": (35.6762, 139.6503),
    "Auckland": (-36.85, 174.76),
    "Honolulu": (21.3069, -157.8583),
}

# Place, date, local mean solar hour of the query, twilight type. Cases where
# the sun only grazes the horizon are left out: low-precision methods
# legitimately disagree there on whether it rises at all.
CASES = [
    ("Denver", (2024, 3, 20), 12, 0),
    ("Denver", (2024, 3, 20), 12, 1),
    ("Denver", (2024, 3, 20), 12, 3),
    ("Denver", (2024, 3, 20), 0, 0),        # right ascension wraps between the first two positions
    ("Tokyo", (2024, 3, 20), 12, 0),        # ... and between the last two
    ("Auckland", (2024, 3, 20), 12, 0),
    ("London", (2024, 6, 21), 12, 0),
    ("London", (2024, 6, 21), 12, 2),
    ("London", (2024, 6, 21), 0, 3),        # never darker than astronomical twilight
    ("London", (2024, 12, 21), 0, 0),
    ("Sydney", (2024, 12, 21), 12, 0),
    ("Sydney", (2024, 6, 21), 0, 1),
    ("Quito", (2024, 9, 22), 12, 0),
    ("Quito", (2045, 7, 4), 12, 3),
    ("Tromso", (2024, 6, 21), 12, 0),       # polar day
    ("Tromso", (2024, 6, 21), 0, 0),
    ("Tromso", (2024, 12, 21), 12, 0),      # polar night
    ("Tromso", (2024, 12, 21), 12, 1),      # ... with civil dawn and dusk
    ("Longyearbyen", (2045, 7, 4), 12, 0),  # polar day after 2038
    ("Longyearbyen", (2090, 11, 11), 12, 0),
    ("Longyearbyen", (2024, 12, 21), 0, 3),
    ("Reykjavik", (2024, 6, 21), 0, 0),
    ("Tokyo", (2019, 1, 15), 12, 0),
    ("Tokyo", (2090, 11, 11), 12, 1),
    ("Auckland", (2045, 7, 4), 0, 0),
    ("Honolulu", (2024, 9, 22), 12, 0),
    ("Honolulu", (2019, 1, 15), 0, 3),
]


def observer(lat, lon, horizon, when):
    o = ephem.Observer()
    o.lat, o.lon = str(lat), str(lon)
    o.pressure = 0
    o.horizon = horizon
    o.date = ephem.Date(datetime.datetime.fromtimestamp(when, datetime.timezone.utc).replace(tzinfo=None))
    return o


def epoch(date):
    moment = date.datetime()
    return calendar.timegm(moment.timetuple()) + moment.microsecond / 1e6


def azimuth(lat, lon, when):
    return math.degrees(ephem.Sun(observer(lat, lon, "0", when)).az)


def reference(lat, lon, when, kind):
    """(rise, rise azimuth, set, set azimuth, visible); None for an event
    that does not happen within 12 hours of the query."""
    o = observer(lat, lon, HORIZONS[kind], when)
    sun = ephem.Sun()
    try:
        last_rise, next_set = o.previous_rising(sun, use_center=True), o.next_setting(sun, use_center=True)
        next_rise, last_set = o.next_rising(sun, use_center=True), o.previous_setting(sun, use_center=True)
    except ephem.AlwaysUpError:
        return None, None, None, None, True
    except ephem.NeverUpError:
        return None, None, None, None, False
    visible = last_rise > last_set
    rise, sunset = (epoch(last_rise), epoch(next_set)) if visible else (epoch(next_rise), epoch(last_set))
    rise = rise if abs(rise - when) <= 12 * 3600 else None
    sunset = sunset if abs(sunset - when) <= 12 * 3600 else None
    return (rise, rise and azimuth(lat, lon, rise), sunset, sunset and azimuth(lat, lon, sunset), visible)


def main():
    for name, date, hour, kind in CASES:
        lat, lon = PLACES[name]
        when = int(calendar.timegm(date + (0, 0, 0)) + (hour - lon / 15) * 3600)
        rise, rise_az, sunset, set_az, visible = reference(lat, lon, when, kind)
        print(f'    {{ "{name} {date[0]}-{date[1]:02d}-{date[2]:02d} {hour:02d}h", {lat}, {lon}, {when}, {kind},\n'
              f'      {int(round(rise)) if rise else 0}, {rise_az or 0:.2f}, '
              f'{int(round(sunset)) if sunset else 0}, {set_az or 0:.2f}, '
              f'{str(rise is not None).lower()}, {str(sunset is not None).lower()}, {str(visible).lower()} }},')


if __name__ == "__main__":
    main()
