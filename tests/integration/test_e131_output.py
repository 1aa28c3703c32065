# E1.31 from the UDP output plug-in, checked where a controller would see it:
# in a peer namespace at the far end of a veth cable named eth0, by our own
# decoder, by tshark's ACN dissector and by an independent receiver (olad).
# The packet-level checks take their frames from udp_frame_driver, which loads
# the plug-in from its library exactly as the daemon's set-up does and sends
# exactly the frames a check needs; the daemon itself plays a sequence file to
# our decoder and to olad, and is checked for setting the output up, watching
# its receivers and following its interface.
import json
import statistics
import struct
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import pytest

from nrptest import harness, ola
from nrptest.fseq import write_fseq_v1
from test_http_api import command

DAEMON = "192.168.235.2"
PEER = "192.168.235.3"
# Seconds between the output's periodic checks of its receivers.
PING_PERIOD = 15
CID = b"TARVEL NRP" + bytes(6)
SOURCE_NAME = "TARVEL PLAYER NETWORK LIGHT SHOW DAEMON AND SHOW SEQUENCER"

# Universe -> (first channel 1-based, channels, priority, address sent to).
UNIVERSES = {
    1: (1, 100, 0, "239.255.0.1"),
    2: (101, 100, 0, "239.255.0.2"),
    10: (201, 50, 150, PEER),
    11: (251, 50, 150, PEER),
}
DESTINATIONS = [
    {"type": 0, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 100, "description": "mc"},
    {"type": 1, "id": 10, "universeCount": 2, "startChannel": 201, "channelCount": 50, "address": PEER,
     "priority": 150},
]


def value(data, channel):
    """What udp_frame_driver puts in 0-based channel `channel` for data number `data`."""
    return (data * 31 + channel * 7) % 256


def expected_values(data, universe):
    first, count, _, _ = UNIVERSES[universe]
    return bytes(value(data, c) for c in range(first - 1, first - 1 + count))


def decode_e131(packet):
    """An E1.31 data packet as a dict; AssertionError names what is malformed."""
    assert len(packet) >= 126, f"{len(packet)} bytes"
    n = len(packet) - 126
    preamble, postamble, ident = struct.unpack_from(">HH12s", packet, 0)
    assert (preamble, postamble, ident) == (0x10, 0, b"ASC-E1.17\0\0\0")
    root_fl, root_vector, cid = struct.unpack_from(">HI16s", packet, 16)
    framing_fl, framing_vector, name, priority, sync, sequence, options, universe = \
        struct.unpack_from(">HI64sBHBBH", packet, 38)
    dmp_fl, dmp_vector, address_type, first_address, increment, count, start_code = \
        struct.unpack_from(">HBBHHHB", packet, 115)
    assert (root_fl, framing_fl, dmp_fl) == (0x7000 | (110 + n), 0x7000 | (88 + n), 0x7000 | (11 + n))
    assert (root_vector, framing_vector, dmp_vector, address_type) == (4, 2, 2, 0xA1)
    assert (first_address, increment, count) == (0, 1, n + 1)
    return {"cid": cid, "name": name.split(b"\0")[0].decode(), "priority": priority, "sync": sync,
            "sequence": sequence, "options": options, "universe": universe, "start_code": start_code,
            "values": packet[126:]}


def driver_program(build):
    program = build / "tests" / "udp_frame_driver"
    if not program.is_file():
        pytest.fail(f"{program} does not exist: build the udp_frame_driver target first")
    return program


def write_universes(path, destinations, **output):
    config = {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1,
              "universes": destinations, **output}
    path.write_text(json.dumps({"channelOutputs": [config]}))
    return path


def data_number(values, universe, frames):
    """Which data number 1..frames a universe's values carry; 0 when dark, None when none fits."""
    if not any(values):
        return 0
    return next((d for d in range(1, frames + 1) if values == expected_values(d, universe)), None)


def daemon_with_sequence(lab, netns, frames, step_ms):
    """nrpd in `netns` with DESTINATIONS configured and a sequence whose frame f
    carries data number f + 1 on channels 1-300; started, not yet playing."""
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json", DESTINATIONS)
    write_fseq_v1(install.media / "sequences" / "show.fseq",
                  [bytes(value(f + 1, c) for c in range(300)) for f in range(frames)], step=step_ms)
    d = lab.daemon(["-f", "--log-level", "debug:Sequence"], install=install, netns=netns)
    d.wait_ready()
    return d


