# Overlay models as a controller and the overlay tool see them: state, fills
# and fixed-value ranges set over HTTP and through the overlay commands show
# in the E1.31 a peer receives; a pixel lands in the model's shared memory,
# which goes when the daemon stops; a stored model file asks the web user
# interface for a restart and leaves the running models alone.
import http.server
import json
import os
import subprocess
import threading

import pytest

from nrptest import harness
from test_e131_output import PEER, write_universes
from test_effects import Wire
from test_http_api import command, request

CHANNELS = 30
# Tree: channels 1-12 (4 pixels in a row); Star: channels 13-18 (2 pixels).
MODELS = {"models": [
    {"Name": "Tree", "Type": "Channel", "StartChannel": 1, "ChannelCount": 12, "StringCount": 1,
     "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
    {"Name": "Star", "StartChannel": 13, "ChannelCount": 6, "StringCount": 1, "StrandsPerString": 1,
     "Orientation": "horizontal", "StartCorner": "TL"},
]}
OK = (200, "text/plain", '{ "Status": "OK", "Message": ""}')
LOG_LEVEL = ["-f", "--log-level", "debug:ChannelOut,Command,HTTP"]


@pytest.fixture
def cable(lab):
    daemon_ns = lab.namespace()
    peer = lab.namespace()
    lab.link(daemon_ns, peer)
    return daemon_ns, peer


def installation(lab, models=MODELS):
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}])
    if models is not None:
        (install.media / "config" / "model-overlays.json").write_text(json.dumps(models))
    return install


def started(lab, install, netns=None):
    d = lab.daemon(LOG_LEVEL, install=install, netns=netns)
    d.wait_ready()
    return d


def put(d, path, body):
    return request(d, "PUT", path, json.dumps(body) if not isinstance(body, str) else body)


def expect_values(wire, want, what):
    """Waits for a packet equal to `want` (a dict of 1-based channel to value,
    every other channel 0)."""
    values = bytearray(CHANNELS)
    for channel, value in want.items():
        values[channel - 1] = value
    return wire.wait(lambda v: v == bytes(values), what=what)


def pixels(first, rgb, count):
    return {first + i: rgb[i % 3] for i in range(count * 3)}


def test_state_fill_ranges_and_commands_show_on_the_wire(lab, cable):
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    d = started(lab, installation(lab), daemon_ns)

    assert put(d, "/overlays/model/Tree/state", {"State": 1}) == OK
    assert put(d, "/overlays/model/Tree/fill", {"RGB": [255, 0, 0]}) == OK
    tree = pixels(1, (255, 0, 0), 4)
    expect_values(wire, tree, "Tree red")

    status = command(d, "Overlay Model Fill", "Star", "Enabled", "#00FF00")
    assert status == (200, "text/plain", "Models Filled")
    star = pixels(13, (0, 255, 0), 2)
    expect_values(wire, {**tree, **star}, "Star green over Tree red")

    # One wrong name and no model changes.
    assert command(d, "Overlay Model State", "Tree,Nope", "Disabled") == (500, "text/plain", "No model found: Nope")
    assert command(d, "Overlay Model Clear", "Star") == (200, "text/plain", "Models Cleared")
    expect_values(wire, tree, "Star cleared, Tree still red")

    # A range lies over every model.
    assert put(d, "/overlays/range/2-3,25", {"Value": 128}) == OK
    expect_values(wire, {**tree, 2: 128, 3: 128, 25: 128}, "the ranges over Tree")
    assert request(d, "PUT", "/overlays/range/2-3/delete") == OK
    expect_values(wire, {**tree, 25: 128}, "one range left")

    # The last thing active goes: its cleared channels still reach the wire.
    assert command(d, "Overlay Model State", "Tree,Star", "Disabled") == (200, "text/plain", "Model State Set")
    expect_values(wire, {25: 128}, "only the range")
    assert put(d, "/overlays/range", {"deleteAll": True}) == OK
    expect_values(wire, {}, "every channel dark")

    assert put(d, "/overlays/model/Nope/state", {"State": 1}) == (404, "text/plain", "Model Not found Nope")
    assert request(d, "PUT", "/overlays/range/1-x/5")[:2] == (400, "text/plain")
    assert json.loads(request(d, "GET", "/models?simple=true")[2]) == ["Tree", "Star"]
    assert d.stop() == 0


def shm_listing(mount_ns):
    """The names in /dev/shm of the mount namespace held open by `mount_ns`."""
    out = subprocess.run(["nsenter", f"--mount=/proc/self/fd/{mount_ns}", "ls", "-1", "/dev/shm"],
                         pass_fds=(mount_ns,), check=True, capture_output=True, text=True).stdout
    return set(out.split())


