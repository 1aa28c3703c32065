# The channel tester as a controller sees it: tests started, changed and
# stopped through /nrpd/testing and through the commands "Test Start" and
# "Test Stop", checked in the E1.31 that reaches a peer namespace.
import json

import pytest

from test_e131_output import PEER, write_universes
from test_effects import Wire
from test_http_api import command, request

CHANNELS = 50
FILL = {"enabled": 1, "mode": "RGBFill", "color1": 255, "color2": 0, "color3": 0, "channelSet": "1-30",
        "cycleMS": 1000}
# Channels 1, 4, ..., 28 at 255, nothing past channel 30.
LIT = bytes([255, 0, 0] * 10 + [0] * 20)
DARK = bytes(CHANNELS)


def answer(activated):
    return 200, "application/json", {"Status": "OK", "respCode": 200,
                                     "Message": "Test Mode Activated" if activated else "Test Mode Deactivated"}


def post(daemon, body):
    status, kind, text = request(daemon, "POST", "/nrpd/testing", body)
    return status, kind, json.loads(text)


def get(daemon, path):
    status, kind, text = request(daemon, "GET", path)
    assert (status, kind) == (200, "application/json"), (path, status, text)
    return json.loads(text)


@pytest.fixture
def tester(lab):
    """The wire and a daemon whose one output sends channels 1-50 to the peer."""
    daemon_ns = lab.namespace()
    peer = lab.namespace()
    lab.link(daemon_ns, peer)
    wire = Wire(lab, peer)
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}])
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install, netns=daemon_ns)
    d.wait_ready()
    yield wire, d
    assert d.stop() == 0


def test_a_posted_fill_lights_the_wire_until_it_is_stopped(tester):
    wire, d = tester
    assert post(d, json.dumps(FILL)) == answer(True)
    wire.wait(lambda v: v == LIT, what="the fill")
    assert get(d, "/nrpd/testing") == {"config": FILL, "Status": "OK", "respCode": 200, "Message": ""}

    # Text that is not a test configuration changes nothing.
    assert post(d, "{not json") == answer(False)
    assert all(v == LIT for v in wire.packets(0.5))
    assert get(d, "/nrpd/testing")["config"] == FILL

    mark = len(d.log_text().splitlines())
    assert post(d, '{"enabled": 0}') == answer(False)
    # Zeros go out over the test channels; then the output thread has nothing
    # to send and ends.
    wire.wait(lambda v: v == DARK, what="zeros over the test channels")
    d.wait_for_log("RunChannelOutputThread() completed", since=mark)
    assert all(v == DARK for v in wire.packets(0.3))
    assert wire.packets(1.5) == []
    assert get(d, "/nrpd/testing") == {"config": {"enabled": 0}, "Status": "OK", "respCode": 200, "Message": ""}


def test_test_start_and_test_stop_drive_the_tester(tester):
    wire, d = tester
    args = get(d, "/nrpd/testing/tests/RGB%20Single%20Color")["args"]
    assert [a["name"] for a in args] == ["ChannelRange", "Color"]
    assert args[0]["default"] == f"1-{CHANNELS}"

    assert command(d, "Test Start", "100", "RGB Single Color", "1-6", "#102030") == (200, "text/plain", "Started")
    colour = bytes([0x10, 0x20, 0x30] * 2 + [0] * (CHANNELS - 6))
    wire.wait(lambda v: v == colour, what="the colour")
    assert get(d, "/nrpd/testing")["config"]["color3"] == 0x30

    # Refused arguments start nothing and leave the running test as it was.
    for args, error in [(["100", "RGB Chase", "1-6"], "'RGB Chase' needs 4 arguments, not 3"),
                        (["soon", "RGB Chase", "1-6", "R-G-B"], "invalid UpdateInterval 'soon': not a whole number")]:
        assert command(d, "Test Start", *args) == (500, "text/plain", error)
    assert all(v == colour for v in wire.packets(0.5))

    # A chase of red, green and blue moves one triple a step.
    assert command(d, "Test Start", "100", "RGB Chase", "1-9", "R-G-B") == (200, "text/plain", "Started")
    red, green, blue = bytes([255, 0, 0]), bytes([0, 255, 0]), bytes([0, 0, 255])
    rest = bytes(CHANNELS - 9)
    for shown in (red + green + blue, blue + red + green, green + blue + red):
        wire.wait(lambda v: v == shown + rest, what=f"the chase at {shown.hex()}")

    assert command(d, "Test Stop") == (200, "text/plain", "Stopped")
    wire.wait(lambda v: v == DARK, what="dark channels")
    assert get(d, "/nrpd/testing")["config"] == {"enabled": 0}
