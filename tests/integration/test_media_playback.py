# nrpd playing media from playlists, heard through SDL's disk audio driver
# (a file the driver fills in real time) and seen where a controller would:
# in a peer namespace receiving E1.31. The audio written equals the song;
# a sequence played with a song follows the audio; a video drawn into an
# overlay model shows on the wire the frame due at each moment, and nothing
# with its video output disabled; the daemon's status names the song; the
# song's tags go out over MQTT.
import array
import json
import os
import shutil
import statistics
import subprocess
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import PEER, decode_e131, write_universes
from test_http_api import command
from test_nrpd_resource import get_json

RATE = 44100
FRAME_BYTES = 4  # stereo, 16-bit
STEP_MS = 25
LOG_LEVEL = ["-f", "--log-level", "debug:Playlist,MediaOut"]
SDL_LEAKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdl-leaks.supp")

pytestmark = pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg is not installed")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def make_song(path, seconds, tags=None):
    """A stereo tone whose pitch rises, so no stretch of it repeats another."""
    source = (f"aevalsrc=0.4*sin(2*PI*(300+40*t)*t)|0.4*sin(2*PI*(500+25*t)*t):s={RATE}:d={seconds}")
    extra = [arg for key, value in (tags or {}).items() for arg in ("-metadata", f"{key}={value}")]
    ffmpeg("-f", "lavfi", "-i", source, *extra, str(path))
    return path


def make_video(path, frames, fps=25, audio=True):
    """A 64x32 video whose frame n is grey level grey(n) all over, with a song under it."""
    video = (f"nullsrc=s=64x32:r={fps}:d={frames / fps},format=rgb24,"
             f"geq=r='20+N*4':g='20+N*4':b='20+N*4'")
    args = ["-f", "lavfi", "-i", video]
    if audio:
        args += ["-f", "lavfi", "-i", f"aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*550*t):s={RATE}:d={frames / fps}"]
    ffmpeg(*args, "-c:v", "mpeg4", "-q:v", "1", "-pix_fmt", "yuv420p", "-shortest", str(path))
    return path


def frame_of_grey(level):
    return round((level - 20) / 4)


def pcm(path):
    """The file decoded as the daemon's audio device takes it: s16le stereo."""
    return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path), "-f", "s16le", "-ac", "2",
                           "-ar", str(RATE), "-"], check=True, capture_output=True).stdout


def samples(data):
    values = array.array("h")
    values.frombytes(data[:len(data) - len(data) % 2])
    return values


def first_sound(values, threshold=200):
    return next(i for i, v in enumerate(values) if abs(v) > threshold)


def align(written, expected):
    """The byte offset in `written` where `expected` begins, matched on the
    first stretch of sound and refined by the least difference nearby."""
    w, e = samples(written), samples(expected)
    lead = first_sound(e)
    rough = first_sound(w) - lead
    window = range(lead, min(lead + 4000, len(e)))

    def difference(shift):
        return sum(abs(w[shift + i] - e[i]) for i in window if 0 <= shift + i < len(w))
    best = min(range(rough - 200, rough + 201, 2), key=difference)
    return best * 2


def write_sequence(path, seconds):
    """Frames at STEP_MS whose first two channels carry the frame number + 1."""
    count = seconds * 1000 // STEP_MS
    frames = [bytes([(n + 1) >> 8, (n + 1) & 0xFF]) + bytes(14) for n in range(count)]
    return write_fseq_v1(path, frames, step=STEP_MS)


def sequence_frame(values):
    """The frame number write_sequence put in the values, None when dark."""
    return (values[0] << 8 | values[1]) - 1 if any(values[:2]) else None


def write_playlist(install, name, entries):
    (install.media / "playlists" / f"{name}.json").write_text(
        json.dumps({"name": name, "mainPlaylist": entries, "repeat": 0, "loopCount": 0}))


@pytest.fixture
def show(lab):
    """An installation sending universe 1 (channels 1-512) to the peer, its
    namespaces, and where the disk driver writes the audio."""
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": 512, "address": PEER}])
    daemon_ns, peer = lab.cable()
    audio = install.dir / "audio.raw"
    return install, daemon_ns, peer, audio


def start(lab, show, settings=None):
    install, daemon_ns, _, audio = show
    if settings:
        install.write_settings(settings)
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(audio),
               LSAN_OPTIONS=f"suppressions={SDL_LEAKS}")
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns, env=env)
    d.wait_ready()
    return d


