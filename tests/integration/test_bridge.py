# The network input bridge of a running daemon: E1.31 (multicast and
# unicast), Art-Net and DDP sent from a peer namespace by our own sender and by
# olad reach the daemon's outputs; statistics count packets and errors, and bad
# packets change nothing else; sync packets and DDP push send a frame at once,
# but a flood of them no more than one every 5 ms; without a sequence frames
# follow the bridging interval;
# ArtPoll gets a well-formed ArtPollReply; Art-Net output leaves from port
# 6454; a port taken by another program leaves the other protocols running.
import http.client
import json
import socket
import struct
import subprocess
import time

import pytest

from nrptest import harness, ola

DAEMON = "192.168.235.2"
PEER = "192.168.235.3"
BROADCAST = "192.168.235.255"
HOST_NAME = "bridge-test-host"
HTTP_PORT = 32322

# Input universe -> first channel (1-based); each carries 100 channels.
E131_MULTICAST = {1: 1, 2: 101}
E131_UNICAST = {3: 201}
ARTNET = {0: 301}
DDP_OFFSET = 400  # channels 401-500
CHANNELS = 100

INPUTS = {"channelInputs": [{"type": "universes", "enabled": 1, "timeout": 20000, "universes": [
    {"active": 1, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": CHANNELS, "type": 0},
    {"active": 1, "id": 3, "startChannel": 201, "channelCount": CHANNELS, "type": 1, "address": DAEMON},
    {"active": 1, "id": 0, "startChannel": 301, "channelCount": CHANNELS, "type": 2},
]}]}

# Output universes 101-105 carry channels 1-500 back to the peer; Art-Net
# universe 7 carries channels 1-100.
E131_OUTPUTS = [{"type": 1, "id": 101, "universeCount": 5, "startChannel": 1, "channelCount": CHANNELS,
                 "address": PEER}]
ARTNET_OUTPUT = {"type": 3, "id": 7, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}
# For olad, which takes port 5568 in the peer: DDP carries channels 1-500.
DDP_OUTPUT = {"type": 4, "startChannel": 1, "channelCount": 500, "address": PEER}


def values(seed, count=CHANNELS):
    return bytes((seed * 37 + i * 11) % 255 + 1 for i in range(count))


# ---------------------------------------------------------------- packets

def e131_data(universe, sequence, data, properties=None):
    n = len(data)
    count = n + 1 if properties is None else properties
    root = struct.pack(">HH12sHI16s", 0x10, 0, b"ASC-E1.17\0\0\0", 0x7000 | (110 + n), 4, b"TEST SENDER\0\0\0\0\0")
    framing = struct.pack(">HI64sBHBBH", 0x7000 | (88 + n), 2, b"bridge test", 100, 0, sequence % 256, 0,
                          universe)
    dmp = struct.pack(">HBBHHHB", 0x7000 | (11 + n), 2, 0xA1, 0, 1, count, 0)
    return root + framing + dmp + bytes(data)


def e131_sync(sequence):
    root = struct.pack(">HH12sHI16s", 0x10, 0, b"ASC-E1.17\0\0\0", 0x7000 | 33, 8, b"TEST SENDER\0\0\0\0\0")
    return root + struct.pack(">HIBHH", 0x7000 | 11, 1, sequence % 256, 0, 0)


def artnet(opcode, body=b""):
    return b"Art-Net\0" + struct.pack("<H", opcode) + b"\x00\x0e" + body


def artdmx(universe, sequence, data, length=None):
    n = len(data) if length is None else length
    return artnet(0x5000, struct.pack("<BBH", sequence % 256, 0, universe) + struct.pack(">H", n) + bytes(data))


def artpoll():
    return artnet(0x2000, b"\x00\x00")


def ddp(offset, data, push=False, length=None):
    n = len(data) if length is None else length
    return struct.pack(">BBBBIH", 0x40 | (1 if push else 0), 0, 1, 1, offset, n) + bytes(data)


class Sender:
    """A UDP socket in the peer namespace that sends to the daemon."""

    def __init__(self, peer):
        with harness.in_netns(peer.name):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER))

    def e131(self, universe, data, sequence=1, to=None):
        to = to or (f"239.255.{universe >> 8}.{universe & 255}" if universe in E131_MULTICAST else DAEMON)
        self.raw(e131_data(universe, sequence, data), to, 5568)

    def raw(self, packet, to, port):
        self.sock.sendto(packet, (to, port))

    def close(self):
        self.sock.close()


