# A stranger on the show network, seen from outside: floods of MultiSync
# datagrams (valid or not) sent at full rate from a peer, while the daemon
# plays a looping show to a watcher. The daemon keeps answering its command
# socket, keeps its frames coming, keeps its log small, and writes every text
# from a datagram on the one line it belongs to.
import json
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_multisync import (DAEMON, counters, MULTISYNC_PORT, OPEN, PEER, SEQ, STEP_MS, command_text, datagram, frame_of,
                            frame_values, named_command, send, show_installation, sync_report)
from test_e131_output import decode_e131
from test_http_api import request

# Bounded floods: enough to keep a sanitizer build's main loop busy for
# seconds when it drains the socket before anything else.
FLOOD = 240000
# Kernel arrival times on the wall clock (Python names no constant for it).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
LOOP_FRAMES = 40  # one second a pass, so the show loops during the flood


def ping(hostname, address=PEER, discover=0):
    """A version-3 ping of a system called `hostname` claiming `address`."""
    body = bytearray(294)
    body[0] = 3
    body[1] = discover
    body[2] = 0xC1
    struct.pack_into(">HH", body, 3, 7, 3)
    body[7] = 2
    body[8:12] = socket.inet_aton(address)
    name = hostname.encode()[:64]
    body[12:12 + len(name)] = name
    return datagram(4, bytes(body))


JUNK = [
    b"NRPX" + bytes(40),                       # no magic
    datagram(4, bytes(30))[:-3],               # length field not the size
    datagram(1, bytes(5)),                     # sync report too short
    datagram(5, b"no-end-of-name"),            # plug-in name without its end
    bytes([0x0F]) * 6,                         # too short for anything
]

# Sends datagrams round-robin from inside a namespace, as fast as it can,
# a bounded number of times; prints how many went out.
FLOODER = r"""
import socket, sys
address, count = sys.argv[1], int(sys.argv[2])
kinds = [bytes.fromhex(h) for h in sys.argv[3:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
sent = 0
for i in range(count):
    try:
        s.sendto(kinds[i % len(kinds)], (address, 32320))
        sent += 1
    except OSError:
        pass
print(sent)
"""

# Asks the command socket for its status over and over for as long as the
# flood runs (until stdin closes) and prints every answer time in seconds.
ASKER = r"""
import json, os, select, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0nrptest-asker-%d" % os.getpid())
s.settimeout(60)
times = []
while not select.select([sys.stdin], [], [], 0.02)[0]:
    start = time.monotonic()
    s.sendto(b"s", "/run/nrpd/NRPD")
    s.recv(65536)
    times.append(time.monotonic() - start)
print(json.dumps(times))
"""


# One sender already floods at the full rate the faults needed; more only
# take cores from the daemon on a small machine, so one core is left to it.
SENDERS = max(1, min(4, len(os.sched_getaffinity(0)) - 1))


