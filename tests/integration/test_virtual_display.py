# The virtual displays in the running daemon. The HTTP one: played frames
# reach viewers on TCP 32328 as the exact chunked event stream, viewers that
# stop reading or come in too great a number are turned away without holding
# up the other outputs, and a browser draws the lights from the stream. The
# one on an overlay model: the frame-buffer model it makes shows the lights.
import base64
import fcntl
import json
import os
import re
import select
import socket
import subprocess
import time
from pathlib import Path

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_http_api import request

PORT = 32328
CONVERT = "/usr/bin/convert"
# The viewer page shipped with the documentation.
PAGE = Path(__file__).resolve().parents[2] / "docs" / "virtual-display-viewer.html"


def start_daemon(lab, map_text, frames, outputs=None, args=(), step=25):
    """A daemon with `outputs` (the HTTP display and those given) on
    `map_text`, and `frames` in show.fseq."""
    install = lab.installation()
    (install.media / "config" / "virtualdisplaymap").write_text(map_text)
    display = {"type": "HTTPVirtualDisplay", "enabled": 1, "startChannel": 1, "channelCount": len(frames[0])}
    (install.media / "config" / "co-other.json").write_text(
        json.dumps({"channelOutputs": [display, *(outputs or [])]}))
    write_fseq_v1(install.media / "sequences" / "show.fseq", frames, step=step)
    d = lab.daemon(["-f", *args], install=install)
    d.wait_ready()
    return d


