# Media played through libvlc by real daemons: a remote following a master
# that plays a sequence with its song (through SDL's disk audio driver) keeps
# within 100 ms of it by its rate (more by as much as the master strays from
# the clock), also when it joins late and jumps; and
# "Play Media" from the HTTP API, with a daemon told to stop while such
# players still play, which must stop them and leave cleanly.
import os
import random
import re
import struct
import wave

from nrptest import harness
from test_http_api import command
from test_media_playback import make_song, wait_idle, write_playlist, write_sequence
from test_nrpd_resource import get_json

LOG_LEVELS = "debug:MediaOut,Command"
MASTER = "192.168.235.2"
REMOTE = "192.168.235.3"
# Long enough for the late remote's three measuring windows after it settles.
SONG_SECONDS = 60
DIFF_RE = re.compile(r"Diff: (-?\d+)\tMaster: ([\d.]+)  Local: ([\d.]+)  Rate: ([\d.]+)")


def write_noise_wav(path, seconds, rate=8000):
    noise = random.Random(7)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(struct.pack("<h", noise.randint(-20000, 20000)) for _ in range(int(seconds * rate))))


def test_daemon_stopped_while_play_media_plays_stops_its_players_and_exits_cleanly(lab):
    install = lab.installation()
    (install.media / "music").mkdir(exist_ok=True)
    write_noise_wav(install.media / "music" / "long.wav", 30)
    d = lab.daemon(["-f", "--log-level", LOG_LEVELS], install=install)
    d.wait_ready()

    assert command(d, "Play Media", "long.wav", "5", "0") == (200, "text/plain", "Playing")
    assert command(d, "Play Media", "long.wav", "1", "-30") == (200, "text/plain", "Playing")
    d.wait_for_log("VLCOutput::Start(")
    # Names outside the music and videos folders are refused.
    status, _, text = command(d, "Play Media", "../settings", "1")
    assert status == 500 and text.startswith("Invalid media name"), (status, text)
    status, _, text = command(d, "Play Media", "long.wav")
    assert status == 500 and text == "Missing argument: loop", (status, text)

    assert d.stop() == 0, d.stderr[-4000:]
    assert "Sanitizer" not in d.stderr, d.stderr[-4000:]
    messages = d.messages()
    assert sum("VLCOutput::Start(" in m for m in messages) == 2, messages
    assert sum("VLCOutput::Close()" in m for m in messages) == 2, messages
    assert sum('Removed cached VLCPlayData for file: "long.wav"' in m for m in messages) == 1, messages


def start_master(lab, netns):
    install = lab.installation({"MultiSyncEnabled": "1", "MultiSyncRemotes": REMOTE})
    make_song(install.media / "music" / "song.wav", SONG_SECONDS)
    write_sequence(install.media / "sequences" / "show.fseq", SONG_SECONDS)
    write_playlist(install, "show", [{"type": "both", "sequenceName": "show.fseq", "mediaName": "song.wav"}])
    # The master only sets the pace here; what SDL keeps from its start-up
    # is its own and not what these tests look at.
    suppressions = install.dir / "lsan.supp"
    suppressions.write_text("leak:libSDL2\n")
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(install.dir / "audio.raw"),
               LSAN_OPTIONS=f"suppressions={suppressions}")
    d = lab.daemon(["-f"], install=install, netns=netns, env=env)
    d.wait_ready()
    return d


def start_remote(lab, netns):
    install = lab.installation({"nrpMode": "remote"})
    make_song(install.media / "music" / "song.wav", SONG_SECONDS)
    write_sequence(install.media / "sequences" / "show.fseq", SONG_SECONDS)
    d = lab.daemon(["-f", "--log-level", "excess:MediaOut"], install=install, netns=netns)
    d.wait_ready()
    return d


