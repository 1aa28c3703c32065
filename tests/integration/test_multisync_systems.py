# The systems table seen from outside: three daemons on one switch find each
# other through the pings they send at start, and one of them answers
# discovery requests that a peer sends as another player would.
import json
import socket
import struct

import pytest

from nrptest import harness
from test_http_api import request

PORT = 32320
LEADER, FOLLOWER, PLAYER = "192.168.235.2", "192.168.235.3", "192.168.235.4"
# Two addresses of the asking peer, so that each request has its own reply address.
ASKER, MARKER = "192.168.235.5", "192.168.235.6"


def ping(hostname, discover, address="0.0.0.0"):
    """A version-3 ping as a player of type 1, version 7.3, mode 2 sends it."""
    body = struct.pack(">BBBHHB", 3, discover, 1, 7, 3, 2) + socket.inet_aton(address)
    for text, width in ((hostname, 65), ("7.3", 41), ("PC", 41), ("", 135)):
        body += text.encode().ljust(width, b"\0")
    return b"NRPD" + bytes([4]) + struct.pack("<H", len(body)) + body


def systems(daemon):
    status, _, text = request(daemon, "GET", "/nrpd/multiSyncSystems")
    assert status == 200, text
    return json.loads(text)["systems"]


def ping_count(daemon, source):
    status, _, text = request(daemon, "GET", "/nrpd/multiSyncStats")
    assert status == 200, text
    record = next((s for s in json.loads(text)["systems"] if s["sourceIP"] == source), None)
    return record["pktPing"] if record else 0


class Peer:
    """A MultiSync port on one of the peer's addresses: answers come to 32320."""

    def __init__(self, netns, address):
        with harness.in_netns(netns.name):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, PORT))
        self.address = address

    def send(self, data, to):
        self.sock.sendto(data, (to, PORT))

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(2048)
        except (socket.timeout, BlockingIOError):
            return None

    def close(self):
        self.sock.close()


@pytest.fixture
def switch(lab):
    spaces = [lab.namespace() for _ in range(4)]
    lab.bridge([(spaces[0], f"{LEADER}/24"), (spaces[1], f"{FOLLOWER}/24"), (spaces[2], f"{PLAYER}/24"),
                (spaces[3], f"{ASKER}/24")])
    spaces[3].add_address("eth0", f"{MARKER}/24")
    return spaces


def start(lab, netns, settings):
    d = lab.daemon(["-f"], settings=settings, netns=netns)
    d.wait_ready()
    return d


def remote_entries(daemon):
    return {s["address"]: s for s in systems(daemon) if s["local"] == 0}


def test_players_find_each_other_and_answer_discovery_requests(lab, switch):
    start(lab, switch[0], {"HostName": "leader", "MultiSyncEnabled": "1"})
    start(lab, switch[1], {"HostName": "follower", "nrpMode": "remote"})
    player = start(lab, switch[2], {"HostName": "player"})

    def both_listed():
        entries = remote_entries(player)
        return entries if len(entries) == 2 else None

    found = harness.wait_for(both_listed, 20, interval=0.1, what="the player to list both other systems")
    leader, follower = found[LEADER], found[FOLLOWER]
    assert (leader["hostname"], leader["nrpMode"], leader["multisync"]) == ("leader", 2, True)
    assert (follower["hostname"], follower["nrpMode"], follower["multisync"]) == ("follower", 8, False)
    for entry in (leader, follower):
        assert entry["multiSyncCapable"] == 1
        assert (entry["majorVersion"], entry["version"]) != (0, "")
    own = [s for s in systems(player) if s["local"] == 1]
    assert [s["address"] for s in own] == [PLAYER]

    # A request bearing this player's own name is its own, echoed back: no
    # answer. The bare request after it is answered, and its answer comes
    # after any the first one would have had.
    asker, marker = Peer(switch[3], ASKER), Peer(switch[3], MARKER)
    try:
        asker.send(ping("player", 1), PLAYER)
        harness.wait_for(lambda: ping_count(player, ASKER) == 1, 20, what="the first request to be handled")
        marker.send(ping("asker", 1), PLAYER)
        answer = marker.recv(20)
        assert answer is not None, "a discovery request from 0.0.0.0 is answered"
        assert answer[4] == 4 and answer[8] == 0
        assert answer[19:19 + 7] == b"player\0"
        assert asker.recv(0) is None, "a request with this player's name is not answered"
    finally:
        asker.close()
        marker.close()
    listed = systems(player)
    assert not [s for s in listed if s["address"] == "0.0.0.0" or s["hostname"] == "asker"]
    assert len(listed) == 3
