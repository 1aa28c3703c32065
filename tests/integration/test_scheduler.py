# The scheduler in a running nrpd: rows of schedule.json a few seconds ahead
# start their playlists on time, a scheduled command extends the running one,
# and each playlist stops by its row's stop type at the end of its window.
import calendar
import http.client
import json
import math
import os
import socket
import time
import urllib.parse

from nrptest import harness

PORT = 32322
# The daemon starts well within this; the first row begins after it.
LEAD_SECONDS = 12
# How late past its second a loaded machine may log a scheduled event.
LATE = 2.5


def clock(when):
    """HH:MM:SS of a time in UTC, the zone the daemon runs in here."""
    return time.strftime("%H:%M:%S", time.gmtime(when))


def row(start, end, playlist="", stop_type=0, command="", args=()):
    return {"enabled": 1, "playlist": playlist, "day": 7, "startTime": clock(start), "endTime": clock(end),
            "repeat": 0, "startDate": "2019-01-01", "endDate": "2099-12-31", "stopType": stop_type,
            "command": command, "args": list(args), "multisyncCommand": 0, "multisyncHosts": ""}


def pauses(name, seconds, count):
    return {"name": name, "repeat": 0, "loopCount": 0,
            "mainPlaylist": [{"type": "pause", "duration": seconds} for _ in range(count)]}


def write(install, relative, document):
    (install.media / relative).write_text(json.dumps(document, indent=1))


def utc_stamp(line):
    """Seconds since the epoch of a log line the daemon wrote in UTC."""
    whole = calendar.timegm(time.strptime(line.text[:19], "%Y-%m-%d %H:%M:%S"))
    return whole + int(line.text[20:23]) / 1000


def first(lines, text, since=0):
    """(index, seconds since the epoch) of the first log line from index
    `since` whose message contains text."""
    for index in range(since, len(lines)):
        if lines[index] and text in lines[index].message:
            return index, utc_stamp(lines[index])
    raise AssertionError(f"no log line with {text!r}\n" + "\n".join(l.text for l in lines[-40:] if l))


def start_daemon(lab, install):
    d = lab.daemon(["-f", "--log-level", "debug:Schedule,Playlist"], install=install,
                   env={**os.environ, "TZ": "UTC"})
    d.wait_ready()
    return d


def run_command(daemon, name):
    """The text a GET of the command resource answers for a command without arguments."""
    with harness.in_netns(daemon.netns.name):
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    conn.sock = sock
    try:
        conn.request("GET", "/command/" + urllib.parse.quote(name))
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    finally:
        conn.close()


def test_rows_start_and_stop_their_playlists_on_time(lab):
    install = lab.installation()
    write(install, "playlists/Show.json", pauses("Show", 300, 3))
    write(install, "playlists/Later.json", pauses("Later", 1, 60))
    t0 = math.ceil(time.time()) + LEAD_SECONDS
    write(install, "config/schedule.json", [
        row(t0, t0 + 6, "Show", stop_type=1),                                  # hard stop
        row(t0 + 2, t0 + 2, command="Extend Schedule", args=["3"]),            # Show now ends at t0 + 9
        row(t0 + 30, t0 + 40, "Missing"),
        row(t0 + 12, t0 + 14, "Later", stop_type=0),                           # graceful stop
    ])
    d = start_daemon(lab, install)
    assert "ERROR: Scheduled Playlist 'Missing' does not exist" in d.messages()
    assert "+  H 2019-01-01 - 2099-12-31 Everyday      %s - %s Show" % (clock(t0), clock(t0 + 6)) in d.messages()

    d.wait_for_log("Playlist::StopGracefully(0, 0)", timeout=LEAD_SECONDS + 30)
    # Later ends after its current one-second pause; the main loop then asks the scheduler again.
    since = len(d.log_text().splitlines())
    d.wait_for_log("CheckIfShouldBePlayingNow(0, -1)", timeout=5, since=since)
    lines = d.log_lines()

    # Each event comes in order and never before its second. How late it
    # comes is the loaded machine's as much as the scheduler's, so only
    # lateness by seconds fails.
    countdown_index, countdown = first(lines, "Scheduled Item running in 5 seconds:")
    show_index, show = first(lines, "Starting non-repeating playlist 'Show' with scheduled 'Hard Stop' in ",
                             countdown_index)
    extended_index, extended = first(lines, "Extending scheduled playlist 'Show' by 3 seconds", show_index)
    last_index, last_second = first(lines, "Playlist 'Show' will switch to 'Hard Stop' in 1 second", extended_index)
    stopped_index, stopped = first(lines, "Playlist::StopNow(0)", last_index)
    later_index, later = first(lines, "Starting non-repeating playlist 'Later' with scheduled 'Graceful Stop' in ",
                               stopped_index)
    _, graceful = first(lines, "Playlist::StopGracefully(0, 0)", later_index)
    # The hard stop at t0 + 9, not t0 + 6, shows the extension; the graceful
    # one waits for the end of Later's current one-second pause.
    for event, due, end in ((countdown, t0 - 5, t0 - 4), (show, t0, t0 + 1), (extended, t0 + 2, t0 + 3),
                            (stopped, t0 + 9, t0 + 10), (later, t0 + 12, t0 + 13), (graceful, t0 + 14, t0 + 15)):
        assert due <= event < end + LATE, (event - t0, due - t0)
    assert last_second < stopped

    assert d.stop() == 0
    assert "Starting Scheduled Playlist:" in d.messages()


def test_start_next_scheduled_item_command(lab):
    # Next week is scheduled too, so an hour ahead is covered even late on a Saturday.
    install = lab.installation({"ScheduleDistance": "7"})
    write(install, "playlists/Show.json", pauses("Show", 300, 1))
    start = math.ceil(time.time()) + 3600
    write(install, "config/schedule.json", [row(start, start + 600, "Show")])
    d = start_daemon(lab, install)

    assert run_command(d, "Start Next Scheduled Item") == (200, "Next scheduled item started")
    assert "Force-Starting next scheduled playlist now:" in d.messages()
    first(d.log_lines(), "Starting non-repeating playlist 'Show' with scheduled 'Graceful Stop' in ")
    assert d.stop() == 0