def send_all(sender, seed, sequence=1):
    """Our data on every input; the channel values the outputs should then carry."""
    expected = bytearray(500)
    for universe, first in {**E131_MULTICAST, **E131_UNICAST}.items():
        data = values(seed + universe)
        sender.e131(universe, data, sequence)
        expected[first - 1:first - 1 + CHANNELS] = data
    for universe, first in ARTNET.items():
        data = values(seed + 50 + universe)
        sender.raw(artdmx(universe, sequence, data), DAEMON, 6454)
        expected[first - 1:first - 1 + CHANNELS] = data
    data = values(seed + 90)
    sender.raw(ddp(DDP_OFFSET, data), DAEMON, 4048)
    expected[DDP_OFFSET:DDP_OFFSET + CHANNELS] = data
    return bytes(expected)


# ---------------------------------------------------------------- outputs

def e131_frames(receiver, timeout):
    """Yields (universe, channel values) of each E1.31 packet from the daemon until the time-out."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        item = receiver.recv(left)
        if item is None:
            return
        data, (source, _) = item
        assert source == DAEMON
        assert data[4:16] == b"ASC-E1.17\0\0\0"
        yield struct.unpack_from(">H", data, 113)[0], data[126:]


def wait_for_output(receiver, expected, timeout=10.0):
    """Waits until output universes 101-105 carry `expected` (channels 1-500)."""
    latest = {}
    wanted = {101 + i: expected[i * CHANNELS:(i + 1) * CHANNELS] for i in range(5)}
    for universe, data in e131_frames(receiver, timeout):
        latest[universe] = data
        if all(latest.get(u) == v for u, v in wanted.items()):
            return latest
    raise AssertionError(f"outputs never carried the bridged data; last seen {latest}")


def request(daemon, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=10)
    with harness.in_netns(daemon.netns.name):
        conn.sock = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
    try:
        conn.request(method, path)
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    finally:
        conn.close()


def statistics(daemon):
    status, text = request(daemon, "GET", "/nrpd/e131stats")
    assert status == 200, text
    return {str(row["id"]): row for row in json.loads(text)["universes"]}


def write_config(install, outputs, inputs=INPUTS, output_interface=None):
    config = install.media / "config"
    if inputs is not None:
        (config / "ci-universes.json").write_text(json.dumps(inputs))
    output = {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "universes": outputs}
    if output_interface:
        output["interface"] = output_interface
    (config / "co-universes.json").write_text(json.dumps({"channelOutputs": [output]}))


@pytest.fixture
def cable(lab):
    """The daemon's namespace and a peer, joined by eth0; the peer sends multicast out eth0."""
    daemon_ns = lab.namespace()
    peer = lab.namespace()
    lab.link(daemon_ns, peer, DAEMON + "/24", PEER + "/24")
    peer.ip("route", "add", "224.0.0.0/4", "dev", "eth0")
    # Fixed neighbours: a datagram sent once must not wait on address resolution.
    for ns, other, address in ((daemon_ns, peer, PEER), (peer, daemon_ns, DAEMON)):
        mac = other.ip("-br", "link", "show", "eth0").split()[2]
        ns.ip("neigh", "replace", address, "lladdr", mac, "dev", "eth0", "nud", "permanent")
    return daemon_ns, peer


def start_daemon(lab, netns, outputs, settings=None, inputs=INPUTS, logs="debug:E131Bridge",
                 output_interface=None):
    install = lab.installation({"HostName": HOST_NAME, **(settings or {})})
    write_config(install, outputs, inputs, output_interface)
    d = lab.daemon(["-f", "--log-level", logs], install=install, netns=netns)
    d.wait_ready()
    return d


@pytest.fixture
def sender(cable):
    s = Sender(cable[1])
    yield s
    s.close()


