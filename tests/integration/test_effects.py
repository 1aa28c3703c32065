# Effects as a controller sees them: E1.31 from the daemon to a peer namespace
# while effects are started and stopped through POST /command and MQTT, over a
# playing sequence and alone; the background effect paused by a sequence; and
# "All Lights Off" going dark on the wire.
import json
import statistics
import struct
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import PEER, decode_e131, write_universes
from test_http_api import command
from test_mqtt import BASE, PORT, Broker, publish

CHANNELS = 50
SHOW = bytes([0x11] * CHANNELS)
LOG_LEVEL = ["-f", "--log-level", "debug:Effect,Command,Control,Sequence"]


def write_eseq(path, first_channel, frames):
    """An effect file in the effect layout, written here rather than by the
    system's writer: `frames` (equal-length byte strings) placed from the
    1-based `first_channel`, played every 50 ms."""
    stride = len(frames[0])
    header = b"ESEQ" + struct.pack("<IIII", 0, stride, first_channel, stride)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(header + b"".join(frames))
    return path


def effect_frame(base, frame, count=10):
    return bytes([base + frame] * count)


class Wire:
    """The values of universe 1 as the peer receives them."""

    def __init__(self, lab, peer):
        self.receiver = lab.udp_receiver(peer, 5568)

    def packets(self, duration):
        return [decode_e131(data)["values"] for data, _ in self.receiver.collect(duration)]

    def wait(self, predicate, timeout=10, what="values on the wire"):
        """The first packet whose values satisfy the predicate; every packet
        before it is kept in `self.before`."""
        self.before = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            item = self.receiver.recv(0.5)
            if item is None:
                continue
            values = decode_e131(item[0])["values"]
            if predicate(values):
                return values
            self.before.append(values)
        raise AssertionError(f"timed out waiting for {what}; last seen: {self.before[-3:]}")


@pytest.fixture
def cable(lab):
    return lab.cable()


def installation(lab, settings=None):
    install = lab.installation(settings)
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}])
    # Channels 11-20 (1-based), four frames of 0xA0 + frame.
    write_eseq(install.media / "effects" / "blink.eseq", 11, [effect_frame(0xA0, f) for f in range(4)])
    return install


def playing_show(lab, cable):
    """The wire and a daemon playing a long sequence of 0x11 on every channel,
    once that is on the wire."""
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab)
    write_fseq_v1(install.media / "sequences" / "show.fseq", [SHOW] * 800, step=25)
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()
    d.send_command("StartSequence,show.fseq,0")
    wire.wait(lambda v: v == SHOW, what="the sequence")
    return wire, d


def test_an_effect_started_by_command_lays_over_the_sequence_until_stopped(lab, cable):
    wire, d = playing_show(lab, cable)
    assert command(d, "Effect Start", "blink", "0", "true") == (200, "text/plain", "Effect Started")
    seen = set()
    deadline = time.monotonic() + 10
    while len(seen) < 4 and time.monotonic() < deadline:
        for values in wire.packets(0.3):
            assert values[:10] == bytes([0x11] * 10) and values[20:] == bytes([0x11] * 30), values
            seen.add(values[10:20])
    assert seen >= {effect_frame(0xA0, f) for f in range(4)}, seen

    assert command(d, "Effect Stop", "bl*") == (200, "text/plain", "Effect Stopped")
    wire.wait(lambda v: v == SHOW, what="the sequence alone again")
    time.sleep(0.2)
    assert all(v == SHOW for v in wire.packets(0.5))

    # Failures answer errors; names cannot leave the effects folder.
    for args in (["missing"], ["../sequences/show"], []):
        status, kind, text = command(d, "Effect Start", *args)
        assert (status, kind) == (500, "text/plain"), (args, text)
    assert "Refusing effect name containing '/': ../sequences/show" in d.messages()
    assert d.stop() == 0


