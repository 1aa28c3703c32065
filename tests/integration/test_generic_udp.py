# The generic UDP output in the daemon: loaded from its own library, its
# datagrams go out through the one UDP output and reach receivers in a peer
# namespace at the far end of a veth cable, unicast and broadcast; without a
# UDP output it says so and nothing is sent.
import json

import pytest

from nrptest.fseq import write_fseq_v1

PEER = "192.168.235.3"
BROADCAST = "192.168.235.255"
UNICAST_PORT = 7001
BROADCAST_PORT = 7002
FRAMES = 20
CHANNELS = 304

GENERIC_OUTPUTS = [
    {"type": "GenericUDP", "enabled": 1, "startChannel": 1, "channelCount": 300, "address": PEER,
     "port": UNICAST_PORT, "tokens": "0x41 {S2} {data} #0D"},
    {"type": "GenericUDP", "enabled": 1, "startChannel": 301, "channelCount": 4, "address": BROADCAST,
     "port": BROADCAST_PORT, "tokens": "{p} {data}"},
]


def value(frame, channel):
    """Channel `channel` (0-based) of frame number `frame` (1-based) of the show."""
    return (frame * 31 + channel * 7) % 256


def unicast_datagram(frame):
    # 300 channels are 0x012C, little-endian.
    return bytes([0x41, 0x2C, 0x01]) + bytes(value(frame, c) for c in range(300)) + bytes([0x0D])


def broadcast_datagram(frame):
    return bytes([1]) + bytes(value(frame, c) for c in range(300, 304))


def frame_of(data, datagram, dark):
    """The frame number a datagram carries: 0 when dark, None when none fits."""
    if data == dark:
        return 0
    return next((f for f in range(1, FRAMES + 1) if data == datagram(f)), None)


@pytest.fixture
def cable(lab):
    return lab.cable()


def play_show(lab, netns, with_udp_output):
    """Starts nrpd with the generic outputs (and the UDP output when asked),
    plays a show of FRAMES frames and returns the daemon once it ended."""
    install = lab.installation()
    config = install.media / "config"
    if with_udp_output:
        udp = {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "universes": []}
        (config / "co-universes.json").write_text(json.dumps({"channelOutputs": [udp]}))
    (config / "channeloutputs.json").write_text(json.dumps({"channelOutputs": GENERIC_OUTPUTS}))
    write_fseq_v1(install.media / "sequences" / "show.fseq",
                  [bytes(value(f + 1, c) for c in range(CHANNELS)) for f in range(FRAMES)], step=50)
    d = lab.daemon(["-f", "--log-level", "debug:Sequence"], install=install, netns=netns)
    d.wait_ready()
    d.send_command("StartSequence,show.fseq,0")
    d.wait_for_log("CloseSequenceFile() show.fseq", timeout=60)
    return d


def frames_received(receiver, datagram, dark):
    """The frame numbers of what arrived, runs of one frame counted once."""
    shown = []
    while (item := receiver.recv(1.0)) is not None:
        data, _ = item
        number = frame_of(data, datagram, dark)
        assert number is not None, f"a datagram of no frame: {data.hex()}"
        if not shown or shown[-1] != number:
            shown.append(number)
    return shown


def test_daemon_sends_generic_datagrams_through_the_udp_output(lab, cable):
    daemon_ns, peer = cable
    unicast = lab.udp_receiver(peer, UNICAST_PORT)
    broadcast = lab.udp_receiver(peer, BROADCAST_PORT)
    d = play_show(lab, daemon_ns, with_udp_output=True)

    dark_unicast = bytes([0x41, 0x2C, 0x01]) + bytes(300) + bytes([0x0D])
    dark_broadcast = bytes([1]) + bytes(4)
    for receiver, datagram, dark in ((unicast, unicast_datagram, dark_unicast),
                                     (broadcast, broadcast_datagram, dark_broadcast)):
        shown = frames_received(receiver, datagram, dark)
        assert shown, f"nothing arrived on port {receiver.sock.getsockname()[1]}"
        # Dark from the start-up blanking and at the end; the show's frames
        # in order between, a frame or two dropped on a loaded machine.
        assert shown[0] == 0 and shown[-1] == 0, shown
        played = shown[1:-1]
        assert played == sorted(set(played)), shown
        assert len(played) >= FRAMES - 2, shown

    messages = d.messages()
    assert "GenericUDP:  Determined range needed 0 - 299" in messages
    assert "GenericUDP:  Determined range needed 300 - 303" in messages
    assert not any("Requires the UDP outputs" in m for m in messages)
    assert d.stop() == 0


def test_without_the_udp_output_it_says_so_and_sends_nothing(lab, cable):
    daemon_ns, peer = cable
    unicast = lab.udp_receiver(peer, UNICAST_PORT)
    broadcast = lab.udp_receiver(peer, BROADCAST_PORT)
    d = play_show(lab, daemon_ns, with_udp_output=False)

    messages = d.messages()
    assert messages.count("GenericUDPOutput Requires the UDP outputs to be enabled") == 2, messages
    assert unicast.recv(0.5) is None
    assert broadcast.recv(0.5) is None
    assert d.stop() == 0