# ---------------------------------------------------------------- tests

def test_every_protocol_reaches_the_outputs_and_bad_packets_change_nothing(lab, cable, sender, tmp_path):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    artnet_receiver = lab.udp_receiver(peer, 6454)
    capture = lab.capture(peer, tmp_path, "eth0", "udp port 6454")
    d = start_daemon(lab, daemon_ns, E131_OUTPUTS + [ARTNET_OUTPUT])
    messages = d.messages()
    for line in ("Universe Count = 4", "Adding group 239.255.0.1", "Adding group 239.255.0.2",
                 "E1.31 Universe: 1:1:1:100:0  ", "E1.31 Universe: 1:3:201:100:1  " + DAEMON,
                 "ArtNet Universe: 1:0:301:100:2  "):
        assert line in messages, line
    # Root raises the namespace's multicast group limit itself, without sysctl.
    assert daemon_ns.run(["cat", "/proc/sys/net/ipv4/igmp_max_memberships"]).stdout.strip() == "512"

    expected = send_all(sender, 1)
    wait_for_output(receiver, expected)
    # The daemon's own ArtSync comes back to its port 6454 socket; taken as
    # input it would force frame after frame. About 20 a second are due.
    frames = sum(1 for universe, _ in e131_frames(receiver, 1.0) if universe == 101)
    assert 5 <= frames <= 40, frames

    rows = statistics(d)
    for universe in (1, 2, 3, 0):
        assert rows[str(universe)]["packetsReceived"] == "1", rows
        assert rows[str(universe)]["bytesReceived"] == str(CHANNELS)
        assert rows[str(universe)]["errors"] == "0"
    assert rows["DDP"]["startChannel"] == f"{DDP_OFFSET + 1}-{DDP_OFFSET + CHANNELS}"
    assert (rows["DDP"]["bytesReceived"], rows["DDP"]["packetsReceived"]) == (str(CHANNELS), "1")

    # Art-Net output leaves from the bridge's port 6454, with the bridged channels.
    got = [item for item in artnet_receiver.collect(1.0) if item[0][9] == 0x50]
    assert got, "no ArtDmx arrived"
    data, (source, port) = got[-1]
    assert (source, port) == (DAEMON, 6454)
    assert data[14:16] == b"\x07\x00" and data[18:] == expected[:CHANNELS]

    # Malformed, short and oversized packets: counted, nothing else changes.
    good = e131_data(1, 2, values(99))
    bad_e131 = [good[:125], good[:4] + b"ASC-E1.18" + good[13:], e131_data(1, 2, values(99, 1600), 101)]
    bad_artnet = [artdmx(0, 2, values(99))[:17], b"Art-Nyt\0" + artdmx(0, 2, values(99))[8:]]
    bad_ddp = [ddp(8388608, values(99)), ddp(0, b"")[:8]]
    for packet in bad_e131:
        sender.raw(packet, DAEMON, 5568)
    for packet in bad_artnet:
        sender.raw(packet, DAEMON, 6454)
    for packet in bad_ddp:
        sender.raw(packet, DAEMON, 4048)
    wanted = {"E1.31 Errors": "3", "Art-Net Errors": "2", "DDP": "2"}

    def errors_counted():
        rows = statistics(d)
        return rows if all(rows.get(k, {}).get("errors") == v for k, v in wanted.items()) else None
    rows = harness.wait_for(errors_counted, 15, interval=0.1, what=f"error counts {wanted}")
    for universe in (1, 2, 3, 0):
        assert rows[str(universe)]["packetsReceived"] == "1", rows
    wait_for_output(receiver, expected, timeout=3.0)

    # Statistics reset over HTTP.
    assert request(d, "DELETE", "/nrpd/e131stats")[0] == 200
    rows = statistics(d)
    assert rows["1"]["packetsReceived"] == "0" and "E1.31 Errors" not in rows

    # tshark's Art-Net dissector finds well-formed ArtDmx and ArtSync from port 6454.
    capture.stop()
    fields = capture.fields("ip.src", "udp.srcport", "artnet.header.opcode", "artnet.output.universe",
                            "artnet.output.length", "_ws.malformed", display_filter=f"ip.src == {DAEMON}")
    assert fields
    opcodes = set()
    for src, port, opcode, universe, length, malformed in fields:
        assert (src, port, malformed) == (DAEMON, "6454", "")
        opcodes.add(int(opcode, 0))
        if int(opcode, 0) == 0x5000:
            assert (universe, length) == ("7", str(CHANNELS))
    assert opcodes == {0x5000, 0x5200}
    assert d.stop() == 0


