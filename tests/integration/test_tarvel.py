# The product family's boards, seen from outside: `nrpd -H` and `-C` on a
# simulated board (a system root whose SPI port 0 records every frame and
# answers detection from its companion file), and the family's configuration
# datagrams on the MultiSync port, sent to a running nrpd by peers of our own
# on its subnet and off it.
import os
import socket
import struct
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import decode_e131, write_universes

PORT = 32320
DAEMON, PEER = "192.168.235.2", "192.168.235.3"
# A peer address on another subnet, routed to the daemon's cable.
STRANGER = "192.168.236.3"

FRAME_SIZE = 32774
RECORD_HEADER = struct.Struct("<BBBBHHIBBxx")
RECORD_DATA = 4096
SPI_TRANSFER = 5


# ---------------------------------------------------------------- a simulated board

def make_board(root, answer):
    """A system root with SPI port 0 that answers detection with `answer`."""
    device = root / "dev" / "spidev0.0"
    device.parent.mkdir(parents=True)
    device.write_bytes(b"")
    (root / "dev" / "spidev0.0.read").write_bytes(bytes(answer))
    # The board's frames are longer than spidev's default buffer.
    parameters = root / "sys" / "module" / "spidev" / "parameters"
    parameters.mkdir(parents=True)
    (parameters / "bufsiz").write_text(f"{FRAME_SIZE}\n")
    return device


def spi_transfers(device):
    """(speed, bytes) of every transfer the device took, long ones joined."""
    raw = device.read_bytes()
    size = RECORD_HEADER.size + RECORD_DATA
    transfers, continuing = [], False
    for start in range(0, len(raw) - size + 1, size):
        operation, _, _, _, _, length, speed, _, continued = RECORD_HEADER.unpack_from(raw, start)
        data = raw[start + RECORD_HEADER.size:start + RECORD_HEADER.size + length]
        if continuing:
            transfers[-1] = (transfers[-1][0], transfers[-1][1] + data)
        elif operation == SPI_TRANSFER:
            transfers.append((speed, data))
        continuing = bool(continued)
    return transfers


def frame_of(start):
    return bytes(start) + bytes(FRAME_SIZE - len(start))


def config_image(board, mark):
    """A 1024-byte board configuration whose bytes tell it apart."""
    return bytes([0x55] * 5 + [board]) + bytes((mark + i) & 0xFF for i in range(6, 1024))


DXQ_CONFIG = config_image(0xCC, 1)


@pytest.mark.parametrize("option, code, status, expected, line", [
    ("-C", 2, 1, [(8000000, frame_of(b"")), (8000000, frame_of(DXQ_CONFIG)), (8000000, frame_of(DXQ_CONFIG))],
     "Setting SPI speed to 8000000 for DXQ v1.x hardware."),
    ("-C", 129, 1, [(8000000, frame_of(b""))], "Setting SPI speed to 16000000 for Quorrin hardware."),
    ("-H", 2, 1, [(8000000, frame_of(b""))], "    Model           : DXQ v1.x"),
    ("-C", 0, 0, [(8000000, frame_of(b""))], None),
])
def test_detect_and_configure_options(lab, option, code, status, expected, line):
    install = lab.installation()
    (install.media / "config" / "Tarvel.DXQV1").write_bytes(DXQ_CONFIG)
    board = install.dir / "board"
    device = make_board(board, [code, 3, 2, 0, 0, 0, 0, 0])
    d = lab.daemon([option], install=install, env=dict(os.environ, NRP_SYSTEM_ROOT=str(board)))
    assert d.wait_exit() == status, d.stdout
    assert spi_transfers(device) == expected
    messages = [parsed.message for parsed in map(harness.parse_log_line, d.stdout.splitlines()) if parsed]
    if line:
        assert line in messages, d.stdout
        assert "    Firmware Version: 3.2" in messages
    else:
        assert not any("Tarvel Hardware Detected" in message for message in messages), d.stdout


# ---------------------------------------------------------------- the datagrams

