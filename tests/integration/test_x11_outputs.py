# The X11 previews in the running daemon, seen as a person at the desktop
# would: a virtual X server (Xvfb) runs in the daemon's network namespace
# (X's abstract socket lives there), xwininfo finds the windows, and xwd's
# screenshots, read through ImageMagick, show the played frame.
import json
import os
import select
import subprocess
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import request

DISPLAY = ":5"
# ImageMagick itself: a "convert" earlier on the path may be something else.
CONVERT = "/usr/bin/convert"
WIDTH, HEIGHT = 32, 16
PICTURE = WIDTH * HEIGHT * 3
# Values whose 2.2 gamma is known exactly.
VALUES = (0, 64, 128, 255)
GAMMA = {0: 0, 64: 12, 128: 56, 255: 255}


class XServer:
    """Xvfb in a namespace, ready once it has told its display number; it
    does not reset (and refuse clients meanwhile) when its last client leaves."""

    def __init__(self, ns):
        self.ns = ns
        xvfb = harness.require_program("Xvfb", "xvfb")
        ready_read, ready_write = os.pipe()
        self.proc = subprocess.Popen(
            ns.exec_cmd([xvfb, DISPLAY, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-nolisten", "unix",
                         "-nolock", "-noreset", "-displayfd", str(ready_write)]),
            pass_fds=(ready_write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(ready_write)
        try:
            told = b""
            deadline = time.monotonic() + 30
            while not told.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([ready_read], [], [], left)[0]:
                    raise TimeoutError("Xvfb did not start")
                chunk = os.read(ready_read, 16)
                if not chunk:
                    raise RuntimeError(f"Xvfb ended: {self.proc.wait()}")
                told += chunk
        finally:
            os.close(ready_read)

    def run(self, program, *args):
        env = dict(os.environ, DISPLAY=DISPLAY)
        return subprocess.run(self.ns.exec_cmd([program, *args]), env=env, capture_output=True, timeout=30)

    def window(self, name):
        """(id, width, height) of the named window, or None."""
        done = self.run("xwininfo", "-name", name)
        if done.returncode != 0:
            return None
        fields = dict(line.strip().split(": ", 1) for line in done.stdout.decode().splitlines()
                      if ": " in line)
        window_id = done.stdout.decode().split("Window id: ")[1].split()[0]
        return window_id, int(fields["Width"]), int(fields["Height"])

    def picture(self, window_id):
        """The window's RGB bytes, row by row."""
        dump = self.run("xwd", "-id", window_id, "-nobdrs", "-silent")
        assert dump.returncode == 0, dump.stderr
        rgb = subprocess.run([CONVERT, "xwd:-", "-depth", "8", "rgb:-"], input=dump.stdout, capture_output=True,
                             timeout=30, check=True)
        return rgb.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def xserver(lab):
    ns = lab.namespace()
    server = XServer(ns)
    yield server
    server.stop()


def matrix_frame(number):
    """Picture pixel (x, y) of frame `number`: red by x, green by y, blue by the frame."""
    frame = bytearray(PICTURE)
    for y in range(HEIGHT):
        for x in range(WIDTH):
            frame[3 * (y * WIDTH + x):3 * (y * WIDTH + x) + 3] = bytes([x * 8, y * 16, number])
    return frame


def wall_frame():
    frame = bytearray(PICTURE)
    for y in range(HEIGHT):
        for x in range(WIDTH):
            frame[3 * (y * WIDTH + x):3 * (y * WIDTH + x) + 3] = bytes(
                [VALUES[x % 4], VALUES[y % 4], VALUES[(x + y) % 4]])
    return frame


def scaled(picture, width, height, scale):
    """The window's RGB bytes for a picture whose pixels are scale x scale squares."""
    rows = []
    for y in range(height):
        row = b"".join(bytes(picture[3 * (y * width + x):3 * (y * width + x) + 3]) * scale for x in range(width))
        rows += [row] * scale
    return b"".join(rows)


def write_outputs(install, outputs):
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps({"channelOutputs": outputs}))


MATRIX = {"type": "X11Matrix", "enabled": 1, "startChannel": 1, "channelCount": 10, "width": WIDTH,
          "height": HEIGHT, "scale": 0}
WALL = {"type": "LEDPanelMatrix", "subType": "X11PanelMatrix", "enabled": 1, "startChannel": PICTURE + 1,
        "channelCount": 3, "scale": 2, "title": "Wall",
        "panels": [{"outputNumber": 0, "panelNumber": 0, "orientation": "U", "xOffset": 0, "yOffset": 0}]}


def start_show(lab, xserver, outputs, frames, step=50, models=()):
    """A daemon in the X server's namespace playing `frames` to `outputs`."""
    install = lab.installation()
    write_outputs(install, outputs)
    (install.media / "config" / "model-overlays.json").write_text(json.dumps({"models": list(models)}))
    write_fseq_v1(install.media / "sequences" / "show.fseq", frames, step=step)
    d = lab.daemon(["-f"], install=install, netns=xserver.ns, env=dict(os.environ, DISPLAY=DISPLAY))
    d.wait_ready()
    return d


def test_the_matrix_window_shows_the_played_frame(lab, xserver):
    # Every frame the same: whichever is on screen is the one expected.
    d = start_show(lab, xserver, [MATRIX], [bytes(matrix_frame(7))] * 2400)
    d.wait_for_log("X11Matrix:  Determined range needed 0 - 1535")
    window = harness.wait_for(lambda: xserver.window("X11Matrix"), 30, interval=0.1, what="the X11Matrix window")
    assert window[1:] == (320, 160)

    d.send_command("StartSequence,show.fseq,0")
    want = scaled(matrix_frame(7), WIDTH, HEIGHT, 10)
    harness.wait_for(lambda: xserver.picture(window[0]) == want, 30, interval=0.2, what="the frame in X11Matrix")
    assert d.stop() == 0


def test_the_panel_preview_shows_each_panel_as_it_hangs(lab, xserver):
    d = start_show(lab, xserver, [WALL], [bytes(PICTURE) + bytes(wall_frame())] * 2400)
    d.wait_for_log("X11PanelMatrix:  Determined range needed 1536 - 3071")
    window = harness.wait_for(lambda: xserver.window("Wall"), 30, interval=0.1, what="the panel preview window")
    assert window[1:] == (64, 32)

    d.send_command("StartSequence,show.fseq,0")
    # The panel hangs upside down: its own first pixel is the wall's last,
    # shown at the window's top left, through the gamma curve.
    turned = bytearray(PICTURE)
    source = wall_frame()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            at = 3 * ((HEIGHT - 1 - y) * WIDTH + (WIDTH - 1 - x))
            turned[3 * (y * WIDTH + x):3 * (y * WIDTH + x) + 3] = bytes(GAMMA[v] for v in source[at:at + 3])
    want = scaled(turned, WIDTH, HEIGHT, 2)
    harness.wait_for(lambda: xserver.picture(window[0]) == want, 30, interval=0.2, what="the frame in the wall")
    assert d.stop() == 0


def test_without_a_server_the_preview_fails_and_the_daemon_goes_on(lab):
    install = lab.installation()
    write_outputs(install, [MATRIX])
    d = lab.daemon(["-f"], install=install, env=dict(os.environ, DISPLAY=":9"))
    d.wait_ready()
    d.wait_for_log("Unable to connect to X Server: :9")
    status, _, _ = request(d, "GET", "/nrpd/status")
    assert status == 200
    assert d.stop() == 0


def test_a_lost_server_stops_only_the_window(lab, xserver):
    # Channels of its own, past the sequence's.
    model = {"Name": "Watch", "Type": "Channel", "StartChannel": 10001, "ChannelCount": PICTURE,
             "StringCount": HEIGHT, "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"}
    # The frame-buffer matrix output shows on a model whether the X server is there or not.
    watch = {"type": "FBMatrix", "enabled": 1, "startChannel": 1, "channelCount": PICTURE, "modelName": "Watch"}
    frames = [bytes(matrix_frame(n % 250)) for n in range(2400)]
    d = start_show(lab, xserver, [MATRIX, watch], frames, step=25, models=[model])
    window = harness.wait_for(lambda: xserver.window("X11Matrix"), 30, interval=0.1, what="the X11Matrix window")

    d.send_command("StartSequence,show.fseq,0")

    def shown_frame():
        status, _, body = request(d, "GET", "/overlays/model/Watch/data")
        assert status == 200, body
        return json.loads(body)["data"][2]

    harness.wait_for(lambda: xserver.picture(window[0])[2] > 0, 30, interval=0.1, what="frames in the window")
    xserver.stop()
    d.wait_for_log(f"Lost the connection to X Server {DISPLAY}: the window no longer shows frames")
    before = shown_frame()
    harness.wait_for(lambda: shown_frame() != before, 30, interval=0.1, what="the show to go on")
    assert d.running()
    assert d.stop() == 0