def wait_idle(d, timeout=30):
    harness.wait_for(lambda: get_json(d, "/nrpd/status")["status_name"] == "idle", timeout, interval=0.1,
                     what="the playlist to end")


class WireWithAudio:
    """Every E1.31 packet the peer receives, with the size the audio file had
    when it arrived: what was on the wire against what had been heard."""

    def __init__(self, lab, peer, audio, decode):
        self.audio = audio
        receiver = lab.udp_receiver(peer, 5568)
        self.recording = harness.Recording(receiver, lambda data, _: (decode(decode_e131(data)["values"]),
                                                                      self._heard()))

    def _heard(self):
        try:
            return os.stat(self.audio).st_size
        except FileNotFoundError:
            return 0

    def stop(self):
        return self.recording.stop()


def drifts(seen, song_offset, ms_of):
    """Milliseconds each shown item runs ahead of the audio written when it arrived."""
    bytes_per_ms = RATE * FRAME_BYTES / 1000
    out = []
    for item, size in seen:
        if item is None or size <= song_offset:
            continue
        out.append(ms_of(item) - (size - song_offset) / bytes_per_ms)
    return out


@pytest.mark.parametrize("kind", ["wav", "mp3"])
def test_a_media_entry_writes_the_song_to_the_device(lab, show, kind):
    install, _, _, audio = show
    song = make_song(install.media / "music" / f"song.{kind}", 3)
    write_playlist(install, "songs", [{"type": "media", "mediaName": song.name}])
    d = start(lab, show)
    command(d, "Start Playlist", "songs")

    status = harness.wait_for(lambda: (s := get_json(d, "/nrpd/status"))["current_song"] and s, 15, interval=0.1,
                              what="the song in the status")
    assert status["current_song"] == song.name
    assert status["current_sequence"] == ""
    assert status["current_playlist"]["type"] == "media"
    assert status["time_remaining"] in ("00:02", "00:03")
    wait_idle(d)

    written, expected = audio.read_bytes(), pcm(song)
    offset = align(written, expected)
    if kind == "wav":
        assert written[offset:offset + len(expected)] == expected
    else:
        # The same decoder on both sides; allow the last bits of rounding.
        w, e = samples(written[offset:offset + len(expected)]), samples(expected)
        assert len(w) == len(e)
        assert max(abs(a - b) for a, b in zip(w, e)) <= 2
    # Silence before and after: nothing of the song is played twice.
    assert not any(samples(written[offset + len(expected) + 8192:]))
    assert d.stop() == 0


def test_a_sequence_with_its_song_follows_the_audio(lab, show):
    install, _, peer, audio = show
    song = make_song(install.media / "music" / "song.wav", 6)
    write_sequence(install.media / "sequences" / "show.fseq", 6)
    write_playlist(install, "show", [{"type": "both", "sequenceName": "show.fseq", "mediaName": song.name}])
    d = start(lab, show)
    wire = WireWithAudio(lab, peer, audio, sequence_frame)
    # A loaded machine can stall the disk driver or this test's receiver for a
    # moment, which shows as drift the daemon did not cause: such a show is
    # played and measured again, three plays at most (the driver rewrites
    # the audio file each time it opens the device).
    failed = []
    for _ in range(3):
        mark = wire.recording.mark()
        command(d, "Start Playlist", "show")
        status = harness.wait_for(lambda: (s := get_json(d, "/nrpd/status"))["current_song"] and s, 15,
                                  interval=0.1, what="the song in the status")
        assert (status["current_song"], status["current_sequence"]) == (song.name, "show.fseq")
        assert status["current_playlist"]["type"] == "both"
        wait_idle(d)
        seen = [value for _, value in wire.recording.since(mark)]

        offset = align(audio.read_bytes(), pcm(song))
        drift = drifts(seen, offset, lambda frame: frame * STEP_MS)
        frames = sorted({item for item, _ in seen if item is not None})
        # A frame takes 25 ms and the driver writes 23 ms at a time: the frame
        # on the wire stays within a few frames of the audio, and does not
        # wander off as the show goes on.
        half = len(drift) // 2
        if (len(frames) >= 200 and abs(statistics.median(drift)) <= 60 and
                abs(statistics.median(drift[half:]) - statistics.median(drift[:half])) <= 40):
            break
        failed.append((len(frames), drift))
    else:
        assert False, failed
    wire.stop()
    assert d.stop() == 0