def test_effects_alone_run_at_their_rate_and_effects_stop_goes_dark(lab, cable):
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab)
    # A sequence played as an effect: channels 1-5.
    write_fseq_v1(install.media / "sequences" / "glow.fseq", [bytes([0x30 + f] * 5) for f in range(6)], step=50)
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()

    # Moved to channel 31.
    assert command(d, "Effect Start", "blink", "31", "1") == (200, "text/plain", "Effect Started")
    assert command(d, "FSEQ Effect Start", "glow", "true") == (200, "text/plain", "Effect Started")
    wire.wait(lambda v: v[:5] != bytes(5) and v[30:40] != bytes(10), what="both effects")
    arrivals = []
    shown = []
    for _ in range(40):
        item = wire.receiver.recv(2)
        assert item is not None
        arrivals.append(time.monotonic())
        values = decode_e131(item[0])["values"]
        assert values[30:40] in {effect_frame(0xA0, f) for f in range(4)}, values
        assert values[:5] in {bytes([0x30 + f] * 5) for f in range(6)}, values
        assert values[5:30] == bytes(25) and values[40:] == bytes(10), values
        shown.append((values[30] - 0xA0, values[0] - 0x30))
    # Each output frame takes the next frame of both effects, over and over.
    for (blink, glow), (next_blink, next_glow) in zip(shown, shown[1:]):
        assert (next_blink, next_glow) == ((blink + 1) % 4, (glow + 1) % 6), shown
    # The first effect set the frame clock to its own 50 ms. Arrival times
    # carry the receiver's own delays, so only a clearly other rate (25 ms,
    # or half the rate) may move the median out of these bounds.
    intervals = [b - a for a, b in zip(arrivals, arrivals[1:])]
    assert 0.030 <= statistics.median(intervals) < 0.100, intervals

    assert command(d, "Effects Stop") == (200, "text/plain", "Effects Stopped")
    wire.wait(lambda v: v == bytes(CHANNELS), what="dark channels")
    time.sleep(0.2)
    assert all(v == bytes(CHANNELS) for v in wire.packets(0.5))
    assert d.stop() == 0


def test_the_background_effect_pauses_while_a_sequence_plays(lab, cable):
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab, {"pauseBackgroundEffects": 1})
    background = [effect_frame(0x40, f) for f in range(8)]
    write_eseq(install.media / "effects" / "background.eseq", 41, background)
    # Frame f holds f + 1 on every channel.
    write_fseq_v1(install.media / "sequences" / "short.fseq", [bytes([f + 1] * CHANNELS) for f in range(40)],
                  step=25)
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()
    assert "Automatically starting background effect sequence background.eseq" in d.messages()
    wire.wait(lambda v: v[40:] in background, what="the background effect")

    d.send_command("StartSequence,short.fseq,0")
    d.wait_for_log("CloseSequenceFile() short.fseq")
    wire.wait(lambda v: v[40:] in background and v[0] == 40, what="the background effect over the last frame")
    during = [v for v in wire.before if 2 <= v[0] <= 38]
    assert len(during) >= 20, wire.before
    # While the sequence plays its own values show on the background's channels.
    assert all(v == bytes([v[0]] * CHANNELS) for v in during), during
    assert d.stop() == 0


def test_all_lights_off_darkens_the_wire(lab, cable):
    wire, d = playing_show(lab, cable)
    # Paused, the sequence keeps sending the frame it holds.
    d.send_command("ToggleSequencePause")
    time.sleep(0.3)
    assert all(v == SHOW for v in wire.packets(0.3))
    assert command(d, "All Lights Off") == (200, "text/plain", "All Lights Off")
    wire.wait(lambda v: v == bytes(CHANNELS), what="dark channels")
    assert all(v == bytes(CHANNELS) for v in wire.packets(0.5))
    assert d.stop() == 0


def test_effects_started_and_stopped_over_mqtt(lab, cable):
    harness.require_program("mosquitto", "mosquitto")
    harness.require_program("mosquitto_pub", "mosquitto-clients")
    daemon_ns, peer = cable
    wire = Wire(lab, peer)
    install = installation(lab, {"HostName": "show1", "MQTTHost": "127.0.0.1", "MQTTPort": PORT})
    # Twenty frames: long enough to see it end by itself.
    write_eseq(install.media / "effects" / "snow.eseq", 21, [effect_frame(0x60, f) for f in range(20)])
    Broker(daemon_ns, install.dir)
    d = lab.daemon(LOG_LEVEL, install=install, netns=daemon_ns)
    d.wait_ready()
    d.wait_for_log("MQTT HandleConnect Complete")

    for topic in (f"{BASE}/set/effect/start", f"{BASE}/effect/start"):
        publish(daemon_ns, topic, "snow")
        # Not looping: it shows and then its channels go dark.
        wire.wait(lambda v: v[20:30] == effect_frame(0x60, 0) or v[20:30] == effect_frame(0x60, 1),
                  what=f"snow from {topic}")
        wire.wait(lambda v: v == bytes(CHANNELS), what="snow to end")
        assert all(v[20:30] in {effect_frame(0x60, f) for f in range(20)} for v in wire.before), wire.before

    for payload in ("blink", ""):
        publish(daemon_ns, f"{BASE}/set/command", json.dumps({"command": "Effect Start", "args": ["blink", 0, True]}))
        wire.wait(lambda v: v[10:20] in {effect_frame(0xA0, f) for f in range(4)}, what="blink")
        publish(daemon_ns, f"{BASE}/set/effect/stop", payload)
        wire.wait(lambda v: v == bytes(CHANNELS), what=f"blink stopped by {payload!r}")
        time.sleep(0.2)
        assert all(v == bytes(CHANNELS) for v in wire.packets(0.3))
    assert d.stop() == 0