def play_frames(ns, build, config, frames, period_ms, hold=1):
    """Runs udp_frame_driver: frame f carries the data `value` gives for (f - 1) // hold + 1."""
    result = ns.run([str(driver_program(build)), str(config), str(frames), str(period_ms), str(hold)],
                    check=False, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.fixture
def cable(lab):
    """Two namespaces joined by eth0 - eth0; the peer routes multicast to its eth0."""
    sender, peer = lab.cable()
    peer.ip("route", "add", "224.0.0.0/4", "dev", "eth0")
    return sender, peer


def test_frames_arrive_as_e131_field_by_field(lab, build, cable, tmp_path):
    sender, peer = cable
    receiver = lab.udp_receiver(peer, 5568, groups=("239.255.0.1", "239.255.0.2"))
    capture = lab.capture(peer, tmp_path, "eth0", "udp port 5568")
    config = write_universes(tmp_path / "co-universes.json", DESTINATIONS)
    frames = 5
    play_frames(sender, build, config, frames, 50)

    # Our own decoder, on what a receiver gets.
    sequences = {universe: [] for universe in UNIVERSES}
    for data, (source, _) in receiver.collect(1.0):
        packet = decode_e131(data)
        universe = packet["universe"]
        assert universe in UNIVERSES
        assert source == DAEMON
        assert packet["cid"] == CID
        assert packet["name"] == SOURCE_NAME
        assert packet["priority"] == UNIVERSES[universe][2]
        assert (packet["sync"], packet["options"], packet["start_code"]) == (0, 0, 0)
        assert packet["values"] == expected_values(packet["sequence"], universe)
        sequences[universe].append(packet["sequence"])
    assert sequences == {universe: list(range(1, frames + 1)) for universe in UNIVERSES}

    # tshark's ACN dissector, on the captured packets.
    capture.stop()
    pdml = subprocess.run([capture.tshark, "-r", str(capture.file), "-o", "acn.dmx_enable:TRUE",
                           "--enable-heuristic", "acn", "-Y", "acn", "-T", "pdml"],
                          check=True, capture_output=True, text=True).stdout
    dissected = []
    for packet in ElementTree.fromstring(pdml).iter("packet"):
        fields = {}
        for field in packet.iter("field"):
            # The first data field spans all channels; later ones are display rows.
            fields.setdefault(field.get("name"), field)
        ip_dst = fields["ip.dst"].get("show")
        universe = int(fields["acn.dmx.universe"].get("show"))
        sequence = int(fields["acn.dmx.seq_number"].get("show"))
        assert fields["ip.src"].get("show") == DAEMON
        assert ip_dst == UNIVERSES[universe][3]
        assert int(fields["acn.dmx.priority"].get("show")) == UNIVERSES[universe][2]
        assert fields["acn.dmx.source_name"].get("show") == SOURCE_NAME
        assert bytes.fromhex(fields["acn.cid"].get("value")) == CID
        assert int(fields["acn.dmx.count"].get("show")) == UNIVERSES[universe][1] + 1
        assert bytes.fromhex(fields["acn.dmx.data"].get("value")) == expected_values(sequence, universe)
        dissected.append((universe, sequence))
    assert sorted(dissected) == sorted((u, s) for u in UNIVERSES for s in range(1, frames + 1))


def test_daemon_plays_a_sequence_to_its_universes_at_the_files_rate(lab, cable):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568, groups=("239.255.0.1", "239.255.0.2"))
    frames = 20
    d = daemon_with_sequence(lab, daemon_ns, frames, 50)
    d.send_command("StartSequence,show.fseq,0")
    arrivals = []
    ended = False
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        item = receiver.recv(0.5)
        if item is not None:
            arrivals.append((time.monotonic(), item))
        elif ended:
            break
        ended = ended or "CloseSequenceFile() show.fseq" in d.log_text()
    assert ended, "the sequence did not end"

    # Each universe: dark from the start-up blanking, every frame in order, dark again at the end.
    seen = {universe: [] for universe in UNIVERSES}
    first_arrival = {}
    last_sequence = {}
    for when, (data, (source, _)) in arrivals:
        packet = decode_e131(data)
        universe = packet["universe"]
        assert source == DAEMON
        if universe in last_sequence:
            assert packet["sequence"] == (last_sequence[universe] + 1) % 256, "a packet went missing"
        last_sequence[universe] = packet["sequence"]
        number = data_number(packet["values"], universe, frames)
        assert number is not None, f"universe {universe} got data of no frame"
        if not seen[universe] or seen[universe][-1] != number:
            seen[universe].append(number)
            first_arrival.setdefault((universe, number), when)
    # A frame not read in time is dropped rather than stall the output, which a
    # heavily loaded test machine can provoke: the rest must come in order.
    for universe in UNIVERSES:
        shown = seen[universe]
        assert shown[0] == 0 and shown[-1] == 0, (universe, shown)
        played = shown[1:-1]
        assert played == sorted(set(played)) and set(played) <= set(range(1, frames + 1)), (universe, played)
        assert len(played) >= frames - 2, (universe, played)
        intervals = [(first_arrival[(universe, b)] - first_arrival[(universe, a)]) / (b - a)
                     for a, b in zip(played[1:], played[2:])]
        # Frames come at about the file's 50 ms, neither all at once nor
        # stalled; the bound leaves room for a loaded machine.
        assert 0.025 <= statistics.median(intervals) <= 0.100, intervals
    assert d.stop() == 0