def diffs(daemon):
    """(time, difference ms, rate) of every step the remote followed the master by."""
    found = []
    for line in daemon.log_lines():
        m = line and DIFF_RE.fullmatch(line.message.rstrip("\n"))
        if m:
            found.append((line.timestamp, int(m[1]), float(m[4])))
    return found


def master_pace(daemon, since, until):
    """Seconds of song the master played per second of clock, from the positions it reported between `since` and `until`."""
    points = []
    for line in daemon.log_lines():
        m = line and since < line.timestamp <= until and DIFF_RE.fullmatch(line.message.rstrip("\n"))
        if m:
            points.append((line.timestamp, float(m[2])))
    (t0, m0), (t1, m1) = points[0], points[-1]
    return (m1 - m0) / (t1 - t0)


def assert_follows_after(daemon, since, seconds=10, window=5, attempts=3):
    """From `since` + `seconds` on, the remote stays within 100 ms of the
    master for a window of `window` seconds, and plays at normal rate at its
    end. The disk driver paces the master only roughly (a few per cent off
    the clock), and each 2 % the remote must differ by holds one 100 ms step
    of difference, so the bound grows by that much and the rate stays off
    normal by those steps. A daemon stalled by a loaded machine shows as a
    burst of difference its rate did not cause: such a window is measured
    again, the next one, up to `attempts` windows in all."""
    failed = []
    for attempt in range(attempts):
        start = since + seconds + attempt * window
        end = start + window
        harness.wait_for(lambda: any(t > end for t, _, _ in diffs(daemon)), 40, interval=0.2,
                         what=f"{window} seconds of following after settling")
        steps = abs(1 - master_pace(daemon, start, end)) / 0.02
        settled = [(round(t - since, 2), d, rate) for t, d, rate in diffs(daemon) if start < t <= end]
        close = bool(settled) and max(abs(d) for _, d, _ in settled) <= 100 * (1 + steps)
        # 0.98 then 1.02 leaves 0.9996: normal to within the display's thousandths.
        normal = steps >= 0.5 or any(abs(rate - 1.0) <= 0.001 for _, _, rate in settled[-5:])
        if close and normal:
            return
        failed.append((steps, settled))
    assert False, failed


def stop_show(master):
    command(master, "Stop Now")
    wait_idle(master)


def test_remote_follows_the_masters_song_by_its_rate(lab):
    master_ns, remote_ns = lab.namespace(), lab.namespace()
    lab.bridge([(master_ns, f"{MASTER}/24"), (remote_ns, f"{REMOTE}/24")])
    remote = start_remote(lab, remote_ns)
    master = start_master(lab, master_ns)
    command(master, "Start Playlist", "show")
    first = harness.wait_for(lambda: diffs(remote), 30, interval=0.1, what="the remote following the song")
    assert_follows_after(remote, first[0][0])
    status = get_json(remote, "/nrpd/status")
    assert status["current_song"].endswith("song.wav"), status
    stop_show(master)
    assert master.stop() == 0, master.stderr[-6000:]
    assert remote.stop() == 0, remote.stderr[-4000:]


def test_remote_joining_late_jumps_to_the_master_and_follows(lab):
    master_ns, remote_ns = lab.namespace(), lab.namespace()
    lab.bridge([(master_ns, f"{MASTER}/24"), (remote_ns, f"{REMOTE}/24")])
    master = start_master(lab, master_ns)
    command(master, "Start Playlist", "show")
    harness.wait_for(lambda: (s := get_json(master, "/nrpd/status")).get("seconds_played", 0) and
                     float(s["seconds_played"]) >= 15, 40, interval=0.2, what="the master 15 s into the song")
    remote = start_remote(lab, remote_ns)
    jump = remote.wait_for_log(re.compile(r"Very far, jumping to"), timeout=30)
    assert_follows_after(remote, harness.parse_log_line(jump).timestamp)
    stop_show(master)
    assert master.stop() == 0, master.stderr[-6000:]
    assert remote.stop() == 0, remote.stderr[-4000:]
