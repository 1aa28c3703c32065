# MultiSync receiving, seen from outside: datagrams sent by a peer as another
# player would send them, counted in /nrpd/multiSyncStats; and a remote player
# following a master on one switch, watched where a controller sees both: the
# E1.31 each sends to a third namespace, whose frames carry their numbers.
import json
import signal
import socket
import statistics
import struct

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import decode_e131
from test_http_api import command, request
from test_presets import MARK_SCRIPT, marks

MULTISYNC_PORT = 32320
STEP_MS = 25  # 40 frames a second
FRAMES = 1200
CHANNELS = 16
BLANK = -1
MARK = 0xA5

# Addresses on the switch; the single-daemon tests use the first two on a cable.
MASTER = "192.168.235.2"
REMOTE = "192.168.235.3"
WATCHER = "192.168.235.4"
DAEMON, PEER = MASTER, REMOTE

SEQ, MEDIA = 0, 1
START, STOP, SYNC, OPEN = 0, 1, 2, 3


# ---------------------------------------------------------------- datagrams

def datagram(kind, body):
    return b"NRPD" + bytes([kind]) + struct.pack("<H", len(body)) + body


def sync_report(action, file_type, frame, seconds, name):
    return datagram(1, struct.pack("<BBIf", action, file_type, frame, seconds) + name.encode() + b"\0")


def command_text(text):
    return datagram(0, text.encode())


def named_command(hosts, name, *args):
    texts = [hosts, name, *args]
    return datagram(6, bytes([len(args)]) + b"".join(t.encode() + b"\0" for t in texts))


def send(netns, source, *datagrams, to=DAEMON):
    """Sends the datagrams in order from `source` (an address of `netns`)."""
    with harness.in_netns(netns.name):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((source, 0))
        for data in datagrams:
            sock.sendto(data, (to, MULTISYNC_PORT))
    finally:
        sock.close()


# ---------------------------------------------------------------- shows

def frame_values(frame):
    """Frame `frame` of the test sequence: its number in channels 1-2, a mark in 3."""
    return bytes([frame >> 8, frame & 0xFF, MARK]) + bytes(CHANNELS - 3)


def frame_of(values):
    if not any(values):
        return BLANK
    assert values[2] == MARK, values
    return values[0] << 8 | values[1]