def test_pixels_reach_the_shared_memory_which_goes_at_stop(lab):
    d = started(lab, installation(lab))
    assert put(d, "/overlays/model/Tree/pixel", {"X": 1, "Y": 0, "RGB": [1, 2, 3]}) == OK
    assert d.ns_path("/dev/shm/NRP-Model-Data-Tree").read_bytes() == bytes([0, 0, 0, 1, 2, 3] + [0] * 6)
    (d.install.media / "images").mkdir(exist_ok=True)
    assert put(d, "/overlays/model/Tree/save", {"File": "tree.png"}) == OK
    assert (d.install.media / "images" / "tree.png").read_bytes().startswith(b"\x89PNG")
    assert request(d, "PUT", "/overlays/model/Star/mmap") == OK
    buffer = d.ns_path("/dev/shm/NRP-Model-Overlay-Buffer-Star").read_bytes()
    # Width 2, height 1, no pixels waiting, two black pixels and the spare word.
    assert buffer == (2).to_bytes(4, "little") + (1).to_bytes(4, "little") + bytes(4 + 6 + 4)

    # Held open, the namespace outlives the daemon, so what it left there shows.
    mount_ns = os.open(f"/proc/{d.pid}/ns/mnt", os.O_RDONLY)
    try:
        assert {"NRP-Model-Data-Tree", "NRP-Model-Data-Star", "NRP-Model-Overlay-Buffer-Star"} <= \
            shm_listing(mount_ns)
        assert d.stop() == 0
        assert not any(name.startswith("NRP-Model-") for name in shm_listing(mount_ns))
    finally:
        os.close(mount_ns)


def test_a_model_replaced_by_name_keeps_its_shared_memory(lab):
    models = {"models": [
        {"Name": "D", "StartChannel": 1, "ChannelCount": 3},
        {"Name": "D", "StartChannel": 4, "ChannelCount": 6},
    ]}
    d = started(lab, installation(lab, models))
    assert put(d, "/overlays/model/D/fill", {"RGB": [9, 8, 7]}) == OK
    assert json.loads(request(d, "GET", "/overlays/model/D/data")[2])["data"] == [9, 8, 7] * 2
    # What the overlay tool and other readers open is the new model's block.
    assert d.ns_path("/dev/shm/NRP-Model-Data-D").read_bytes() == bytes([9, 8, 7] * 2)
    assert d.stop() == 0


class WebInterface:
    """A stand-in for the web user interface on 127.0.0.1:80 in a namespace;
    keeps (method, path, body) of every request."""

    def __init__(self, netns):
        self.requests = []
        self.arrived = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                outer.requests.append(("PUT", self.path, body))
                self.send_response(200)
                self.end_headers()
                outer.arrived.set()

            def log_message(self, *args):
                pass

        with harness.in_netns(netns.name):
            self.server = http.server.HTTPServer(("127.0.0.1", 80), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def web_interface(lab):
    netns = lab.namespace()
    web = WebInterface(netns)
    yield netns, web
    web.close()


def test_a_stored_model_file_asks_for_a_restart_and_leaves_the_models_running(lab, web_interface):
    netns, web = web_interface
    install = installation(lab)
    d = started(lab, install, netns)
    stored = install.media / "config" / "model-overlays.json"

    new_models = json.dumps({"models": [{"Name": "Arch", "StartChannel": 1, "ChannelCount": 3}]}, indent=1)
    assert request(d, "POST", "/models", new_models) == OK
    assert stored.read_text() == new_models
    web.arrived.wait(10)
    assert web.requests == [("PUT", "/api/settings/restartFlag", "1")]
    assert json.loads(request(d, "GET", "/models?simple=true")[2]) == ["Tree", "Star"]

    # A body that is no JSON is refused and the stored file kept.
    status, kind, _ = request(d, "POST", "/models", "{not json")
    assert (status, kind) == (400, "text/plain")
    assert stored.read_text() == new_models

    assert request(d, "POST", "/models/raw", "Arch,1,3,horizontal,TL,1,1\n") == OK
    assert (install.media / "channelmemorymaps").read_text() == "Arch,1,3,horizontal,TL,1,1\n"
    assert request(d, "POST", "/models/other", "x") == (404, "text/plain", "POST Not found /models/other")
    # No temporary file is left beside the stored ones.
    left = [p.name for p in (install.media / "config").iterdir() if p.name.startswith("model-overlays.json.")]
    assert not left and not list(install.media.glob("channelmemorymaps.*"))
    assert d.stop() == 0


def test_without_models_there_is_no_overlay_command(lab):
    d = started(lab, installation(lab, models=None))
    names = [c["name"] for c in json.loads(request(d, "GET", "/commands")[2])]
    assert not [name for name in names if name.startswith("Overlay Model")], names
    assert command(d, "Overlay Model Fill", "Tree", "#FF0000") == (500, "text/plain",
                                                                   "No Command: Overlay Model Fill")
    assert request(d, "GET", "/models") == (200, "application/json", "[]")
    assert d.stop() == 0
