# Image, remap and effect playlist entries as a controller sees them: the
# E1.31 that the daemon sends to a peer namespace while playlists started
# through POST /command draw a picture on an overlay model, copy channels
# through a remap and start effects that outlive their playlist.
import json
import subprocess
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import PEER, decode_e131, write_universes
from test_effects import Wire, effect_frame, write_eseq
from test_http_api import command

CHANNELS = 150
LOG_LEVEL = ["-f", "--log-level", "debug:Playlist,Effect"]
IDLE = "No more playlist entries, switching to idle."
# Sign: 8 x 6 pixels on channels 1-144, rows from the top.
SIGN = {"Name": "Sign", "Type": "Channel", "StartChannel": 1, "ChannelCount": 144, "StringCount": 6,
        "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"}


@pytest.fixture
def cable(lab):
    return lab.cable()


def installation(lab):
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}])
    return install


def write_playlist(install, name, entries):
    (install.media / "playlists" / f"{name}.json").write_text(json.dumps({"name": name, "mainPlaylist": entries}))


def logged(d, text):
    return any(text in message for message in d.messages())


def start(d, name):
    assert command(d, "Start Playlist", name, "false") == (200, "text/plain", "Playlist Starting")


def sign_rows(values):
    """The rows of Sign as (r, g, b) of their first pixel, or None when a row
    is not one colour."""
    rows = []
    for y in range(6):
        row = values[y * 24:(y + 1) * 24]
        pixels = {tuple(row[x * 3:x * 3 + 3]) for x in range(8)}
        rows.append(pixels.pop() if len(pixels) == 1 else None)
    return rows


def test_an_image_entry_draws_on_its_model_until_the_playlist_is_unloaded(lab, cable):
    gm = harness.require_program("gm", "graphicsmagick")
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab)
    (install.media / "config" / "model-overlays.json").write_text(json.dumps({"models": [SIGN]}))
    images = install.media / "images"
    images.mkdir()
    # 16 x 6 is wider than Sign: scaled to 10 x 4, then a black row above and below.
    subprocess.run([gm, "convert", "-size", "16x6", "xc:#FF0000", str(images / "wide.png")], check=True)
    write_playlist(install, "pictures", [
        {"type": "image", "modelName": "Nope", "imagePath": "wide.png"},
        {"type": "image", "modelName": "Sign", "imagePath": "../config/model-overlays.json"},
        {"type": "image", "modelName": "Sign", "imagePath": "wide.png"},
        {"type": "pause", "duration": 1},
    ])
    write_playlist(install, "next", [{"type": "pause", "duration": 1}])
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()

    start(d, "pictures")
    red = (255, 0, 0)
    values = wire.wait(lambda v: sign_rows(v)[2] == red, what="the picture on Sign")
    assert sign_rows(values) == [(0, 0, 0), red, red, red, red, (0, 0, 0)], values[:144]
    assert values[144:] == bytes(CHANNELS - 144)
    assert logged(d, "Invalid Pixel Overlay Model: 'Nope'")
    assert logged(d, "Refusing imagePath '../config/model-overlays.json'")

    # The picture stays after its playlist ends. Sign was Disabled before the
    # playlist, so it goes dark once the ended playlist's entries are
    # unloaded, which the next playlist's first pass does.
    d.wait_for_log(IDLE, timeout=10)
    for values in wire.packets(0.5):
        assert sign_rows(values)[1:5] == [red] * 4
    start(d, "next")
    wire.wait(lambda v: v == bytes(CHANNELS), what="Sign cleared")
    size = subprocess.run([gm, "identify", "-format", "%w %h", str(install.media / "cache" / "pei-wide.png.png")],
                          check=True, capture_output=True, text=True).stdout.split()
    assert size == ["8", "6"]
    assert d.stop() == 0


