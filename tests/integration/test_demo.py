# The bundled demo show end to end: demo/run.sh (what dev/demo.sh runs once it
# has built the tree) plays the sequence generated at build time, its frames
# arrive at the peer namespace as E1.31 exactly as the file holds them, and
# stopping the script takes its namespaces away.
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from nrptest import harness
from test_e131_output import decode_e131

RUN_SCRIPT = Path(__file__).resolve().parents[2] / "demo" / "run.sh"
DAEMON = "10.99.0.1"
PEER = "10.99.0.2"
UNIVERSE_CHANNELS = 510
UNIVERSES = (1, 2)
STARTED_TEXT = 'Start Playlist "Demo": Playlist Starting'


def demo_media(build):
    media = build / "demo" / "media"
    if not (media / "sequences" / "Demo.fseq").is_file():
        pytest.fail(f"{media} has no sequence: build the demo_show target first")
    return media


def sequence_frames(build, tmp_path):
    """The demo sequence's frames, read from an uncompressed version 1 copy made by fsequtils."""
    plain = tmp_path / "plain.fseq"
    subprocess.run([str(build / "src" / "fsequtils"), "-f", "1", "-c", "none", "-o", str(plain),
                    str(demo_media(build) / "sequences" / "Demo.fseq")], check=True, capture_output=True)
    data = plain.read_bytes()
    (offset,) = struct.unpack_from("<H", data, 4)
    channels, frames = struct.unpack_from("<II", data, 10)
    return [data[offset + f * channels:offset + (f + 1) * channels] for f in range(frames)]


def test_build_generates_a_zstd_v2_show_of_distinct_lit_frames(build, tmp_path):
    header = (demo_media(build) / "sequences" / "Demo.fseq").read_bytes()[:28]
    channels, frames = struct.unpack_from("<II", header, 10)
    # magic, major version, channels, frames, step time (ms), compression (1 = zstd)
    assert (header[:4], header[7], channels, frames, header[18], header[20] & 0x0F) == \
        (b"PSEQ", 2, 2 * UNIVERSE_CHANNELS, 800, 25, 1)
    played = sequence_frames(build, tmp_path)
    assert len(played) == 800
    # The playback check below tells frames apart by their content.
    assert len(set(played)) == len(played)
    assert all(any(frame) for frame in played)


def peer_ready(name):
    out = subprocess.run([harness.IP, "-n", name, "-4", "addr", "show", "eth0"],
                         capture_output=True, text=True).stdout
    return PEER in out


def test_demo_plays_the_generated_show_to_the_peer_and_cleans_up(lab, build, tmp_path):
    frames = sequence_frames(build, tmp_path)
    frame_of = {(u, frame[(u - 1) * UNIVERSE_CHANNELS:u * UNIVERSE_CHANNELS]): n
                for n, frame in enumerate(frames) for u in UNIVERSES}
    install = lab.installation()
    shutil.copytree(demo_media(build), install.media, dirs_exist_ok=True)
    # The demo's build holds every program; its hint names the client.
    shutil.copy2(build / "src" / "nrp", install.root / "src" / "nrp")

    daemon_ns = harness.NS_PREFIX + harness._unique()
    peer_ns = harness.NS_PREFIX + harness._unique()
    env = dict(os.environ, NRP_DEMO_NS=daemon_ns, NRP_DEMO_PEER_NS=peer_ns)
    output = open(tmp_path / "demo.out", "w+")
    script = subprocess.Popen([str(RUN_SCRIPT), str(install.root), str(install.media)], env=env,
                              stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

    def printed():
        output.seek(0)
        return output.read()

    def describe():
        return f"--- demo.out ---\n{printed()}\n--- log tail ---\n" + \
            "\n".join(install.log_text().splitlines()[-30:])
    try:
        harness.wait_for(lambda: peer_ready(peer_ns), 10, what="the peer namespace")
        receiver = lab.udp_receiver(harness.Namespace(peer_ns, create=False), 5568)

        def started():
            if script.poll() is not None:
                raise AssertionError(f"demo/run.sh ended with {script.returncode}\n{describe()}")
            return STARTED_TEXT in printed()
        harness.wait_for(started, harness.READY_TIMEOUT, interval=0.1, what="the playlist to start")

        # The peer listens until it has seen 30 frames of each universe: under
        # a second at 40 a second, longer on a loaded machine, and always
        # well before the 20-second show could end or start over.
        shown = {u: [] for u in UNIVERSES}
        deadline = time.monotonic() + 10
        while min(map(len, shown.values())) < 30 and time.monotonic() < deadline:
            for data, (source, _) in receiver.collect(0.5):
                packet = decode_e131(data)
                assert source == DAEMON
                universe = packet["universe"]
                assert universe in UNIVERSES and len(packet["values"]) == UNIVERSE_CHANNELS
                if not any(packet["values"]):
                    continue  # the blanking sent at start-up
                number = frame_of.get((universe, packet["values"]))
                assert number is not None, f"universe {universe} got data of no frame of the show"
                if shown[universe][-1:] != [number]:
                    shown[universe].append(number)
        for universe, numbers in shown.items():
            assert numbers == sorted(numbers) and len(numbers) >= 30, (universe, numbers, describe())

        # The browser preview streams the lit lights.
        with harness.in_netns(daemon_ns):
            viewer = socket.create_connection(("127.0.0.1", 32328), timeout=10)
        with viewer:
            streamed = b""
            while b"\r\ndata: " not in streamed:
                chunk = viewer.recv(4096)
                assert chunk, (streamed, describe())
                streamed += chunk
        assert streamed.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"), streamed[:200]

        # The hint for the tools reaches the daemon's own command socket.
        example = re.search(r"for example: (nsenter -t \d+ -m -n \S+/src/nrp -s)$", printed(), re.M)
        assert example, describe()
        status = subprocess.run(example.group(1).split(), capture_output=True, text=True, timeout=30)
        assert status.returncode == 0 and "Demo" in status.stdout.split(","), (status, describe())

        script.send_signal(signal.SIGTERM)
        assert script.wait(harness.STOP_TIMEOUT + 5) == 143, describe()
        assert not {daemon_ns, peer_ns} & set(harness.Namespace.list_names())
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        output.close()
        for name in (daemon_ns, peer_ns):
            if name in harness.Namespace.list_names():
                harness.Namespace(name, create=False).delete()