MODEL = {"models": [{"Name": "Screen", "Type": "Channel", "StartChannel": 1, "ChannelCount": 64 * 32 * 3,
                     "StringCount": 32, "StrandsPerString": 1, "Orientation": "horizontal",
                     "StartCorner": "TL"}]}


def grey_frame(values):
    """The video frame a uniformly grey picture is, None when dark or mixed."""
    pixels = values[:510]
    if not any(pixels):
        return None
    return frame_of_grey(statistics.median(pixels))


def test_a_video_shows_in_its_model_the_frame_due_and_goes_dark_at_the_end(lab, show):
    install, _, peer, audio = show
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODEL))
    video = make_video(install.media / "videos" / "clip.mp4", 50)
    write_playlist(install, "film", [{"type": "media", "mediaName": video.name, "videoOut": "Screen"}])
    d = start(lab, show)
    wire = WireWithAudio(lab, peer, audio, grey_frame)
    command(d, "Start Playlist", "film")
    harness.wait_for(lambda: get_json(d, "/nrpd/status")["current_song"] == video.name, 15, interval=0.1,
                     what="the video in the status")
    wait_idle(d)
    # The model is left disabled and cleared: the wire goes dark.
    dark = harness.wait_for(lambda: (r := wire.recording.since()) and r[-1][1][0] is None and r, 10,
                            interval=0.05, what="the wire to go dark")
    seen = wire.stop()

    shown = [frame for frame, _ in seen if frame is not None]
    assert shown and max(shown) >= 45 and min(shown) <= 3, shown
    assert shown == sorted(shown), "frames never go back"
    # Each frame shown against the one due at the audio heard at that moment.
    offset = align(audio.read_bytes(), pcm(video))
    lag = drifts(seen, offset, lambda frame: frame * 40 + 20)
    assert abs(statistics.median(lag)) <= 60, lag
    assert sum(abs(x) <= 100 for x in lag) >= 0.9 * len(lag), lag
    assert get_json(d, "/overlays/model/Screen")["isActive"] == 0
    assert dark
    assert d.stop() == 0


def test_a_video_with_its_output_disabled_plays_only_its_sound(lab, show):
    install, _, peer, audio = show
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODEL))
    video = make_video(install.media / "videos" / "clip.mp4", 25)
    write_playlist(install, "film", [{"type": "media", "mediaName": video.name, "videoOut": "--Disabled--"}])
    d = start(lab, show)
    wire = WireWithAudio(lab, peer, audio, grey_frame)
    command(d, "Start Playlist", "film")
    harness.wait_for(lambda: get_json(d, "/nrpd/status")["current_song"] == video.name, 15, interval=0.1,
                     what="the video in the status")
    wait_idle(d)
    seen = wire.stop()
    assert all(frame is None for frame, _ in seen)
    written, expected = audio.read_bytes(), pcm(video)
    offset = align(written, expected)
    w, e = samples(written[offset:offset + len(expected)]), samples(expected)
    assert max(abs(a - b) for a, b in zip(w, e)) <= 2
    assert d.stop() == 0


@pytest.mark.skipif(not shutil.which("mosquitto") or not shutil.which("mosquitto_sub"),
                    reason="mosquitto and mosquitto-clients are not installed")
def test_the_songs_title_and_artist_go_out_over_mqtt(lab, show, tmp_path):
    from test_mqtt import BASE, SETTINGS, Broker, Subscriber
    install, daemon_ns, _, _ = show
    song = make_song(install.media / "music" / "carol.mp3", 30, {"title": "Silent Night", "artist": "Choir"})
    write_playlist(install, "songs", [{"type": "media", "mediaName": song.name}])
    Broker(daemon_ns, tmp_path)
    live = Subscriber(daemon_ns, f"{BASE}/playlist/media/#")
    d = start(lab, show, SETTINGS)
    command(d, "Start Playlist", "songs")
    live.wait(f"{BASE}/playlist/media/status", "carol.mp3")
    live.wait(f"{BASE}/playlist/media/title", "Silent Night")
    live.wait(f"{BASE}/playlist/media/artist", "Choir")
    # Cleared when the song is stopped.
    command(d, "Stop Now")
    for topic in ("status", "title", "artist"):
        live.wait(f"{BASE}/playlist/media/{topic}", "")
    live.close()
    assert d.stop() == 0
