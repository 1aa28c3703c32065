# Playlists steered through the HTTP command resource and watched where a
# controller sees them: E1.31 packets in a peer namespace at the far end of a
# veth cable, and the player's own account of them at /player. Every playlist
# command, sequences played directly as playlists, and bad names.
import json
import threading
import time
import urllib.parse

import pytest

from nrptest import harness
from nrptest.fseq import write_fseq_v1
from test_e131_output import decode_e131
from test_http_api import command, request
from test_sequence_playback import BLANK, CHANNELS, FRAME_OF, distinct, frame_bytes

DAEMON = "192.168.235.2"
PEER = "192.168.235.3"
LOG_LEVELS = "debug:Sequence,ChannelOut,Playlist,Command"
STEP_MS = 40


class Wire(harness.Recording):
    """The frame each E1.31 packet carries, with its arrival time: a frame
    number, BLANK for a dark frame, None for other data."""

    def __init__(self, receiver):
        super().__init__(receiver, self._frame)

    @staticmethod
    def _frame(data, source):
        packet = decode_e131(data)
        assert source[0] == DAEMON and packet["universe"] == 1
        values = packet["values"]
        return BLANK if not any(values) else FRAME_OF.get(bytes(values))

    def wait_for(self, predicate, what, timeout=15, mark=0):
        """Waits for a packet after `mark` whose frame satisfies `predicate`; its frame."""
        def found():
            # In a tuple: frame 0 is a find too.
            return next(((f,) for _, f in self.since(mark) if f is not None and f != BLANK and predicate(f)),
                        None)
        return harness.wait_for(found, timeout, interval=0.02, what=what)[0]

    def quiet(self, seconds):
        """True when no packet arrived for `seconds`."""
        start = self.mark()
        time.sleep(seconds)
        return self.mark() == start


def get_command(daemon, name, *args):
    path = "/command/" + "/".join(urllib.parse.quote(part, safe="") for part in (name, *args))
    return request(daemon, "GET", path)


def player(daemon, path="/player"):
    status, kind, text = request(daemon, "GET", path)
    assert (status, kind) == (200, "application/json"), text
    document = json.loads(text)
    assert len(document["playlists"]) == 1
    return document["playlists"][0]


def wait_for_player(daemon, predicate, what, timeout=15):
    def found():
        document = player(daemon)
        return document if predicate(document) else None
    return harness.wait_for(found, timeout, interval=0.05, what=what)


def write_sequence(install, name, first, count):
    """A sequence whose frame i carries pattern first + i (patterns repeat after 256)."""
    write_fseq_v1(install.media / "sequences" / name, [frame_bytes(first + i) for i in range(count)], step=STEP_MS)


def write_playlist(install, name, sequences, **keys):
    entries = [{"type": "sequence", "sequenceName": s} for s in sequences]
    document = {"name": name, "mainPlaylist": entries, **keys}
    (install.media / "playlists" / f"{name}.json").write_text(json.dumps(document))