def test_sync_and_push_send_a_frame_at_once(lab, cable, sender):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    # Without a sequence a frame goes out every 3 s, so one within 1.5 s of a
    # packet was forced by it.
    d = start_daemon(lab, daemon_ns, E131_OUTPUTS, {"E131BridgingInterval": 3000})
    wait_for_output(receiver, send_all(sender, 1), timeout=15)

    def next_frame_start():
        """Waits for a frame to go out, then for the line to fall quiet."""
        assert any(True for _ in e131_frames(receiver, 5)), "no frame went out"
        while receiver.recv(0.2) is not None:
            pass

    def arrives_within(seconds, universe, data):
        return any(u == universe and v == data for u, v in e131_frames(receiver, seconds))

    # Data alone waits for the next regular frame.
    next_frame_start()
    sender.e131(3, values(7), sequence=2)
    assert not arrives_within(1.0, 103, values(7)), "a frame went out early without a sync"

    triggers = [
        ("E1.31 sync", lambda: (sender.e131(3, values(8), sequence=3), sender.raw(e131_sync(1), DAEMON, 5568))),
        ("ArtSync", lambda: (sender.raw(artdmx(0, 2, values(9)), DAEMON, 6454),
                             sender.raw(artnet(0x5200, b"\x00\x00"), DAEMON, 6454))),
        ("DDP push", lambda: sender.raw(ddp(DDP_OFFSET, values(10), push=True), DAEMON, 4048)),
    ]
    for (name, send), (universe, data) in zip(triggers, [(103, values(8)), (104, values(9)), (105, values(10))]):
        next_frame_start()
        send()
        assert arrives_within(1.5, universe, data), f"{name} did not send a frame at once"
    assert statistics(d)["E1.31 Sync"]["packetsReceived"] == "1"
    assert d.stop() == 0


def frame_times(receiver, universe):
    """A recording of the receive times of the frames for one output universe."""
    def keep(data, source):
        return True if struct.unpack_from(">H", data, 113)[0] == universe else harness.Recording.SKIP
    return harness.Recording(receiver, keep)


def between(recording, start, end):
    return [t for t, _ in recording.since() if start <= t <= end]


def test_a_flood_of_ddp_pushes_cannot_drive_the_outputs_past_one_frame_in_5_ms(lab, cable, sender):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    d = start_daemon(lab, daemon_ns, E131_OUTPUTS, logs="info")
    wait_for_output(receiver, send_all(sender, 1))
    counter = frame_times(receiver, 105)
    try:
        # About 2,000 pushes a second for one second, paced so that each one
        # reaches the daemon on its own.
        packet = ddp(DDP_OFFSET, values(3), push=True)
        start = time.monotonic()
        for i in range(2000):
            sender.raw(packet, DAEMON, 4048)
            while time.monotonic() < start + (i + 1) / 2000:
                time.sleep(0.0002)
        end = time.monotonic()
        time.sleep(0.3)
    finally:
        counter.stop()
    frames = between(counter, start, end)
    seconds = end - start
    # At most one forced frame every 5 ms besides the regular 20 a second.
    assert len(frames) <= seconds * (200 + 20) + 10, (len(frames), seconds)
    assert len(frames) >= 10, "the outputs fell silent during the flood"
    assert d.stop() == 0