def show_installation(lab, settings, universe, to):
    """An installation with the numbered sequence, a playlist "show" of it and
    one E1.31 universe of CHANNELS channels sent to `to`."""
    install = lab.installation(settings)
    write_fseq_v1(install.media / "sequences" / "show.fseq", [frame_values(f) for f in range(FRAMES)], step=STEP_MS)
    (install.media / "playlists" / "show.json").write_text(
        json.dumps({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.fseq"}]}))
    universes = [{"type": 1, "id": universe, "startChannel": 1, "channelCount": CHANNELS, "address": to}]
    config = {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "universes": universes}
    (install.media / "config" / "co-universes.json").write_text(json.dumps({"channelOutputs": [config]}))
    return install


class Watch(harness.Recording):
    """(universe, frame) of every E1.31 packet a namespace receives, with its arrival time."""

    def __init__(self, receiver):
        super().__init__(receiver, lambda data, source: self._frame(data))

    @staticmethod
    def _frame(data):
        packet = decode_e131(data)
        return packet["universe"], frame_of(packet["values"])

    def frames(self, universe, mark=0):
        """(arrival time, frame) of `universe` from `mark` on."""
        return [(t, f) for t, (u, f) in self.since(mark) if u == universe]

    def wait_for(self, universe, predicate, what, timeout=20, mark=0):
        """The first frame of `universe` after `mark` that satisfies `predicate`."""
        def found():
            return next(((f,) for _, f in self.frames(universe, mark) if predicate(f)), None)
        return harness.wait_for(found, timeout, interval=0.02, what=what)[0]


def stats(daemon, query=""):
    status, _, text = request(daemon, "GET", "/nrpd/multiSyncStats" + query)
    assert status == 200, text
    return json.loads(text)


def counters(daemon, source=PEER):
    return next((s for s in stats(daemon)["systems"] if s["sourceIP"] == source), None)


def wait_counter(daemon, name, value, what):
    def found():
        record = counters(daemon)
        return record is not None and record[name] == value
    harness.wait_for(found, 20, interval=0.05, what=what)


def wait_mark(daemon, tag):
    harness.wait_for(lambda: tag in marks(daemon), 20, what=f"the script mark {tag!r}")


# ---------------------------------------------------------------- one daemon

@pytest.fixture
def cable(lab):
    return lab.cable(f"{DAEMON}/24", f"{PEER}/24")


def test_a_remote_counts_what_it_acts_on(lab, cable):
    daemon_ns, peer = cable
    watch = Watch(lab.udp_receiver(peer, 5568))
    install = show_installation(lab, {"nrpMode": "remote", "HostName": "stage-left"}, 1, PEER)
    (install.media / "scripts" / "mark.sh").write_text(MARK_SCRIPT)
    d = lab.daemon(["-f", "--log-level", "excess:Sync"], install=install, netns=daemon_ns)
    d.wait_ready()
    try:
        # Held up, the daemon finds the three reports waiting in one batch.
        d.send_signal(signal.SIGSTOP)
        try:
            send(peer, PEER, *(sync_report(SYNC, SEQ, f, f * STEP_MS / 1000, "show.fseq") for f in (100, 110, 120)))
        finally:
            d.send_signal(signal.SIGCONT)
        wait_counter(d, "pktSyncSeqSync", 1, "the position report to count")
        first = watch.wait_for(1, lambda f: f != BLANK, "the remote to play")
        assert 120 <= first < 160, "the newest report of the batch is followed"
        messages = d.messages()
        # The skip lines are rate-limited: the first of them is written.
        assert "Skipping sync packet 0/3" in messages
        assert not any(m.startswith("SyncSyncedSequence('show.fseq', 100") for m in messages)

        send(peer, PEER, sync_report(STOP, SEQ, 0, 0, "show.fseq"), command_text(""))
        wait_counter(d, "pktSyncSeqStop", 1, "the stop report to count")
        mark = watch.mark()
        watch.wait_for(1, lambda f: f == BLANK, "the remote to blank", mark=mark)
        assert counters(d)["pktError"] == 1, "empty command text"
        assert counters(d)["pktCommand"] == 0

        # Named commands: for other hosts, for a list naming this one, and
        # this machine's own broadcast coming back.
        send(peer, PEER, named_command("player2,player3", "Run Script", "mark.sh", "others"))
        send(peer, PEER, named_command("player2", "Run Script", "mark.sh", "other"))
        send(peer, PEER, named_command("player2,stage-left", "Run Script", "mark.sh", "listed"))
        wait_counter(d, "pktNRPCommand", 1, "the command for this host to run")
        wait_mark(d, "listed")
        send(daemon_ns, DAEMON, named_command("", "Run Script", "mark.sh", "own"))
        send(peer, PEER, named_command("", "Run Script", "mark.sh", "all"))
        wait_mark(d, "all")
        assert marks(d) == ["listed", "all"], "the sender ran its own command already"

        document = stats(d)
        assert [s["sourceIP"] for s in document["systems"]] == [PEER], "own datagrams leave no record"
        record = document["systems"][0]
        assert (record["pktSyncSeqSync"], record["pktSyncSeqStop"], record["pktNRPCommand"]) == (1, 1, 2)
        assert document["masterIP"] == PEER

        after_reset = stats(d, "?reset=1")
        assert after_reset["systems"] == [] and after_reset["masterIP"] == PEER
        assert (after_reset["Status"], after_reset["respCode"]) == ("OK", 200)
    finally:
        watch.stop()


def test_a_player_neither_follows_nor_counts_reports(lab, cable):
    daemon_ns, peer = cable
    watch = Watch(lab.udp_receiver(peer, 5568))
    install = show_installation(lab, {}, 1, PEER)
    d = lab.daemon(["-f"], install=install, netns=daemon_ns)
    d.wait_ready()
    try:
        send(peer, PEER, sync_report(OPEN, SEQ, 0, 0, "show.fseq"), sync_report(START, SEQ, 0, 0, "show.fseq"),
             sync_report(SYNC, SEQ, 40, 1.0, "show.fseq"), datagram(3, b""), command_text("NoSuchWords"))
        wait_counter(d, "pktCommand", 1, "the command text after the reports")
        record = counters(d)
        assert all(record[k] == 0 for k in record if k.startswith("pkt") and k != "pktCommand"), record
        assert stats(d)["masterIP"] == ""
        assert all(f == BLANK for _, f in watch.frames(1)), "nothing played"
    finally:
        watch.stop()


# ---------------------------------------------------------------- master and remote

@pytest.fixture
def switch(lab):
    """Master, remote and watcher namespaces on one switch; the watcher records
    the E1.31 of both (master universe 1, remote universe 2)."""
    master_ns, remote_ns, watcher_ns = lab.namespace(), lab.namespace(), lab.namespace()
    lab.bridge([(master_ns, f"{MASTER}/24"), (remote_ns, f"{REMOTE}/24"), (watcher_ns, f"{WATCHER}/24")])
    watch = Watch(lab.udp_receiver(watcher_ns, 5568))
    yield master_ns, remote_ns, watch
    watch.stop()


def start_master(lab, netns):
    install = show_installation(lab, {"MultiSyncEnabled": "1", "MultiSyncRemotes": REMOTE}, 1, WATCHER)
    d = lab.daemon(["-f"], install=install, netns=netns)
    d.wait_ready()
    return d


def start_remote(lab, netns, settings=None):
    install = show_installation(lab, {"nrpMode": "remote", **(settings or {})}, 2, WATCHER)
    d = lab.daemon(["-f"], install=install, netns=netns)
    d.wait_ready()
    return d


def offsets(watch, since_frame, until_frame):
    """Remote frame minus the master's frame sent closest in time, for every
    remote frame sent while the master played `since_frame` to `until_frame`."""
    master = [(t, f) for t, f in watch.frames(1) if f != BLANK]
    window = [(t, f) for t, f in master if since_frame <= f <= until_frame]
    assert window, "the master played the window"
    start, end = window[0][0], window[-1][0]
    result = []
    for t, f in watch.frames(2):
        if f == BLANK or not start <= t <= end:
            continue
        _, nearest = min(master, key=lambda item: abs(item[0] - t))
        result.append(f - nearest)
    assert len(result) > (until_frame - since_frame) // 2, "the remote played along"
    return result


def assert_follows(differences, offset):
    """The remote runs `offset` frames ahead of the master, as far as a remote
    can: it settles a frame behind its target (it compares the frame it reads
    next with the one the master sends now), and its clock keeps it between
    four frames behind and two ahead (further behind it skips, further ahead
    it repeats a frame), where a starved remote that cannot run faster than
    its master stays until it skips. So the usual difference is within two
    of the offset, nearly every one within that reach, and none far off: a
    remote that drifts or jumps is out of step for good."""
    usual = statistics.median(differences)
    assert offset - 2 <= usual <= offset + 2, f"remote minus master: {sorted(differences)}"
    within = sum(offset - 5 <= d <= offset + 2 for d in differences)
    assert within >= 0.9 * len(differences), f"remote minus master: {sorted(differences)}"
    assert all(offset - 10 <= d <= offset + 10 for d in differences), f"remote minus master: {sorted(differences)}"


def test_remote_follows_the_master_and_stops_with_it(lab, switch):
    master_ns, remote_ns, watch = switch
    master = start_master(lab, master_ns)
    remote = start_remote(lab, remote_ns)
    assert command(master, "Start Playlist", "show")[0] == 200

    # Lock-on takes a few reports; a loaded machine takes longer.
    watch.wait_for(1, lambda f: f >= 560, "the master to play fourteen seconds", timeout=90)
    assert_follows(offsets(watch, 240, 560), 0)

    assert command(master, "Stop Now")[0] == 200
    stopped = watch.mark()
    watch.wait_for(1, lambda f: f == BLANK, "the master to blank", mark=stopped)

    def dark_for_good():
        # A loaded remote may send a dark frame while it plays; stopped, it sends nothing else.
        frames = [f for _, f in watch.frames(2, stopped)]
        return len(frames) >= 20 and all(f == BLANK for f in frames[-20:])
    harness.wait_for(dark_for_good, 20, what="the remote to stop and blank")
    assert stats(remote)["masterIP"] == MASTER


def test_remote_started_mid_show_joins_at_the_reported_frame_and_runs_its_offset_ahead(lab, switch):
    master_ns, remote_ns, watch = switch
    master = start_master(lab, master_ns)
    assert command(master, "Start Playlist", "show")[0] == 200
    watch.wait_for(1, lambda f: f >= 100, "the master to be under way", timeout=60)

    joined = watch.wait_for(1, lambda f: f != BLANK, "the master's frame now", mark=watch.mark())
    start_remote(lab, remote_ns, {"remoteOffset": "100"})
    first = watch.wait_for(2, lambda f: f != BLANK, "the remote to join", timeout=60)
    assert first >= joined, "joins at the master's position, not at the start"

    now = watch.wait_for(1, lambda f: f >= 0, "the master's frame", mark=watch.mark())
    watch.wait_for(1, lambda f: f >= now + 400, "ten more seconds of the master", timeout=90)
    # 100 ms at 25 ms a frame: four frames ahead (a remote that ignored the
    # offset would usually be at -1 or 0).
    assert_follows(offsets(watch, now + 160, now + 400), 4)