def flood(netns, count, *kinds, senders=SENDERS):
    """Runs `senders` flooders at once in `netns`, `count` datagrams in all,
    and waits for them; how many datagrams went out."""
    command = netns.exec_cmd([harness.PYTHON, "-c", FLOODER, DAEMON, str(count // senders),
                              *(k.hex() for k in kinds)])
    flooders = [subprocess.Popen(command, stdout=subprocess.PIPE, text=True) for _ in range(senders)]
    return sum(int(f.communicate(timeout=300)[0].strip()) for f in flooders)


class Stamped:
    """E1.31 frames of one universe with the kernel's arrival time of each."""

    def __init__(self, lab, netns):
        self.receiver = lab.udp_receiver(netns, 5568)
        self.receiver.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.items = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.receiver.sock.settimeout(0.1)
        size = struct.calcsize("qq")
        while self.running:
            try:
                data, ancillary, _, _ = self.receiver.sock.recvmsg(65536, socket.CMSG_SPACE(size))
            except socket.timeout:
                continue
            stamp = next((struct.unpack("qq", d[:size]) for level, kind, d in ancillary
                          if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS), None)
            if stamp is None:
                continue
            self.items.append((stamp[0] + stamp[1] / 1e9, frame_of(decode_e131(data)["values"])))

    def stop(self):
        self.running = False
        self.thread.join()
        return list(self.items)


@pytest.fixture
def cable(lab):
    return lab.cable(f"{DAEMON}/24", f"{PEER}/24")


def looping_show(lab, daemon_ns, peer, args=()):
    """A player looping a one-second show whose E1.31 goes to the peer."""
    install = show_installation(lab, {"HostName": "stage-left"}, 1, PEER)
    write_fseq_v1(install.media / "sequences" / "show.fseq", [frame_values(f) for f in range(LOOP_FRAMES)],
                  step=STEP_MS)
    d = lab.daemon(["-f", *args], install=install, netns=daemon_ns)
    d.wait_ready()
    return d


@pytest.mark.parametrize("kind", ["ping", "junk", "discovery"])
def test_a_flood_leaves_the_command_socket_and_the_frames_on_time(lab, cable, kind):
    daemon_ns, peer = cable
    stamped = Stamped(lab, peer)
    d = looping_show(lab, daemon_ns, peer)
    d.send_command("p,show")
    harness.wait_for(lambda: len(stamped.items) > 2 * LOOP_FRAMES, 30, what="the show to loop")

    kinds = {"ping": [ping("far")], "junk": JUNK, "discovery": [ping("far", discover=1)]}[kind]
    asker = subprocess.Popen(["nsenter", "-t", str(d.pid), "-m", "-n", harness.PYTHON, "-c", ASKER],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    started = time.time()
    sent = flood(peer, FLOOD, *kinds)
    ended = time.time()
    answers = json.loads(asker.communicate(input="", timeout=120)[0])
    frames = stamped.stop()
    assert sent > FLOOD // 2

    during = [(t, f) for t, f in frames if started <= t <= ended]
    duration = ended - started
    # The frames keep their rate: 40 a second less what a loaded machine
    # delays (a single frame there comes 150 ms late now and then, flood or not).
    assert len(during) >= 0.75 * duration * 1000 / STEP_MS, (len(during), duration)
    loops = sum(1 for (_, a), (_, b) in zip(during, during[1:]) if b < a and b != -1)
    gaps = [b - a for (a, _), (b, _) in zip(during, during[1:])]
    # The show loops on a main-loop pass; a starved main loop left it dark for seconds there.
    assert duration < 1.5 or loops > 0, during[:5]
    # A main loop that took in the flood before anything else stalled for
    # most of it; a loaded machine's scheduler stalls it for a fraction of a
    # second now and then, flood or not, and a longer flood does not make
    # that longer. So the worst stall is judged against the flood's length.
    stall_bound = max(0.5, duration / 2)
    worst = max(range(len(gaps)), key=gaps.__getitem__)
    assert max(gaps) <= stall_bound, (duration, sorted(gaps)[-5:], during[max(0, worst - 3):worst + 4])
    # The command socket answers within a tenth of a second, as a rule.
    assert answers, "the command socket was asked while the flood ran"
    assert sorted(answers)[len(answers) // 2] <= 0.1, sorted(answers)[-5:]
    assert max(answers) <= stall_bound, (duration, sorted(answers)[-5:])


def test_a_flood_at_excess_level_grows_the_log_by_a_few_kilobytes(lab, cable):
    daemon_ns, peer = cable
    d = looping_show(lab, daemon_ns, peer)
    # One command from anyone turns the Sync log up to its most verbose.
    send(peer, PEER, command_text("LogLevel,Sync,excess"))
    harness.wait_for(lambda: (counters(d) or {}).get("pktCommand") == 1, 20, what="the command")
    size = len(d.log_text().encode())

    kinds = JUNK + [ping("far"), sync_report(OPEN, SEQ, 0, 0, "nothing.fseq"), command_text("NoSuchWord"),
                    named_command("elsewhere", "Run Script", "x.sh"), datagram(3, b"")]
    sent = flood(peer, FLOOD // 3, *kinds)
    assert sent > FLOOD // 6
    # Every datagram sent before it has been taken in once the marker's
    # system is in the table.
    send(peer, PEER, ping("marker", "192.168.235.77"))
    harness.wait_for(lambda: "192.168.235.77" in systems_text(d), 60, interval=0.1, what="the marker")
    grown = len(d.log_text().encode()) - size
    assert grown < 24 * 1024, d.log_text()[-3000:]


def systems_text(d):
    status, _, text = request(d, "GET", "/nrpd/multiSyncSystems")
    assert status == 200, text
    return text


def test_names_from_datagrams_cannot_write_a_log_line_of_their_own(lab, cable):
    daemon_ns, peer = cable
    install = show_installation(lab, {"nrpMode": "remote", "HostName": "stage-left"}, 1, PEER)
    d = lab.daemon(["-f", "--log-level", "debug:Sync"], install=install, netns=daemon_ns)
    d.wait_ready()
    forged = "2026-01-01 00:00:00.000 (1) [General] nrpd.cpp:1: FORGED"
    # The per-datagram lines are rate-limited: sent until each has been written.
    for name, datagram_ in (("show.fseq\n" + forged, sync_report(OPEN, SEQ, 0, 0, "show.fseq\n" + forged)),
                            ("far\n" + forged, ping("far\n" + forged))):
        escaped = name.replace("\n", "\\n")
        harness.wait_for(lambda: send(peer, PEER, datagram_) or escaped in d.log_text(), 30, interval=0.5,
                         what=f"the line naming {escaped!r}")
    lines = d.log_text().splitlines()
    assert not any(line.startswith(forged) for line in lines)
    assert all(harness.parse_log_line(line) for line in lines if "FORGED" in line)
