# The overlay tool from the outside: the requests each command line sends to
# a recording server on the daemon's port and what the tool prints, and the
# file copy into a real daemon's overlay buffer. The tool always runs in
# network and mount namespaces of the test's making (its own /dev/shm), or in
# the daemon's.
import http.server
import json
import subprocess
import threading

import pytest

from nrptest import harness
from test_http_api import request

PORT = 32322
INFO = {"Name": "Tree", "StartChannel": 1, "ChannelCount": 12, "StringCount": 1, "StrandsPerString": 1,
        "width": 4, "height": 1, "isActive": 1, "effectRunning": True, "effectName": "Bars"}
INFO_LINES = ("Block Name: Tree\n"
              "Channels  : 1-12 (12 channels)\n"
              "String Cnt: 1\n"
              "Strand Cnt: 1\n"
              "Layout    : 4x1\n"
              "Status    : Active\n"
              "Effect running : Yes - Bars\n")
USAGE = ("Usage: {} [OPTIONS]\n"
         "\n"
         "  Options:\n"
         "   -V                     - Print version information\n"
         "   -c CHANNEL -s VALUE    - Set channel number CHANNEL to VALUE\n"
         "                            VALUE of -1 will delete the range\n"
         "   -m MODEL               - List info about Pixel Overlay MODEL\n"
         "   -m MODEL -o MODE       - Set Pixel Overlay mode, Mode is one of:\n"
         "                            off, on, transparent, transparentrgb\n"
         "   -m MODEL -f FILENAME   - Copy raw FILENAME data to MODEL\n"
         "   -m MODEL -s VALUE      - Fill MODEL with VALUE for all channels\n"
         "   -h                     - This help output\n")
# A private /dev/shm, so a copy that went wrong could touch nothing outside.
PRIVATE_SHM = 'mount -t tmpfs none /dev/shm && exec "$@"'


@pytest.fixture(scope="module")
def program():
    path = harness.build_dir() / "src" / "nrpmm"
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the nrpmm target first")
    return path


