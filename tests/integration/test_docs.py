# The configuration examples of docs/ in a running nrpd: every block that names
# a file of the media folder is written there, the examples of one name make
# one media folder (across pages), and the daemon must take them as a user would expect:
# outputs created (and set up, where no hardware is needed), playlists that
# start, schedules and models that load. The first-show walk-through is played
# end to end to an E1.31 peer and a browser stream.
import json
import re
import socket
import subprocess
from collections import defaultdict
from pathlib import Path

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import decode_e131
from test_http_api import command, request

DOCS = Path(__file__).resolve().parents[2] / "docs"
FENCE = re.compile(r"^(?P<indent>[ ]*)```(?P<info>[^\n]*)\n(?P<body>.*?)^(?P=indent)```[ ]*$", re.M | re.S)
VIEWER_PORT = 32328
# Configured types the log names by the plug-in that serves them.
PLUGIN_OF = {"universes": "UDPOutput", "VirtualMatrix": "FBMatrix", "DMX-Pro": "USBDMX", "DMX-Open": "USBDMX",
             "Pixelnet-Lynx": "USBPixelnet", "Pixelnet-Open": "USBPixelnet"}


def examples():
    """{example name: [(media-relative path, text, needs hardware)]} from every page."""
    found = defaultdict(list)
    for page in sorted(DOCS.glob("*.md")):
        for block in FENCE.finditer(page.read_text()):
            words = block["info"].split()
            attrs = dict(word.split("=", 1) for word in words[1:] if "=" in word)
            if "file" not in attrs:
                continue
            indent = len(block["indent"])
            text = "".join(line[indent:] for line in block["body"].splitlines(keepends=True))
            # An example may span pages (a playlist and the schedule that runs it).
            name = attrs.get("example") or f"{page.stem}:{attrs['file']}"
            found[name].append((attrs["file"], text, attrs.get("needs") == "hardware"))
    return dict(found)


EXAMPLES = examples()


def test_the_pages_hold_the_examples_a_newcomer_needs():
    files = {path for blocks in EXAMPLES.values() for path, _, _ in blocks}
    assert {"settings", "config/co-universes.json", "config/co-other.json", "config/channeloutputs.json",
            "config/co-bbbStrings.json", "config/model-overlays.json", "config/virtualdisplaymap",
            "config/schedule.json"} <= files
    assert any(path.startswith("playlists/") for path in files)
    for name, blocks in EXAMPLES.items():
        for path, text, _ in blocks:
            if path.endswith(".json"):
                json.loads(text)  # a broken example fails here, naming nothing else


def write_example(install, blocks):
    for path, text, _ in blocks:
        target = install.media / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    # The sequences the playlists name, so they can start.
    for path, text, _ in blocks:
        if path.startswith("playlists/"):
            for entry in json.loads(text).get("mainPlaylist", []):
                if "sequenceName" in entry:
                    write_fseq_v1(install.media / "sequences" / entry["sequenceName"], [bytes(1020)] * 40)


def warnings_of(d):
    return [m for m in d.messages() if m.startswith(("ERROR Opening", "Error parsing"))] + \
        [w for w in json.loads(request(d, "GET", "/nrpd/status")[2]).get("warnings", [])
         if "output type" in w or "parse" in w]


@pytest.mark.parametrize("name", sorted(n for n in EXAMPLES if n != "first-show"))
def test_each_example_loads_in_the_daemon(lab, name):
    blocks = EXAMPLES[name]
    install = lab.installation()
    write_example(install, blocks)
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut,Schedule,Settings"], install=install)
    hardware = any(needs for _, _, needs in blocks)
    # An output for a cape first waits 15 s for the cape's I2C bus, which this
    # machine lacks, before it starts without one.
    d.wait_ready(timeout=harness.READY_TIMEOUT + (30 if hardware else 0))
    files = {path: text for path, text, _ in blocks}

    problems = warnings_of(d)
    if hardware:
        # No device here: only the set-up may fail, never the type's name.
        problems = [p for p in problems if "Could not initialize output type" not in p]
    assert not problems, (name, problems, d.log_text()[-3000:])

    for path, text in files.items():
        if path.startswith("config/co") or path == "config/channeloutputs.json":
            for output in json.loads(text)["channelOutputs"]:
                created = f"Configured {PLUGIN_OF.get(output['type'], output['type'])} Channel Output"
                if not hardware:
                    assert any(created in m for m in d.messages()), (name, created)
        elif path.startswith("playlists/"):
            playlist = Path(path).stem
            assert command(d, "Start Playlist", playlist, "0")[2] == "Playlist Starting", name
        elif path == "config/schedule.json":
            for row in json.loads(text):
                assert any(row["playlist"] in m and m.startswith("+") for m in d.messages()), (name, row)
        elif path == "config/model-overlays.json":
            listed = {m["Name"] for m in json.loads(request(d, "GET", "/models")[2])}
            assert listed == {m["Name"] for m in json.loads(text)["models"]}, name
        elif path == "settings":
            # Every log level the file sets is the logger's level.
            levels = json.loads(request(d, "GET", "/nrpd/log")[2])["log"]
            for key, value in re.findall(r'^LogLevel_(\w+) = "(\w+)"$', text, re.M):
                assert levels[key] == value, (name, key, levels)
    assert d.stop() == 0


def test_the_first_show_plays_to_its_controller_and_the_browser(lab, build):
    blocks = EXAMPLES["first-show"]
    controller = json.loads(dict((p, t) for p, t, _ in blocks)["config/co-universes.json"])
    address = controller["channelOutputs"][0]["universes"][0]["address"]
    daemon_ns, peer = lab.cable(cidr_a="192.168.1.10/24", cidr_b=f"{address}/24")
    install = lab.installation()
    for path, text, _ in blocks:
        (install.media / path).write_text(text)
    # The sequence the walk-through writes with the demo's writer.
    subprocess.run([str(build / "demo" / "make_demo_sequence"), str(install.media / "sequences" / "First.fseq")],
                   check=True, capture_output=True)
    receiver = lab.udp_receiver(peer, 5568)
    d = lab.daemon(["-f"], install=install, netns=daemon_ns)
    d.wait_ready()
    assert command(d, "Start Playlist", "First", "1") == (200, "text/plain", "Playlist Starting")

    lit = set()
    for data, _ in receiver.collect(2.0):
        packet = decode_e131(data)
        if any(packet["values"]):
            lit.add(packet["universe"])
    assert lit == {1, 2}, d.log_text()[-3000:]

    with harness.in_netns(daemon_ns.name):
        viewer = socket.create_connection(("127.0.0.1", VIEWER_PORT), timeout=10)
    with viewer:
        streamed = b""
        while b"\r\ndata: " not in streamed:
            chunk = viewer.recv(4096)
            assert chunk, streamed
            streamed += chunk
    assert d.stop() == 0