def test_data_without_sync_is_forwarded_at_the_bridging_interval(lab, cable, sender):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    d = start_daemon(lab, daemon_ns, E131_OUTPUTS, {"E131BridgingInterval": 25}, logs="info")
    wait_for_output(receiver, send_all(sender, 1))
    counter = frame_times(receiver, 103)
    try:
        # 40 frames a second of universe 3, for three seconds, with no sync.
        start = time.monotonic()
        for i in range(120):
            sender.e131(3, values(i), sequence=i + 2)
            time.sleep(max(0.0, start + (i + 1) / 40 - time.monotonic()))
        end = time.monotonic()
    finally:
        counter.stop()
    frames = between(counter, start + 0.5, end)
    assert len(frames) > 10, frames
    rate = (len(frames) - 1) / (frames[-1] - frames[0])
    # 40 a second at a 25 ms interval; the 50 ms default would give 20.
    assert rate > 30, rate
    assert d.stop() == 0


def test_artpoll_gets_an_artpollreply(lab, cable, sender, tmp_path):
    daemon_ns, peer = cable
    capture = lab.capture(peer, tmp_path, "eth0", "udp port 6454")
    d = start_daemon(lab, daemon_ns, E131_OUTPUTS)
    sender.raw(artpoll(), BROADCAST, 6454)

    def poll_replies():
        return capture.fields("ip.src", "udp.srcport", "udp.length", "artnet.poll_reply.ip_address",
                              "artnet.poll_reply.port_nr", "artnet.poll_reply.short_name",
                              "artnet.poll_reply.long_name", "artnet.poll_reply.num_ports", "_ws.malformed",
                              display_filter="artnet.header.opcode == 0x2100")

    def replied():
        # The capture file is read while tshark still writes it; a packet cut
        # short at its end reads as an error until the rest is written.
        try:
            return poll_replies()
        except subprocess.CalledProcessError:
            return None
    harness.wait_for(replied, 15, interval=0.1, what="an ArtPollReply in the capture")
    capture.stop()
    replies = poll_replies()
    assert len(replies) == 1, replies
    source, port, length, address, port_nr, short_name, long_name, ports, malformed = replies[0]
    assert (source, port, address, malformed) == (DAEMON, "6454", DAEMON, "")
    assert int(length) == 8 + 240
    assert int(port_nr, 0) == 6454
    assert (short_name, long_name, int(ports, 0)) == (HOST_NAME, HOST_NAME, 4)
    assert d.stop() == 0


def test_unconfigured_bridge_only_warns(lab, cable, sender):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    d = start_daemon(lab, daemon_ns, E131_OUTPUTS, inputs=None)
    assert any(m.startswith("Universe file ") and m.endswith("does not exist") for m in d.messages())
    for _ in range(3):
        sender.e131(3, values(1))
    d.wait_for_log("Received E1.31 data from " + PEER)
    sender.raw(ddp(0, values(2)), DAEMON, 4048)
    d.wait_for_log("Received DDP data from " + PEER)
    # Nothing is bridged: whatever goes out is dark.
    for universe, data in e131_frames(receiver, 1.0):
        assert not any(data), universe
    assert d.stop() == 0


def test_a_port_held_elsewhere_leaves_the_other_protocols_running(lab, cable, sender):
    daemon_ns, peer = cable
    receiver = lab.udp_receiver(peer, 5568)
    with harness.in_netns(daemon_ns.name):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        holder.bind(("0.0.0.0", 5568))
        d = start_daemon(lab, daemon_ns, E131_OUTPUTS)
        assert "e131bridge bind failed: Address already in use" in d.messages()
        data = values(5)
        sender.raw(ddp(DDP_OFFSET, data), DAEMON, 4048)
        expected = bytes(DDP_OFFSET) + data
        wait_for_output(receiver, expected)
        assert d.stop() == 0
    finally:
        holder.close()


