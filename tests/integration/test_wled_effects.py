# The WLED overlay effects and "Blink" as a controller sees them: started on a
# 6 x 1 model through POST /command, their pixels reach a peer as E1.31, and
# "Stop Effects" ends them. One daemon serves every case; each case starts
# its own effect, which replaces the one before.
import json
import statistics
import time

import pytest

from test_e131_output import PEER, decode_e131, write_universes
from test_http_api import command

CHANNELS = 18
MODEL = "Strip"
MODELS = {"models": [
    {"Name": MODEL, "Type": "Channel", "StartChannel": 1, "ChannelCount": CHANNELS, "StringCount": 1,
     "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"},
]}
STARTED = (200, "text/plain", "Model Effect Started")
RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)


class Wire:
    """Universe 1 as the peer receives it, each packet with its arrival time."""

    def __init__(self, lab, peer):
        self.receiver = lab.udp_receiver(peer, 5568)

    def next(self, timeout=0.5):
        """(arrival time, pixels as RGB tuples) of the next packet, or None."""
        item = self.receiver.recv(timeout)
        if item is None:
            return None
        values = decode_e131(item[0])["values"]
        return time.monotonic(), [tuple(values[i:i + 3]) for i in range(0, CHANNELS, 3)]

    def packets(self, duration):
        end = time.monotonic() + duration
        seen = []
        while time.monotonic() < end:
            packet = self.next(max(0.01, end - time.monotonic()))
            if packet is not None:
                seen.append(packet)
        return seen

    def wait(self, predicate, what, timeout=10):
        """The pixels of the first packet that satisfy the predicate."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            packet = self.next()
            if packet is None:
                continue
            last = packet[1]
            if predicate(last):
                return last
        raise AssertionError(f"timed out waiting for {what}; last seen: {last}")


@pytest.fixture(scope="module")
def rig(module_lab):
    daemon_ns, peer = module_lab.cable()
    wire = Wire(module_lab, peer)
    install = module_lab.installation()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}])
    (install.media / "config" / "model-overlays.json").write_text(json.dumps(MODELS))
    d = module_lab.daemon(["-f", "--log-level", "debug:ChannelOut,Command"], install=install, netns=daemon_ns)
    d.wait_ready()
    return d, wire


def start(d, effect, *args):
    assert command(d, "Overlay Model Effect", MODEL, "Enabled", effect, *args) == STARTED


def stop_and_wait_dark(d, wire):
    assert command(d, "Overlay Model Effect", MODEL, "Enabled", "Stop Effects") == STARTED
    wire.wait(lambda pixels: pixels == [BLACK] * 6, "the model dark after Stop Effects")


def holds(wire, pixels, what, duration=0.6):
    """Waits for `pixels`, then sees them in every packet for `duration` s."""
    wire.wait(lambda seen: seen == pixels, what)
    later = wire.packets(duration)
    assert later, f"no packets while {what}"
    assert all(seen == pixels for _, seen in later), f"{what} did not hold: {later[-3:]}"


def wled(mode, brightness="128", speed="128", intensity="0", color3="#0000FF", palette="Default"):
    return ["WLED - " + mode, "Horizontal", brightness, speed, intensity, palette, "#FF0000", "#00FF00", color3]


@pytest.mark.parametrize("brightness, color3, pattern", [
    ("128", "#0000FF", [RED, GREEN, BLUE]),
    # The brightness table halves every value at 64.
    ("64", "#0000FF", [(127, 0, 0), (0, 127, 0), (0, 0, 127)]),
    # A black third colour shows white.
    ("128", "#000000", [RED, GREEN, WHITE]),
])
def test_solid_pattern_tri_settles_on_its_three_colours(rig, brightness, color3, pattern):
    d, wire = rig
    start(d, *wled("Solid Pattern Tri", brightness=brightness, color3=color3))
    # The colours fade in from the engine's start colours over 750 ms.
    holds(wire, pattern * 2, f"the pattern at brightness {brightness}")
    stop_and_wait_dark(d, wire)


def test_blink_alternates_its_dimmed_colours_by_its_duty(rig):
    d, wire = rig
    start(d, "Blink", "50", "1000", "25", "#FF8001", "#000000")
    lit = [(127, 64, 0)] * 6
    wire.wait(lambda pixels: pixels == lit, "the first colour at half brightness")
    # Lengths of the runs of equal pictures, from the first change on.
    runs = []
    run_start, current = None, lit
    for at, pixels in wire.packets(6):
        assert pixels in (lit, [BLACK] * 6), pixels
        if pixels != current:
            if run_start is not None:
                runs.append((current == lit, at - run_start))
            run_start, current = at, pixels
    lit_runs = [length for is_lit, length in runs if is_lit]
    dark_runs = [length for is_lit, length in runs if not is_lit]
    assert len(lit_runs) >= 3 and len(dark_runs) >= 3, runs
    # Medians: a loaded machine may hold up one packet or another.
    assert 0.15 <= statistics.median(lit_runs) <= 0.4, runs
    assert 0.6 <= statistics.median(dark_runs) <= 0.9, runs
    stop_and_wait_dark(d, wire)


def test_percent_lights_its_share_of_the_strip_in_the_first_colour(rig):
    d, wire = rig
    start(d, *wled("Percent", intensity="50"))
    holds(wire, [RED] * 3 + [GREEN] * 3, "half the strip in Color1")
    stop_and_wait_dark(d, wire)


def test_police_all_shows_only_red_and_blue_until_stopped(rig):
    d, wire = rig
    start(d, *wled("Police All", speed="255"))
    wire.wait(lambda pixels: pixels != [BLACK] * 6, "the first picture")
    seen = set()
    for _, pixels in wire.packets(2):
        assert set(pixels) <= {RED, BLUE}, pixels
        seen.update(pixels)
    assert seen == {RED, BLUE}
    stop_and_wait_dark(d, wire)
    assert all(pixels == [BLACK] * 6 for _, pixels in wire.packets(0.5))