def marked_sequence(install, name, marker):
    """Channels 1-3 hold 10, 20, 30 and channel 4 the marker, for 1.5 s."""
    frame = bytes([10, 20, 30, marker]) + bytes(CHANNELS - 4)
    write_fseq_v1(install.media / "sequences" / f"{name}.fseq", [frame] * 60, step=25)
    return {"type": "sequence", "sequenceName": f"{name}.fseq"}


def remap(action, reverse=0, destination=101):
    return {"type": "remap", "action": action, "source": 1, "destination": destination, "count": 3, "loops": 1,
            "reverse": reverse}


def test_a_remap_copies_channels_until_a_matching_remove(lab, cable):
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab)
    write_playlist(install, "remaps", [
        remap("add", destination=8388607),  # past the channel buffer: dropped at load
        remap("add"),
        marked_sequence(install, "copied", 1),
        remap("remove", reverse=1),
        marked_sequence(install, "still", 2),
        remap("remove"),
        marked_sequence(install, "plain", 3),
    ])
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()

    start(d, "remaps")
    seen = {1: 0, 2: 0, 3: 0}
    # The frame of a sequence read last goes out a tick after it was read: on
    # a loaded machine the remove after it can run first, so the second
    # sequence's last frame may go out without the copies.
    still_uncopied = []
    wire.wait(lambda v: v[3] == 1, what="the first sequence")
    while seen[3] < 20:
        item = wire.receiver.recv(5)
        assert item is not None, seen
        values = decode_e131(item[0])["values"]
        marker = values[3]
        if marker not in seen:
            continue
        seen[marker] += 1
        copies = bytes([10, 20, 30]) if marker in (1, 2) else bytes(3)
        if marker == 2 and values[100:103] == bytes(3):
            still_uncopied.append(seen[2])
        else:
            assert values[100:103] == copies, (marker, values[96:106])
        assert values[103:] == bytes(CHANNELS - 103)
    assert seen[1] > 10 and seen[2] > 10, seen
    assert still_uncopied in ([], [seen[2]]), (still_uncopied, seen)
    assert logged(d, "Refusing remap of 3 channel(s) 1 time(s) from channel 1 to channel 8388607")
    assert d.stop() == 0


def test_effect_entries_start_effects_that_outlive_their_playlist(lab, cable):
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab)
    # Channels 11-20, four frames of 0xA0 + frame.
    write_eseq(install.media / "effects" / "blink.eseq", 11, [effect_frame(0xA0, f) for f in range(4)])
    frames = {effect_frame(0xA0, f) for f in range(4)}
    write_playlist(install, "once", [{"type": "effect", "effectName": "blink"}])
    write_playlist(install, "looping", [
        {"type": "effect", "effectName": "missing"},
        {"type": "effect", "effectName": "blink", "startChannel": 31, "repeat": 1},
    ])
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()

    # No start channel: where the file puts it, once through, then dark.
    start(d, "once")
    wire.wait(lambda v: v[10:20] in frames, what="the effect at channels 11-20")
    wire.wait(lambda v: v == bytes(CHANNELS), what="the effect ended")
    d.wait_for_log(IDLE, timeout=10)

    mark = len(d.log_lines())
    start(d, "looping")
    d.wait_for_log("Unable to open effect", since=mark)
    d.wait_for_log(IDLE, since=mark, timeout=10)
    # The playlist is over; the effect goes round and round at channel 31:
    # two whole rounds in a row (the blanking that ends the playlist may
    # still be on its way).
    run = []
    deadline = time.monotonic() + 10
    while len(run) < 8:
        assert time.monotonic() < deadline, run
        item = wire.receiver.recv(2)
        assert item is not None, run
        values = decode_e131(item[0])["values"]
        assert values[:30] == bytes(30) and values[40:] == bytes(CHANNELS - 40), values[:50]
        run = run + [values[30:40]] if values[30:40] in frames else []
    assert set(run) == frames, run
    assert command(d, "Effects Stop") == (200, "text/plain", "Effects Stopped")
    wire.wait(lambda v: v == bytes(CHANNELS), what="dark channels")
    assert d.stop() == 0