class Stream:
    """Bytes read from a process's standard output or a socket, with deadlines."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.ended = False

    def read(self, wait):
        ready, _, _ = select.select([self.fd], [], [], wait)
        if ready:
            chunk = os.read(self.fd, 1 << 20) if isinstance(self.fd, int) else self.fd.recv(1 << 20)
            self.data += chunk
            self.ended = not chunk
        return not self.ended

    def until(self, predicate, timeout=30, what="stream data"):
        deadline = time.monotonic() + timeout
        while not predicate(self.data):
            if self.ended or time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {timeout} s; got {self.data[-300:]!r}")
            self.read(0.1)
        return self.data

    def to_end(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.ended:
            if time.monotonic() > deadline:
                raise AssertionError(f"the stream did not end within {timeout} s")
            self.read(0.1)
        return self.data


def curl(lab, d, path="/"):
    """curl --raw -i reading the stream, header included, inside the daemon's network namespace."""
    proc = subprocess.Popen(d.netns.exec_cmd(["curl", "--raw", "-sN", "-i", f"http://127.0.0.1:{PORT}{path}"]),
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    lab._made.append(lambda: (proc.kill(), proc.wait()))
    return proc, Stream(proc.stdout.fileno())


def viewer(d, receive_buffer=None):
    """A TCP connection to the display from inside the daemon's namespace."""
    with harness.in_netns(d.netns.name):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.connect(("127.0.0.1", PORT))
    return sock


HEADER = re.compile(
    rb"HTTP/1\.1 200 OK\r\nContent-Type: text/event-stream;charset=UTF-8\r\nTransfer-Encoding: chunked\r\n"
    rb"Connection: close\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \S+ \d{4}\r\n"
    rb"Server: nrpd\r\nX-Powered-By: NRP/(?P<version>[^\r]+)\r\nCache-Control: no-cache, private\r\n"
    rb"Access-Control-Allow-Origin: \*\r\nAccess-Control-Allow-Credentials: true\r\n\r\n")


def events(body):
    """The (id, data) of every whole chunk after the header."""
    found = []
    rest = body[body.index(b"\r\n\r\n") + 4:]
    while True:
        head, sep, after = rest.partition(b"\r\n")
        if not sep:
            return found
        size = int(head, 16)
        if len(after) < size + 2:
            return found
        event = after[:size].decode()
        assert after[size:size + 2] == b"\r\n"
        match = re.fullmatch(r"id: (\d+)\r\nevent: message\r\ndata: (.*)\r\n\r\n", event)
        assert match, event
        found.append((int(match[1]), match[2]))
        rest = after[size + 2:]


DEBUG = {"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": 4}
# The Debug output dumps each frame it sends, and the viewers' comings and goings are debug lines.
DEBUG_LOG = ["--log-level", "debug:ChannelOut"]
DEBUG_FRAME = "DebugOutput::RawSendData: (4 bytes)"


def test_a_played_frame_reaches_a_viewer_as_the_exact_chunk(lab):
    frame = bytes([255]) + bytes(11)
    d = start_daemon(lab, "800,600\n100,40,0,3,RGB\n", [frame] * 2400, outputs=[DEBUG], args=DEBUG_LOG)
    d.send_command("StartSequence,show.fseq,0")
    # Frames with viewers count, so the first viewer comes once the frames carry the light.
    d.wait_for_log("000000: ff 00 00 00")
    _, stream = curl(lab, d, "/any/path?at=all")
    first = b"29\r\nid: 0\r\nevent: message\r\ndata: /00:1a8m\r\n\r\n\r\n"
    stream.until(lambda data: (h := HEADER.match(data)) and len(data) >= h.end() + len(first),
                 what="the header and the first chunk")
    header = HEADER.match(stream.data)
    assert header["version"].decode()
    assert stream.data[header.end():header.end() + len(first)] == first

    # A second viewer gets the lit light again.
    sock = viewer(d)
    second = Stream(sock)
    second.until(lambda data: b"\r\n\r\n" in data and events(data), what="the lit light")
    assert [data for _, data in events(second.data)] == ["/00:1a8m"]
    assert events(second.data)[0][0] > 0
    # A viewer that hangs up leaves the daemon playing.
    sock.close()
    since = len(d.log_lines())
    d.wait_for_log("the viewer closed it")
    d.wait_for_log("000000: ff 00 00 00", since=since)
    assert d.running()
    assert d.stop() == 0


def test_viewers_beyond_the_limit_or_that_stop_reading_are_closed_and_frames_go_on(lab):
    # 2000 lights that all change every frame: a chunk of some 15 kB 40 times a second.
    lights = 2000
    map_text = "800,600\n" + "".join(f"{i % 800},{i // 800},{i * 3},3,RGB\n" for i in range(lights))
    a = bytes((i * 7 + 1) % 256 for i in range(lights * 3))
    b = bytes(255 - v for v in a)
    d = start_daemon(lab, map_text, [a, b] * 800, outputs=[DEBUG], args=DEBUG_LOG)

    # Before the show: 32 viewers get the stream, the 33rd is closed unanswered.
    viewers = [viewer(d) for _ in range(31)]
    reading = Stream(viewer(d))
    reading.until(lambda data: b"\r\n\r\n" in data, what="the response header")
    turned_away = Stream(viewer(d))
    assert turned_away.to_end() == b""
    d.wait_for_log("32 viewers are already connected; turning another away")
    for sock in viewers:
        sock.close()
    harness.wait_for(lambda: d.log_text().count("Closing socket ") >= 31, 30, what="the viewers to be gone")

    def log_after(mark, text):
        return [mark + i for i, line in enumerate(d.log_lines()[mark:]) if line and text in line.message]

    def keep_reading(condition, what):
        # The reading viewer reads all along, or it would fall behind too.
        deadline = time.monotonic() + 60
        while not (found := condition()):
            assert time.monotonic() < deadline, f"no {what} within 60 s"
            wait = 0.05
            while True:
                before = len(reading.data)
                assert reading.read(wait), "the reading viewer was closed"
                if len(reading.data) == before:
                    break
                wait = 0
        return found

    d.send_command("StartSequence,show.fseq,0")
    keep_reading(lambda: log_after(0, DEBUG_FRAME), "Debug frames")
    # A viewer that never reads, with a small window: it falls behind or
    # stalls, whichever it reaches first, and is closed.
    stalled = viewer(d, receive_buffer=4096)
    mark = len(d.log_lines())
    closed = lambda: sorted(log_after(mark, "it fell behind") + log_after(mark, "it stopped taking data"))
    dropped = keep_reading(closed, "closing of the stalled viewer")[0]
    # Frames went on after the drop, and the reading viewer kept up.
    keep_reading(lambda: len(log_after(dropped, DEBUG_FRAME)) >= 40, "Debug frames after the drop")
    ids = [i for i, _ in events(reading.data)]
    assert len(ids) >= 40
    assert all(later > earlier for earlier, later in zip(ids, ids[1:]))
    assert Stream(stalled).to_end()
    stalled.close()
    reading.fd.close()
    assert d.stop() == 0


def png_pixels(path):
    """(width, height, rgb bytes) of a PNG, through ImageMagick."""
    ppm = subprocess.run([CONVERT, str(path), "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    width, height = int(match[1]), int(match[2])
    return width, height, ppm[match.end():]


def high_pipe():
    """A pipe whose ends lie from descriptor 10 up, so placing them on 3 and 4 overwrites neither."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    return ends


class Browser:
    """Headless Chromium in the daemon's network namespace, driven over its
    DevTools pipe (descriptors 3 and 4)."""

    def __init__(self, lab, d, url, profile):
        to_browser_r, self.to_browser = high_pipe()
        self.from_browser, from_browser_w = high_pipe()
        # bash places the ends where Chromium looks for them: dash takes one-digit descriptors only.
        place = f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w}'
        self.proc = subprocess.Popen(
            d.netns.exec_cmd(["bash", "-c", place, "bash",
                              "chromium", "--headless", "--no-sandbox", "--remote-debugging-pipe",
                              "--disable-gpu", "--window-size=800,600", "--force-device-scale-factor=1",
                              "--hide-scrollbars", f"--user-data-dir={profile}", "--no-first-run",
                              "--allow-file-access-from-files", url]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(to_browser_r, from_browser_w))
        lab._made.append(self.close)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass

    def call(self, method, timeout=60, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, _, self.buffer = self.buffer.partition(b"\0")
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    assert "error" not in answer, answer
                    return answer["result"]
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no answer to {method}"
            ready, _, _ = select.select([self.from_browser], [], [], remaining)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                assert chunk, "the browser went away"
                self.buffer += chunk

    def attach_to_page(self):
        def page():
            return [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
        target = harness.wait_for(page, 60, interval=0.2, what="the browser's page")[0]
        self.session = self.call("Target.attachToTarget", targetId=target["targetId"], flatten=True)["sessionId"]

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")


def test_a_browser_draws_the_lights_of_the_stream(lab, tmp_path):
    # Red at the top left, green in the middle, blue at the bottom right; map y counts up.
    map_text = "800,600\n100,500,0,3,RGB\n400,300,3,3,RGB\n700,100,6,3,GRB\n"
    frame = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255])
    d = start_daemon(lab, map_text, [frame] * 4800)
    d.send_command("StartSequence,show.fseq,0")
    browser = Browser(lab, d, f"{PAGE.as_uri()}?stream=http://127.0.0.1:{PORT}/", tmp_path / "profile")
    browser.attach_to_page()
    # The whole canvas in the picture, whatever the headless window keeps for itself.
    browser.call("Emulation.setDeviceMetricsOverride", width=800, height=600, deviceScaleFactor=1, mobile=False)
    harness.wait_for(lambda: (browser.evaluate("window.lightsDrawn") or 0) >= 3, 60, interval=0.2,
                     what="the page to draw the lights")
    shot = tmp_path / "display.png"
    shot.write_bytes(base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"]))
    width, height, rgb = png_pixels(shot)
    assert (width, height) == (800, 600)

    def at(x, y):
        i = (y * width + x) * 3
        return tuple(rgb[i:i + 3])

    # The page draws 6-bit colours back as 252, around each light's place (Y from the top).
    assert at(100, 100) == (252, 0, 0)
    assert at(400, 300) == (0, 252, 0)
    # GRB: channel 6 (0) is green, 7 (0) red, 8 (255) blue.
    assert at(700, 500) == (0, 0, 252)
    assert at(250, 200) == (0, 0, 0)
    assert at(100, 500) == (0, 0, 0)
    assert d.running()


def test_the_display_on_a_frame_buffer_model_shows_the_played_lights(lab):
    # No such device: the model works without a screen and keeps its picture.
    output = {"type": "VirtualDisplay", "enabled": 1, "startChannel": 4, "channelCount": 3, "device": "/dev/fb9",
              "width": 64, "height": 48, "pixelSize": 2}
    # The 8 x 6 preview is drawn 8 times as large: map (1, 2) is column 8, row 31.
    frame = bytes([0, 0, 0, 255, 128, 4])
    d = start_daemon(lab, "8,6\n1,2,0,3,RGB\n", [frame] * 2400, outputs=[output], args=DEBUG_LOG)
    # The light's channels count from the output's start channel.
    d.wait_for_log("VirtualDisplay:  Determined range needed 3 - 5")
    path = "/overlays/model/FB%20-%20fb9"
    status, _, body = request(d, "GET", path)
    assert status == 200, body
    assert json.loads(body)["isActive"] == 1

    def pixel(data, x, y):
        i = (y * 64 + x) * 3
        return data[i:i + 3]

    def picture():
        status, _, body = request(d, "GET", path + "/data")
        assert status == 200, body
        return json.loads(body)["data"]

    assert pixel(picture(), 8, 31) == [0, 0, 0]
    d.send_command("StartSequence,show.fseq,0")
    data = harness.wait_for(lambda: (data := picture()) and pixel(data, 8, 31) != [0, 0, 0] and data, 30,
                            interval=0.1, what="the light on the model")
    assert pixel(data, 8, 31) == [255, 128, 4]
    # Pixel size 2: the four neighbours at three quarters.
    for x, y in ((7, 31), (9, 31), (8, 30), (8, 32)):
        assert pixel(data, x, y) == [189, 96, 3]
    assert sum(1 for v in data if v) == 5 * 3
    assert d.stop() == 0