@pytest.fixture
def show(lab):
    """nrpd in its namespace with one E1.31 universe (channels 1-16) sent to the
    peer, where a Wire watches it; yields (daemon, installation, wire)."""
    daemon_ns = lab.namespace()
    peer = lab.namespace()
    lab.link(daemon_ns, peer)
    wire = Wire(lab.udp_receiver(peer, 5568))
    install = lab.installation()
    universes = [{"type": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": PEER}]
    config = {"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "universes": universes}
    (install.media / "config" / "co-universes.json").write_text(json.dumps({"channelOutputs": [config]}))
    # Frame ranges a, b, c, d that cannot be mistaken for each other.
    for name, first in (("a.fseq", 0), ("b.fseq", 60), ("c.fseq", 120), ("d.fseq", 180)):
        write_sequence(install, name, first, 50)
    write_playlist(install, "abc", ["a.fseq", "b.fseq", "c.fseq"])
    write_playlist(install, "loop", ["a.fseq", "b.fseq"], repeat=1)
    write_playlist(install, "d", ["d.fseq"])
    d = lab.daemon(["-f", "--log-level", LOG_LEVELS], install=install, netns=daemon_ns)
    d.wait_ready()
    try:
        yield d, install, wire
    finally:
        wire.stop()


def in_a(f):
    return 0 <= f < 50


def in_b(f):
    return 60 <= f < 110


def in_c(f):
    return 120 <= f < 170


def in_d(f):
    return 180 <= f < 230


def test_start_playlist_sends_its_sequences_in_order_at_their_rate_then_blanks(show):
    d, install, wire = show
    write_playlist(install, "ab", ["a.fseq", "b.fseq"])
    assert command(d, "Start Playlist", "ab") == (200, "text/plain", "Playlist Starting")

    playing = wait_for_player(d, lambda p: p["status"] == 1, "the playlist to play")
    assert playing["name"] == "ab" and playing["currentState"] == "playing"
    assert [e["sequenceName"] for e in playing["details"]["mainPlaylist"]] == ["a.fseq", "b.fseq"]
    assert playing["scheduled"] is False and playing["priority"] == 1

    d.wait_for_log("RunChannelOutputThread() completed", timeout=30)
    assert wire.quiet(0.5), "packets after the output thread ended"
    assert player(d)["status"] == 0

    frames = wire.since()
    shown = distinct(frames)
    assert shown[-1] == BLANK, shown
    played = [f for f in shown if f != BLANK]
    expected = list(range(0, 50)) + list(range(60, 110))
    # A frame not read in time may be dropped on a loaded machine; the order holds.
    assert played == [f for f in expected if f in played], played
    assert len(played) >= 0.75 * len(expected) and played[0] == 0 and played[-1] == 109, played
    first = {}
    for when, frame in frames:
        first.setdefault(frame, when)
    # The rate over the whole of a, so late or dropped frames on a loaded
    # machine even out: near its 40 ms step, never faster than the step
    # allows, never at a step of its own.
    run = [f for f in played if in_a(f)][1:]
    rate = (first[run[-1]] - first[run[0]]) / (run[-1] - run[0])
    assert 0.030 <= rate <= 0.080, rate
    assert d.stop() == 0


def test_a_sequence_name_plays_as_a_playlist_through_the_get_form_and_pauses(show):
    d, install, wire = show
    write_sequence(install, "long.fseq", 0, 250)
    assert get_command(d, "Start Playlist", "long.fseq", "false") == (200, "text/plain", "Playlist Starting")
    wire.wait_for(lambda f: f >= 20, "frame 20")
    status = player(d, "/player/status")
    assert status["name"] == "long.fseq" and status["size"] == 1
    assert status["currentEntry"]["type"] == "sequence"
    assert status["currentEntry"]["sequenceName"] == "long.fseq"

    mark = wire.mark()
    since = len(d.log_text().splitlines())
    assert command(d, "Pause Playlist") == (200, "text/plain", "Playlist Inserted")
    wait_for_player(d, lambda p: p["status"] == 5, "the pause")
    # The sequence closes, the outputs are blanked, and the output thread,
    # with nothing more to send, ends: from the first dark frame on, nothing
    # but dark frames.
    d.wait_for_log("RunChannelOutputThread() completed", since=since)
    def first_dark():
        return next((mark + i + 1 for i, (_, f) in enumerate(wire.since(mark)) if f == BLANK), None)
    dark = harness.wait_for(first_dark, 15, what="dark frames while paused") - 1
    assert all(f == BLANK for _, f in wire.since(dark)), "the outputs go dark while paused"
    paused_at = max(f for _, f in wire.since()[:dark] if f is not None and f != BLANK)

    mark = wire.mark()
    assert command(d, "Resume Playlist") == (200, "text/plain", "Playlist Inserted")
    resumed = wire.wait_for(lambda f: f != BLANK, "frames after the resume", mark=mark)
    assert paused_at - 2 <= resumed <= paused_at + 10, (paused_at, resumed)
    assert player(d)["status"] == 1

    assert command(d, "Stop Now") == (200, "text/plain", "Stopped")
    wait_for_player(d, lambda p: p["status"] == 0, "the stop")
    d.wait_for_log("RunChannelOutputThread() completed", timeout=10)
    assert distinct(wire.since())[-1] == BLANK
    assert d.stop() == 0


def test_next_previous_start_at_item_and_insert(show):
    d, _, wire = show
    command(d, "Start Playlist", "abc", "true")
    wire.wait_for(in_a, "a")
    assert player(d)["position"] == 1

    mark = wire.mark()
    assert command(d, "Next Playlist Item") == (200, "text/plain", "Next Item Playing")
    wire.wait_for(in_b, "b after next", mark=mark)
    assert player(d)["position"] == 2
    mark = wire.mark()
    assert command(d, "Prev Playlist Item") == (200, "text/plain", "Prev Item Playing")
    wire.wait_for(in_a, "a after previous", mark=mark)
    assert player(d)["position"] == 1

    mark = wire.mark()
    assert command(d, "Start Playlist At Item", "abc", "3", "true") == (200, "text/plain", "Playlist Starting")
    wire.wait_for(in_c, "c, the third item", mark=mark)
    assert player(d)["position"] == 3

    # Inserted at once: d plays in c's place, then c carries on.
    mark = wire.mark()
    assert command(d, "Insert Playlist Immediate", "d") == (200, "text/plain", "Playlist Inserted")
    wire.wait_for(in_d, "d inserted", mark=mark)
    # The status names the playlist a moment after its first frame is out.
    wait_for_player(d, lambda p: p["name"] == "d", "d in the status")
    wire.wait_for(in_c, "c again after d", mark=wire.mark(), timeout=20)
    wait_for_player(d, lambda p: p["name"] == "abc", "abc in the status again")

    # Inserted after the current item: d follows c, then the playlist goes on with a.
    mark = wire.mark()
    assert command(d, "Insert Playlist After Current", "d") == (200, "text/plain", "Playlist Inserted")
    wire.wait_for(in_d, "d after c", mark=mark, timeout=20)
    wire.wait_for(in_a, "a after d", mark=wire.mark(), timeout=20)
    shown = [f for f in distinct(wire.since(mark)) if f is not None and f != BLANK]
    assert not any(in_b(f) for f in shown), shown

    assert command(d, "Stop Now") == (200, "text/plain", "Stopped")
    wait_for_player(d, lambda p: p["status"] == 0, "the stop")
    assert d.stop() == 0


def test_a_start_while_an_inserted_playlist_plays_ends_it_and_plays_the_new_one(show):
    d, _, wire = show
    command(d, "Start Playlist", "abc")
    wire.wait_for(in_a, "a")
    mark = wire.mark()
    assert command(d, "Insert Playlist Immediate", "d") == (200, "text/plain", "Playlist Inserted")
    wire.wait_for(in_d, "d inserted", mark=mark)
    wait_for_player(d, lambda p: p["name"] == "d", "d in the status")

    assert command(d, "Start Playlist", "loop") == (200, "text/plain", "Playlist Starting")
    wait_for_player(d, lambda p: p["name"] == "loop" and p["status"] == 1, "the new playlist")
    # Neither the inserted playlist nor the one it interrupted comes back.
    mark = wire.mark()
    wire.wait_for(in_b, "b, the new playlist's second sequence", mark=mark, timeout=20)
    assert player(d)["name"] == "loop"
    assert not any(in_d(f) or in_c(f) for f in distinct(wire.since(mark)) if f is not None)
    assert command(d, "Stop Now") == (200, "text/plain", "Stopped")
    wait_for_player(d, lambda p: p["status"] == 0, "the stop")
    assert d.stop() == 0


def test_graceful_stops_end_the_item_or_the_loop(show):
    d, _, wire = show
    # A graceful stop lets the playing sequence end, then nothing more plays.
    command(d, "Start Playlist", "loop")
    wire.wait_for(in_a, "a")
    assert command(d, "Stop Gracefully") == (200, "text/plain", "Stopping")
    stopping = player(d)
    assert (stopping["status"], stopping["currentState"]) == (2, "stoppingGracefully")
    wait_for_player(d, lambda p: p["status"] == 0, "the end of a", timeout=10)
    assert not any(in_b(f) for f in distinct(wire.since()) if f is not None)

    # After the loop: the rest of the loop still plays, and not one more.
    mark = wire.mark()
    command(d, "Start Playlist", "loop")
    wire.wait_for(in_a, "a again", mark=mark)
    assert command(d, "Stop Gracefully", "true") == (200, "text/plain", "Stopping")
    assert player(d)["status"] == 3
    wire.wait_for(in_b, "b, the rest of the loop", mark=mark, timeout=10)
    wait_for_player(d, lambda p: p["status"] == 0, "the end of the loop", timeout=10)
    shown = [f for f in distinct(wire.since(mark)) if f is not None and f != BLANK]
    assert in_b(shown[-1]) and not any(in_a(f) for f in shown[shown.index(next(filter(in_b, shown))):]), shown

    # Toggle starts the named playlist, then stops it now.
    mark = wire.mark()
    assert command(d, "Toggle Playlist", "abc", "false", "Now") == (200, "text/plain", "Playlist Starting")
    wire.wait_for(in_a, "abc started by toggle", mark=mark)
    assert command(d, "Toggle Playlist", "abc", "false", "Now") == (200, "text/plain", "Playlist Stopping")
    wait_for_player(d, lambda p: p["status"] == 0, "the toggled stop")
    assert d.stop() == 0


def test_bad_names_and_arguments_leave_the_daemon_running(show):
    d, _, wire = show
    # A start that cannot happen is an error naming what was asked for.
    for name in ("nosuch", "nosuch.fseq", "../config/co-universes"):
        assert command(d, "Start Playlist", name) == (
            500, "text/plain", f"Playlist '{name}' not found or has nothing to play")
    for name in ("Toggle Playlist", "Start Playlist At Random Item"):
        assert command(d, name, "nosuch")[0] == 500
    assert command(d, "Start Playlist At Item", "nosuch", "2")[0] == 500
    d.wait_for_log("Error loading")
    d.wait_for_log("nosuch.fseq")
    d.wait_for_log("Refusing playlist name '../config/co-universes'")
    assert command(d, "Start Playlist") == (200, "text/plain", "Playlist is a requirement argument")
    assert command(d, "Toggle Playlist") == (500, "text/plain", "Missing argument: name")
    assert command(d, "Start Playlist At Item", "abc") == (500, "text/plain", "Missing argument: item")
    wait_for_player(d, lambda p: p["status"] == 0, "an idle player")
    for path in ("/player/status/extra", "/player/other"):
        assert request(d, "GET", path) == (404, "text/plain", "Not Found")
    assert request(d, "POST", "/player", "{}") == (404, "text/plain", "Not Found")
    assert request(d, "PUT", "/player", "{}") == (404, "text/plain", "Not Found")

    # Still playing after all that.
    command(d, "Start Playlist", "d")
    wire.wait_for(in_d, "d")
    assert d.running()
    assert d.stop() == 0


def test_a_playlist_that_starts_itself_leaves_the_daemon_answering_and_stoppable(show):
    d, install, _ = show
    entry = {"type": "command", "command": "Start Playlist", "args": ["self"]}
    (install.media / "playlists" / "self.json").write_text(json.dumps({"name": "self", "mainPlaylist": [entry]}))

    assert command(d, "Start Playlist", "self") == (200, "text/plain", "Playlist Starting")
    # It starts itself again and again, each time in a later pass.
    harness.wait_for(lambda: d.log_text().count("Playlist::Play('self'") >= 4, 30, what="three restarts")
    assert request(d, "GET", "/nrpd/version")[0] == 200
    assert player(d)["status"] == 1
    assert d.stop(timeout=10) == 0


def test_switching_playlists_leaves_other_requests_answered_meanwhile(show):
    d, _, wire = show
    command(d, "Start Playlist", "abc")
    wire.wait_for(in_a, "a")
    since = len(d.log_text().splitlines())

    answers = []
    clients = [threading.Thread(target=lambda name=name: answers.append(command(d, "Start Playlist", name)))
               for name in ("d", "loop") * 5]
    for client in clients:
        client.start()
    d.wait_for_log("Playlist::StopNow(1)", since=since)
    # A second passes between stopping one playlist and starting the next:
    # requests made meanwhile are answered before it ends, not after.
    assert request(d, "GET", "/nrpd/version")[0] == 200
    player(d)
    assert not any("Playlist::Start()" in line for line in d.log_text().splitlines()[since:])

    for client in clients:
        client.join()
    assert answers == [(200, "text/plain", "Playlist Starting")] * 10
    wait_for_player(d, lambda p: p["currentState"] == "playing" and p["name"] in ("d", "loop"),
                    "one of the two playlists to play")
    assert d.stop() == 0