def request(board, command, size=7):
    return (bytes([0x55] * 5 + [board, command]) + bytes(size))[:size]


def set_data(board, stop, mark):
    image = bytearray(config_image(board, mark))
    image[6], image[7] = 0x01, stop
    return bytes(image)


class Peer:
    """A UDP socket of the peer namespace bound to one of its addresses."""

    def __init__(self, netns, address):
        with harness.in_netns(netns.name):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))

    def send(self, datagram):
        self.sock.sendto(datagram, (DAEMON, PORT))

    def reply(self, timeout=10.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(65536)[0]
        except socket.timeout:
            return None

    def pending(self):
        """A datagram already here, without waiting."""
        self.sock.setblocking(False)
        try:
            return self.sock.recv(65536)
        except BlockingIOError:
            return None

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def family(module_lab):
    """A daemon on a cable to a peer that also holds an address off the
    daemon's subnet; the daemon routes that subnet back over the cable."""
    daemon_ns, peer_ns = module_lab.cable(f"{DAEMON}/24", f"{PEER}/24")
    peer_ns.ip("addr", "add", f"{STRANGER}/24", "dev", "eth0")
    daemon_ns.ip("route", "add", "192.168.236.0/24", "dev", "eth0")
    install = module_lab.installation()
    write_fseq_v1(install.media / "sequences" / "long.fseq", [bytes([f % 256] * 8) for f in range(3000)], step=50)
    d = module_lab.daemon(["-f", "--log-level", "debug:Settings,Sequence"], install=install, netns=daemon_ns)
    d.wait_ready()
    peer, stranger = Peer(peer_ns, PEER), Peer(peer_ns, STRANGER)
    yield d, install, peer, stranger
    peer.close()
    stranger.close()


def query_reply(peer, board=0xCD):
    peer.send(request(board, 0x00))
    reply = peer.reply()
    assert reply is not None, "no reply to a query"
    return reply


def test_query_reply_names_this_system_on_the_arrival_interface(family):
    _, _, peer, _ = family
    reply = query_reply(peer)
    assert len(reply) == 60
    assert reply[:7] == bytes([0x55] * 5 + [0xCD, 0x00])
    host = socket.gethostname().encode()[:31]
    assert reply[7:40] == host + bytes(33 - len(host))
    assert reply[40:44] == socket.inet_aton(DAEMON)
    assert reply[44:48] == b"\xff\xff\xff\xff", "no default gateway"
    assert reply[48:52] == socket.inet_aton("255.255.255.0")
    assert reply[52:60] == bytes(8), "no board answered"

    peer.send(request(0xCC, 0x03))
    configured = peer.reply()
    assert configured == reply[:5] + bytes([0xCC, 0x03]) + reply[7:52] + b"\x00"


def test_foreign_short_and_off_subnet_datagrams_go_unanswered(family):
    d, install, peer, stranger = family
    ignored = [request(0xCE, 0x00), request(0xCC, 0x04), request(0xCC, 0x00, 6), set_data(0xCC, 0, 2)[:1023],
               bytes([0xCC] * 5 + [0x55, 0, 0]) + bytes(100)]
    for datagram in ignored:
        peer.send(datagram)
    stranger.send(request(0xCD, 0x00))
    stranger.send(set_data(0xCD, 0, 3))
    # The daemon takes datagrams in order: once the query after them is
    # answered, any answer to them would be here already.
    assert query_reply(peer)[:7] == request(0xCD, 0x00)
    assert peer.pending() is None
    assert stranger.pending() is None
    assert not (install.media / "config" / "Tarvel.Mainboard-alpha").exists()
    assert not (install.media / "config" / "Tarvel.DXQ").exists()
    d.wait_for_log(f"Ignoring a family configuration datagram from {STRANGER}: not on the subnet of {DAEMON}")


def test_set_data_is_stored_while_a_sequence_plays_and_read_back(family):
    d, install, peer, _ = family
    # No file yet: nothing to return.
    peer.send(request(0xCC, 0x02))
    assert len(query_reply(peer)) == 60
    assert peer.pending() is None

    mark = len(d.log_text().splitlines())
    d.send_command("StartSequence,long.fseq,0")
    d.wait_for_log("seqRefreshRate", since=mark)
    stored = set_data(0xCC, 0, 4)
    peer.send(stored)
    assert peer.reply() == bytes([0x55] * 5 + [0xCC, 0x01, 0xFF])
    assert (install.media / "config" / "Tarvel.DXQ").read_bytes() == stored
    mark = len(d.log_text().splitlines())
    d.send_command("StopSequence")
    d.wait_for_log("CloseSequenceFile() long.fseq", since=mark)

    peer.send(request(0xCC, 0x02))
    assert peer.reply() == stored[:6] + b"\x02" + stored[7:]

    # With nothing playing the board is configured; there is none here.
    peer.send(set_data(0xCC, 0, 5))
    assert peer.reply() == bytes([0x55] * 5 + [0xCC, 0x01, 0xFE])


# ---------------------------------------------------------------- pass-through and the show

def test_pass_through_datagrams_never_stop_a_playing_show(lab):
    """A neighbour's tool sends pass-through data with every frame the daemon
    plays: the show keeps its frames and its outputs, and once it is over the
    pass-through data is shown and blanked as before."""
    daemon_ns, peer_ns = lab.cable(f"{DAEMON}/24", f"{PEER}/24")
    install = lab.installation()
    write_universes(install.media / "config" / "co-universes.json",
                    [{"type": 1, "id": 1, "universeCount": 1, "startChannel": 1, "channelCount": 16,
                      "address": PEER}])
    frames = 160
    # Frame f carries f + 1 on channel 1 and 0x11 on the others.
    write_fseq_v1(install.media / "sequences" / "show.fseq", [bytes([f + 1] + [0x11] * 15) for f in range(frames)],
                  step=25)
    d = lab.daemon(["-f", "--log-level", "debug:Sequence"], install=install, netns=daemon_ns)
    d.wait_ready()
    receiver = lab.udp_receiver(peer_ns, 5568)
    neighbour = Peer(peer_ns, PEER)
    pass_through = bytes([0xCC] * 5 + [0x55, 0, 0]) + bytes([0xEE] * 1016)

    d.send_command("StartSequence,show.fseq,0")
    shown = []
    deadline = time.monotonic() + 60
    while "CloseSequenceFile() show.fseq" not in d.log_text():
        assert time.monotonic() < deadline, "the sequence did not end"
        item = receiver.recv(0.5)
        if item is None:
            continue
        values = decode_e131(item[0])["values"]
        shown.append(values)
        if values[1] == 0x11:
            neighbour.send(pass_through)

    played = [i for i, values in enumerate(shown) if values[1] == 0x11]
    assert played, "no frame of the show arrived"
    assert not any(values[1] == 0xEE for values in shown), "pass-through data took the show's outputs"
    assert all(any(values) for values in shown[played[0]:played[-1]]), "the show was blanked while it played"
    # A loaded machine may drop a frame now and then; a paused output loses most of them.
    numbers = {shown[i][0] for i in played}
    assert len(numbers) >= frames // 2, sorted(numbers)
    d.wait_for_log("Ignoring family pass-through data for offset 0: a show has the outputs")

    # Nothing plays now: the data reaches the outputs, and a blank frame follows it.
    deadline = time.monotonic() + 30
    seen = False
    while not seen:
        assert time.monotonic() < deadline, "the pass-through data never reached the outputs"
        neighbour.send(pass_through)
        wait_until = time.monotonic() + 5
        while (item := receiver.recv(max(0.01, wait_until - time.monotonic()))) is not None:
            if decode_e131(item[0])["values"] == bytes([0xEE] * 16):
                seen = True
                break
    while (item := receiver.recv(10)) is not None and any(decode_e131(item[0])["values"]):
        pass
    assert item is not None, "no blank frame followed the pass-through data"
    neighbour.close()
    assert d.stop() == 0
