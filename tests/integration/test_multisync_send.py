# A leading nrpd playing a sequence, heard by a peer as another player hears
# it: the MultiSync datagrams to the configured remote and to the group,
# decoded here by the offsets of the wire format, and the group joined and
# left as addresses come and go in the daemon's namespace.
import json
import socket
import struct

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1

PORT = 32320
GROUP = "239.78.82.80"
DAEMON_ADDRESS = "192.168.235.2"
PEER_ADDRESS = "192.168.235.3"
FRAMES = 60
STEP_MS = 50

BLANK, SYNC = 3, 1
OPEN, START, STOP, POSITION = 3, 0, 1, 2
SEQUENCE = 0


def decode(data):
    """(type, fields) of a well-formed datagram; None otherwise. Sync fields
    are (action, file type, frame, seconds, name)."""
    if len(data) < 7 or data[:4] != b"NRPD":
        return None
    kind, length = data[4], struct.unpack_from("<H", data, 5)[0]
    if len(data) != length + 7:
        return None
    if kind == SYNC:
        action, file_type, frame, seconds = struct.unpack_from("<BBIf", data, 7)
        name = data[17:].split(b"\0", 1)[0].decode()
        return kind, (action, file_type, frame, round(seconds, 3), name)
    return kind, data[7:]


class Listener:
    """A socket in the peer's namespace taking datagrams sent to one address."""

    def __init__(self, netns, address, group=False):
        with harness.in_netns(netns.name):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, PORT))
        if group:
            request = socket.inet_aton(GROUP) + socket.inet_aton(PEER_ADDRESS)
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
        self.recording = harness.Recording(self)

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(65536)
        except socket.timeout:
            return None

    def decoded(self):
        return [decode(data) for _, data in self.recording.since()]

    def close(self):
        self.recording.stop()
        self.sock.close()


@pytest.fixture
def cable(lab):
    return lab.cable(DAEMON_ADDRESS + "/24", PEER_ADDRESS + "/24")


@pytest.fixture
def leader(lab, cable):
    install = lab.installation({"MultiSyncEnabled": "1", "MultiSyncRemotes": PEER_ADDRESS,
                                "MultiSyncMulticast": "1"})
    outputs = [{"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": 4}]
    (install.media / "config" / "co-other.json").write_text(json.dumps({"channelOutputs": outputs}))
    write_fseq_v1(install.media / "sequences" / "show.fseq", [bytes([f % 256, 1, 2, 3]) for f in range(FRAMES)],
                  step=STEP_MS)
    return lab.daemon(["-f", "--log-level", "debug:Sync,Sequence"], install=install, netns=cable[0])


def listen(lab, netns, address, group=False):
    listener = Listener(netns, address, group)
    lab._made.append(listener.close)
    return listener


def test_remote_and_group_hear_the_sequence_played(lab, cable, leader):
    unicast = listen(lab, cable[1], PEER_ADDRESS)
    group = listen(lab, cable[1], GROUP, group=True)
    leader.wait_ready()
    leader.send_command("StartSequence,show.fseq,0")
    leader.wait_for_log("CloseSequenceFile() show.fseq", timeout=30)

    stop = (SYNC, (STOP, SEQUENCE, 0, 0.0, "show.fseq"))
    heard = []
    for listener in (unicast, group):
        harness.wait_for(lambda: stop in listener.decoded(), 15, what="the stop report")
        got = listener.decoded()
        got = got[:got.index(stop) + 1]
        heard.append(got)
        assert None not in got, got
        # Blanked at start, before the sequence is opened.
        assert (BLANK, b"") in got[:got.index((SYNC, (OPEN, SEQUENCE, 0, 0.0, "show.fseq")))]
        reports = [fields for kind, fields in got if kind == SYNC]
        assert reports[:2] == [(OPEN, SEQUENCE, 0, 0.0, "show.fseq"), (START, SEQUENCE, 0, 0.0, "show.fseq")]
        assert reports[-1] == stop[1]
        positions = reports[2:-1]
        assert positions and all(action == POSITION and name == "show.fseq" for action, _, _, _, name in positions)
        frames = [frame for _, _, frame, _, _ in positions]
        # Every fourth frame up to 32, every tenth after; a frame dropped by a
        # loaded machine only makes a gap longer.
        for before, after in zip([-1] + frames, frames):
            assert after - before >= (4 if after <= 32 else 10) or after == 0, frames
        assert frames[-1] >= FRAMES - 15, frames
        for _, _, frame, seconds, _ in positions:
            assert seconds == pytest.approx(frame * STEP_MS / 1000, abs=0.06), positions
    assert heard[0] == heard[1]


def igmp_devices(netns):
    """The interfaces of a namespace that are in the MultiSync group."""
    group = "%08X" % struct.unpack("<I", socket.inet_aton(GROUP))[0]
    devices, device = set(), None
    for line in netns.run(["cat", "/proc/net/igmp"]).stdout.splitlines():
        if line[:1].isdigit():
            device = line.split()[1]
        elif group in line:
            devices.add(device)
    return devices


def test_group_joined_and_left_as_addresses_come_and_go(lab, cable, leader):
    daemon_ns, peer_ns = cable
    daemon_ns.ip("link", "add", "eth1", "type", "veth", "peer", "name", "eth1", "netns", peer_ns.name)
    daemon_ns.ip("link", "set", "eth1", "up")
    leader.wait_ready()
    assert igmp_devices(daemon_ns) == {"eth0"}

    joined = lambda devices: lambda: igmp_devices(daemon_ns) == devices
    daemon_ns.ip("addr", "add", "192.168.236.2/24", "broadcast", "+", "dev", "eth1")
    harness.wait_for(joined({"eth0", "eth1"}), 15, what="the group joined on eth1")

    # A second address, then the first going: still in the group.
    daemon_ns.ip("addr", "add", "192.168.237.2/24", "dev", "eth1")
    since = len(leader.log_text().splitlines())
    daemon_ns.ip("addr", "del", "192.168.236.2/24", "dev", "eth1")
    leader.wait_for_log("MultiSync::NetworkChanged - Interface: eth1   Up: 0   Msg: 3", since=since)
    assert igmp_devices(daemon_ns) == {"eth0", "eth1"}

    daemon_ns.ip("addr", "del", "192.168.237.2/24", "dev", "eth1")
    harness.wait_for(joined({"eth0"}), 15, what="the group left on eth1")
    assert leader.stop() == 0