def test_multicast_input_is_joined_on_an_interface_that_gets_its_address_after_start(lab):
    # A show network that comes up after the daemon (a late DHCP lease, a
    # cable plugged in later): the daemon's end of the cable has no address
    # and is down when it starts.
    daemon_ns, peer = lab.namespace(), lab.namespace()
    daemon_ns.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", peer.name)
    peer.add_address("eth0", PEER + "/24")
    peer.ip("route", "add", "224.0.0.0/4", "dev", "eth0")
    receiver = lab.udp_receiver(peer, 5568)
    inputs = {"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "type": 0}]}]}
    output = {"type": 1, "id": 101, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}
    d = start_daemon(lab, daemon_ns, [output], inputs=inputs, output_interface="eth0")

    daemon_ns.add_address("eth0", DAEMON + "/24")
    sender = Sender(peer)
    try:
        data = values(7)
        deadline = time.monotonic() + 20
        carried = False
        # Resent until it shows: the join follows the address event, which
        # the daemon reads a moment after the address appears.
        while not carried and time.monotonic() < deadline:
            sender.e131(1, data)
            carried = any(u == 101 and v == data for u, v in e131_frames(receiver, 0.5))
    finally:
        sender.close()
    assert carried, f"multicast input never reached the output\n{statistics(d)}"
    messages = d.messages()
    assert not any(m.startswith("   Could not setup Multicast Group for interface") for m in messages), messages
    assert d.stop() == 0


# ---------------------------------------------------------------- olad

@pytest.fixture
def olad(cable):
    """olad in the peer namespace with its E1.31 and Art-Net plug-ins on the
    peer's address; yields a function that finds a device's id by its name."""
    _, peer = cable
    configs = {"e131": f"enabled = true\nip = {PEER}\ninput_ports = 0\noutput_ports = 2\n",
               "artnet": f"enabled = true\nip = {PEER}\nalways_broadcast = true\nuse_limited_broadcast = false\n"}
    with ola.olad(peer, configs, ("ola_patch", "ola_streaming_client")) as device:
        yield device


def test_olad_feeds_e131_and_artnet_through_the_bridge_and_takes_artnet_back(lab, cable, olad, tmp_path):
    daemon_ns, peer = cable
    # olad holds 5568 and 6454 in the peer, so the daemon reports back over
    # DDP, and over Art-Net universe 1 (channels 1-100) to olad itself.
    receiver = lab.udp_receiver(peer, 4048)
    d = start_daemon(lab, daemon_ns, [DDP_OUTPUT, {**ARTNET_OUTPUT, "id": 1}])
    e131_device = olad("E1.31")
    artnet_device = olad("ArtNet")
    # OLA universe 1 goes out as E1.31 universe 1 (multicast); olad's Art-Net
    # ports take the low four bits of the OLA universe, so 16 goes out as
    # Art-Net universe 0 and Art-Net universe 1 comes in as 17.
    peer.run(["ola_patch", "--device", e131_device, "--port", "0", "--universe", "1"])
    peer.run(["ola_patch", "--device", artnet_device, "--port", "0", "--universe", "16"])
    peer.run(["ola_patch", "--device", artnet_device, "--port", "1", "--universe", "17", "--input"])
    with ola.recorder(peer, tmp_path, [17]) as record:
        e131_values, artnet_values = values(21), values(22)
        wanted = {0: e131_values, 300: artnet_values}
        frame = bytearray(500)
        deadline = time.monotonic() + 20
        # A datagram olad sends before its port is fully set up is lost, so the
        # values go to olad again until both have come through.
        while time.monotonic() < deadline and not all(frame[o:o + CHANNELS] == v for o, v in wanted.items()):
            for universe, data in ((1, e131_values), (16, artnet_values)):
                peer.run(["ola_streaming_client", "-u", str(universe), "-d", ",".join(str(v) for v in data)])
            for data, (source, _) in receiver.collect(1.0):
                assert source == DAEMON
                offset, length = struct.unpack_from(">IH", data, 4)
                frame[offset:offset + length] = data[10:10 + length]
        assert frame[:CHANNELS] == e131_values, "olad's E1.31 did not reach the outputs"
        assert frame[300:300 + CHANNELS] == artnet_values, "olad's Art-Net did not reach the outputs"
        rows = statistics(d)
        assert int(rows["1"]["packetsReceived"]) >= 1 and int(rows["0"]["packetsReceived"]) >= 1
        assert rows["1"]["errors"] == "0"
        time.sleep(0.5)

    # olad's Art-Net input took the daemon's Art-Net output.
    got = [data for universe, data in ola.updates(record) if universe == 17]
    assert any(data[:CHANNELS] == e131_values for data in got), "olad never got the Art-Net output"
    assert d.stop() == 0
