# The daemon's Linsn RV9 panel output, checked where the receiver card would
# see it: tshark in a peer namespace at the far end of the daemon's "eth1"
# captures the raw frames, which our own decoder reads back into pictures.
import json

from nrptest import harness, linsn
from nrptest.fseq import write_fseq_v1

PANEL_WIDTH, PANEL_HEIGHT = 64, 32
WIDTH, HEIGHT = 128, 64
SOURCE = bytes.fromhex("020000000001")
FRAMES = 10


def pixel(frame, x, y):
    """Each matrix pixel names itself and the frame: red x, green y, blue the frame."""
    return (x, y, frame)


def sequence():
    return [bytes(v for y in range(HEIGHT) for x in range(WIDTH) for v in pixel(f, x, y))
            for f in range(1, FRAMES + 1)]


def panel_output(interface):
    # Two outputs of two chained panels; chain position 0 is at the left.
    panels = [{"outputNumber": o, "panelNumber": c, "xOffset": c * PANEL_WIDTH, "yOffset": o * PANEL_HEIGHT,
               "orientation": "N", "colorOrder": "RGB"} for o in range(2) for c in range(2)]
    return {"type": "LEDPanelMatrix", "subType": "LinsnRV9", "enabled": 1, "startChannel": 1,
            "channelCount": WIDTH * HEIGHT * 3, "panelWidth": PANEL_WIDTH, "panelHeight": PANEL_HEIGHT,
            "interface": interface, "sourceMAC": "02:00:00:00:00:01", "panels": panels}


def card_position(x, y):
    """Where matrix pixel (x, y) lands in the card image: an output's panels
    fill its rows right to left, the first of the chain in the last slot."""
    output, chain = y // PANEL_HEIGHT, x // PANEL_WIDTH
    slot = 2 - 1 - chain
    return slot * PANEL_WIDTH + x % PANEL_WIDTH, output * PANEL_HEIGHT + y % PANEL_HEIGHT


def test_card_is_greeted_then_shown_every_frame_while_a_missing_interface_leaves_the_show_going(lab, tmp_path):
    daemon_ns, peer = lab.namespace(), lab.namespace()
    for ns in (daemon_ns, peer):
        for scope in ("all", "default"):
            ns.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{scope}.disable_ipv6=1"])
    lab.link(daemon_ns, peer, if_a="eth1", if_b="eth0")
    install = lab.installation()
    # The second output names an interface this namespace does not have.
    (install.media / "config" / "channeloutputs.json").write_text(json.dumps(
        {"channelOutputs": [panel_output("eth1"), panel_output("eth7")]}))
    write_fseq_v1(install.media / "sequences" / "show.fseq", sequence(), step=50)
    capture = lab.capture(peer, tmp_path, iface="eth0", capture_filter="ether proto 0xaa55")

    d = lab.daemon(["-f", "--log-level", "debug:Sequence"], install=install, netns=daemon_ns)
    d.wait_ready(timeout=60)
    since = len(d.log_text().splitlines())
    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60, since=since)
    assert d.stop() == 0
    capture.stop()

    assert "Error getting index of eth7 inteface: No such device" in d.messages()
    frames = linsn.frames(capture)
    assert all(len(f.data) == linsn.FRAME_LENGTH and f.source == SOURCE for f in frames)

    first, second = frames[:2]
    for greeting in (first, second):
        assert greeting.destination == linsn.BROADCAST and greeting.is_start
        assert greeting.host == SOURCE and greeting.format_code == 0xD2
    assert first.data[47:49] == b"\0\0" and second.data[47:49] == b"\xfe\xff"
    # A second apart; a loaded machine may wake the daemon late, never early.
    assert 0.95 <= second.time - first.time < 5

    pictures = linsn.pictures(frames[2:])
    assert pictures
    shown = []
    for picture in pictures:
        assert picture.start.host == SOURCE and picture.start.format_code == 0xD2
        assert picture.start.data[27] == 0x0F and not any(picture.start.data[46:])
        # A picture cut short by the daemon stopping is the last one.
        if picture is not pictures[-1]:
            assert [p.number for p in picture.packets] == list(range(1, 69))
        assert all(not any(p.data[16:46]) for p in picture.packets)
        corner = picture.pixel(*card_position(0, 0))
        if corner and corner[2]:
            frame = corner[2]
            assert all(picture.pixel(*card_position(x, y)) == pixel(frame, x, y)
                       for y in range(HEIGHT) for x in range(WIDTH)), frame
            shown.append(frame)
    # In order; a frame may go out twice, and a loaded machine may drop one
    # rather than stall the output.
    assert shown == sorted(shown) and len(set(shown)) >= FRAMES - 2, shown
