# Media played through libvlc by a real daemon: "Play Media" from the HTTP
# API while the daemon runs, and a daemon told to stop while such players
# still play, which must stop them and leave cleanly.
import random
import struct
import wave

from test_http_api import command

LOG_LEVELS = "debug:MediaOut,Command"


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