def decode_artdmx(packet):
    """(universe, sequence) of an ArtDmx packet; None for the frame's ArtSync."""
    assert packet[:8] == b"Art-Net\0"
    opcode = struct.unpack_from("<H", packet, 8)[0]
    if opcode == 0x5200:
        return None
    assert opcode == 0x5000, hex(opcode)
    return struct.unpack_from("<H", packet, 14)[0], packet[12]


def gaps(numbers, following):
    """The places where a number is not the one `following` gives after its predecessor."""
    return [(i, a, b) for i, (a, b) in enumerate(zip(numbers, numbers[1:])) if b != following(a)]


def test_sequence_numbers_run_on_without_gaps_through_starts_ends_and_blanking(lab, cable):
    daemon_ns, peer = cable
    e131 = harness.Recording(lab.udp_receiver(peer, 5568, groups=("239.255.0.1", "239.255.0.2")))
    artnet = harness.Recording(lab.udp_receiver(peer, 6454))
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json", DESTINATIONS + [
        {"type": 3, "id": 5, "universeCount": 2, "startChannel": 1, "channelCount": 150, "address": PEER}])
    # Every start and end of an entry is a moment where a frame is composed
    # again before it is sent: the playlist makes several of them.
    for name in ("a.fseq", "b.fseq", "c.fseq"):
        write_fseq_v1(install.media / "sequences" / name,
                      [bytes(value(f + 1, c) for c in range(300)) for f in range(8)], step=25)
    entries = [{"type": "sequence", "sequenceName": name} for name in ("a.fseq", "b.fseq", "c.fseq")]
    (install.media / "playlists" / "show.json").write_text(json.dumps({"name": "show", "mainPlaylist": entries}))
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install, netns=daemon_ns)
    d.wait_ready()
    starts = (lambda: command(d, "Start Playlist", "show"), lambda: d.send_command("StartSequence,a.fseq,0"))
    for start in starts * 2:
        since = len(d.log_text().splitlines())
        start()
        d.wait_for_log("RunChannelOutputThread() completed", timeout=30, since=since)
    assert d.stop() == 0

    per_universe = {}
    for data in e131.stop():
        packet = decode_e131(data)
        per_universe.setdefault(("e1.31", packet["universe"]), []).append(packet["sequence"])
    for data in artnet.stop():
        dmx = decode_artdmx(data)
        if dmx is not None:
            per_universe.setdefault(("Art-Net", dmx[0]), []).append(dmx[1])
    assert set(per_universe) == {("e1.31", u) for u in UNIVERSES} | {("Art-Net", 5), ("Art-Net", 6)}
    for (protocol, universe), numbers in per_universe.items():
        # Art-Net runs 1 to 255: 0 would tell the node not to reorder.
        following = (lambda n: n % 255 + 1) if protocol == "Art-Net" else (lambda n: (n + 1) % 256)
        assert len(numbers) > 30, (protocol, universe, numbers)
        assert gaps(numbers, following) == [], (protocol, universe, gaps(numbers, following), numbers)