class Recorder:
    """An HTTP server on 127.0.0.1:32322 in a namespace that keeps (method,
    path, body) of every request; GET answers `info`, PUT "done"."""

    def __init__(self, netns):
        self.requests = []
        self.info = INFO
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                outer.requests.append(("GET", self.path, ""))
                info = outer.info
                self.answer(info if isinstance(info, bytes) else json.dumps(info).encode())

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                outer.requests.append(("PUT", self.path, body))
                self.answer(b"done")

            def log_message(self, *args):
                pass

        with harness.in_netns(netns.name):
            self.server = http.server.HTTPServer(("127.0.0.1", PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def netns(module_lab):
    return module_lab.namespace()


@pytest.fixture(scope="module")
def recorder(netns):
    server = Recorder(netns)
    yield server
    server.close()


def run(program, netns, *args):
    cmd = netns.exec_cmd([harness.UNSHARE, "-m", "--propagation", "private", "sh", "-c", PRIVATE_SHM, "sh",
                          str(program), *args])
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


def put(path, body):
    return [("PUT", path, body)]


INFO_REQUEST = [("GET", "/overlays/model/Tree", "")]
RESPONSE = "Response: done\n"

COMMAND_LINES = [
    (["-m", "Tree"], INFO_REQUEST, INFO_LINES),
    (["-m", "Tree", "-s", "-1"], INFO_REQUEST, INFO_LINES),
    (["-m", "Tree", "-s", "0"], put("/overlays/model/Tree/fill", '{ "Value": 0 }'), RESPONSE),
    # Fills are not held to a channel's range.
    (["--mapname", "Tree", "--setvalue", "300"], put("/overlays/model/Tree/fill", '{ "Value": 300 }'), RESPONSE),
    (["-m", "Tree", "-o", "off"], put("/overlays/model/Tree/state", '{"State": 0}'), RESPONSE),
    (["-m", "Tree", "-o", "on", "-f", "/nonexistent"], put("/overlays/model/Tree/state", '{"State": 1}'),
     RESPONSE),
    (["-m", "Tree", "-o", "transparent"], put("/overlays/model/Tree/state", '{"State": 2}'), RESPONSE),
    (["-m", "Tree", "--overlaymode", "transparentrgb"], put("/overlays/model/Tree/state", '{"State": 3}'),
     RESPONSE),
    (["-m", "Tree", "-o", "On"], INFO_REQUEST, INFO_LINES),
    (["-c", "5-10"], put("/overlays/range/5-10", '{"delete": true}'), RESPONSE),
    (["-c", "5-10", "-s", "-5"], put("/overlays/range", '{"deleteAll": true}'), RESPONSE),
    (["-c", "5-10", "-s", "300"], put("/overlays/range/5-10", '{"Value": 255}'), RESPONSE),
    (["--channel", "1,3", "-s", " +7x"], put("/overlays/range/1,3", '{"Value": 7}'), RESPONSE),
    (["-c", "9", "-s", "none"], put("/overlays/range/9", '{"Value": 0}'), RESPONSE),
    (["-m", "Tree", "-c", "9", "-s", "4"], put("/overlays/model/Tree/fill", '{ "Value": 4 }'), RESPONSE),
]


@pytest.mark.parametrize("args,requests,output", COMMAND_LINES, ids=[" ".join(c[0]) for c in COMMAND_LINES])
def test_command_lines_send_their_requests_and_print_the_answers(program, netns, recorder, args, requests, output):
    recorder.requests.clear()
    done = run(program, netns, *args)
    assert (done.returncode, done.stdout) == (0, output)
    assert recorder.requests == requests


@pytest.mark.parametrize("args,status", [
    ([], 1), (["-s", "3"], 1), (["-o", "on"], 1), (["-t", "x"], 1), (["-t", "x", "-m", "Tree"], 1),
    (["-q"], 1), (["-h"], 0), (["--help"], 0),
])
def test_usage_without_an_action_or_with_a_bad_option(program, netns, recorder, args, status):
    recorder.requests.clear()
    done = run(program, netns, *args)
    assert (done.returncode, done.stdout) == (status, USAGE.format(program))
    assert recorder.requests == []


def test_version_banner(program, netns):
    for flag in ("-V", "--displayvers"):
        done = run(program, netns, flag)
        assert done.returncode == 0 and done.stdout.startswith("NRP version "), done.stdout


@pytest.mark.parametrize("info,lines", [
    ({**INFO, "isActive": 0, "effectRunning": False}, INFO_LINES.replace("Active", "Idle")
     .replace("Yes - Bars", "No")),
    ({**INFO, "isActive": 2}, INFO_LINES.replace("Active\n", "Active (Transparent)\n")),
    ({**INFO, "isActive": 3}, INFO_LINES.replace("Active\n", "Active (Transparent RGB)\n")),
    # Another state prints nothing after the label, not even the line's end.
    ({**INFO, "isActive": 7}, INFO_LINES.replace("Status    : Active\n", "Status    : ")),
    # A body that is no JSON, or a model the daemon does not know, reads as nothing.
    (b"<html>", "Block Name: \nChannels  : 0--1 (0 channels)\nString Cnt: 0\nStrand Cnt: 0\n"
                "Layout    : 0x0\nStatus    : Idle\nEffect running : No\n"),
    (None, "Block Name: \nChannels  : 0--1 (0 channels)\nString Cnt: 0\nStrand Cnt: 0\n"
           "Layout    : 0x0\nStatus    : Idle\nEffect running : No\n"),
])
def test_model_information_lines(program, netns, recorder, info, lines):
    recorder.info = info
    try:
        assert run(program, netns, "-m", "Tree").stdout == lines
    finally:
        recorder.info = INFO


def test_without_a_daemon_requests_fail_and_the_tool_still_exits_0(program, module_lab):
    lonely = module_lab.namespace()
    data = module_lab.installation().dir / "data"
    data.write_bytes(bytes(12))
    for args, output in [(["-m", "Tree"], "ERROR: Could not find model Tree\n"),
                         (["-m", "Tree", "-f", str(data)], "ERROR: Could not find model Tree\n"),
                         (["-m", "Tree", "-s", "3"], "Response: \n"),
                         (["-c", "1", "-s", "3"], "Response: \n")]:
        done = run(program, lonely, *args)
        assert (done.returncode, done.stdout) == (0, output), args


def test_copies_that_cannot_be_made_print_their_error(program, netns, recorder, module_lab):
    folder = module_lab.installation().dir
    (folder / "short").write_bytes(bytes(11))
    (folder / "whole").write_bytes(bytes(12))
    cases = [
        (INFO, ["-f", str(folder / "missing")], f"ERROR: Input file {folder / 'missing'} does not exist!\n"),
        (INFO, ["-f", str(folder)], f"ERROR: Unable to open input file {folder}: Invalid argument"),
        (INFO, ["-f", str(folder / "short")], "WARNING: Expected 12 bytes of data but only read 11.\n"),
        # Without the daemon's buffer object nothing is made or written.
        (INFO, ["-f", str(folder / "whole")], "ERROR: Model Tree has no overlay buffer: No such file or directory\n"),
        ({**INFO, "ChannelCount": 13}, ["-f", str(folder / "whole")],
         "ERROR: Model Tree is 4x1 pixels with 13 channels: nothing copied\n"),
        (None, ["-f", str(folder / "whole")], "ERROR: Model Tree is 0x0 pixels with 0 channels: nothing copied\n"),
    ]
    for info, args, output in cases:
        recorder.info = info
        try:
            done = run(program, netns, "-m", "Tree", *args)
        finally:
            recorder.info = INFO
        assert (done.returncode, done.stdout) == (0, output), args


MODELS = {"models": [
    {"Name": "Tree", "Type": "Channel", "StartChannel": 1, "ChannelCount": 12, "StringCount": 1,
     "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
    # 13 channels make 4 pixels of 3: more channels than the buffer has pixels for.
    {"Name": "Odd", "Type": "Channel", "StartChannel": 13, "ChannelCount": 13, "StringCount": 1,
     "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
    {"Name": "Unmapped", "Type": "Channel", "StartChannel": 30, "ChannelCount": 6, "StringCount": 1,
     "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
]}
OK = (200, "text/plain", '{ "Status": "OK", "Message": ""}')


def test_a_file_copied_into_a_daemons_overlay_buffer_shows_in_the_model(program, lab):
    install = lab.installation()
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
    d = lab.daemon(["-f"], install=install)
    d.wait_ready()
    for model in ("Tree", "Odd"):
        assert request(d, "PUT", f"/overlays/model/{model}/mmap") == OK
        assert request(d, "PUT", f"/overlays/model/{model}/state", json.dumps({"State": 1})) == OK
    shm = d.ns_path("/dev/shm")

    def nrpmm(*args):
        done = subprocess.run(["nsenter", "-t", str(d.pid), "-m", "-n", str(program), *args],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def data(model):
        return json.loads(request(d, "GET", f"/overlays/model/{model}/data")[2])["data"]

    pixels = bytes(range(1, 13))
    (install.dir / "pixels").write_bytes(pixels + b"more than the model holds")
    (install.dir / "short").write_bytes(bytes(range(100, 111)))
    assert nrpmm("-m", "Tree", "-f", str(install.dir / "pixels")) == "Data imported\n"
    harness.wait_for(lambda: data("Tree") == list(pixels), 10, what="the copied pixels in the model")

    # Refused copies leave the buffers as they were.
    before = {name: (shm / f"NRP-Model-Overlay-Buffer-{name}").read_bytes() for name in ("Tree", "Odd")}
    assert nrpmm("-m", "Tree", "-f", str(install.dir / "short")) == \
        "WARNING: Expected 12 bytes of data but only read 11.\n"
    assert nrpmm("-m", "Odd", "-f", str(install.dir / "pixels")) == \
        "ERROR: Model Odd is 4x1 pixels with 13 channels: nothing copied\n"
    assert nrpmm("-m", "Unmapped", "-f", str(install.dir / "pixels")) == \
        "ERROR: Model Unmapped has no overlay buffer: No such file or directory\n"
    assert nrpmm("-m", "Nope", "-f", str(install.dir / "pixels")) == \
        "ERROR: Model Nope is 0x0 pixels with 0 channels: nothing copied\n"
    assert {name: (shm / f"NRP-Model-Overlay-Buffer-{name}").read_bytes() for name in ("Tree", "Odd")} == before
    assert not (shm / "NRP-Model-Overlay-Buffer-Unmapped").exists()
    assert not (shm / "NRP-Model-Overlay-Buffer-Nope").exists()
    assert data("Tree") == list(pixels)

    # The other actions reach the same daemon.
    assert nrpmm("-m", "Tree", "-s", "9") == 'Response: { "Status": "OK", "Message": ""}\n'
    harness.wait_for(lambda: data("Tree") == [9] * 12, 10, what="the model filled")
    assert nrpmm("-m", "Tree").startswith("Block Name: Tree\nChannels  : 1-12 (12 channels)\n")
    assert d.stop() == 0