def test_unchanged_frames_are_skipped_then_sent_after_ten(lab, build, cable, tmp_path):
    sender, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    config = write_universes(tmp_path / "co-universes.json", [
        {"type": 1, "id": 10, "startChannel": 201, "channelCount": 50, "address": PEER, "deDuplicate": 1,
         "priority": 150}])
    # The data changes at frames 1 and 16; an unchanged universe goes out again
    # once ten frames in a row were skipped (frames 2-11, 17-26).
    play_frames(sender, build, config, 30, 5, hold=15)
    got = [decode_e131(data) for data, _ in receiver.collect(0.5)]
    assert [p["sequence"] for p in got] == [1, 2, 3, 4]
    assert [p["values"] for p in got] == [expected_values(d, 10) for d in (1, 1, 2, 2)]


def always_transmitting_to_peer(lab, daemon_ns):
    """A daemon in `daemon_ns` sending one universe to the peer on every frame."""
    install = lab.installation({"alwaysTransmit": "1"})
    write_universes(install.media / "config" / "co-universes.json", [
        {"type": 1, "id": 10, "startChannel": 1, "channelCount": 50, "address": PEER}])
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install, netns=daemon_ns)
    d.wait_ready()
    return d


def test_frames_reach_a_receiver_again_soon_after_the_link_comes_back(lab, cable):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    d = always_transmitting_to_peer(lab, daemon_ns)
    assert receiver.recv(10) is not None, "no frames before the link went down"

    since = len(d.log_text().splitlines())
    daemon_ns.ip("link", "set", "eth0", "down")
    # Sends fail, and the checks they ask for drop the receiver. Once it is
    # dropped nothing is sent to it, so after the check that follows (asked
    # for while it was still sent to, or the periodic one) the next is 15 s away.
    d.wait_for_log(f"Could not ping host {PEER}, removing from output", timeout=30, since=since)
    d.wait_for_log(f"Could not ping host {PEER}   Fail count: 4", timeout=30, since=since)
    # Frames sent before the link went down may still wait in the socket.
    while receiver.recv(0.05) is not None:
        pass
    daemon_ns.ip("link", "set", "eth0", "up")
    assert receiver.recv(60) is not None, "no frames after the link came back"
    # Soon: the check that readmitted the receiver came less than a period
    # after the last one that missed it, so the link woke it; the periodic
    # one only starts a full period after the previous one ended, however
    # loaded the machine.
    d.wait_for_log(f"Could ping host {PEER}, re-adding to outputs", timeout=30, since=since)
    lines = [line for line in d.log_lines()[since:] if line]
    readmitted = next(line for line in lines if f"Could ping host {PEER}, re-adding" in line.message)
    missed = [line for line in lines[:lines.index(readmitted)] if f"Could not ping host {PEER} " in line.message]
    assert readmitted.timestamp - missed[-1].timestamp < PING_PERIOD, (missed[-1].text, readmitted.text)
    assert d.stop() == 0


def test_a_player_that_starts_before_its_network_sends_once_the_address_comes(lab, cable):
    # Booted before DHCP answered: no interface is configured and the cable's
    # end has no address, so only loopback could be chosen at start.
    daemon_ns, peer = cable
    daemon_ns.ip("addr", "del", DAEMON + "/24", "dev", "eth0")
    receiver = lab.udp_receiver(peer, 5568)
    d = always_transmitting_to_peer(lab, daemon_ns)
    assert receiver.recv(0.5) is None, "frames left before there was an address to send from"

    daemon_ns.add_address("eth0", DAEMON + "/24")
    # Only the address's coming makes it send: nothing else would.
    got = receiver.recv(60)
    assert got is not None, "no frames after the address came"
    assert got[1][0] == DAEMON
    d.wait_for_log("UDP output interface changes from lo to eth0")
    assert d.stop() == 0


@pytest.fixture
def olad(cable):
    """olad with only its E1.31 plug-in in the peer namespace; yields the id
    of its E1.31 device."""
    _, peer = cable
    configs = {"e131": "enabled = true\ninput_ports = 5\noutput_ports = 0\n"}
    with ola.olad(peer, configs, ("ola_patch", "ola_recorder")) as device:
        yield device("E1.31")


def blanked(record):
    """True once every universe in the show file went dark after carrying data."""
    try:
        got = ola.updates(record)
    except (OSError, IndexError, ValueError, AssertionError):
        # Not written yet, or caught in the middle of a line.
        return False
    lit = {universe for universe, values in got if any(values)}
    latest = dict(got)
    return lit == set(UNIVERSES) and not any(any(values) for values in latest.values())


def test_olad_takes_every_frame_the_daemon_plays(lab, cable, olad, tmp_path):
    sender, peer = cable
    frames = 10
    d = daemon_with_sequence(lab, sender, frames, 100)
    for port, universe in enumerate(UNIVERSES):
        peer.run(["ola_patch", "--device", olad, "--port", str(port), "--universe", str(universe), "--input"])
    with ola.recorder(peer, tmp_path, UNIVERSES) as record:
        d.send_command("StartSequence,show.fseq,0")
        d.wait_for_log("CloseSequenceFile() show.fseq")
        harness.wait_for(lambda: blanked(record), 15, what="olad to take the blanking at the end")

    received = {universe: [] for universe in UNIVERSES}
    for universe, values in ola.updates(record):
        number = data_number(values, universe, frames)
        assert number is not None, f"universe {universe} got data of no frame sent: {list(values[:20])}..."
        # Dark updates come from the blanking when the sequence ends; the first
        # frame also goes out once while the sequence waits for its start.
        if number and received[universe][-1:] != [number]:
            received[universe].append(number)
    assert received == {universe: list(range(1, frames + 1)) for universe in UNIVERSES}
    assert d.stop() == 0


def test_daemon_sets_up_e131_watches_receivers_and_follows_its_interface(lab, cable):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568, groups=("239.255.0.1", "239.255.0.2"))
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json", DESTINATIONS + [
        {"type": 1, "id": 20, "startChannel": 301, "channelCount": 50, "address": "192.168.235.9"},
        {"type": 1, "id": 30, "startChannel": 351, "channelCount": 50, "address": DAEMON},
        {"type": 1, "id": 40, "startChannel": 401, "channelCount": 50, "address": "nonexistent.invalid"},
        {"type": 9, "id": 50, "startChannel": 451, "channelCount": 50},
    ])
    d = lab.daemon(["-f", "--log-level", "debug:ChannelOut"], install=install, netns=daemon_ns)
    d.wait_ready()
    messages = d.messages()
    for line in ("Unknown IP output type 9",
                 "UDP Output set to send data to myself.  Disabling 192.168.235.2",
                 "Error looking up hostname: nonexistent.invalid",
                 "Could not ping host 192.168.235.9, removing from output",
                 "UDPLocalAddress = 192.168.235.2",
                 "E1.31 Universe: mc   1:1:1:100:0:2  ",
                 "UDPOutput:  Determined range needed 0 - 199",
                 "UDPOutput:  Determined range needed 200 - 299",
                 "UDPOutput:  Determined range needed 300 - 349",
                 "Configured UDPOutput Channel Output"):
        assert line in messages, line
    assert not any("Determined range needed 350" in m or "Determined range needed 400" in m for m in messages)

    # The receiver that was missing comes up and is taken back by the ping thread.
    peer.add_address("eth0", "192.168.235.9/24")
    d.wait_for_log("Could ping host 192.168.235.9, re-adding to outputs", timeout=30)

    # The output interface loses its address and gets it back.
    since = len(d.log_text().splitlines())
    daemon_ns.ip("addr", "del", DAEMON + "/24", "dev", "eth0")
    d.wait_for_log("UDP Interface eth0 now down", since=since)
    daemon_ns.add_address("eth0", DAEMON + "/24")
    d.wait_for_log("UDP Interface eth0 now up", since=since)
    d.wait_for_log("UDPLocalAddress = 192.168.235.2", since=since)

    assert d.stop() == 0
    messages = d.messages()
    assert messages.index("UDPOutput::Close()") < messages.index("UDPOutput::~UDPOutput()")
    # Whatever the daemon sent without a sequence (blanking) is well-formed and dark.
    for data, (source, _) in receiver.collect(0.5):
        packet = decode_e131(data)
        assert source == DAEMON
        assert packet["universe"] in UNIVERSES
        assert not any(packet["values"])
